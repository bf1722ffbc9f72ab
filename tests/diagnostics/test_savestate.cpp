// Save states: the file format, every refusal of a damaged file (with the
// live state left byte for byte), saving through a temporary file, slots,
// and a fuzz of damaged files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_wait.h"
#include "diagnostics/guest_provenance.h"
#include "diagnostics/savestate.h"
#include "kernel/os/gk_state.h"
#include "runtime/extra_state.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_registry.h"
#include "runtime/recomp_entry.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/state_diff.h"

namespace ss = tessel::savestate;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const fs::path& p) {
    const std::string s = tessel::testbed::slurp(p);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write_all(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

uint64_t get_u64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void append_u32s(std::vector<uint8_t>& b, const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
        b.resize(b.size() + 4);
        put_u32(b, b.size() - 4, w);
    }
}

void reseal(std::vector<uint8_t>& b) {
    put_u64(b, ss::kFileHashOffset, 0);
    put_u64(b, ss::kFileHashOffset, ss::fnv1a64(b.data(), b.size()));
}

// The live guest: the runtime's context with its memory, cleared per test.
// A synthetic game image registered as the game module while it lives: a
// state carries its text, and a load compares that text and its bases.
struct RegisteredGameImage {
    tessel::testbed::SyntheticImage image;
    explicit RegisteredGameImage(uint32_t text_size, uint32_t bss_base = 0)
        : image("game", "driving/game", 0x100000, text_size, 0x176070, 0x100) {
        if (bss_base) image.bss_base = bss_base;
        registered = tessel::register_guest_image(tessel::kModuleGame, &image.descriptor());
    }
    ~RegisteredGameImage() { tessel::register_guest_image(tessel::kModuleGame, nullptr); }
    bool registered = false;
};

// Bitmap records of the given buffers in the first free item slots, freed
// again (with the renderer's picture hooks) when this ends.
struct BitmapRecords {
    std::vector<uint32_t> slots;
    explicit BitmapRecords(const std::vector<uint32_t>& buffers) {
        for (uint32_t slot = 0; slot < GK_ITEM_RECORDS && slots.size() < buffers.size(); ++slot)
            if (!g_gk.items[slot].in_use) slots.push_back(slot);
        for (size_t i = 0; i < slots.size(); ++i) {
            GuestItemRecord& r = g_gk.items[slots[i]];
            r.in_use = 1;
            r.generation = 1;
            r.content_type = GK_CTYPE_BITMAP;
            r.bitmap_buffer = buffers[i];
        }
    }
    ~BitmapRecords() {
        for (uint32_t slot : slots) std::memset(&g_gk.items[slot], 0, sizeof g_gk.items[slot]);
        ss::set_render_target_io({});
        ss::set_shown_target(0);
    }
};

class SaveStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = m2_recomp_context();
        ASSERT_TRUE(ctx_ && ctx_->mem);
        std::memset(ctx_->mem, 0, 0x10000000u);
        std::memset(ctx_->r, 0, sizeof ctx_->r);
    }
    // Marks memory and registers so that a change shows.
    void mark() {
        for (uint32_t i = 0; i < 64; ++i) ctx_->mem[0x123400 + i] = static_cast<uint8_t>(0xA0 + i);
        ctx_->mem[0x0FFFFFFF] = 0x5A;
        ctx_->r[3] = 0xDEADBEEF;
        ctx_->f[1] = 1.5f;
        ctx_->lr = 0x1c59c;
    }
    PPCContext* ctx_ = nullptr;
    tessel::testbed::TempDir dir_;
};

}  // namespace

TEST(SaveStateFormat, FnvAndStateHash) {
    EXPECT_EQ(ss::fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xaf63dc4c8601ec8cull);
    PPCContext a{}, b{};
    a.r[5] = 9;
    b.r[5] = 9;
    b.pc = 0x1234;  // the current-pc word is not part of the state
    EXPECT_EQ(ss::state_hash_of(a), ss::state_hash_of(b));
    b.xer = 1;
    EXPECT_NE(ss::state_hash_of(a), ss::state_hash_of(b));
}

TEST_F(SaveStateTest, PagesAndSizes) {
    struct Case {
        uint32_t ea;  // 0xFFFFFFFF: all zero
        size_t bitmap_byte;
        uint8_t bit;
    };
    // A page whose only byte set is its last is stored; a zero page before
    // a page that starts non-zero is not.
    const Case cases[] = {{0xFFFFFFFFu, 0, 0}, {0x0FFFFFFFu, 8191, 0x80}, {0, 0, 0x01}, {0x1FFF, 0, 0x02},
                          {0x2000, 0, 0x04}};
    for (const Case& c : cases) {
        std::memset(ctx_->mem, 0, 0x10000000u);
        if (c.ea != 0xFFFFFFFFu) ctx_->mem[c.ea] = 1;
        const fs::path file = dir_.path() / "f.state";
        const ss::SaveStateResult r = ss::save_to_file(file);
        ASSERT_TRUE(r.ok) << r.error;
        const auto b = read_all(file);
        const uint64_t payload = get_u64(b, 0x138);
        const size_t extra = b.size() - ss::kPayloadOffset - payload;
        EXPECT_EQ(b.size(), 8528u + payload + extra);
        if (c.ea == 0xFFFFFFFFu) {
            EXPECT_EQ(payload, 0u);
            for (size_t i = 0; i < ss::kBitmapBytes; ++i) ASSERT_EQ(b[0x150 + i], 0u);
        } else {
            EXPECT_EQ(payload, 4096u);
            EXPECT_EQ(b[0x150 + c.bitmap_byte], c.bit);
            EXPECT_EQ(b[ss::kPayloadOffset + (c.ea & 0xFFF)], 1u);
        }
        EXPECT_EQ(b[0], 0x56);
        EXPECT_EQ(b[3], 0x4D);
        // With no game image registered its three bases are written as 0.
        EXPECT_EQ(get_u64(b, 0x124), 0u);
        EXPECT_EQ(get_u64(b, 0x12C) & 0xFFFFFFFFu, 0u);
        EXPECT_EQ(get_u64(b, 0x140), r.hash);
        EXPECT_EQ(r.hash, ss::state_hash());
        // Loading brings the saved page back, the first and the last
        // included, and clears a page that was all zero when saved.
        if (c.ea != 0xFFFFFFFFu) ctx_->mem[c.ea] = 7;
        const uint32_t other = c.ea == 0 ? 0x0FFFF000u : 0;
        ctx_->mem[other] = 9;
        const ss::SaveStateResult loaded = ss::load_from_file(file);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        if (c.ea != 0xFFFFFFFFu) {
            EXPECT_EQ(ctx_->mem[c.ea], 1u);
        }
        EXPECT_EQ(ctx_->mem[other], 0u);
    }
}

// The runtime's records (kernel, tasks, items, heap) as its block holds them.
std::vector<uint8_t> runtime_records() {
    std::vector<uint8_t> block(m2_guest_extra_state_size(), 0);
    uint64_t written = 0;
    if (m2_guest_extra_state_save(block.data(), block.size(), &written) != 0) return {};
    block.resize(written);
    return block;
}

TEST_F(SaveStateTest, DamagedFilesAreRefusedAndChangeNothing) {
    // A game image whose text is installed: a state must carry the same text.
    const RegisteredGameImage game(0x2000, 0x180000);
    ASSERT_TRUE(game.registered);
    ctx_->mem[0x100010] = 0x7C;
    mark();
    ctx_->xer = 0x20000000;
    ctx_->ctr = 0x33;
    ctx_->cr = 0x42000000;
    const auto set_frame = [&](uint32_t frame) {  // as a frame tick leaves the mailbox
        for (uint32_t i = 0; i < 4; ++i) ctx_->mem[M2_FRAME_MAILBOX + i] = static_cast<uint8_t>(frame >> (24 - 8 * i));
        m2_guest_frame_number_reload(ctx_);
    };
    set_frame(40);
    const fs::path good = dir_.path() / "good.state";
    const ss::SaveStateResult saved = ss::save_to_file(good);
    ASSERT_TRUE(saved.ok) << saved.error;
    const auto base = read_all(good);
    const uint64_t payload = get_u64(base, 0x138);
    ASSERT_GT(payload, 0u);
    // The header names the game image's text, data and bss bases.
    EXPECT_EQ(get_u64(base, 0x124), 0x00176070'00100000ull);
    EXPECT_EQ(get_u64(base, 0x12C) & 0xFFFFFFFFu, 0x180000u);
    // Different live state: what a refused load must leave alone.
    ctx_->mem[0x123400] = 0x11;
    ctx_->r[4] = 0x44;
    const std::unique_ptr<uint8_t[]> before(new uint8_t[0x10000000u]);
    std::memcpy(before.get(), ctx_->mem, 0x10000000u);
    const PPCContext regs_before = *ctx_;
    const std::vector<uint8_t> records_before = runtime_records();
    ASSERT_FALSE(records_before.empty());

    using Damage = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Damage damage;
        std::string error;
    };
    const fs::path path = dir_.path() / "bad.state";
    const std::string p = path.string();
    // A pictures section after the extra block: magic, count, then the
    // pictures' words (base, width, height, pixels).
    const auto picture = [](uint32_t w, uint32_t h) {
        std::vector<uint32_t> words = {0x476000u, w, h};
        words.resize(words.size() + size_t{w} * h, 0xFF0000FFu);
        return words;
    };
    const auto pictures_section = [](std::vector<uint32_t> pictures, uint32_t count = 1) -> Damage {
        return [pictures, count](std::vector<uint8_t>& b) {
            append_u32s(b, {0x4D325058u, count});
            append_u32s(b, pictures);
            reseal(b);
        };
    };
    std::vector<uint32_t> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {0x476000u, 1u, 1u, 0xFF0000FFu});
    const Case cases[] = {
        {"335 bytes", [](auto& b) { b.resize(335); }, "truncated header (" + p + ")"},
        {"336 bytes", [](auto& b) { b.resize(336); }, "truncated bitmap"},
        {"magic", [](auto& b) { b[0] ^= 1; }, "bad magic"},
        {"version", [](auto& b) { put_u32(b, 4, 2); }, "unsupported version"},
        {"ram size", [](auto& b) { put_u32(b, 0x118, 0x8000000); }, "guest RAM size mismatch"},
        {"page size", [](auto& b) { put_u32(b, 0x11C, 8192); }, "RAM encoding mismatch"},
        {"encoding", [](auto& b) { put_u32(b, 0x120, 2); }, "RAM encoding mismatch"},
        {"bitmap bytes", [](auto& b) { put_u64(b, 0x130, 8191); }, "bitmap size mismatch"},
        {"short payload", [payload](auto& b) { b.resize(8528 + payload - 1); }, "payload size mismatch"},
        {"header and bitmap only", [](auto& b) { b.resize(8528); }, "payload size mismatch"},
        {"extra bitmap bit", [](auto& b) { b[0x150 + 100] |= 0x10; }, "bitmap/payload page count mismatch"},
        {"more pages than the file holds",
         [payload](auto& b) {
             // 256 more pages than stored: more than the extra block holds too.
             for (int i = 0; i < 32; ++i) b[0x150 + 100 + i] = 0xFF;
             put_u64(b, 0x138, payload + 256 * 4096);
             reseal(b);
         },
         "payload size mismatch"},
        {"payload byte", [](auto& b) { b[ss::kPayloadOffset + 5] ^= 0xFF; }, "hash mismatch (corrupt or foreign state)"},
        {"payload byte resealed",
         [](auto& b) {
             b[ss::kPayloadOffset + 5] ^= 0xFF;
             reseal(b);
         },
         "state hash mismatch (RAM/register seal differs)"},
        {"other image bases",
         [](auto& b) {
             put_u32(b, 0x124, 0x200000);
             reseal(b);
         },
         "state belongs to another game image"},
        {"other image text",
         [](auto&) {},  // the file is whole; the text installed now differs
         "state belongs to another game image"},
        {"bad extra block",
         [payload](auto& b) {
             if (b.size() > 8528 + payload) b[8528 + payload] ^= 0xFF;  // the block's magic
             else b.push_back(1);
             reseal(b);
         },
         "extra state validation failed"},
        // A tail that is no extra block at all is checked as one, not
        // taken for pictures.
        {"tail of 20 zero bytes",
         [payload](auto& b) {
             b.resize(8528 + payload);
             b.resize(b.size() + 20, 0);
             reseal(b);
         },
         "extra state validation failed"},
        // An extra-block header that gives the block no bytes: the whole
        // 20-byte tail is taken for a pictures section, and it is none.
        {"extra block of no bytes",
         [payload](auto& b) {
             b.resize(8528 + payload);
             append_u32s(b, {M2_EXTRA_STATE_MAGIC, 1u, 0u, 0u, 0u});
             reseal(b);
         },
         "render-target pictures damaged"},
        {"short pictures section",
         [](auto& b) {
             // One 2 x 1 picture announced, one pixel of it there.
             append_u32s(b, {0x4D325058u, 1u, 0x476000u, 2u, 1u, 0xFF0000FFu});
             reseal(b);
         },
         "render-target pictures damaged"},
        // A section of no pictures under a magic that is neither of the two,
        // and one too short to hold its count.
        {"pictures of another magic",
         [](auto& b) {
             append_u32s(b, {0x4D32505Au, 0u});
             reseal(b);
         },
         "render-target pictures damaged"},
        {"pictures section of 4 bytes",
         [](auto& b) {
             append_u32s(b, {0x4D325058u});
             reseal(b);
         },
         "render-target pictures damaged"},
        // Whole sections whose one picture has a side of no pixels or of
        // more than 2048, and one of 17 pictures.
        {"picture 0 wide", pictures_section({0x476000u, 0u, 1u}), "render-target pictures damaged"},
        {"picture 0 high", pictures_section({0x476000u, 1u, 0u}), "render-target pictures damaged"},
        {"picture 2049 wide", pictures_section(picture(2049, 1)), "render-target pictures damaged"},
        {"picture 2049 high", pictures_section(picture(1, 2049)), "render-target pictures damaged"},
        {"17 pictures", pictures_section(seventeen, 17), "render-target pictures damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = base;
        c.damage(b);
        write_all(path, b);
        const bool other_text = std::string(c.name) == "other image text";
        if (other_text) ctx_->mem[0x100010] = 0x7D;
        testing::internal::CaptureStderr();
        const ss::SaveStateResult r = ss::load_from_file(path);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.hash, 0u);
        EXPECT_EQ(r.error, c.error);
        // A file read whole names itself in the result (a short one in its error).
        if (std::string(c.name) != "335 bytes") {
            EXPECT_EQ(r.path, path) << c.name;
        }
        if (other_text) ctx_->mem[0x100010] = 0x7C;
        EXPECT_EQ(std::memcmp(before.get(), ctx_->mem, 0x10000000u), 0) << "memory changed";
        EXPECT_EQ(std::memcmp(&regs_before, ctx_, sizeof(PPCContext)), 0) << "registers changed";
        EXPECT_EQ(runtime_records(), records_before) << "runtime records changed";
    }
    // Paths that are no state file at all: read without allocating what the
    // stream reports, refused, nothing changed.
    const fs::path folder = dir_.path() / "folder.state";
    fs::create_directories(folder);
    const fs::path huge = dir_.path() / "huge.state";
    {
        std::ofstream f(huge, std::ios::binary);
        f << "V";
    }
    fs::resize_file(huge, uint64_t{1} << 40);  // sparse: a terabyte that takes no room
    const fs::path long_name = dir_.path() / std::string(300, 'q');
    const struct {
        fs::path path;
        std::string error;
    } odd_paths[] = {
        {folder, "not a regular file (" + folder.string() + ")"},
        {huge, "file of 1099511627776 bytes is larger than any save state (1329748692 bytes at most)"},
        {dir_.path() / "missing.state", "cannot open " + (dir_.path() / "missing.state").string()},
        // A name longer than any the file system keeps cannot be looked at.
        {long_name, "cannot open " + long_name.string()},
    };
    for (const auto& c : odd_paths) {
        SCOPED_TRACE(c.path.string());
        const ss::SaveStateResult r = ss::load_from_file(c.path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(std::memcmp(before.get(), ctx_->mem, 0x10000000u), 0) << "memory changed";
    }
    fs::remove(huge);

    // A load over a live state whose registers and zero pages all differ
    // from the file puts back every one of them.
    ctx_->xer = 0x80000000;
    ctx_->ctr = 1;
    ctx_->cr = 0;
    ctx_->f[1] = -2.0f;
    ctx_->mem[0x700000] = 9;  // a page the file leaves out
    ctx_->pc = 0x4444;
    set_frame(90);
    const ss::SaveStateResult ok = ss::load_from_file(good);
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.hash, saved.hash);
    EXPECT_EQ(ss::state_hash(), saved.hash);
    EXPECT_EQ(ctx_->mem[0x123400], 0xA0);
    EXPECT_EQ(ctx_->mem[0x700000], 0u);
    EXPECT_EQ(ctx_->r[4], 0u);
    EXPECT_EQ(ctx_->r[3], 0xDEADBEEFu);
    EXPECT_EQ(ctx_->xer, 0x20000000u);
    EXPECT_EQ(ctx_->ctr, 0x33u);
    EXPECT_EQ(ctx_->cr, 0x42000000u);
    EXPECT_EQ(ctx_->f[1], 1.5f);
    EXPECT_EQ(ctx_->lr, 0x1c59cu);
    EXPECT_EQ(ctx_->pc, 0x4444u) << "the current-pc word is not part of a state";
    EXPECT_EQ(m2_guest_frame_number(), 40u) << "the frame counter's copy follows the loaded mailbox";
}

// A state may end where its pages end, with no extra block or pictures
// after them: it loads.
TEST_F(SaveStateTest, AStateEndingWithItsLastPageLoads) {
    const RegisteredGameImage game(0x2000, 0x180000);
    ASSERT_TRUE(game.registered);
    mark();
    const fs::path good = dir_.path() / "whole.state";
    const ss::SaveStateResult saved = ss::save_to_file(good);
    ASSERT_TRUE(saved.ok) << saved.error;
    auto b = read_all(good);
    b.resize(ss::kPayloadOffset + get_u64(b, 0x138));
    reseal(b);
    const fs::path path = dir_.path() / "pages.state";
    write_all(path, b);
    const ss::SaveStateResult r = ss::load_from_file(path);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.hash, saved.hash);
}

// A load rewrites all of guest memory from the host: provenance records it
// as one host write from the first byte to the last, under the saved link
// register.
TEST_F(SaveStateTest, ALoadIsRecordedAsAHostWriteOfAllMemory) {
    mark();
    const fs::path file = dir_.path() / "p.state";
    ASSERT_TRUE(ss::save_to_file(file).ok);
    setenv("M2_PROVENANCE", "0x0-0x3;0x0FFFFFFC-0x0FFFFFFF", 1);
    setenv("M2_PROVENANCE_OUT", (dir_.path() / "p.json").c_str(), 1);
    m2_provenance_init();
    struct Disarm {
        ~Disarm() {
            unsetenv("M2_PROVENANCE");
            unsetenv("M2_PROVENANCE_OUT");
            m2_provenance_init();
        }
    } disarm;
    ctx_->lr = 0x5550;
    ASSERT_TRUE(ss::load_from_file(file).ok);
    for (const uint32_t word : {0x0u, 0x0FFFFFFCu}) {
        SCOPED_TRACE(word);
        M2ProvenanceEntry e{};
        ASSERT_TRUE(m2_provenance_find_entry(word, &e));
        EXPECT_EQ(e.size, 4u);
        EXPECT_EQ(e.writer_pc, 0u);
        EXPECT_EQ(e.caller_lr, 0x1c59cu);
        EXPECT_EQ(e.value, word ? 0x5Au : 0u);
    }
}

// The test helper that says where two states differ names the register
// and the guest address, and says nothing of two equal states.
TEST_F(SaveStateTest, TheDifferenceOfTwoStatesNamesRegisterAndAddress) {
    mark();
    const fs::path a = dir_.path() / "a.state", b = dir_.path() / "b.state";
    ASSERT_TRUE(ss::save_to_file(a).ok);
    EXPECT_EQ(tessel::testbed::state_difference(a, a), "");
    ctx_->mem[0x123410] ^= 0x40;
    ctx_->lr = 0x2fb88;
    ASSERT_TRUE(ss::save_to_file(b).ok);
    const std::string d = tessel::testbed::state_difference(a, b);
    EXPECT_NE(d.find("register lr: 0x1c59c vs 0x2fb88\n"), std::string::npos) << d;
    EXPECT_NE(d.find("memory 0x123410: 1 bytes differ in its page, b0b1b2b3b4b5b6b7 vs f0b1b2b3b4b5b6b7\n"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("memory: 1 pages differ\n"), std::string::npos) << d;
    EXPECT_NE(tessel::testbed::state_difference(a, dir_.path() / "none.state").find("is no save state"),
              std::string::npos);
}

TEST_F(SaveStateTest, SavingThroughATemporaryFile) {
    mark();
    const fs::path file = dir_.path() / "a" / "b" / "x.state";
    ASSERT_TRUE(ss::save_to_file(file).ok);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.state"});

    dir_.write_file("plain", {1});
    const ss::SaveStateResult bad = ss::save_to_file(dir_.path() / "plain" / "x.state");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "cannot open " + (dir_.path() / "plain" / ".x.state.tmp").string());

    // A write that fails (file-size limit) keeps the old file and leaves no temporary.
    const auto old = read_all(file);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        ctx_->mem[0x500000] = 7;  // a different state
        const ss::SaveStateResult r = ss::save_to_file(file);
        _exit(!r.ok && r.error == "short write to " + (file.parent_path() / ".x.state.tmp").string() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_all(file), old);
    EXPECT_FALSE(fs::exists(file.parent_path() / ".x.state.tmp"));

    // A name taken by a folder: the rename fails, is said, and leaves no temporary.
    dir_.write_file("taken/inside", {1});
    const ss::SaveStateResult onto_folder = ss::save_to_file(dir_.path() / "taken");
    EXPECT_FALSE(onto_folder.ok);
    EXPECT_EQ(onto_folder.error.rfind("rename failed: ", 0), 0u) << onto_folder.error;
    EXPECT_FALSE(fs::exists(dir_.path() / ".taken.tmp"));
    EXPECT_TRUE(fs::is_directory(dir_.path() / "taken"));
}

namespace {

std::atomic<uint32_t> g_unparked_runs{0};

// A guest task that waits for a message at a pc where no continuation is
// registered (an ordinary run's task, between two frames).
uint64_t unparked_task(PPCContext* ctx) {
    ctx->pc = 0x1234;
    ++g_unparked_runs;
    Item msg = 0;
    m2k_wait_port_any(m2_guest_kernel_context(), ctx->r[3], &msg);
    return 0;
}

}  // namespace

// A state whose running task could not continue after a load is not
// written: the save says which task and pc, and no file (nor temporary)
// appears.
TEST_F(SaveStateTest, StateThatWouldNotLoadIsNotWritten) {
    tessel::testbed::GuestProgram prog;
    prog.add_text(tessel::kModuleGame, 0x100000, 0x80000);
    prog.add_function(tessel::kModuleGame, 0x100300, unparked_task);
    auto* k = new M2Kernel;
    m2k_init(k);
    ASSERT_EQ(m2_guest_kernel_bind(k, ctx_), 0);
    g_unparked_runs = 0;
    const Item port = m2k_create_msgport(k);
    ASSERT_NE(gk_spawn_task(0x100300, 0, 0, 0, port, 0, 0, 0, 0, "CreateThread"), 0u);
    auto token_free = [k] {
        if (m2k_lock(k) != 0) return false;
        const bool free = k->run_token_holder == -1;
        m2k_unlock(k);
        return free;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    while ((g_unparked_runs == 0 || !token_free()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_unparked_runs.load(), 1u);

    const fs::path file = dir_.path() / "run" / "u.state";
    const ss::SaveStateResult r = ss::save_to_file(file);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "the state would not load (running task slot 0 entry 0x100300 pc 0x1234 is not at a continuation "
              "point); no state written");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.parent_path() / ".u.state.tmp"));

    m2k_send_msg(k, port, 0, 0);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(m2k_lock(k), 0);
        ended = true;
        for (const KernelTaskSlot& t : k->tasks) ended = ended && !t.has_thread;
        m2k_unlock(k);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended) << "the task did not end";
    m2_guest_kernel_unbind();
    m2k_destroy(k);
    delete k;
}

TEST_F(SaveStateTest, Slots) {
    ss::Hotkeys keys(dir_.path() / "slots");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.load_latest());
    EXPECT_FALSE(keys.load_slot(1));
    const std::string none = testing::internal::GetCapturedStdout();
    EXPECT_NE(none.find("[savestate] no saved states in " + (dir_.path() / "slots").string() + "\n"),
              std::string::npos);
    EXPECT_NE(none.find("[savestate] no state for slot1\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir_.path() / "slots"));

    testing::internal::CaptureStdout();
    for (int i = 1; i <= 9; ++i) {
        ctx_->mem[0x600000] = static_cast<uint8_t>(i);
        EXPECT_EQ(keys.next_slot(), i == 9 ? 1 : i);
        ASSERT_TRUE(keys.save_next_slot());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keys.next_slot(), 2);
    EXPECT_EQ(keys.last_slot(), 1);
    // Names that do not count, written last.
    write_all(dir_.path() / "slots" / "slot1_x.state.bak", {1, 2, 3});
    write_all(dir_.path() / "slots" / "save.state", {1, 2, 3});
    ctx_->mem[0x600000] = 0;
    testing::internal::CaptureStdout();
    const bool latest = keys.handle_event(2, 1, 0x40000043u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(latest) << "F10 loads the newest slot file";
    EXPECT_EQ(ctx_->mem[0x600000], 9);
    write_all(dir_.path() / "slots" / "slot10_x.state", {1, 2, 3});
    write_all(dir_.path() / "slots" / "slot1.state", {1, 2, 3});
    ctx_->mem[0x600000] = 0;
    testing::internal::CaptureStdout();
    const bool slot1 = keys.load_slot(1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(slot1) << "the newest slot1_ file is the ninth save";
    EXPECT_EQ(ctx_->mem[0x600000], 9);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.handle_event(2, 0, 0x4000003Eu));
    EXPECT_FALSE(keys.handle_event(1, 1, 0x4000003Eu));
    EXPECT_EQ(keys.next_slot(), 2);
    EXPECT_TRUE(keys.handle_event(2, 1, 0x4000003Eu)) << "F5 saves slot 2";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keys.next_slot(), 3);

    setenv("M2_SAVESTATE_DIR", "", 1);
    EXPECT_EQ(ss::default_save_dir(), fs::current_path() / "saves");
    setenv("M2_SAVESTATE_DIR", "/tmp/x", 1);
    EXPECT_EQ(ss::default_save_dir(), fs::path("/tmp/x"));
    unsetenv("M2_SAVESTATE_DIR");
}

// Slot files written at the same moment: the first the folder lists is
// taken, never one listed after it.
TEST_F(SaveStateTest, OfEquallyNewSlotFilesTheFirstListedLoads) {
    const fs::path slots = dir_.path() / "slots";
    ss::Hotkeys keys(slots);
    testing::internal::CaptureStdout();
    ctx_->mem[0x600000] = 1;
    ASSERT_TRUE(keys.save_next_slot());
    testing::internal::GetCapturedStdout();
    fs::path saved;
    for (const auto& e : fs::directory_iterator(slots)) saved = e.path();
    ctx_->mem[0x600000] = 2;
    ASSERT_TRUE(ss::save_to_file(slots / "slot1_b.state").ok);
    fs::last_write_time(slots / "slot1_b.state", fs::last_write_time(saved));
    fs::path first;
    for (const auto& e : fs::directory_iterator(slots))
        if (first.empty()) first = e.path();
    const uint8_t want = first == saved ? 1 : 2;
    ctx_->mem[0x600000] = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(keys.load_slot(1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctx_->mem[0x600000], want) << first;
}

// A slot file that does not load, or a slot folder that cannot be written,
// is said on one line and moves no slot.
TEST_F(SaveStateTest, SlotFailuresAreSaidAndMoveNoSlot) {
    ss::Hotkeys keys(dir_.path() / "slots");
    const int last = keys.last_slot();
    const fs::path bad = dir_.path() / "slots" / "slot3_x.state";
    fs::create_directories(bad.parent_path());
    write_all(bad, {1, 2, 3});
    const std::string why = ss::load_from_file(bad).error;
    ASSERT_FALSE(why.empty());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.load_slot(3));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[savestate] LOAD FAILED: " + why + "\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.handle_event(2, 1, 0x40000043u));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[savestate] LOAD FAILED: " + why + "\n");
    EXPECT_EQ(keys.last_slot(), last);

    write_all(dir_.path() / "plain", {1});
    ss::Hotkeys blocked(dir_.path() / "plain");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(blocked.save_next_slot());
    const std::string said = testing::internal::GetCapturedStdout();
    const std::string failed = "[savestate] SAVE FAILED slot1: cannot open " + (dir_.path() / "plain").string() + "/.slot1_";
    const size_t at = said.find(failed);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find('\n', at), said.size() - 1) << "the last line: " << said;
    EXPECT_EQ(said.find("SAVE FAILED"), said.rfind("SAVE FAILED")) << said;
    EXPECT_EQ(blocked.next_slot(), 1);
    EXPECT_EQ(blocked.last_slot(), last);

    // A good save into slot 1, then slot 3 loaded by its own key: the last
    // slot follows the load.
    ASSERT_TRUE(keys.save_next_slot());
    EXPECT_EQ(keys.last_slot(), 1);
    fs::remove(bad);
    ASSERT_TRUE(keys.save_next_slot());
    ASSERT_TRUE(keys.save_next_slot());
    EXPECT_EQ(keys.last_slot(), 3);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(keys.load_slot(1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keys.last_slot(), 1);
}

// A slot file is named after the state it holds: a live bitmap whose
// record is not yet in guest memory is written before the name is taken.
TEST_F(SaveStateTest, ASlotFileIsNamedAfterTheStateItHolds) {
    uint32_t slot = 0;
    while (slot < GK_ITEM_RECORDS && g_gk.items[slot].in_use) ++slot;
    ASSERT_LT(slot, uint32_t{GK_ITEM_RECORDS});
    struct Release {
        uint32_t slot;
        ~Release() { std::memset(&g_gk.items[slot], 0, sizeof g_gk.items[slot]); }
    } release{slot};
    PPCContext* const was = g_gk.context;
    g_gk.context = ctx_;
    struct Restore {
        PPCContext* was;
        ~Restore() { g_gk.context = was; }
    } restore{was};
    GuestItemRecord& r = g_gk.items[slot];
    r.in_use = 1;
    r.generation = 1;
    r.content_type = GK_CTYPE_BITMAP;
    r.bitmap_buffer = 0x500000u;
    const uint64_t before = ss::state_hash_of(*ctx_);
    const fs::path slots = dir_.path() / "slots";
    ss::Hotkeys keys(slots);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(keys.save_next_slot());
    testing::internal::GetCapturedStdout();
    const uint64_t after = ss::state_hash_of(*ctx_);
    ASSERT_NE(after, before) << "the save wrote the bitmap's record";
    char want[64];
    std::snprintf(want, sizeof want, "slot1_%016llx.state", static_cast<unsigned long long>(after));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(slots)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{want});
}

// The renderer's pictures after the extra block: each handed back to the
// renderer with its address, size and pixels, after the runtime's records,
// pictures of 2048 pixels a side among them; a section that names no shown
// buffer shows none, and a state without pictures loads and hands nothing
// back.
TEST_F(SaveStateTest, PicturesAfterTheExtraBlockGoBackToTheRenderer) {
    mark();
    const fs::path plain = dir_.path() / "plain.state", with = dir_.path() / "with.state";
    ASSERT_TRUE(ss::save_to_file(plain).ok);
    auto b = read_all(plain);
    ASSERT_GT(b.size(), 8528 + get_u64(b, 0x138)) << "the state has an extra block";
    std::vector<uint32_t> words = {0x4D325058u, 4u, 0x476000u, 2u, 1u, 0xFF0000F8u, 0xFF00FF00u,
                                   0x4F0000u,   1u, 1u,        0x80402010u};
    const std::vector<uint32_t> row(2048, 0x11223344u);
    for (const auto& [base, w, h] : {std::array<uint32_t, 3>{0x500000u, 2048u, 1u}, {0x600000u, 1u, 2048u}}) {
        words.insert(words.end(), {base, w, h});
        words.insert(words.end(), row.begin(), row.end());
    }
    append_u32s(b, words);
    reseal(b);
    write_all(with, b);
    struct Put {
        uint32_t base, width, height;
        std::vector<uint32_t> rgba;
        bool operator==(const Put&) const = default;
    };
    std::vector<Put> puts;
    ss::RenderTargetIo io;
    io.put = [&puts](uint32_t base, const std::vector<uint32_t>& rgba, uint32_t w, uint32_t h) {
        puts.push_back({base, w, h, rgba});
        return true;
    };
    std::vector<uint32_t> shown;
    io.show = [&shown](uint32_t base) { shown.push_back(base); };
    ss::set_render_target_io(io);
    struct Unset {
        ~Unset() { ss::set_render_target_io({}); }
    } unset;
    testing::internal::CaptureStdout();
    const ss::SaveStateResult r = ss::load_from_file(with);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(out.find("[savestate] extra state restored"), std::string::npos) << out;
    EXPECT_NE(out.find("[savestate] 4 render-target pictures restored"), std::string::npos) << out;
    const std::vector<Put> want = {{0x476000u, 2, 1, {0xFF0000F8u, 0xFF00FF00u}},
                                   {0x4F0000u, 1, 1, {0x80402010u}},
                                   {0x500000u, 2048, 1, row},
                                   {0x600000u, 1, 2048, row}};
    EXPECT_TRUE(puts == want);
    EXPECT_TRUE(shown.empty());
    puts.clear();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::load_from_file(plain).ok);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(puts.empty());
}

// A save takes the pictures of the first sixteen live bitmaps' buffers and
// no more: the state it writes loads with all sixteen.
TEST_F(SaveStateTest, ASaveTakesSixteenPicturesAtMost) {
    mark();
    const fs::path file = dir_.path() / "many.state";
    std::vector<uint32_t> buffers;
    for (uint32_t i = 0; i < 17; ++i) buffers.push_back(0x500000u + 0x10000u * i);
    const BitmapRecords records(buffers);
    ASSERT_EQ(records.slots.size(), 17u);
    int puts = 0;
    ss::RenderTargetIo io;
    io.grab = [](uint32_t, uint32_t, uint32_t, std::vector<uint32_t>&) { return true; };
    io.put = [&puts](uint32_t, const std::vector<uint32_t>&, uint32_t, uint32_t) { return ++puts, true; };
    io.show = [](uint32_t) {};
    ss::set_render_target_io(io);
    testing::internal::CaptureStdout();
    const bool saved = ss::save_to_file(file).ok;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved);
    EXPECT_NE(out.find("[savestate] 16 render-target pictures taken (640x480)"), std::string::npos) << out;
    testing::internal::CaptureStdout();
    const ss::SaveStateResult r = ss::load_from_file(file);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(puts, 16);
}

// A save asks the renderer for the picture of every live bitmap's buffer,
// once per buffer, at the display frame's 640 x 480, and writes those it
// has after the extra block with the buffer the display shows; a load gives
// the same pictures back and shows that buffer. A run whose renderer draws
// nothing keeps a loaded state's pictures and saves them again byte for
// byte; without a loaded state its save says it carries none, and why.
TEST_F(SaveStateTest, SavedPicturesOfLiveBitmapsComeBackOnLoad) {
    mark();
    const fs::path plain = dir_.path() / "plain.state", with = dir_.path() / "with.state",
                   again = dir_.path() / "again.state", bare = dir_.path() / "bare.state";
    // Bitmap records in free item slots, the first record's included: two
    // share a buffer; the renderer has no picture of one buffer, and gives
    // one picture of a wrong size. The first picture's base has its low byte
    // set, so the shown word after the count cannot spill into it unseen.
    const uint32_t buffers[] = {0x500000u, 0x4761A4u, 0x4761A4u, 0x600000u, 0x700000u};
    const BitmapRecords records({std::begin(buffers), std::end(buffers)});
    const std::vector<uint32_t>& slots = records.slots;
    ASSERT_EQ(slots.size(), std::size(buffers));
    ASSERT_EQ(slots[0], 0u);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::save_to_file(plain).ok);
    testing::internal::GetCapturedStdout();
    const auto plain_bytes = read_all(plain);
    constexpr uint32_t kW = ss::kPictureWidth, kH = ss::kPictureHeight;
    ASSERT_EQ(kW * kH, 640u * 480u);
    auto picture = [](uint32_t seed) {
        std::vector<uint32_t> p(size_t{kW} * kH);
        for (size_t i = 0; i < p.size(); ++i) p[i] = seed * 0x9E3779B1u + static_cast<uint32_t>(i);
        return p;
    };
    const std::vector<uint32_t> first = picture(1), last = picture(7);
    std::map<uint32_t, int> grabs;
    ss::RenderTargetIo io;
    io.grab = [&](uint32_t base, uint32_t w, uint32_t h, std::vector<uint32_t>& rgba) {
        ++grabs[base];
        if (w != kW || h != kH) return false;
        switch (base) {
            case 0x4761A4u: rgba = first; return true;
            case 0x600000u: rgba.assign(5, 0); return true;
            case 0x700000u: rgba = last; return true;
            default: return false;
        }
    };
    struct Put {
        uint32_t base, width, height;
        std::vector<uint32_t> rgba;
        bool operator==(const Put&) const = default;
    };
    std::vector<Put> puts;
    std::vector<uint32_t> shown;
    io.put = [&puts](uint32_t base, const std::vector<uint32_t>& rgba, uint32_t w, uint32_t h) {
        puts.push_back({base, w, h, rgba});
        return base != 0x700000u;  // the renderer refuses one
    };
    io.show = [&shown](uint32_t base) { shown.push_back(base); };
    ss::set_render_target_io(io);
    ss::set_shown_target(0x700000u);
    testing::internal::CaptureStdout();
    const ss::SaveStateResult saved = ss::save_to_file(with);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_NE(out.find("[savestate] 2 render-target pictures taken (640x480)"), std::string::npos) << out;
    EXPECT_EQ(grabs, (std::map<uint32_t, int>{{0x4761A4u, 1}, {0x500000u, 1}, {0x600000u, 1}, {0x700000u, 1}}));

    // The file is the plain state with the section appended.
    std::vector<uint32_t> words = {0x4D325059u, 2u, 0x700000u, 0x4761A4u, kW, kH};
    words.insert(words.end(), first.begin(), first.end());
    words.insert(words.end(), {0x700000u, kW, kH});
    words.insert(words.end(), last.begin(), last.end());
    const auto b = read_all(with);
    ASSERT_EQ(b.size(), plain_bytes.size() + 4 * words.size());
    EXPECT_TRUE(std::equal(plain_bytes.begin(), plain_bytes.begin() + ss::kFileHashOffset, b.begin()));
    EXPECT_TRUE(std::equal(plain_bytes.begin() + ss::kFileHashOffset + 8, plain_bytes.end(),
                           b.begin() + ss::kFileHashOffset + 8));
    for (size_t i = 0; i < words.size(); ++i) {
        const size_t at = plain_bytes.size() + 4 * i;
        const uint32_t w = uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
                           uint32_t{b[at + 3]} << 24;
        ASSERT_EQ(w, words[i]) << "word " << i;
    }

    testing::internal::CaptureStdout();
    const ss::SaveStateResult loaded = ss::load_from_file(with);
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok) << loaded.error;
    const std::vector<Put> want = {{0x4761A4u, kW, kH, first}, {0x700000u, kW, kH, last}};
    EXPECT_TRUE(puts == want);
    EXPECT_EQ(shown, std::vector<uint32_t>{0x700000u});
    EXPECT_EQ(ss::loaded_shown_target(), 0x700000u);
    EXPECT_NE(out.find("[savestate] 1 render-target pictures restored"), std::string::npos) << out;
    EXPECT_NE(out.find("[savestate] 1 of the state's render-target pictures refused by the renderer"),
              std::string::npos)
        << out;

    // A renderer that draws nothing: the loaded pictures are kept and saved
    // again as they were, with the buffer shown now.
    ss::set_render_target_io({});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::load_from_file(with).ok);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[savestate] 2 render-target pictures kept for a later save (the renderer draws nothing)"),
              std::string::npos)
        << out;
    ss::set_shown_target(0x4760C4u);  // its low byte set: every byte of the word counts
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::save_to_file(again).ok);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[savestate] 2 render-target pictures carried on from the loaded state"), std::string::npos)
        << out;
    const auto c = read_all(again);
    ASSERT_EQ(c.size(), b.size());
    const size_t section = plain_bytes.size();
    EXPECT_EQ(static_cast<uint32_t>(get_u64(c, section + 8)), 0x4760C4u) << "the buffer shown now";
    EXPECT_TRUE(std::equal(b.begin() + section + 12, b.end(), c.begin() + section + 12)) << "the pictures";

    // Nothing loaded (a state without pictures), nothing drawn: none saved.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::load_from_file(plain).ok);
    ASSERT_TRUE(ss::save_to_file(bare).ok);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[savestate] state saved without render-target pictures: the renderer draws nothing"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_all(bare).size(), plain_bytes.size());
}

// A renderer that says it has a picture but fills only part of it: the
// rest of the saved picture is transparent black, not whatever the save
// started from.
TEST_F(SaveStateTest, APartlyFilledPictureIsSavedWithTheRestZero) {
    mark();
    uint32_t slot = 0;
    while (slot < GK_ITEM_RECORDS && g_gk.items[slot].in_use) ++slot;
    ASSERT_LT(slot, GK_ITEM_RECORDS);
    struct Release {
        uint32_t slot;
        ~Release() {
            std::memset(&g_gk.items[slot], 0, sizeof g_gk.items[slot]);
            ss::set_render_target_io({});
        }
    } release{slot};
    GuestItemRecord& r = g_gk.items[slot];
    r.in_use = 1;
    r.generation = 1;
    r.content_type = GK_CTYPE_BITMAP;
    r.bitmap_buffer = 0x500000u;
    const fs::path plain = dir_.path() / "plain.state", with = dir_.path() / "with.state";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ss::save_to_file(plain).ok);
    ss::RenderTargetIo io;
    io.grab = [](uint32_t, uint32_t, uint32_t, std::vector<uint32_t>& rgba) {
        rgba[1] = 0xFF00FF00u;
        return true;
    };
    ss::set_render_target_io(io);
    const ss::SaveStateResult saved = ss::save_to_file(with);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved.ok) << saved.error;
    const auto a = read_all(plain), b = read_all(with);
    const size_t pixels = a.size() + 12 + 12;  // section header, picture header
    ASSERT_EQ(b.size(), pixels + size_t{4} * ss::kPictureWidth * ss::kPictureHeight);
    const auto word = [&b, pixels](size_t i) {
        const size_t at = pixels + 4 * i;
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(1), 0xFF00FF00u);
    EXPECT_EQ(word(2), 0u);
    EXPECT_EQ(word(size_t{ss::kPictureWidth} * ss::kPictureHeight - 1), 0u);
}

TEST_F(SaveStateTest, FuzzedFilesAreRefusedCleanly) {
    // A small valid state: one page and the extra block.
    ctx_->mem[0x1000] = 1;
    const fs::path good = dir_.path() / "g.state";
    ASSERT_TRUE(ss::save_to_file(good).ok);
    const auto base = read_all(good);
    ctx_->mem[0x2000] = 2;  // live differs from the file
    const uint64_t live = ss::state_hash();
    const std::set<std::string> messages = {"truncated header (", "bad magic", "unsupported version",
                                            "guest RAM size mismatch", "RAM encoding mismatch", "bitmap size mismatch",
                                            "truncated bitmap", "payload size mismatch",
                                            "bitmap/payload page count mismatch",
                                            "hash mismatch (corrupt or foreign state)"};
    std::mt19937 rng(1234);
    // Shared memory when the system has it: thousands of small files.
    const fs::path path = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / ("tessel-fuzz-" + std::to_string(getpid()))
                                                       : dir_.path() / "z.state";
    for (int i = 0; i < 2000; ++i) {
        auto b = base;
        switch (rng() % 3) {
            case 0:
                for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 1: b.resize(rng() % b.size()); break;
            default:
                for (int k = 0; k < 1 + static_cast<int>(rng() % 64); ++k) b.push_back(static_cast<uint8_t>(rng()));
        }
        write_all(path, b);
        const ss::SaveStateResult r = ss::load_from_file(path);
        ASSERT_FALSE(r.ok) << i;
        bool known = false;
        for (const std::string& m : messages) known = known || r.error.rfind(m, 0) == 0;
        ASSERT_TRUE(known) << r.error;
    }
    fs::remove(path);
    EXPECT_EQ(ss::state_hash(), live);
}

// The host's options through the fixture game in draw mode with headless
// capture. Run A draws guest frames 1 to 12 and saves at its end; run B draws
// frames 1 to 6 and saves; run C loads B's state, shows B's last screen
// (frame 6, from the state's pictures) and draws on to frame 12.
// C's frames are A's for the same guest frames, byte for byte, and both end
// states have one state hash. A damaged state ends the run with exit code 4
// before any frame. The game stops at its last frame, so the extra host
// frames (slack for a loaded machine) change nothing.
TEST(SaveStateRun, RestoredRunDrawsTheSameFrames) {
    using tessel::testbed::FixtureRun;
    tessel::testbed::TempDir dir;
    auto run = [&dir](int last_frame, int host_frames, const std::string& args) {
        return tessel::testbed::run_fixture_binary(
            TESSEL_FIXTURE_BINARY, dir.path(),
            "TESSEL_FIXTURE_MODE=draw TESSEL_FIXTURE_LAST_FRAME=" + std::to_string(last_frame),
            "--headless --frames " + std::to_string(host_frames) + " " + args);
    };
    auto saved_hash = [](const FixtureRun& r, const std::string& file) {
        const std::string key = "[savestate] saved " + file + " hash ";
        const size_t at = r.out.find(key);
        return at == std::string::npos ? std::string() : r.out.substr(at + key.size(), 16);
    };
    const FixtureRun a = run(12, 17, "--capture a --savestate-save a.state");
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    const FixtureRun b = run(6, 11, "--capture b --savestate-save b.state");
    ASSERT_EQ(b.code, 0) << b.out << b.err;
    const FixtureRun c = run(12, 11, "--capture c --savestate-load b.state --savestate-save c.state");
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    EXPECT_TRUE(c.has("[savestate] task continuation rehydrated slot=0 entry=0x11ef6c")) << c.out;

    std::map<uint32_t, std::string> by_frame;
    for (const auto& f : tessel::testbed::read_fixture_frames(dir.path() / "a")) by_frame.emplace(f.guest_frame, f.pixels);
    ASSERT_EQ(by_frame.size(), 12u);
    EXPECT_EQ(by_frame.begin()->first, 1u);
    EXPECT_NE(by_frame[6], by_frame[7]);
    const auto frames_c = tessel::testbed::read_fixture_frames(dir.path() / "c");
    ASSERT_FALSE(frames_c.empty());
    EXPECT_EQ(frames_c.front().guest_frame, 6u) << "C's first frame shows the screen B saved";
    std::set<uint32_t> seen;
    for (const auto& f : frames_c) {
        ASSERT_TRUE(by_frame.count(f.guest_frame)) << f.name << " shows frame " << f.guest_frame;
        EXPECT_TRUE(f.pixels == by_frame[f.guest_frame]) << f.name << " differs from A's frame " << f.guest_frame;
        seen.insert(f.guest_frame);
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{6, 7, 8, 9, 10, 11, 12}));
    const std::string hash_a = saved_hash(a, "a.state");
    ASSERT_EQ(hash_a.size(), 16u) << a.out;
    EXPECT_EQ(saved_hash(c, "c.state"), hash_a);
    EXPECT_NE(saved_hash(b, "b.state"), hash_a);

    // A damaged state: refused before any frame, nothing captured.
    auto bytes = read_all(dir.path() / "b.state");
    ASSERT_GT(bytes.size(), 8528u);
    bytes[ss::kPayloadOffset + 3] ^= 0x40;
    write_all(dir.path() / "bad.state", bytes);
    const FixtureRun bad = run(12, 5, "--capture d --savestate-load bad.state");
    EXPECT_EQ(bad.code, 4) << bad.out << bad.err;
    EXPECT_TRUE(bad.has("[savestate] load FAILED bad.state: hash mismatch (corrupt or foreign state)\n")) << bad.err;
    EXPECT_TRUE(bad.has("[boot] ran 0 host frames")) << bad.out;
    EXPECT_TRUE(tessel::testbed::read_fixture_frames(dir.path() / "d").empty());

    // Loading and saving one damaged file: the refused load leaves nothing
    // to save, so the user's file stays byte for byte.
    const FixtureRun same = run(12, 5, "--savestate-load bad.state --savestate-save bad.state");
    EXPECT_EQ(same.code, 4) << same.out << same.err;
    EXPECT_TRUE(same.has("[savestate] no state saved to bad.state: the state to load was refused; the file is left "
                         "as it was\n"))
        << same.err;
    EXPECT_FALSE(same.has("[savestate] saved")) << same.out;
    EXPECT_EQ(read_all(dir.path() / "bad.state"), bytes);
    EXPECT_FALSE(fs::exists(dir.path() / ".bad.state.tmp"));
}

TEST_F(SaveStateTest, EachOfTheThreeImageBasesMustMatch) {
    const RegisteredGameImage game(0x2000, 0x180000);
    ASSERT_TRUE(game.registered);
    mark();
    const fs::path good = dir_.path() / "bases.state";
    ASSERT_TRUE(ss::save_to_file(good).ok);
    const auto base = read_all(good);
    const fs::path path = dir_.path() / "other.state";
    // Each base one off in turn: the data base, the bss base, then all as saved.
    const struct {
        size_t at;
        uint32_t value;
        bool ok;
    } cases[] = {{0x128, 0x176071, false}, {0x12C, 0x17FFFF, false}, {0x12C, 0x180000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto b = base;
        put_u32(b, c.at, c.value);
        reseal(b);
        write_all(path, b);
        testing::internal::CaptureStderr();
        const ss::SaveStateResult r = ss::load_from_file(path);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_EQ(r.error, "state belongs to another game image");
        }
    }
}

// The text check covers an installed image of a single byte too: a state is
// refused once that byte differs from the saved one.
TEST_F(SaveStateTest, AOneByteImageTextIsCompared) {
    const RegisteredGameImage game(1);
    ASSERT_TRUE(game.registered);
    ctx_->mem[0x100000] = 0x7C;
    mark();
    const fs::path file = dir_.path() / "one.state";
    ASSERT_TRUE(ss::save_to_file(file).ok);
    ctx_->mem[0x100000] = 0x7D;
    testing::internal::CaptureStderr();
    const ss::SaveStateResult other = ss::load_from_file(file);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.error, "state belongs to another game image");
    EXPECT_EQ(ctx_->mem[0x100000], 0x7D);
    ctx_->mem[0x100000] = 0x7C;
    const ss::SaveStateResult same = ss::load_from_file(file);
    EXPECT_TRUE(same.ok) << same.error;
}
