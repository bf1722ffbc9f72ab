// The audio-graph lock: recursion, the waiting-setter count while the DSPP
// worker pumps, and the per-site diagnostic report. The diagnostic mode is
// decided once per process, so its cases run in a fresh child process each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_graph_lock.h"
#include "tests/audio/folio/audio_dsp_fixture.h"
#include "tests/audio/folio/audio_folio_fixture.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace {

using ::testing::ExitedWithCode;

// Runs body in a fresh process (the diagnostic mode is still undecided there).
#define IN_FRESH_PROCESS(body, pattern)                        \
    do {                                                       \
        GTEST_FLAG_SET(death_test_style, "threadsafe");        \
        EXPECT_EXIT(body, ExitedWithCode(0), pattern);         \
    } while (0)

const AudioLockSite* site_with(uint32_t ordinal, uint64_t acquisitions, uint64_t recursive) {
    for (const AudioLockSite& s : g_alock_sites)
        if (s.pc != 0 && s.ordinal == ordinal && s.acquisitions == acquisitions && s.recursive == recursive) return &s;
    return nullptr;
}

// Two rounds of an outer hold with a nested one inside: each round is one
// acquisition of the outer site and one recursion of the inner site.
void recursion_child() {
    setenv("M2_AUDIO_LOCK_DIAG", "0", 1);  // any value turns the report on
    m2_audio_diag_set_current_ordinal(7);
    bool ok = true;
    uint64_t first_hold = 0;
    for (uint64_t round = 1; round <= 2 && ok; ++round) {
        m2_guest_audio_graph_lock();
        m2_audio_graph_lock();  // a second site, nested
        usleep(3000);
        m2_audio_graph_unlock();
        const AudioLockSite* inner = site_with(7, 0, round);
        const AudioLockSite* outer = site_with(7, round, 0);
        ok = inner && inner->hold_ns == 0 && outer && outer->hold_ns == first_hold;
        m2_guest_audio_graph_unlock();
        if (ok && round == 1) {
            first_hold = outer->hold_ns;
            ok = first_hold >= 3000000 && outer->max_hold_ns == first_hold;
        } else if (ok) {
            ok = outer->hold_ns >= first_hold + 3000000 && outer->max_hold_ns >= 3000000 &&
                 outer->max_hold_ns < outer->hold_ns;
        }
    }
    m2_audio_graph_lock_diag_dump();
    std::exit(ok ? 0 : 1);
}

TEST(AudioGraphLock, RecursionIsCountedAndHoldEndsAtTheOutermostRelease) {
    IN_FRESH_PROCESS(recursion_child(),
                     "\\[audio-lock\\] diag enabled \\(M2_AUDIO_LOCK_DIAG\\)\n"
                     "\\[audio-lock\\] acquisitions=4 blocked=0 wait_total_ms=0\\.0\n"
                     "\\[audio-lock\\] holder\\[0\\] 0x[0-9a-f]+ ord=7 acq=2 rec=0 hold_ms=[0-9.]+ max_hold_us=[0-9.]+ "
                     "owner_waits=0 owner_wait_ms=0\\.0\n$");
}

const AudioLockSite* site_of(uint32_t ordinal) {
    for (const AudioLockSite& s : g_alock_sites)
        if (s.pc != 0 && s.ordinal == ordinal) return &s;
    return nullptr;
}

// A thread that finds the lock held waits (as a setter, the DSPP service
// being asynchronous); its wait (20 ms or more) is charged to its own site
// and to the holder's site.
void blocked_child() {
    setenv("M2_AUDIO_LOCK_DIAG", "1", 1);
    gk_dspp_async_service = 1;
    m2_audio_diag_set_current_ordinal(3);
    m2_guest_audio_graph_lock();
    static std::atomic<bool> got{false};
    std::thread waiter([] {
        m2_audio_diag_set_current_ordinal(4);
        m2_guest_audio_graph_lock();
        m2_guest_audio_graph_unlock();
        got = true;
    });
    const bool waiting = gkt::wait_until([] { return m2_guest_audio_setter_pending() == 1; }, 5000);
    usleep(20000);
    m2_guest_audio_graph_unlock();
    if (!gkt::wait_until([] { return got.load(); }, 5000)) std::_Exit(1);  // the waiter never got the lock
    waiter.join();
    const AudioLockSite* w = site_of(4);
    const AudioLockSite* owner = site_of(3);
    const bool ok = waiting && w && owner && w->acquisitions == 1 && w->waits == 1 && w->wait_ns >= 20000000 &&
                    w->max_wait_ns == w->wait_ns && w->owner_waits == 0 && owner->acquisitions == 1 &&
                    owner->waits == 0 && owner->owner_waits == 1 && owner->owner_wait_ns == w->wait_ns &&
                    owner->max_owner_wait_ns == w->wait_ns && g_audio_setter_waiting.load() == 0;
    m2_audio_graph_lock_diag_dump();
    std::exit(ok ? 0 : 1);
}

TEST(AudioGraphLock, AWaitIsChargedToTheWaiterAndToTheHolder) {
    IN_FRESH_PROCESS(blocked_child(),
                     "\\[audio-lock\\] acquisitions=2 blocked=1 wait_total_ms=[1-9][0-9]+\\.[0-9]\n"
                     "\\[audio-lock\\] holder\\[0\\] 0x[0-9a-f]+ ord=3 acq=1 rec=0 hold_ms=[0-9.]+ max_hold_us=[0-9.]+ "
                     "owner_waits=1 owner_wait_ms=[1-9][0-9]+\\.[0-9]\n"
                     "(\\[audio-lock\\] holder\\[1\\] 0x[0-9a-f]+ ord=4 acq=1 rec=0 hold_ms=[0-9.]+ "
                     "max_hold_us=[0-9.]+ owner_waits=0 owner_wait_ms=0\\.0\n)?"
                     "\\[audio-lock\\] waiter\\[0\\] 0x[0-9a-f]+ ord=4 acq=1 waits=1 wait_ms=[1-9][0-9]+\\.[0-9] "
                     "max_wait_us=[1-9][0-9]{4,}\\.[0-9]\n$");
}

// The holder's site is charged however low its address: a hold recorded
// for the site at address 1 takes the wait of the thread that blocks on it.
void lowest_holder_child() {
    setenv("M2_AUDIO_LOCK_DIAG", "1", 1);
    gk_dspp_async_service = 1;
    m2_audio_diag_set_current_ordinal(3);
    m2_guest_audio_graph_lock();
    std::thread([] { gk_alock_diag_acquired(1, 5); }).join();
    static std::atomic<bool> got{false};
    std::thread waiter([] {
        m2_audio_diag_set_current_ordinal(4);
        m2_guest_audio_graph_lock();
        m2_guest_audio_graph_unlock();
        got = true;
    });
    const bool waiting = gkt::wait_until([] { return m2_guest_audio_setter_pending() == 1; }, 5000);
    m2_guest_audio_graph_unlock();
    if (!gkt::wait_until([] { return got.load(); }, 5000)) std::_Exit(1);  // the waiter never got the lock
    waiter.join();
    const AudioLockSite* w = site_of(4);
    const AudioLockSite* low = site_of(5);
    const AudioLockSite* first = site_of(3);
    const bool ok = waiting && w && w->waits == 1 && low && low->pc == 1 && low->owner_waits == 1 &&
                    low->owner_wait_ns == w->wait_ns && first && first->owner_waits == 0;
    std::exit(ok ? 0 : 1);
}

TEST(AudioGraphLock, AHolderAtTheLowestSiteAddressIsChargedTheWait) {
    IN_FRESH_PROCESS(lowest_holder_child(), "");
}

// The switch is read once: setting it after the first acquisition changes nothing.
void unset_child() {
    unsetenv("M2_AUDIO_LOCK_DIAG");
    std::fprintf(stderr, "BEGIN\n");
    m2_guest_audio_graph_lock();
    m2_guest_audio_graph_unlock();
    setenv("M2_AUDIO_LOCK_DIAG", "1", 1);
    m2_guest_audio_graph_lock();
    m2_guest_audio_graph_unlock();
    m2_audio_graph_lock_diag_dump();
    std::fprintf(stderr, "END\n");
    std::exit(0);
}

TEST(AudioGraphLock, UnsetSwitchPrintsNoReport) { IN_FRESH_PROCESS(unset_child(), "BEGIN\nEND\n$"); }

// With the switch unset, a hold and release of the lock leaves the thread's
// recorded hold alone: a site acquired by hand is still held afterwards, so
// its next acquisition counts as a recursion and no hold time is charged.
void unset_release_child() {
    unsetenv("M2_AUDIO_LOCK_DIAG");
    gk_alock_diag_acquired(0x1000, 7);
    m2_audio_graph_lock();
    m2_audio_graph_unlock();
    gk_alock_diag_acquired(0x1000, 7);
    const AudioLockSite& site = g_alock_sites[gk_alock_slot(0x1000, 7)];
    std::exit(site.acquisitions == 1 && site.recursive == 1 && site.hold_ns == 0 && site.max_hold_ns == 0 ? 0 : 1);
}

TEST(AudioGraphLock, UnsetSwitchReleaseKeepsTheRecordedHold) { IN_FRESH_PROCESS(unset_release_child(), ""); }

void sites_child() {
    const uint64_t pc = 0x401000;
    bool seen[kAudioLockSites] = {};
    bool distinct = true;
    for (uint32_t ordinal = 0; ordinal < kAudioLockSites; ++ordinal) {
        const uint32_t slot = gk_alock_slot(pc, ordinal);
        distinct = distinct && !seen[slot] && g_alock_sites[slot].pc == pc && g_alock_sites[slot].ordinal == ordinal;
        seen[slot] = true;
    }
    const uint64_t first_pc = g_alock_sites[0].pc;
    const uint32_t first_ordinal = g_alock_sites[0].ordinal;
    const bool spill = gk_alock_slot(0x999000, 3) == 0 && gk_alock_slot(0x999000, 3) == 0;
    const bool kept = g_alock_sites[0].pc == first_pc && g_alock_sites[0].ordinal == first_ordinal;
    // The 65th site's acquisitions land in entry 0 beside that entry's own.
    const uint64_t before = g_alock_sites[0].acquisitions;
    gk_alock_diag_acquired(0x999000, 3);
    const bool counted = g_alock_sites[0].acquisitions == before + 1;
    std::exit(distinct && spill && kept && counted ? 0 : 1);
}

TEST(AudioGraphLock, SameAddressOtherOrdinalIsAnotherSiteAndThe65thSharesEntry0) {
    IN_FRESH_PROCESS(sites_child(), "");
}

// A site keeps its entry while other sites come between its acquisitions,
// whatever its pc (here small ones, beside an ordinary address).
void interleaved_child() {
    const uint64_t pcs[] = {1, 2, 8, 0x401000};
    uint32_t first[std::size(pcs)] = {};
    bool same = true;
    for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < std::size(pcs); ++k) {
            const uint32_t slot = gk_alock_slot(pcs[k], 5);
            if (round == 0) first[k] = slot;
            same = same && slot == first[k] && g_alock_sites[slot].pc == pcs[k];
        }
    uint32_t used = 0;
    for (const AudioLockSite& s : g_alock_sites) used += s.pc != 0 ? 1 : 0;
    std::exit(same && used == std::size(pcs) ? 0 : 1);
}

TEST(AudioGraphLock, ASiteKeepsItsEntryBetweenOtherSites) { IN_FRESH_PROCESS(interleaved_child(), ""); }

// A thread's first lookup, even of an unknown address or a small one with
// no ordinal, is given the entry it hashes to, which records the site.
void unknown_site_child() {
    bool given = true;
    for (const uint64_t pc : {uint64_t{0}, uint64_t{1}}) {
        uint32_t slot = 0;
        std::thread([&] { slot = gk_alock_slot(pc, M2_AUDIO_NO_ORDINAL); }).join();
        given = given && slot < kAudioLockSites && g_alock_sites[slot].pc == pc &&
                g_alock_sites[slot].ordinal == M2_AUDIO_NO_ORDINAL;
    }
    std::exit(given ? 0 : 1);
}

TEST(AudioGraphLock, AThreadsFirstLookupOfAnUnknownSiteIsGivenItsEntry) {
    IN_FRESH_PROCESS(unknown_site_child(), "");
}

// A new site takes the one entry left free, wherever in the table it is.
void last_free_entry_child() {
    bool found = true;
    for (uint32_t j = 0; j < kAudioLockSites; ++j) {
        // Another site becomes the last one looked up, so the next lookup
        // searches the table.
        for (AudioLockSite& s : g_alock_sites) s = AudioLockSite{};
        gk_alock_slot(0x402000, 1);
        for (uint32_t i = 0; i < kAudioLockSites; ++i)
            g_alock_sites[i] = AudioLockSite{};
        for (uint32_t i = 0; i < kAudioLockSites; ++i)
            if (i != j) g_alock_sites[i].pc = 0x10000 + 8 * i;
        const uint32_t slot = gk_alock_slot(0x401000, 7);
        found = found && slot == j && g_alock_sites[j].pc == 0x401000 && g_alock_sites[j].ordinal == 7;
    }
    std::exit(found ? 0 : 1);
}

TEST(AudioGraphLock, ANewSiteTakesTheLastFreeEntry) { IN_FRESH_PROCESS(last_free_entry_child(), ""); }

// Turns the report on with one acquisition counted, then empties the sites.
void diagnosed_with_empty_sites() {
    setenv("M2_AUDIO_LOCK_DIAG", "1", 1);
    m2_guest_audio_graph_lock();
    m2_guest_audio_graph_unlock();
    for (AudioLockSite& s : g_alock_sites) s = AudioLockSite{};
}

// Twelve sites with hold time and twelve with waits: the report names the
// ten largest of each, largest first; a site with wait time but no wait is
// not a waiter.
void ranking_child() {
    diagnosed_with_empty_sites();
    for (uint32_t k = 0; k < 12; ++k) {
        AudioLockSite& s = g_alock_sites[k];
        s.pc = 0x1000 * (k + 1);
        s.ordinal = k;
        s.hold_ns = 1000000ull * (k + 1);
        s.wait_ns = 1000000ull * (k + 1);
        s.waits = k == 11 ? 0 : 1;
    }
    m2_audio_graph_lock_diag_dump();
    std::exit(0);
}

TEST(AudioGraphLock, ReportRanksTheTenLargestHoldersAndWaiters) {
    std::string expected = "\\[audio-lock\\] acquisitions=1 blocked=0 wait_total_ms=0\\.0\n";
    char line[200];
    for (int rank = 0; rank < 10; ++rank) {
        const int k = 11 - rank;
        std::snprintf(line, sizeof line,
                      "\\[audio-lock\\] holder\\[%d\\] 0x%x ord=%d acq=0 rec=0 hold_ms=%d\\.0 max_hold_us=0\\.0 "
                      "owner_waits=0 owner_wait_ms=0\\.0\n",
                      rank, 0x1000 * (k + 1), k, k + 1);
        expected += line;
    }
    for (int rank = 0; rank < 10; ++rank) {
        const int k = 10 - rank;
        std::snprintf(line, sizeof line,
                      "\\[audio-lock\\] waiter\\[%d\\] 0x%x ord=%d acq=0 waits=1 wait_ms=%d\\.0 max_wait_us=0\\.0\n",
                      rank, 0x1000 * (k + 1), k, k + 1);
        expected += line;
    }
    IN_FRESH_PROCESS(ranking_child(), expected + "$");
}

// Two sites of equal hold and wait time are named in the order of their
// entries, the first entry among them.
void tie_child() {
    diagnosed_with_empty_sites();
    for (uint32_t k = 0; k < 2; ++k) {
        g_alock_sites[k].pc = 0x1000 * (k + 1);
        g_alock_sites[k].ordinal = k;
        g_alock_sites[k].hold_ns = 5000000;
        g_alock_sites[k].waits = 1;
        g_alock_sites[k].wait_ns = 2000000;
    }
    m2_audio_graph_lock_diag_dump();
    std::exit(0);
}

TEST(AudioGraphLock, SitesOfEqualTimeAreNamedInEntryOrder) {
    IN_FRESH_PROCESS(tie_child(),
                     "holder\\[0\\] 0x1000 ord=0 [^\n]*\n\\[audio-lock\\] holder\\[1\\] 0x2000 ord=1 [^\n]*\n"
                     "\\[audio-lock\\] waiter\\[0\\] 0x1000 ord=0 [^\n]*\n\\[audio-lock\\] waiter\\[1\\] 0x2000 ord=1 "
                     "[^\n]*\n$");
}

// A second thread blocks on the lock that this thread holds.
class Contender {
public:
    Contender() : t_([this] {
        m2_guest_audio_graph_lock();
        acquired_ = true;
        m2_guest_audio_graph_unlock();
    }) {}
    ~Contender() {
        if (t_.joinable()) t_.join();
    }
    bool acquired() const { return acquired_; }

private:
    std::atomic<bool> acquired_{false};
    std::thread t_;
};

// Runs nested while this thread holds the graph lock, then checks that a
// second thread still waits for this thread's release. Under the
// asynchronous service a setter that finds the lock taken says so before it
// blocks, so the check knows the hold is still there without waiting on the
// clock.
void expect_callers_hold_outlasts(const std::function<void()>& nested) {
    gk_dspp_async_service = 1;
    m2_guest_audio_graph_lock();
    nested();
    {
        Contender other;
        EXPECT_TRUE(gkt::wait_until([&] { return m2_guest_audio_setter_pending() == 1 || other.acquired(); }, 5000));
        EXPECT_FALSE(other.acquired()) << "the nested hold gave back its caller's";
        m2_guest_audio_graph_unlock();
        EXPECT_TRUE(gkt::wait_until([&] { return other.acquired(); }, 5000));
    }
    gk_dspp_async_service = 0;
}

TEST(AudioGraphLock, OnlyAsynchronousServiceCountsBlockedSetters) {
    for (const uint32_t async : {0u, 1u}) {
        gk_dspp_async_service = async;
        m2_guest_audio_graph_lock();
        m2_guest_audio_graph_lock();  // recursive: no block
        {
            Contender other;
            if (async) {
                EXPECT_TRUE(gkt::wait_until([] { return m2_guest_audio_setter_pending() == 1; }, 5000));
                EXPECT_EQ(g_audio_setter_waiting.load(), 1);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                EXPECT_EQ(g_audio_setter_waiting.load(), 0);
            }
            EXPECT_FALSE(other.acquired());
            m2_guest_audio_graph_unlock();
            m2_guest_audio_graph_unlock();
            EXPECT_TRUE(gkt::wait_until([&] { return other.acquired(); }, 5000));
        }
        EXPECT_EQ(g_audio_setter_waiting.load(), 0) << "the count drops once the setter has the lock";
    }
    gk_dspp_async_service = 0;
    m2_guest_audio_setter_enter();
    EXPECT_EQ(m2_guest_audio_setter_pending(), 1);
    m2_guest_audio_setter_leave();
    EXPECT_EQ(m2_guest_audio_setter_pending(), 0);
}

// Switching the asynchronous DSPP service on waits for another holder of
// the graph lock.
TEST(AudioGraphLock, SwitchingTheAsyncServiceWaitsForTheLock) {
    m2_guest_audio_graph_lock();
    std::atomic<bool> done{false};
    std::thread setter([&] {
        m2_guest_audio_set_async_dspp(1);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(m2_guest_audio_async_dspp_enabled(), 0);
    m2_guest_audio_graph_unlock();
    EXPECT_TRUE(gkt::wait_until([&] { return done.load(); }, 5000));
    setter.join();
    EXPECT_EQ(m2_guest_audio_async_dspp_enabled(), 1);
    m2_guest_audio_set_async_dspp(0);
}

using PartitionLock = audiot::AudioFolioTest;

// The voice partition and the destruction of an instrument's DSP state take
// the graph lock as a recursion of their caller's hold and give back only
// their own: another thread still waits for the caller's release.
TEST_F(PartitionLock, TheCallersHoldOutlastsANestedHold) {
    GuestItemRecord instrument{};
    instrument.content_type = GK_CTYPE_INSTRUMENT;
    const struct {
        const char* what;
        std::function<void()> nested;
    } cases[] = {
        {"partition refresh", [] { gk_voice_partition_refresh(); }},
        {"DSP state destruction", [&] { gk_dsp_sim_destroy_for(&instrument); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_callers_hold_outlasts(c.nested);
    }
}

using PatchGraphLock = audiot::AudioDspTest;

// Making the DSP blocks of a patch's graph takes the graph lock as a
// recursion of its caller's hold too, and gives back only its own.
TEST_F(PatchGraphLock, MakingAGraphOfBlocksKeepsTheCallersHold) {
    put_kernel();
    put_program("add.dsp", block());
    const auto s = [&](const char* n) { return guest_string(n); };
    const Item add = m2_guest_audio_load_ins_template(ctx(), s("add.dsp"), 0);
    constexpr uint32_t kCmds = 0x40000;
    put_commands(kCmds, {{256, s("a"), add}, {257, s("Out"), 1, 1}, {260, s("a"), s("Output"), 0, 0, s("Out"), 0}, {0}});
    GuestItemRecord* patch = rec(make_instrument(create_patch(kCmds)));
    ASSERT_NE(patch, nullptr);
    expect_callers_hold_outlasts([&] { EXPECT_EQ(gk_patch_graph_create(patch), 0); });
    EXPECT_NE(gk_patch_graph_of(patch), nullptr);
}

// Making an instrument's DSP instance and tearing down the shared space take
// the graph lock as a recursion of their caller's hold as well.
TEST_F(PatchGraphLock, InstanceCreationAndSpaceTeardownKeepTheCallersHold) {
    put_kernel();
    put_program("add.dsp", block());
    const Item inst = dsp_instrument("add.dsp");
    const struct {
        const char* what;
        std::function<void()> nested;
    } cases[] = {
        {"instance creation", [&] { EXPECT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0); }},
        {"shared space teardown",
         [&] {
             gk_dsp_sim_destroy_for(rec(inst));
             gk_audio_destroy_shared_space();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_callers_hold_outlasts(c.nested);
    }
    EXPECT_EQ(g_gk.audio.dspp_shared_space, nullptr);
}

// The per-frame timer pass holds the graph lock once around all it does:
// one acquisition, and the DSPP output pump inside takes it again as a
// recursion.
void timer_pass_child() {
    for (AudioLockSite& s : g_alock_sites) s = AudioLockSite{};
    m2_guest_audio_pump_timers_for_tick(1);
    uint64_t acquisitions = 0, recursive = 0;
    for (const AudioLockSite& s : g_alock_sites) acquisitions += s.acquisitions, recursive += s.recursive;
    std::fprintf(stderr, "pass acq=%llu rec=%llu\n", static_cast<unsigned long long>(acquisitions),
                 static_cast<unsigned long long>(recursive));
    std::exit(0);
}

using TimerPassLock = audiot::AudioFolioTest;

TEST_F(TimerPassLock, OneAcquisitionPerPass) {
    // This process keeps the mode it has; the child starts with the switch set.
    m2_guest_audio_graph_lock();
    m2_guest_audio_graph_unlock();
    setenv("M2_AUDIO_LOCK_DIAG", "1", 1);
    IN_FRESH_PROCESS(timer_pass_child(), "pass acq=1 rec=[1-9][0-9]*\n$");
    unsetenv("M2_AUDIO_LOCK_DIAG");
}

}  // namespace
