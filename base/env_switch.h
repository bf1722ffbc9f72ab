// Readers for the M2_ environment switches. Each rule has one reader; the
// Latched* wrappers read the environment once, on first use, and keep the
// value for the life of the process (thread-safe through a static local).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/env_raw.h"

namespace tessel::env {

// On when set, not empty and not beginning with '0'.
inline bool flag(const char* name) {
    const char* v = raw(name);
    return v && v[0] != '\0' && v[0] != '0';
}

// On unless it begins with '0' (and, with also_n, 'N' or 'n'); unset gives def.
inline bool on_unless_zero(const char* name, bool def = true, bool also_n = false) {
    const char* v = raw(name);
    if (!v) return def;
    if (v[0] == '0') return false;
    if (also_n && (v[0] == 'N' || v[0] == 'n')) return false;
    return true;
}

// On only for exactly "1".
inline bool exactly_one(const char* name) {
    const char* v = raw(name);
    return v && v[0] == '1' && v[1] == '\0';
}

// On when the value begins with 'Y', 'y' or '1'.
inline bool yes(const char* name) {
    const char* v = raw(name);
    return v && (v[0] == 'Y' || v[0] == 'y' || v[0] == '1');
}


// Number parsed with base 0 (decimal, 0x hex, 0 octal); nullopt when unset,
// empty or not a number.
inline std::optional<uint64_t> number(const char* name) {
    const char* v = raw(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 0);
    if (end == v) return std::nullopt;
    return static_cast<uint64_t>(n);
}

// Number parsed with base 0 that must consume the whole text; nullopt when
// unset, empty, not a number or followed by other characters.
inline std::optional<uint64_t> whole_number(const char* name) {
    const char* v = raw(name);
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 0);
    if (end == v || *end != '\0') return std::nullopt;
    return static_cast<uint64_t>(n);
}

inline uint64_t number_or(const char* name, uint64_t def) { return number(name).value_or(def); }

// A line budget "cap C, default D": unset or empty gives D, 0 gives 1,
// values above C give C.
inline uint64_t budget(const char* name, uint64_t cap, uint64_t def) {
    auto n = number(name);
    if (!n) return def;
    if (*n == 0) return 1;
    return *n > cap ? cap : *n;
}

inline std::string string_or(const char* name, const char* def = "") {
    const char* v = raw(name);
    return v ? std::string(v) : std::string(def);
}

}  // namespace tessel::env

// Latch an expression once per call site: TESSEL_LATCH(tessel::env::flag("M2_X")).
#define TESSEL_LATCH(expr) ([]() { static const auto latched_value_ = (expr); return latched_value_; }())
