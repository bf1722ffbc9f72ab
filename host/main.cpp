// tessel: host program entry. Parses the options, then runs the host.
#include <cstdio>

#include "host/config.h"
#include "host/platform.h"
#include "host/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args = tessel::platform::utf8_args(argc, argv);
    tessel::host::Config cfg;
    tessel::host::BootApp boot = tessel::host::BootApp::Default;
    tessel::host::ParseOutcome parsed = tessel::host::parse_options(args, cfg, boot);
    if (!parsed.out.empty()) std::fputs(parsed.out.c_str(), stdout);
    if (!parsed.err.empty()) std::fputs(parsed.err.c_str(), stderr);
    if (parsed.stop) return parsed.exit_code;
    return tessel::host::run_host(cfg, boot);
}
