// UTF-8 / UTF-16 conversions and the argument-merge and name-query rules of
// the platform layer. This is pure logic, built on every platform: the UTF-16
// platform uses it for paths, the environment and its wide command line, and
// the tests exercise it everywhere.
#include "base/platform.h"

#include <cstdint>

namespace tessel::platform {
namespace {

struct Decoded {
    char32_t cp;       // valid only when ok
    std::size_t len;   // bytes consumed (for an error: the maximal ill-formed subpart, at least 1)
    bool ok;
};

// Decodes one UTF-8 sequence at s[i] following the well-formed byte table of
// the Unicode standard (no overlongs, no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c0 = b(i);
    if (c0 < 0x80) return {c0, 1, true};
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1; cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2; cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3; cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {0, k, false};
        const uint8_t c = b(i + k);
        const uint8_t l = (k == 1) ? lo : 0x80;
        const uint8_t h = (k == 1) ? hi : 0xBF;
        if (c < l || c > h) return {0, k, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, need + 1, true};
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

bool utf8_to_utf16_strict(std::string_view in, std::u16string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        Decoded d = decode_one(in, i);
        if (!d.ok) return false;
        append_utf16(out, d.cp);
        i += d.len;
    }
    return true;
}

bool utf16_to_utf8_strict(std::u16string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

std::u16string widen(const char* text) {
    std::u16string out;
    if (!text || !*text) return out;
    std::string_view s(text);
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode_one(s, i);
        append_utf16(out, d.ok ? d.cp : char32_t(0xFFFD));
        i += d.len;
    }
    return out;
}

std::filesystem::filesystem_error conversion_error(const char* what) {
    return std::filesystem::filesystem_error(what, std::make_error_code(std::errc::illegal_byte_sequence));
}

std::vector<std::string> merge_wide_args(int argc, char** argv,
                                         const std::optional<std::vector<std::u16string>>& wide_split) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv && argv[i] ? argv[i] : "");
    if (!wide_split || argc < 1 || wide_split->size() != static_cast<std::size_t>(argc)) return args;
    for (int i = 0; i < argc; ++i) {
        std::string u8;
        if (utf16_to_utf8_strict((*wide_split)[static_cast<std::size_t>(i)], u8)) args[static_cast<std::size_t>(i)] = std::move(u8);
    }
    return args;
}

}  // namespace tessel::platform
