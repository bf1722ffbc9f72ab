// The lines of input and broker recordings: writing them, and reading them
// back together with the input records of a trace. A line that is neither
// form, or that carries a number out of its field's range, is skipped.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "diagnostics/input_recorder.h"
#include "base/platform.h"
#include "base/utf8_path.h"

namespace tessel::trace {
namespace {

enum class Read { absent, value, out_of_range };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at text[at] after white space: an optional sign and at
// least one digit. absent when no digit follows; out_of_range beyond
// [min, max]. `at` moves past the number.
Read read_number(std::string_view text, size_t& at, int64_t min, uint64_t max, int64_t& out) {
    size_t i = at;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !is_digit(text[i])) return Read::absent;
    // A minus sign on an unsigned field is read as a number out of range.
    const uint64_t limit = negative && min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : max;
    uint64_t v = 0;
    bool over = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        if (v > (limit - d) / 10) over = true;
        if (!over) v = v * 10 + d;
    }
    at = i;
    if (over || (negative && min == 0 && v != 0)) return Read::out_of_range;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return Read::value;
}

// The number after the first "key": of text.
Read read_key(std::string_view text, std::string_view key, int64_t min, uint64_t max, int64_t& out) {
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern += '"';
    pattern += key;
    pattern += "\":";
    const size_t found = text.find(pattern);
    if (found == std::string_view::npos) return Read::absent;
    size_t at = found + pattern.size();
    return read_number(text, at, min, max, out);
}

// Reads an unsigned key into a field of type T, keeping the low bits of a
// 32-bit value (64 bits for the sequence and host time). False when the
// value is out of range (the line is skipped); an absent value leaves the
// field as it is.
template <class T>
bool read_unsigned(std::string_view text, std::string_view key, T& field, bool* found = nullptr) {
    int64_t v = 0;
    const uint64_t max = sizeof(T) == 8 ? static_cast<uint64_t>(INT64_MAX) : 0xFFFFFFFFull;
    const Read r = read_key(text, key, 0, max, v);
    if (r == Read::out_of_range) return false;
    if (r == Read::value) field = static_cast<T>(static_cast<uint64_t>(v));
    if (found) *found = r == Read::value;
    return true;
}

bool read_signed(std::string_view text, std::string_view key, int32_t& field) {
    int64_t v = 0;
    const Read r = read_key(text, key, INT32_MIN, INT32_MAX, v);
    if (r == Read::out_of_range) return false;
    if (r == Read::value) field = static_cast<int32_t>(v);
    return true;
}

// The recording form: the fixed keys in their order, no text between them
// but white space before each number. Anything after the device value is
// ignored. nullopt-like: 0 not this form, 1 read, -1 out of range.
int read_recording_form(std::string_view line, InputRecord& r) {
    struct Field {
        const char* text;  // the literal before the number
        int store;         // -1 skipped, else the index of the field below
    };
    static constexpr Field kFields[] = {
        {"{\"sequence\":", -1},  {",\"host_time\":", -1}, {",\"guest_frame\":", 0}, {",\"buttons\":", 1},
        {",\"pressed\":", 2},    {",\"released\":", 3},   {",\"stick_x\":", 4},     {",\"stick_y\":", 5},
        {",\"device\":", 6},
    };
    uint32_t values[7] = {};
    size_t at = 0;
    for (const Field& f : kFields) {
        const std::string_view lit(f.text);
        if (line.substr(at, lit.size()) != lit) return 0;
        at += lit.size();
        int64_t v = 0;
        const uint64_t max = f.store < 0 ? static_cast<uint64_t>(INT64_MAX) : 0xFFFFFFFFull;
        const Read got = read_number(line, at, 0, max, v);
        if (got == Read::absent) return 0;
        if (got == Read::out_of_range) return -1;
        if (f.store >= 0) values[f.store] = static_cast<uint32_t>(v);
    }
    r.guest_frame = values[0];
    r.buttons = values[1];
    r.pressed = values[2];
    r.released = values[3];
    r.stick_x = static_cast<uint8_t>(values[4]);
    r.stick_y = static_cast<uint8_t>(values[5]);
    r.device = static_cast<uint8_t>(values[6]);
    return 1;
}

// The input record of a trace line: the envelope's frame, the payload's
// masks, sticks and device.
bool read_trace_form(std::string_view line, InputRecord& r) {
    if (line.size() < 20 || line.find("\"event_kind\":\"input\"") == std::string_view::npos) return false;
    if (!read_unsigned(line, "guest_frame", r.guest_frame)) return false;
    const size_t payload = line.find("\"payload\"");
    if (payload == std::string_view::npos) return true;
    const std::string_view p = line.substr(payload);
    uint32_t stick_x = 128, stick_y = 128, device = 0;
    if (!read_unsigned(p, "buttons", r.buttons) || !read_unsigned(p, "pressed", r.pressed) ||
        !read_unsigned(p, "released", r.released) || !read_unsigned(p, "stick_x", stick_x) ||
        !read_unsigned(p, "stick_y", stick_y) || !read_unsigned(p, "device", device))
        return false;
    r.stick_x = static_cast<uint8_t>(stick_x);
    r.stick_y = static_cast<uint8_t>(stick_y);
    r.device = static_cast<uint8_t>(device);
    return true;
}

}  // namespace

bool parse_input_line(std::string_view line, InputRecord& out) {
    if (line.empty() || line.size() > kMaxReplayLine) return false;
    InputRecord r;
    const int recording = read_recording_form(line, r);
    if (recording < 0) return false;
    if (recording == 0) {
        r = InputRecord{};
        if (!read_trace_form(line, r)) return false;
    }
    if (!read_unsigned(line, "sequence", r.sequence) || !read_unsigned(line, "host_time", r.host_time)) return false;
    out = r;
    return true;
}

bool parse_broker_line(std::string_view line, BrokerRecord& out) {
    if (line.empty() || line.size() > kMaxReplayLine) return false;
    const bool candidate = line.find("\"what\":") != std::string_view::npos ||
                           line.find("\"broker_what\":") != std::string_view::npos ||
                           (line.find("\"event_kind\":\"input\"") != std::string_view::npos &&
                            line.find("broker_what") != std::string_view::npos);
    if (!candidate) return false;
    BrokerRecord r{};
    uint32_t what = 0;
    bool has_what = false;
    if (!read_unsigned(line, "what", what, &has_what)) return false;
    if (!has_what && !read_unsigned(line, "broker_what", what, &has_what)) return false;
    if (!has_what) return false;
    r.what = static_cast<uint16_t>(what);
    if (!read_signed(line, "x", r.x) || !read_signed(line, "broker_x", r.x) || !read_signed(line, "y", r.y) ||
        !read_signed(line, "broker_y", r.y) || !read_unsigned(line, "data", r.data) ||
        !read_unsigned(line, "broker_data", r.data) || !read_unsigned(line, "guest_frame", r.guest_frame) ||
        !read_unsigned(line, "sequence", r.sequence) || !read_unsigned(line, "host_time", r.host_time))
        return false;
    out = r;
    return true;
}

bool read_replay_lines(const std::string& path, const std::function<void(std::string_view)>& line_fn) {
    std::error_code ec;
    const std::filesystem::path file = platform::path_from_utf8(path);
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxReplayBytes) {
        if (!ec)
            std::fprintf(stderr, "[input_recorder] %s holds %ju bytes, more than any replay (%llu at most)\n",
                         path.c_str(), size, static_cast<unsigned long long>(kMaxReplayBytes));
        return false;
    }
    std::FILE* f = m2_fopen_utf8(path.c_str(), "r");
    if (!f) return false;
    std::string line;
    bool too_long = false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (!too_long) line_fn(line);
                line.clear();
                too_long = false;
            } else if (!too_long) {
                // A line beyond the bound is dropped whole.
                if (line.size() == kMaxReplayLine) {
                    too_long = true;
                    line.clear();
                } else {
                    line.push_back(c);
                }
            }
        }
    }
    if (!too_long && !line.empty()) line_fn(line);
    std::fclose(f);
    return true;
}

std::string input_line(const InputRecord& r) {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "{\"sequence\":%llu,\"host_time\":%llu,\"guest_frame\":%u,\"buttons\":%u,\"pressed\":%u,"
                  "\"released\":%u,\"stick_x\":%u,\"stick_y\":%u,\"device\":%u}\n",
                  static_cast<unsigned long long>(r.sequence), static_cast<unsigned long long>(r.host_time),
                  r.guest_frame, r.buttons, r.pressed, r.released, unsigned{r.stick_x}, unsigned{r.stick_y},
                  unsigned{r.device});
    return buf;
}

std::string broker_line(const BrokerRecord& r) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"sequence\":%llu,\"host_time\":%llu,\"guest_frame\":%u,\"what\":%u,\"x\":%d,\"y\":%d,"
                  "\"data\":%u}\n",
                  static_cast<unsigned long long>(r.sequence), static_cast<unsigned long long>(r.host_time),
                  r.guest_frame, unsigned{r.what}, r.x, r.y, r.data);
    return buf;
}

std::string broker_payload(uint16_t what, int32_t x, int32_t y, uint32_t data) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "{\"broker_what\":%u,\"broker_x\":%d,\"broker_y\":%d,\"broker_data\":%u}",
                  unsigned{what}, x, y, data);
    return buf;
}

}  // namespace tessel::trace
