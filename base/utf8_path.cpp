/*
 * Gives C-linkage callers a way to open files by UTF-8 name, and a malloc'd UTF-16 copy of a text.
 * On Windows m2_fopen_utf8 sends both name and mode through utf8_to_wide and frees both copies
 * after the open; elsewhere the name goes to fopen unconverted.
 */
#include "base/utf8_path.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

char16_t* copy_out(const std::u16string& w) {
    auto* out = static_cast<char16_t*>(std::malloc((w.size() + 1) * sizeof(char16_t)));
    if (!out) return nullptr;
    std::memcpy(out, w.data(), w.size() * sizeof(char16_t));
    out[w.size()] = u'\0';
    return out;
}

}  // namespace

extern "C" {

char16_t* utf8_to_wide(const char* text) {
    if (!text) return nullptr;
    std::u16string w;
    if (tessel::platform::utf8_to_utf16_strict(text, w)) return copy_out(w);
#ifdef _WIN32
    // With -1 as the length, n counts the terminator too, so the buffer needs no extra unit and
    // the second call writes the zero itself.
    int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* out = static_cast<char16_t*>(std::malloc(static_cast<std::size_t>(n) * 2));
    if (!out) return nullptr;
    if (::MultiByteToWideChar(CP_ACP, 0, text, -1, reinterpret_cast<wchar_t*>(out), n) <= 0) {
        std::free(out);
        return nullptr;
    }
    return out;
#else
    // A failed strict conversion can leave partial text in w, so it is emptied first. Byte 0xE9
    // then becomes U+00E9.
    w.clear();
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) w.push_back(*p);
    return copy_out(w);
#endif
}

std::FILE* m2_fopen_utf8(const char* utf8_path, const char* mode) {
    if (!utf8_path || !mode) return nullptr;
#ifdef _WIN32
    char16_t* wpath = utf8_to_wide(utf8_path);
    char16_t* wmode = utf8_to_wide(mode);
    std::FILE* f = nullptr;
    if (wpath && wmode)
        f = ::_wfopen(reinterpret_cast<const wchar_t*>(wpath), reinterpret_cast<const wchar_t*>(wmode));
    std::free(wpath);
    std::free(wmode);
    return f;
#else
    // POSIX file names are the bytes themselves: a UTF-8 name names the file
    // of that name, and a name in any other encoding opens as given.
    return std::fopen(utf8_path, mode);
#endif
}

}  // extern "C"
