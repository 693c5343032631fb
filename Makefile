# Entry points: `make run`, `make run-desktop`, `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_COMMON := -G Ninja -Wno-dev

.PHONY: deps release run run-desktop test-build test clean

deps:
	./scripts/install-deps.sh

release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVOLET_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	exec ./$(RELEASE_DIR)/service/tavolet-service

run-desktop: release
	exec ./$(RELEASE_DIR)/app/tavolet-desktop

# Tests are built with AddressSanitizer + UndefinedBehaviorSanitizer.
test-build: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTAVOLET_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf build
