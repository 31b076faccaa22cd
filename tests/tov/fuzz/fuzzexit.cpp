// libFuzzer ends its run with exit() and gives the harness no say before
// that. The libFuzzer build is linked with --wrap=exit, so that libFuzzer's
// calls of exit() come here, and the harness stops its threads before exit()
// begins.

#include "fuzzharness.h"

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (fuzzHarnessStop)
        fuzzHarnessStop();
    __real_exit(status);
}
