// tessel: host program entry. Registers the guest programs compiled into
// this build, then runs the host.
#include "guests/compiled_guests.h"
#include "host/host_main.h"

int main(int argc, char** argv) {
    tessel::register_compiled_guests();
    return tessel::host::host_main(argc, argv);
}
