// The hang guard of a test binary. A fault can leave a lock held or a thread
// asleep for good, and the test's own thread then blocks in a call that has no
// bound of its own (taking the lock, a delete that waits for a holder). With
// the guard installed each test runs with SIGALRM armed: a test still running
// well past the longest bounded wait of the test bed is named on stderr and the
// binary ends by the signal, a failure rather than a hang. The bound times
// nothing: a passing test takes a small part of it.
#pragma once

namespace tessel::testbed {

// Appends the guard to the listeners of the running test binary; a binary
// installs it once, from a static initializer.
bool install_hang_guard();

}  // namespace tessel::testbed
