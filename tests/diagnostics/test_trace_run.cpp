// Traces of whole runs of the fixture program: every line a JSON object,
// sequence numbers without gaps, frame records numbered by guest frame,
// selector records at the call sites that made them, and the failure exits.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

namespace {

using tessel::testbed::FixtureRun;

FixtureRun run(const std::filesystem::path& dir, const std::string& env, const std::string& args) {
    return tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir, env, args);
}

// A strict JSON syntax check of one value (no extensions).
class JsonCheck {
public:
    explicit JsonCheck(const std::string& s) : s_(s) {}
    // Succeeds only if one object spans the text, give or take white space. After {"a":1} x the
    // cursor stops short of the size, so the check fails. The cursor is not rewound, so each
    // checker serves for one call.
    bool whole_object() {
        skip();
        if (peek() != '{' || !value()) return false;
        skip();
        return i_ == s_.size();
    }

private:
    // The end of the text reads as '\0', which starts no token, so callers fail there without a
    // bounds check of their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(const char* w) {
        const std::string t(w);
        // The comparison is cut at the end of the text, so a truncated word such as tru is
        // unequal, and the cursor moves only on a full match.
        if (s_.compare(i_, t.size(), t) != 0) return false;
        i_ += t.size();
        return true;
    }
    bool string() {
        if (peek() != '"') return false;
        for (++i_; i_ < s_.size(); ++i_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') return ++i_, true;
            // JSON wants control characters escaped. The unsigned cast above keeps bytes from 0x80
            // up out of this test; they pass as they are.
            if (c < 0x20) return false;
            if (c == '\\') {
                // Taking the character after the backslash here keeps an escaped quote from ending
                // the string. A backslash at the very end gives '\0' and is refused.
                const char e = i_ + 1 < s_.size() ? s_[++i_] : '\0';
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(i_ + 1 < s_.size() ? s_[++i_] : 'x')))
                            return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos || e == '\0') {
                    return false;
                }
            }
        }
        return false;
    }
    // Takes an optional minus and decimal digits only. For 1.5 it stops at the point, and the
    // caller then finds neither a comma nor a closing bracket.
    bool number() {
        const size_t start = i_;
        if (peek() == '-') ++i_;
        if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
        // A lone 0 is a number, while 01 is refused.
        if (peek() == '0' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) return false;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++i_;
        return i_ > start;
    }
    bool value() {
        skip();
        const char c = peek();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            skip();
            // Empty containers must be accepted here, because the loop below demands a member on
            // each pass. For the same reason [1,] fails after its comma.
            if (peek() == close) return ++i_, true;
            for (;;) {
                skip();
                if (c == '{') {
                    if (!string()) return false;
                    skip();
                    if (peek() != ':') return false;
                    ++i_;
                }
                if (!value()) return false;
                skip();
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                if (peek() == close) return ++i_, true;
                return false;
            }
        }
        if (c == '"') return string();
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        return number();
    }
    // A reference, not a copy: the checked string must outlive the checker.
    const std::string& s_;
    size_t i_ = 0;
};

// Returns the first unsigned value under the key, or -1 when there is none. The quotes are part of
// the pattern, so seq does not match sequence.
long long field(const std::string& line, const std::string& key) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"" + key + "\":([0-9]+)")) ? std::stoll(m[1]) : -1;
}

}  // namespace

TEST(TraceRun, DrawModeTraceIsWellFormed) {
    tessel::testbed::TempDir dir;
    const FixtureRun r = run(dir.path(), "TESSEL_FIXTURE_MODE=draw SDL_VIDEO_DRIVER=offscreen",
                             "--headless --frames 10 --capture cap --trace-file t.ndjson");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[trace] harness active: file=t.ndjson frames=0 filter=all no_enter_exit=0\n")) << r.out;
    std::istringstream in(tessel::testbed::slurp(dir.path() / "t.ndjson"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Also guarantees that lines.back() at the end has a line to return.
    ASSERT_GT(lines.size(), 10u);
    int frames = 0;
    std::set<std::pair<long long, long long>> selectors;  // (call site, ordinal)
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_TRUE(JsonCheck(lines[i]).whole_object());
        // Numbering starts at 0 and must equal the line index, so a gap, a repeat or a swap fails
        // at the first line affected.
        ASSERT_EQ(field(lines[i], "sequence"), static_cast<long long>(i));
        if (lines[i].find("\"event_kind\":\"frame_complete\"") != std::string::npos) {
            ++frames;
            EXPECT_EQ(field(lines[i], "guest_frame"), field(lines[i], "seq"));
            EXPECT_NE(lines[i].find("\"checksum\":88232682}"), std::string::npos);
        }
        if (lines[i].find("\"event_kind\":\"selector_call\"") != std::string::npos) {
            EXPECT_EQ(field(lines[i], "guest_pc"), field(lines[i], "pc"));
            // A set, so repeated calls from one site with the same ordinal leave a single entry.
            selectors.emplace(field(lines[i], "guest_pc"), field(lines[i], "ordinal"));
        }
    }
    EXPECT_GE(frames, 5);
    // Each call at its own site: the graphics state's whole-list send
    // (SendIO) among them.
    EXPECT_TRUE(selectors.count({0x1c670, 142})) << [&selectors] {
        // Built only when the check fails. Addresses print in decimal, so the wanted pair would
        // read 116336/142.
        std::string all;
        for (const auto& [pc, ordinal] : selectors) all += std::to_string(pc) + "/" + std::to_string(ordinal) + " ";
        return all;
    }();
    // A shutdown record on the last line shows that the trace was ended in order and nothing was
    // written after it.
    EXPECT_NE(lines.back().find("\"event_kind\":\"shutdown\""), std::string::npos);
}

TEST(TraceRun, FailuresEndWithExitThree) {
    tessel::testbed::TempDir dir;
    // An ordinary file where the path needs a directory, so opening plain/t.ndjson fails whatever
    // the user's permissions.
    dir.write_file("plain", {1});
    const FixtureRun bad = run(dir.path(), "", "--headless --frames 3 --trace-file plain/t.ndjson");
    EXPECT_EQ(bad.code, 3) << bad.out << bad.err;
    EXPECT_TRUE(bad.has("[trace] failed to open plain/t.ndjson\n")) << bad.err;
    EXPECT_TRUE(bad.has("[trace] requested trace could not be initialized: plain/t.ndjson\n")) << bad.err;
    EXPECT_FALSE(bad.has("[boot] calling m2_game_entry()")) << "stopped before boot";

    // A filter without a trace file is no failure: the run ends with 0 and starts no trace.
    const FixtureRun none = run(dir.path(), "", "--headless --frames 3 --trace-filter Input");
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_FALSE(none.has("[trace] harness active")) << none.out;

    // The skip ends only the rest of the test; the checks above have already run. This device
    // opens normally and then fails each write for lack of space, which reaches the write failure
    // rather than the open failure.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const FixtureRun full = run(dir.path(), "", "--headless --frames 3 --trace-file /dev/full");
    EXPECT_EQ(full.code, 3) << full.out << full.err;
    const std::string line = "[trace] write failed for /dev/full; trace is incomplete evidence\n";
    const size_t at = full.err.find(line);
    ASSERT_NE(at, std::string::npos) << full.err;
    // Searching again from one past the first match finds a second copy of the message, if there
    // is one.
    EXPECT_EQ(full.err.find(line, at + 1), std::string::npos) << "printed once";
}
