// The car preview's part slots over real part-model files: which calls
// read a file, what a read binds, and what a value without a usable file
// leaves.
#include <cstdio>
#include <string>
#include <vector>

#include "../shell/shell_files_fixture.h"

namespace {

using namespace shellfiles;

constexpr uint32_t kLoadModel = 0x136c0c, kLoadBuffers = 0x137468, kUnloadBuffers = 0x137504;
constexpr uint32_t kUpdateLodGroup = 0x1258f8, kFreeReadMemImage = 0x11f8b0, kReadPrealloc = 0x11f4c8;
constexpr uint32_t kLoaded = 0x187998, kImages = 0x1879b0, kGroups = 0x180bac, kDetails = 0x180bc0,
                   kCounts = 0x180bd4;
constexpr uint32_t kFmtNoFile = 0x13b06c;
constexpr uint32_t kOpenRawFile = 35;

// The file-name string of each (slot, value) with a file.
struct PartFile {
    uint32_t slot, value, name;
};
const PartFile kFiles[] = {
    {0, 0, 0x13ac9c}, {0, 1, 0x13acc9}, {0, 2, 0x13acf6}, {0, 3, 0x13ad23}, {1, 0, 0x13ad50}, {1, 1, 0x13ad82},
    {1, 2, 0x13adb4}, {1, 3, 0x13ade6}, {2, 0, 0x13ae18}, {2, 1, 0x13ae4f}, {2, 2, 0x13ae85}, {2, 3, 0x13aeba},
    {3, 0, 0x13aef0}, {3, 1, 0x13af1f}, {3, 2, 0x13af4e}, {4, 0, 0x13af7d}, {4, 1, 0x13afac}, {4, 2, 0x13afdc},
    {4, 3, 0x13b00c}, {4, 4, 0x13b03c},
};

std::string name_of(uint32_t slot, uint32_t value) {
    char b[16];
    std::snprintf(b, sizeof b, "p%u%u.img", slot, value);
    return b;
}

// A part image: the group (tag), the detail count, the details (tag).
std::string part_image(uint32_t tag, uint32_t count) {
    const std::vector<uint32_t> data = {0xA000 + tag, count, 0xB000 + tag};
    return be(12) + words(data) + be(3) + words({0, 4, 8}) + be(0);
}

class PartModels : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        g().poke_string(kFmtNoFile, "no part file %d\n");
        g().poke_string(0x11f958, "pre open %s\n");
        for (const PartFile& f : kFiles) {
            g().poke_string(f.name, name_of(f.slot, f.value));
            folders.write_data(name_of(f.slot, f.value), part_image(16 * f.slot + f.value, f.value + 2));
        }
        bed.fake(kUpdateLodGroup);
        run(kLoadBuffers);
    }
    void run(uint32_t fn, std::vector<uint32_t> args = {}) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    size_t reads() const { return bed.selectors(4, kOpenRawFile).size(); }
    // The tag of the group bound in a slot (0 when none).
    uint32_t bound(uint32_t slot) const {
        const uint32_t group = g_const().peek32(kGroups + 4 * slot);
        return group == 0 ? 0 : g_const().peek32(group) - 0xA000;
    }
    const TestGuest& g_const() const { return const_cast<PartModels*>(this)->g(); }
};

TEST_F(PartModels, BuffersAreMadeOnceAndSlotsStartEmpty) {
    const uint32_t sizes[5] = {380000, 320000, 230000, 185000, 135000};
    for (uint32_t slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(g().peek32(kLoaded + 4 * slot), 0xffffffffu);
        const uint32_t image = g().peek32(kImages + 4 * slot);
        ASSERT_NE(image, 0u);
        EXPECT_EQ(g().peek32(image), sizes[slot]) << slot;  // the buffer's capacity
    }
}

TEST_F(PartModels, MakingAndFreeingTouchOnlyTheFiveSlots) {
    // The words on each side of the held-value and image tables (the word
    // after the values is the one before the images): the set-up's making
    // left them zero, and freeing neither frees nor marks through them.
    const uint32_t outside[] = {kLoaded - 4, kLoaded + 20, kImages + 20};
    for (uint32_t at : outside) EXPECT_EQ(g().peek32(at), 0u) << std::hex << at;
    run(kLoadModel, {2, 1});
    constexpr uint32_t kGuard = 0x5a5aa5a5u;
    for (uint32_t at : outside) g().poke32(at, kGuard);
    bed.log_rows();
    run(kUnloadBuffers);
    for (uint32_t slot = 0; slot < 5; ++slot) EXPECT_EQ(g().peek32(kLoaded + 4 * slot), 0xffffffffu);
    for (uint32_t at : outside) EXPECT_EQ(g().peek32(at), kGuard) << std::hex << at;
    const auto frees = bed.calls_to(kFreeReadMemImage);
    ASSERT_EQ(frees.size(), 5u);
    for (uint32_t slot = 0; slot < 5; ++slot) EXPECT_EQ(frees[slot].r(3), g().peek32(kImages + 4 * slot)) << slot;
}

TEST_F(PartModels, ReadsOnlyWhenTheValueChanges) {
    run(kLoadModel, {1, 2});
    run(kLoadModel, {1, 2});
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(bound(1), 0x12u);
    EXPECT_EQ(g().peek32(kCounts + 4), 4u);
    EXPECT_EQ(g().peek32(g().peek32(kDetails + 4)), 0xB012u);
    const auto updates = bed.calls_to(kUpdateLodGroup);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].r(3), g().peek32(kGroups + 4));
    EXPECT_EQ(updates[0].r(4), 0u);

    // One model per slot: 1, 2, 1 reads three times.
    bed.clear_log();
    for (uint32_t v : {1u, 2u, 1u}) run(kLoadModel, {0, v});
    EXPECT_EQ(reads(), 3u);
    EXPECT_EQ(bound(0), 0x01u);

    // The wing's fifth file.
    bed.clear_log();
    run(kLoadModel, {4, 4});
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(bound(4), 0x44u);

    // After the buffers are freed every slot reads again.
    run(kUnloadBuffers);
    for (uint32_t slot = 0; slot < 5; ++slot) EXPECT_EQ(g().peek32(kLoaded + 4 * slot), 0xffffffffu);
    bed.clear_log();
    run(kLoadModel, {1, 2});
    EXPECT_EQ(reads(), 1u);
}

// Each value with a file reads that whole file name into the slot's buffer,
// from the loader's own call site, and binds what it holds.
TEST_F(PartModels, EveryValueReadsItsOwnFile) {
    bed.log_rows();
    for (const PartFile& f : kFiles) {
        SCOPED_TRACE(name_of(f.slot, f.value));
        bed.clear_log();
        run(kLoadModel, {f.slot, f.value});
        EXPECT_EQ(reads(), 1u);
        const auto read = bed.calls_to(kReadPrealloc);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].r(3), g().peek32(kImages + 4 * f.slot));
        EXPECT_EQ(read[0].r(4), f.name);
        EXPECT_EQ(read[0].lr, 0x36cccu + 4);
        EXPECT_EQ(bound(f.slot), 16 * f.slot + f.value);
        EXPECT_EQ(g().peek32(kCounts + 4 * f.slot), f.value + 2);
        EXPECT_EQ(g().peek32(g().peek32(kDetails + 4 * f.slot)), 0xB000 + 16 * f.slot + f.value);
    }
}

// A model file without a pod group binds its details but updates no group.
TEST_F(PartModels, AModelWithoutAGroupUpdatesNone) {
    const std::vector<uint32_t> data = {3, 0xB002};
    folders.write_data(name_of(2, 0), be(8) + words(data) + be(3) + words({0xffffffff, 0, 4}) + be(0));
    run(kLoadModel, {2, 0});
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(g().peek32(kGroups + 8), 0u);
    EXPECT_EQ(g().peek32(kCounts + 8), 3u);
    EXPECT_EQ(g().peek32(g().peek32(kDetails + 8)), 0xB002u);
    EXPECT_TRUE(bed.calls_to(kUpdateLodGroup).empty());
}

TEST_F(PartModels, NothingToReadBindsNothing) {
    // The empty mark itself, and the items without a model.
    run(kLoadModel, {0, 0xffffffff});
    for (uint32_t slot : {5u, 6u, 7u, 0xffffffffu}) run(kLoadModel, {slot, 1});
    EXPECT_EQ(reads(), 0u);
    EXPECT_TRUE(bed.calls_to(kUpdateLodGroup).empty());
    EXPECT_EQ(bed.printed(), "");

    // A value without a file: said once, the slot keeps its model.
    run(kLoadModel, {3, 1});
    bed.clear_log();
    run(kLoadModel, {3, 3});
    run(kLoadModel, {3, 3});
    EXPECT_EQ(bed.printed(), "no part file 3\n");
    EXPECT_EQ(reads(), 0u);
    EXPECT_EQ(bound(3), 0x31u);
    EXPECT_EQ(g().peek32(kLoaded + 12), 3u);

    // Values past either end of the file table have no file either.
    bed.clear_log();
    bed.clear_printed();
    run(kLoadModel, {0, 5});
    run(kLoadModel, {1, 0xfffffffe});
    EXPECT_EQ(bed.printed(), "no part file 5\nno part file -2\n");
    EXPECT_EQ(reads(), 0u);
    // Nor has value 4 of the slots with four files.
    bed.clear_printed();
    for (uint32_t slot : {0u, 1u, 2u}) run(kLoadModel, {slot, 4});
    EXPECT_EQ(bed.printed(), "no part file 4\nno part file 4\nno part file 4\n");
    EXPECT_EQ(reads(), 0u);

    // A file the reader refuses was read over the old model: the slot is
    // emptied, and the same value is not read again.
    folders.write_data(name_of(3, 2), "not an image");
    bed.clear_log();
    run(kLoadModel, {3, 2});
    run(kLoadModel, {3, 2});
    EXPECT_EQ(reads(), 1u);
    EXPECT_EQ(g().peek32(kGroups + 12), 0u);
    EXPECT_EQ(g().peek32(kCounts + 12), 0u);
    EXPECT_EQ(g().peek32(kDetails + 12), 0u);
    EXPECT_TRUE(bed.calls_to(kUpdateLodGroup).empty());
}

}  // namespace
