// Process-level services and the one place where UTF-8 text meets the
// operating system's own encoding. Everything inside the host carries file
// names, option values and environment values as UTF-8 text or as a
// std::filesystem::path; only this layer converts between the two.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessel::platform {

// ---- UTF-8 text <-> filesystem path ----------------------------------------

// Strict conversions. Where paths are natively UTF-8 these are copies; where
// they are UTF-16, ill-formed input throws std::filesystem::filesystem_error
// carrying std::errc::illegal_byte_sequence.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// Opens a stdio stream on the path's native name; null on failure (errno set
// by the runtime) or when mode is null.
std::FILE* fopen(const std::filesystem::path& path, const char* mode);

// ---- environment -------------------------------------------------------------

// UTF-8 value of a variable; empty when unset.
std::string get_env(const char* name);
// Value as a path; empty when unset or empty.
std::filesystem::path get_env_path(const char* name);
// Sets a variable; an empty value removes it. Status is not reported.
void set_env(const char* name, const char* value);
void unset_env(const char* name);

// ---- process -------------------------------------------------------------------

long process_id();

// The argument list as UTF-8 texts, argv[0] first.
std::vector<std::string> utf8_args(int argc, char** argv);

// Asks for a 1 ms system timer resolution for the rest of the process. Where
// the platform has no such request (POSIX timers are already fine-grained),
// this does nothing.
void enable_fine_timer_resolution();

// Folder that holds the running executable; empty when it cannot be found.
std::filesystem::path executable_dir();

// ---- pure conversion logic (every platform; the UTF-16 platform uses it) ----

// Strict UTF-8 -> UTF-16 over the whole Unicode range. Returns false (and
// leaves out unspecified) for an invalid or truncated sequence, an overlong
// form, an encoded surrogate or a code point above U+10FFFF.
bool utf8_to_utf16_strict(std::string_view in, std::u16string& out);
// Strict UTF-16 -> UTF-8; false for an unpaired surrogate.
bool utf16_to_utf8_strict(std::u16string_view in, std::string& out);
// Lenient widening of a NUL-terminated string (may be null): every ill-formed
// UTF-8 sequence becomes one U+FFFD. Used for variable names and modes.
std::u16string widen(const char* text);

// The error the strict conversions raise on platforms whose paths are UTF-16.
std::filesystem::filesystem_error conversion_error(const char* what);

// The merge rule of utf8_args: the narrow arguments unless the wide split
// succeeded with the same count (and argc >= 1); then each element is the
// strict UTF-8 form of its wide split argument. An element that does not
// convert keeps its narrow text.
std::vector<std::string> merge_wide_args(int argc, char** argv,
                                         const std::optional<std::vector<std::u16string>>& wide_split);

// Asks `query(buffer, capacity)` for a full file name, starting with 260
// units and doubling while the answer fills the whole buffer (the name was
// cut). A result of 0 (or a negative one) is a failure: nullopt.
template <typename Char>
std::optional<std::basic_string<Char>> query_growing_name(
    const std::function<long(Char* buffer, std::size_t capacity)>& query,
    std::size_t max_capacity = std::size_t(1) << 20) {
    for (std::size_t cap = 260; cap <= max_capacity; cap *= 2) {
        std::basic_string<Char> buf(cap, Char(0));
        long n = query(buf.data(), cap);
        if (n <= 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < cap) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
    }
    return std::nullopt;
}

}  // namespace tessel::platform
