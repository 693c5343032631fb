# Initial cache for the libFuzzer configuration (cmake -C tests/fuzz/config.cmake).
# clang 16 is the first Debian clang whose C++ front end handles GCC 12's
# <expected> (conditionally trivial destructors); both clang 14 and 16 report a
# __cpp_concepts value below the one that header asks for, hence the redefinition.
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE "" CACHE STRING "")
set(CMAKE_CXX_FLAGS
    "-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "-fsanitize=address,undefined" CACHE STRING "")
set(TAVOLET_BUILD_FUZZ ON CACHE BOOL "")
set(TAVOLET_BUILD_APP OFF CACHE BOOL "")
set(TAVOLET_BUILD_TESTS ON CACHE BOOL "")
set(TAVOLET_SANITIZE OFF CACHE BOOL "")
set(TAVOLET_WERROR ON CACHE BOOL "")
