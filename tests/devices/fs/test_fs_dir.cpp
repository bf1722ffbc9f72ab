/*
 * Drives the host directory listing calls straight through their handles, against the temporary
 * data and card folders of the fixture. A listing is opened by path, stepped one name at a time
 * into a caller's buffer, then closed. The tests pin the result codes (1 for a name, 0 at the end,
 * -1 for a refusal), the limit of eight open listings, and the release of host resources on close.
 * Host directory order is unspecified, so listings with several entries are sorted before they are
 * compared.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "test_fs_fixture.h"

using namespace fs_test;

namespace {

// Stops at the first result other than 1, so a refused handle yields an empty list just as a
// finished listing does. The handle stays open for the caller.
std::vector<std::string> list_all(uint32_t h, uint32_t cap = 64) {
    std::vector<std::string> names;
    std::vector<char> buf(cap);
    while (m2_host_dir_next(h, buf.data(), cap) == 1) names.emplace_back(buf.data());
    return names;
}

}  // namespace

TEST_F(FsTest, VolumeRootListsTheTwoVolumes) {
    put_file(data / "top.bin", "t");
    const uint32_t h = m2_host_dir_open("/");
    ASSERT_NE(h, 0u);
    char buf[8];
    ASSERT_EQ(m2_host_dir_next(h, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "data");
    ASSERT_EQ(m2_host_dir_next(h, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "card");
    EXPECT_EQ(m2_host_dir_next(h, buf, sizeof buf), 0);
    // Asked again after the end, the data root's own entries follow.
    std::vector<std::string> rest = list_all(h);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"driving", "top.bin"}));
}

TEST_F(FsTest, FolderListingGivesItsEntriesCutToTheBuffer) {
    const std::string long_name(60, 'L');
    put_file(card / long_name, "1");
    put_file(card / "B.sav", "2");
    fsys::create_directories(card / "sub");
    const uint32_t h = m2_host_dir_open("/card");
    ASSERT_NE(h, 0u);
    std::vector<std::string> names = list_all(h, 48);
    std::sort(names.begin(), names.end());
    // A buffer of 48 holds 47 characters and the closing zero, so the name of 60 is cut to 47.
    EXPECT_EQ(names, (std::vector<std::string>{"B.sav", std::string(47, 'L'), "sub"}));
    char buf[4];
    EXPECT_EQ(m2_host_dir_next(h, buf, sizeof buf), 0);
    EXPECT_EQ(m2_host_dir_next(h, buf, 0), -1);
    EXPECT_EQ(m2_host_dir_next(h, nullptr, 4), -1);
    m2_host_dir_close(h);
    EXPECT_EQ(m2_host_dir_next(h, buf, sizeof buf), -1);
}

TEST_F(FsTest, DirectoryTableHoldsEightAndRefusesStaleHandles) {
    EXPECT_EQ(m2_host_dir_open("/driving/Tracks/x"), 0u);  // a file
    EXPECT_EQ(m2_host_dir_open("/missing"), 0u);
    std::vector<uint32_t> hs;
    for (int i = 0; i < 8; ++i) {
        hs.push_back(m2_host_dir_open("/DRIVING"));
        ASSERT_NE(hs.back(), 0u);
    }
    EXPECT_EQ(m2_host_dir_open("/driving"), 0u);
    m2_host_dir_close(hs[3]);
    const uint32_t again = m2_host_dir_open("/driving");
    ASSERT_NE(again, 0u);
    // The low four bits give the slot, which is reused; the handles still differ above them, so
    // the old one is refused below.
    EXPECT_EQ(again & 0xfu, hs[3] & 0xfu);
    char buf[16];
    EXPECT_EQ(m2_host_dir_next(hs[3], buf, sizeof buf), -1);
    m2_host_dir_close(hs[3]);  // ignored: the slot keeps its new listing
    ASSERT_EQ(m2_host_dir_next(again, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Tracks");
}

TEST_F(FsTest, ClosedListingsGiveTheirHostDirectoriesBack) {
    // Each open listing of a folder with entries holds one host directory;
    // closing it lets go of that at once, not when its slot is next taken.
    const auto open_descriptors = [] {
        // The iterator's own descriptor is counted too, equally in each call, so it cancels out in
        // the comparisons.
        size_t n = 0;
        for (auto it = fsys::directory_iterator("/proc/self/fd"); it != fsys::directory_iterator(); ++it) ++n;
        return n;
    };
    const size_t before = open_descriptors();
    std::vector<uint32_t> hs;
    for (int i = 0; i < 8; ++i) {
        hs.push_back(m2_host_dir_open("/driving"));
        ASSERT_NE(hs.back(), 0u);
    }
    EXPECT_EQ(open_descriptors(), before + 8);
    for (uint32_t h : hs) m2_host_dir_close(h);
    EXPECT_EQ(open_descriptors(), before);
}
