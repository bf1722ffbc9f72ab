/*
 * Runs a game binary as a guarded child process and reads back what it left: output, log lines and
 * captured 640x480 frames. run_fixture_binary builds the shell command, and run_guarded_command
 * collects its output and kills its process group when progress stops or the disk fills.
 * shared_fixture_run puts a cache on top, so test processes wanting the same run make it once,
 * under a file lock, and then read its folder. The whole-game helpers build on both: the shared
 * run records its input, and a later run replays a copy of that recording.
 */
#include "support/fixture_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/frame_set.h"
#include "diagnostics/input_recorder.h"
#include "support/game_graphics.h"

namespace tessel::testbed {

long FixtureRun::final_seq() const {
    const std::string key = "[guest] final_frame seq=";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size()));
}

// Read in one block: a capture folder holds hundreds of frames of 900 KiB.
std::string press_replay(const std::vector<std::pair<uint32_t, uint32_t>>& presses) {
    std::string script;
    for (const auto& [frame, buttons] : presses) {
        trace::InputRecord down, up;
        // A press at frame 100 becomes two lines, down at 100 and released at 102. Lines follow
        // the order of the presses, so they stay in frame order only if presses come sorted and at
        // least two frames apart.
        down.guest_frame = frame;
        down.buttons = down.pressed = buttons;
        up.guest_frame = frame + 2;
        up.released = buttons;
        script += trace::input_line(down) + trace::input_line(up);
    }
    return script;
}

std::string pacing_notes(const FixtureRun& r) {
    std::string notes;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[frame] host frame ", 0) == 0) notes += line + "\n";
    return notes;
}

std::vector<std::string> log_lines(const FixtureRun& r, const std::string& prefix) {
    std::vector<std::string> lines;
    // The prefix may stand anywhere in a line, and the entry starts there. On a last line without
    // a newline the length comes out huge, and substr cuts it at the end of the text.
    for (size_t at = r.out.find(prefix); at != std::string::npos; at = r.out.find(prefix, at + 1))
        lines.push_back(r.out.substr(at, r.out.find('\n', at) - at));
    return lines;
}

std::vector<CarTick> car_log(const FixtureRun& r) {
    std::vector<CarTick> ticks;
    for (const std::string& line : log_lines(r, "[fixture-car] tick=")) {
        CarTick t;
        t.tick = static_cast<uint32_t>(std::strtoul(line.c_str() + 19, nullptr, 10));  // after "[fixture-car] tick="
        const size_t frame = line.find(" frame=");
        if (frame != std::string::npos) t.frame = static_cast<uint32_t>(std::strtoul(line.c_str() + frame + 7, nullptr, 10));
        const size_t ai = line.find(" ai=");
        if (ai != std::string::npos) t.computer = std::atoi(line.c_str() + ai + 4);
        for (int i = 0; i < 4; ++i) {
            const size_t c = line.find("car" + std::to_string(i) + "=");
            if (c == std::string::npos) break;
            const char* p = line.c_str() + c + 5;
            char* e = nullptr;
            CarPlace place;
            // Each strto call leaves e on the one separator character, which e + 1 skips. The y
            // field comes last: car0=1.5,2,3,4,0.5 gives x 1.5, z 2, laps 3, checkpoint 4 and y
            // 0.5.
            place.x = std::strtof(p, &e);
            place.z = std::strtof(e + 1, &e);
            place.laps = std::strtol(e + 1, &e, 10);
            place.checkpoint = std::strtol(e + 1, &e, 10);
            place.y = std::strtof(e + 1, &e);
            t.cars.push_back(place);
        }
        ticks.push_back(std::move(t));
    }
    return ticks;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    if (!f) return "";
    const std::streamoff size = f.tellg();
    if (size <= 0) return "";
    std::string bytes(static_cast<size_t>(size), '\0');
    f.seekg(0);
    f.read(bytes.data(), size);
    bytes.resize(static_cast<size_t>(f.gcount()));
    return bytes;
}

bool StallGuard::stalled(uint64_t now_ms, const std::string& mark) {
    // Any change of the mark restarts the window. With a window of 120,000 ms and the last change
    // at 5,000, the run counts as stalled from 125,000 on. The times must not go back, since the
    // subtraction is unsigned.
    if (mark != mark_) {
        mark_ = mark;
        last_ms_ = now_ms;
    }
    return now_ms - last_ms_ >= window_ms_;
}

long fixture_stall_seconds() {
    const char* v = std::getenv("TESSEL_TEST_TIMEOUT");
    if (!v || !*v) return 120;
    char* end = nullptr;
    const long s = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 3600; 0, 4000 and 90s all fall back to 120.
    return (*end == 0 && s > 0 && s <= 3600) ? s : 120;
}

namespace {

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t file_size_or_zero(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A run's progress mark: the guest frames its progress file holds and the
// length of its output so far.
std::string progress_mark(const std::filesystem::path& progress, const std::filesystem::path& err, size_t out_bytes) {
    // The stderr file counts by its size and the progress file by its content, so rewriting the
    // same content is no progress. The bars keep neighbouring numbers from running together.
    return (progress.empty() ? "" : slurp(progress)) + "|" + (err.empty() ? "" : std::to_string(file_size_or_zero(err))) +
           "|" + std::to_string(out_bytes);
}

// The bytes free to an unprivileged writer on the file system holding p;
// UINT64_MAX when that cannot be told.
uint64_t free_bytes(const std::filesystem::path& p) {
    struct statvfs s {};
    if (::statvfs(p.empty() ? "." : p.c_str(), &s) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

// A run that writes without end (a capture whose frame limit no longer
// holds writes about a megabyte a frame, thousands of frames a second) would
// fill the disk long before it stalls: it is stopped once the disk has lost
// more than kRunWriteLimit since the run began, or has less than kRunFloor
// left. The largest capture a test asks for is under 2 GiB.
constexpr uint64_t kRunWriteLimit = uint64_t{8} << 30;
constexpr uint64_t kRunFloor = uint64_t{256} << 20;

bool disk_flooded(uint64_t free_at_start, uint64_t free_now) {
    // An unknown value switches the check off; let through, UINT64_MAX plus the limit would wrap
    // to a small number and look like a flood.
    if (free_at_start == UINT64_MAX || free_now == UINT64_MAX) return false;
    // The limit is added to the present value, since subtracting could wrap below zero. From 100
    // GiB at the start, 92 left is still allowed and 91 is not. Writes by other programs on the
    // same file system count too.
    return free_now < kRunFloor || free_now + kRunWriteLimit < free_at_start;
}

}  // namespace

FixtureRun run_guarded_command(const std::string& cmd, const std::filesystem::path& progress,
                               const std::filesystem::path& err, long stall_seconds) {
    const long window_s = stall_seconds > 0 ? stall_seconds : fixture_stall_seconds();
    FixtureRun r;
    int fds[2];
    // With O_CLOEXEC the program keeps only the copy made by dup2, which lacks the flag, so the
    // pipe reports its end once the last holder of standard output is gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return r;
    }
    // Parent and child both call setpgid, so the group exists before any kill(-pid), whichever
    // runs first. The parent also closes its write end, as the pipe would otherwise never report
    // its end.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    StallGuard guard(steady_ms(), static_cast<uint64_t>(window_s) * 1000);
    const std::filesystem::path where = !err.empty() ? err.parent_path() : progress.parent_path();
    const uint64_t free_at_start = free_bytes(where);
    bool open = true, stalled = false, flooded = false;
    int status = 0;
    pid_t ended = 0;
    char buf[65536];
    while (open || ended == 0) {
        if (open) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n > 0) {
                    r.out.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EINTR) open = false;
            }
        } else {
            ::usleep(100'000);
        }
        // Stays 0 while the program runs. A -1 from waitpid also ends the loop and leads to the
        // code -1 below.
        if (ended == 0) ended = ::waitpid(pid, &status, WNOHANG);
        // A program that has ended leaves nothing more to wait for, even
        // when something it started still holds its output open.
        if (ended != 0 && open) {
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            // Non-blocking by now, so the loop takes what is already in the pipe and then stops
            // with an error instead of waiting for whoever still holds the other end.
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
            open = false;
        }
        if (ended == 0 && disk_flooded(free_at_start, free_bytes(where))) {
            ::kill(-pid, SIGKILL);
            flooded = true;
            // SIGKILL cannot be caught, so this wait may block. With ended set, the stall check
            // below is passed over and only one reason is reported.
            ended = ::waitpid(pid, &status, 0);
            open = false;
        }
        if (ended == 0 && guard.stalled(steady_ms(), progress_mark(progress, err, r.out.size()))) {
            ::kill(-pid, SIGKILL);
            stalled = true;
            ended = ::waitpid(pid, &status, 0);
            open = false;
        }
    }
    ::close(fds[0]);
    // 124 marks a run killed by a guard, for either reason, as timeout(1) does; -1 stands for a
    // program ended by a signal, or a wait that failed.
    r.code = stalled || flooded ? 124 : (ended > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    if (!err.empty()) r.err = slurp(err);
    if (flooded)
        r.err += "[fixture-run] the disk lost more than " + std::to_string(kRunWriteLimit >> 30) +
                 " GiB, or fell under " + std::to_string(kRunFloor >> 20) + " MiB free, while the run wrote; the run was killed\n";
    if (stalled) {
        const std::string frames = progress.empty() ? "" : slurp(progress);
        r.err += "[fixture-run] no new guest frame and no output for " + std::to_string(window_s) +
                 " s (guest frames begun: " + (frames.empty() ? std::string("none reported") : frames) +
                 "); the run was killed\n";
    }
    return r;
}

FixtureRun run_fixture_binary(const char* binary, const std::filesystem::path& dir, const std::string& env,
                              const std::string& args, long stall_seconds) {
    const std::filesystem::path err = dir / "stderr.txt";
    const std::filesystem::path progress = dir / "progress.txt";
    std::error_code ec;
    std::filesystem::remove(progress, ec);
    // exec puts the binary in the shell's place, so waitpid sees its own exit status or signal.
    // Since cd comes first, dir and binary have to be absolute paths, and the single quotes around
    // them rule out that character inside. The shell splits env and args into words.
    const std::string cmd = "cd '" + dir.string() + "' && exec env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                            "-u TESSEL_FIXTURE_MODE M2_BOOT_APP=game M2_MICROCARD_ROOT='" + (dir / "card").string() +
                            "' TESSEL_FIXTURE_PROGRESS='" + progress.string() + "' " + env + " '" + binary +
                            "' --game-data '" + (dir / "gd").string() + "' " + args + " 2>'" + err.string() + "'";
    return run_guarded_command(cmd, progress, err, stall_seconds);
}

std::vector<FixtureFrame> read_capture_frames(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<FixtureFrame> frames;
    constexpr size_t kPixelBytes = size_t{640} * 480 * 3;
    for (const auto& file : files) {
        std::ifstream f(file, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, max = 0;
        if (!(f >> magic >> width >> height >> max) || magic != "P6" || width != 640 || height != 480) continue;
        f.get();
        FixtureFrame fr;
        fr.name = file.filename().string();
        fr.pixels.resize(kPixelBytes + 1);  // one byte more: a longer file is refused
        f.read(fr.pixels.data(), static_cast<std::streamsize>(fr.pixels.size()));
        if (static_cast<size_t>(f.gcount()) != kPixelBytes) continue;
        fr.pixels.resize(kPixelBytes);
        frames.push_back(std::move(fr));
    }
    return frames;
}

bool read_capture_pixels(const std::filesystem::path& dir, uint32_t n, std::string& pixels) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04u.ppm", n);
    constexpr size_t kPixelBytes = size_t{640} * 480 * 3;
    FILE* f = std::fopen((dir / name).c_str(), "rb");
    if (!f) return false;
    int width = 0, height = 0, max = 0;
    struct stat st {};
    // The order matters: ftell must come after the fgetc that skips the byte behind the header.
    // Exactly 921,600 bytes must follow, so with a 15-byte header the file is 921,615 long, and a
    // frame still being written is refused.
    const bool header = std::fscanf(f, "P6 %d %d %d", &width, &height, &max) == 3 && std::fgetc(f) != EOF &&
                        width == 640 && height == 480 && fstat(fileno(f), &st) == 0 &&
                        static_cast<size_t>(st.st_size) == static_cast<size_t>(std::ftell(f)) + kPixelBytes;
    pixels.resize(kPixelBytes);  // no work when the string already holds a frame
    const bool ok = header && std::fread(pixels.data(), 1, kPixelBytes, f) == kPixelBytes;
    std::fclose(f);
    return ok;
}

uint32_t capture_frame_count(const std::filesystem::path& dir) {
    // Counts up to the first gap: with frames 0, 1 and 5 the result is 2, where capture_frame_end
    // gives 6.
    uint32_t n = 0;
    for (char name[32];; ++n) {
        std::snprintf(name, sizeof name, "frame_%04u.ppm", n);
        if (!std::filesystem::exists(dir / name)) return n;
    }
}

uint32_t capture_frame_end(const std::filesystem::path& dir) {
    uint32_t end = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        unsigned n = 0;
        char tail = 0;
        // sscanf does not report whether literal text after the last conversion matched, so the
        // final m is read as a character to prove the extension.
        if (std::sscanf(e.path().filename().c_str(), "frame_%u.pp%c", &n, &tail) == 2 && tail == 'm')
            end = std::max(end, static_cast<uint32_t>(n) + 1);
    }
    return end;
}

FixtureFrame read_capture_frame(const std::filesystem::path& dir, uint32_t n) {
    FixtureFrame fr;
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04u.ppm", n);
    fr.name = name;
    if (!read_capture_pixels(dir, n, fr.pixels)) fr.pixels.clear();
    return fr;
}

namespace {

// What makes a shared run the same run: the binary as built, and the run's
// variables and options.
std::string shared_run_key(const char* binary, const std::string& env, const std::string& args) {
    struct stat st {};
    // An empty key tells the caller there is no binary. Size and modification time stand for the
    // content, so a rebuilt binary has its shared runs made again.
    if (stat(binary, &st) != 0) return "";
    return std::string(binary) + "\n" + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "\n" + env + "\n" + args + "\n";
}

// The lock of one shared run, held while it is made or read. A caller
// waits for it while the run being made (in `dir`) makes progress, and
// gives up once that run has stood still for longer than its own guard
// lets it: a test never waits forever, however slow the machine.
class RunLock {
public:
    RunLock(const std::filesystem::path& file, const std::filesystem::path& dir) {
        // O_CLOEXEC keeps programs started under the lock from inheriting it; an inherited
        // descriptor would hold the lock after this one is closed.
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        // This is 60 seconds more than a run's own guard, 180 by default, so a stuck run is killed
        // by its maker before those waiting give up.
        StallGuard guard(steady_ms(), static_cast<uint64_t>(fixture_stall_seconds() + 60) * 1000);
        // LOCK_NB returns at once, which leaves room to watch the maker's files between tries. The
        // output length is passed as 0, since only the maker can see its pipe.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (guard.stalled(steady_ms(), progress_mark(dir / "progress.txt", dir / "stderr.txt", 0))) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        held_ = true;
    }
    ~RunLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace

SharedRun shared_fixture_run(const char* binary, const std::string& name, const std::string& env,
                             const std::string& args) {
    static std::mutex mutex;
    static std::map<std::string, SharedRun> made;
    const std::lock_guard<std::mutex> guard(mutex);
    const std::string key = shared_run_key(binary, env, args);
    if (auto it = made.find(name); it != made.end() && !key.empty() && slurp(it->second.dir / "key") == key)
        return it->second;

    SharedRun shared;
    const std::filesystem::path root = std::filesystem::path(binary).parent_path() / "shared_runs";
    shared.dir = root / name;
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    // The lock file lies beside the run's folder, because that folder is deleted when the run is
    // made again.
    const RunLock lock(root / (name + ".lock"), shared.dir);
    if (!lock.held() || key.empty()) {
        shared.run.err = "[shared-run] " + name + ": no lock or no binary";
        return shared;
    }
    // A missing key file reads as empty and cannot equal the key, which is not empty here. Two
    // callers using one name with different variables or options replace each other's run.
    if (slurp(shared.dir / "key") != key) {
        std::filesystem::remove_all(shared.dir, ec);
        std::filesystem::create_directories(shared.dir, ec);
        // The result is kept whatever its code: a failed run is handed to later callers too, not
        // tried again.
        const FixtureRun r = run_fixture_binary(binary, shared.dir, env, args);
        std::ofstream(shared.dir / "stdout.txt", std::ios::binary) << r.out;
        std::ofstream(shared.dir / "code.txt") << r.code;
        // The key goes last: a run cut short is made again by the next caller.
        std::ofstream(shared.dir / "key", std::ios::binary) << key;
    }
    shared.run.out = slurp(shared.dir / "stdout.txt");
    shared.run.err = slurp(shared.dir / "stderr.txt");
    shared.run.code = std::atoi(slurp(shared.dir / "code.txt").c_str());
    made[name] = shared;
    return shared;
}

std::string whole_game_replay_env() {
    return "SDL_VIDEO_DRIVER=offscreen SDL_AUDIO_DRIVER=dummy TESSEL_FIXTURE_MODE=game TESSEL_FIXTURE_REPLAY=replay.ndjson";
}

// The recording replayed, and the fixture's own replay for its quit event
// (the broker's line, which a recording of the pads does not hold).
std::string whole_game_recorded_args(uint32_t frames) {
    return "--frames " + std::to_string(frames) + " --replay-input recorded.ndjson --replay-broker replay.ndjson";
}

bool copy_whole_game_recording(const SharedRun& shared, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::copy_file(shared.dir / "recorded.ndjson", dir / "recorded.ndjson",
                                      std::filesystem::copy_options::overwrite_existing, ec) &&
           !ec;
}

bool whole_game_captured(uint32_t host_frame) {
    static const FrameSet frames = [] {
        FrameSet s;
        std::string error;
        s.parse(kWholeGameCaptured, error);
        return s;
    }();
    return frames.contains(host_frame);
}

namespace {

// What both runs of the whole game write: the capture, the trace, the mix
// (its capture keeps the last 30 s; the mixer's one-second window lines,
// which M2_AUDIO_START_DIAG turns on, cover the whole run), the car log
// every 30 simulation ticks.
const std::string kRunOutputEnv =
    " M2_AUDIO_DIAGNOSTIC_CLOCK=1 M2_AUDIO_CAPTURE=audio.raw M2_AUDIO_START_DIAG=1 M2_GUEST_TEARDOWN=1"
    " TESSEL_FIXTURE_CAR_LOG=30";
const std::string kRunOutputArgs = std::string(" --capture cap --capture-frames ") + kWholeGameCaptured +
                                   " --trace-file trace.ndjson --trace-filter selector_call,state_transition,input,frame_complete"
                                   " --trace-frames " + std::to_string(kWholeGameTracedFrames);
}  // namespace

SharedRun whole_game_replay_run(const char* binary) {
    // This run has TESSEL_FIXTURE_DRIVE set and records its input; run_whole_game_replay replays
    // that recording without the variable but with the same output options, so the two captures
    // can be compared.
    static const std::string env = whole_game_replay_env() + " TESSEL_FIXTURE_DRIVE=1" + kRunOutputEnv;
    static const std::string args = "--headless --frames " + std::to_string(kWholeGameFrames) +
                                    " --replay-input replay.ndjson --replay-broker replay.ndjson"
                                    " --record-input recorded.ndjson" +
                                    kRunOutputArgs;
    return shared_fixture_run(binary, "whole_game_replay", env, args);
}

FixtureRun run_whole_game_replay(const char* binary, const SharedRun& shared, const std::filesystem::path& dir) {
    if (!copy_whole_game_recording(shared, dir)) return {};
    return run_fixture_binary(binary, dir, whole_game_replay_env() + kRunOutputEnv,
                              "--headless " + whole_game_recorded_args(kWholeGameFrames) + kRunOutputArgs);
}

Rgb5 at5(const FixtureFrame& f, int x, int y) {
    // The point is moved 32 columns and 24 rows into the frame: (0, 0) is pixel 15392, at byte
    // 46176. Callers keep x within -32 to 607 and y within -24 to 455, and pass a frame whose
    // pixels were read.
    const size_t i = (size_t(y + 24) * 640 + size_t(x + 32)) * 3;
    // The cast comes before the shift because char may be signed; 255 becomes 31, the same scale
    // as rgb5.
    return {uint8_t(f.pixels[i]) >> 3, uint8_t(f.pixels[i + 1]) >> 3, uint8_t(f.pixels[i + 2]) >> 3};
}

// Red is in bits 10 to 14, so 0x7C00 gives {31, 0, 0}; bit 15 is dropped.
Rgb5 rgb5(uint16_t c) { return {(c >> 10) & 31, (c >> 5) & 31, c & 31}; }

int cell_mismatches(const FixtureFrame& f, int x, int y, int side, Rgb5 want) {
    int wrong = 0;
    for (int dy = 0; dy < side; ++dy)
        for (int dx = 0; dx < side; ++dx) wrong += at5(f, x + dx, y + dy) == want ? 0 : 1;
    return wrong;
}

std::vector<FixtureFrame> read_fixture_frames(const std::filesystem::path& dir) {
    std::vector<FixtureFrame> frames;
    // Frames without a readable marker are left out, so the result can be shorter than the
    // capture, and positions in it are not frame numbers.
    for (FixtureFrame& fr : read_capture_frames(dir))
        if (game_graphics::read_marker(fr.pixels, &fr.guest_frame, &fr.buttons)) frames.push_back(std::move(fr));
    return frames;
}

}  // namespace tessel::testbed
