// A guest condition the run cannot come back from: a race that can never
// start, say. The guest side prints its one line ("[guest] <why>") and asks
// for the stop; the host's frame loop ends the run at the end of the frame
// it is in, through the normal shutdown, with the guest-gate exit code.
#pragma once

namespace tessel {

// Prints "[guest] <why>" (the first request only) and asks the host to stop.
void request_gate_stop(const char* why);
bool gate_stop_requested();
// Forgets a request (a new run in the same process).
void clear_gate_stop();

}  // namespace tessel
