/*
 * Loads and saves the control bindings as a text profile, and picks the folder for launcher
 * settings. Loading reads the whole file into memory, walks it with Reader, checks each record in
 * read_record, moves older records to current actions, and replaces the live bindings only once
 * everything has passed. Saving writes version 4 to a neighbouring temporary file and renames it
 * over the target. The two sides must agree on field order and quoting.
 */
#include "host/input/controls_profile.h"

#include <SDL3/SDL.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "host/input/host_controls.h"

namespace tessel::input {

namespace {

constexpr const char* kHeader = "tessel-controls";
constexpr const char* kMsgVersion = "Cannot read controls profile (expected version 1 to 4): ";
constexpr const char* kMsgInvalid = "Invalid control binding in ";
constexpr const char* kMsgRead = "Cannot read ";
constexpr const char* kMsgTooLarge = "Controls profile too large: ";
constexpr const char* kMsgSave = "Could not save ";

std::string utf8_of(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// The cast matters for UTF-8 names: where char is signed, a byte such as 0xC3 is negative and
// would pass for a control character.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A cursor over the whole file text with the token rules of the format.
class Reader {
public:
    explicit Reader(const std::string& text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() {
        skip_space();
        return p_ == end_;
    }

    // Fails only when nothing but white space is left, which is how load_profile's record loop
    // ends.
    bool word(std::string& out) {
        skip_space();
        const char* start = p_;
        while (p_ != end_ && !is_space(*p_)) ++p_;
        out.assign(start, p_);
        return !out.empty();
    }

    bool integer(long long& out) {
        skip_space();
        const char* start = p_;
        // std::from_chars does not accept a leading plus sign, so it is stepped over here. On
        // failure the cursor stays before the number.
        if (p_ != end_ && *p_ == '+') ++start;
        auto r = std::from_chars(start, end_, out);
        if (r.ec != std::errc()) return false;
        p_ = r.ptr;
        return true;
    }

    // Ignores the locale, so the decimal mark is always a point. It accepts the texts inf and nan,
    // which is why read_record tests for finite values.
    bool real(float& out) {
        skip_space();
        const char* start = p_;
        if (p_ != end_ && *p_ == '+') ++start;
        auto r = std::from_chars(start, end_, out, std::chars_format::general);
        if (r.ec != std::errc()) return false;
        p_ = r.ptr;
        return true;
    }

    // Quoted text with backslash escapes, or a bare token.
    bool device(std::string& out) {
        skip_space();
        if (p_ == end_) return false;
        if (*p_ != '"') {
            if (!word(out)) return false;
            for (char c : out)
                if (is_control(c)) return false;
            return true;
        }
        ++p_;
        out.clear();
        while (p_ != end_) {
            char c = *p_++;
            if (c == '"') return true;
            // A backslash makes the next character literal, whatever it is: \" gives a quote and
            // \n gives the letter n, not a line break.
            if (c == '\\') {
                if (p_ == end_) return false;
                c = *p_++;
            }
            // A control character (a NUL included) could not be written back
            // on one line: such a name is refused, so every profile that
            // loads also saves and loads again.
            if (is_control(c)) return false;
            out.push_back(c);
        }
        return false;  // no closing quote
    }

private:
    void skip_space() {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    const char* p_;
    const char* end_;
};

// Reads the fields in the order save writes them: kind, device, code, sign, range_from, range_to,
// dead_zone. The default key for a is saved as: a 0 "" 27 1 0 1 0.0799999982. A failure can leave
// the entry half filled, so the caller must drop it.
bool read_record(Reader& r, const std::string& name, BindingEntry& entry) {
    if (!action_from_name(name.c_str(), &entry.action)) return false;
    HostBinding& b = entry.binding;
    long long kind = 0, code = 0, sign = 0;
    // The bounds are those of BindingKind and are tested before the cast, so no value outside the
    // enum gets in.
    if (!r.integer(kind) || kind < 0 || kind > 6) return false;
    b.kind = static_cast<BindingKind>(kind);
    if (!r.device(b.device)) return false;
    if (!r.integer(code) || code < 0 || code > 65535) return false;
    b.code = static_cast<uint32_t>(code);
    if (!r.integer(sign) || (sign != 1 && sign != -1)) return false;
    b.sign = static_cast<int32_t>(sign);
    // The finite test is needed because NaN compares false against both bounds and would slip
    // through.
    if (!r.real(b.range_from) || !std::isfinite(b.range_from) || b.range_from < -1.0f || b.range_from > 1.0f)
        return false;
    if (!r.real(b.range_to) || !std::isfinite(b.range_to) || b.range_to < -1.0f || b.range_to > 1.0f)
        return false;
    // An axis needs a travel of about 0.1 or more: 0.2 to 0.25 is refused, -1 to 1 passes. Other
    // kinds may have any span within the bounds.
    if (b.kind == BindingKind::axis && std::fabs(b.range_to - b.range_from) < 0.1f) return false;
    if (!r.real(b.dead_zone) || !std::isfinite(b.dead_zone) || b.dead_zone < 0.0f || b.dead_zone >= 1.0f)
        return false;
    return true;
}

bool analog_kind(BindingKind k) { return k == BindingKind::axis || k == BindingKind::mouse_movement; }

// These are the actions migrate can move a record to, where two old records may end up as the same
// binding.
bool is_split_action(Action a) {
    switch (a) {
        case Action::digital_up: case Action::analog_up:
        case Action::digital_down: case Action::analog_down:
        case Action::drive_left: case Action::drive_analog_left:
        case Action::drive_right: case Action::drive_analog_right:
            return true;
        default:
            return false;
    }
}

// Older profiles: moves records of retired or split actions to their current
// actions.
void migrate(int version, BindingEntry& e) {
    bool analog = analog_kind(e.binding.kind);
    // An axis on drive_left moves to drive_analog_left, while a key on it stays.
    if (version == 1 && analog) {
        if (e.action == Action::drive_left) e.action = Action::drive_analog_left;
        else if (e.action == Action::drive_right) e.action = Action::drive_analog_right;
    }
    // Version 1 records pass through here too. The step above never yields a menu action, so no
    // record moves twice.
    if (version <= 2) {
        switch (e.action) {
            case Action::menu_up: e.action = analog ? Action::analog_up : Action::digital_up; break;
            case Action::menu_down: e.action = analog ? Action::analog_down : Action::digital_down; break;
            case Action::menu_left: e.action = analog ? Action::drive_analog_left : Action::drive_left; break;
            case Action::menu_right: e.action = analog ? Action::drive_analog_right : Action::drive_right; break;
            default: break;
        }
    }
}

// Reads at most kMaxProfileBytes; `too_large` when the file holds more (a
// device such as /dev/zero never ends, so its size is not asked first).
bool read_file(const std::filesystem::path& path, std::string& text, bool& read_error, bool& too_large) {
    read_error = false;
    too_large = false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        // Tested before appending, so text never exceeds the limit; a file of exactly
        // kMaxProfileBytes is accepted.
        if (text.size() + n > kMaxProfileBytes) {
            too_large = true;
            break;
        }
        text.append(buf, n);
    }
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it must be
    // asked before the stream is closed.
    read_error = !too_large && std::ferror(f) != 0;
    std::fclose(f);
    return true;
}

// Escapes just the two characters Reader::device treats specially: a"b is written as "a\"b". An
// empty device becomes "", which keeps the field present on the line.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Works on a local table, so a result other than loaded leaves the current bindings as they were
// and puts the reason in error. On success error is cleared.
ProfileLoad HostControls::load_profile(const std::filesystem::path& path, std::string& error) {
    const std::string where = utf8_of(path);
    std::string text;
    bool read_error = false, too_large = false;
    bool opened = read_file(path, text, read_error, too_large);
    if (too_large) {
        error = kMsgTooLarge + where + " (more than " + std::to_string(kMaxProfileBytes) + " bytes)";
        return ProfileLoad::too_large;
    }

    Reader r(text);
    std::string header;
    long long version = 0;
    // A file that cannot be opened is reported with this version message too; testing opened first
    // skips the parsing.
    if (!opened || !r.word(header) || !r.integer(version) || header != kHeader || version < 1 || version > 4) {
        error = kMsgVersion + where;
        return ProfileLoad::refused;
    }
    // The whole file is read before parsing, so a read error is reported
    // before any record is taken.
    if (read_error) {
        error = kMsgRead + where;
        return ProfileLoad::refused;
    }

    std::vector<BindingEntry> table;
    std::string name;
    while (r.word(name)) {
        BindingEntry entry;
        // The size test comes before the push, so exactly kMaxProfileBindings records fit and one
        // more refuses the whole file.
        if (!read_record(r, name, entry) || table.size() >= kMaxProfileBindings) {
            error = kMsgInvalid + where;
            return ProfileLoad::refused;
        }
        if (version <= 2) {
            migrate(static_cast<int>(version), entry);
            if (is_split_action(entry.action)) {
                bool duplicate = false;
                for (const auto& t : table) {
                    // If a version 2 file binds one key to both menu_up and digital_up, both end
                    // as digital_up; the first is kept with its ranges and the second is dropped.
                    if (t.action == entry.action && same_input(t.binding, entry.binding)) {
                        duplicate = true;
                        break;
                    }
                }
                if (duplicate) continue;
            }
        }
        table.push_back(std::move(entry));
    }

    if (version <= 3) {
        // The count is taken before copies are appended, so the loop visits file records alone.
        // When the table is full the remaining copies are left out without an error.
        const size_t from_file = table.size();
        for (size_t i = 0; i < from_file && table.size() < kMaxProfileBindings; ++i) {
            Action copy_to;
            switch (table[i].action) {
                case Action::menu_confirm: copy_to = Action::shooter_fire; break;
                case Action::menu_back: copy_to = Action::shooter_beam; break;
                case Action::drive_aids: copy_to = Action::shooter_start; break;
                default: continue;
            }
            // The binding is copied into a local first, because push_back may move the table's
            // storage.
            BindingEntry copy{copy_to, table[i].binding};
            table.push_back(std::move(copy));
        }
    }

    bindings = std::move(table);
    reset();
    error.clear();
    return ProfileLoad::loaded;
}

bool HostControls::save(const std::filesystem::path& path, std::string& error) const {
    // Refused before anything is written, since load_profile would reject a file with that many
    // records.
    if (bindings.size() > kMaxProfileBindings) {
        error = "Too many control bindings";
        return false;
    }
    const std::string target = utf8_of(path);
    // Same folder as the target, so the rename replaces the old profile only after the new one is
    // completely written; a failure before that leaves the old one intact.
    const std::string temp = target + ".new";

    bool ok = false;
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f) {
        ok = std::fprintf(f, "tessel-controls 4\n") >= 0;
        for (size_t i = 0; ok && i < bindings.size(); ++i) {
            const BindingEntry& e = bindings[i];
            const HostBinding& b = e.binding;
            // Nine significant digits are enough for a float to read back as exactly the same
            // value.
            ok = std::fprintf(f, "%s %u %s %u %d %.9g %.9g %.9g\n", action_name(e.action),
                              static_cast<unsigned>(b.kind), quote(b.device).c_str(), b.code, b.sign,
                              static_cast<double>(b.range_from), static_cast<double>(b.range_to),
                              static_cast<double>(b.dead_zone)) >= 0;
        }
        // Closing flushes buffered text, so a full disk may show up only here. The file must also
        // be closed before it is renamed.
        if (std::fclose(f) != 0) ok = false;
        if (ok) ok = SDL_RenamePath(temp.c_str(), target.c_str());
    }
    if (ok) {
        error.clear();
        return true;
    }
    SDL_RemovePath(temp.c_str());
    error = kMsgSave + target;
    return false;
}

// A portable root takes precedence, with its userdata folder created on demand; otherwise SDL's
// per-user folder is used. The result is empty when SDL has none to give.
std::filesystem::path launcher_settings_directory() {
    std::filesystem::path root = platform::portable_root(platform::executable_dir());
    if (!root.empty()) {
        std::filesystem::path dir = root / "userdata";
        // The error code only keeps create_directories from throwing; the path is returned even if
        // the folder could not be made, so a later save is what reports the problem.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return dir;
    }
    char* pref = SDL_GetPrefPath("", "zolt-pitlane");
    if (!pref) return {};
    // SDL returns UTF-8, and going through char8_t makes path read it as such, not in the system's
    // narrow encoding. The text is copied before SDL_free releases it.
    std::filesystem::path out{std::u8string(reinterpret_cast<const char8_t*>(pref))};
    SDL_free(pref);
    return out;
}

}  // namespace tessel::input
