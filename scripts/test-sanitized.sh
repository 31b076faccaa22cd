#!/usr/bin/env bash
# The whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, in build-asan/ (or $BUILD_DIR). Any report fails its test:
# undefined behaviour stops the program (a float cast out of range too,
# which GCC's undefined set leaves out), a leak makes it exit non-zero.
# Suppressions cover the uninstrumented Debian libraries only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build-asan}
export CMAKE_ARGS="${CMAKE_ARGS:-} -DAGENT_SANITIZE=address,undefined,float-cast-overflow"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
# intercept_tls_get_addr=0: GCC 12's runtime takes a block of dynamic TLS
# (a plug-in's thread_local) that happens to start 16 bytes past a page
# for a header of a glibc older than 2.25, reads a bogus range from it,
# and its leak check dies at exit ("Tracer caught signal 11"), as chance
# lays out the heap. Dynamic TLS is then not searched for pointers.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Whole stacks, so the suppressions can name where in the library a leak
# starts.
export LSAN_OPTIONS=fast_unwind_on_malloc=0:suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
