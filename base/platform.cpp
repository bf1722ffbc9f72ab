// Process services of the platform layer. POSIX systems keep paths,
// arguments and the environment in UTF-8 already, so the conversions there are
// copies; the UTF-16 platform converts through the rules in
// platform_win_conv.cpp.
#include "base/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <process.h>
#include <timeapi.h>
#include <cwchar>
#else
#include <unistd.h>
#endif

namespace tessel::platform {

#ifdef _WIN32

namespace {
// wchar_t is 16 bits wide on Windows, so the same units can be viewed under either type. The
// result points into s, so callers keep the string in a local until the system call has returned.
const wchar_t* as_wchar(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    std::u16string w;
    if (!utf8_to_utf16_strict(text, w)) throw conversion_error("path_from_utf8");
    return std::filesystem::path(std::wstring(w.begin(), w.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.empty()) return {};
    std::string out;
    if (!utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()), out))
        throw conversion_error("path_to_utf8");
    return out;
}

std::FILE* fopen(const std::filesystem::path& path, const char* mode) {
    if (!mode) return nullptr;
    std::u16string m = widen(mode);
    return ::_wfopen(path.c_str(), as_wchar(m));
}

// A null name is widened to an empty one. A value with an unpaired surrogate throws instead of
// coming back altered, so callers must expect an exception as well as an empty result.
std::string get_env(const char* name) {
    std::u16string n = widen(name);
    const wchar_t* v = ::_wgetenv(as_wchar(n));
    if (!v) return {};
    std::string out;
    if (!utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(v), std::wcslen(v)), out))
        throw conversion_error("get_env");
    return out;
}

void set_env(const char* name, const char* value) {
    std::u16string n = widen(name), v = widen(value);
    (void)::_wputenv_s(as_wchar(n), as_wchar(v));
}

void unset_env(const char* name) {
    std::u16string n = widen(name);
    (void)::_wputenv_s(as_wchar(n), L"");
}

long process_id() { return static_cast<long>(::_getpid()); }

std::vector<std::string> utf8_args(int argc, char** argv) {
    // An empty optional, not an empty list, stands for a failed split: merge_wide_args then keeps
    // the narrow arguments. The texts are copied out before LocalFree, since the pointers in wide
    // die with that block.
    std::optional<std::vector<std::u16string>> split;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide) {
        split.emplace();
        for (int i = 0; i < count; ++i)
            split->emplace_back(reinterpret_cast<const char16_t*>(wide[i]));
        ::LocalFree(wide);
    }
    return merge_wide_args(argc, argv, split);
}

void enable_fine_timer_resolution() { ::timeBeginPeriod(1); }

std::filesystem::path executable_dir() {
    // GetModuleFileNameW returns the full capacity when the name is cut, which query_growing_name
    // takes as the sign to retry with 520 units, then 1,040 and so on. A 300-unit name fails the
    // first round and fits the second; 0 ends the search.
    auto name = query_growing_name<wchar_t>([](wchar_t* buf, std::size_t cap) -> long {
        return static_cast<long>(::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(cap)));
    });
    if (!name) return {};
    return std::filesystem::path(*name).parent_path();
}

#else  // POSIX

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::FILE* fopen(const std::filesystem::path& path, const char* mode) {
    if (!mode) return nullptr;
    return std::fopen(path.c_str(), mode);
}

std::string get_env(const char* name) {
    if (!name) return {};
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

void set_env(const char* name, const char* value) {
    if (!name || !*name) return;
    // setenv would store an empty value as an empty string, so removal has to be asked for here;
    // on Windows _wputenv_s removes the variable by itself when the value is empty.
    if (!value || !*value) {
        ::unsetenv(name);
        return;
    }
    ::setenv(name, value, 1);
}

void unset_env(const char* name) {
    if (!name || !*name) return;
    ::unsetenv(name);
}

long process_id() { return static_cast<long>(::getpid()); }

std::vector<std::string> utf8_args(int argc, char** argv) {
    // Arguments arrive as the bytes the caller gave; nothing to convert.
    return merge_wide_args(argc, argv, std::nullopt);
}

void enable_fine_timer_resolution() {}

std::filesystem::path executable_dir() {
    auto name = query_growing_name<char>([](char* buf, std::size_t cap) -> long {
        // readlink adds no terminator and cuts silently at cap, so the returned length is the only
        // guide: n equal to cap leads to a retry with twice the space, while -1 becomes 0 and ends
        // the search.
        ssize_t n = ::readlink("/proc/self/exe", buf, cap);
        return n < 0 ? 0 : static_cast<long>(n);
    });
    if (!name) return {};
    return std::filesystem::path(*name).parent_path();
}

#endif

std::filesystem::path get_env_path(const char* name) {
    // On Windows an ill-formed value already throws here, so the path conversion below only sees
    // valid UTF-8.
    std::string v = get_env(name);
    if (v.empty()) return {};
    return path_from_utf8(v);
}

}  // namespace tessel::platform
