// The player's reader on real files: what the spooler's buffers receive in
// queue order (no audio needed: spService is handed every buffer's signal),
// cut at markers, topped up after short pieces, carried in whole units; the
// marker controls and their refusals; files other tools wrote, played to
// their last, partial block.
#include <algorithm>
#include <filesystem>

#include "support/real_files.h"
#include "support/sound_file_maker.h"
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace {
using namespace sound_libs_test;

namespace snd = tessel::testbed::sound;
namespace real = tessel::testbed::real_files;

constexpr uint32_t kOut = 0x3d0000;

class ReaderTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_file_image();
        inst = instrument();
    }
    // A player of 3 buffers of 4,608 bytes with the sound of file (frames
    // of frame_bytes bytes whose every byte says where it lies).
    uint32_t player_with(PPCContext* c, uint32_t bits, uint32_t channels, uint32_t frames) {
        snd::Aiff f;
        f.bits = bits;
        f.channels = channels;
        f.data.clear();
        const uint32_t bytes = frames * channels * ((bits + 7) / 8);
        for (uint32_t i = 0; i < bytes; ++i) f.data += static_cast<char>(pattern(i));
        return player_of(c, f.bytes());
    }
    // A player of 3 buffers of 4,608 bytes with the sound of the file bytes.
    uint32_t player_of(PPCContext* c, const std::string& file) {
        bed.folders().write_data("r.aiff", file);
        EXPECT_EQ(on(c, kSpCreatePlayer, {kOut, inst, 3, 4608, 0}), 0u);
        const uint32_t p = rd32(c, kOut);
        EXPECT_EQ(on(c, kSpAddSoundFile, {kOut + 4, p, name("r.aiff")}), 0u);
        sound_ = rd32(c, kOut + 4);
        return p;
    }
    static uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 13 + i / 251) & 0xff); }

    // Takes every queued buffer's bytes (in queue order), then services the
    // player with all their signals; until nothing is queued.
    std::vector<std::vector<uint8_t>> drain(PPCContext* c, uint32_t p, int rounds = 50) {
        std::vector<std::vector<uint8_t>> out;
        const uint32_t sp = rd32(c, p + player::kSpooler);
        for (int round = 0; round < rounds; ++round) {
            const uint32_t active = sp + spooler::kActive;
            if (rd32(c, active + 4) == active + 8) break;
            for (uint32_t n = rd32(c, active + 4); n != active + 8; n = rd32(c, n)) {
                std::vector<uint8_t> b;
                for (uint32_t i = 0; i < rd32(c, n + node::kLength); ++i) b.push_back(rd8(c, rd32(c, n + node::kAddress) + i));
                out.push_back(b);
            }
            const uint32_t status = on(c, kSpService, {p, rd32(c, sp + spooler::kSignalMask)});
            EXPECT_FALSE(negative(status)) << std::hex << status;
        }
        return out;
    }
    static std::vector<uint8_t> file_bytes(uint32_t from, uint32_t to) {
        std::vector<uint8_t> v;
        for (uint32_t i = from; i < to; ++i) v.push_back(pattern(i));
        return v;
    }
    // Bytes [from, to) of buffer n, or nothing when the queue has no such
    // buffer or it is shorter: a wrong queue fails the comparison.
    static std::vector<uint8_t> slice(const std::vector<std::vector<uint8_t>>& bufs, size_t n, size_t from, size_t to) {
        if (n >= bufs.size() || bufs[n].size() < to) return {};
        return std::vector<uint8_t>(bufs[n].begin() + from, bufs[n].begin() + to);
    }
    static std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& bufs) {
        std::vector<uint8_t> v;
        for (const auto& b : bufs) v.insert(v.end(), b.begin(), b.end());
        return v;
    }
    uint32_t inst = 0, sound_ = 0;
};

TEST_F(ReaderTest, ReadsExactlyTheSoundsFramesInWholeUnits) {
    // 24-bit stereo: 6-byte units, so block reads leave incomplete units to carry.
    constexpr uint32_t kFrames = 3000;
    on_task([&](PPCContext* c) {
        const uint32_t p = player_with(c, 24, 2, kFrames);
        EXPECT_EQ(on(c, kSpStartReading, {sound_, name("begin")}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0x3u) << "queued and reading";
        const auto bufs = drain(c, p);
        EXPECT_EQ(joined(bufs), file_bytes(0, kFrames * 6));
        for (const auto& b : bufs) EXPECT_EQ(b.size() % 6, 0u) << "whole units only";
        EXPECT_GT(bufs.size(), 3u);
        EXPECT_EQ(rd32(c, p + player::kReadSound), 0u) << "the end marker's continue leaves the reader idle";
        EXPECT_EQ(on(c, kFillSpooler, {p}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0u);
        on(c, kSpDeletePlayer, {p});
    });
}

TEST_F(ReaderTest, BranchesJoinShortPiecesAndStopMarkersEndReading) {
    struct Case {
        const char* what;
        uint32_t from, to;  // marker frames (16-bit stereo: 4 bytes a frame); to 0: a stop
        std::vector<uint32_t> first_buffer;  // frame runs [a, b): of the first buffer, or (4 values) of the whole stream
    } cases[] = {
        {"branch under 512 bytes: topped up from the target", 100, 1000, {0, 100, 1000, 2000}},
        {"branch of 512 bytes or more: a buffer of its own", 200, 1000, {0, 200}},
        {"branch of exactly 512 bytes: a buffer of its own", 128, 1000, {0, 128}},
        {"stop", 300, 0, {0, 300}},
    };
    for (const Case& k : cases) {
        on_task([&](PPCContext* c) {
            const uint32_t p = player_with(c, 16, 2, 2000);
            EXPECT_EQ(on(c, kSpAddMarker, {sound_, k.from, name("from")}), 0u);
            if (k.to) {
                EXPECT_EQ(on(c, kSpAddMarker, {sound_, k.to, name("to")}), 0u);
                EXPECT_EQ(on(c, kSpBranchAtMarker, {sound_, name("from"), sound_, name("to")}), 0u);
            } else {
                EXPECT_EQ(on(c, kSpStopAtMarker, {sound_, name("from")}), 0u);
            }
            EXPECT_EQ(on(c, kSpStartReading, {sound_, name("begin")}), 0u);
            const auto bufs = drain(c, p);
            ASSERT_FALSE(bufs.empty()) << k.what;
            std::vector<uint8_t> expected;
            for (size_t i = 0; i + 1 < k.first_buffer.size(); i += 2) {
                const auto run = file_bytes(4 * k.first_buffer[i], 4 * k.first_buffer[i + 1]);
                expected.insert(expected.end(), run.begin(), run.end());
            }
            if (k.first_buffer.size() == 4) {
                // The second piece runs to what the whole blocks of the rest of the buffer gave.
                EXPECT_EQ(slice(bufs, 0, 0, 400), file_bytes(0, 400)) << k.what;
                EXPECT_EQ(slice(bufs, 0, 400, 800), file_bytes(4000, 4400)) << k.what;
                EXPECT_EQ(joined(bufs), [&] {
                    auto v = file_bytes(0, 400);
                    auto w = file_bytes(4000, 8000);
                    v.insert(v.end(), w.begin(), w.end());
                    return v;
                }()) << k.what;
            } else {
                EXPECT_EQ(bufs[0], expected) << k.what;
                if (k.to) {
                    EXPECT_EQ(joined(bufs).size(), 4u * (k.from + 2000 - k.to)) << k.what;
                    EXPECT_EQ(slice(bufs, 1, 0, 8), file_bytes(4 * k.to, 4 * k.to + 8)) << k.what;
                } else {
                    EXPECT_EQ(bufs.size(), 1u) << k.what << ": nothing after the stop";
                    EXPECT_EQ(rd32(c, p + player::kReadSound), 0u);
                }
            }
            on(c, kSpDeletePlayer, {p});
        });
    }
}

TEST_F(ReaderTest, AFailingDecisionEndsTheFillAndHandsItsBufferBack) {
    constexpr uint32_t kFailingDecision = 0x140400, kErr = 0xE146F0F0;
    bed.fake(kFailingDecision, [](PPCContext* c) { c->r[3] = kErr; });
    // The failing marker ends the buffer's first read, or (after a short
    // piece branched to frame 1000) the read that tops the buffer up.
    for (const bool in_top_up : {false, true}) {
        SCOPED_TRACE(in_top_up ? "in the top-up" : "in the first read");
        on_task([&](PPCContext* c) {
            const uint32_t p = player_with(c, 16, 2, 2000);
            if (in_top_up) {
                EXPECT_EQ(on(c, kSpAddMarker, {sound_, 100, name("from")}), 0u);
                EXPECT_EQ(on(c, kSpAddMarker, {sound_, 1000, name("to")}), 0u);
                EXPECT_EQ(on(c, kSpBranchAtMarker, {sound_, name("from"), sound_, name("to")}), 0u);
            }
            EXPECT_EQ(on(c, kSpAddMarker, {sound_, in_top_up ? 1100u : 300u, name("bad")}), 0u);
            EXPECT_EQ(on(c, kSpSetMarkerDecisionFunction, {sound_, name("bad"), kFailingDecision, 0}), 0u);
            EXPECT_EQ(on(c, kSpStartReading, {sound_, name("begin")}), kErr);
            EXPECT_TRUE(drain(c, p).empty());
            // The failed buffer is free again: all three can be requested.
            const uint32_t sp = rd32(c, p + player::kSpooler);
            for (int i = 0; i < 3; ++i) EXPECT_NE(on(c, kSsplRequestBuffer, {sp}), 0u) << i;
            on(c, kSpDeletePlayer, {p});
        });
    }
}

TEST_F(ReaderTest, MarkerControlsRefuseWhatTheyCannotDo) {
    on_task([&](PPCContext* c) {
        const uint32_t p = player_with(c, 16, 2, 100);
        const uint32_t s = sound_;
        on(c, kSpAddMarker, {s, 50, name("mid")});
        const uint32_t mid = on(c, kSpFindMarkerName, {s, name("mid")});
        EXPECT_EQ(on(c, kSpStopAtMarker, {s, name("begin")}), kErrSpecialMarker);
        EXPECT_EQ(on(c, kSpSetMarkerDecisionFunction, {s, name("begin"), 0x140400, 1}), kErrSpecialMarker);
        EXPECT_EQ(on(c, kSpStopAtMarker, {s, name("nothing")}), kErrNoMarker);
        EXPECT_EQ(on(c, kSpContinueAtMarker, {s, name("nothing")}), kErrNoMarker);
        EXPECT_EQ(on(c, kSpStartReading, {s, name("nothing")}), kErrNoMarker);
        EXPECT_EQ(rd32(c, mid + marker::kBranchTo), mid) << "unchanged";
        EXPECT_EQ(on(c, kSpSetMarkerDecisionFunction, {s, name("MID"), 0x140400, 7}), 0u);
        EXPECT_EQ(rd32(c, mid + marker::kDecisionFunc), 0x140400u);
        EXPECT_EQ(rd32(c, mid + marker::kDecisionData), 7u);
        EXPECT_EQ(on(c, kSpStopAtMarker, {s, name("mid")}), 0u);
        EXPECT_EQ(rd32(c, mid + marker::kBranchTo), 0u);
        EXPECT_EQ(on(c, kSpContinueAtMarker, {s, name("mid")}), 0u);
        EXPECT_EQ(rd32(c, mid + marker::kBranchTo), mid);

        // Another player's sound: no branch, no branch action.
        EXPECT_EQ(on(c, kSpCreatePlayer, {kOut + 8, inst, 2, 4608, 0}), 0u);
        const uint32_t q = rd32(c, kOut + 8);
        EXPECT_EQ(on(c, kSpAddSoundFile, {kOut + 12, q, name("r.aiff")}), 0u);
        const uint32_t other = rd32(c, kOut + 12);
        EXPECT_EQ(on(c, kSpBranchAtMarker, {s, name("mid"), other, name("begin")}), kErrBadArgument);
        EXPECT_EQ(rd32(c, mid + marker::kBranchTo), mid);
        // No branch from the special marker at 0 or from no marker, nor to no marker.
        const uint32_t begin = on(c, kSpFindMarkerName, {s, name("begin")});
        const uint32_t begin_branch = rd32(c, begin + marker::kBranchTo);
        EXPECT_EQ(on(c, kSpBranchAtMarker, {s, name("begin"), s, name("mid")}), kErrSpecialMarker);
        EXPECT_EQ(rd32(c, begin + marker::kBranchTo), begin_branch);
        EXPECT_EQ(on(c, kSpBranchAtMarker, {s, name("nothing"), s, name("mid")}), kErrNoMarker);
        EXPECT_EQ(on(c, kSpBranchAtMarker, {s, name("mid"), s, name("nothing")}), kErrNoMarker);
        EXPECT_EQ(rd32(c, mid + marker::kBranchTo), mid);
        const uint32_t a = 0x3d0300;
        on(c, kInitAction, {a, p});
        EXPECT_EQ(on(c, kSpSetBranchAction, {a, other, name("begin")}), kErrBadArgument);
        EXPECT_EQ(on(c, kSpSetBranchAction, {a, s, name("nothing")}), kErrNoMarker);
        EXPECT_EQ(rd32(c, a + action::kKind), 0u);
        EXPECT_EQ(on(c, kSpSetBranchAction, {a, s, name("mid")}), 0u);
        EXPECT_EQ(rd32(c, a + action::kKind), 1u);
        EXPECT_EQ(rd32(c, a + action::kTarget), mid);

        // Reading from the end marker stays idle and fills nothing.
        EXPECT_EQ(on(c, kSpStartReading, {s, name("end")}), 0u);
        EXPECT_EQ(on(c, kSpGetPlayerStatus, {p}), 0u);
        // A service with signals of no finished buffer still fills free
        // ones: the whole short sound is queued and the reader idle at its end.
        wr32(c, mid + marker::kDecisionFunc, 0);
        on(c, kSetReaderStatus, {p, on(c, kSpFindMarkerName, {s, name("begin")})});
        EXPECT_EQ(on(c, kSpService, {p, 0}), 0x1u);
        on(c, kSpDeletePlayer, {q});
        on(c, kSpDeletePlayer, {p});
    });
}

// Where a file's sample data lies, read with a chunk walk of our own: the
// COMM geometry and the first byte of the SSND data.
struct AiffLayout {
    uint32_t channels = 0, frames = 0, bits = 0, data_at = 0;
    uint32_t data_bytes() const { return frames * channels * ((bits + 7) / 8); }
};
AiffLayout layout_of(const std::string& f) {
    const auto byte = [&](size_t at) { return at < f.size() ? static_cast<uint8_t>(f[at]) : 0u; };
    const auto u16 = [&](size_t at) { return (byte(at) << 8) | byte(at + 1); };
    const auto u32 = [&](size_t at) { return (u16(at) << 16) | u16(at + 2); };
    AiffLayout a;
    for (size_t at = 12; at + 8 <= f.size();) {
        const std::string id = f.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "COMM") {
            a.channels = u16(at + 8);
            a.frames = u32(at + 10);
            a.bits = u16(at + 14);
        } else if (id == "SSND") {
            a.data_at = static_cast<uint32_t>(at) + 16 + u32(at + 8);
        }
        at += 8 + size + (size & 1);
    }
    return a;
}

// The AIFF and AIFF-C files Debian's Python ships for its sound tests (8- to
// 32-bit, A-law and u-law, from 106 bytes to 30 blocks and a part), at their
// own sizes, none a whole number of blocks: every byte of the frames COMM
// counts reaches the spooler, in order and in whole units, before the reader
// stops at the end marker, also where the data runs into the file's last,
// partial device block (all but one of them).
TEST_F(ReaderTest, FilesOfOtherToolsPlayEveryFrameThroughTheirLastPartialBlock) {
    const std::filesystem::path python = real::python_test_folder();
    std::vector<std::filesystem::path> files;
    for (const char* folder : {"audiodata", "sndhdrdata", "."})
        for (const char* suffix : {".aif", ".aiff", ".aifc"})
            for (const auto& p : real::list(python / folder, suffix)) files.push_back(p);
    if (python.empty() || files.empty())
        GTEST_SKIP() << real::missing("libpython3.11-testsuite", "/usr/lib/python3.*/test/audiodata/*.aif*");
    bool reaching_last_block = false;
    for (const auto& path : files) {
        const std::string what = path.filename().string() + " (" + std::to_string(std::filesystem::file_size(path)) + " bytes)";
        const std::optional<std::string> bytes = real::read(path);
        ASSERT_TRUE(bytes.has_value()) << what;
        const AiffLayout a = layout_of(*bytes);
        ASSERT_GT(a.data_bytes(), 0u) << what;
        ASSERT_LE(a.data_at + a.data_bytes(), bytes->size()) << what;
        reaching_last_block |= bytes->size() % 2048 != 0 && a.data_at + a.data_bytes() > bytes->size() / 2048 * 2048;
        const std::vector<uint8_t> samples(bytes->begin() + a.data_at, bytes->begin() + a.data_at + a.data_bytes());
        on_task([&](PPCContext* c) {
            const uint32_t p = player_of(c, *bytes);
            ASSERT_NE(sound_, 0u) << what;
            EXPECT_EQ(rd32(c, sound_ + sound::kFrameCount), a.frames) << what;
            EXPECT_EQ(on(c, kSpStartReading, {sound_, name("begin")}), 0u) << what;
            const auto bufs = drain(c, p);
            const std::vector<uint8_t> played = joined(bufs);
            EXPECT_EQ(played.size(), samples.size()) << what;
            const size_t same = static_cast<size_t>(
                std::mismatch(played.begin(), played.end(), samples.begin(), samples.end()).first - played.begin());
            EXPECT_EQ(same, samples.size()) << what << ": the bytes played match the file's up to here";
            const uint32_t unit = rd32(c, p + player::kFrameInfo + frame_info::kBytesPerUnit);
            for (const auto& b : bufs) EXPECT_EQ(b.size() % unit, 0u) << what << ": whole units only";
            EXPECT_EQ(rd32(c, p + player::kReadSound), 0u) << what << ": idle at the end marker";
            on(c, kSpDeletePlayer, {p});
        });
    }
    EXPECT_TRUE(reaching_last_block) << "no file's data runs into a partial block";
}

}  // namespace
