#include "support/fixture_run.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/game_graphics.h"

namespace tessel::testbed {

long FixtureRun::final_seq() const {
    const std::string key = "[guest] final_frame seq=";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size()));
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Seconds a fixture run may take: 60, or TESSEL_TEST_TIMEOUT's whole number
// of seconds (the sanitizer build runs several times slower).
static long fixture_timeout_seconds() {
    const char* v = std::getenv("TESSEL_TEST_TIMEOUT");
    if (!v || !*v) return 60;
    char* end = nullptr;
    const long s = std::strtol(v, &end, 10);
    return (*end == 0 && s > 0 && s <= 3600) ? s : 60;
}

FixtureRun run_fixture_binary(const char* binary, const std::filesystem::path& dir, const std::string& env,
                              const std::string& args) {
    const std::filesystem::path err = dir / "stderr.txt";
    const std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                            "-u TESSEL_FIXTURE_MODE M2_BOOT_APP=game M2_MICROCARD_ROOT='" + (dir / "card").string() +
                            "' " + env + " timeout " + std::to_string(fixture_timeout_seconds()) + " '" + binary +
                            "' --game-data '" + (dir / "gd").string() +
                            "' " + args + " 2>'" + err.string() + "'";
    FixtureRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(err);
    return r;
}

std::vector<FixtureFrame> read_capture_frames(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<FixtureFrame> frames;
    for (const auto& file : files) {
        std::ifstream f(file, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, max = 0;
        if (!(f >> magic >> width >> height >> max) || magic != "P6" || width != 640 || height != 480) continue;
        f.get();
        FixtureFrame fr;
        fr.name = file.filename().string();
        fr.pixels.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (fr.pixels.size() != size_t{640} * 480 * 3) continue;
        frames.push_back(std::move(fr));
    }
    return frames;
}

std::vector<FixtureFrame> read_fixture_frames(const std::filesystem::path& dir) {
    std::vector<FixtureFrame> frames;
    for (FixtureFrame& fr : read_capture_frames(dir))
        if (game_graphics::read_marker(fr.pixels, &fr.guest_frame, &fr.buttons)) frames.push_back(std::move(fr));
    return frames;
}

}  // namespace tessel::testbed
