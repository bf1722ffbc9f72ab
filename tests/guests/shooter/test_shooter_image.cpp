// The shooter's image descriptor, its dispatch rows and their lookup, the
// function list every row must belong to, and a refused image at boot.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <set>
#include <vector>
#include <string>

#include "guests/shooter/shooter.h"
#include "runtime/image_install.h"
#include "support/fixture_run.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// Checks the rows that tie guest addresses to the shooter's translated functions, the lookup over
// those rows, and the install of its image into guest memory. The dispatch tests need no image
// file. The ShooterImage tests build a synthetic one carrying the real fix-up rows, write it to a
// temporary folder, point the game root there and only then install it into a bed's memory, where
// words are read back. The boot test runs a separate fixture binary and judges it by exit code and
// output.
constexpr uint32_t kBase = shooter::kTextBase, kSize = shooter::kTextSize;

// Rows are matched to the function list by name and the address is compared afterwards, so an
// unknown name and a wrong address fail with different messages.
TEST(ShooterDispatch, EveryRowIsAListedFunctionAtItsAddress) {
    TranslatedBed bed(kModuleShooter, kBase, kSize);
    std::set<std::string> seen;
    TranslatedRows::for_each(kModuleShooter, [&](const NamedRow& row) {
        bool listed = false;
        for (size_t i = 0; i < shooter::function_count(); ++i) {
            const shooter::FunctionName& f = shooter::function_list()[i];
            if (std::strcmp(f.name, row.name) == 0) {
                EXPECT_EQ(f.guest_addr, row.guest_addr) << row.name;
                listed = true;
            }
        }
        EXPECT_TRUE(listed) << row.name << " is not a function of the shooter";
        // insert gives false in second when the name is already in the set, which is how a
        // function with two rows shows up.
        EXPECT_TRUE(seen.insert(row.name).second) << row.name << " has two rows";
    });
    EXPECT_EQ(shooter::function_count(), 189u);
}

// What the program ships: one row per function, in address order from
// initializeTE to srand, each at the text base plus its symbol's offset.
TEST(ShooterDispatch, ShippedRowsCoverEveryFunctionInOrder) {
    std::vector<NamedRow> rows;
    TranslatedRows::for_each(kModuleShooter, [&](const NamedRow& row) { rows.push_back(row); });
    // Sorting by address first makes front, back and the neighbour comparison independent of the
    // order in which for_each visits the rows.
    std::sort(rows.begin(), rows.end(), [](const NamedRow& a, const NamedRow& b) { return a.guest_addr < b.guest_addr; });
    ASSERT_EQ(rows.size(), 189u);
    EXPECT_EQ(rows.front().guest_addr, 0x2c0000u);
    EXPECT_EQ(rows.back().guest_addr, 0x2d2394u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_NE(rows[i].fn, nullptr) << rows[i].name;
        EXPECT_EQ(rows[i].guest_addr, kBase + offset_from_name(rows[i].name)) << rows[i].name;
        if (i) {
            // Strictly less, so two rows sharing one address fail as well.
            EXPECT_LT(rows[i - 1].guest_addr, rows[i].guest_addr) << rows[i].name;
        }
    }
}

TEST(ShooterDispatch, LookupTakesAddressesAndOffsets) {
    TranslatedBed bed(kModuleShooter, kBase, kSize);
    bed.fake(0x2c02a0);  // the entry, standing in until main is compiled in
    bed.sync();
    const RecompFn rand_fn = recomp_lookup_blastfield(0x2d2310);
    ASSERT_NE(rand_fn, nullptr);
    // An offset from the text base finds the same function as the full address: 0x2d2310 -
    // 0x2c0000 = 0x12310.
    EXPECT_EQ(recomp_lookup_blastfield(0x12310), rand_fn);
    ASSERT_NE(recomp_lookup_blastfield(0x2c02a0), nullptr);
    EXPECT_EQ(recomp_lookup_blastfield(0x2a0), recomp_lookup_blastfield(0x2c02a0));
    // Only a function's first address counts: 0x2c02a4 and 0x2d2314 lie one word past a row found
    // above, and must miss rather than round down to it.
    for (uint32_t miss : {0u, 0x2c02a4u, 0x2d23f0u, 0x1000u, 0x2d2314u})
        EXPECT_EQ(recomp_lookup_blastfield(miss), nullptr) << std::hex << miss;
}

TEST(ShooterDispatch, CallToMissingRowFailsClosed) {
    TranslatedBed bed(kModuleShooter, kBase, kSize);
    // A nonzero r3 beforehand shows that the 0 read afterwards was written by the failed call and
    // not left over.
    bed.ctx()->r[3] = 77;
    const RunResult r = bed.run(0x2c1000);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
}

// A synthetic file with the shooter's layout and the real fix-up rows.
class ShooterImage : public ::testing::Test {
protected:
    void SetUp() override {
        const GuestImageDescriptor& real = shooter::image_descriptor();
        img.bss_base = real.bss_base;
        img.bss_size = real.bss_size;
        img.text_fixups.assign(real.text_fixups, real.text_fixups + real.text_fixup_count);
        img.data_fixups.assign(real.data_fixups, real.data_fixups + real.data_fixup_count);
        // The factor 7 is odd, so the bytes run through all 256 values before repeating, and text
        // loaded a few bytes off would not match.
        for (uint32_t i = 0; i < img.text_size; ++i) img.text_byte(i) = static_cast<uint8_t>(i * 7u);
    }
    // The game root is set outside the fixture, so it has to be cleared or a later test would
    // still search this test's folder.
    void TearDown() override { clear_game_root(); }

    TempDir dir;
    SyntheticImage img{"blastfield", "blastfield/blastfield", shooter::kTextBase, shooter::kTextSize,
                       shooter::kDataBase, shooter::kDataSize};
};

TEST_F(ShooterImage, InstallsWithTheFixups) {
    const GuestImageDescriptor& real = shooter::image_descriptor();
    EXPECT_EQ(real.text_fixup_count, 40u);
    EXPECT_EQ(real.data_fixup_count, 5u);
    EXPECT_EQ(real.text_file_offset, 0x370u);
    // The file offsets differ by 0x12760 - 0x370 = 0x123f0, the same distance as from the text
    // base to 0x2d23f0, where the data words are read below.
    EXPECT_EQ(real.data_file_offset, 0x12760u);
    EXPECT_EQ(real.bss_base + real.bss_size, 0x2defd8u);

    TranslatedBed bed(kModuleShooter, kBase, kSize);
    const GuestImageDescriptor& d = img.descriptor();
    img.write_to(dir);
    m2_recomp_set_game_root(dir.path().c_str());
    ASSERT_EQ(install_guest_image(bed.guest().mem(), d), 0);
    // Data fix-up values need no alignment, unlike the text ones: 0x2c0ec3 and 0x2c0edb are odd.
    const uint32_t names[] = {0x2c0ea8, 0x2c0eb4, 0x2c0ec3, 0x2c0ed0, 0x2c0edb};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(bed.guest().peek32(0x2d23f0 + 4 * i), names[i]);
    EXPECT_EQ(bed.guest().peek32(0x2d17bc), 0x2d1c08u);
    // This pair and the next are the first and last words of the two tables: 0x2cb824 to 0x2cb87c
    // is 23 words, 0x2cbdac to 0x2cbde8 is 16. With the single word at 0x2d17bc they make the 40
    // text rows.
    EXPECT_EQ(bed.guest().peek32(0x2cb824), 0x2cbc34u);
    EXPECT_EQ(bed.guest().peek32(0x2cb87c), 0x2cbc0cu);
    EXPECT_EQ(bed.guest().peek32(0x2cbdac), 0x2cbdecu);
    EXPECT_EQ(bed.guest().peek32(0x2cbde8), 0x2cbe5cu);
    EXPECT_EQ(bed.guest().peek8(0x2c0101), static_cast<uint8_t>(0x101 * 7));
}

// The text rows fill the two jump tables of the tick engine's switches (and
// one word of the IFF exit handler): word after word, each made the address
// of an instruction of the program's text.
TEST_F(ShooterImage, TextFixupsPatchAlignedWordsWithCodeAddresses) {
    const GuestImageDescriptor& real = shooter::image_descriptor();
    const uint32_t text_end = shooter::kTextBase + shooter::kTextSize;
    for (uint32_t i = 0; i < real.text_fixup_count; ++i) {
        const GuestImageFixup& f = real.text_fixups[i];
        SCOPED_TRACE(testing::Message() << "row " << i << std::hex << " at " << f.offset);
        EXPECT_EQ(f.offset % 4, 0u);
        // A row's offset counts from the text base while its value is a full guest address, hence
        // the different bounds.
        EXPECT_LT(f.offset, shooter::kTextSize);
        EXPECT_EQ(f.value % 4, 0u);
        EXPECT_GE(f.value, shooter::kTextBase);
        EXPECT_LT(f.value, text_end);
        const bool next_word = i > 0 && f.offset == real.text_fixups[i - 1].offset + 4;
        const bool starts_table = i == 0 || i == 23 || i == 39;
        // Exactly one of the two must hold. Rows 1 to 22 each follow their predecessor by 4 bytes,
        // row 23 must break the run, and so must row 39.
        EXPECT_NE(next_word, starts_table);
    }
}

TEST_F(ShooterImage, OneChangedByteLeavesItUninstalled) {
    TranslatedBed bed(kModuleShooter, kBase, kSize);
    const GuestImageDescriptor& d = img.descriptor();
    // The descriptor was taken before this flip, so the file written next no longer agrees with
    // it.
    img.text_byte(0x40) ^= 0x80u;
    img.write_to(dir);
    m2_recomp_set_game_root(dir.path().c_str());
    EXPECT_EQ(install_guest_image(bed.guest().mem(), d), -1);
    // A successful install leaves nonzero addresses in both words, so zeros show that neither data
    // nor text fix-ups were applied.
    EXPECT_EQ(bed.guest().peek32(0x2d23f0), 0u);
    EXPECT_EQ(bed.guest().peek32(0x2d17bc), 0u);
}

// Booting the shooter from a refused install is a boot failure that names
// the file, its size and the folders searched.
TEST(ShooterBoot, RefusedImageExitsTwoWithTheMessage) {
    TempDir dir;
    // The boot ends its process with an exit code, so it runs in a child process whose output is
    // captured.
    const FixtureRun r = run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(),
                                            "TESSEL_FIXTURE_SHOOTER=corrupt M2_BOOT_APP=blastfield",
                                            "--headless --frames 2");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.has("guest image verification failed for 'blastfield'")) << r.err;
    EXPECT_TRUE(r.has("[boot] expected shooter image 'blastfield/blastfield' of ")) << r.err;
    EXPECT_TRUE(r.has("folders searched: " + (dir.path() / "gd").string())) << r.err;
}

}  // namespace
