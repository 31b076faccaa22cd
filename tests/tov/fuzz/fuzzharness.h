#pragma once

#include <cstddef>
#include <cstdint>

// What a fuzz harness gives the program that drives it (the replay program,
// or libFuzzer).
extern "C" {
// Runs one input.
int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Stops what the harness runs on threads of its own. The driver calls it
// before exit() begins: static objects that such threads use go once exit()
// has begun. A harness that runs no threads leaves it out.
void fuzzHarnessStop() __attribute__((weak));
}
