// The S3M modules of pachi-data (files no one here wrote) through the
// shooter's music loader and tick engine on the real audio folio and the
// host output mixer: what is read (header counts, orders, every pattern
// cell, every instrument record and its sample bytes) against the file, and
// ticks of the song that play without a message and are heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/real_files.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

namespace real = tessel::testbed::real_files;

const char* const kMusicDir = "/usr/share/pachi/music";

constexpr uint32_t kInnerInit = 0x2ca528, kInnerLoop = 0x2cbf8c, kDoNextTick = 0x2cb028;
constexpr uint32_t kFileName = 0x2dc3b8, kOrderCount = 0x2dc378, kInstrumentCount = 0x2dc37a,
                   kPatternCount = 0x2dc37c, kLastChannel = 0x2dc408, kState = 0x2dc410, kOrder = 0x2dc413,
                   kPatterns = 0x2dc418, kOrders = 0x2dc5a8, kInstruments = 0x2dc9d8;

uint32_t le16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint8_t byte(const std::string& b, size_t at) { return static_cast<uint8_t>(b[at]); }

// A packed pattern unpacked as the loader reads it: the length word L, then
// L bytes into a cleared buffer (the format's L counts the word itself, so
// the two bytes after the pattern are read as well, and a pattern whose
// rows end early takes them as cells), decoded until row 64 into 64 rows x
// 32 channels of 6-byte cells (note, instrument, volume, command, 0, info),
// empty cells holding note 255 and volume 255; the highest channel used.
std::string unpack(const std::string& file, size_t at, uint32_t* highest) {
    std::string cells(64 * 32 * 6, '\0');
    for (size_t c = 0; c < cells.size(); c += 6) cells[c] = cells[c + 2] = '\xff';
    const size_t end = std::min(file.size(), at + 2 + le16(file, at));
    size_t p = at + 2;
    auto next = [&] { return p < end ? file[p++] : (++p, '\0'); };
    for (uint32_t row = 0; row < 64;) {
        const uint8_t b = static_cast<uint8_t>(next());
        if (b == 0) {
            ++row;
            continue;
        }
        const size_t cell = row * 192 + (b & 31) * 6;
        *highest = std::max(*highest, uint32_t{b & 31u});
        if (b & 32) cells[cell] = next(), cells[cell + 1] = next();
        if (b & 64) cells[cell + 2] = next();
        if (b & 128) cells[cell + 3] = next(), cells[cell + 5] = next();
    }
    return cells;
}

class MusicRealFiles : public shooter_sound::HeardSoundBed {
protected:
    void SetUp() override {
        HeardSoundBed::SetUp();
        plant_player_image(true);
        plant_voice_image();
        // The thread's loop is the test's: it runs the ticks itself.
        bed.fake(kInnerLoop);
    }
    std::string guest_bytes(uint32_t at, uint32_t n) {
        std::string s(n, '\0');
        for (uint32_t i = 0; i < n; ++i) s[i] = static_cast<char>(guest().peek8(at + i));
        return s;
    }
    // Everything the loader read against the file.
    void expect_loaded(const std::string& file) {
        const uint32_t orders = le16(file, 0x20), instruments = le16(file, 0x22), patterns = le16(file, 0x24);
        EXPECT_EQ(guest().peek16(kOrderCount), orders);
        EXPECT_EQ(guest().peek16(kInstrumentCount), instruments);
        EXPECT_EQ(guest().peek16(kPatternCount), patterns);
        EXPECT_EQ(guest_bytes(kOrders, orders), file.substr(96, orders));

        uint32_t highest = 0;
        for (uint32_t i = 0; i < 100; ++i) {
            const uint32_t block = guest().peek32(kPatterns + 4 * i);
            if (i >= patterns) {
                EXPECT_EQ(block, 0u) << "pattern " << i;
                continue;
            }
            ASSERT_NE(block, 0u) << "pattern " << i;
            const size_t at = 16 * le16(file, 96 + orders + 2 * instruments + 2 * i);
            const std::string got = guest_bytes(block, 64 * 32 * 6), want = unpack(file, at, &highest);
            const size_t diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
            EXPECT_EQ(diff, got.size()) << "pattern " << i << ": row " << diff / 192 << " channel " << diff % 192 / 6
                                        << " byte " << diff % 6;
        }
        EXPECT_EQ(guest().peek16(kLastChannel), std::min(highest, 19u));

        for (uint32_t n = 1; n <= instruments; ++n) {
            SCOPED_TRACE("instrument " + std::to_string(n));
            const size_t h = 16 * le16(file, 96 + orders + 2 * (n - 1));
            const uint32_t rec = kInstruments + 88 * n;
            const std::string name = file.substr(h + 48, 28).c_str();
            EXPECT_EQ(guest_bytes(rec + 56, static_cast<uint32_t>(name.size() + 1)), name + '\0');
            if (byte(file, h) != 1) {
                EXPECT_EQ(guest().peek32(rec + 4), 0u) << "no sample";
                continue;
            }
            const uint32_t length = le16(file, h + 16);
            EXPECT_EQ(guest().peek32(rec + 4), length);
            EXPECT_EQ(guest().peek8(rec + 16), byte(file, h + 28)) << "default volume";
            EXPECT_EQ(guest().peek8(rec + 17), byte(file, h + 31)) << "flags";
            EXPECT_EQ(guest().peek16(rec + 18), le16(file, h + 32)) << "C2 rate";
            const uint32_t data = guest().peek32(rec);
            ASSERT_NE(data, 0u);
            const size_t from = 16 * ((size_t{byte(file, h + 13)} << 16) + le16(file, h + 14));
            std::string want = file.substr(from, length);
            for (char& c : want) c = static_cast<char>(static_cast<uint8_t>(c) - 128);
            EXPECT_EQ(guest_bytes(data, length), want) << "the sample bytes made signed";
        }
    }
};

// Each module loads; then ticks of its song (a mixer tick after each) run
// without a message from the player into its second order entry, and the
// mix is not silent.
TEST_F(MusicRealFiles, PachiModulesLoadAndPlay) {
    const std::vector<std::filesystem::path> modules = real::list(kMusicDir, ".s3m");
    if (modules.empty()) GTEST_SKIP() << real::missing("pachi-data", std::string(kMusicDir) + "/*.s3m");
    for (const std::filesystem::path& path : modules) {
        SCOPED_TRACE(path.filename().string());
        const std::optional<std::string> file = real::read(path);
        ASSERT_TRUE(file && file->size() > 96);
        folders.write_data("music.s3m", *file);
        for (uint32_t i = 0; i < 100; ++i) guest().poke32(kPatterns + 4 * i, 0);  // as a fresh image has it
        guest().poke_string(kFileName, "/music.s3m");
        bed.clear_printed();
        const RunResult loaded = bed.run(kInnerInit);
        ASSERT_FALSE(loaded.exited) << bed.printed();
        EXPECT_EQ(guest().peek16(kState), 99u) << "ready";
        expect_loaded(*file);

        guest().poke16(kState, 0);
        std::set<uint32_t> orders_played;
        int peak = 0;
        // Up to the second order entry (speeds up to 16 within a pattern).
        for (int t = 0; t < 64 * 16 && orders_played.size() < 2; ++t) {
            ASSERT_FALSE(bed.run(kDoNextTick).exited) << "tick " << t << bed.printed();
            orders_played.insert(guest().peek8(kOrder));
            peak = std::max(peak, HeardSoundBed::peak(mix_ticks(1)));
        }
        EXPECT_GT(orders_played.size(), 1u);
        EXPECT_GT(peak, 500) << "the song is heard";
        EXPECT_EQ(bed.printed().find("player:"), std::string::npos) << bed.printed();
    }
}

}  // namespace
