#include "support/fixture_run.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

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

FixtureRun run_fixture_binary(const char* binary, const std::filesystem::path& dir, const std::string& env,
                              const std::string& args) {
    const std::filesystem::path err = dir / "stderr.txt";
    const std::string cmd = "cd '" + dir.string() + "' && env -u ZOLT_DATA_DIR -u GAME_ROOT -u M2_GL_BACKEND " +
                            "-u TESSEL_FIXTURE_MODE M2_BOOT_APP=game M2_MICROCARD_ROOT='" + (dir / "card").string() +
                            "' " + env + " timeout 60 '" + binary + "' --game-data '" + (dir / "gd").string() +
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

}  // namespace tessel::testbed
