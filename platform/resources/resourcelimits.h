#pragma once

// The open-files limit of the process. Every thread with an event loop holds
// a wake-up descriptor, and the event loop aborts the whole process when it
// cannot get one: a host that starts many threads raises its limit first,
// and checks that descriptors are left before it starts another thread.

namespace Platform {
namespace ResourceLimits {

// Raises the soft open-files limit to the hard one. Returns the soft limit
// in force afterwards (-1 when it cannot be read).
long raiseOpenFileLimit();

// The soft open-files limit, -1 when it cannot be read.
long openFileLimit();

// Descriptors open in this process now (from /proc/self/fd), -1 when that
// cannot be read.
int openDescriptorCount();

// Waits until at least `count` descriptors are open, at most timeoutMs.
// New threads take theirs a moment after they were started: a caller that
// counts again afterwards sees them.
void waitForOpenDescriptors(int count, int timeoutMs);

// True when at least `count` more descriptors can be opened now (each is
// opened and closed again).
bool descriptorsLeft(int count);

} // namespace ResourceLimits
} // namespace Platform
