// The filesystem folio through its selector dispatcher: files, directory
// listings, current directories, raw files, stale items, the pool reset and
// a block read through an IO request on a file item.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devices/fs/fs_folio.h"
#include "runtime/folio_loader.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"
#include "support/guest_testbed.h"
#include "test_fs_fixture.h"
#include "tests/devices/diag_env.h"
#include "graphics/clt/test_bridge_util.h"
#include "support/isolated_scenario.h"
#include "tests/kernel/os/test_gk_state_support.h"

extern "C" {
uint32_t gk_CreateIOReq(uint32_t name, uint32_t priority, uint32_t device, uint32_t reply_port);
uint32_t gk_DoIO(uint32_t item, uint32_t info);
uint32_t gk_SendIO(uint32_t item, uint32_t info);
}

namespace {

namespace fsys = std::filesystem;
using fs_test::put_file;
using fs_test::stderr_of;

enum : uint32_t {
    kOpenFile = 0,
    kCloseFile = 1,
    kChangeDirectory = 7,
    kCreateAlias = 10,
    kOpenDirectoryPath = 32,
    kReadDirectory = 33,
    kCloseDirectory = 34,
    kOpenRawFile = 35,
    kCloseRawFile = 36,
    kReadRawFile = 37,
    kWriteRawFile = 38,
    kSeekRawFile = 39,
    kGetRawFileInfo = 40,
};

constexpr uint32_t kPath = 0x10000;
constexpr uint32_t kItemOut = 0x10200;
constexpr uint32_t kRecord = 0x10400;
constexpr uint32_t kBuf = 0x20000;

class FsFolioTest : public fs_test::FsTest {
protected:
    tessel::testbed::TestGuest guest;
    M2Kernel* kernel = nullptr;

    void SetUp() override {
        fs_test::FsTest::SetUp();
        kernel = new M2Kernel;
        m2k_init(kernel);
        ASSERT_EQ(m2_guest_kernel_bind(kernel, guest.ctx()), 0);
    }

    void TearDown() override {
        for (auto& s : tessel::g_raw_slots)
            if (s.in_use) m2_host_raw_close(s.host);
        std::memset(tessel::g_raw_slots, 0, sizeof tessel::g_raw_slots);
        m2_guest_kernel_unbind();
        m2k_destroy(kernel);
        delete kernel;
        fs_test::FsTest::TearDown();
    }

    // Calls an ordinal with arguments from r3 upwards; returns r3.
    int32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) {
        uint32_t reg = 3;
        for (uint32_t a : args) guest.ctx()->r[reg++] = a;
        EXPECT_EQ(recomp_call_fs_dispatch(guest.ctx(), ordinal, 0x1234), 1u) << "ordinal " << ordinal;
        return static_cast<int32_t>(guest.ctx()->r[3]);
    }
    int32_t with_path(uint32_t ordinal, const std::string& path) {
        guest.poke_string(kPath, path);
        return call(ordinal, {kPath});
    }
    int32_t open_file(const std::string& path) { return with_path(kOpenFile, path); }
    int32_t change_dir(const std::string& path) { return with_path(kChangeDirectory, path); }
    // OpenRawFile; the raw item through `item`.
    int32_t open_raw(const std::string& path, uint32_t mode, uint32_t* item) {
        guest.poke_string(kPath, path);
        guest.poke32(kItemOut, 0);
        const int32_t r = call(kOpenRawFile, {kItemOut, kPath, mode});
        *item = guest.peek32(kItemOut);
        return r;
    }
    std::string file_content(uint32_t item) {
        const uint32_t h = m2_fs_file_host_handle(item);
        if (h == 0) return "<not a file item>";
        m2_host_raw_seek(h, 0, 0);
        return read_rest(h);
    }
};

TEST_F(FsFolioTest, OpenFileResolvesPathsLikeTheHostLayer) {
    put_file(data / "driving" / "x", "plain-x");
    put_file(card / "save", "card-save");
    struct Case {
        const char* path;
        const char* content;  // null: refused with -1
    } cases[] = {
        {"/data/driving/Tracks/x", "track-x"},
        {"/DRIVING/tracks/X", "track-x"},
        {"/driving/x", "plain-x"},
        {"/card/save", "card-save"},
        {"/card/../driving/x", nullptr},
        {"/driving/../driving/x", nullptr},
        {"/driving/missing", nullptr},
        {"/driving", nullptr},
    };
    for (const Case& c : cases) {
        int32_t item = 0;
        const std::string err = stderr_of([&] { item = open_file(c.path); });
        // The audio start-up diagnostics are off.
        EXPECT_EQ(err.find("[audio-file]"), std::string::npos) << err;
        if (!c.content) {
            EXPECT_EQ(item, -1) << c.path;
            continue;
        }
        ASSERT_GT(item, 0) << c.path;
        EXPECT_EQ(item & 0xf, 11) << c.path;
        EXPECT_EQ(file_content(static_cast<uint32_t>(item)), c.content) << c.path;
        EXPECT_EQ(call(kCloseFile, {static_cast<uint32_t>(item)}), 0);
    }
}

TEST_F(FsFolioTest, GuestStringsAreLimitedTo63Characters) {
    const std::string dir = "/driving/" + std::string(50, 'd');
    const std::string p63 = dir + "/" + std::string(63 - dir.size() - 1, 'f');
    ASSERT_EQ(p63.size(), 63u);
    put_file(data / p63.substr(1), "long");
    const int32_t item = open_file(p63);
    ASSERT_GT(item, 0);
    EXPECT_EQ(file_content(static_cast<uint32_t>(item)), "long");
    EXPECT_EQ(open_file(p63 + "f"), -1);  // no terminator within 64 bytes
    EXPECT_EQ(with_path(kCreateAlias, p63), 0);
    EXPECT_EQ(with_path(kCreateAlias, p63 + "f"), -1);
    EXPECT_EQ(with_path(kCreateAlias, ""), 0);  // an empty string is one too
}

TEST_F(FsFolioTest, ReadDirectoryOfRootListsDataThenCard) {
    const uint32_t dir = static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/"));
    ASSERT_NE(dir, 0u);
    EXPECT_EQ(dir & 0xf, 9u);
    std::vector<std::string> names;
    guest.poke_bytes(kRecord, std::string(84, '\x55').data(), 84);
    while (call(kReadDirectory, {dir, kRecord}) == 0) {
        EXPECT_EQ(guest.peek32(kRecord), 0x201u);
        EXPECT_TRUE(guest.all_zero(kRecord + 4, 32));
        names.push_back(guest.peek_string(kRecord + 36, 48));
        ASSERT_LT(names.size(), 10u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"data", "card"}));
    EXPECT_EQ(call(kCloseDirectory, {dir}), 0);
    EXPECT_EQ(call(kCloseDirectory, {dir}), -1);
    EXPECT_EQ(call(kReadDirectory, {dir, kRecord}), -1);
}

TEST_F(FsFolioTest, ReadDirectoryCutsLongNamesAndChecksTheRecordAddress) {
    const std::string long_name(60, 'n');
    put_file(data / "lst" / long_name, "");
    put_file(data / "lst" / "b", "");
    put_file(data / "lst" / "c", "");
    const uint32_t dir = static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/lst"));
    ASSERT_NE(dir, 0u);
    EXPECT_EQ(with_path(kOpenDirectoryPath, "/lst/none"), 0);  // a missing folder takes no slot
    std::vector<std::string> names;
    guest.poke_bytes(kRecord, std::string(84, '\x55').data(), 84);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(call(kReadDirectory, {dir, kRecord}), 0);
        names.push_back(guest.peek_string(kRecord + 36, 48));
    }
    // The third name is taken and lost: the record would pass guest memory.
    EXPECT_EQ(call(kReadDirectory, {dir, 0xfffffadu}), -1);
    EXPECT_EQ(call(kReadDirectory, {dir, kRecord}), -1);  // end of the listing
    std::vector<std::string> all = {"b", "c", long_name.substr(0, 47)};
    for (const std::string& n : names) EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
    EXPECT_EQ(call(kReadDirectory, {0, kRecord}), -1);
}

// With provenance armed, a directory entry is filed as two host writes: the
// cleared words after its type, and its name with the closing zero.
TEST_F(FsFolioTest, ADirectoryEntryIsFiledAsHostWrites) {
    static std::vector<std::pair<uint32_t, uint32_t>> writes;
    writes.clear();
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t, uint32_t, uint32_t) {
        writes.emplace_back(ea, length);
    };
    const devices_test::ProvenanceScope scope(hooks);
    g_gk_active_cpu = guest.ctx();
    const uint32_t dir = static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/"));
    ASSERT_NE(dir, 0u);
    m2_provenance_active = 1;
    ASSERT_EQ(call(kReadDirectory, {dir, kRecord}), 0);
    m2_provenance_active = 0;
    EXPECT_EQ(guest.peek_string(kRecord + 36, 48), "data");
    for (const auto& w : {std::pair<uint32_t, uint32_t>{kRecord + 4, 32}, {kRecord + 36, 5}})
        EXPECT_NE(std::find(writes.begin(), writes.end(), w), writes.end()) << std::hex << w.first;
    EXPECT_EQ(call(kCloseDirectory, {dir}), 0);
}

// Eight listings open at once, each in a slot of its own and each read on
// its own; a closed one's slot is the next one taken.
TEST_F(FsFolioTest, EightListingsAreOpenAtOnce) {
    auto open_root = [&] { return static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/")); };
    auto first_name = [&](uint32_t dir) {
        guest.poke_bytes(kRecord, std::string(84, '\x55').data(), 84);
        return call(kReadDirectory, {dir, kRecord}) == 0 ? guest.peek_string(kRecord + 36, 48) : "<refused>";
    };
    std::vector<uint32_t> dirs;
    std::set<uint32_t> slots;
    for (int i = 0; i < 8; ++i) {
        dirs.push_back(open_root());
        ASSERT_NE(dirs.back(), 0u) << i;
        slots.insert((dirs.back() >> 4) & 7);
    }
    EXPECT_EQ(slots.size(), 8u);
    uint32_t ninth = 1;
    ::testing::internal::CaptureStdout();
    ninth = open_root();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ninth, 0u);
    for (uint32_t d : dirs) EXPECT_EQ(first_name(d), "data") << std::hex << d;
    EXPECT_EQ(first_name(dirs[0]), "card");
    ASSERT_EQ(call(kCloseDirectory, {dirs[3]}), 0);
    const uint32_t again = open_root();
    EXPECT_EQ((again >> 4) & 7, (dirs[3] >> 4) & 7);
    EXPECT_NE(again, dirs[3]);
    EXPECT_EQ(first_name(again), "data");
    EXPECT_EQ(first_name(dirs[3]), "<refused>");
    dirs[3] = again;
    for (uint32_t d : dirs) EXPECT_EQ(call(kCloseDirectory, {d}), 0);
}

// A listing the host opened but no guest slot can take is given back to the
// host: every host listing is still there for the native calls.
TEST_F(FsFolioTest, AListingWithoutAGuestSlotGivesItsHostListingBack) {
    std::vector<int> taken;
    for (int i = 0; i < tessel::kFsDirSlots; ++i)
        if (!tessel::g_dir_slots[i].in_use) {
            tessel::g_dir_slots[i].in_use = true;
            taken.push_back(i);
        }
    EXPECT_EQ(with_path(kOpenDirectoryPath, "/"), 0);
    for (int i : taken) tessel::g_dir_slots[i] = tessel::GuestDirSlot{};
    std::vector<void*> open;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < tessel::kDirSlots; ++i) open.push_back(m2_OpenDirPath("/"));
    ::testing::internal::GetCapturedStdout();
    for (void* d : open) {
        EXPECT_NE(d, nullptr);
        if (d) {
            EXPECT_EQ(m2_CloseDir(d), 0);
        }
    }
}

TEST_F(FsFolioTest, ChangeDirectoryThroughTheSelector) {
    for (const char* d : {"a", "b", "c", "d", "e", "f"}) fsys::create_directories(data / "dirs" / d);
    EXPECT_EQ(change_dir("/driving/Tracks/x"), -4);
    EXPECT_EQ(change_dir("/nowhere"), -1);
    EXPECT_EQ(change_dir(""), -1);
    // A path the guest memory cuts off before its end is refused alike.
    guest.poke8(0x0FFFFFFF, 'd');
    EXPECT_EQ(gk_ChangeDirectory(0x0FFFFFFF), -1);

    const int32_t first = change_dir("/driving");
    ASSERT_GT(first, 0);
    EXPECT_EQ(first & 0xf, 9);
    // Relative paths now start at /driving.
    const int32_t item = open_file("tracks/x");
    ASSERT_GT(item, 0);
    EXPECT_EQ(file_content(static_cast<uint32_t>(item)), "track-x");

    EXPECT_GT(change_dir("/"), 0);
    EXPECT_STREQ(tessel::g_cwd_paths[0], "");
    // Eight distinct folders in all: /driving, the root and six more; the
    // ninth is refused and leaves the current directory alone.
    EXPECT_GT(change_dir("/driving/Tracks"), 0);
    for (const char* d : {"a", "b", "c", "d", "e"}) EXPECT_GT(change_dir(std::string("/dirs/") + d), 0) << d;
    EXPECT_EQ(change_dir("/dirs/f"), -2);
    EXPECT_STREQ(tessel::g_cwd_paths[0], "/dirs/e");
    EXPECT_EQ(change_dir("/driving"), first);
}

// Every task keeps its own current directory, the last task slot included;
// the host thread's stays where it was.
TEST_F(FsFolioTest, EachTaskChangesOnlyItsOwnDirectory) {
    const auto enter = [](M2Kernel*, void*) -> int32_t { return tessel::fs_change_directory("/driving/Tracks"); };
    std::strcpy(tessel::g_cwd_paths[0], "/driving");
    std::vector<Item> tasks;
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        const Item t = m2k_create_task_ex_priority(kernel, enter, nullptr, 100);
        ASSERT_NE(t, 0u) << i;
        tasks.push_back(t);
        // Ended but not joined: the next task takes the next slot.
        ASSERT_TRUE(gkt::wait_until([&] {
            uint32_t state = 0;
            return m2k_query_task(kernel, t, &state, nullptr) == 0 && state == M2K_TASK_COMPLETED;
        })) << i;
    }
    for (const Item t : tasks) EXPECT_GT(m2k_join_task(kernel, t), 0);
    EXPECT_STREQ(tessel::g_cwd_paths[0], "/driving");
    for (uint32_t e = 1; e <= M2K_MAX_TASKS; ++e) EXPECT_STREQ(tessel::g_cwd_paths[e], "/driving/Tracks") << e;
}

TEST_F(FsFolioTest, The33rdOpenFails) {
    std::vector<uint32_t> items;
    for (int i = 0; i < 32; ++i) {
        const int32_t item = open_file("/driving/Tracks/x");
        ASSERT_GT(item, 0) << i;
        items.push_back(static_cast<uint32_t>(item));
    }
    int32_t r = 0;
    const std::string err = stderr_of([&] { r = open_file("/driving/Tracks/x"); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(err.find("raw handle table full"), std::string::npos) << err;
    ASSERT_EQ(call(kCloseFile, {items[5]}), 0);
    const int32_t again = open_file("/driving/Tracks/x");
    ASSERT_GT(again, 0);
    EXPECT_EQ((again >> 4) & 0x1f, 5);  // the freed slot, a new generation
    EXPECT_NE(static_cast<uint32_t>(again), items[5]);
}

TEST_F(FsFolioTest, StaleAndForeignItemsAreRefused) {
    const uint32_t file = static_cast<uint32_t>(open_file("/driving/Tracks/x"));
    ASSERT_EQ(call(kCloseFile, {file}), 0);
    const uint32_t reused = static_cast<uint32_t>(open_file("/driving/Tracks/x"));
    ASSERT_EQ((reused >> 4) & 0x1f, (file >> 4) & 0x1f);
    EXPECT_EQ(m2_fs_file_host_handle(file), 0u);
    EXPECT_NE(m2_fs_file_host_handle(reused), 0u);
    EXPECT_EQ(call(kCloseFile, {file}), -1);

    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/driving/Tracks/x", 0, &raw), 0);
    EXPECT_EQ(raw & 0xf, 10u);
    EXPECT_EQ(call(kCloseFile, {raw}), -1);
    EXPECT_EQ(call(kCloseRawFile, {reused}), -1);
    EXPECT_EQ(call(kCloseRawFile, {0}), -1);
    ASSERT_EQ(call(kCloseRawFile, {raw}), 0);
    uint32_t raw2 = 0;
    ASSERT_EQ(open_raw("/driving/Tracks/x", 0, &raw2), 0);
    ASSERT_EQ((raw2 >> 4) & 7, (raw >> 4) & 7);
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf, 4}), -1);
    EXPECT_EQ(call(kSeekRawFile, {raw, 0, 0}), -1);
    EXPECT_EQ(call(kGetRawFileInfo, {raw, kRecord, 40}), -1);
    EXPECT_EQ(call(kReadRawFile, {raw2, kBuf, 4}), 4);
    EXPECT_EQ(guest.peek_string(kBuf, 4), "trac");
}

TEST_F(FsFolioTest, RawFileWriteSeekReadAndInfo) {
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/card/game.sav", 1, &raw), 0);
    guest.poke_bytes(kBuf, "hello, card", 11);
    EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 11}), 11);
    EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 0}), 0);
    EXPECT_EQ(call(kWriteRawFile, {raw, 0xffffff0u, 0x20}), -1);

    // The size follows the writes.
    guest.poke_bytes(kRecord, std::string(48, '\x77').data(), 48);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 48}), 0);
    EXPECT_EQ(guest.peek32(kRecord), raw);
    EXPECT_EQ(guest.peek32(kRecord + 4), 0u);
    EXPECT_EQ(guest.peek32(kRecord + 8), 11u);
    EXPECT_EQ(guest.peek32(kRecord + 12), 1u);
    EXPECT_EQ(guest.peek32(kRecord + 16), 2048u);
    EXPECT_EQ(guest.peek32(kRecord + 20), 11u);  // the position: at the end after the writes
    EXPECT_TRUE(guest.all_zero(kRecord + 24, 16));
    EXPECT_EQ(guest.peek32(kRecord + 40), 0x77777777u);  // past the record

    EXPECT_EQ(call(kSeekRawFile, {raw, static_cast<uint32_t>(-4), 2}), 11);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 40}), 0);
    EXPECT_EQ(guest.peek32(kRecord + 20), 7u);
    // A record of six words just holds the position.
    guest.poke32(kRecord + 20, 0x77777777u);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 24}), 0);
    EXPECT_EQ(guest.peek32(kRecord + 20), 7u);
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf + 0x100, 100}), 4);
    EXPECT_EQ(guest.peek_string(kBuf + 0x100, 4), "card");
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf + 0x100, 100}), 0);
    EXPECT_EQ(call(kSeekRawFile, {raw, 0, 3}), -1);
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf, 0}), 0);
    ASSERT_EQ(call(kCloseRawFile, {raw}), 0);
    EXPECT_EQ(fs_test::file_text(card / "game.sav"), "hello, card");

    // A short record gets the item word only, the rest of it zeroed.
    ASSERT_EQ(open_raw("/card/game.sav", 0, &raw), 0);
    guest.poke_bytes(kRecord, std::string(16, '\x77').data(), 16);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 10}), 0);
    EXPECT_EQ(guest.peek32(kRecord), raw);
    EXPECT_TRUE(guest.all_zero(kRecord + 4, 6));
    EXPECT_EQ(guest.peek8(kRecord + 10), 0x77);
    // One byte is a record too, zeroed; none is none.
    guest.poke_bytes(kRecord, std::string(4, '\x77').data(), 4);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 1}), 0);
    EXPECT_EQ(guest.peek8(kRecord), 0);
    EXPECT_EQ(guest.peek8(kRecord + 1), 0x77);
    ASSERT_EQ(call(kGetRawFileInfo, {raw, kRecord, 0}), 0);
    EXPECT_EQ(guest.peek8(kRecord + 1), 0x77);
    // No record address is no record: low memory is left alone.
    guest.poke_bytes(0, std::string(16, '\x77').data(), 16);
    EXPECT_EQ(call(kGetRawFileInfo, {raw, 0, 10}), 0);
    EXPECT_EQ(guest.peek32(0), 0x77777777u);
    EXPECT_EQ(guest.peek32(8), 0x77777777u);
    EXPECT_EQ(call(kGetRawFileInfo, {raw, 0x10000000u, 10}), -1);
    EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 4}), -1);  // read-only open
    EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 0}), -1);  // even for no bytes
}

// Closing a raw file gives its host handle back: opening and closing one
// more times than the host has handles never runs out, and the file items
// that share the host's table all open afterwards.
TEST_F(FsFolioTest, ClosedRawFilesGiveTheirHostHandlesBack) {
    for (int i = 0; i < tessel::kRawSlots + 8; ++i) {
        uint32_t raw = 0;
        ASSERT_EQ(open_raw("/card/game.sav", 1, &raw), 0) << i;
        ASSERT_EQ(call(kCloseRawFile, {raw}), 0) << i;
    }
    for (int i = 0; i < tessel::kRawSlots; ++i) ASSERT_GT(open_file("/driving/Tracks/x"), 0) << i;
}

TEST_F(FsFolioTest, RawOpenRefusalsLeaveTheTablesAlone) {
    uint32_t raw = 0;
    EXPECT_EQ(open_raw("/driving/Tracks/x", 7, &raw), -1);
    guest.poke_string(kPath, "/driving/Tracks/x");
    EXPECT_EQ(call(kOpenRawFile, {0, kPath, 0}), -1);
    EXPECT_EQ(call(kOpenRawFile, {0xffffffdu, kPath, 0}), -1);
    stderr_of([&] { EXPECT_EQ(open_raw("/driving/missing", 0, &raw), -1); });
    stderr_of([&] { EXPECT_EQ(open_raw("/driving/new", 1, &raw), -1); });  // disc is read-only
    for (const auto& s : tessel::g_raw_slots) EXPECT_FALSE(s.in_use);

    // Eight raw files at most.
    std::vector<uint32_t> items(8);
    for (uint32_t& it : items) ASSERT_EQ(open_raw("/driving/Tracks/x", 3, &it), 0);
    EXPECT_EQ(open_raw("/driving/Tracks/x", 0, &raw), -1);
    ASSERT_EQ(call(kCloseRawFile, {items[2]}), 0);
    EXPECT_EQ(open_raw("/driving/Tracks/x", 0, &raw), 0);

    // The item word may go anywhere from address 1 to the last word.
    for (const uint32_t it : items)
        if (it != items[2]) {
            ASSERT_EQ(call(kCloseRawFile, {it}), 0);
        }
    ASSERT_EQ(call(kCloseRawFile, {raw}), 0);
    guest.poke_string(kPath, "/driving/Tracks/x");
    for (const uint32_t at : {1u, 0xffffffcu}) {
        ASSERT_EQ(call(kOpenRawFile, {at, kPath, 0}), 0) << at;
        const uint32_t item = guest.peek32(at);
        EXPECT_EQ(item & 0xf, 10u) << at;
        EXPECT_EQ(call(kCloseRawFile, {item}), 0) << at;
    }
}

// Each open mode through the folio: whether the item takes writes, and what
// a one-byte write at the start leaves in a card file that held "old".
TEST_F(FsFolioTest, RawOpenModesDecideWhatAWriteLeaves) {
    struct Case {
        uint32_t mode;
        int32_t wrote;
        const char* after;
    } cases[] = {
        {0, -1, "old"}, {3, -1, "old"}, {1, 1, "Jld"}, {4, 1, "Jld"}, {6, 1, "Jld"}, {2, 1, "J"}, {5, 1, "J"},
    };
    for (const Case& c : cases) {
        put_file(card / "m.sav", "old");
        uint32_t raw = 0;
        ASSERT_EQ(open_raw("/card/m.sav", c.mode, &raw), 0) << "mode " << c.mode;
        guest.poke_bytes(kBuf, "J", 1);
        EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 1}), c.wrote) << "mode " << c.mode;
        ASSERT_EQ(call(kCloseRawFile, {raw}), 0) << "mode " << c.mode;
        EXPECT_EQ(fs_test::file_text(card / "m.sav"), c.after) << "mode " << c.mode;
    }
}

// The last mode, 6, writes into a file that is there and creates none.
TEST_F(FsFolioTest, RawModeSixUpdatesAFileInPlace) {
    put_file(card / "game.sav", "hello, card");
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/card/game.sav", 6, &raw), 0);
    guest.poke_bytes(kBuf, "J", 1);
    EXPECT_EQ(call(kWriteRawFile, {raw, kBuf, 1}), 1);
    ASSERT_EQ(call(kCloseRawFile, {raw}), 0);
    EXPECT_EQ(fs_test::file_text(card / "game.sav"), "Jello, card");
    stderr_of([&] { EXPECT_EQ(open_raw("/card/none.sav", 6, &raw), -1); });
    EXPECT_FALSE(fsys::exists(card / "none.sav"));
}

TEST_F(FsFolioTest, RawTransfersStopAtTheEndOfGuestMemory) {
    put_file(data / "big", "ab" + std::string(256, 'z'));
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/big", 0, &raw), 0);
    // One byte, into the last byte of guest memory.
    guest.poke8(0xfffffffu, 0);
    EXPECT_EQ(call(kReadRawFile, {raw, 0xfffffffu, 1}), 1);
    EXPECT_EQ(guest.peek8(0xfffffffu), 'a');
    EXPECT_EQ(call(kReadRawFile, {raw, 0xfffffffu, 0}), 0);
    EXPECT_EQ(guest.peek8(0xfffffffu), 'a');
    EXPECT_EQ(call(kReadRawFile, {raw, 0xffffff0u, 200}), 16);
    EXPECT_EQ(guest.peek8(0xffffff0u), 'b');
    EXPECT_EQ(guest.peek8(0xfffffffu), 'z');
    EXPECT_EQ(call(kReadRawFile, {raw, 0x10000000u, 4}), -1);

    // A write may take the last byte, and nothing past it.
    uint32_t card_raw = 0;
    ASSERT_EQ(open_raw("/card/edge.sav", 1, &card_raw), 0);
    guest.poke8(0xffffffeu, 'p');
    guest.poke8(0xfffffffu, 'q');
    EXPECT_EQ(call(kWriteRawFile, {card_raw, 0xfffffffu, 2}), -1);
    EXPECT_EQ(call(kWriteRawFile, {card_raw, 0x10000000u, 1}), -1);
    EXPECT_EQ(call(kWriteRawFile, {card_raw, 0x10000000u, 0}), 0);  // no bytes, from anywhere
    EXPECT_EQ(call(kWriteRawFile, {card_raw, 0xffffffeu, 2}), 2);
    EXPECT_EQ(call(kWriteRawFile, {card_raw, 0xfffffffu, 1}), 1);
    ASSERT_EQ(call(kCloseRawFile, {card_raw}), 0);
    EXPECT_EQ(fs_test::file_text(card / "edge.sav"), "pqq");
}

TEST_F(FsFolioTest, PoolResetClosesFilesAndForgetsDirectories) {
    const uint32_t file = static_cast<uint32_t>(open_file("/driving/Tracks/x"));
    const uint32_t host = m2_fs_file_host_handle(file);
    ASSERT_NE(host, 0u);
    const uint32_t dir = static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/driving"));
    ASSERT_NE(dir, 0u);
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/driving/Tracks/x", 0, &raw), 0);
    ASSERT_GT(change_dir("/driving"), 0);

    gk_reset_pools();

    EXPECT_EQ(m2_host_raw_size(host), 0u);  // host file closed
    EXPECT_EQ(call(kCloseFile, {file}), -1);
    EXPECT_EQ(call(kReadDirectory, {dir, kRecord}), -1);
    EXPECT_STREQ(tessel::g_cwd_paths[0], "");
    EXPECT_EQ(tessel::g_file_gen, 0u);
    // Generations count up in 20 bits and skip 0 when they wrap.
    for (const auto& [from, to] : {std::pair{0u, 1u}, {0xFFFFEu, 0xFFFFFu}, {0xFFFFFu, 1u}}) {
        uint32_t counter = from;
        EXPECT_EQ(tessel::fs_next_generation(counter), to) << from;
        EXPECT_EQ(counter, to) << from;
    }
    for (const auto& d : tessel::g_dirs) EXPECT_EQ(d.handle, 0u);  // no host listing left behind
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf, 5}), 5);  // raw files survive
    // The current-directory items start afresh.
    EXPECT_EQ(change_dir("/driving") >> 12, 1);
    // So do the directory items: generation, slot and kind.
    EXPECT_EQ(static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/driving")), 0x1009u);
    EXPECT_EQ(static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/driving")), 0x2019u);
}

// ---- raw files of ending tasks ------------------------------------------------

constexpr uint32_t kText = 0x100000;
constexpr uint32_t kEntryOpenExit = kText + 0x100;
constexpr uint32_t kEntryOpenHold = kText + 0x200;

M2Kernel* g_task_kernel = nullptr;
std::atomic<int32_t> g_task_open_rc{1};
std::atomic<uint32_t> g_held_item{0};

// OpenRawFile of the path at kPath from inside a guest task, as a loader does.
int32_t task_open_raw(PPCContext* ctx) {
    ctx->r[3] = kItemOut;
    ctx->r[4] = kPath;
    ctx->r[5] = 0;
    recomp_call_fs_dispatch(ctx, kOpenRawFile, 0x1234);
    return static_cast<int32_t>(ctx->r[3]);
}

// A loader's fatal exit: the raw file is still open when the task ends.
uint64_t open_then_exit(PPCContext* ctx) {
    g_task_open_rc = task_open_raw(ctx);
    gk_Exit(static_cast<uint32_t>(-2));
    return 0;
}

// Keeps its raw file open until signalled.
uint64_t open_then_hold(PPCContext* ctx) {
    if (task_open_raw(ctx) == 0) g_held_item = rd32(ctx, kItemOut);
    m2k_wait_signal(g_task_kernel, 0x100);
    ctx->r[3] = 0;
    return 0;
}

TEST_F(FsFolioTest, AnEndingTaskFreesItsRawFilesOnly) {
    tessel::testbed::GuestProgram prog;
    prog.add_text(tessel::kModuleGame, kText, 0x1000);
    prog.add_function(tessel::kModuleGame, kEntryOpenExit, open_then_exit);
    prog.add_function(tessel::kModuleGame, kEntryOpenHold, open_then_hold);
    g_task_kernel = kernel;
    g_held_item = 0;
    guest.poke_string(kPath, "/driving/Tracks/x");

    uint32_t host_raw = 0;  // opened outside any task
    ASSERT_EQ(open_raw("/driving/Tracks/x", 0, &host_raw), 0);

    const Item holder = gk_CreateThread(kEntryOpenHold, 0, 0, 0, 0);
    ASSERT_NE(holder, 0u);
    EXPECT_TRUE(gkt::wait_until([] { return g_held_item.load() != 0; }));
    const uint32_t held = g_held_item.load();

    const auto host_files_open = [] {
        int n = 0;
        for (const auto& raw : tessel::g_raw) n += raw.handle != 0;
        return n;
    };
    const int host_open = host_files_open();
    // Nine fatal exits in a row, with two slots taken: each finds a free slot.
    for (int i = 0; i < 9; ++i) {
        g_task_open_rc = 1;
        const Item t = gk_CreateThread(kEntryOpenExit, 0, 0, 0, 0);
        if (t == 0) {
            ADD_FAILURE() << "no task for exit " << i;
            break;
        }
        EXPECT_EQ(m2k_join_task(kernel, t), -2);
        EXPECT_EQ(g_task_open_rc.load(), 0) << "exit " << i;
    }
    int in_use = 0;
    for (const auto& s : tessel::g_raw_slots) in_use += s.in_use;
    EXPECT_EQ(in_use, 2) << "the live task's and the host thread's raw files";
    EXPECT_EQ(host_files_open(), host_open) << "each ended task's host file is closed";

    // The live task's raw file and the host thread's stay usable.
    EXPECT_EQ(call(kReadRawFile, {held, kBuf, 16}), 7);
    EXPECT_EQ(guest.peek_string(kBuf, 7), "track-x");
    EXPECT_EQ(call(kSeekRawFile, {host_raw, 6, 0}), 0);
    EXPECT_EQ(call(kReadRawFile, {host_raw, kBuf, 16}), 1);

    // When the holder ends in turn, its raw item goes stale.
    EXPECT_EQ(m2k_send_signal(kernel, holder, 8), 0);
    EXPECT_EQ(m2k_join_task(kernel, holder), 0);
    EXPECT_EQ(call(kReadRawFile, {held, kBuf, 4}), -1);
    EXPECT_EQ(call(kCloseRawFile, {host_raw}), 0);
    g_task_kernel = nullptr;
}

TEST_F(FsFolioTest, UnboundOrUnservedCalls) {
    EXPECT_EQ(recomp_call_fs_dispatch(guest.ctx(), 2, 0), 0u);
    EXPECT_EQ(recomp_call_fs_dispatch(guest.ctx(), 41, 0), 0u);
    EXPECT_EQ(recomp_call_fs_dispatch(nullptr, 0, 0), 0u);
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/driving/Tracks/x", 0, &raw), 0);
    m2_guest_kernel_unbind();
    EXPECT_EQ(call(kReadRawFile, {raw, kBuf, 4}), -1);
    guest.poke_string(kPath, "/driving/Tracks/x");
    EXPECT_EQ(call(kOpenFile, {kPath}), -1);
    EXPECT_EQ(call(kOpenDirectoryPath, {kPath}), 0);
    EXPECT_EQ(call(kChangeDirectory, {kPath}), -1);
    EXPECT_EQ(gk_ChangeDirectory(kPath), -1);
    ASSERT_EQ(m2_guest_kernel_bind(kernel, guest.ctx()), 0);
    EXPECT_EQ(call(kCloseRawFile, {raw}), 0);
}

// An item no open file, raw file or directory has is in no slot: -1, for
// a free slot's number and for an item outside the slot numbers alike.
TEST_F(FsFolioTest, AnUnknownItemIsInNoSlot) {
    for (const uint32_t item : {0x0u, 0x13u, 0x73u, 0x1013u, 0xbu, 0x1fbu}) {
        EXPECT_EQ(tessel::fs_file_slot_of(item), -1) << item;
        EXPECT_EQ(tessel::fs_raw_slot_of(item), -1) << item;
        EXPECT_EQ(tessel::fs_dir_slot_of(item), -1) << item;
    }
}

// The selector census hears of every ordinal up to its last, 1023, served
// or not, and of none past it.
TEST_F(FsFolioTest, TheCensusHearsOfOrdinalsUpTo1023) {
    m2_selector_census_reset();
    for (const uint32_t ordinal : {1023u, 1024u}) recomp_call_fs_dispatch(guest.ctx(), ordinal, 0);
    EXPECT_EQ(m2_selector_observed(4, 1023, nullptr, nullptr), 0u) << "reached, not served";
    uint32_t served = 9, reached = 9;
    m2_selector_observed(4, 0, &served, &reached);
    EXPECT_EQ(served, 0u);
    EXPECT_EQ(reached, 1u);
}

TEST_F(FsFolioTest, BlockReadThroughAnIoRequestOnAFileItem) {
    std::string bytes(3 * 2048, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 2048) & 0xff);
    put_file(data / "driving" / "blocks.bin", bytes);
    const int32_t file = open_file("/driving/blocks.bin");
    ASSERT_GT(file, 0);

    const uint32_t ioreq = gk_CreateIOReq(0, 0, static_cast<uint32_t>(file), 0);
    if (ioreq == 0) GTEST_SKIP() << "the IO request path is not built in (CreateIOReq gave no request)";

    constexpr uint32_t kInfo = 0x11000;
    guest.poke32(kInfo + 0, 0xC3);  // block read
    guest.poke32(kInfo + 12, 1);    // block number
    guest.poke32(kInfo + 24, kBuf);
    guest.poke32(kInfo + 28, 2048);
    guest.poke32(kInfo + 32, 0);
    EXPECT_EQ(gk_DoIO(ioreq, kInfo), 0u);
    std::vector<uint8_t> got(2048);
    for (uint32_t i = 0; i < 2048; ++i) got[i] = guest.peek8(kBuf + i);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data() + 2048, 2048), 0);
    // Under the MPEG trace the read's line tells DoIO from SendIO.
    const devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
    for (const bool doio : {true, false}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(doio ? gk_DoIO(ioreq, kInfo) : gk_SendIO(ioreq, kInfo), 0u);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(doio ? " is_do=1\n" : " is_do=0\n"), std::string::npos) << err;
    }
}

TEST_F(FsFolioTest, OpeningAFolderWithEveryDirectorySlotTakenSaysSo) {
    std::vector<void*> open;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 8; ++i) open.push_back(m2_OpenDirPath("/"));
    void* ninth = m2_OpenDirPath("/");
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (void* d : open) EXPECT_NE(d, nullptr);
    EXPECT_EQ(ninth, nullptr);
    EXPECT_NE(out.find("[fs] OpenDirPath: handle table full\n"), std::string::npos) << out;
    for (void* d : open) EXPECT_EQ(m2_CloseDir(d), 0);
}

// The host refusing the folder listing (here: no descriptor left) fails the
// open with no handle rather than a slot outside the table.
TEST_F(FsFolioTest, OpeningAFolderTheHostCannotListFails) {
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ::testing::internal::CaptureStdout();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    void* dir = m2_OpenDirPath("/");
    setrlimit(RLIMIT_NOFILE, &saved);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir, nullptr);

    std::vector<void*> open;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 8; ++i) open.push_back(m2_OpenDirPath("/"));
    ::testing::internal::GetCapturedStdout();
    for (void* d : open) {
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(m2_CloseDir(d), 0);
    }
}

TEST_F(FsFolioTest, NativeOpenWithEveryRawSlotTakenFails) {
    std::vector<uint32_t> open;
    ::testing::internal::CaptureStdout();
    for (uint32_t h; (h = m2_OpenFile("/DRIVING/tracks/X")) != 0;) open.push_back(h);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(open.size(), 32u);
    for (uint32_t h : open) {
        EXPECT_LE(h & 0xffu, 32u);
        EXPECT_EQ(m2_CloseFile(h), 0);
    }
}

// The host-native file and folder entries: each call names itself on
// stdout, misses say so, and handles that are not open are refused.
TEST_F(FsFolioTest, NativeFileAndFolderEntries) {
    fsys::create_directories(data / "one");
    put_file(data / "one" / "only.txt", "o");
    uint32_t h = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_OpenFile(nullptr), 0u);
    EXPECT_EQ(m2_OpenFile("/nope"), 0u);
    EXPECT_EQ(m2_OpenFile("/driving"), 0u);  // a folder
    h = m2_OpenFile("/driving/Tracks/x");
    EXPECT_EQ(m2_CreateAlias("a", "b"), 0);
    EXPECT_EQ(m2_CreateAlias(nullptr, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[fs] OpenFile: /nope\n[fs] OpenFile miss: /nope\n"
              "[fs] OpenFile: /driving\n[fs] OpenFile miss: /driving\n"
              "[fs] OpenFile: /driving/Tracks/x\n"
              "[fs] CreateAlias('b' -> 'a') logged\n[fs] CreateAlias('(null)' -> '(null)') logged\n");
    ASSERT_NE(h, 0u);
    EXPECT_GE(h & 0xffu, 1u);
    EXPECT_LE(h & 0xffu, 32u);
    EXPECT_EQ(m2_host_raw_size(h), 7u);
    EXPECT_EQ(read_rest(h), "track-x");
    for (uint32_t bad : {0u, h + 1, (h & ~0xffu) | 33u, h + 0x100}) EXPECT_EQ(m2_CloseFile(bad), -1) << bad;
    EXPECT_EQ(m2_CloseFile(h), 0);
    EXPECT_EQ(m2_CloseFile(h), -1);  // closed already
    ::testing::internal::CaptureStdout();
    h = m2_OpenFile("/one/only.txt");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m2_host_raw_size(h), 1u);  // a one-byte file has its size
    EXPECT_EQ(m2_CloseFile(h), 0);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_OpenDirPath(nullptr), nullptr);
    EXPECT_EQ(m2_OpenDirPath("/driving/Tracks/x"), nullptr);
    void* dir = m2_OpenDirPath("/one");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[fs] OpenDirPath: (null)\n[fs] OpenDirPath: /driving/Tracks/x\n"
              "[fs] OpenDirPath not a directory: /driving/Tracks/x\n[fs] OpenDirPath: /one\n");
    ASSERT_NE(dir, nullptr);
    uint8_t entry[84];
    std::memset(entry, 0xee, sizeof entry);
    EXPECT_EQ(m2_ReadDir(dir, nullptr), -1);
    int dummy = 0;
    EXPECT_EQ(m2_ReadDir(&dummy, entry), -1);  // not a folder slot
    ASSERT_EQ(m2_ReadDir(dir, entry), 0);
    uint32_t type = 0;
    std::memcpy(&type, entry, 4);
    EXPECT_EQ(type, 0x201u);
    for (int i = 4; i < 36; ++i) EXPECT_EQ(entry[i], 0) << i;
    EXPECT_STREQ(reinterpret_cast<const char*>(entry + 36), "only.txt");
    EXPECT_EQ(entry[36 + 9], 0xee);  // nothing past the name's end
    EXPECT_EQ(m2_ReadDir(dir, entry), -1);  // the end of the listing
    EXPECT_EQ(m2_CloseDir(&dummy), -1);
    EXPECT_EQ(m2_CloseDir(dir), 0);
    EXPECT_EQ(m2_ReadDir(dir, entry), -1);  // closed

    // A missing data root opens nothing and looks nothing up; without a
    // filesystem nothing opens either.
    put_file(root / "plain", "p");
    start(root / "plain");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_OpenFile("/driving/Tracks/x"), 0u);
    EXPECT_EQ(m2_OpenDirPath("/one"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[fs] OpenFile: /driving/Tracks/x\n[fs] OpenDirPath: /one\n");
    shim.shutdown();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_OpenFile("/driving/Tracks/x"), 0u);
    EXPECT_EQ(m2_OpenDirPath("/one"), nullptr);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(FsFolioTest, HostNativeEntries) {
    tessel::folio_install_all();
    const struct {
        uint32_t ordinal;
        M2FolioEntry entry;
    } registered[] = {
        {0, reinterpret_cast<M2FolioEntry>(&m2_OpenFile)},     {1, reinterpret_cast<M2FolioEntry>(&m2_CloseFile)},
        {10, reinterpret_cast<M2FolioEntry>(&m2_CreateAlias)}, {32, reinterpret_cast<M2FolioEntry>(&m2_OpenDirPath)},
        {33, reinterpret_cast<M2FolioEntry>(&m2_ReadDir)},     {34, reinterpret_cast<M2FolioEntry>(&m2_CloseDir)},
    };
    for (const auto& r : registered) EXPECT_EQ(m2_selector_lookup(4, r.ordinal), r.entry) << "ordinal " << r.ordinal;

    ::testing::internal::CaptureStdout();
    void* dir = m2_OpenDirPath("/");
    uint8_t entry[84];
    std::vector<std::string> names;
    while (dir && m2_ReadDir(dir, entry) == 0) names.push_back(reinterpret_cast<const char*>(entry + 36));
    const uint32_t h = m2_OpenFile("/DRIVING/tracks/X");
    const uint32_t miss = m2_OpenFile("/card/../driving/x");
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"data", "card"}));
    EXPECT_EQ(m2_CloseDir(dir), 0);
    EXPECT_EQ(m2_CloseDir(dir), -1);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(miss, 0u);
    EXPECT_EQ(read_rest(h), "track-x");
    EXPECT_EQ(m2_CloseFile(h), 0);
    EXPECT_EQ(m2_CloseFile(h), -1);
}

// With no filesystem active, or no path, the native opens give nothing
// (and do not touch the missing filesystem).
TEST_F(FsFolioTest, NativeOpensWithoutAFilesystemOrAPath) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_OpenFile(nullptr), 0u);
    EXPECT_EQ(m2_OpenDirPath(nullptr), nullptr);
    shim.shutdown();
    EXPECT_EQ(m2_OpenFile("/DRIVING/tracks/X"), 0u);
    EXPECT_EQ(m2_OpenDirPath("/"), nullptr);
    EXPECT_EQ(m2_OpenDirPath(nullptr), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[fs] OpenDirPath: (null)\n[fs] OpenDirPath: /\n[fs] OpenDirPath: (null)\n");
}

// The native entries nothing registers: the stream size (the position kept)
// for tag 0, 0 and a log line for any other tag, and attribute and size
// stubs that answer 0.
TEST_F(FsFolioTest, NativeRawInfoAndAttributeStubs) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fseek(f, 3, SEEK_SET);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_GetRawFileInfo(f, 0), 10);
    EXPECT_EQ(std::ftell(f), 3);
    EXPECT_EQ(m2_GetRawFileInfo(f, 1), 0);
    EXPECT_EQ(m2_GetRawFileInfo(nullptr, 0), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[fs] GetRawFileInfo tag 1 -> logging only\n");
    std::fclose(f);
    // A stream of 2 GB and more holds at the largest positive size.
    for (const uint64_t bytes : {0x7fffffffull, 0x80000000ull, 0x80000001ull}) {
        std::FILE* big = std::tmpfile();
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(ftruncate(fileno(big), static_cast<off_t>(bytes)), 0);
        EXPECT_EQ(m2_GetRawFileInfo(big, 0), 0x7fffffff) << bytes;
        std::fclose(big);
    }
    EXPECT_EQ(m2_SetRawFileAttrs(1, 0xffffffffu), 0);
    EXPECT_EQ(m2_SetFileAttrs(1, 0xffffffffu), 0);
    EXPECT_EQ(m2_SetRawFileSize(1, 0xffffffffu), 0);
}


// Under M2_AUDIO_START_DIAG each file open prints one line; failed opens
// stop at 32 lines and one closing line.
TEST_F(FsFolioTest, AudioFileLinesUnderTheirSwitchCapAt32) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        int32_t item = 0;
        const std::string ok = stderr_of([&] { item = open_file("/driving/Tracks/x"); });
        CHECK_THAT(c, item > 0);
        char want[160];
        std::snprintf(want, sizeof want, "[audio-file] open path='/driving/Tracks/x' host=%#x item=%#x slot=0 rc=0\n",
                      m2_fs_file_host_handle(static_cast<uint32_t>(item)), static_cast<uint32_t>(item));
        CHECK_THAT(c, ok == want);
        const std::string all = stderr_of([&] {
            for (int i = 0; i < 34; ++i) open_file("/driving/nope" + std::to_string(i));
        });
        std::string fails;  // the lines of this switch only
        for (size_t at = 0; at < all.size();) {
            const size_t nl = std::min(all.find('\n', at), all.size() - 1);
            if (all.compare(at, 12, "[audio-file]") == 0) fails += all.substr(at, nl + 1 - at);
            at = nl + 1;
        }
        const std::string line32 = "[audio-file] open path='/driving/nope31' host=0 rc=-1\n";
        const std::string tail = "[audio-file] cap reached \xe2\x80\x94 further entries suppressed\n";
        CHECK_THAT(c, fails.rfind("[audio-file] open path='/driving/nope0' host=0 rc=-1\n", 0) == 0);
        CHECK_THAT(c, fails.size() > line32.size() + tail.size());
        CHECK_THAT(c, fails.substr(fails.size() - line32.size() - tail.size()) == line32 + tail);
        CHECK_THAT(c, std::count(fails.begin(), fails.end(), '\n') == 33);
        // The opens that succeed have lines of their own, 32 of them.
        const std::string oks = stderr_of([&] {
            for (int i = 0; i < 32; ++i) call(kCloseFile, {static_cast<uint32_t>(open_file("/driving/Tracks/x"))});
        });
        size_t ok_lines = 0;
        for (size_t at = oks.find("[audio-file] open path="); at != std::string::npos;
             at = oks.find("[audio-file] open path=", at + 1))
            ++ok_lines;
        CHECK_THAT(c, ok_lines == 31u);
    });
}

// Under M2_LIGHT_HOST_WRITE_TRACE a raw read into the light image's words
// prints a line before the read and one after it.
TEST_F(FsFolioTest, RawReadsIntoTheLightImageAreTracedBeforeAndAfter) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
        put_file(data / "light", std::string("\x12\x34\x56\x78", 4));
        uint32_t raw = 0;
        CHECK_THAT(c, open_raw("/light", 0, &raw) == 0);
        const std::string out = stderr_of([&] { CHECK_THAT(c, call(kReadRawFile, {raw, 0x93ab18u, 4}) == 4); });
        const size_t before = out.find("[recomp] light-host-write raw-read-before dst=0x93ab18 len=0x4 ");
        const size_t after = out.find("[recomp] light-host-write raw-read-after dst=0x93ab18 len=0x4 ");
        CHECK_THAT(c, before != std::string::npos);
        CHECK_THAT(c, after != std::string::npos && after > before);
    });
}

// Under the MPEG trace each raw read prints its buffer, length and first
// word (0 for fewer than four bytes), 64 lines and one closing line.
TEST_F(FsFolioTest, MpegRawReadLinesCapAt64) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        put_file(card / "clip.mpg", std::string(3, 'Z') + std::string(4 * 70, 'A'));
        devices_test::DiagEnv env({{"M2_MPEG_TRACE", "1"}});
        uint32_t raw = 0;
        CHECK_THAT(c, open_raw("/card/clip.mpg", 0, &raw) == 0);
        const std::string out = stderr_of([&] {
            call(kReadRawFile, {raw, kBuf, 3});
            for (int i = 0; i < 65; ++i) call(kReadRawFile, {raw, kBuf + 0x10, 4});
        });
        const std::string first = "[mpeg-raw] n=1 buf=0x20000 got=3 first=0\n";
        const std::string second = "[mpeg-raw] n=2 buf=0x20010 got=4 first=0x41414141\n";
        const std::string last = "[mpeg-raw] n=64 buf=0x20010 got=4 first=0x41414141\n";
        const std::string tail = "[mpeg-raw] cap reached \xe2\x80\x94 further entries suppressed\n";
        CHECK_THAT(c, out.rfind(first + second, 0) == 0);
        CHECK_THAT(c, out.size() > last.size() + tail.size());
        CHECK_THAT(c, out.substr(out.size() - last.size() - tail.size()) == last + tail);
    });
}

// Under M2_LIGHT_HOST_WRITE_TRACE the first raw read of 4096 bytes or more
// that reaches the light-image object (0x93ab00 up to 0x93ab40) dumps the
// object's words and its two lists as they are after the read, once.
TEST_F(FsFolioTest, LightImageDumpOnceAfterALargeReadReachingIt) {
    constexpr uint32_t kObject = 0x93ab00;
    std::string bytes(0x10000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 7);
    put_file(card / "light.bin", bytes);
    auto dump_of = [&](const std::string& err) {
        std::string out;
        for (size_t at = 0; at < err.size();) {
            const size_t nl = std::min(err.find('\n', at), err.size() - 1);
            if (err.compare(at, 21, "[recomp] light-image ") == 0) out += err.substr(at, nl + 1 - at);
            at = nl + 1;
        }
        return out;
    };
    auto expected = [&] {
        std::string want = "[recomp] light-image object";
        char w[32];
        for (uint32_t off = 0; off < 0x40; off += 4) {
            std::snprintf(w, sizeof w, " +%02x=%#x", off, guest.peek32(kObject + off));
            want += w;
        }
        want += "\n[recomp] light-image list18";
        for (uint32_t i = 0; i < 64; ++i) {
            std::snprintf(w, sizeof w, " %04x", guest.peek16(kObject + 0x30 + 2 * i));
            want += w;
        }
        want += "\n[recomp] light-image list24";
        for (uint32_t i = 0; i < 128; ++i) {
            std::snprintf(w, sizeof w, " %04x", guest.peek16(kObject + 0x4b0 + 2 * i));
            want += w;
        }
        return want + "\n";
    };
    struct Read {
        uint32_t buffer, count;
        bool dumps;
    };
    auto scenario = [&](std::vector<Read> reads) {
        return [&, reads](boot_test::Checks& c) {
            setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
            for (uint32_t a = kObject; a < kObject + 0x600; a += 4) guest.poke32(a, 0x5A000000u | a);
            uint32_t raw = 0;
            CHECK_THAT(c, open_raw("/card/light.bin", 0, &raw) == 0);
            for (const Read& r : reads) {
                int32_t got = 0;
                const std::string dump = dump_of(stderr_of([&] { got = call(kReadRawFile, {raw, r.buffer, r.count}); }));
                CHECK_THAT(c, got == static_cast<int32_t>(r.count));
                if (r.dumps) CHECK_THAT(c, dump == expected());
                else CHECK_THAT(c, dump.empty());
            }
        };
    };
    // Short of the object, a short read and one past it: nothing; then the
    // first read ending one byte into it dumps, and no later read does.
    RUN_ISOLATED(scenario({{kObject - 4096, 4096, false},
                           {kObject + 1 - 4095, 4095, false},
                           {kObject + 0x40, 4096, false},
                           {kObject + 1 - 4096, 4096, true},
                           {kObject, 4096, false}}));
    // A read starting at the object's last byte.
    RUN_ISOLATED(scenario({{kObject + 0x3f, 4096, true}}));
}

// M2_PROV_FREAD_TRACE prints one line per raw read that got bytes.
TEST_F(FsFolioTest, ProvenanceReadLine) {
    put_file(card / "data.bin", "wxyz");
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/card/data.bin", 0, &raw), 0);
    setenv("M2_PROV_FREAD_TRACE", "1", 1);
    const std::string out = stderr_of([&] {
        call(kReadRawFile, {raw, kBuf, 3});
        call(kReadRawFile, {raw, kBuf, 8});
        call(kReadRawFile, {raw, kBuf, 8});
    });
    unsetenv("M2_PROV_FREAD_TRACE");
    char want[400];
    PPCContext* cpu = m2_guest_kernel_get_active_context();
    if (!cpu) cpu = guest.ctx();
    std::snprintf(want, sizeof want,
                  "[prov-fread] buf=0x20000 n=3 active=0 bound=1 cpu=%p mem=%p\n"
                  "[prov-fread] buf=0x20000 n=1 active=0 bound=1 cpu=%p mem=%p\n",
                  static_cast<void*>(cpu), static_cast<void*>(cpu->mem), static_cast<void*>(cpu),
                  static_cast<void*>(cpu->mem));
    EXPECT_EQ(out, want);
}

// A call made on a context other than the bound one is served as that
// context's: with provenance armed, the read line names it (active=1) and the
// recorded host write takes its lr, and its pc when the call names none.
// The context active before the call is active again after it.
TEST_F(FsFolioTest, AReadOnAnotherContextIsTracedAndFiledAsThatContexts) {
    put_file(card / "data.bin", "wxyz");
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/card/data.bin", 0, &raw), 0);
    struct Write {
        uint32_t ea, length, pc, lr, frame;
        bool operator==(const Write&) const = default;
    };
    static std::vector<Write> writes;
    writes.clear();
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame) {
        writes.push_back({ea, length, pc, lr, frame});
    };
    const devices_test::ProvenanceScope scope(hooks);
    guest.ctx()->lr = 0xa0a0a0;
    guest.ctx()->pc = 0xa1a1a1;
    PPCContext other = guest.make_context(0x190000);
    other.lr = 0xb0b0b0;
    other.pc = 0xb1b1b1;
    other.r[3] = raw;
    other.r[4] = kBuf;
    other.r[5] = 2;
    const uint32_t selector_pc = g_gk_selector_pc;
    g_gk_selector_pc = 0;  // a call naming no pc falls back to the context's
    setenv("M2_PROV_FREAD_TRACE", "1", 1);
    // Before the call none is active, then the bound one.
    for (PPCContext* before : {static_cast<PPCContext*>(nullptr), guest.ctx()}) {
        for (const uint32_t pc : {0x5678u, 0u}) {
            SCOPED_TRACE(testing::Message() << "active " << before << " pc " << pc);
            writes.clear();
            other.r[3] = raw;
            g_gk_active_cpu = before;
            m2_provenance_active = 1;
            uint32_t served = 0;
            const std::string out = stderr_of([&] { served = recomp_call_fs_dispatch(&other, kReadRawFile, pc); });
            m2_provenance_active = 0;
            EXPECT_EQ(served, 1u);
            EXPECT_EQ(other.r[3], 2u);
            EXPECT_EQ(m2_guest_kernel_get_active_context(), before);
            char want[200];
            std::snprintf(want, sizeof want, "[prov-fread] buf=0x20000 n=2 active=1 bound=1 cpu=%p mem=%p\n",
                          static_cast<void*>(&other), static_cast<void*>(other.mem));
            EXPECT_EQ(out, want);
            const Write filed{kBuf, 2, pc ? pc : 0xb1b1b1u, 0xb0b0b0u, m2_guest_frame_number()};
            EXPECT_NE(std::find(writes.begin(), writes.end(), filed), writes.end());
            call(kSeekRawFile, {raw, 0, 0});  // back to the start
        }
    }
    unsetenv("M2_PROV_FREAD_TRACE");
    g_gk_selector_pc = selector_pc;
}

// With provenance armed, the host writes of a raw info record, a raw read
// that names no pc and a directory entry are filed at the selector's pc with
// the caller's lr; the info record's write is as long as the bytes cleared.
TEST_F(FsFolioTest, HostWritesAreFiledAtTheSelectorsPc) {
    put_file(card / "data.bin", "wxyz");
    uint32_t raw = 0;
    ASSERT_EQ(open_raw("/card/data.bin", 0, &raw), 0);
    struct Write {
        uint32_t ea, length, pc, lr;
    };
    static std::vector<Write> writes;
    writes.clear();
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t) {
        writes.push_back({ea, length, pc, lr});
    };
    const devices_test::ProvenanceScope scope(hooks);
    const uint32_t selector_pc = g_gk_selector_pc;
    g_gk_selector_pc = 0x4444;
    guest.ctx()->lr = 0xa0a0a0;
    guest.ctx()->pc = 0xa1a1a1;
    auto filed = [&](uint32_t ea) -> const Write* {
        for (const Write& w : writes)
            if (w.ea == ea) return &w;
        return nullptr;
    };
    auto expect_filed = [&](uint32_t ea, uint32_t length) {
        const Write* w = filed(ea);
        ASSERT_NE(w, nullptr) << std::hex << ea;
        EXPECT_EQ(w->length, length) << std::hex << ea;
        EXPECT_EQ(w->pc, 0x4444u) << std::hex << ea;
        EXPECT_EQ(w->lr, 0xa0a0a0u) << std::hex << ea;
    };
    struct Info {
        uint32_t record, size, filed;
    } infos[] = {{kRecord, 8, 8}, {kRecord, 40, 40}, {kRecord, 41, 40}, {0xffffff4u, 40, 12}};
    for (const Info& i : infos) {
        writes.clear();
        m2_provenance_active = 1;
        const int32_t r = call(kGetRawFileInfo, {raw, i.record, i.size});
        m2_provenance_active = 0;
        EXPECT_EQ(r, 0);
        expect_filed(i.record, i.filed);
    }
    writes.clear();
    guest.ctx()->r[3] = raw;
    guest.ctx()->r[4] = kBuf;
    guest.ctx()->r[5] = 3;
    m2_provenance_active = 1;
    EXPECT_EQ(recomp_call_fs_dispatch(guest.ctx(), kReadRawFile, 0), 1u);
    m2_provenance_active = 0;
    EXPECT_EQ(guest.ctx()->r[3], 3u);
    expect_filed(kBuf, 3);
    const uint32_t dir = static_cast<uint32_t>(with_path(kOpenDirectoryPath, "/"));
    writes.clear();
    m2_provenance_active = 1;
    EXPECT_EQ(call(kReadDirectory, {dir, kRecord}), 0);
    m2_provenance_active = 0;
    expect_filed(kRecord + 4, 32);
    expect_filed(kRecord + 36, 5);
    EXPECT_EQ(call(kCloseDirectory, {dir}), 0);
    g_gk_selector_pc = selector_pc;
}

// A write of a whole frame to a screenshot file saves the rendered frame
// buffer at the guest address it names, not the bytes there, with a .ppm
// preview and one line; only a frame's size at the file's start is taken.
TEST_F(FsFolioTest, ScreenshotWriteSavesTheRenderedFrame) {
    constexpr uint32_t kFull = 0x79800, kHalf = 0x3cc00, kFb = 0x100000, kHalfFb = 0x200000;
    tessel::test::PixelBackend be;
    be.pixel = [](int, int) { return 0xFF0000FFu; };  // red everywhere
    tessel::GuestCltBridge bridge(&be);
    m2_guest_graphics_bitmap_buffer_c(7, kFb, kFull);
    m2_guest_graphics_bitmap_buffer_c(8, kHalfFb, kHalf);
    m2_guest_graphics_state_c(0, 0, 0, 1, 7, 0, 32, 24, 576, 432, 640, 480);
    // What lies in guest memory is not what is saved.
    for (uint32_t a = kFb; a < kFb + kFull; a += 4) guest.poke32(a, 0x12345678u);

    // The write runs on a guest thread while this one serves the read.
    const auto write_on_guest = [&](uint32_t raw, uint32_t buffer, uint32_t count) {
        std::atomic<int32_t> result{-2};
        std::thread t([&] {
            guest.ctx()->r[3] = raw;
            guest.ctx()->r[4] = buffer;
            guest.ctx()->r[5] = count;
            recomp_call_fs_dispatch(guest.ctx(), kWriteRawFile, 0x1234);
            result = static_cast<int32_t>(guest.ctx()->r[3]);
        });
        const bool done = tessel::test::wait_for([&] {
            bridge.service_framebuffer_reads();
            return result.load() != -2;
        });
        if (!done) bridge.detach();
        t.join();
        return result.load();
    };

    struct Shot {
        const char* name;
        uint32_t fb, count;
        int height;
    } const shots_taken[] = {{"screenshot.1", kFb, kFull, 432}, {"screenshot.2", kHalfFb, kHalf, 216}};
    for (const Shot& s : shots_taken) {
        SCOPED_TRACE(s.name);
        uint32_t raw = 0;
        ASSERT_EQ(open_raw(s.name, 2, &raw), 0);
        // Any other size is refused and writes nothing.
        EXPECT_EQ(write_on_guest(raw, s.fb, s.count - 2), -1);
        int32_t wrote = 0;
        const std::string err = stderr_of([&] { wrote = write_on_guest(raw, s.fb, s.count); });
        EXPECT_EQ(wrote, static_cast<int32_t>(s.count));
        const fsys::path file = shots / s.name;
        EXPECT_EQ(err, "[guest-screenshot] saved " + file.string() + " (576x" + std::to_string(s.height) +
                           " RGB555+SSB) and .ppm preview\n");
        const std::string saved = fs_test::file_text(file);
        ASSERT_EQ(saved.size(), s.count);
        EXPECT_EQ(saved.substr(0, 4), std::string("\x7c\x00\x7c\x00", 4));
        EXPECT_EQ(saved.substr(saved.size() - 2), std::string("\x7c\x00", 2));
        const std::string ppm = fs_test::file_text(file.string() + ".ppm");
        const std::string header = "P6\n576 " + std::to_string(s.height) + "\n255\n";
        ASSERT_EQ(ppm.size(), header.size() + 576u * s.height * 3u);
        EXPECT_EQ(ppm.substr(0, header.size() + 3), header + std::string("\xff\x00\x00", 3));
        // A second frame into the same file is refused.
        EXPECT_EQ(write_on_guest(raw, s.fb, s.count), -1);
        EXPECT_EQ(fsys::file_size(file), s.count);
        ASSERT_EQ(call(kCloseRawFile, {raw}), 0);
    }
    bridge.detach();
}

}  // namespace
