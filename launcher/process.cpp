/*
 * Wraps the system calls that find the running program, start another and report an error, with
 * one implementation for Windows and one for other systems. Failures come back as an empty string
 * or false; nothing is shown unless the caller passes the text to show_error_box. The Windows half
 * casts between char16_t and wchar_t, which are both 16 bits wide there.
 */
#include "launcher/process.h"

#include <cstdio>
#include <string>

#include "base/platform.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>

#include <climits>

extern char** environ;
#endif

namespace tessel::platform {

#if defined(_WIN32)

std::u16string process_command_line() {
    const wchar_t* line = ::GetCommandLineW();
    return line ? std::u16string(reinterpret_cast<const char16_t*>(line)) : std::u16string();
}

std::u16string process_executable_path() {
    static wchar_t buffer[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, 32768);
    // 0 means the call failed, and a result equal to the buffer size means the path was cut short,
    // so neither is used.
    if (n < 1 || n > 32767) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

bool start_process_detached(const std::u16string& app, const std::u16string& command_line) {
    // CreateProcessW may write to its command line, so it gets a modifiable copy instead of the
    // caller's const string.
    static wchar_t line[32768];
    // At most 32767 units pass, which leaves the last element for the NUL.
    if (command_line.size() >= 32768) return false;
    for (size_t i = 0; i < command_line.size(); ++i) line[i] = static_cast<wchar_t>(command_line[i]);
    line[command_line.size()] = L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(reinterpret_cast<const wchar_t*>(app.c_str()), line, nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

void show_error_box(std::u16string_view title, std::u16string_view message) {
    // A view need not end in NUL, but MessageBoxW needs terminated strings.
    const std::u16string t(title), m(message);
    ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(m.c_str()), reinterpret_cast<const wchar_t*>(t.c_str()),
                  MB_ICONERROR);
}

#else

namespace {

// UTF-16 to UTF-8 for the error line (empty for text that is not valid UTF-16).
std::string narrow(std::u16string_view text) {
    std::string out;
    if (!utf16_to_utf8_strict(text, out)) out.clear();
    return out;
}

}  // namespace

std::string process_executable_path() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no NUL and cuts silently, so a completely filled buffer counts as a cut path.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

bool start_process_detached(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || args.empty()) return false;
    // argv holds pointers into these strings, so the copy must stay unchanged and alive until
    // posix_spawn returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No shell: the arguments reach the program exactly as given. Nothing
    // waits for it; it outlives this process.
    pid_t pid = 0;
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

void show_error_box(std::u16string_view title, std::u16string_view message) {
    std::fprintf(stderr, "%s: %s\n", narrow(title).c_str(), narrow(message).c_str());
}

#endif

}  // namespace tessel::platform
