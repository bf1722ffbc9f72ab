#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/image_install.h"
#include "runtime/recomp_entry.h"
#include "support/isolated_scenario.h"
#include "support/guest_testbed.h"
#include "support/interrupted_pipe.h"

using tessel::testbed::GuestProgram;
using tessel::testbed::SyntheticImage;
using tessel::testbed::TempDir;
using tessel::testbed::TestGuest;

namespace {

// Each test installs from its own temporary game-data root, set explicitly.
class ImageInstall : public testing::Test {
protected:
    void SetUp() override { m2_recomp_set_game_root(root.path().c_str()); }
    void TearDown() override { tessel::clear_game_root(); }

    // An image at the game's addresses, shrunk: 0x100 bytes of text, 0x40 of data.
    static void game_layout(SyntheticImage& img) {
        img.bss_base = 0x1812a0;
        img.bss_size = 0x9ef8;
    }

    int install(SyntheticImage& img) {
        testing::internal::CaptureStderr();
        int rc = tessel::install_guest_image(guest.mem(), img.descriptor());
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    TempDir root;
    TestGuest guest;
    std::string err;
};

// The big-endian word of an image's file at off.
uint32_t be32_at(SyntheticImage& img, uint32_t off) {
    return uint32_t(img.bytes[off]) << 24 | uint32_t(img.bytes[off + 1]) << 16 | uint32_t(img.bytes[off + 2]) << 8 |
           img.bytes[off + 3];
}

// What a preparation asks of the diagnostics: each start of provenance
// ('p') and each reset of the tracepoints ('t'), in order. The diagnostics
// are put back behind their hooks at the end.
struct DiagnosticsStarts {
    static inline std::string seen;
    DiagnosticsStarts() {
        seen.clear();
        tessel::diag::ProvenanceHooks p;
        p.init = [] { seen += 'p'; };
        p.tracepoint_reset = [] { seen += 't'; };
        tessel::diag::install_provenance(p);
    }
    ~DiagnosticsStarts() { tessel::diagnostics::install_hooks(); }
};

}  // namespace

TEST(ImageDigest, TestBedDigestsMatchTheStandard) {
    EXPECT_EQ(tessel::testbed::sha256_of({'a', 'b', 'c'}),
              (std::vector<uint8_t>{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                    0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                    0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}));
}

TEST_F(ImageInstall, InstallsTextDataAndFixups) {
    SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    img.text_fixups = {{0x0, 0x1071f8}, {0x80, 0x107208}, {0xfc, 0x10ffff}};  // last word of the text
    img.data_fixups = {{0x3c, 0x17654c}};
    img.write_to(root);
    ASSERT_EQ(install(img), 0) << err;
    EXPECT_EQ(guest.peek8(0x100004), img.text_byte(4));
    EXPECT_EQ(guest.peek8(0x100000 + 0xfb), img.text_byte(0xfb));
    EXPECT_EQ(guest.peek32(0x100000), 0x1071f8u);
    EXPECT_EQ(guest.peek32(0x100080), 0x107208u);
    EXPECT_EQ(guest.peek32(0x1000fc), 0x10ffffu);
    EXPECT_EQ(guest.peek8(0x176070), img.data_byte(0));
    EXPECT_EQ(guest.peek32(0x176070 + 0x3c), 0x17654cu);
    EXPECT_TRUE(guest.all_zero(0x100100, 0x10));  // nothing past the text
}

// The C entry installs into the runtime's own guest memory from the fields
// it is given one by one: sections from their file offsets, both fix-up
// lists (a list without rows counts as empty), and each check (the digest,
// the sections' room in guest RAM) with the image's name in its message.
TEST_F(ImageInstall, TheFieldByFieldEntryInstallsAndChecksAsTheDescriptorDoes) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
        img.bss_base = 0x1812a0;
        img.bss_size = 0x100;
        const std::vector<GuestImageFixup> text_rows = {{0x80, 0x107208}}, data_rows = {{0x3c, 0x17654c}};
        img.write_to(root);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        PPCContext* ctx = m2_recomp_context();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        const GuestImageDescriptor& d = img.descriptor();
        struct Case {
            const char* what;
            bool with_rows;
            uint32_t bss_base;
            bool bad_digest;
            const char* error;  // nullptr: installed
        } const cases[] = {
            {"rows", true, 0x1812a0, false, nullptr},
            {"counted lists without rows", false, 0x1812a0, false, nullptr},
            {"digest", true, 0x1812a0, true, "guest image verification failed for 'game' "},
            {"bss past RAM", true, RECOMP_GUEST_MEM - 0x80, false, "[recomp] game image exceeds guest RAM"},
        };
        for (const Case& k : cases) {
            std::memset(ctx->mem + 0x100000, 0, 0x100);
            std::memset(ctx->mem + 0x176070, 0, 0x40);
            uint8_t digest[32];
            std::memcpy(digest, d.image_sha256, 32);
            if (k.bad_digest) digest[31] ^= 1;
            testing::internal::CaptureStderr();
            const int32_t rc = m2_guest_image_install_from_file(
                d.name, d.file, d.text_base, d.text_size, d.text_file_offset, d.data_base, d.data_size,
                d.data_file_offset, k.bss_base, d.bss_size, d.image_size, digest, 1,
                k.with_rows ? text_rows.data() : nullptr, 1, k.with_rows ? data_rows.data() : nullptr);
            const std::string log = testing::internal::GetCapturedStderr();
            c.check(rc == (k.error ? -1 : 0), __LINE__, k.what);
            if (k.error) {
                c.check(log.find(k.error) != std::string::npos, __LINE__, k.what);
                c.check(ctx->mem[0x100004] == 0, __LINE__, k.what);
                continue;
            }
            c.check(ctx->mem[0x100004] == img.text_byte(4) && ctx->mem[0x1000fb] == img.text_byte(0xfb), __LINE__,
                    k.what);
            c.check(ctx->mem[0x176070] == img.data_byte(0) && ctx->mem[0x176070 + 0x3b] == img.data_byte(0x3b),
                    __LINE__, k.what);
            const uint32_t text_word = rd32(ctx, 0x100080), data_word = rd32(ctx, 0x176070 + 0x3c);
            c.check(text_word == (k.with_rows ? 0x107208u : be32_at(img, d.text_file_offset + 0x80)), __LINE__,
                    k.what);
            c.check(data_word == (k.with_rows ? 0x17654cu : be32_at(img, d.data_file_offset + 0x3c)), __LINE__,
                    k.what);
        }
    });
}

TEST_F(ImageInstall, RefusesChangedOrResizedFilesWithMemoryUntouched) {
    struct Case {
        const char* what;
        int flip_at;      // byte to flip, or -1
        int extra_bytes;  // bytes appended after the digest was taken
    } cases[] = {{"one changed byte", 0x45, 0}, {"one extra byte", -1, 1}, {"changed header byte", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
        GuestImageDescriptor d = img.descriptor();  // size and digest of the original bytes
        if (c.flip_at >= 0) img.bytes[c.flip_at] ^= 0x01;
        img.bytes.resize(img.bytes.size() + c.extra_bytes, 0);
        img.write_to(root);
        testing::internal::CaptureStderr();
        int rc = tessel::install_guest_image(guest.mem(), d);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find("[recomp] guest image verification failed for 'game' ("), std::string::npos) << err;
        EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
        EXPECT_TRUE(guest.all_zero(0x176070, 0x40));
    }
}

// Each kind of bad game image has its own diagnosis: no file (with the
// folders searched), a folder of its name, settings left unset (only once
// the file was found; without the fix-up rows, which no copy of the image
// gives, it cannot be booted at all), an empty file, a file of another
// size, a file of another digest.
TEST_F(ImageInstall, EachKindOfBadImageSaysWhich) {
    SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    const GuestImageDescriptor good = img.descriptor();
    const std::string path = root.path().string() + "/driving/game";
    const std::string size = std::to_string(good.image_size);
    std::string digest_of_changed;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> file;  // null: no file at all
        const char* unset;                                // the settings left unset (null: none)
        std::string line;
        bool folder = false;  // driving/game is a folder
    };
    std::vector<uint8_t> changed = img.bytes;
    changed[7] ^= 1;
    static const char kHex[] = "0123456789abcdef";
    for (uint8_t b : tessel::testbed::sha256_of(changed)) {
        digest_of_changed += kHex[b >> 4];
        digest_of_changed += kHex[b & 15];
    }
    std::string good_digest;
    for (int i = 0; i < 32; ++i) {
        good_digest += kHex[good.image_sha256[i] >> 4];
        good_digest += kHex[good.image_sha256[i] & 15];
    }
    const std::string failed = "[recomp] guest image verification failed for 'game' (" + path + "): ";
    const std::string searched = "; folders searched: " + root.path().string() + "\n";
    const Case cases[] = {
        {"no file", nullptr, nullptr, "[recomp] info: guest image 'game' not found (driving/game)" + searched},
        {"no file, settings unset", nullptr, "TESSEL_GAME_IMAGE_SIZE",
         "[recomp] info: guest image 'game' not found (driving/game)" + searched},
        {"a folder of its name", nullptr, "TESSEL_GAME_FIXUPS",
         "[recomp] guest image 'game' (driving/game): " + path + " is a folder, not the image file" + searched, true},
        {"size unset", [](auto&) {}, "TESSEL_GAME_IMAGE_SIZE",
         "[boot] guest image 'driving/game' cannot be checked: this build was configured without "
         "TESSEL_GAME_IMAGE_SIZE (set them from your copy of the image when configuring the build); found " +
             path + "\n"},
        {"fix-ups unset", [](auto&) {}, "TESSEL_GAME_IMAGE_SIZE, TESSEL_GAME_FIXUPS",
         "[boot] guest image 'driving/game' cannot be booted: this build was configured without "
         "TESSEL_GAME_IMAGE_SIZE, TESSEL_GAME_FIXUPS; a real game image cannot be booted until its fix-up rows are "
         "supplied, and this project does not supply them; found " +
             path + "\n"},
        {"empty", [](auto& b) { b.clear(); }, nullptr, failed + "the file is empty, expected " + size + " bytes\n"},
        {"short", [](auto& b) { b.pop_back(); }, nullptr,
         failed + "size " + std::to_string(good.image_size - 1) + " bytes, expected " + size + " bytes\n"},
        {"long", [](auto& b) { b.resize(b.size() + 40000); }, nullptr,
         failed + "size " + std::to_string(good.image_size + 40000) + " bytes, expected " + size + " bytes\n"},
        {"other digest", [](auto& b) { b[7] ^= 1; }, nullptr,
         failed + "sha256 " + digest_of_changed + ", expected " + good_digest + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "driving");
        if (c.file) {
            std::vector<uint8_t> bytes = img.bytes;
            c.file(bytes);
            root.write_file("driving/game", bytes);
        }
        if (c.folder) std::filesystem::create_directories(root.path() / "driving" / "game");
        GuestImageDescriptor d = good;
        d.unset_settings = c.unset;
        testing::internal::CaptureStderr();
        EXPECT_EQ(tessel::install_guest_image(guest.mem(), d), -1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.line);
        EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
    }
}

// A read that fails part of the way through the file is a read error, not
// a short image: the image's first half comes in, the next read is
// interrupted, and nothing is installed.
TEST_F(ImageInstall, AReadFailingPartWayIsRefusedWithMemoryUntouched) {
    SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    std::filesystem::create_directories(root.path() / "driving");
    const std::filesystem::path path = root.path() / "driving" / "game";
    tessel::testbed::InterruptedPipe pipe(path, std::string(img.bytes.begin(), img.bytes.begin() + 0x80));
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(pipe.read_interrupted([&] { return install(img); }), -1);
    EXPECT_EQ(err, "[recomp] failed to read guest image 'game' from " + path.string() + "\n");
    EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
}

TEST_F(ImageInstall, FixupBounds) {
    // text_size - 4 is the last valid offset; text_size - 3 is refused and
    // nothing is written at all.
    SyntheticImage ok("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    ok.text_fixups = {{0xfc, 0xaabbccdd}};
    ok.write_to(root);
    ASSERT_EQ(install(ok), 0) << err;
    EXPECT_EQ(guest.peek32(0x1000fc), 0xaabbccddu);

    TestGuest fresh;
    SyntheticImage bad("shooter", "blastfield/blastfield", 0x2c0000, 0x100, 0x2d23f0, 0x20);
    bad.text_fixups = {{0x0, 0x2cbc34}, {0xfd, 0x2cb880}};
    bad.write_to(root);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::install_guest_image(fresh.mem(), bad.descriptor()), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recomp] shooter text fixup 1 out of range (0xfd)"), std::string::npos) << err;
    EXPECT_TRUE(fresh.all_zero(0x2c0000, 0x100));

    bad.text_fixups.clear();
    bad.data_fixups = {{0x20, 1}};  // past the end of the data
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::install_guest_image(fresh.mem(), bad.descriptor()), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recomp] shooter data fixup 0 out of range (0x20)"), std::string::npos) << err;
    EXPECT_TRUE(fresh.all_zero(0x2c0000, 0x100));
}

TEST_F(ImageInstall, RangeAndMissingFileAndShortFile) {
    SyntheticImage img("game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    img.text_base = 0xfffff80;  // text would end past guest memory
    EXPECT_EQ(install(img), -1);
    EXPECT_EQ(err, "[recomp] game image exceeds guest RAM\n");  // checked before any file is opened

    img.text_base = 0x100000;
    // No memory to install into: refused before any file is opened.
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::install_guest_image(nullptr, img.descriptor()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[recomp] game: no guest memory to install into\n");
    EXPECT_EQ(install(img), -1);  // not written yet
    EXPECT_EQ(err, "[recomp] info: guest image 'game' not found (driving/game); folders searched: " +
                       root.path().string() + "\n");

    img.data_file_offset = static_cast<uint32_t>(img.bytes.size()) - 0x20;  // data would run off the file
    img.write_to(root);
    EXPECT_EQ(install(img), -1);
    EXPECT_EQ(err, "[recomp] failed to read .data for 'game'\n");
    EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
    // A text section that runs off the file, by one byte or from past its
    // end, is refused; both sections ending at the file's last byte fit.
    const uint32_t size = static_cast<uint32_t>(img.bytes.size());
    img.data_file_offset = size - 0x40;
    for (const uint32_t offset : {size - 0xff, size + 1}) {
        img.text_file_offset = offset;
        EXPECT_EQ(install(img), -1);
        EXPECT_EQ(err, "[recomp] failed to read .text for 'game'\n");
        EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
    }
    img.text_file_offset = size - 0x100;
    EXPECT_EQ(install(img), 0) << err;
    EXPECT_EQ(guest.peek8(0x1000ff), img.bytes.back());
    // Without a data section its offset is never read, even past the file.
    img.data_size = 0;
    img.data_file_offset = size + 8;
    EXPECT_EQ(install(img), 0) << err;
}

TEST_F(ImageInstall, ExplicitRootIsTheOnlyFolder) {
    EXPECT_EQ(tessel::guest_image_search_folders(), std::vector<std::string>{root.path().string()});
    EXPECT_STREQ(m2_recomp_get_game_root(), root.path().c_str());
    m2_recomp_set_game_root("");  // ignored
    EXPECT_STREQ(m2_recomp_get_game_root(), root.path().c_str());

    // Without it: the two variables, then the built-in folders.
    tessel::clear_game_root();
    setenv("ZOLT_DATA_DIR", "/zolt", 1);
    setenv("GAME_ROOT", "", 1);  // empty: skipped
    std::vector<std::string> folders = tessel::guest_image_search_folders();
    unsetenv("ZOLT_DATA_DIR");
    unsetenv("GAME_ROOT");
    ASSERT_GE(folders.size(), 4u);
    EXPECT_EQ(folders.front(), "/zolt");
    EXPECT_EQ(std::vector<std::string>(folders.end() - 3, folders.end()),
              (std::vector<std::string>{".", "game-data", "../game-data"}));
    // An empty first variable is skipped the same way.
    setenv("ZOLT_DATA_DIR", "", 1);
    setenv("GAME_ROOT", "/game", 1);
    folders = tessel::guest_image_search_folders();
    const std::string root_named = m2_recomp_get_game_root();
    unsetenv("ZOLT_DATA_DIR");
    unsetenv("GAME_ROOT");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/game");
    EXPECT_EQ(root_named, "/game");
}

TEST_F(ImageInstall, GuestMemInitInstallsRegisteredImagesAndBootStack) {
    GuestProgram prog;
    SyntheticImage game("driving/game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    game_layout(game);
    SyntheticImage boot("zolt_shell", "ZuruzuZo.m2", 0x2e0000, 0x80, 0x2e06c0, 8);
    game.write_to(root);
    boot.write_to(root);
    tessel::register_guest_image(tessel::kModuleGame, &game.descriptor());
    tessel::register_guest_image(tessel::kModuleBoot, &boot.descriptor());
    guest.poke32(0x3f0000, 0x1234);  // the frame mailbox is cleared, with its counter's copy
    m2_guest_frame_number_reload(guest.ctx());
    guest.ctx()->r[13] = 5;
#if defined(__x86_64__) || defined(__i386__)
    // Denormals flushed to zero (results and inputs) before: kept after.
    const unsigned csr = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(csr | 0x8000u | 0x0040u);
#endif
    DiagnosticsStarts starts;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::guest_mem_init_for(guest.ctx()), 0);
    err = testing::internal::GetCapturedStderr();
#if defined(__x86_64__) || defined(__i386__)
    volatile float tiny = 1e-38f, half = 0.5f;
    const float denormal = tiny * half;
    const unsigned after = __builtin_ia32_stmxcsr();
    __builtin_ia32_ldmxcsr(csr);
    EXPECT_EQ(after & (0x8000u | 0x0040u), 0u);
    EXPECT_GT(denormal, 0.0f) << "a denormal result is kept";
#endif
    EXPECT_EQ(DiagnosticsStarts::seen, "tp");  // tracepoints reset, provenance started afresh
    EXPECT_TRUE(g_zuruzuzo_installed);
    EXPECT_EQ(guest.ctx()->r[1], 0x19b198u);
    EXPECT_EQ(guest.ctx()->r[13], 0u);
    EXPECT_EQ(guest.peek32(0x3f0000), 0u);
    EXPECT_EQ(m2_guest_frame_number(), 0u);
    EXPECT_EQ(guest.peek8(0x2e0001), boot.text_byte(1));
    EXPECT_EQ(err.find("not found"), std::string::npos) << err;  // no shooter registered: none sought
}

TEST_F(ImageInstall, GuestMemInitRefusesWrongGameWithoutAborting) {
    GuestProgram prog;
    SyntheticImage game("driving/game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    game_layout(game);
    const GuestImageDescriptor& d = game.descriptor();
    game.bytes.back() ^= 0xff;  // the file on disk differs from the digest
    game.write_to(root);
    tessel::register_guest_image(tessel::kModuleGame, &d);
    DiagnosticsStarts starts;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tessel::guest_mem_init_for(guest.ctx()), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(DiagnosticsStarts::seen, "");
    EXPECT_NE(err.find("[recomp] fatal: could not install driving/game from game data"), std::string::npos);
    EXPECT_NE(err.find("expected game image 'driving/game' of " + std::to_string(d.image_size) + " bytes"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("folders searched: " + root.path().string()), std::string::npos) << err;
    EXPECT_TRUE(guest.all_zero(0x100000, 0x100));
    EXPECT_EQ(guest.ctx()->r[1], tessel::testbed::kStackTop);  // context left as it was
    EXPECT_FALSE(tessel::game_image_missing()) << "found, but not the right file";
    // The cause without the line's tag, as the shutdown report quotes it.
    EXPECT_EQ(tessel::game_image_failure().rfind("guest image verification failed for 'driving/game' (", 0), 0u)
        << tessel::game_image_failure();
}

// Without guest memory, without a game image, or with the game's file not
// there: each says why, and the shutdown's report learns whether the file
// was missing and what failed.
TEST_F(ImageInstall, GuestMemInitWithoutMemoryImageOrFile) {
    auto init = [&](PPCContext* ctx) {
        testing::internal::CaptureStderr();
        const int rc = tessel::guest_mem_init_for(ctx);
        err = testing::internal::GetCapturedStderr();
        return rc;
    };
    PPCContext bare{};
    for (PPCContext* ctx : {static_cast<PPCContext*>(nullptr), &bare}) {
        EXPECT_EQ(init(ctx), -1);
        EXPECT_EQ(err, "[recomp] guest memory is not allocated\n");
    }

    GuestProgram prog;
    EXPECT_EQ(init(guest.ctx()), -1);
    EXPECT_EQ(err, "[recomp] fatal: could not install driving/game from game data\n"
                   "[boot] no game image is registered\n");
    EXPECT_FALSE(tessel::game_image_missing());
    EXPECT_EQ(tessel::game_image_failure(), "");

    SyntheticImage game("driving/game", "driving/game", 0x100000, 0x100, 0x176070, 0x40);
    game_layout(game);
    tessel::register_guest_image(tessel::kModuleGame, &game.descriptor());  // no file written
    EXPECT_EQ(init(guest.ctx()), -1);
    EXPECT_TRUE(tessel::game_image_missing());
    EXPECT_EQ(tessel::game_image_failure().rfind("info: guest image 'driving/game' not found (driving/game)", 0), 0u)
        << tessel::game_image_failure();
    EXPECT_EQ(guest.ctx()->r[1], tessel::testbed::kStackTop);

    // The file appears: the next init installs it and clears both.
    game.write_to(root);
    EXPECT_EQ(init(guest.ctx()), 0) << err;
    EXPECT_FALSE(tessel::game_image_missing());
    EXPECT_EQ(tessel::game_image_failure(), "");
    EXPECT_FALSE(g_blastfield_installed) << "no shooter image registered";
}
