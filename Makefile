# Entry points: `make run`, `make run-desktop`, `make test`, `make bench`, `make fuzz`, `make deb`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -Wno-dev

.PHONY: deps release run run-desktop test-build test test-root fuzz-build fuzz test-tsan test-bluetooth bench clean install install-files uninstall deb demo

deps:
	./scripts/install-deps.sh

release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVOLET_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	exec ./$(RELEASE_DIR)/service/tavolet-service

run-desktop: release
	exec ./$(RELEASE_DIR)/app/tavolet-desktop

# Tests are built with AddressSanitizer + UndefinedBehaviorSanitizer, and the benchmark
# programs with them so that they keep building (they run only under `make bench`).
test-build: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DTAVOLET_SANITIZE=ON -DTAVOLET_WERROR=ON -DTAVOLET_BUILD_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS='suppressions="$(CURDIR)/tests/lsan.supp":print_suppressions=0'

# CTEST_FLAGS selects among the tests, e.g. CTEST_FLAGS='-LE root' leaves out those that
# need root (label root; as a normal user they skip with their reason).
CTEST_FLAGS ?=
CTEST_RUN := $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

test: test-build fuzz-build
	cd $(TEST_DIR) && $(CTEST_RUN) $(CTEST_FLAGS)
	$(MAKE) test-tsan
	cd $(FUZZ_DIR) && FUZZ_RUNS=100000 FUZZ_SEED=1 ctest --output-on-failure -j $(JOBS) -L fuzz
	$(MAKE) test-bluetooth

# Only the tests labelled root (they act as other users), as root, in the tree `make
# test-build` made: CI builds and runs everything else as a normal user, then this.
test-root:
	@[ "$$(id -u)" -eq 0 ] || { echo "make test-root: run it as root (as anyone else these tests skip)" >&2; exit 1; }
	cd $(TEST_DIR) && $(CTEST_RUN) --no-tests=error -L root

# The phone link on the real Bluetooth stack: bluetoothd and two emulated controllers in a
# QEMU machine running Debian's kernel (fetched once into build/road): tavolet-pair pairs the simulated phone
# beside the running service, which then makes two signatures in turn and two at once, and
# signs again after each fault: the phone's app ending mid-request, bluetoothd restarted,
# the adapter switched off and on.
test-bluetooth: test-build
	tests/road/run.sh $(TEST_DIR)

# The concurrency tests (parallel API calls on the shared store) under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOLET_TSAN=ON -DTAVOLET_BUILD_APP=OFF -DTAVOLET_WERROR=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_concurrency
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_DIR)/tests/unit_concurrency

# libFuzzer targets (clang): in `make test` the corpus and 100,000 inputs from a fixed
# seed each, here FUZZ_SECONDS each of new exploration.
fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -C tests/fuzz/config.cmake
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	cd $(FUZZ_DIR) && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -L fuzz

bench:
	./bench/run.sh

# A new user's road end to end against a fake phone on a private D-Bus bus: pairing with
# tavolet-pair from an empty data directory, then signing.
DEMO_DIR := build/demo
demo: deps
	cmake -S . -B $(DEMO_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVOLET_BUILD_APP=OFF
	cmake --build $(DEMO_DIR) -j $(JOBS) --target tavolet-service tavolet-pair fake_bluez
	./scripts/demo.sh $(DEMO_DIR)

# Per-user install: PREFIX defaults to ~/.local (no root needed); DESTDIR for staging.
# The build tree is configured for the prefix, then `cmake --install` copies the files
# and lists them in its install_manifest.txt, which `make uninstall` reads.
PREFIX ?= $(HOME)/.local
INSTALL_FROM ?= $(RELEASE_DIR)
# systemd reads user units from share/systemd/user under ~/.local, lib/systemd/user elsewhere.
USER_UNIT_DIR = $(if $(filter $(HOME)/.local,$(patsubst %/,%,$(PREFIX))),share,lib)/systemd/user
# p11-kit reads a user's module registrations from their configuration directory.
P11KIT_USER_DIR ?= $(or $(filter /%,$(XDG_CONFIG_HOME)),$(HOME)/.config)/pkcs11/modules
INSTALL_CONFIG = -DCMAKE_INSTALL_PREFIX="$(PREFIX)" \
	-DTAVOLET_SYSTEMD_USER_UNIT_DIR:STRING=$(USER_UNIT_DIR) \
	-DTAVOLET_LAUNCHD_AGENT_DIR:STRING="$(HOME)/Library/LaunchAgents" \
	-DTAVOLET_PKCS11_DIR:STRING=lib/tavolet -DTAVOLET_P11KIT_MODULE_DIR:STRING="$(P11KIT_USER_DIR)"

install: release install-files

install-files:
	cmake -S . -B "$(INSTALL_FROM)" --no-warn-unused-cli $(INSTALL_CONFIG) >/dev/null
	DESTDIR="$(DESTDIR)" cmake --install "$(INSTALL_FROM)"

uninstall:
	cmake -D MANIFEST="$(INSTALL_FROM)/install_manifest.txt" -P scripts/uninstall.cmake

# The Debian package, built by debhelper into build/deb from a copy of the tree (the
# tracked and new files; outside a git checkout every file but build/). lintian must
# find no error or warning. The package build runs no tests (make test does).
# TAVOLET_CCACHE=1 compiles through ccache.
DEB_DIR := build/deb
deb: deps
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/tavolet
	{ git ls-files -z --cached --others --exclude-standard 2>/dev/null \
		|| find . -path ./build -prune -o -path ./.git -prune -o -type f -print0; } \
		| tar --null --ignore-failed-read -T - -cf - | tar -C $(DEB_DIR)/tavolet -xf -
	cd $(DEB_DIR)/tavolet && dpkg-buildpackage -us -uc -b -J$(JOBS)
	lintian --fail-on error,warning --info $(DEB_DIR)/tavolet_*.deb

clean:
	rm -rf build
