// The S3M music player on modules the tests make: loading into the player
// record, the instrument table and pattern blocks (with every hostile count
// refused and a seeded fuzz of module bytes), the tick engine and its
// effects against a log of the voice layer, and the player thread with its
// controls on the real kernel and audio folio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "tests/guests/shooter/s3m_module.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"
#include "support/hang_wait.h"
#include "support/isolated_scenario.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Player routines and fields.
constexpr uint32_t kPlayInit = 0x2ca450, kInnerInit = 0x2ca528, kInnerLoop = 0x2cbf8c, kDoNextTick = 0x2cb028,
                   kPlayStart = 0x2cc19c, kPause = 0x2cc288, kStop = 0x2cc2f8, kFastForward = 0x2cc4fc,
                   kRewind = 0x2cc610, kGetFlash = 0x2cc72c, kGetVoice = 0x2cc81c, kOpenAudio = 0x2d21e8,
                   kVoiceInit = 0x2cde48;
constexpr uint32_t kVoiceLayer[] = {0x2cdc6c, 0x2cde08, 0x2cdaa0, 0x2cdbfc, 0x2cdb18};
constexpr const char* kVoiceNames[] = {"play", "stop", "frq", "vol", "pan"};

constexpr uint32_t kPlayer = 0x2dc340, kPlayerEnd = 0x2dc340 + 1412, kFileName = 0x2dc3b8,
                   kOrderCount = 0x2dc378, kLastChannel = 0x2dc408, kTick = 0x2dc40d, kSpeed = 0x2dc40e,
                   kState = 0x2dc410, kPattern = 0x2dc412, kOrder = 0x2dc413, kRow = 0x2dc414,
                   kPatterns = 0x2dc418, kOrders = 0x2dc5a8, kChannels = 0x2dc6a8, kPans = 0x2dc8b0,
                   kThread = 0x2dc34c;
constexpr uint32_t kInstruments = 0x2dc9d8, kInstrumentsEnd = 0x2dc9d8 + 99 * 88;
constexpr uint32_t kChPeriod = 2, kChInstrument = 6, kChVolume = 7, kChNoteOn = 8, kChNewInstrument = 9,
                   kChSlideMemory = 13, kChPortaTarget = 18, kChVibratoParam = 20;

uint32_t channel(uint32_t ch) { return kChannels + 26 * ch; }
uint32_t record(uint32_t n) { return kInstruments + 88 * n; }

class Music : public shooter_sound::SoundBed {
protected:
    void SetUp() override {
        SoundBed::SetUp();
        plant_player_image();
    }
    // The voice layer as fakes whose calls the log keeps.
    void fake_voices() {
        for (uint32_t a : kVoiceLayer) bed.fake(a);
        bed.fake(kVoiceInit);
        bed.fake(kInnerLoop);
        bed.fake(kOpenAudio);
    }
    std::vector<std::string> voice_log() const {
        std::vector<std::string> out;
        for (const CallRecord& r : bed.log()) {
            if (r.kind != CallRecord::Kind::Guest) continue;
            for (size_t i = 0; i < std::size(kVoiceLayer); ++i)
                if (r.addr == kVoiceLayer[i])
                    out.push_back(std::string(kVoiceNames[i]) + " " + std::to_string(r.r(3)) +
                                  (i == 1 ? "" : " " + std::to_string(r.r(4))));
        }
        return out;
    }
    // Loads the module on this thread through the thread's entry (its loop
    // faked): true when it returned, false when the player exited.
    bool load(const s3m::Module& m) { return load_bytes(m.bytes()); }
    bool load_bytes(const std::string& bytes) {
        folders.write_data("song.s3m", bytes);
        guest().poke_string(kFileName, "/song.s3m");
        const RunResult r = bed.run(kInnerInit);
        if (r.exited) {
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        }
        return !r.exited;
    }
    // Marks guest memory outside the player's own tables so that a stray
    // write shows.
    void plant_sentinels() {
        for (uint32_t a = kPlayer - 0x100; a < kPlayer; ++a) guest().poke8(a, 0xa5);
        for (uint32_t a = kPlayerEnd; a < kInstruments; ++a) guest().poke8(a, 0xa5);
        for (uint32_t a = kInstrumentsEnd; a < kInstrumentsEnd + 0x200; ++a) guest().poke8(a, 0xa5);
    }
    bool sentinels_kept() {
        for (uint32_t a = kPlayer - 0x100; a < kPlayer; ++a)
            if (guest().peek8(a) != 0xa5) return false;
        for (uint32_t a = kPlayerEnd; a < kInstruments; ++a)
            if (guest().peek8(a) != 0xa5) return false;
        for (uint32_t a = kInstrumentsEnd; a < kInstrumentsEnd + 0x200; ++a)
            if (guest().peek8(a) != 0xa5) return false;
        return true;
    }
    // AllocMem from a free stretch of guest memory, refusing one size.
    void alloc_refusing(uint32_t refused) {
        next_alloc_ = 0x600000;
        bed.kernel(2, [this, refused](PPCContext* ctx) {
            if (ctx->r[3] == refused) return 0u;
            const uint32_t at = next_alloc_;
            next_alloc_ += (ctx->r[3] + 15) & ~15u;
            return at;
        });
    }
    uint32_t next_alloc_ = 0;
    uint32_t cell(uint32_t pattern, uint32_t row, uint32_t ch) {
        return guest().peek32(kPatterns + 4 * pattern) + row * 192 + ch * 6;
    }
    // Each tick returns with the caller's stack and saved registers.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            const RunResult r = bed.run(kDoNextTick);
            ASSERT_FALSE(r.exited);
            ASSERT_TRUE(r.abi_kept) << r.abi_diff;
        }
    }
    // A one-pattern song at the given speed whose row 0 holds entries, loaded
    // and playing from its first row.
    void song(const std::string& row0, uint8_t speed = 6, std::vector<uint8_t> orders = {0, 255}) {
        s3m::Module m;
        m.speed = speed;
        m.orders = std::move(orders);
        m.patterns = {s3m::Pattern{{row0}}, s3m::Pattern{}};
        ASSERT_TRUE(load(m)) << bed.printed();
        guest().poke16(kState, 0);
        bed.clear_log();
    }
};

// ---- loading ------------------------------------------------------------------

TEST_F(Music, LoadsCellsChannelsPansAndHeader) {
    fake_voices();
    using P = s3m::Pattern;
    s3m::Module m;
    m.orders = {0, 1, 255};
    m.patterns = {P{{P::entry(5, 0x41, 2) + P::entry(3, -1, 0, -1, 4, 0x12) + P::entry(7, -1, 0, 33)}},
                  P{{P::entry(24, 0x20, 1)}}};
    ASSERT_TRUE(load(m)) << bed.printed();
    EXPECT_EQ(guest().peek16(kOrderCount), 3u) << "header words swapped";
    EXPECT_EQ(guest().peek8(kOrders + 1), 1u);
    EXPECT_EQ(guest().peek16(kState), 99u) << "loaded, armed and idle";

    const uint32_t c5 = cell(0, 0, 5), c3 = cell(0, 0, 3);
    EXPECT_EQ(guest().peek32(c5), 0x4102ff00u) << "note and instrument only";
    EXPECT_EQ(guest().peek16(c5 + 4), 0u);
    EXPECT_EQ(guest().peek32(c3), 0xff00ff04u) << "command and info only";
    EXPECT_EQ(guest().peek16(c3 + 4), 0x0012u) << "byte 4 stays 0";
    EXPECT_EQ(guest().peek8(cell(0, 0, 7) + 2), 33u);
    EXPECT_EQ(guest().peek32(cell(0, 1, 0)), 0xff00ff00u) << "an empty cell";
    EXPECT_EQ(guest().peek8(cell(1, 0, 24)), 0x20u) << "cells past the played channels are stored";
    EXPECT_EQ(guest().peek32(kPatterns + 8), 0u) << "no third pattern";
    EXPECT_EQ(guest().peek16(kLastChannel), 19u);
    for (uint32_t k = 0; k < 20; ++k) EXPECT_EQ(guest().peek8(kPans + k), k % 2 ? 12u : 3u) << k;

    // The five words from 0x36 are swapped too, each in its own place.
    std::string bytes = m.bytes();
    for (uint32_t at = 0x36; at < 0x40; ++at) bytes[at] = static_cast<char>(at);
    ASSERT_TRUE(load_bytes(bytes)) << bed.printed();
    for (uint32_t at = 0x36; at < 0x40; at += 2)
        EXPECT_EQ(guest().peek16(0x2dc358 + at), (at + 1) << 8 | at) << std::hex << at;
}

// A fresh pattern block reads as empty cells to its last one, and the
// marking stops at the block's end (each block here is followed by a gap).
TEST_F(Music, APatternBlockIsEmptyToItsEndAndNoFurther) {
    fake_voices();
    next_alloc_ = 0x600000;
    bed.kernel(2, [this](PPCContext* ctx) {  // AllocMem
        const uint32_t at = next_alloc_;
        next_alloc_ += ((ctx->r[3] + 15) & ~15u) + 64;
        return at;
    });
    for (uint32_t a = 0x600000; a < 0x620000; a += 4) guest().poke32(a, 0xa5a5a5a5u);
    s3m::Module m;
    m.orders = {0, 255};
    m.patterns = {s3m::Pattern{}};
    ASSERT_TRUE(load(m)) << bed.printed();
    const uint32_t block = guest().peek32(kPatterns);
    ASSERT_GE(block, 0x600000u);
    ASSERT_LT(block, 0x620000u - 12288 - 64);
    EXPECT_EQ(guest().peek32(cell(0, 63, 31)), 0xff00ff00u) << "the last cell";
    for (uint32_t a = block + 12288; a < block + 12288 + 64; ++a) EXPECT_EQ(guest().peek8(a), 0xa5u) << a - block;
}

TEST_F(Music, LastChannelIsTheMaximumOverPatterns) {
    fake_voices();
    using P = s3m::Pattern;
    auto channels = [](uint8_t n) {
        std::string row;
        for (uint8_t c = 0; c < n; ++c) row += P::entry(c, 0x40, 1);
        return P{{row}};
    };
    const struct {
        std::vector<P> patterns;
        uint32_t last;
    } cases[] = {{{channels(8), channels(4)}, 7},
                 {{channels(4), channels(8)}, 7},
                 {{channels(20)}, 19},
                 {{channels(21)}, 19},
                 {{channels(25)}, 19}};
    for (const auto& c : cases) {
        s3m::Module m;
        m.patterns = c.patterns;
        m.orders = {0, 255};
        ASSERT_TRUE(load(m));
        EXPECT_EQ(guest().peek16(kLastChannel), c.last);
    }
}

TEST_F(Music, InstrumentsByType) {
    fake_voices();
    bed.default_kernel(2);
    s3m::Module m;
    s3m::Instrument empty, packed, other, long_name;
    empty.type = 0;
    empty.name = "just a name";
    packed.pack = 1;
    packed.name = "packed";
    other.type = 2;
    other.name = "adlib";
    long_name.name = std::string(28, 'n');  // no terminator within its 28 bytes
    long_name.sample = "\x80\x81\x7f";
    m.instruments = {empty, packed, other, long_name};
    guest().poke8(record(5), 0x77);  // past the module's instruments: cleared
    ASSERT_TRUE(load(m)) << bed.printed();
    EXPECT_EQ(guest().peek_string(record(1) + 56), "just a name");
    EXPECT_EQ(guest().peek32(record(1) + 4), 0u) << "an empty instrument has no sample";
    EXPECT_EQ(guest().peek32(record(2) + 4), 16u) << "packed, warned, loaded";
    EXPECT_TRUE(guest().all_zero(record(3), 88)) << "not a sample: no record";
    EXPECT_EQ(guest().peek32(record(4) + 4), 3u);
    const uint32_t data = guest().peek32(record(4));
    EXPECT_EQ(guest().peek16(data), 0x0001u) << "unsigned bytes made signed";
    EXPECT_EQ(guest().peek8(data + 2), 0xffu);
    EXPECT_EQ(guest().peek_string(record(4) + 56, 64), std::string(28, 'n'));
    EXPECT_EQ(guest().peek_string(record(4) + 44, 12), "file.smp") << "the sample's file name";
    EXPECT_EQ(guest().peek8(record(5)), 0u);
    EXPECT_NE(bed.printed().find("inst 2 (packed) packed"), std::string::npos) << bed.printed();
    EXPECT_NE(bed.printed().find("instrument 3 is of type 2"), std::string::npos);
}

// An empty instrument's name field runs 32 bytes to the header's end; with
// no terminator the record keeps 31 characters and ends within itself.
TEST_F(Music, EmptyInstrumentNameFillsItsFieldAndStopsThere) {
    fake_voices();
    bed.default_kernel(2);
    s3m::Module m;
    m.instruments[0].type = 0;
    std::string bytes = m.bytes();
    const size_t para = 96 + m.orders.size();
    const size_t header = 16 * (static_cast<uint8_t>(bytes[para]) | static_cast<uint8_t>(bytes[para + 1]) << 8);
    bytes.replace(header + 48, 32, std::string(32, 'A'));
    ASSERT_TRUE(load_bytes(bytes)) << bed.printed();
    EXPECT_EQ(guest().peek_string(record(1) + 56, 64), std::string(31, 'A'));
    EXPECT_EQ(guest().peek8(record(1) + 87), 0u);
}

// An instrument whose header lies past the file's end reads nothing: it is
// an empty instrument, not a copy of the header read before it.
TEST_F(Music, InstrumentHeaderPastTheEndIsEmpty) {
    fake_voices();
    bed.default_kernel(2);
    s3m::Module m;
    m.instruments = {s3m::Instrument{}, s3m::Instrument{}};
    std::string bytes = m.bytes();
    bytes.resize((bytes.size() + 15) / 16 * 16, '\0');
    s3m::Module::le16(bytes, 96 + m.orders.size() + 2, static_cast<uint32_t>(bytes.size() / 16));
    ASSERT_TRUE(load_bytes(bytes)) << bed.printed();
    EXPECT_EQ(guest().peek32(record(1) + 4), 16u) << "the first instrument is loaded";
    EXPECT_TRUE(guest().all_zero(record(2), 88));
    EXPECT_EQ(bed.printed().find("instrument 2"), std::string::npos) << bed.printed();
}

// A sample's parapointer is 24 bits: the header's byte 13 is its top byte,
// so data from 1 MiB on is found (here at paragraph 0x10001).
TEST_F(Music, SampleDataPastOneMebibyteIsFoundByItsHighByte) {
    fake_voices();
    bed.default_kernel(2);
    s3m::Module m;
    m.instruments[0].sample = std::string(4, '\x80');
    std::string bytes = m.bytes();
    const size_t para = 96 + m.orders.size();
    const size_t header = 16 * (static_cast<uint8_t>(bytes[para]) | static_cast<uint8_t>(bytes[para + 1]) << 8);
    bytes.resize(0x100020, '\0');
    bytes.replace(0x100010, 4, "\x81\x90\x7f\x00", 4);
    bytes[header + 13] = 1;
    s3m::Module::le16(bytes, header + 14, 1);
    ASSERT_TRUE(load_bytes(bytes)) << bed.printed();
    ASSERT_EQ(guest().peek32(record(1) + 4), 4u);
    EXPECT_EQ(guest().peek32(guest().peek32(record(1))), 0x0110ff80u) << "unsigned bytes made signed";
}

TEST_F(Music, HostileModulesAreRefusedWithinTheirTables) {
    fake_voices();
    struct Case {
        const char* what;
        std::function<void(s3m::Module&)> spoil;
        const char* line;
    };
    const Case cases[] = {
        {"orders", [](s3m::Module& m) { m.order_count = 257; }, "257 orders, more than 256"},
        {"instruments", [](s3m::Module& m) { m.instrument_count = 99; }, "99 instruments, more than 98"},
        {"patterns", [](s3m::Module& m) { m.pattern_count = 100; }, "100 patterns, more than 99"},
        {"packed", [](s3m::Module& m) { m.packed_length = 32001; },
         "32001 bytes of packed pattern, more than 32000"},
        {"marker", [](s3m::Module& m) { m.marker = 0x1b; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_filesystem_state();
        plant_sentinels();
        s3m::Module m;
        c.spoil(m);
        bed.clear_printed();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load(m));
        const std::string err = testing::internal::GetCapturedStderr();
        if (*c.line) {
            EXPECT_NE(err.find(std::string("[shooter-music] module refused: ") + c.line), std::string::npos) << err;
        }
        EXPECT_TRUE(sentinels_kept());
        EXPECT_NE(guest().peek16(kState), 99u) << "never ready";
    }
    EXPECT_NE(bed.printed().find("player: not an S3M module"), std::string::npos) << bed.printed();
}

// Each table's limit itself is no reason to refuse: a module with exactly
// that many orders, instruments, patterns or packed bytes loads.
TEST_F(Music, ModulesAtTheTablesLimitsLoad) {
    fake_voices();
    struct Case {
        const char* what;
        std::function<void(s3m::Module&)> fill;
    };
    const Case cases[] = {
        {"orders", [](s3m::Module& m) { m.orders.assign(256, 0); }},
        {"instruments", [](s3m::Module& m) { m.instruments.assign(98, s3m::Instrument{}); }},
        {"patterns", [](s3m::Module& m) { m.patterns.assign(99, s3m::Pattern{}); }},
        {"packed", [](s3m::Module& m) { m.packed_length = 32000; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_filesystem_state();
        s3m::Module m;
        c.fill(m);
        testing::internal::CaptureStderr();
        const bool loaded = load(m);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loaded) << bed.printed();
        EXPECT_EQ(err.find("module refused"), std::string::npos) << err;
    }
}

// The pattern set-up's refusals go through the player's abort; when that
// returns (here a fake), each leaves its caller's frame as it was.
// A module whose file ends inside its order list leaves the orders it does
// not hold cleared, not as an earlier song left them.
TEST_F(Music, AnOrderListCutShortReadsAsZeros) {
    fake_voices();
    s3m::Module m;
    m.orders = {3, 1, 255};
    const std::string whole = m.bytes();
    for (uint32_t i = 0; i < 3; ++i) guest().poke8(kOrders + i, 0xAA);
    bed.clear_printed();
    load_bytes(whole.substr(0, 96 + 1));
    EXPECT_EQ(guest().peek8(kOrders), 3u);
    EXPECT_EQ(guest().peek8(kOrders + 1), 0u);
    EXPECT_EQ(guest().peek8(kOrders + 2), 0u);
}

TEST_F(Music, PatternSetupRefusalsLeaveTheFrame) {
    constexpr uint32_t kAbort = 0x2c9cb8, kSetupPatterns = 0x2c9f94;
    constexpr uint32_t kPatternCount = 0x2dc37c;
    bed.fake(kAbort);
    guest().poke16(kPatternCount, 100);
    bed.call(kSetupPatterns);
    guest().poke16(kPatternCount, 1);
    bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem: no read buffer
    bed.call(kSetupPatterns);
    bed.default_kernel(2);
    const auto aborts = bed.calls_to(kAbort);
    ASSERT_EQ(aborts.size(), 2u);
    EXPECT_EQ(aborts[0].r(3), 0x2ccd40u);
    EXPECT_EQ(aborts[1].r(3), 0x2ccce4u);
}

// Each refusal of the instrument and pattern set-ups, with the abort a fake
// that returns: one abort with the refusal's message, the caller's frame
// kept, and the set-up stops there (no block is unpacked, no header read
// into guest address 0).
TEST_F(Music, EachSetupRefusalStopsAtItsAbort) {
    constexpr uint32_t kAbort = 0x2c9cb8;
    fake_voices();
    bed.fake(kAbort);
    struct Case {
        const char* what;
        std::function<void(s3m::Module&)> spoil;
        uint32_t refused_size;  // an AllocMem of this size answers 0
        uint32_t message;
        bool no_block;        // the pattern table keeps its 0
        bool table_untouched; // the instrument table keeps what it held
    };
    const Case cases[] = {
        {"packed length", [](s3m::Module& m) { m.packed_length = 32001; }, 0, 0x2ccd40, true, false},
        {"pattern block", [](s3m::Module&) {}, 12288, 0x2ccd12, false, false},
        {"unpacked past its block",
         [](s3m::Module& m) { m.patterns = {s3m::Pattern{{std::string(12225, '\x01')}}}; }, 0, 0x2ccd40, false,
         false},
        {"instruments", [](s3m::Module& m) { m.instrument_count = 99; }, 0, 0x2ccc77, false, true},
        {"instrument header", [](s3m::Module&) {}, 80, 0x2ccc77, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_filesystem_state();
        gk_heap_reset();
        for (uint32_t a = 0; a < 0x3000; a += 4) guest().poke32(a, 0xa5a5a5a5u);
        for (uint32_t a = kInstruments; a < kInstruments + 88; a += 4) guest().poke32(a, 0xa5a5a5a5u);
        guest().poke32(kPatterns, 0);
        alloc_refusing(c.refused_size);
        bed.clear_log();
        s3m::Module m;
        c.spoil(m);
        testing::internal::CaptureStderr();
        const bool returned = load(m);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(returned);
        const auto aborts = bed.calls_to(kAbort);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].r(3), c.message);
        bool low_kept = true;
        for (uint32_t a = 0; a < 0x3000; a += 4) low_kept = low_kept && guest().peek32(a) == 0xa5a5a5a5u;
        EXPECT_TRUE(low_kept) << "nothing written through a refused block";
        if (c.table_untouched) {
            EXPECT_EQ(guest().peek32(kInstruments), 0xa5a5a5a5u);
        }
        if (c.no_block) {
            EXPECT_EQ(guest().peek32(kPatterns), 0u);
        }
    }
    bed.default_kernel(2);
}

// The player's own refusals, with the abort a fake that returns: a module
// file that is not there, too many orders, and file figures that cannot be
// had each give one abort with its message, the caller's frame kept, and
// the thread's entry stops there.
TEST_F(Music, EachPlayerRefusalStopsAtItsAbort) {
    constexpr uint32_t kAbort = 0x2c9cb8;
    fake_voices();
    bed.fake(kAbort);
    auto refused_once = [&](uint32_t message) {
        const auto aborts = bed.calls_to(kAbort);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].r(3), message);
        bed.clear_log();
    };
    guest().poke_string(kFileName, "/none.s3m");
    RunResult r = bed.run(kInnerInit);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    refused_once(0x2ccdae);
    EXPECT_TRUE(bed.selectors(4, 40).empty()) << "no file figures asked for";

    for (uint32_t a = kOrders; a < kOrders + 16; a += 4) guest().poke32(a, 0xa5a5a5a5u);
    s3m::Module m;
    m.order_count = 257;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load(m));
    testing::internal::GetCapturedStderr();
    refused_once(0x2ccddc);
    EXPECT_EQ(guest().peek32(kOrders), 0xa5a5a5a5u) << "no order read";

    constexpr uint32_t kHeader = 0x2dc358;
    guest().poke32(kHeader, 0xa5a5a5a5u);
    bed.selector(4, 40, [](PPCContext*) { return 0xffffffffu; });
    EXPECT_TRUE(load(s3m::Module{}));
    refused_once(0x2ccdbc);
    EXPECT_EQ(guest().peek32(kHeader), 0xa5a5a5a5u) << "no header read";
}

// A packed pattern whose rows do not end within the 12,288 bytes of an
// unpacked one ends the player with the image's message for it.
TEST_F(Music, APackedPatternLongerThanItsBlockEndsThePlayer) {
    fake_voices();
    guest().poke_string(0x2ccd40, "pattern too long\n");
    // One-byte entries on row 0, then the 64 row ends: 12,288 bytes in all
    // fit, one more does not.
    for (const size_t entries : {12224u, 12225u}) {
        SCOPED_TRACE(entries);
        bed.clear_printed();
        guest().poke16(kState, 0);
        s3m::Module m;
        m.patterns = {s3m::Pattern{{std::string(entries, '\x01')}}};
        const bool fits = entries == 12224;
        EXPECT_EQ(load(m), fits);
        EXPECT_EQ(bed.printed().find("player: pattern too long") != std::string::npos, !fits) << bed.printed();
        EXPECT_EQ(guest().peek16(kState) == 99u, fits) << "ready only when it fits";
    }
}

// A module file that is not there ends the player thread through its
// abort, with the image's message for it.
TEST_F(Music, AMissingModuleEndsThePlayerWithItsMessage) {
    fake_voices();
    guest().poke_string(0x2ccdae, "no module file\n");
    guest().poke_string(kFileName, "/absent.s3m");
    const RunResult r = bed.run(kInnerInit);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(bed.printed().find("player: no module file"), std::string::npos) << bed.printed();
    EXPECT_NE(guest().peek16(kState), 99u) << "never ready";
}

TEST_F(Music, FuzzedModulesNeverCrashOrHang) {
    fake_voices();
    using P = s3m::Pattern;
    s3m::Module m;
    m.orders = {0, 1, 254, 0, 255};
    m.instruments = {s3m::Instrument{}, s3m::Instrument{}};
    m.patterns = {P{{P::entry(0, 0x40, 1, 30, 4, 0x21) + P::entry(2, 0x31, 2), P::entry(1, 254, 0, -1, 3, 0)}},
                  P{{P::entry(3, 0x52, 2, -1, 17, 2), P::entry(0, -1, 0, -1, 2, 3)}}};
    const std::string base = m.bytes();
    std::mt19937 rng(9127);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 200; ++i) {
        std::string bytes = base;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            // Most damage in the header and tables, the rest anywhere.
            const size_t at = rng() % 2 ? rng() % 140 : rng() % bytes.size();
            bytes[at] = static_cast<char>(rng());
        }
        if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
        reset_filesystem_state();
        gk_heap_reset();
        for (uint32_t a = kPlayer; a < kPlayerEnd; ++a) guest().poke8(a, 0);
        plant_sentinels();
        bed.clear_log();
        if (load_bytes(bytes)) {
            guest().poke16(kState, 0);
            tick(300);
        }
        ASSERT_TRUE(sentinels_kept()) << "case " << i;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "case " << i;
    }
}

TEST_F(Music, LongModuleNamesAreRefused) {
    fake_voices();
    guest().poke_string(0x3c0000, "/" + std::string(79, 'a'));
    guest().poke16(kState, 99);  // idle
    bed.ctx()->r[3] = 0x3c0000;
    testing::internal::CaptureStderr();
    const RunResult r = bed.run(kPlayInit);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_TRUE(bed.selectors(1, 555).empty()) << "no thread";
    EXPECT_TRUE(guest().all_zero(kFileName, 80)) << "nothing copied";
    EXPECT_EQ(guest().peek16(kState), 0u) << "the state was set to playing before the name was looked at";
    EXPECT_NE(err.find("[shooter-music] module name of 80 characters refused (at most 79)"), std::string::npos) << err;
}

// RealEndian32 reverses the four bytes at r3 in place. The loader ends the
// player through its abort, with the image's message for each, when it
// cannot have its read buffer or a pattern's block.
TEST_F(Music, WordsSwapInPlaceAndAFailedLoaderAllocationEndsThePlayer) {
    constexpr uint32_t kRealEndian32 = 0x2c9c68;
    guest().poke32(0x3c0200, 0x11223344);
    guest().poke32(0x3c0204, 0xa5a5a5a5);
    bed.call(kRealEndian32, {0x3c0200});
    EXPECT_EQ(guest().peek32(0x3c0200), 0x44332211u);
    EXPECT_EQ(guest().peek32(0x3c0204), 0xa5a5a5a5u);

    fake_voices();
    guest().poke_string(0x2ccce4, "no read buffer\n");
    guest().poke_string(0x2ccd12, "no pattern block\n");
    s3m::Module m;
    m.orders = {0, 1, 255};
    m.patterns = {s3m::Pattern{}, s3m::Pattern{}};
    const struct {
        uint32_t refused_size;
        const char* message;
    } cases[] = {{32000, "player: no read buffer"}, {12288, "player: no pattern block"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        reset_filesystem_state();
        gk_heap_reset();
        bed.clear_log();
        bed.clear_printed();
        alloc_refusing(c.refused_size);
        EXPECT_FALSE(load(m));
        EXPECT_NE(bed.printed().find(c.message), std::string::npos) << bed.printed();
        EXPECT_NE(guest().peek16(kState), 99u) << "never ready";
    }
}

// A name of one character ends the player with its message; two are enough.
// (No thread is made here: its creation answers no item, so the wait ends.)
// Either way the memory is checked on the way in and once the wait is over.
TEST_F(Music, OneCharacterModuleNamesAreTooShort) {
    constexpr uint32_t kAbort = 0x2c9cb8, kMsgShortName = 0x2ccd6f;
    fake_voices();
    bed.fake(kAbort);
    bed.kernel(555, [](PPCContext*) { return 0u; });  // CreateThread
    for (const std::string name : {"/", "/a"}) {
        SCOPED_TRACE(name);
        bed.clear_log();
        guest().poke_string(0x3c0000, name);
        bed.ctx()->r[3] = 0x3c0000;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(bed.run(kPlayInit).exited);
        testing::internal::GetCapturedStderr();
        const auto aborts = bed.calls_to(kAbort);
        if (name.size() == 1) {
            ASSERT_EQ(aborts.size(), 1u);
            EXPECT_EQ(aborts[0].r(3), kMsgShortName);
        } else {
            EXPECT_TRUE(aborts.empty());
        }
        EXPECT_EQ(bed.selectors(1, 17).size(), 2u) << "ScavengeMem";
        EXPECT_EQ(bed.selectors(1, 16).size(), 2u) << "GetMemInfo";
    }
}

// ---- the tick engine --------------------------------------------------------------

TEST_F(Music, SpeedGivesOneRowTickThenInRowTicks) {
    fake_voices();
    song("", 3);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (int i = 0; i < 6; ++i) {
        tick();
        seen.push_back({guest().peek8(kTick), guest().peek8(kRow)});
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}};
    EXPECT_EQ(seen, want);
}

// A song whose first order entry is a skip marker starts on that number,
// which names no pattern block: its row is empty and no voice is touched.
TEST_F(Music, APatternNumberPastTheTableGivesAnEmptyRow) {
    fake_voices();
    song(s3m::Pattern::entry(0, 0x40, 1), 6, {254, 0, 255});
    ASSERT_EQ(guest().peek8(kPattern), 254u);
    tick();
    EXPECT_EQ(voice_log(), std::vector<std::string>{});
    EXPECT_EQ(guest().peek8(kRow), 1u) << "the row still moves on";
}

TEST_F(Music, RowTickDrivesTheVoice) {
    fake_voices();
    using P = s3m::Pattern;
    const struct {
        const char* what;
        std::string entry;
        std::vector<std::string> want;
        uint8_t note_on;  // the channel's note-on byte after the tick
        uint8_t new_inst;  // and its new-instrument byte
    } cases[] = {
        {"an instrument alone restarts at the current period", P::entry(0, 255, 1), {"vol 0 40", "stop 0", "frq 0 500", "play 0 1"}, 0, 1},
        {"a note starts with its octave's period", P::entry(0, 0x30, 1, 50), {"vol 0 50", "stop 0", "frq 0 3424", "play 0 1"}, 1, 1},
        {"note off stops", P::entry(0, 254, 0), {"vol 0 7", "stop 0"}, 0, 0},
        {"note off with an instrument restarts", P::entry(0, 254, 1), {"vol 0 40", "stop 0", "frq 0 500", "play 0 1"}, 0, 1},
        {"G with a note only sets the target", P::entry(0, 0x40, 0, -1, 7, 5), {"vol 0 40"}, 0, 0},
        {"volume 0 is not sent", P::entry(0, 0x40, 1, 0), {"stop 0", "frq 0 1712", "play 0 1"}, 1, 1},
        {"an instrument past the table is none", P::entry(0, 255, 120), {"vol 0 7"}, 0, 0},
        {"S8 sets the pan", P::entry(0, -1, 0, -1, 19, 0x85), {"vol 0 7", "pan 0 5"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        song(c.entry);
        guest().poke16(channel(0) + kChPeriod, 500);
        guest().poke8(channel(0) + kChInstrument, 1);
        guest().poke8(channel(0) + kChVolume, 7);
        guest().poke8(channel(0) + kChNoteOn, 0x77);
        tick();
        EXPECT_EQ(voice_log(), c.want);
        EXPECT_EQ(guest().peek8(channel(0) + kChNoteOn), c.note_on);
        EXPECT_EQ(guest().peek8(channel(0) + kChNewInstrument), c.new_inst);
        if (c.entry == P::entry(0, 0x40, 0, -1, 7, 5)) {
            EXPECT_EQ(guest().peek16(channel(0) + kChPortaTarget), 1712u);
        }
    }
    EXPECT_EQ(guest().peek8(kPans), 5u);
    tick();
    EXPECT_EQ(voice_log(), (std::vector<std::string>{"vol 0 7", "pan 0 5", "vol 0 7", "frq 0 500"}));
}

TEST_F(Music, PositionMoves) {
    fake_voices();
    using P = s3m::Pattern;
    const struct {
        const char* what;
        std::vector<uint8_t> orders;
        uint8_t order, row;
        int command, info;
        uint32_t order_after, row_after, pattern_after, state_after;
    } cases[] = {
        {"entries above 99 are passed over", {0, 100, 1, 255}, 0, 63, -1, 0, 2, 0, 1, 0},
        {"an entry of 99 is a pattern", {0, 99, 1, 255}, 0, 63, -1, 0, 1, 0, 99, 0},
        {"B to an entry of 99 plays it", {0, 1, 99, 255}, 0, 5, 2, 2, 2, 0, 99, 0},
        {"C goes to row 0 of the next entry", {0, 0, 0, 1, 255}, 2, 10, 3, 0x20, 3, 0, 1, 0},
        {"B to a 254 entry goes to the next pattern", {0, 254, 1, 255}, 0, 5, 2, 1, 2, 0, 1, 0},
        {"B to a 254 entry before the last goes to the last", {0, 0, 254, 1}, 0, 5, 2, 2, 3, 0, 1, 0},
        {"B past the list restarts", {0, 1, 255}, 0, 5, 2, 7, 0, 0, 0, 1},
        {"B to the order count restarts", {0, 1, 255}, 0, 5, 2, 3, 0, 0, 0, 1},
        {"B to the last entry plays it", {0, 0, 1}, 0, 5, 2, 2, 2, 0, 1, 0},
        {"B to entry 0 plays it", {1, 0, 0, 255}, 2, 10, 2, 0, 0, 0, 1, 0},
        {"B past the last pattern wraps to entry 0", {1, 254, 255}, 0, 5, 2, 1, 0, 0, 1, 0},
        {"the list's end restarts", {0, 1, 255}, 1, 63, -1, 0, 0, 0, 0, 1},
        {"a list without 255 restarts after its last entry", {0, 1}, 1, 63, -1, 0, 0, 0, 0, 1},
        {"254 entries are passed over", {0, 254, 254, 1, 255}, 0, 63, -1, 0, 3, 0, 1, 0},
        {"a plain row moves on", {0, 255}, 0, 10, -1, 0, 0, 11, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> rows(64);
        if (c.command >= 0) rows[c.row] = P::entry(0, -1, 0, -1, c.command, c.info);
        s3m::Module m;
        m.orders = c.orders;
        m.patterns = {P{rows}, P{rows}};
        // No entry of an earlier case may answer for this one: past its
        // own entries the table reads 0, a pattern number.
        for (uint32_t i = 0; i < 256; ++i) guest().poke8(kOrders + i, 0);
        ASSERT_TRUE(load(m));
        guest().poke16(kState, 0);
        guest().poke8(kOrder, c.order);
        guest().poke8(kRow, c.row);
        guest().poke8(kPattern, c.orders[c.order]);
        tick();
        EXPECT_EQ(guest().peek8(kOrder), c.order_after);
        EXPECT_EQ(guest().peek8(kRow), c.row_after);
        EXPECT_EQ(guest().peek8(kPattern), c.pattern_after);
        EXPECT_EQ(guest().peek16(kState), c.state_after);
    }
}

// A B jump into a list in which no entry names a pattern (markers only)
// ends the song's pass after one round of the list: the player restarts
// from the top instead of searching for ever.
TEST_F(Music, AJumpIntoAListWithoutAPatternRestartsTheSong) {
    fake_voices();
    RUN_GUARDED([this](boot_test::Checks& c) {
        using P = s3m::Pattern;
        std::vector<std::string> rows(64);
        rows[5] = P::entry(0, -1, 0, -1, 2, 1);
        s3m::Module m;
        m.orders = {0, 255};
        m.patterns = {P{rows}};
        CHECK_THAT(c, load(m));
        guest().poke8(kOrders, 254);  // the only pattern entry becomes a marker
        guest().poke16(kState, 0);
        guest().poke8(kOrder, 0);
        guest().poke8(kRow, 5);
        guest().poke8(kPattern, 0);
        tick();
        CHECK_THAT(c, guest().peek8(kOrder) == 0);
        CHECK_THAT(c, guest().peek8(kRow) == 0);
        CHECK_THAT(c, guest().peek8(kPattern) == 254);
        CHECK_THAT(c, guest().peek16(kState) == 1);
    });
}

// Moving on through markers in a list whose count runs past the 256-entry
// table stops at the table's end: the song restarts from the top rather than
// take the byte after the table (here channel 0's semitone) for a pattern.
TEST_F(Music, MovingOnStopsAtTheEndOfTheOrderTable) {
    fake_voices();
    s3m::Module m;
    m.orders = {1, 255};
    m.patterns = {s3m::Pattern{}, s3m::Pattern{}};
    ASSERT_TRUE(load(m));
    for (uint32_t i = 1; i < 256; ++i) guest().poke8(kOrders + i, 254);
    guest().poke16(kOrderCount, 300);
    guest().poke16(kState, 0);
    guest().poke8(kOrder, 0);
    guest().poke8(kRow, 63);
    guest().poke8(kPattern, 1);
    tick();
    ASSERT_LE(guest().peek8(kOrders + 256), 99u);
    EXPECT_EQ(guest().peek16(kState), 1u) << "restarted";
    EXPECT_EQ(guest().peek8(kOrder), 0u);
    EXPECT_EQ(guest().peek8(kPattern), 1u);
}

// S commands set the channel's counters on the row tick: SDx the note
// delay, SCx the note cut, each to x and only its own.
TEST_F(Music, SCommandsSetTheDelayAndCutCounts) {
    fake_voices();
    using P = s3m::Pattern;
    constexpr uint32_t kChCutCount = 24, kChDelayCount = 25;
    const struct {
        int info;
        uint32_t cut, delay;
    } cases[] = {{0xd3, 0x77, 3}, {0xdf, 0x77, 15}, {0xc5, 5, 0x77}, {0xe3, 0x77, 0x77}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.info);
        song(P::entry(0, -1, 0, -1, 19, k.info), 6);
        guest().poke8(channel(0) + kChCutCount, 0x77);
        guest().poke8(channel(0) + kChDelayCount, 0x77);
        tick();
        EXPECT_EQ(guest().peek8(channel(0) + kChCutCount), k.cut);
        EXPECT_EQ(guest().peek8(channel(0) + kChDelayCount), k.delay);
    }
}

TEST_F(Music, Effects) {
    fake_voices();
    using P = s3m::Pattern;
    enum Watch { kVolumes, kPeriods, kRestarts, kStops };
    const struct {
        const char* what;
        std::string entry;
        uint8_t speed;
        Watch watch;
        std::vector<uint32_t> want;
        uint32_t memory = 0;  // slide memory planted before the row
        uint16_t start = 1000;  // the period before the row
    } cases[] = {
        {"D 0x05 wraps below 0 to 0", P::entry(0, -1, 0, 3, 4, 0x05), 6, kVolumes, {0, 0, 0, 0, 0}},
        {"D 0x80 clamps at 64", P::entry(0, -1, 0, 60, 4, 0x80), 6, kVolumes, {64, 64, 64, 64, 64}},
        {"D 0x3F fine up on tick 2", P::entry(0, -1, 0, 10, 4, 0x3f), 6, kVolumes, {10, 13, 13, 13, 13}},
        {"D 0xF3 fine down on tick 2", P::entry(0, -1, 0, 10, 4, 0xf3), 6, kVolumes, {10, 7, 7, 7, 7}},
        {"D 0x3F never at speed 2", P::entry(0, -1, 0, 10, 4, 0x3f), 2, kVolumes, {10}},
        {"D 0 reuses the last parameter", P::entry(0, -1, 0, 20, 4, 0), 3, kVolumes, {18, 16}, 0x02},
        {"E 0xF2", P::entry(0, -1, 0, -1, 5, 0xf2), 4, kPeriods, {1000, 1008, 1008}},
        {"E 0xE2", P::entry(0, -1, 0, -1, 5, 0xe2), 4, kPeriods, {1000, 1002, 1002}},
        {"E 0x12", P::entry(0, -1, 0, -1, 5, 0x12), 4, kPeriods, {1072, 1144, 1216}},
        {"F 0x12", P::entry(0, -1, 0, -1, 6, 0x12), 4, kPeriods, {928, 856, 784}},
        {"G 1,000 to 1,030", P::entry(0, 0x00, 0, -1, 7, 5), 5, kPeriods, {1020, 1030, 1030, 1030}},
        {"G 1,060 down to 1,030", P::entry(0, 0x00, 0, -1, 7, 5), 5, kPeriods, {1040, 1030, 1030, 1030}, 0, 1060},
        {"H 0 leaves the period", P::entry(0, -1, 0, -1, 8, 0), 3, kPeriods, {1000, 1000}},
        {"Q 0x03 restarts on the third in-row tick", P::entry(0, -1, 0, -1, 17, 3), 6, kRestarts, {3}},
        {"SC 0x02 cuts on the second", P::entry(0, -1, 0, -1, 19, 0xc2), 6, kStops, {2}},
        {"SC 0x00 wraps and never cuts", P::entry(0, -1, 0, -1, 19, 0xc0), 6, kStops, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        song(c.entry, c.speed);
        guest().poke16(record(1) + 20, 1030);  // semitone 0 of octave 0
        guest().poke16(channel(0) + kChPeriod, c.start);
        guest().poke8(channel(0) + kChInstrument, 1);
        guest().poke8(channel(0) + kChSlideMemory, static_cast<uint8_t>(c.memory));
        guest().poke8(channel(0) + kChVibratoParam, 0);
        tick();
        std::vector<uint32_t> got;
        for (uint32_t t = 1; t < c.speed; ++t) {
            bed.clear_log();
            tick();
            for (const CallRecord& r : bed.log()) {
                if (r.kind != CallRecord::Kind::Guest || r.r(3) != 0) continue;
                if ((c.watch == kVolumes && r.addr == kVoiceLayer[3]) || (c.watch == kPeriods && r.addr == kVoiceLayer[2]))
                    got.push_back(r.r(4));
                if ((c.watch == kRestarts && r.addr == kVoiceLayer[0]) || (c.watch == kStops && r.addr == kVoiceLayer[1]))
                    got.push_back(t);
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

// Q stops the voice and starts the channel's instrument again each time
// its count reaches the parameter, then counts again from 0; the
// instrument byte goes to the voice as it stands, named record or not.
TEST_F(Music, RetrigStopsAndRestartsEveryParameterTicks) {
    fake_voices();
    constexpr uint32_t kChRetrigCount = 23;
    const struct {
        int info;
        uint8_t instrument;
        std::vector<uint32_t> restarts;
    } cases[] = {{0x03, 1, {3, 6}}, {0x01, 7, {1, 2, 3, 4, 5, 6, 7}}, {0x04, 120, {4}}, {0x08, 1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        song(s3m::Pattern::entry(0, -1, 0, -1, 17, c.info), 8);
        tick();
        guest().poke8(channel(0) + kChInstrument, c.instrument);
        std::vector<uint32_t> restarts;
        for (uint32_t t = 1; t < 8; ++t) {
            bed.clear_log();
            tick();
            std::vector<std::string> starts;  // the stops and plays of the tick
            for (const std::string& v : voice_log())
                if (v.rfind("stop", 0) == 0 || v.rfind("play", 0) == 0) starts.push_back(v);
            if (starts.empty()) continue;
            EXPECT_EQ(starts, (std::vector<std::string>{"stop 0", "play 0 " + std::to_string(c.instrument)})) << t;
            EXPECT_EQ(guest().peek8(channel(0) + kChRetrigCount), 0u) << t;
            restarts.push_back(t);
        }
        EXPECT_EQ(restarts, c.restarts);
    }
}

// K and L run two effects on each in-row tick (the slide and the vibrato,
// the slide and the tone portamento) from the memories earlier rows left,
// H the vibrato alone;
// A, T and V set the speed, the tempo and the volume scale on the row tick.
TEST_F(Music, TwoEffectCommandsAndTheSongWideOnes) {
    fake_voices();
    using P = s3m::Pattern;
    for (uint32_t i = 0; i < 31; ++i) guest().poke8(0x2d2440 + i, static_cast<uint8_t>(3 * i + 5));
    const struct {
        const char* what;
        int command;
        std::vector<uint32_t> volumes, periods;
    } two[] = {
        // Table bytes 5 and 8 with parameter 0x13: offsets 7 and 4 around 1,000.
        {"K slides and vibrates", 11, {18, 16}, {1007, 1004}},
        {"L slides and slides the period to 1,030 by 20", 12, {18, 16}, {1020, 1030}},
        {"H only vibrates", 8, {20, 20}, {1007, 1004}},
    };
    for (const auto& c : two) {
        SCOPED_TRACE(c.what);
        song(P::entry(0, -1, 0, -1, c.command, 0), 3);
        const uint32_t ch = channel(0);
        guest().poke16(ch + kChPeriod, 1000);
        guest().poke16(ch + 4, 1000);  // base period
        guest().poke8(ch + kChVolume, 20);
        guest().poke8(ch + kChSlideMemory, 0x02);
        guest().poke8(ch + kChVibratoParam, 0x13);
        guest().poke8(ch + kChVibratoParam + 1, 0);  // vibrato position
        guest().poke8(ch + 16, 5);                   // tone portamento speed
        guest().poke16(ch + kChPortaTarget, 1030);
        tick();
        std::vector<uint32_t> volumes, periods;
        for (int t = 1; t < 3; ++t) {
            bed.clear_log();
            tick();
            for (const CallRecord& r : bed.log()) {
                if (r.kind != CallRecord::Kind::Guest || r.r(3) != 0) continue;
                if (r.addr == kVoiceLayer[3]) volumes.push_back(r.r(4));
                if (r.addr == kVoiceLayer[2]) periods.push_back(r.r(4));
            }
        }
        EXPECT_EQ(volumes, c.volumes);
        EXPECT_EQ(periods, c.periods);
    }

    constexpr uint32_t kTempo = 0x2dc40f, kVolumeScale = 0x2dc340;
    const struct {
        const char* what;
        int command, info;
        uint32_t speed, tempo;
        float scale;
    } song_wide[] = {
        {"A sets the speed", 1, 3, 3, 0, -1.0f},
        {"T sets the tempo", 20, 0x7d, 6, 0x7d, -1.0f},
        {"V 64 is a volume scale of 1", 22, 64, 6, 0, 1.0f},
        {"V 63 is 0", 22, 63, 6, 0, 0.0f},
        {"V 0xC0 is 3", 22, 0xc0, 6, 0, 3.0f},
    };
    for (const auto& c : song_wide) {
        SCOPED_TRACE(c.what);
        song(P::entry(0, -1, 0, -1, c.command, c.info), 6);
        guest().poke8(kTempo, 0);
        guest().poke_f32(kVolumeScale, -1.0f);
        tick();
        EXPECT_EQ(guest().peek8(kSpeed), c.speed);
        EXPECT_EQ(guest().peek8(kTempo), c.tempo);
        EXPECT_EQ(guest().peek_f32(kVolumeScale), c.scale);
    }
}

// The vibrato's flag is a channel's own: a channel after a vibrating one
// keeps its period and takes it as its base.
TEST_F(Music, AVibratoLeavesTheNextChannelsPeriodAlone) {
    fake_voices();
    for (uint32_t i = 0; i < 31; ++i) guest().poke8(0x2d2440 + i, static_cast<uint8_t>(3 * i + 5));
    song(s3m::Pattern::entry(0, -1, 0, -1, 8, 0) + s3m::Pattern::entry(1), 3);  // H on channel 0, 1 plain
    ASSERT_EQ(guest().peek16(kLastChannel), 1u);
    tick();
    guest().poke16(channel(0) + kChPeriod, 1000);
    guest().poke16(channel(0) + 4, 1000);  // base period
    guest().poke8(channel(0) + kChVibratoParam, 0x13);
    guest().poke8(channel(0) + kChVibratoParam + 1, 0);
    guest().poke16(channel(1) + kChPeriod, 1500);
    guest().poke16(channel(1) + 4, 1400);
    tick();
    EXPECT_EQ(guest().peek16(channel(0) + kChPeriod), 1000u) << "channel 0 back at its base";
    EXPECT_EQ(guest().peek16(channel(1) + kChPeriod), 1500u);
    EXPECT_EQ(guest().peek16(channel(1) + 4), 1500u);
}

// A row of a pattern number that names no block is no row: the row tick
// reads no cells (here, the bytes where row 1 of a block at 0 would lie).
TEST_F(Music, APatternWithoutABlockPlaysNoCells) {
    fake_voices();
    song(s3m::Pattern::entry(0, -1, 0, -1, 4, 0), 3);
    guest().poke8(kPattern, 5);  // the song has patterns 0 and 1
    ASSERT_EQ(guest().peek32(kPatterns + 4 * 5), 0u);
    guest().poke8(kRow, 1);
    guest().poke8(192 + 3, 4);     // command D in row 1's first cell
    guest().poke8(192 + 5, 0x21);  // its info
    guest().poke8(channel(0) + 12, 0x55);  // the channel's command
    tick();
    EXPECT_EQ(guest().peek8(channel(0) + 12), 0x55u);

    // A number past the 99 patterns names no block either, though the word
    // where its block would be (the order list's first) holds a good one.
    guest().poke8(kPattern, 100);
    guest().poke32(kPatterns + 4 * 100, guest().peek32(kPatterns));
    guest().poke8(kRow, 0);  // row 0 of pattern 0 has command D
    guest().poke8(kTick, guest().peek8(kSpeed));  // the next tick is a row tick
    tick();
    ASSERT_EQ(guest().peek8(kTick), 1u);
    EXPECT_EQ(guest().peek8(channel(0) + 12), 0x55u);
}

TEST_F(Music, VibratoPositionsPastTheFirstHalf) {
    // Table byte i = 3i + 5 over its 31 entries; the byte after it must
    // never be read (positions wrap mod 31). From position 32 on the
    // period goes below its base; past 63 the position restarts at 0.
    for (uint32_t i = 0; i < 31; ++i) guest().poke8(0x2d2440 + i, static_cast<uint8_t>(3 * i + 5));
    guest().poke8(0x2d2440 + 31, 0xff);
    const struct {
        uint8_t pos, param;
        uint16_t period;
        uint8_t pos_after;
    } cases[] = {
        {0, 0x12, 1005, 1},    // table byte 5
        {30, 0x14, 1006, 31},  // the last entry, still above the base
        {31, 0x14, 998, 32},   // entry 0 again, now below the base
        {60, 0x35, 994, 63},   // 63 stays
        {62, 0x24, 998, 0},    // 64 restarts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pos));
        guest().poke8(0x2dc40c, 0);
        guest().poke16(channel(3) + 4, 1000);  // base period
        guest().poke16(channel(3) + kChPeriod, 1234);
        guest().poke8(channel(3) + kChVibratoParam, c.param);
        guest().poke8(channel(3) + kChVibratoParam + 1, c.pos);
        bed.call(0x2cad4c, {3});
        EXPECT_EQ(guest().peek16(channel(3) + kChPeriod), c.period);
        EXPECT_EQ(guest().peek8(channel(3) + kChVibratoParam + 1), c.pos_after);
        EXPECT_EQ(guest().peek16(channel(3) + 4), 1000u);
        EXPECT_EQ(guest().peek8(0x2dc40c), 1u);  // the vibrato flag
    }
}

// ---- the scale controls -------------------------------------------------------------

// Tempo, pitch and volume take f1 only within the image's bounds (0.25 to 4,
// both kept); a new volume sets every played channel's pan again. The bed's
// call fails the test when the stack pointer or a callee-saved register
// comes back changed.
TEST_F(Music, ScaleControlsKeepTheirBoundsAndVolumeSetsThePans) {
    fake_voices();
    constexpr uint32_t kChangeTempo = 0x2cc3d4, kChangePitch = 0x2cc424, kChangeVolume = 0x2cc474;
    constexpr uint32_t kVolumeScale = 0x2dc340, kPitchScale = 0x2dc344, kTempoScale = 0x2dc348;
    guest().poke16(kLastChannel, 2);
    const uint8_t pans[] = {5, 9, 13, 77};
    for (uint32_t ch = 0; ch < 4; ++ch) guest().poke8(kPans + ch, pans[ch]);
    const struct {
        uint32_t fn, field;
    } controls[] = {{kChangeTempo, kTempoScale}, {kChangePitch, kPitchScale}, {kChangeVolume, kVolumeScale}};
    const struct {
        float value;
        bool taken;
    } values[] = {{0.25f, true}, {4.0f, true}, {1.5f, true}, {0.2499f, false}, {4.001f, false}};
    for (const auto& c : controls) {
        for (const auto& v : values) {
            SCOPED_TRACE(testing::Message() << std::hex << c.fn << " " << v.value);
            guest().poke_f32(c.field, 2.0f);
            bed.clear_log();
            bed.call(c.fn, {}, {v.value});
            EXPECT_EQ(guest().peek_f32(c.field), v.taken ? v.value : 2.0f);
            const bool pans_set = v.taken && c.fn == kChangeVolume;
            const std::vector<std::string> want_pans = {"pan 0 5", "pan 1 9", "pan 2 13"};
            EXPECT_EQ(voice_log(), pans_set ? want_pans : std::vector<std::string>{});
        }
    }
}

// Start, pause and fast forward called on this thread: what each leaves in
// the player record (the bed's call also checks the stack pointer and the
// callee-saved registers of each).
TEST_F(Music, StartPauseAndFastForwardMoveThePosition) {
    fake_voices();
    s3m::Module m;
    m.speed = 4;
    m.orders = {0, 1, 255};
    m.patterns = {s3m::Pattern{}, s3m::Pattern{}};
    ASSERT_TRUE(load(m)) << bed.printed();
    guest().poke8(kSpeed, 9);
    guest().poke8(kOrder, 1);
    guest().poke8(kRow, 30);
    bed.call(kPlayStart);
    EXPECT_EQ(guest().peek16(kState), 0u);
    EXPECT_EQ(guest().peek8(kSpeed), 4u) << "the header's speed";
    EXPECT_EQ(guest().peek8(kOrder) + guest().peek8(kRow) + guest().peek8(kPattern), 0u) << "from the start";
    bed.call(kPause);
    EXPECT_EQ(guest().peek16(kState), 99u);
    bed.call(kPause);
    EXPECT_EQ(guest().peek16(kState), 0u);
    // Past row 63 of the first entry, fast forward goes to the next one.
    guest().poke8(kRow, 63);
    bed.call(kFastForward);
    EXPECT_EQ(guest().peek8(kOrder), 1u);
    EXPECT_EQ(guest().peek8(kPattern), 1u);
    EXPECT_EQ(guest().peek8(kRow), 0u);
    EXPECT_EQ(guest().peek16(kState), 0u);

    // The teardown frees each pattern block once; with no live thread it
    // asks no thread to stop.
    std::vector<uint32_t> blocks;
    for (uint32_t p = 0; p < 2; ++p) blocks.push_back(guest().peek32(kPatterns + 4 * p));
    guest().poke32(kThread, 0);
    bed.fake(0x2ce1c4);  // the voices' own teardown, which frees their memory
    bed.clear_log();
    bed.call(0x2cc354);
    std::vector<uint32_t> freed;
    for (const CallRecord& r : bed.selectors(1, 3)) freed.push_back(r.r(3));
    EXPECT_EQ(freed, blocks);
    EXPECT_EQ(guest().peek16(kState), 0u) << "no stop request without a thread";

    // A live thread is asked to stop, and gone, before the first block is freed.
    guest().poke32(kThread, 0x4444);
    uint32_t lookups = 0;
    bed.kernel(34, [&](PPCContext* c) { return c->r[3] == 0x4444u && lookups++ == 0 ? 0x3f0000u : 0u; });
    bed.clear_log();
    bed.call(0x2cc354);
    bed.default_kernel(34);
    EXPECT_EQ(lookups, 2u);
    EXPECT_EQ(guest().peek16(kState), 2u) << "stopping";
    const auto& log = bed.log();
    const auto first_free = std::find_if(log.begin(), log.end(), [](const CallRecord& r) {
        return r.kind == CallRecord::Kind::Selector && r.folio == 1 && r.ordinal == 3;
    });
    ASSERT_NE(first_free, log.end());
    EXPECT_EQ(std::count_if(log.begin(), first_free, [](const CallRecord& r) {
                  return r.kind == CallRecord::Kind::Selector && r.folio == 1 && r.ordinal == 34;
              }),
              2);
}

// A module file that ends inside its header leaves the rest of the header
// cleared, not as an earlier song left it, and every load starts from the
// image's tempo and pitch scales whatever the controls set before.
TEST_F(Music, ALoadStartsFromAClearedHeaderAndTheImageScales) {
    fake_voices();
    constexpr uint32_t kHeader = 0x2dc358, kPitchScale = 0x2dc344, kTempoScale = 0x2dc348;
    for (uint32_t a = kHeader + 40; a < kHeader + 96; ++a) guest().poke8(a, 0x5a);
    for (uint32_t scale : {kPitchScale, kTempoScale}) guest().poke_f32(scale, 2.5f);
    load_bytes(s3m::Module{}.bytes().substr(0, 40));
    EXPECT_TRUE(guest().all_zero(kHeader + 40, 56)) << "global volume, speed and tempo among them";
    for (uint32_t scale : {kPitchScale, kTempoScale}) EXPECT_EQ(guest().peek_f32(scale), 1.0f) << std::hex << scale;
}

// Each tick's wake time is the audio clock's reading plus the tick length
// base less the song's tempo times the tempo scale.
TEST_F(Music, TheWakeTimeFollowsTheClockTheTempoAndItsScale) {
    for (uint32_t a : kVoiceLayer) bed.fake(a);
    constexpr uint32_t kTempo = 0x2dc40f, kTempoScale = 0x2dc348;
    uint32_t clock = 0;
    bed.kernel(119, [&](PPCContext* c) { return c->r[3] == 1034 ? clock = 0x4021u : 0x4013u; });
    bed.selector(6, 71, [&](PPCContext* c) {  // ReadAudioClock
        if (c->r[3] == clock) wr32(c, c->r[4], 1000);
        return 0u;
    });
    std::vector<uint32_t> wakes;
    bed.selector(6, 24, [&](PPCContext* c) {  // SleepUntilAudioTime
        wakes.push_back(c->r[5]);
        return 0u;
    });
    bed.fake(kDoNextTick, [](PPCContext* c) { wr16(c, kState, 2); });
    const struct {
        float scale;
        uint32_t wake;
    } cases[] = {{1.0f, 1000 + 130 - 100}, {0.5f, 1000 + 130 - 50}, {0.25f, 1000 + 130 - 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        wakes.clear();
        guest().poke8(kTempo, 100);
        guest().poke_f32(kTempoScale, c.scale);
        guest().poke16(kState, 0);
        bed.run(kInnerLoop);
        EXPECT_EQ(wakes, (std::vector<uint32_t>{c.wake}));
    }
}

// The player loop sets its clock's rate, and a restart asked of it plays
// from the top: the first order entry's pattern at row 0.
TEST_F(Music, TheLoopSetsItsClockRateAndARestartGoesToTheTop) {
    for (uint32_t a : kVoiceLayer) bed.fake(a);
    bed.selector(6, 24, [](PPCContext*) { return 0u; });  // SleepUntilAudioTime
    std::vector<uint32_t> at_tick;
    bed.fake(kDoNextTick, [&](PPCContext* c) {
        at_tick = {rd8(c, kOrder), rd8(c, kRow), rd8(c, kPattern), rd16(c, kState), rd8(c, kSpeed), rd8(c, kTick)};
        wr16(c, kState, 2);  // stopping: the loop ends
    });
    constexpr uint32_t kHeaderSpeed = 0x2dc358 + 0x31;
    guest().poke8(kHeaderSpeed, 4);  // the song's speed, which the first row's tick count takes
    guest().poke8(kTick, 0x77);
    guest().poke8(kOrders, 7);
    guest().poke8(kOrder, 5);
    guest().poke8(kRow, 9);
    guest().poke8(kPattern, 3);
    guest().poke16(kState, 1);
    bed.run(kInnerLoop);
    EXPECT_EQ(at_tick, (std::vector<uint32_t>{0, 0, 7, 0, 4, 4}));
    const auto rates = bed.selectors(6, 56);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].f1, 240.0f);
    EXPECT_TRUE(bed.selectors(1, 309).empty()) << bed.printed();

    // Any positive item is a cue to play on, the smallest included; a
    // refused one ends the loop before it ticks.
    for (const uint32_t cue : {1u, 0u}) {
        SCOPED_TRACE(cue);
        bed.kernel(119, [cue](PPCContext* c) { return c->r[3] == 1029 ? cue : 0x4013u; });
        guest().poke16(kState, 1);
        at_tick.clear();
        bed.run(kInnerLoop);
        EXPECT_EQ(at_tick.empty(), cue == 0);
    }
}

// A stop asked of the loop stops every channel's voice up to the last one
// before the loop returns, whether it comes while playing or while idle.
TEST_F(Music, AStopEndsTheLoopWithEveryVoiceStopped) {
    for (uint32_t a : kVoiceLayer) bed.fake(a);
    bed.fake(kDoNextTick, [](PPCContext* c) { wr16(c, kState, 2); });
    bed.selector(6, 24, [](PPCContext* c) {  // SleepUntilAudioTime
        wr16(c, kState, 2);
        return 0u;
    });
    for (const uint16_t from : {uint16_t{0}, uint16_t{99}}) {
        SCOPED_TRACE(from);
        bed.clear_log();
        guest().poke16(kLastChannel, 2);
        guest().poke16(kState, from);
        const RunResult r = bed.run(kInnerLoop);
        ASSERT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(voice_log(), (std::vector<std::string>{"stop 0", "stop 1", "stop 2"}));
    }
}

// The memory check gives the heap's free pages back, then takes its
// figures into its own frame.
TEST_F(Music, MemCheckScavengesThenTakesTheFigures) {
    bed.call(0x2c9cfc);
    std::vector<std::string> calls;
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Selector)
            calls.push_back(std::to_string(r.folio) + ":" + std::to_string(r.ordinal) + "@" + std::to_string(r.pc));
    EXPECT_EQ(calls, (std::vector<std::string>{"1:17@" + std::to_string(0x9d0c), "1:16@" + std::to_string(0x9d1c)}));
    const auto info = bed.selectors(1, 16);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].r(4), 28u);
}

// Setting up the instruments gives back the header block it reads each
// one through.
TEST_F(Music, InstrumentSetupGivesItsHeaderBlockBack) {
    fake_voices();
    s3m::Module m;
    m.orders = {0, 255};
    m.patterns = {s3m::Pattern{}};
    ASSERT_TRUE(load(m)) << bed.printed();
    const int32_t blocks = m2_guest_heap_live_blocks();
    bed.call(0x2c9d2c);  // SetupS3MInstruments again
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
}

// Rewind and fast forward move the whole position (row, order entry and
// its pattern) and make the next tick read a row; past an end of the order
// list they skip the entries that name no pattern, and running off the
// list asks for a restart from the first entry.
TEST_F(Music, RewindAndFastForwardStepOverTheOrderList) {
    fake_voices();
    using P = s3m::Pattern;
    s3m::Module m;
    m.speed = 3;
    m.orders = {0, 1, 254, 2, 255, 1};
    m.patterns = {P{}, P{}, P{}};
    ASSERT_TRUE(load(m)) << bed.printed();
    const struct {
        const char* what;
        uint32_t fn;
        uint8_t order, row;
        uint8_t want_order, want_row, want_pattern;
        uint16_t want_state;
    } cases[] = {
        {"rewind within a pattern", kRewind, 3, 10, 3, 8, 2, 0},
        {"rewind from row 2", kRewind, 1, 2, 1, 0, 1, 0},
        {"rewind from row 1", kRewind, 1, 1, 1, 0, 1, 0},
        {"rewind over a marker", kRewind, 3, 0, 1, 63, 1, 0},
        {"rewind to the previous entry", kRewind, 1, 0, 0, 63, 0, 0},
        {"rewind stopped by the list's end", kRewind, 5, 0, 0, 63, 0, 1},
        {"fast forward within a pattern", kFastForward, 1, 62, 1, 63, 1, 0},
        {"fast forward over a marker", kFastForward, 1, 63, 3, 0, 2, 0},
        {"fast forward to the next entry", kFastForward, 0, 63, 1, 0, 1, 0},
        {"fast forward off the song", kFastForward, 3, 63, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        guest().poke16(kState, 0);
        guest().poke8(kTick, 0);
        guest().poke8(kOrder, c.order);
        guest().poke8(kPattern, m.orders[c.order]);
        guest().poke8(kRow, c.row);
        bed.call(c.fn);
        EXPECT_EQ(guest().peek8(kOrder), c.want_order);
        EXPECT_EQ(guest().peek8(kRow), c.want_row);
        EXPECT_EQ(guest().peek8(kPattern), c.want_pattern);
        EXPECT_EQ(guest().peek16(kState), c.want_state);
        EXPECT_EQ(guest().peek8(kTick), 3u) << "the next tick reads a row";
    }
    // Entries above 99 name no pattern: a rewind steps over 100 and plays 99.
    for (const uint8_t entry : {100, 99}) {
        guest().poke8(kOrders + 2, entry);
        guest().poke8(kOrder, 3);
        guest().poke8(kRow, 0);
        bed.call(kRewind);
        EXPECT_EQ(guest().peek8(kOrder), entry == 100 ? 1u : 2u) << int{entry};
        EXPECT_EQ(guest().peek8(kPattern), entry == 100 ? 1u : 99u) << int{entry};
    }
    // Past order 255 the search wraps to entry 0 and looks at all 256: the
    // only pattern, in the last entry, is found.
    for (uint32_t i = 0; i < 255; ++i) guest().poke8(kOrders + i, 254);
    guest().poke8(kOrders + 255, 1);
    guest().poke16(kOrderCount, 256);
    guest().poke16(kState, 0);
    guest().poke8(kOrder, 255);
    guest().poke8(kRow, 63);
    bed.call(kFastForward);
    EXPECT_EQ(guest().peek8(kOrder), 255u);
    EXPECT_EQ(guest().peek8(kPattern), 1u);
    EXPECT_EQ(guest().peek16(kState), 0u);
}

// ---- the printouts --------------------------------------------------------------------

// The module's summary and its sample list, through formats planted at the
// image's addresses: every field of the header and of a sample record
// reaches its line (the loop end through the caller's stack), an empty
// record shows its name only when it has one.
// The game's queries of the playing song: a flash on every eighth row up to
// row 56, a big flash (the pattern) on row 0; a channel's volume and period
// while it sounds (a note on, a new instrument, or an instrument flagged
// playing), 0 and 0 for a silent channel, a channel past the played ones or
// an instrument past the table; the first sounding channel of an instrument.
TEST_F(Music, FlashAndVoiceQueriesAnswerFromThePlayerRecord) {
    constexpr uint32_t kGetBigFlash = 0x2cc7dc, kGetInst = 0x2cc904;
    constexpr uint32_t kNoteOn = 8, kNewInstrument = 9, kInstFlags = 17;
    constexpr uint32_t kPeriodOut = 0x3c0100, kVolumeOut = 0x3c0102;
    const struct {
        uint8_t row;
        uint32_t flash;
    } rows[] = {{0, 0}, {8, 8}, {56, 56}, {7, 0xffffffff}, {57, 0xffffffff}, {64, 0xffffffff}};
    guest().poke8(kPattern, 5);
    for (const auto& r : rows) {
        guest().poke8(kRow, r.row);
        EXPECT_EQ(bed.call(kGetFlash), r.flash) << int(r.row);
        EXPECT_EQ(bed.call(kGetBigFlash), r.row == 0 ? 5u : 0xffffffffu) << int(r.row);
    }

    auto voice = [&](uint32_t fn, uint32_t r3) {
        guest().poke16(kPeriodOut, 0xeeee);
        guest().poke16(kVolumeOut, 0xeeee);
        bed.call(fn, {r3, kPeriodOut, kVolumeOut});
        return std::pair<uint32_t, uint32_t>{guest().peek16(kPeriodOut), guest().peek16(kVolumeOut)};
    };
    using Answer = std::pair<uint32_t, uint32_t>;
    auto set_channel = [&](uint32_t ch, uint8_t inst, uint8_t note_on, uint8_t new_inst, uint16_t period,
                           uint8_t volume) {
        guest().poke8(channel(ch) + kChInstrument, inst);
        guest().poke8(channel(ch) + kNoteOn, note_on);
        guest().poke8(channel(ch) + kNewInstrument, new_inst);
        guest().poke16(channel(ch) + kChPeriod, period);
        guest().poke8(channel(ch) + kChVolume, volume);
    };
    for (uint32_t ch = 0; ch < 20; ++ch) set_channel(ch, 0, 0, 0, 0, 0);
    guest().poke8(record(4) + kInstFlags, 0);
    guest().poke8(record(98) + kInstFlags, 0);
    set_channel(3, 4, 1, 0, 0x1234, 40);
    set_channel(19, 98, 0, 1, 0x0456, 63);
    EXPECT_EQ(voice(kGetVoice, 3), Answer(0x1234, 40));
    EXPECT_EQ(voice(kGetVoice, 0x10003), Answer(0x1234, 40));  // the low half names the channel
    EXPECT_EQ(voice(kGetVoice, 19), Answer(0x0456, 63));
    set_channel(0, 4, 1, 0, 0x0777, 7);
    EXPECT_EQ(voice(kGetVoice, 0), Answer(0x0777, 7)) << "the first played channel";
    set_channel(0, 0, 0, 0, 0, 0);
    // Past the played channels even bytes that would sound are not read.
    uint8_t past[26];
    for (uint32_t i = 0; i < 26; ++i) past[i] = guest().peek8(channel(20) + i);
    set_channel(20, 4, 1, 0, 0x0999, 9);
    EXPECT_EQ(voice(kGetVoice, 20), Answer(0, 0));
    for (uint32_t i = 0; i < 26; ++i) guest().poke8(channel(20) + i, past[i]);
    EXPECT_EQ(voice(kGetVoice, 0xffff), Answer(0, 0));         // -1
    EXPECT_EQ(voice(kGetVoice, 2), Answer(0, 0));              // silent
    set_channel(3, 4, 0, 0, 0x1234, 40);
    EXPECT_EQ(voice(kGetVoice, 3), Answer(0, 0));
    guest().poke8(record(4) + kInstFlags, 1);                  // the instrument plays on
    EXPECT_EQ(voice(kGetVoice, 3), Answer(0x1234, 40));
    set_channel(3, 99, 1, 1, 0x1234, 40);                       // past the table
    EXPECT_EQ(voice(kGetVoice, 3), Answer(0, 0));

    // Instruments: the first sounding channel that plays it.
    set_channel(3, 7, 0, 0, 0x0111, 11);
    set_channel(5, 7, 1, 0, 0x0222, 22);
    set_channel(9, 7, 0, 1, 0x0333, 33);
    EXPECT_EQ(voice(kGetInst, 7), Answer(0x0222, 22));
    EXPECT_EQ(voice(kGetInst, 0x10007), Answer(0x0222, 22));
    set_channel(5, 7, 0, 0, 0x0222, 22);
    EXPECT_EQ(voice(kGetInst, 7), Answer(0x0333, 33));
    EXPECT_EQ(voice(kGetInst, 98), Answer(0x0456, 63));  // channel 19, the last played
    EXPECT_EQ(voice(kGetInst, 8), Answer(0, 0));
    set_channel(0, 7, 1, 0, 0x0444, 44);
    EXPECT_EQ(voice(kGetInst, 7), Answer(0x0444, 44)) << "the first played channel";
}

TEST_F(Music, PrintInfoAndPrintSamplesShowTheModule) {
    fake_voices();
    constexpr uint32_t kPrintInfo = 0x2cc9e8, kPrintSamples = 0x2ccafc;
    const std::pair<uint32_t, const char*> formats[] = {
        {0x2cce52, "== %s ==\n"},      {0x2cce98, "S3M"},
        {0x2cce9d, "<%s>\n"},           {0x2ccea8, "%c%c%c%c t%d v%d.%x\n"},
        {0x2ccec7, "f%d g%d\n"},        {0x2ccee2, "T%d s%d\n"},
        {0x2ccf01, "o%d i%d p%d\n"},    {0x2ccf2f, "--\n"},
        {0x2ccf76, "samples\n"},        {0x2ccfbb, "%d:%s f%d c%d v%d l%d s%d e%d\n"},
        {0x2ccfe1, "%d:%s empty\n"},
    };
    for (const auto& [at, text] : formats) guest().poke_string(at, text);
    s3m::Module m;
    m.title = "print me";
    m.global_volume = 48;
    m.speed = 5;
    m.tempo = 150;
    m.orders = {0, 1, 255};
    m.patterns = {s3m::Pattern{}, s3m::Pattern{}};
    s3m::Instrument looped, blank, nameless;
    looped.name = "loop";
    looped.c2 = 8000;
    looped.volume = 33;
    looped.flags = 1;
    looped.loop_begin = 2;
    looped.loop_end = 12;
    blank.type = 0;
    blank.name = "blank";
    nameless.type = 0;
    nameless.name = "";
    m.instruments = {looped, blank, nameless};
    ASSERT_TRUE(load(m)) << bed.printed();
    guest().poke8(0x2dc358 + 0x1e, 0x41);  // the byte after the type: not printed

    bed.clear_printed();
    bed.call(kPrintInfo);
    EXPECT_EQ(bed.printed(), "== S3M ==\n<print me>\nSCRM t16 v3.20\nf2 g48\nT150 s5\no3 i3 p2\n--\n");

    guest().poke_string(record(98) + 56, "last");  // the table's last record, named
    bed.clear_printed();
    bed.call(kPrintSamples);
    EXPECT_EQ(bed.printed(),
              "== S3M ==\nsamples\n1:loop f1 c8000 v33 l16 s2 e12\n2:blank empty\n98:last empty\n--\n");
}

// ---- the player thread on the real kernel --------------------------------------------

// A stand-in for the game's main task inside the shooter's text: the script
// runs on a guest task of the shooter while this thread serves the audio
// timers.
constexpr uint32_t kMain = 0x2d23e0;
constexpr uint32_t kName = 0x3c0000;

class MusicThread : public Music {
protected:
    // Runs script as the shooter's main task and serves audio timers until
    // it ends (at most 10 s).
    bool run_main(std::function<void(PPCContext*)> script) {
        std::atomic<bool> done{false};
        bed.fake(kMain, [&](PPCContext* c) {
            script(c);
            done = true;
        });
        bed.sync();
        const Item task = gk_spawn_task(kMain, 100, kModuleShooter, 0, 0, 0, 0, 0, 0, "test main");
        if (!task) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            m2_guest_audio_pump_timers_for_tick(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The task still runs its own ending after the script: the kernel is
        // torn down only once it has ended.
        return done && tessel::testbed::wait_bounded([&] {
                   uint32_t state = 0;
                   return m2k_query_task(kernel, task, &state, nullptr) != 0 || state == M2K_TASK_COMPLETED ||
                          state == M2K_TASK_FAILED;
               });
    }
    static uint32_t call(PPCContext* c, uint32_t addr, std::initializer_list<uint32_t> args = {}) {
        unsigned r = 3;
        for (uint32_t a : args) c->r[r++] = a;
        guest_call_in(kModuleShooter, c, addr, 0x100);
        return c->r[3];
    }
    static uint32_t call_lookup(PPCContext* c, uint32_t item) {
        c->r[3] = item;
        return selector_call(c, 1, 34, 0x104);
    }
    // Yields at kernel boundaries until pred holds (a hang guard's bound,
    // support/hang_wait.h).
    static bool wait_for(PPCContext* c, const std::function<bool()>& pred) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            call_lookup(c, 0);
        }
        return true;
    }
};

TEST_F(MusicThread, InitOutcomes) {
    const struct {
        const char* what;
        std::function<void(s3m::Module&)> spoil;
        bool ready;
    } cases[] = {
        {"a good module", [](s3m::Module&) {}, true},
        {"a bad marker", [](s3m::Module& m) { m.marker = 0x19; }, false},
        {"too many orders", [](s3m::Module& m) { m.order_count = 300; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s3m::Module m;
        c.spoil(m);
        folders.write_data("song.s3m", m.bytes());
        guest().poke_string(kName, "/song.s3m");
        guest().poke16(kState, 0);
        std::atomic<uint32_t> thread{0}, state{0}, live{0};
        ASSERT_TRUE(run_main([&](PPCContext* ctx) {
            thread = call(ctx, kPlayInit, {kName});
            state = rd16(ctx, kState);
            live = call_lookup(ctx, thread);
            if (live) call(ctx, kStop);
        })) << "Play_Init returned";
        EXPECT_EQ(state.load() == 99, c.ready);
        EXPECT_EQ(live.load() != 0, c.ready) << "the thread lives only when ready";
        EXPECT_EQ(guest().peek32(kThread), thread.load());
    }
}

TEST_F(MusicThread, ControlsOnTheRunningPlayer) {
    using P = s3m::Pattern;
    s3m::Module m;
    m.speed = 1;
    m.orders = {0, 254, 1, 255};
    m.patterns = {P{{P::entry(0, 0x40, 1), "", P::entry(1, 0x41, 1)}}, P{{P::entry(0, 0x42, 1)}}};
    m.instruments[0].sample = std::string(64, '\x90');
    folders.write_data("song.s3m", m.bytes());
    guest().poke_string(kName, "/song.s3m");
    plant_voice_image();

    std::vector<std::string> failures;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    };
    ASSERT_TRUE(run_main([&](PPCContext* ctx) {
        const uint32_t thread = call(ctx, kPlayInit, {kName});
        expect(rd16(ctx, kState) == 99, "ready report");
        const uint32_t row0 = rd8(ctx, kRow);
        call_lookup(ctx, 0);
        expect(rd8(ctx, kRow) == row0, "idle after loading");
        call(ctx, kPlayStart);
        expect(wait_for(ctx, [&] { return rd8(ctx, kRow) >= 3; }), "plays after Play_Start");
        expect(store.active_voices() > 0, "a note sounds");

        call(ctx, kPause);
        expect(rd16(ctx, kState) == 99, "first pause idles");
        expect(store.active_voices() == 0, "pause silences the voices");
        const uint32_t paused_at = rd8(ctx, kRow) + 64 * rd8(ctx, kOrder);
        for (int i = 0; i < 200; ++i) call_lookup(ctx, 0);
        expect(rd8(ctx, kRow) + 64 * rd8(ctx, kOrder) == paused_at, "nothing advances while paused");
        call(ctx, kPause);
        expect(rd16(ctx, kState) == 0, "second pause plays on");
        expect(wait_for(ctx, [&] { return rd8(ctx, kRow) + 64 * rd8(ctx, kOrder) != paused_at; }), "and advances");

        // Fast forward within a pattern skips one row; at the last row of
        // the last playable entry it restarts.
        call(ctx, kPause);
        wr8(ctx, kOrder, 0);
        wr8(ctx, kPattern, 0);
        wr8(ctx, kRow, 10);
        call(ctx, kFastForward);
        expect(rd8(ctx, kRow) == 11 && rd8(ctx, kOrder) == 0, "fast forward within a pattern");
        wr8(ctx, kOrder, 2);
        wr8(ctx, kPattern, 1);
        wr8(ctx, kRow, 63);
        call(ctx, kFastForward);
        expect(rd16(ctx, kState) == 1 && rd8(ctx, kOrder) == 0 && rd8(ctx, kRow) == 0, "fast forward at the end restarts");
        // The thread takes the restart: the song from its first entry at the
        // header's speed, playing again.
        wr8(ctx, kSpeed, 5);
        expect(wait_for(ctx, [&] { return rd16(ctx, kState) == 0; }), "the thread restarts the song");
        expect(rd8(ctx, kOrder) == 0 && rd8(ctx, kPattern) == 0 && rd8(ctx, kRow) < 63, "restarted at the first entry");
        expect(rd8(ctx, kSpeed) == 1, "at the header's speed");
        call(ctx, kPause);
        wr8(ctx, kRow, 0);
        // Rewind at row 0 of the first entry stays on it at row 63.
        call(ctx, kRewind);
        expect(rd8(ctx, kRow) == 63 && rd8(ctx, kOrder) == 0 && rd8(ctx, kPattern) == 0, "rewind at row 0");
        wr8(ctx, kRow, 1);
        call(ctx, kRewind);
        expect(rd8(ctx, kRow) == 0, "rewind at row 1 goes to row 0");
        wr8(ctx, kRow, 56);
        expect(call(ctx, kGetFlash) == 56, "flash at row 56");
        wr8(ctx, kRow, 9);
        expect(call(ctx, kGetFlash) == 0xffffffffu, "no flash at row 9");
        wr16(ctx, 0x3c0100, 0x1234);
        wr16(ctx, 0x3c0102, 0x1234);
        call(ctx, kGetVoice, {25, 0x3c0100, 0x3c0102});
        expect(rd32(ctx, 0x3c0100) == 0, "a channel out of range reads 0, 0");

        call(ctx, kStop);
        expect(call_lookup(ctx, thread) == 0, "stop ends the thread");
        expect(store.active_voices() == 0, "and its voices");
    }));
    for (const std::string& f : failures) ADD_FAILURE() << f;
    EXPECT_EQ(bed.printed().find("player:"), std::string::npos) << bed.printed();
}

}  // namespace

// The abort prints its message and exits with status 1 from a frame of its
// own: LR saved in the caller's frame and the back chain below it. With an
// exit that returns, it leaves the caller's stack and LR as they were.
TEST_F(Music, AbortExitsFromItsOwnFrame) {
    constexpr uint32_t kAbort = 0x2c9cb8, kMsg = 0x2ccd00;
    constexpr uint32_t kBedReturn = 0x0ffffff0u;  // the LR the bed gives each run
    guest().poke_string(kMsg, "it broke\n");
    const uint32_t old = bed.ctx()->r[1];
    struct Seen {
        uint32_t r1 = 0, chain = 0, saved_lr = 0, status = 0xffffffffu;
    } seen;
    bed.kernel(8, [&](PPCContext* c) {
        seen = {c->r[1], guest().peek32(c->r[1]), guest().peek32(old + 4), c->r[3]};
        return 0u;
    });
    bed.ctx()->r[3] = kMsg;
    const RunResult r = bed.run(kAbort);
    EXPECT_NE(bed.printed().find("it broke"), std::string::npos) << bed.printed();
    EXPECT_EQ(seen.status, 1u);
    EXPECT_EQ(seen.r1, old - 16);
    EXPECT_EQ(seen.chain, old);
    EXPECT_EQ(seen.saved_lr, kBedReturn);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->lr, kBedReturn);
}
