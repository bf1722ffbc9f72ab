/*
 * Runs the translated main and Parse_Args in a TranslatedBed with fakes for the start-up callees,
 * and checks the values they leave in guest memory, the calls they make and the text they print.
 * GameMain plants the texts and the default globals, run_main lays out an argument vector and runs
 * main, and the tests then read the record, the globals and the bed's log. The log, the printed
 * text and guest memory carry over between runs inside one test, so the loops clear what they are
 * about to check. Tests that run Parse_Args alone must store the record's address at
 * kRecordPointer first, which main otherwise does.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

// These are full guest addresses, while the pc values in the log's selector records are lower by
// 0x100000: pc 0x1ef9c stands for 0x11ef9c, 0x30 bytes into main.
constexpr uint32_t kMain = 0x11ef6c, kParseArgs = 0x11e7b8;
constexpr uint32_t kMemInit = 0x125cb4, kDsplyInitDisplay = 0x111a94, kOpenAudioFolio = 0x173de8,
                   kCreateSoundtrackThread = 0x1289e8, kSndInit3DSounds = 0x1294e0, kInitMicroCardStuff = 0x12000c,
                   kMpsInitMpegStill = 0x1201e4, kMsGlobalInit = 0x124d48, kStateDriver = 0x12fa4c,
                   kAtoi = 0x174138;
constexpr uint32_t kRecord = 0x182b48, kRecordPointer = 0x184cf4;
// Five neighbouring words that lie outside the record and below kRecord. The reset loop in the
// option test depends on that order of addresses to tell globals from record fields.
constexpr uint32_t kIFlag = 0x17cdd8, kLaps = 0x17cddc, kOpponents = 0x17cde0, kFrameBuffers = 0x17cde4,
                   kAutoControl = 0x17cde8;
// Each word has 64 bytes with its terminator, so at most 63 characters. The pointers have 256
// bytes before the text begins, room for 64 of them.
constexpr uint32_t kArgv = 0x3f2000, kArgText = 0x3f2100, kArgStride = 64;
constexpr uint32_t kGState = 0x500000;

// Index 0 is the program name, so the sixth option word is at arg_text(6), and the text after its
// two leading characters at arg_text(6) + 2.
uint32_t arg_text(uint32_t index) { return kArgText + kArgStride * index; }

// The image's texts, each short enough for the room it has.
void plant_texts(TestGuest& g) {
    g.poke_string(0x11f21f, "M\n");
    // The number printed is the one stored after limiting, so /O20 gives "O 15".
    g.poke_string(0x11f247, "O %d\n");
    g.poke_string(0x11f259, "P %d\n");
    g.poke_string(0x11f269, "T %s\n");
    g.poke_string(0x11f275, "Z\n");
    g.poke_string(0x11f28d, "1\n");
    g.poke_string(0x11f2bf, "2\n");
    g.poke_string(0x11f2f1, "3\n");
    g.poke_string(0x11f322, "4\n");
    g.poke_string(0x11f353, "bad %s\n");
    g.poke_string(0x11f3a9, "usage\n");
    g.poke_string(0x11f3ed, "no display\n");
}

// The argument vector "zolt" + words in guest memory; r3/r4 set for main.
void plant_args(TranslatedBed& bed, const std::vector<std::string>& words) {
    bed.guest().poke_string(arg_text(0), "zolt");
    bed.guest().poke32(kArgv, arg_text(0));
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t at = arg_text(static_cast<uint32_t>(i + 1));
        bed.guest().poke_string(at, words[i]);
        bed.guest().poke32(kArgv + 4 * static_cast<uint32_t>(i + 1), at);
    }
    // The count includes the program name, so it is 1 without words. No null follows the last
    // pointer, and slots from an earlier, longer run keep their old contents: r3 alone says where
    // the vector ends.
    bed.ctx()->r[3] = static_cast<uint32_t>(words.size() + 1);
    bed.ctx()->r[4] = kArgv;
}

// Parse_Args is not faked here, so the tests that run main also run the real option parsing.
class GameMain : public ::testing::Test {
protected:
    void SetUp() override {
        plant_texts(g());
        // Defaults of the image's initialised data.
        g().poke32(kLaps, 3);
        g().poke32(kOpponents, 7);
        g().poke32(kFrameBuffers, 2);
        g().poke32(kAutoControl, 1);
        bed.fake(kMemInit);
        // The result is read when the fake is called, not when it is set up, so a test can still
        // change display_result or audio_result just before its run.
        bed.fake(kDsplyInitDisplay, [this](PPCContext* c) { c->r[3] = display_result; });
        bed.fake(kOpenAudioFolio, [this](PPCContext* c) { c->r[3] = audio_result; });
        for (uint32_t f : {kCreateSoundtrackThread, kSndInit3DSounds, kInitMicroCardStuff, kMpsInitMpegStill,
                           kMsGlobalInit, kStateDriver})
            bed.fake(f);
        // Converts with the host's atoi: "abc" and a missing number give 0, and "-3" gives -3,
        // which must end up as 0 opponents.
        bed.fake(kAtoi, [this](PPCContext* c) {
            c->r[3] = static_cast<uint32_t>(std::atoi(g().peek_string(c->r[3], 64).c_str()));
        });
    }

    TestGuest& g() { return bed.guest(); }

    // Checks the calling convention when main returns normally. After an exit main's frame has not
    // been unwound, so r1 is put back by hand; otherwise a second run in the same test would start
    // lower on the stack.
    RunResult run_main(const std::vector<std::string>& words) {
        plant_args(bed, words);
        const uint32_t sp = bed.ctx()->r[1];
        const RunResult r = bed.run(kMain);
        if (r.exited)
            bed.ctx()->r[1] = sp;  // the exit left main's frame behind
        else
            EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return r;
    }

    TranslatedBed bed;
    // main stores this value in the record's first word. With 0 it prints the display message and
    // exits with -1.
    uint32_t display_result = kGState;
    // 0 lets start-up go on; 0xfffff000, negative as a signed word, makes main return -1.
    uint32_t audio_result = 0;
};

// A field main or Parse_Args writes, with its value after a run without options.
struct Field {
    const char* name;
    uint32_t addr;
    // Size in bytes, 1 or 4, which picks the 8-bit or 32-bit peek and poke.
    int width;
    uint32_t initial;
};
// OptionCase::changed finds a field by the name given here, so the spelling must match: an entry
// that matches no name has no effect on what is expected.
const Field kFields[] = {
    {"control_type", kRecord + 8584, 4, 2}, {"display_mode", kRecord + 97, 1, 1},
    {"view_mode", kRecord + 92, 1, 0},      {"debug_display", kRecord + 95, 1, 0},
    {"option_f", kRecord + 96, 1, 0},       {"option_m", kRecord + 98, 1, 0},
    {"option_y", kRecord + 8588, 4, 0},     {"option_u", kRecord + 8592, 4, 0},
    {"option_wx", kRecord + 8612, 4, 0},    {"option_c", kRecord + 8616, 1, 0},
    {"option_text", kRecord + 84, 4, 0},    {"i_flag", kIFlag, 4, 0},
    {"laps", kLaps, 4, 3},                  {"opponents", kOpponents, 4, 7},
    {"frame_buffers", kFrameBuffers, 4, 2}, {"auto_control", kAutoControl, 4, 1},
};

struct Display {
    uint32_t width, height, type;
};
// Expected for display mode 1, the default, and also for modes 4 and 5, so -N, -s and -A change
// the record but not the size and type passed to Dsply_InitDisplay.
constexpr Display k640x480{640, 480, 6};

struct OptionCase {
    std::vector<std::string> words;
    std::vector<std::pair<const char*, uint32_t>> changed;  // fields that differ from kFields' values
    Display display;
    const char* printed;
};

}  // namespace

TEST_F(GameMain, OptionsFillTheRecordAndTheGlobals) {
    // Case matters for some letters: -R gives mode 2 and -r mode 3, while -s is an option and -S
    // is not. Opponents are kept within 0 to 15 and laps stop at 100. For option_wx a later word
    // replaces an earlier one: /WR alone gives 0x4008, but /WR followed by /XC leaves 0x8010 with
    // no bit of the first. -2 picks the control type that is already the default, so of the two
    // control fields just auto_control differs.
    const OptionCase cases[] = {
        {{}, {}, k640x480, ""},
        {{"-R"}, {{"display_mode", 2}}, {640, 240, 5}, ""},
        {{"-r"}, {{"display_mode", 3}}, {320, 480, 2}, ""},
        {{"-S"}, {}, k640x480, "bad -S\n"},
        {{"-s"}, {{"display_mode", 5}}, k640x480, ""},
        {{"-A"}, {{"display_mode", 5}}, k640x480, ""},
        {{"-a"}, {}, k640x480, "bad -a\n"},
        {{"-N"}, {{"display_mode", 4}}, k640x480, ""},
        {{"\\L"}, {{"display_mode", 0}}, {320, 240, 1}, ""},
        {{"/O20"}, {{"opponents", 15}}, k640x480, "O 15\n"},
        {{"/O-3"}, {{"opponents", 0}}, k640x480, "O 0\n"},
        {{"/Oabc"}, {{"opponents", 0}}, k640x480, "O 0\n"},
        {{"/o15"}, {{"opponents", 15}}, k640x480, "O 15\n"},
        {{"/O"}, {{"opponents", 0}}, k640x480, "O 0\n"},
        {{"/P150"}, {{"laps", 100}}, k640x480, "P 100\n"},
        {{"/p100"}, {{"laps", 100}}, k640x480, "P 100\n"},
        {{"/Vg"}, {{"view_mode", 2}}, k640x480, ""},
        {{"/Vt"}, {{"view_mode", 3}}, k640x480, ""},
        {{"/Vx"}, {{"view_mode", 1}}, k640x480, ""},
        {{"/WR", "/XC"}, {{"option_wx", 0x8010}}, k640x480, ""},
        {{"/xj", "/wt"}, {{"option_wx", 0x4001}}, k640x480, ""},
        {{"/WE", "/Wq"}, {{"option_wx", 0x4020}}, k640x480, ""},
        {{"/WU"}, {{"option_wx", 0x4002}}, k640x480, ""},
        {{"/xs"}, {{"option_wx", 0x8004}}, k640x480, ""},
        {{"/wr"}, {{"option_wx", 0x4008}}, k640x480, ""},
        {{"/XJ"}, {{"option_wx", 0x8040}}, k640x480, ""},
        {{"-1"}, {{"control_type", 1}, {"auto_control", 0}}, k640x480, "1\n"},
        {{"-4"}, {{"control_type", 4}, {"auto_control", 0}}, k640x480, "4\n"},
        {{"-c", "-d", "-i", "-m", "-n", "-tdir", "-u", "-y", "-z", "-3", "-l"},
         {{"option_c", 1},
          {"debug_display", 1},
          {"option_f", 1},
          {"i_flag", 1},
          {"option_m", 1},
          {"option_text", arg_text(6) + 2},
          {"option_u", 0xffffffff},
          {"option_y", 1},
          {"frame_buffers", 3},
          {"control_type", 3},
          {"auto_control", 0},
          {"display_mode", 0}},
         {320, 240, 1},
         "M\nT dir\nZ\n3\n"},
        {{"-C", "-F", "-I", "-M", "-T", "-U", "-Y", "-Z", "-2"},
         {{"option_c", 1},
          {"option_f", 1},
          {"i_flag", 1},
          {"option_m", 1},
          {"option_text", arg_text(5) + 2},
          {"option_u", 0xffffffff},
          {"option_y", 1},
          {"frame_buffers", 3},
          {"auto_control", 0}},
         k640x480,
         "M\nT \nZ\n2\n"},
        // Not options: words without a prefix, letters without an action,
        // letters outside '1'..'z', one-character words.
        {{"foo", "-B", "-5", "-@", "-q", "-~", "-", "/"}, {}, k640x480, "bad -B\nbad -5\nbad -@\nbad -q\nbad -~\nbad -\nbad /\n"},
    };
    for (const OptionCase& tc : cases) {
        std::string label;
        for (const std::string& w : tc.words) label += w + " ";
        SCOPED_TRACE("args: " + label);
        // Record fields are left as the previous case wrote them, because main has to clear the
        // record itself; a value that survived would fail the next case.
        for (const Field& f : kFields) {
            // The globals start at the image's values each time.
            if (f.addr < kRecord) f.width == 4 ? g().poke32(f.addr, f.initial) : g().poke8(f.addr, uint8_t(f.initial));
        }
        bed.clear_log();
        bed.clear_printed();
        const RunResult r = run_main(tc.words);
        EXPECT_FALSE(r.exited);
        for (const Field& f : kFields) {
            // Fields that the case does not name are compared with their defaults, so an option
            // that also touches another field is caught.
            uint32_t want = f.initial;
            for (const auto& [name, v] : tc.changed)
                if (std::string(name) == f.name) want = v;
            const uint32_t got = f.width == 4 ? g().peek32(f.addr) : g().peek8(f.addr);
            EXPECT_EQ(got, want) << f.name;
        }
        const auto display = bed.calls_to(kDsplyInitDisplay);
        ASSERT_EQ(display.size(), 1u);
        EXPECT_EQ(display[0].r(4), tc.display.width);
        EXPECT_EQ(display[0].r(5), tc.display.height);
        EXPECT_EQ(display[0].r(6), tc.display.type);
        // The log holds r7 as it was at the call, the global is read after the run. For -z both
        // must be 3, so the option has to be applied before the display is set up.
        EXPECT_EQ(display[0].r(7), g().peek32(kFrameBuffers));
        EXPECT_EQ(bed.printed(), tc.printed);
    }
}

// A word that is no option is printed from one of two sites: one for
// letters outside '1'..'z' (just below and just above included), one for
// letters inside without an action.
TEST_F(GameMain, BadOptionLinesComeFromTheirRangesSite) {
    const std::pair<const char*, uint32_t> cases[] = {{"-0", 0x1e84c}, {"-{", 0x1e84c}, {"-~", 0x1e84c},
                                                      {"-B", 0x1ed10}, {"-q", 0x1ed10}, {"-5", 0x1ed10}};
    for (const auto& [word, pc] : cases) {
        bed.clear_log();
        bed.clear_printed();
        EXPECT_FALSE(run_main({word}).exited);
        EXPECT_EQ(bed.printed(), std::string("bad ") + word + "\n");
        // Both sites print the same text through selector 1:309, so the recorded pc is what tells
        // them apart.
        const auto prints = bed.selectors(1, 309);
        ASSERT_EQ(prints.size(), 1u) << word;
        EXPECT_EQ(prints[0].pc, pc) << word;
    }
}

TEST_F(GameMain, AQuestionMarkEndsWithTheUsageBeforeTheDisplay) {
    // "foo" is passed over, but a bare "?" counts even without a prefix. /L stands after the
    // question mark in both lists and would set display mode 0, so a mode still at 1 shows that
    // parsing stopped there.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"foo", "/?", "/L"}, std::vector<std::string>{"?", "/L"}}) {
        bed.clear_log();
        bed.clear_printed();
        const RunResult r = run_main(words);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(bed.printed(), "usage\n");
        EXPECT_EQ(g().peek8(kRecord + 97), 1u);  // /L not applied
        EXPECT_TRUE(bed.calls_to(kDsplyInitDisplay).empty());
    }
}

TEST_F(GameMain, ALongNumericValueIsCutInsideItsBuffer) {
    // Parse_Args alone, its frame 48 bytes below r1: the buffer is the 12
    // bytes at r1 - 40.
    g().poke32(kRecordPointer, kRecord);
    const uint32_t top = bed.ctx()->r[1];
    const uint32_t buffer = top - 40;
    // Fills the whole frame with a known byte. The buffer covers r1 - 40 to r1 - 29, so a write
    // that runs over shows in the 28 bytes above it.
    for (uint32_t a = top - 48; a < top; ++a) g().poke8(a, 0xa5);
    plant_args(bed, {"/O0000000001234567890123456789012345678901"});
    const RunResult r = bed.run(kParseArgs);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    // Nine zeros, 1 and 2 are the first 11 characters, and the terminator takes the twelfth byte.
    // The result 12 is below the limit of 15, so it comes from the cut and not from limiting.
    EXPECT_EQ(g().peek_string(buffer, 64), "00000000012");
    EXPECT_EQ(g().peek8(buffer - 1), 0xa5u);
    for (uint32_t a = buffer + 12; a < top; ++a) EXPECT_EQ(g().peek8(a), 0xa5u) << std::hex << a;
    EXPECT_EQ(g().peek32(kOpponents), 12u);
    EXPECT_TRUE(bed.selectors(1, 315).empty());  // never strcpy past the buffer
}

// Parse_Args alone over a record left by an earlier run: its five
// defaults are written before any option word.
TEST_F(GameMain, ParseArgsWritesItsDefaultsOverAnEarlierRecord) {
    g().poke32(kRecordPointer, kRecord);
    // 0xee differs from the defaults checked below, so a field that Parse_Args leaves alone can be
    // recognised. 8620 is the length main clears.
    for (uint32_t i = 0; i < 8620; ++i) g().poke8(kRecord + i, 0xee);
    plant_args(bed, {});
    const RunResult r = bed.run(kParseArgs);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    for (const char* name : {"control_type", "option_y", "option_wx", "option_c", "option_text"}) {
        for (const Field& f : kFields) {
            if (std::string(f.name) != name) continue;
            EXPECT_EQ(f.width == 1 ? g().peek8(f.addr) : g().peek32(f.addr), f.initial) << name;
        }
    }
    EXPECT_EQ(g().peek8(kRecord + 92), 0xeeu) << "the view mode is main's to clear";
}

TEST_F(GameMain, ANumericValueThatFitsIsCopiedWhole) {
    // 11 characters and the terminator fill the buffer: strcpy takes them;
    // one more and the value is cut to 11 without it.
    const struct {
        const char* word;
        size_t copies;
        uint32_t opponents;
    } cases[] = {{"/O00000000013", 1, 13}, {"/O000000000137", 0, 13}, {"/O7", 1, 7}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.word);
        g().poke32(kRecordPointer, kRecord);
        plant_args(bed, {tc.word});
        bed.clear_log();
        const RunResult r = bed.run(kParseArgs);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(g().peek32(kOpponents), tc.opponents);
        const auto copies = bed.selectors(1, 315);
        ASSERT_EQ(copies.size(), tc.copies);
        if (tc.copies) {
            // r4 is strcpy's source, which must point past the prefix and the option letter.
            EXPECT_EQ(g().peek_string(copies[0].r(4), 64), tc.word + 2);
        }
    }
}

TEST_F(GameMain, StartUpCallsInOrder) {
    g().poke32(kFrameBuffers, 2);
    run_main({});
    std::vector<std::string> got;
    char line[128];
    // Turns the records into text so that order, call sites and arguments are compared in one step
    // and a mismatch can be read.
    for (const CallRecord& c : bed.log()) {
        if (c.kind == CallRecord::Kind::Guest)
            std::snprintf(line, sizeof line, "call %#x r3=%#x", c.addr, c.r(3));
        else
            std::snprintf(line, sizeof line, "sel %u:%u pc=%#x r3=%#x r4=%#x r5=%u", c.folio, c.ordinal, c.pc, c.r(3),
                          c.r(4), c.r(5));
        got.push_back(line);
    }
    // The record is cleared after mem_init and before the options are parsed, or the clear would
    // wipe them. Parse_Args has no entry of its own. Dsply_InitDisplay gets record + 4 in r3, and
    // its result 0x500000 is still in r3 when OpenAudioFolio is called.
    const std::vector<std::string> want = {
        "call 0x125cb4 r3=0x5b8d80",
        "sel 1:33 pc=0x1ef9c r3=0x182b48 r4=0 r5=8620",
        "call 0x111a94 r3=0x182b4c",
        "call 0x173de8 r3=0x500000",
        "call 0x1289e8 r3=0",
        "call 0x1294e0 r3=0",
        "call 0x12000c r3=0",
        "call 0x1201e4 r3=0",
        "call 0x124d48 r3=0",
        "call 0x12fa4c r3=0",
    };
    EXPECT_EQ(got, want);
    const auto display = bed.calls_to(kDsplyInitDisplay);
    EXPECT_EQ(display[0].r(7), 2u);
    EXPECT_EQ(display[0].r(8), 1u);
    EXPECT_EQ(g().peek32(kRecordPointer), kRecord);
}

TEST_F(GameMain, WithoutOptionsTheRecordIsClearExceptThreeFields) {
    // Starts from a record full of 0xee, so the zeros found afterwards must come from main's own
    // clear.
    for (uint32_t i = 0; i < 8620; ++i) g().poke8(kRecord + i, 0xee);
    run_main({});
    EXPECT_EQ(g().peek32(kRecord), kGState);
    EXPECT_EQ(g().peek8(kRecord + 97), 1u);
    EXPECT_EQ(g().peek32(kRecord + 8584), 2u);
    for (uint32_t i = 4; i < 8620; ++i) {
        // Byte 97 is the display mode and 8584 to 8587 the control type; the loop starts at 4 to
        // pass over the display's result.
        if (i == 97 || (i >= 8584 && i < 8588)) continue;
        ASSERT_EQ(g().peek8(kRecord + i), 0u) << "record +" << i;
    }
}

TEST_F(GameMain, AFailedDisplayEndsTheTaskWithMinusOne) {
    display_result = 0;
    const RunResult r = run_main({});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(bed.printed(), "no display\n");
    EXPECT_TRUE(bed.calls_to(kOpenAudioFolio).empty());
}

TEST_F(GameMain, AFailedAudioFolioReturnsMinusOneAtOnce) {
    audio_result = 0xfffff000u;
    const RunResult r = run_main({});
    // Unlike a failed display, this path returns from main, so -1 arrives in r3 and run_main's
    // calling-convention check applies.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.ctx()->r[3], 0xffffffffu);
    // The last record is the audio call itself, so no logged call, guest or selector, comes after
    // the failure.
    EXPECT_EQ(bed.log().back().addr, kOpenAudioFolio);
    EXPECT_TRUE(bed.calls_to(kStateDriver).empty());
}
