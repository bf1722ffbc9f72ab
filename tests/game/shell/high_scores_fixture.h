// The card-file bed with the card helpers' texts planted, the free-space
// query faked, the race configuration pointing at its record and the
// high-score table's names and files at hand.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "shell_files_fixture.h"

namespace hstest {

using namespace shellfiles;

// The table is 1200 bytes: six tracks of 200, each holding five 20-byte time entries and then five
// speed entries. It ends at 0x17c5e4, exactly where the results begin, so a write past the last
// entry lands in them.
constexpr uint32_t kTable = 0x17c134, kTableSize = 1200;
constexpr uint32_t kTimer = 0x17c130, kResults = 0x17c5e4;
constexpr uint32_t kBestLap = 0x17c5e4, kSpeed = 0x17c5e8, kPosition = 0x17c5ec, kSpeedRank = 0x17c5f0,
                   kTimeRank = 0x17c5f4;
constexpr uint32_t kFreeSpace = 0x11fbd4, kFindCard = 0x11faa8;
constexpr uint32_t kRaceConfig = 0x17d96f, kRacePtr = 0x17d988;
constexpr const char* kFile = "hiscore";

inline uint32_t time_entry(uint32_t track, uint32_t i) { return kTable + 200 * track + 20 * i; }
// Speed entries start 100 bytes into the track's block: track 2, entry 3 is at kTable + 400 + 100
// + 60 = kTable + 560.
inline uint32_t speed_entry(uint32_t track, uint32_t i) { return kTable + 200 * track + 100 + 20 * i; }

class HighScoreBed : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        plant_card_texts();
        g().poke_string(0x11dcef, "NOBODY");
        g().poke_string(0x11dcf9, kFile);
        g().poke32(kRacePtr, kRaceConfig);
        // The fake reads the member at each call, so a test can change free_space after SetUp.
        bed.fake(kFreeSpace, [this](PPCContext* c) { c->r[3] = free_space; });
    }

    void set_track(uint8_t t) { g().poke8(kRaceConfig, t); }

    // f1 is written on every call, so a value left by an earlier run never reaches the function.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args, float f1 = 0) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        bed.ctx()->f[1] = f1;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // Five lap-time and five speed entries of a track, named "T0".."S4".
    void plant_track(uint32_t track, const std::vector<uint32_t>& times, const std::vector<float>& speeds) {
        char time_name[] = "T0", speed_name[] = "S0";
        // Both vectors are indexed unchecked and must hold at least five values.
        for (uint32_t i = 0; i < 5; ++i) {
            time_name[1] = speed_name[1] = static_cast<char>('0' + i);
            g().poke32(time_entry(track, i), times[i]);
            g().poke_string(time_entry(track, i) + 4, time_name);
            g().poke_f32(speed_entry(track, i), speeds[i]);
            g().poke_string(speed_entry(track, i) + 4, speed_name);
        }
    }

    std::string table_bytes() {
        // The explicit length keeps the zero bytes inside the table, which a C-string copy would
        // stop at.
        return std::string(reinterpret_cast<const char*>(g().mem() + kTable), kTableSize);
    }
    bool card_has(const std::string& name) { return std::filesystem::exists(folders.card() / name); }
    // A missing file reads as an empty string, just like an empty one; card_has tells them apart.
    std::string card_file(const std::string& name) {
        std::ifstream in(folders.card() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write_card(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(folders.card());
        // The temporary stream replaces old contents and closes at the end of the statement, so
        // the bytes are flushed before the next call.
        std::ofstream(folders.card() / name, std::ios::binary) << bytes;
    }

    uint32_t free_space = 100000;
};

}  // namespace hstest
