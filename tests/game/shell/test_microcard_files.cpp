/*
 * Runs the guest's card routines against host folders and checks what they return, store and
 * print. Find writes the card's path to kCard; the write, read and exists calls take that path
 * with a file name, so a test runs find first or pokes the path itself. Call logs show whether
 * each path through a routine closes what it opened, and replaced kernel, selector and site
 * answers bring about the failures. Reads also leave a byte count for host code, kept per thread.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>

#include "game/shell/microcard_files.h"
#include "shell_files_fixture.h"
#include "support/isolated_scenario.h"

using namespace shellfiles;

namespace {

constexpr uint32_t kFind = 0x11faa8, kExists = 0x11fb6c, kFreeSpace = 0x11fbd4, kWrite = 0x11fce8,
                   kRead = 0x11fdb4;
// Guest scratch memory: 64 bytes for the path and 192 for the name before the next area begins.
constexpr uint32_t kCard = 0x3f2100, kName = 0x3f2140, kBuffer = 0x3f2200;
constexpr uint32_t kCreateIOReq = 170, kDoIO = 132, kDeleteItem = 164;

class MicroCard : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        plant_card_texts();
    }

    // Results are unsigned, so a guest's -1 comes back as 0xffffffff.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // Needs the path in kCard already, and for a write the data in kBuffer. Every routine gets the
    // same four arguments.
    uint32_t file_call(uint32_t fn, const std::string& name, uint32_t size) {
        g().poke_string(kName, name);
        return call(fn, {kCard, kName, kBuffer, size});
    }

    // Reads the host's file directly, so a write is checked without relying on the guest's read. A
    // file that cannot be opened gives an empty string.
    std::string card_file(const std::string& name) {
        std::ifstream in(folders.card() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace

TEST_F(MicroCard, FindTakesTheLastUsableRootEntry) {
    g().poke_string(kCard, "untouched");
    EXPECT_EQ(call(kFind, {kCard}), 1u);
    EXPECT_EQ(g().peek_string(kCard), "/card");

    g().poke_string(0x12005e, "card");  // skipped by name: "data" is the last one left
    EXPECT_EQ(call(kFind, {kCard}), 1u);
    EXPECT_EQ(g().peek_string(kCard), "/data");

    // An empty listing finds nothing and leaves the buffer alone.
    std::filesystem::create_directories(folders.data() / "e");
    g().poke_string(0x12005c, "/e");
    g().poke_string(kCard, "untouched");
    EXPECT_EQ(call(kFind, {kCard}), 0u);
    EXPECT_EQ(g().peek_string(kCard), "untouched");
    EXPECT_EQ(bed.selectors(4, 34).size(), 3u);  // every listing closed

    // A root that cannot be listed is neither read nor closed.
    g().poke_string(0x12005c, "/missing");
    // Drops the earlier listings, so the counts below belong to this call alone. "/missing" also
    // ran over the skipped name at 0x12005e, which does not matter here because no entry is read.
    bed.clear_log();
    EXPECT_EQ(call(kFind, {kCard}), 0u);
    EXPECT_EQ(bed.selectors(4, 32).size(), 1u);
    EXPECT_TRUE(bed.selectors(4, 33).empty());
    EXPECT_TRUE(bed.selectors(4, 34).empty());
    // The listing calls come from the routine's own call sites.
    for (const auto& [ordinal, pc] : {std::pair{32u, 0x1fad0u}, std::pair{33u, 0x1faf0u}, std::pair{34u, 0x1fb48u}})
        for (const CallRecord& r : bed.selectors(4, ordinal)) EXPECT_EQ(r.pc, pc) << ordinal;
}

TEST_F(MicroCard, WriteAndReadWholeFiles) {
    ASSERT_EQ(call(kFind, {kCard}), 1u);
    g().poke_string(kBuffer, "0123456789");
    EXPECT_EQ(file_call(kWrite, "prefs", 10), 1u) << bed.printed();
    EXPECT_EQ(card_file("prefs"), "0123456789");
    g().poke_string(kBuffer, "abcd");
    // Four bytes over ten: writing in place would have left "abcd456789".
    EXPECT_EQ(file_call(kWrite, "prefs", 4), 1u);
    EXPECT_EQ(card_file("prefs"), "abcd");  // replaced, not overwritten in place

    bed.clear_log();
    EXPECT_EQ(file_call(kExists, "prefs", 0), 1u);
    ASSERT_EQ(bed.selectors(4, 1).size(), 1u) << "the file opened to look is closed again";
    EXPECT_EQ(file_call(kExists, "missing", 0), 0u);
    EXPECT_EQ(bed.selectors(4, 1).size(), 1u) << "nothing to close";

    // Each read keeps the bytes the file really gave for the host.
    g().poke_string(kBuffer, "zzzzzzzz");
    EXPECT_EQ(file_call(kRead, "prefs", 0), 1u);  // size 0: the whole file
    // The z's right after "abcd" show that the read adds no terminator.
    EXPECT_EQ(g().peek_string(kBuffer), "abcdzzzz");
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 4u);
    g().poke_string(kBuffer, "yyyyyyyy");
    EXPECT_EQ(file_call(kRead, "prefs", 100), 1u);  // a short read still counts
    EXPECT_EQ(g().peek_string(kBuffer), "abcdyyyy");
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 4u);
    EXPECT_EQ(file_call(kRead, "prefs", 2), 1u);
    EXPECT_EQ(g().peek_string(kBuffer), "abcdyyyy");
    // The buffer already began with "ab", so it is the count that tells how much this read gave.
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 2u);

    bed.clear_printed();
    EXPECT_EQ(file_call(kRead, "missing", 0), 0xffffffffu);
    // The read before left 2, so a failed open has to reset the count.
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 0u);
    EXPECT_EQ(file_call(kWrite, "bad*name", 4), 0xffffffffu);
    EXPECT_EQ(bed.printed(), "ropen /card/missing\nwopen /card/bad*name\n");
    // Every raw file opened was closed.
    EXPECT_EQ(bed.selectors(4, 35).size() - 2, bed.selectors(4, 36).size());
}

// The count belongs to the thread that read: a thread that never read sees
// 0, and forgetting there leaves this thread's count alone.
TEST_F(MicroCard, TheLastReadCountIsPerThread) {
    ASSERT_EQ(call(kFind, {kCard}), 1u);
    g().poke_string(kBuffer, "abc");
    ASSERT_EQ(file_call(kWrite, "prefs", 3), 1u);
    ASSERT_EQ(file_call(kRead, "prefs", 0), 1u);
    ASSERT_EQ(tessel::game::card::last_read_bytes(), 3u);
    // launch::async forces another thread; a deferred call would run on this one and see its 3.
    auto other = std::async(std::launch::async, [] {
        const uint32_t fresh = tessel::game::card::last_read_bytes();
        tessel::game::card::forget_last_read();
        return std::pair{fresh, tessel::game::card::last_read_bytes()};
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [fresh, forgotten] = other.get();
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(forgotten, tessel::game::card::kReadUnknown);
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 3u);
}

// A read the filesystem refuses: its line, -1, no bytes counted, and the
// file closed.
TEST_F(MicroCard, AFailedReadIsReportedAndCountsNothing) {
    ASSERT_EQ(call(kFind, {kCard}), 1u);
    g().poke_string(kBuffer, "0123");
    ASSERT_EQ(file_call(kWrite, "prefs", 4), 1u);
    // Negative as a signed number, which is how a refusal differs from a byte count.
    bed.selector(4, 37, [](PPCContext*) { return 0xFFFFF0C2u; });
    bed.clear_printed();
    // Comes after the write, whose own close would otherwise be counted below.
    bed.clear_log();
    EXPECT_EQ(file_call(kRead, "prefs", 0), 0xffffffffu);
    EXPECT_EQ(bed.printed(), "rfail\n");
    EXPECT_EQ(tessel::game::card::last_read_bytes(), 0u);
    EXPECT_EQ(bed.selectors(4, 36).size(), 1u);
}

// A write the filesystem answers short by one byte, or refuses, is
// reported and fails; one of every byte passes. The file is closed each time.
TEST_F(MicroCard, AShortOrRefusedWriteFails) {
    ASSERT_EQ(call(kFind, {kCard}), 1u);
    g().poke_string(kBuffer, "0123456789");
    // Each case asks for 10 bytes, so 9 is one short and 0xFFFFF0C2 is a negative answer.
    const struct {
        uint32_t wrote, result;
        const char* printed;
    } cases[] = {{9, 0xffffffff, "wfail\n"}, {0xFFFFF0C2u, 0xffffffff, "wfail\n"}, {10, 1, ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.wrote);
        // Sets the answer at a single call site inside kWrite: 0x1fd50 is guest address 0x11fd50.
        bed.site(0x1fd50, [&](PPCContext*) { return k.wrote; });
        bed.clear_printed();
        bed.clear_log();
        EXPECT_EQ(file_call(kWrite, "prefs", 10), k.result);
        EXPECT_EQ(bed.printed(), k.printed);
        EXPECT_EQ(bed.selectors(4, 36).size(), 1u);
    }
    // The handler refers to the loop's k and the bed outlives this function, so it is taken out
    // here.
    bed.site(0x1fd50, nullptr);
}

TEST_F(MicroCard, AFailedWriteIsReportedNotPassedAsDone) {
    // The size limit and the signal setting hold for a whole process, and an ordinary process
    // cannot raise a hard limit again once lowered, so this runs isolated.
    RUN_ISOLATED([this](boot_test::Checks& c) {
        // The card's file may not grow past 4 bytes in this process.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit. With SIGXFSZ ignored, writing past byte 4 fails with an error; by
        // default the signal would end the process before the routine could report anything.
        const rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        g().poke_string(kCard, "/card");
        g().poke_string(kBuffer, "0123456789");
        CHECK_THAT(c, file_call(kWrite, "prefs", 10) == 0xffffffffu);
        CHECK_THAT(c, bed.printed() == "wfail\n");
        CHECK_THAT(c, bed.selectors(4, 36).size() == 1);
    });
}

TEST_F(MicroCard, FreeSpacePaths) {
    // A plain file that the guest can open as "/stat", unlike the folder "/card".
    folders.write_data("stat", "x");
    // The routine opens the path, makes an IO request, asks for the status and tests its flags.
    // The rows fail at each of these steps in turn, and the last one passes them all.
    struct Case {
        const char* what;
        const char* card;
        uint32_t ioreq;     // CreateIOReq's result
        uint32_t doio;      // DoIO's result
        // Both bits are needed: 0xa0 is 0x80 | 0x20, and either one alone gives -1.
        uint32_t flags;     // the status record's flag word
        // On success, the product of the status record's words at 84 and 92: 2048 * 10 = 20480.
        uint32_t result;
        bool file_opened, ioreq_made;
    } cases[] = {
        {"the card is a folder", "/card", 0x3001, 0, 0xa0, 0xffffffff, false, false},
        {"no IO request", "/stat", 0xfffffff0, 0, 0xa0, 0xffffffff, true, false},
        {"status refused", "/stat", 0x3001, 0xffffffff, 0xa0, 0xffffffff, true, true},
        {"bit 0x80 missing", "/stat", 0x3001, 0, 0x20, 0xffffffff, true, true},
        {"bit 0x20 missing", "/stat", 0x3001, 0, 0x80, 0xffffffff, true, true},
        {"free space", "/stat", 0x3001, 0, 0xa0, 2048 * 10, true, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        bed.clear_log();
        // The handlers refer to this pass's tc, so they are set again for every case.
        bed.kernel(kCreateIOReq, [&](PPCContext* c) {
            EXPECT_EQ(c->r[3], 0u);
            EXPECT_EQ(c->r[6], 0u);
            return tc.ioreq;
        });
        bed.kernel(kDoIO, [&](PPCContext* c) {
            const uint32_t io = c->r[4];
            EXPECT_EQ(g().peek32(io), 0x3000cu);
            EXPECT_EQ(g().peek32(io + 28), 104u);
            // Everything else in the request's IoInfo is cleared.
            for (uint32_t off = 4; off < 36; off += 4) {
                if (off != 24 && off != 28) {
                    EXPECT_EQ(g().peek32(io + off), 0u) << "IoInfo word " << off;
                }
            }
            // Word 24 of the request points to the record to fill, and word 28 gives its size; 104
            // bytes leave room for the words written at 84 and 92.
            const uint32_t stat = g().peek32(io + 24);
            g().poke32(stat, tc.flags);
            g().poke32(stat + 84, 2048);
            g().poke32(stat + 92, 10);
            return tc.doio;
        });
        bed.kernel(kDeleteItem, [](PPCContext*) { return 0u; });
        g().poke_string(kCard, tc.card);
        // Fills the stack below r1, where the routine's frame will lie, so an IoInfo word it
        // forgets to clear reads 0x5a5a5a5a instead of 0. Repeated per case because each call
        // leaves its own values there.
        for (uint32_t a = bed.ctx()->r[1] - 512; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0x5a5a5a5au);
        EXPECT_EQ(call(kFreeSpace, {kCard}), tc.result);
        const auto opened = bed.selectors(4, 0);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(bed.selectors(4, 1).size(), tc.file_opened ? 1u : 0u);
        const auto deleted = bed.selectors(1, kDeleteItem);
        // The request is deleted whenever it was made, also after a refused status or a missing
        // flag.
        ASSERT_EQ(deleted.size(), tc.ioreq_made ? 1u : 0u);
        if (tc.ioreq_made) {
            EXPECT_EQ(deleted[0].r(3), tc.ioreq);
        }
        if (tc.file_opened) {
            // Ties the request to the open file: the handle given to CreateIOReq in r5 is the one
            // closed afterwards.
            EXPECT_EQ(bed.selectors(1, kCreateIOReq)[0].r(5), bed.selectors(4, 1)[0].r(3));
        }
    }
}
