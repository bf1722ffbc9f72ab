/*
 * Turns the argument list and a few environment switches into a filled Config, a boot choice and a
 * ParseOutcome that tells the caller to go on or to end the process. parse_options drives it: the
 * boot choice comes first, then defaults and environment switches, then one walk over the
 * arguments, and last the checks between options. The number readers return false on bad text, and
 * the walk turns that into a refusal built by fail, which ends parsing at the first error. The
 * checks between options wait until the walk is over, so the order of options on the command line
 * does not affect them. They can also change the record, forcing Original controls or giving a
 * headless run a frame count.
 */
#include "host/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/env_switch.h"
#include "base/platform.h"

namespace tessel::host {
namespace {

// One string literal joined from adjacent pieces, so each piece carries its own line end. Nothing
// ties it to the parser: a new option in parse_options or a changed NumberRange needs its text
// edited here by hand.
const char kUsage[] =
    "Usage: tessel [--headless] [--root DIR] [--game-data DIR] [--frames N] [--width N] [--height N] [--fast-forward] [--paced] [--fullscreen|--borderless-fullscreen] [--vbl-paced-swap|--no-vbl-paced-swap] [--capture DIR] [--capture-frames LIST] [--screenshot PATH] [--screenshot-frame N] [--trace-file PATH] [--perf-file PATH] [--trace-frames N] [--trace-filter kinds] [--trace-no-enter-exit] [--trace-stderr] [--controls-profile PATH] [--controls-mode original|patched|custom] [--controller-type pad|joystick] [--record-input PATH] [--replay-input PATH] [--record-broker PATH] [--replay-broker PATH] [--savestate-load PATH] [--savestate-save PATH] [--music-dir DIR] [--poke EA=VAL]\n"
    "  --root DIR and --game-data DIR: --root is the guest filesystem root; --game-data is the folder containing driving/game. If --game-data is omitted, it is inferred from --root.\n"
    "  --width N / --height N: host window and capture size in pixels (1..8192; default 640x480, 4:3).\n"
    "  --frames N: host frames to run (0..2147483647); 0 runs until the game quits or you do; a headless run without --frames runs 4.\n"
    "  --screenshot-frame N: the host frame --screenshot is taken at (-1..2147483647; -1, the default, is the last frame).\n"
    "  --trace-frames N: the trace stops after N frames (0..4294967295; 0, the default, is no limit).\n"
    "  --has-guest: print whether this host links the recompiled game and exit (0 = game, 3 = stub guest).\n"
    "  The preservation path runs the recovered guest; no host gameplay fallback exists.\n"
    "  --capture-frames LIST: the host frames a capture writes, e.g. 0-400,401-6000/30,6001- (N, A-B, A-B/S every S-th, A- to the end); default every frame.\n"
    "  --paced: keep the frame permits of a capture run (one guest frame a host frame, guest timers on the VBLs) without capturing: headless, nothing is drawn; windowed, frames come as fast as they are drawn, not on the clock.\n"
    "  --fullscreen / --borderless-fullscreen: exclusive or borderless desktop fullscreen; the 4:3 image keeps its aspect with black bars.\n"
    "  --vbl-paced-swap / --no-vbl-paced-swap: pace presentation on rational NTSC VBL deadline with swap interval 0 (default: enabled).\n"
    "  --control-socket PATH: paused diagnostic session on a Unix-domain socket; a client (socat, for one) sends one request a line, id<TAB>command<TAB>args, for input, waits, memory and captures (the README lists the commands).\n"
    "  --replay-input-host-time: schedule recorded control-port inputs by their original elapsed milliseconds; requires windowed real-time playback.\n"
    "  M2_DISPLAY_INDEX=N: place the windowed presentation on SDL display N (0-based); unset keeps the default.\n"
    "  --music-dir DIR: index converted .ogg music under DIR/{audio,sfx} (optional; off by default).\n"
    "  --poke EA=VAL: developer tool; write a 32-bit guest word after game entry (repeatable, hex or decimal).\n"
    "  --trace-file PATH: NDJSON trace with schema_version/source_image_hash/build_id/run_id/sequence/host_time/guest_frame/task_id/guest_pc/event_kind/payload\n"
    ;

// A whole number option's value: leading white space, a sign, then digits
// and nothing after them. False for a value without digits or with anything
// after them ("abc", "4x", the empty text of an option given last): such a
// value is refused rather than read as some other number. A value beyond
// the 64-bit range is kept at that range's end, so that the range check
// that follows refuses it rather than a wrapped value passing.
bool read_whole(const std::string& s, int64_t& out) {
    const char* p = s.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    char* end = nullptr;
    // Base 10 is fixed, so "010" is 10, and "0x10" stops at the x and is refused below. On
    // overflow strtoll returns the nearest end of its range; errno is not consulted because the
    // caller's range check settles it.
    const long long v = std::strtoll(p, &end, 10);
    // With no digits strtoll leaves end at p, which covers the empty text; for "4x" end points at
    // the x. Trailing white space counts as extra text too, so "4 " is refused. out is not touched
    // on either failure.
    if (end == p || *end != '\0') return false;
    out = v;
    return true;
}

// The range of each whole-number option. A value outside it is refused
// (exit 2) with the option's name and its range, never cut to fit.
struct NumberRange {
    // Both ends are allowed values. 64 bits hold -1 and UINT32_MAX in one signed type, and leave
    // room for an overflowed value to fall outside the range.
    int64_t lo, hi;
};
// The upper end must not exceed what the Config field can hold, since the value is cast to the
// field's type after the check: INT32_MAX for the int32_t frame fields, UINT32_MAX for
// trace_frames.
constexpr NumberRange kFramesRange{0, INT32_MAX};           // 0: no limit
constexpr NumberRange kSizeRange{1, 8192};                  // --width, --height
constexpr NumberRange kScreenshotFrameRange{-1, INT32_MAX};  // -1: the last frame
constexpr NumberRange kTraceFramesRange{0, UINT32_MAX};     // 0: no limit

// An unsigned 32-bit number in base 0; fails when no digit is found or the
// value does not fit (a negative number does not fit).
bool read_u32(const std::string& s, uint32_t& out) {
    // White space is skipped by hand so that the sign test below sees the first real character;
    // strtoull would skip it unseen and then accept the minus.
    const char* p = s.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    // strtoull negates a signed number in unsigned arithmetic instead of failing, so
    // "-18446744073709551615" would come back as 1 and pass the size check.
    if (*p == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is octal 8 and "10" is ten.
    unsigned long long v = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// Overrides both the --controls-mode choice and the environment's steering switch without a
// message, so it must run after the walk has stored them.
void force_original_controls(Config& cfg) {
    cfg.controls_mode = kControlsOriginal;
    cfg.improved_analog_steering = false;
}

// Builds the refusal used throughout the parser: exit code 2 and a message for standard error. cfg
// may be half filled by then, so the caller has to honour stop before using it.
ParseOutcome fail(std::string err) {
    ParseOutcome o;
    o.stop = true;
    o.exit_code = 2;
    o.err = std::move(err);
    return o;
}

// The checks between options, after the walk.
ParseOutcome check_options(Config& cfg, bool frames_given) {
    // Recording is not among the conflicts: a control session may be recorded, and the branch
    // below then puts it on Original controls.
    if (!cfg.control_socket.empty() &&
        (!cfg.replay_input.empty() || !cfg.replay_broker.empty() || !cfg.savestate_load.empty() ||
         !cfg.savestate_save.empty() || !cfg.pokes.empty() || env::is_set("M2_PREVIEW_MODE")))
        return fail("diagnostic control requires exclusive input and a fresh guest boot\n");

    const bool recording = !cfg.record_input.empty() || !cfg.record_broker.empty();
    if (!cfg.replay_input_host_time) {
        // Replays and control sessions are switched to Original controls, while a plain recording
        // with other controls is refused. So --replay-input with --controls-mode custom runs with
        // Original controls, but --record-input with --controls-mode custom ends with exit code 2.
        // A run that replays and records takes this first branch and is not refused.
        if (!cfg.replay_input.empty() || !cfg.replay_broker.empty() || !cfg.control_socket.empty()) {
            force_original_controls(cfg);
        } else if (cfg.improved_analog_steering && recording) {
            // No command-line option sets this steering flag; it comes from
            // M2_IMPROVED_ANALOG_STEERING, so that is what the user has to change.
            return fail("[controls] Input/broker recording requires Improved Analog Steering off\n");
        } else if (cfg.controls_mode != kControlsOriginal && recording) {
            return fail("[controls] Input/broker recording requires Original controls mode\n");
        }
    } else {
        // Host-time playback follows elapsed milliseconds, so the modes that do not run on the
        // real-time clock are turned away, as is the flag without a recording to play.
        if (cfg.replay_input.empty() || cfg.headless || cfg.fast_forward || cfg.paced ||
            !cfg.control_socket.empty() || !cfg.replay_broker.empty())
            return fail(
                "--replay-input-host-time requires --replay-input with windowed real-time playback and no "
                "diagnostic control or broker replay\n");
        force_original_controls(cfg);
    }

    // A headless run without a frame count is a short probe of four host
    // frames; an explicit --frames 0 runs without a limit, as it does in a
    // window.
    if (cfg.headless && !frames_given && cfg.control_socket.empty()) cfg.frames = 4;
    // A default ParseOutcome has stop false, which lets the caller go on to start-up.
    return {};
}

}  // namespace

// The string is built on the first call and lives until the process ends, so the reference may be
// kept.
const std::string& usage_text() {
    static const std::string text(kUsage);
    return text;
}

// An unset or empty variable means Default, and boot is also left at Default on failure. The
// comparison is exact and case-sensitive; "game" and "driving" select the same application.
bool read_boot_app(BootApp& boot, std::string& err) {
    const char* v = env::raw("M2_BOOT_APP");
    boot = BootApp::Default;
    if (!v || !*v) return true;
    if (std::strcmp(v, "game") == 0 || std::strcmp(v, "driving") == 0) {
        boot = BootApp::Game;
        return true;
    }
    if (std::strcmp(v, "blastfield") == 0) {
        boot = BootApp::Blastfield;
        return true;
    }
    err = std::string("[main] unsupported M2_BOOT_APP=") + v + " (expected game or blastfield)\n";
    return false;
}

ParseOutcome parse_options(const std::vector<std::string>& args, Config& cfg, BootApp& boot) {
    {
        std::string err;
        // This comes before the walk, so an unsupported M2_BOOT_APP ends even a --help run, with
        // cfg untouched.
        if (!read_boot_app(boot, err)) return fail(std::move(err));
    }
    platform::enable_fine_timer_resolution();

    // The reset comes before the environment switches, and those before the walk, so that the
    // command line has the last word: --vbl-paced-swap and --no-vbl-paced-swap both override the
    // variable's setting.
    cfg = Config{};
    cfg.vbl_paced_swap = env::on_unless_zero("M2_VBL_PACED_SWAP");
    cfg.improved_analog_steering = env::exactly_one("M2_IMPROVED_ANALOG_STEERING");

    bool capture_frames_given = false;
    // Needed because the stored number cannot tell an explicit --frames 0 from the default 0, and
    // a headless run treats the two differently.
    bool frames_given = false;
    const std::size_t n = args.size();
    for (std::size_t i = 1; i < n; ++i) {
        // Bound to the option's own element, so it still names the option in messages after
        // value() has moved i on.
        const std::string& a = args[i];
        // The value of an option that takes one: the next argument, whatever
        // it holds, or the empty text when there is none.
        auto value = [&]() -> std::string {
            // Advancing the loop's own index keeps the value from being read as an option, so each
            // option must call this once only. In "--root --headless" the root becomes
            // "--headless" and the run stays windowed.
            if (i + 1 < n) return args[++i];
            return std::string();
        };
        auto path_value = [&]() { return platform::path_from_utf8(value()); };
        // A whole number option's value in its range; a refusal's message
        // names the option and the value or the range.
        std::string refusal;
        auto number = [&](const NumberRange& range, auto& out) {
            const std::string text = value();
            int64_t v = 0;
            if (!read_whole(text, v)) {
                refusal = "[main] " + a + " takes a whole number, not '" + text + "'\n";
                return false;
            }
            // For example, --width 9000 reads as a number but fails here with "[main] --width must
            // be 1..8192".
            if (v < range.lo || v > range.hi) {
                refusal = "[main] " + a + " must be " + std::to_string(range.lo) + ".." + std::to_string(range.hi) +
                          "\n";
                return false;
            }
            // decltype(out) is a reference type, so the reference is stripped before the cast. The
            // cast cannot change the value, as each range fits its field.
            out = static_cast<std::remove_reference_t<decltype(out)>>(v);
            return true;
        };

        // Names must match exactly; the "--name=value" form is not split and ends in the
        // unknown-argument refusal. A number or path option given twice keeps its last value,
        // while --poke adds up.
        if (a == "--headless") cfg.headless = true;
        else if (a == "--root") cfg.root = path_value();
        else if (a == "--game-data") cfg.game_data = path_value();
        else if (a == "--frames") {
            if (!number(kFramesRange, cfg.frames)) return fail(refusal);
            frames_given = true;
        } else if (a == "--width") {
            if (!number(kSizeRange, cfg.width)) return fail(refusal);
        } else if (a == "--height") {
            if (!number(kSizeRange, cfg.height)) return fail(refusal);
        } else if (a == "--fast-forward") cfg.fast_forward = true;
        else if (a == "--paced") cfg.paced = true;
        else if (a == "--fullscreen") cfg.fullscreen = true;
        else if (a == "--borderless-fullscreen") cfg.borderless_fullscreen = true;
        else if (a == "--vbl-paced-swap") cfg.vbl_paced_swap = true;
        else if (a == "--no-vbl-paced-swap") cfg.vbl_paced_swap = false;
        else if (a == "--capture") cfg.capture_dir = path_value();
        else if (a == "--capture-frames") {
            std::string error;
            if (!cfg.capture_frames.parse(value(), error)) return fail("[main] --capture-frames: " + error + "\n");
            capture_frames_given = true;
        }
        else if (a == "--screenshot") cfg.screenshot = path_value();
        else if (a == "--screenshot-frame") {
            if (!number(kScreenshotFrameRange, cfg.screenshot_frame)) return fail(refusal);
            // Asking for a frame alone still yields a picture under this default name. A
            // --screenshot before it is kept and one after it replaces the name, so the two work
            // in either order.
            if (cfg.screenshot.empty()) cfg.screenshot = "screenshot.ppm";
        } else if (a == "--trace-file") cfg.trace_file = value();
        else if (a == "--perf-file") cfg.perf_file = value();
        else if (a == "--trace-frames") {
            if (!number(kTraceFramesRange, cfg.trace_frames)) return fail(refusal);
        }
        else if (a == "--trace-filter") cfg.trace_filter = value();
        else if (a == "--trace-no-enter-exit") cfg.trace_no_enter_exit = true;
        else if (a == "--trace-stderr") cfg.trace_stderr = true;
        else if (a == "--record-input") cfg.record_input = value();
        else if (a == "--controls-profile") cfg.controls_profile = value();
        else if (a == "--controls-mode") {
            std::string v = value();
            if (v == "original") cfg.controls_mode = kControlsOriginal;
            else if (v == "patched") cfg.controls_mode = kControlsPatched;
            else if (v == "custom") cfg.controls_mode = kControlsCustom;
            else return fail("[main] --controls-mode must be original, patched or custom\n");
        } else if (a == "--controller-type") {
            std::string v = value();
            if (v == "pad") cfg.controller_type = false;
            else if (v == "joystick") cfg.controller_type = true;
            else return fail("[main] --controller-type must be pad or joystick\n");
        } else if (a == "--replay-input") cfg.replay_input = value();
        else if (a == "--replay-input-host-time") cfg.replay_input_host_time = true;
        else if (a == "--record-broker") cfg.record_broker = value();
        else if (a == "--replay-broker") cfg.replay_broker = value();
        else if (a == "--savestate-load") cfg.savestate_load = value();
        else if (a == "--savestate-save") cfg.savestate_save = value();
        else if (a == "--music-dir") cfg.music_dir = value();
        else if (a == "--control-socket") cfg.control_socket = value();
        else if (a == "--poke") {
            std::string v = value();
            std::size_t eq = v.find('=');
            if (eq == std::string::npos) return fail("--poke requires ea=val\n");
            uint32_t ea = 0, val = 0;
            // Both halves must parse before anything is stored. "0x100=5" splits at the first
            // equals sign and becomes address 256 with value 5.
            if (!read_u32(v.substr(0, eq), ea) || !read_u32(v.substr(eq + 1), val))
                return fail("--poke parse failed: " + v + "\n");
            cfg.pokes.emplace_back(ea, val);
        } else if (a == "--has-guest") {
            // This host always carries the translated game.
            ParseOutcome o;
            // Ends the walk at once with exit code 0: a bad option before this one has already
            // been refused, and those after it are not looked at. The help options below work the
            // same way.
            o.stop = true;
            o.out = "guest: recomp\n";
            return o;
        } else if (a == "--help" || a == "-h" || a == "--poke:help") {
            ParseOutcome o;
            o.stop = true;
            o.out = usage_text();
            return o;
        } else {
            return fail("unknown arg " + a + " (tessel --help lists the options)\n");
        }
    }
    // Tested after the walk so that --capture may follow --capture-frames.
    if (capture_frames_given && cfg.capture_dir.empty()) return fail("[main] --capture-frames needs --capture DIR\n");
    return check_options(cfg, frames_given);
}

}  // namespace tessel::host
