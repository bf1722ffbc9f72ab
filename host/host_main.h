// The host program's body: parses the command line and runs the host. The
// shipped program and the test fixture program both call it from their own
// main after filling the guest registry.
#pragma once

namespace tessel::host {

// Parses the options and runs the host; returns the process's exit code.
int host_main(int argc, char** argv);

}  // namespace tessel::host
