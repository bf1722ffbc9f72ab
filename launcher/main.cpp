// starter: the package's top-level program. It starts bin/tesselrun (on
// Windows bin\tesselrun.exe) with the user's arguments and ends at once.
#include "launcher/process.h"
#include "launcher/starter.h"

#include <string>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return tessel::launcher::run_starter(tessel::platform::process_executable_path(),
                                         tessel::platform::process_command_line());
}
#else
int main(int argc, char** argv) {
    // The arguments as the system handed them over: bytes, in any encoding.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tessel::launcher::run_starter(tessel::platform::process_executable_path(), args);
}
#endif
