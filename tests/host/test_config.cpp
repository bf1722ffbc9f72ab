/*
 * Checks how command-line arguments and environment switches become settings, or a stop with an
 * exit code and a message. The in-process tests clear the switches, call the parser through one
 * helper and compare the outcome and the filled Config; the last test runs the built program
 * through the shell and compares its output and exit code. The environment belongs to the whole
 * process, so changes to it are undone when a scope ends. Several tests pass one Config to parse
 * after parse, and their expected values hold only if nothing from an earlier call lingers in it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/config.h"
#include "support/test_paths.h"

using tessel::host::BootApp;
using tessel::host::Config;
using tessel::host::ParseOutcome;
using tessel::host::parse_options;

namespace {

// Sets (or unsets) environment variables for one scope and restores them.
class EnvScope {
public:
    // Saves the old value before changing it. The copy into a string matters, because the pointer
    // from getenv may not survive the setenv that follows. An unset variable is saved as nullopt,
    // which keeps it apart from one set to the empty text. A null value unsets the name.
    EnvScope& set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
        return *this;
    }
    // Undoes the changes newest first. When a name was set twice, as M2_BOOT_APP is when CleanEnv
    // clears it and a test then sets it, the first entry holds the value from before the scope and
    // so has to be written last.
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    // One entry for each call of set, not for each name, in call order; repeated names stay in the
    // list.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The switches the parser reads, all cleared.
struct CleanEnv {
    // Tests add their own values through this same member, so the clearing and the later settings
    // share one list and are undone together.
    EnvScope env;
    // The switches are unset rather than blanked, since the parser can tell the difference: an
    // empty M2_PREVIEW_MODE still counts as set in ControlsForcedAndChecked.
    CleanEnv() {
        for (const char* n : {"M2_BOOT_APP", "M2_VBL_PACED_SWAP", "M2_IMPROVED_ANALOG_STEERING", "M2_PREVIEW_MODE"})
            env.set(n, nullptr);
    }
};

// Runs the parser the way main's arguments would reach it, with a program name in front of the
// options. The list is taken by value, so the insertion leaves the caller's table row as it was.
// The boot choice is handed back only to callers that pass a pointer.
ParseOutcome parse(std::vector<std::string> args, Config& cfg, BootApp* boot_out = nullptr) {
    args.insert(args.begin(), "tessel");
    BootApp boot = BootApp::Default;
    ParseOutcome o = parse_options(args, cfg, boot);
    if (boot_out) *boot_out = boot;
    return o;
}

}  // namespace

// Arguments that end the process, with the exit code and the message.
TEST(Options, StoppingCases) {
    // One refused or finished command line: the arguments, the exit code and the exact text for
    // the error stream, newline included. Rows with code 0 expect no error text.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // Arguments are handled from left to right and the first one that stops the parse decides the
    // result: --width 0 --help fails on the width, while --help --width 0 exits with 0. A text
    // option takes the next argument whatever it looks like, so in --root --game-data /x the root
    // is "--game-data" and /x is left over as unknown. Both halves of a poke must fit 32 bits
    // without a minus sign, so even 1=-0 is refused. Rules between options, such as
    // --capture-frames needing --capture, have their own rows.
    const Case cases[] = {
        // A number option's value is digits alone (after white space and a
        // sign), never read as some other number.
        {{"--frames", "abc"}, 2, "[main] --frames takes a whole number, not 'abc'\n"},
        {{"--headless", "--frames", "4x"}, 2, "[main] --frames takes a whole number, not '4x'\n"},
        {{"--frames", "5 "}, 2, "[main] --frames takes a whole number, not '5 '\n"},
        {{"--frames", "0x10"}, 2, "[main] --frames takes a whole number, not '0x10'\n"},
        {{"--frames", "-"}, 2, "[main] --frames takes a whole number, not '-'\n"},
        {{"--frames"}, 2, "[main] --frames takes a whole number, not ''\n"},
        {{"--width"}, 2, "[main] --width takes a whole number, not ''\n"},
        {{"--width", "abc"}, 2, "[main] --width takes a whole number, not 'abc'\n"},
        {{"--width", "640x"}, 2, "[main] --width takes a whole number, not '640x'\n"},
        {{"--height", "4.5"}, 2, "[main] --height takes a whole number, not '4.5'\n"},
        {{"--screenshot-frame", "last"}, 2, "[main] --screenshot-frame takes a whole number, not 'last'\n"},
        {{"--trace-frames", "1e3"}, 2, "[main] --trace-frames takes a whole number, not '1e3'\n"},
        // Each number option takes only the values of its range: a value
        // below or above it is refused by name and range, never cut to fit
        // or wrapped into it.
        {{"--frames", "-1"}, 2, "[main] --frames must be 0..2147483647\n"},
        {{"--frames", "2147483648"}, 2, "[main] --frames must be 0..2147483647\n"},
        {{"--frames", "99999999999999"}, 2, "[main] --frames must be 0..2147483647\n"},
        {{"--frames", "99999999999999999999999"}, 2, "[main] --frames must be 0..2147483647\n"},
        {{"--frames", "-99999999999999999999999"}, 2, "[main] --frames must be 0..2147483647\n"},
        {{"--screenshot-frame", "-2"}, 2, "[main] --screenshot-frame must be -1..2147483647\n"},
        {{"--screenshot-frame", "2147483648"}, 2, "[main] --screenshot-frame must be -1..2147483647\n"},
        {{"--trace-frames", "-1"}, 2, "[main] --trace-frames must be 0..4294967295\n"},
        {{"--trace-frames", "4294967296"}, 2, "[main] --trace-frames must be 0..4294967295\n"},
        {{"--width", "8193"}, 2, "[main] --width must be 1..8192\n"},
        {{"--width", "99999999999999999999"}, 2, "[main] --width must be 1..8192\n"},
        {{"--width", "4294967936"}, 2, "[main] --width must be 1..8192\n"},  // must not wrap to 640
        {{"--height", "0"}, 2, "[main] --height must be 1..8192\n"},
        {{"--height", "-5"}, 2, "[main] --height must be 1..8192\n"},
        {{"--controls-mode"}, 2, "[main] --controls-mode must be original, patched or custom\n"},
        {{"--controls-mode", "Patched"}, 2, "[main] --controls-mode must be original, patched or custom\n"},
        {{"--controller-type", "gamepad"}, 2, "[main] --controller-type must be pad or joystick\n"},
        {{"--poke", "4096"}, 2, "--poke requires ea=val\n"},
        {{"--poke"}, 2, "--poke requires ea=val\n"},
        {{"--poke", "zz=5"}, 2, "--poke parse failed: zz=5\n"},
        {{"--poke", "0x1000="}, 2, "--poke parse failed: 0x1000=\n"},
        {{"--poke", "0x100000000=1"}, 2, "--poke parse failed: 0x100000000=1\n"},
        {{"--poke", "1=4294967296"}, 2, "--poke parse failed: 1=4294967296\n"},
        {{"--poke", "-1=1"}, 2, "--poke parse failed: -1=1\n"},
        {{"--poke", "1=-0"}, 2, "--poke parse failed: 1=-0\n"},
        {{"--poke", "1=-4294967295"}, 2, "--poke parse failed: 1=-4294967295\n"},  // not wrapped to 1
        {{"--capture", "c", "--capture-frames", "5-3"}, 2,
         "[main] --capture-frames: frame item '5-3': the range ends before it starts\n"},
        {{"--capture", "c", "--capture-frames"}, 2,
         "[main] --capture-frames: frame item '': expected N, A-B, A-B/S or A-\n"},
        {{"--capture-frames", "0-9"}, 2, "[main] --capture-frames needs --capture DIR\n"},
        {{"--bogus"}, 2, "unknown arg --bogus (tessel --help lists the options)\n"},
        {{"--HEADLESS"}, 2, "unknown arg --HEADLESS (tessel --help lists the options)\n"},
        {{"--root", "--game-data", "/x"}, 2, "unknown arg /x (tessel --help lists the options)\n"},
        {{"--width", "0", "--help"}, 2, "[main] --width must be 1..8192\n"},
        {{"--control-socket", "s", "--poke", "1=2"}, 2,
         "diagnostic control requires exclusive input and a fresh guest boot\n"},
        {{"--control-socket", "s", "--savestate-save", "x"}, 2,
         "diagnostic control requires exclusive input and a fresh guest boot\n"},
        {{"--control-socket", "s", "--savestate-load", "x"}, 2,
         "diagnostic control requires exclusive input and a fresh guest boot\n"},
        {{"--control-socket", "s", "--replay-broker", "x"}, 2,
         "diagnostic control requires exclusive input and a fresh guest boot\n"},
        {{"--control-socket", "s", "--replay-input", "x"}, 2,
         "diagnostic control requires exclusive input and a fresh guest boot\n"},
        {{"--record-input", "r", "--controls-mode", "patched"}, 2,
         "[controls] Input/broker recording requires Original controls mode\n"},
        {{"--record-broker", "r", "--controls-mode", "custom"}, 2,
         "[controls] Input/broker recording requires Original controls mode\n"},
        {{"--replay-input-host-time"}, 2,
         "--replay-input-host-time requires --replay-input with windowed real-time playback and no diagnostic "
         "control or broker replay\n"},
        {{"--replay-input-host-time", "--replay-input", "r", "--headless"}, 2,
         "--replay-input-host-time requires --replay-input with windowed real-time playback and no diagnostic "
         "control or broker replay\n"},
        {{"--replay-input-host-time", "--replay-input", "r", "--fast-forward"}, 2,
         "--replay-input-host-time requires --replay-input with windowed real-time playback and no diagnostic "
         "control or broker replay\n"},
        {{"--replay-input-host-time", "--replay-input", "r", "--paced"}, 2,
         "--replay-input-host-time requires --replay-input with windowed real-time playback and no diagnostic "
         "control or broker replay\n"},
        {{"--replay-input-host-time", "--replay-input", "r", "--replay-broker", "b"}, 2,
         "--replay-input-host-time requires --replay-input with windowed real-time playback and no diagnostic "
         "control or broker replay\n"},
        {{"--has-guest", "--bogus"}, 0, ""},
        {{"--help", "--width", "0"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--poke:help"}, 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh environment and Config for each row. A steering switch left on in the
        // developer's shell would change the message of the recording rows, because that check
        // comes before the one for the controls mode.
        CleanEnv env;
        Config cfg;
        ParseOutcome o = parse(c.args, cfg);
        // The label holds at most the first two arguments, so rows that differ later, such as the
        // --replay-input-host-time ones, share a label; the message in the failure tells them
        // apart from other groups.
        std::string label = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_TRUE(o.stop) << label;
        EXPECT_EQ(o.exit_code, c.code) << label;
        EXPECT_EQ(o.err, c.err) << label;
    }
}

TEST(Options, HelpAndHasGuestOutput) {
    CleanEnv env;
    Config cfg;
    ParseOutcome h = parse({"--help"}, cfg);
    EXPECT_EQ(h.out, tessel::host::usage_text());
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(h.out.rfind("Usage: tessel [--headless] [--root DIR]", 0), 0u);
    // Counts the lines of the help, so adding or removing a line there means changing this number
    // as well.
    EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 18);
    EXPECT_NE(h.out.find("\n  --frames N: host frames to run (0..2147483647); 0 runs until the game quits or you do; "
                         "a headless run without --frames runs 4.\n"),
              std::string::npos);
    EXPECT_NE(h.out.find("\n  --capture-frames LIST: the host frames a capture writes"), std::string::npos);
    const std::string last =
        "  --trace-file PATH: NDJSON trace with schema_version/source_image_hash/build_id/run_id/sequence/"
        "host_time/guest_frame/task_id/guest_pc/event_kind/payload\n";
    // Compares the tail of the text, which pins this entry as the last line and makes the help end
    // in exactly one newline after it.
    EXPECT_EQ(h.out.substr(h.out.size() - last.size()), last);
    EXPECT_NE(h.out.find("\n  --has-guest: print whether this host links the recompiled game and exit "
                         "(0 = game, 3 = stub guest).\n"),
              std::string::npos);
    // The diagnostic session's line says how to talk to it, naming no
    // program this project does not have.
    EXPECT_NE(h.out.find("\n  --control-socket PATH: paused diagnostic session on a Unix-domain socket; a client "
                         "(socat, for one) sends one request a line, id<TAB>command<TAB>args, for input, waits, "
                         "memory and captures (the README lists the commands).\n"),
              std::string::npos);
    EXPECT_EQ(h.out.find("tools/"), std::string::npos);
    ParseOutcome g = parse({"--has-guest"}, cfg);
    // The answer depends on what is linked into the test: this expects the recompiled game, where
    // a stub guest would exit with 3 according to the help.
    EXPECT_EQ(g.out, "guest: recomp\n");
    EXPECT_EQ(g.exit_code, 0);
}

TEST(Options, BootAppSwitch) {
    struct Case {
        const char* value;
        bool ok;
        BootApp boot;
    };
    // Unset and empty both mean the default. The name "driving" is a second spelling for the game,
    // and the match is case-sensitive, so "Game" is refused.
    const Case cases[] = {
        {nullptr, true, BootApp::Default}, {"", true, BootApp::Default},       {"game", true, BootApp::Game},
        {"driving", true, BootApp::Game},  {"blastfield", true, BootApp::Blastfield}, {"Game", false, BootApp::Default},
    };
    for (const Case& c : cases) {
        CleanEnv env;
        env.env.set("M2_BOOT_APP", c.value);
        Config cfg;
        BootApp boot = BootApp::Default;
        ParseOutcome o = parse({"--headless"}, cfg, &boot);
        EXPECT_EQ(!o.stop, c.ok) << (c.value ? c.value : "(unset)");
        // The boot value is compared only for accepted rows; what a refused one leaves behind is
        // not part of the contract, and the value in that row is a filler.
        if (c.ok) {
            EXPECT_EQ(boot, c.boot);
        }
    }
    // An unsupported value wins over --help.
    CleanEnv env;
    // The environment is checked before the arguments, so no help text may appear on the output
    // here, although --help alone would exit with 0.
    env.env.set("M2_BOOT_APP", "shooter");
    Config cfg;
    ParseOutcome o = parse({"--help"}, cfg);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "[main] unsupported M2_BOOT_APP=shooter (expected game or blastfield)\n");
}

TEST(Options, ValuesAndDefaults) {
    CleanEnv env;
    Config cfg;
    ParseOutcome o = parse({}, cfg);
    EXPECT_FALSE(o.stop);
    EXPECT_EQ(cfg.width, 640);
    EXPECT_EQ(cfg.height, 480);
    EXPECT_EQ(cfg.frames, 0);
    EXPECT_EQ(cfg.screenshot_frame, -1);
    EXPECT_TRUE(cfg.vbl_paced_swap);
    EXPECT_FALSE(cfg.improved_analog_steering);

    // One long command line for several reading rules. Numbers may carry a plus sign or leading
    // white space, and a repeated option keeps its last value, so frames ends as 7. Poke numbers
    // follow C prefixes: 0x1000 is hexadecimal, and 010 is octal and gives address 8. Pokes add up
    // in order instead of replacing one another. The arguments after --root and --trace-file are
    // taken as their values even though they begin with dashes.
    o = parse({"--width", "+640", "--height", " 300", "--frames", "3", "--frames", "7", "--trace-frames", "9",
               "--root", "--game-data", "--fullscreen", "--borderless-fullscreen", "--controller-type", "joystick",
               "--poke", "0x1000=5", "--poke", "010=0xffffffff", "--trace-file", "--x"},
              cfg);
    EXPECT_FALSE(o.stop);
    EXPECT_EQ(cfg.width, 640);
    EXPECT_EQ(cfg.height, 300);
    EXPECT_EQ(cfg.frames, 7);
    EXPECT_EQ(cfg.trace_frames, 9u);
    EXPECT_EQ(cfg.root, "--game-data");
    EXPECT_TRUE(cfg.fullscreen && cfg.borderless_fullscreen);
    EXPECT_TRUE(cfg.controller_type);
    ASSERT_EQ(cfg.pokes.size(), 2u);
    EXPECT_EQ(cfg.pokes[0], std::make_pair(0x1000u, 5u));
    EXPECT_EQ(cfg.pokes[1], std::make_pair(8u, 0xffffffffu));
    EXPECT_EQ(cfg.trace_file, "--x");
    // Without --capture-frames the selection covers every frame.
    EXPECT_TRUE(cfg.capture_frames.all());

    // The list selects 0, 1 and 2, then 10, 15, 20 and so on without an end. Frame 3 lies between
    // the two items and 11 is off the step of 5. The list comes before --capture here, so the
    // check that both are present has to wait until the whole line is read.
    o = parse({"--capture-frames", "0-2,10-/5", "--capture", "cap"}, cfg);
    EXPECT_FALSE(o.stop);
    EXPECT_TRUE(cfg.capture_frames.contains(2) && cfg.capture_frames.contains(15));
    EXPECT_FALSE(cfg.capture_frames.contains(3) || cfg.capture_frames.contains(11));

    // A text option at the end reads the empty text (a number option is
    // refused there).
    o = parse({"--record-input"}, cfg);
    EXPECT_FALSE(o.stop);
    EXPECT_TRUE(cfg.record_input.empty());
}

// The ends of each number option's range are taken as they are.
TEST(Options, NumbersAtTheEndsOfTheirRanges) {
    // The last member is a plain function pointer that picks the setting to compare, which works
    // because the lambdas below capture nothing. Values are widened to int64_t so that -1 and
    // 4294967295 can stand in one column without a signed and unsigned mix-up.
    struct Case {
        std::vector<std::string> args;
        int64_t want;
        int64_t (*field)(const Config&);
    };
    auto frames = [](const Config& c) -> int64_t { return c.frames; };
    auto width = [](const Config& c) -> int64_t { return c.width; };
    auto height = [](const Config& c) -> int64_t { return c.height; };
    auto shot = [](const Config& c) -> int64_t { return c.screenshot_frame; };
    auto trace = [](const Config& c) -> int64_t { return c.trace_frames; };
    const Case cases[] = {
        {{"--frames", "0"}, 0, frames},
        {{"--frames", "2147483647"}, INT32_MAX, frames},
        {{"--width", "1"}, 1, width},
        {{"--width", "8192"}, 8192, width},
        {{"--height", "1"}, 1, height},
        {{"--height", "8192"}, 8192, height},
        {{"--screenshot-frame", "-1"}, -1, shot},
        {{"--screenshot-frame", "2147483647"}, INT32_MAX, shot},
        {{"--trace-frames", "0"}, 0, trace},
        {{"--trace-frames", "4294967295"}, UINT32_MAX, trace},
    };
    for (const Case& c : cases) {
        CleanEnv env;
        Config cfg;
        const ParseOutcome o = parse(c.args, cfg);
        // This check carries the rows whose value equals the default, such as --frames 0 and
        // --screenshot-frame -1: the comparison below would pass for them even if the option had
        // been refused.
        EXPECT_FALSE(o.stop) << c.args[0] << " " << c.args[1] << ": " << o.err;
        EXPECT_EQ(c.field(cfg), c.want) << c.args[0] << " " << c.args[1];
    }
}

// Asking for a frame is enough to get a screenshot, under a default name. A name given by the user
// wins on either side of --screenshot-frame, so the default must not overwrite one that is already
// there, nor block one that comes later.
TEST(Options, ScreenshotFrameNaming) {
    CleanEnv env;
    Config cfg;
    parse({"--screenshot-frame", "10"}, cfg);
    EXPECT_EQ(cfg.screenshot, "screenshot.ppm");
    EXPECT_EQ(cfg.screenshot_frame, 10);
    parse({"--screenshot", "a.ppm", "--screenshot-frame", "10"}, cfg);
    EXPECT_EQ(cfg.screenshot, "a.ppm");
    parse({"--screenshot-frame", "10", "--screenshot", "b.ppm"}, cfg);
    EXPECT_EQ(cfg.screenshot, "b.ppm");
}

// A headless run stops after 4 frames unless told otherwise. An explicit 0 has to stay 0, and
// since 0 is also the starting value of the setting, the parser must know whether --frames was
// given and cannot go by the number alone.
TEST(Options, HeadlessFrameDefault) {
    CleanEnv env;
    Config cfg;
    parse({"--headless"}, cfg);
    EXPECT_EQ(cfg.frames, 4);
    // An explicit 0 is no limit, headless or not, as the help says.
    parse({"--headless", "--frames", "0"}, cfg);
    EXPECT_EQ(cfg.frames, 0);
    parse({"--headless", "--frames", "1"}, cfg);
    EXPECT_EQ(cfg.frames, 1);
    // A diagnostic session lifts the headless default of 4, leaving the run without a frame limit.
    parse({"--headless", "--control-socket", "s"}, cfg);
    EXPECT_EQ(cfg.frames, 0);
    parse({"--frames", "0"}, cfg);
    EXPECT_EQ(cfg.frames, 0);
}

TEST(Options, ControlsForcedAndChecked) {
    {
        CleanEnv env;
        env.env.set("M2_IMPROVED_ANALOG_STEERING", "1");
        Config cfg;
        // Replays run in original mode with steering off, silently.
        ParseOutcome o = parse({"--replay-input", "r", "--controls-mode", "patched"}, cfg);
        EXPECT_FALSE(o.stop);
        EXPECT_EQ(cfg.controls_mode, 0u);
        EXPECT_FALSE(cfg.improved_analog_steering);
        o = parse({"--replay-input-host-time", "--replay-input", "r", "--controls-mode", "custom"}, cfg);
        EXPECT_FALSE(o.stop);
        EXPECT_EQ(cfg.controls_mode, 0u);
        EXPECT_FALSE(cfg.improved_analog_steering);
        // Steering on with a recording is refused before the mode check.
        o = parse({"--record-input", "r", "--controls-mode", "patched"}, cfg);
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.err, "[controls] Input/broker recording requires Improved Analog Steering off\n");
        // Both settings are fine when nothing is recorded or replayed. The calls above passed a
        // replay file, which would force mode 0 again if it were still in cfg.
        o = parse({"--controls-mode", "patched"}, cfg);
        EXPECT_FALSE(o.stop);
        EXPECT_EQ(cfg.controls_mode, 1u);
        EXPECT_TRUE(cfg.improved_analog_steering);
    }
    // Near misses of the value "1", which turns steering on in the block above. A longer text that
    // starts with 1, a word and the empty text all leave it off.
    for (const char* v : {"true", "11", "", "0"}) {
        CleanEnv env;
        env.env.set("M2_IMPROVED_ANALOG_STEERING", v);
        Config cfg;
        parse({}, cfg);
        EXPECT_FALSE(cfg.improved_analog_steering) << v;
    }
    {
        CleanEnv env;
        // Being set is what counts for this switch, even with no text in it, and it rules out the
        // control socket.
        env.env.set("M2_PREVIEW_MODE", "");
        Config cfg;
        ParseOutcome o = parse({"--control-socket", "s"}, cfg);
        EXPECT_EQ(o.exit_code, 2);
        EXPECT_EQ(o.err, "diagnostic control requires exclusive input and a fresh guest boot\n");
    }
}

TEST(Options, VblPacedSwapSwitch) {
    struct Case {
        const char* env;
        std::vector<std::string> args;
        bool want;
    };
    // The setting is on unless the variable is exactly "0"; "off" and the empty text do not turn
    // it off. A command-line switch outranks the variable in both directions, as the last two rows
    // show for on and off.
    const Case cases[] = {
        {nullptr, {}, true},  {"", {}, true}, {"0", {}, false}, {"off", {}, true},
        {"0", {"--vbl-paced-swap"}, true}, {nullptr, {"--no-vbl-paced-swap"}, false},
    };
    for (const Case& c : cases) {
        CleanEnv env;
        env.env.set("M2_VBL_PACED_SWAP", c.env);
        Config cfg;
        parse(c.args, cfg);
        EXPECT_EQ(cfg.vbl_paced_swap, c.want) << (c.env ? c.env : "(unset)");
    }
}

// The built program prints the usage text exactly and exits with the codes
// the parser decides.
namespace {
// The code is -1 when the command could not be started or did not exit normally, a value that no
// real exit status can take.
struct RunResult {
    int code;
    std::string out;
};
// Goes through the shell, so a command line may hold redirections and variable assignments. The
// output is read to its end before pclose, which waits for the command; waiting first could hang
// on a command blocked by a full pipe.
RunResult run_binary(const std::string& cmdline) {
    RunResult r{-1, {}};
    std::FILE* p = ::popen(cmdline.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
}  // namespace

TEST(Options, BinaryHelpAndExitCodes) {
    const std::string bin = std::string(tessel::testbed::test_binary_dir()) + "/tessel";
    // Opening the file merely tests that it exists, so a build without the program skips this test
    // instead of failing it.
    if (std::FILE* f = std::fopen(bin.c_str(), "rb")) std::fclose(f);
    else GTEST_SKIP() << "tessel binary not built";
    // An M2_BOOT_APP inherited from the caller could make the program stop before it looks at its
    // arguments, so it is removed for the runs that do not test it.
    const std::string env = "env -u M2_BOOT_APP ";
    RunResult help = run_binary(env + bin + " --help 2>/dev/null");
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, tessel::host::usage_text());
    RunResult guest = run_binary(env + bin + " --has-guest 2>/dev/null");
    EXPECT_EQ(guest.code, 0);
    EXPECT_EQ(guest.out, "guest: recomp\n");
    // Error output is joined to the captured text in this and the following runs, so the exact
    // comparison also fails if the program prints anything besides the message.
    RunResult bad = run_binary("M2_BOOT_APP=other " + bin + " --help 2>&1");
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "[main] unsupported M2_BOOT_APP=other (expected game or blastfield)\n");
    RunResult poke = run_binary(env + bin + " --poke 12 2>&1");
    EXPECT_EQ(poke.code, 2);
    EXPECT_EQ(poke.out, "--poke requires ea=val\n");
    RunResult frames = run_binary(env + bin + " --headless --frames abc 2>&1");
    EXPECT_EQ(frames.code, 2);
    EXPECT_EQ(frames.out, "[main] --frames takes a whole number, not 'abc'\n");
    RunResult negative = run_binary(env + bin + " --headless --frames -1 2>&1");
    EXPECT_EQ(negative.code, 2);
    EXPECT_EQ(negative.out, "[main] --frames must be 0..2147483647\n");
    // One letter short of --frames: a shortened option name is refused as unknown, not completed.
    RunResult unknown = run_binary(env + bin + " --frame 4 2>&1");
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.out, "unknown arg --frame (tessel --help lists the options)\n");
}
