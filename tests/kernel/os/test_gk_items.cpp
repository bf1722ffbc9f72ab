// Guest-OS items: minting and generations, the 256-record limit, liveness,
// the guest-visible mirrors, FindItem's rules and the item calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_mixer_graph.h"
#include "devices/iff/iff_folio.h"
#include "diagnostics/diagnostic_hooks.h"
#include "kernel/os/gk_heap.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_input.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::lines_starting;
using gkmsg::printed;
using gkt::GkStateTest;

uint32_t slot_of(Item item) { return (item >> 4) & 0xFF; }

// Frees a record the way a deletion would, for tests of reuse.
void drop_record(Item item) { g_gk.items[slot_of(item)].in_use = 0; }

class ItemTest : public GkStateTest {
protected:
    Item make_port(uint32_t slot, uint32_t generation, uint32_t mask, uint32_t user_word) {
        KernelPort& p = k_->ports[slot];
        p.in_use = 1;
        p.generation = generation;
        p.signal_mask = mask;
        p.user_word = user_word;
        return (generation << 12) | (slot << 4) | M2K_KIND_PORT;
    }
    Item make_message(uint32_t slot, uint32_t generation) {
        KernelMessage& m = k_->messages[slot];
        m = KernelMessage{};
        m.state = M2K_MSG_IDLE;
        m.generation = generation;
        m.reply_port = 0x1231;
        m.data1 = 0x500000;
        m.data2 = 64;
        m.result = -7;
        return (generation << 12) | (slot << 4) | M2K_KIND_MSG_BANK0;
    }
};

TEST_F(ItemTest, MintingFillsTheRecordAndGenerationsWrapSkippingZero) {
    g_gk.item_generation = M2K_GENERATION_MASK - 1;
    const uint32_t rev = gk_mix_graph_rev.load();
    const Item last = gk_mint_item("test", GK_CTYPE_BITMAP, 0, 3, 1);
    EXPECT_EQ(last, (M2K_GENERATION_MASK << 12) | 8u);
    EXPECT_EQ(g_last_generic_item, last);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev + 1);
    ASSERT_NE(gk_live_item(last), nullptr);
    EXPECT_EQ(gk_live_item(last)->tag_count, 3u);
    EXPECT_EQ(gk_LookupItem(last), GK_BITMAP_MIRROR_BASE);

    drop_record(last);
    const Item wrapped = gk_mint_item("test", GK_CTYPE_BITMAP, 0, 0, 0);
    EXPECT_EQ(wrapped, (1u << 12) | 8u) << "after 0xFFFFF the counter goes on at 1, in the freed slot";
    EXPECT_EQ(g_last_generic_item, last) << "minted without the generic flag";
    EXPECT_EQ(gk_live_item(last), nullptr);
    EXPECT_EQ(gk_LookupItem(last), last) << "a stale bitmap handle looks up as itself";
    EXPECT_EQ(gk_LookupItem(wrapped), GK_BITMAP_MIRROR_BASE);
    EXPECT_EQ(gk_CheckItem(last), 1u);
    EXPECT_EQ(gk_CheckItem(wrapped), 0u);
}

// With provenance armed, a pool reset files each cleared mirror bank as one
// host write of no guest pc.
TEST_F(ItemTest, APoolResetFilesTheClearedMirrorsAsHostWrites) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        struct Seen {
            uint32_t ea, length, pc;
        };
        static std::vector<Seen> seen;
        tessel::diag::ProvenanceHooks p;
        p.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
            seen.push_back({ea, length, pc});
        };
        tessel::diag::install_provenance(p);
        m2_provenance_active = 1;
        g_gk_active_cpu = g_.ctx();
        g_gk_selector_pc = 0x1234;
        gk_reset_pools();
        g_gk_active_cpu = nullptr;
        // Tasks, IO requests, bitmaps and views: each bank exactly, no byte
        // of its neighbour.
        // The character-class table laid out again and its pointer are host
        // writes too.
        const Seen banks[] = {{0x300400, 0xC00, 0}, {0x303000, 0x8000, 0}, {0x311000, 0x8000, 0},
                              {0x319000, 0x10000, 0}, {0x3F1100, 256, 0},   {0x3F1004, 4, 0}};
        for (const Seen& bank : banks) {
            const auto at = std::find_if(seen.begin(), seen.end(), [&](const Seen& w) { return w.ea == bank.ea; });
            CHECK_THAT(c, at != seen.end());
            if (at == seen.end()) return;
            CHECK_THAT(c, at->length == bank.length);
            CHECK_THAT(c, at->pc == 0u);
        }
    });
}

TEST_F(ItemTest, PerTypeDefaults) {
    g_.poke_string(0x2000, "strings");
    const GuestItemRecord* s = gk_live_item(gk_mint_item("t", GK_CTYPE_SAMPLE, 0, 0, 0));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sample_rate, 44100.0f);
    EXPECT_EQ(s->channels, 1u);
    EXPECT_EQ(s->bits_per_sample, 16u);
    EXPECT_EQ(s->compression_ratio, 1u);
    for (const uint32_t w : s->loop_words) EXPECT_EQ(w, 0xFFFFFFFFu);
    EXPECT_EQ(std::vector<int>(s->note_velocity, s->note_velocity + 4), (std::vector<int>{0, 127, 0, 127}));
    EXPECT_EQ(s->time_scale, 1.0f);
    EXPECT_EQ(s->release_time_scale, 1.0f);
    const GuestItemRecord* e = gk_live_item(gk_mint_item("t", GK_CTYPE_ENVELOPE, 0, 0, 0));
    ASSERT_NE(e, nullptr);
    for (const uint32_t w : e->envelope_words) EXPECT_EQ(w, 0xFFFFFFFFu);
    const GuestItemRecord* c = gk_live_item(gk_mint_item("t", GK_CTYPE_CLOCK, 0, 0, 0));
    EXPECT_EQ(c->clock_frames_per_tick, 184u);
    const GuestItemRecord* a = gk_live_item(gk_mint_item("t", GK_CTYPE_ATTACHMENT, 0, 0, 0));
    EXPECT_EQ(a->attach_audio_word, 0xFFFFFFFFu);
    EXPECT_EQ(a->attach_audio_byte, 1);
    const GuestItemRecord* t = gk_live_item(gk_mint_item("t", GK_CTYPE_TEMPLATE, 0x2000, 0, 0));
    EXPECT_STREQ(t->name, "strings");
    // The copy ends at the terminator: the bytes after it in guest memory
    // stay out of the record, which holds zeros past the name.
    g_.poke_bytes(0x2200, "ab\0XYZ", 7);
    const GuestItemRecord* ended = gk_live_item(gk_mint_item("t", GK_CTYPE_TEMPLATE, 0x2200, 0, 0));
    ASSERT_NE(ended, nullptr);
    const std::string want = std::string("ab") + std::string(sizeof ended->name - 2, '\0');
    EXPECT_EQ(std::string(ended->name, sizeof ended->name), want);
    // A template's name keeps its first 63 characters.
    const std::string long_name(70, 'n');
    g_.poke_string(0x2100, long_name.c_str());
    const GuestItemRecord* longest = gk_live_item(gk_mint_item("t", GK_CTYPE_TEMPLATE, 0x2100, 0, 0));
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(std::string(longest->name), long_name.substr(0, 63));
    // A name in the last bytes of guest memory is read up to its end.
    g_.poke_bytes(0x0FFFFFFE, "yz", 2);
    for (const auto& [at, want] : {std::pair<uint32_t, const char*>{0x0FFFFFFE, "yz"}, {0x0FFFFFFF, "z"}}) {
        const GuestItemRecord* last = gk_live_item(gk_mint_item("t", GK_CTYPE_TEMPLATE, at, 0, 0));
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(last->name, want) << std::hex << at;
    }
    const GuestItemRecord* cue = gk_live_item(gk_mint_item("t", GK_CTYPE_CUE, 0, 0, 0));
    ASSERT_NE(cue, nullptr);
    EXPECT_EQ(cue->cue_owner, 0u) << "minted on a host thread";
    EXPECT_EQ(__builtin_popcount(cue->cue_signal), 1);
    EXPECT_EQ(gk_mint_item("t", 0, 0, 0, 0), 0u) << "content type 0";
}

// A cue needs a signal of its own: with none left the mint fails and
// leaves no record.
TEST_F(ItemTest, ACueWithoutAFreeSignalIsNotMinted) {
    while (m2k_alloc_signal(k_, -1) >= 0) {
    }
    uint32_t before = 0;
    for (const GuestItemRecord& r : g_gk.items) before += r.in_use;
    EXPECT_EQ(gk_mint_item("t", GK_CTYPE_CUE, 0, 0, 0), 0u);
    uint32_t after = 0;
    for (const GuestItemRecord& r : g_gk.items) after += r.in_use;
    EXPECT_EQ(after, before);
    EXPECT_NE(gk_mint_item("t", GK_CTYPE_CLOCK, 0, 0, 0), 0u) << "other items are still minted";
    // The failed mint gave the audio graph lock back: another thread takes it.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        m2_audio_graph_lock();
        taken = true;
        m2_audio_graph_unlock();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(taken) << "the lock is still held";
    if (!taken) m2_audio_graph_unlock();  // let the other thread end
    other.join();
}

// Kernel handles are live only while their kernel is: once it has ended
// none is, though their slots still look in use.
TEST_F(ItemTest, NoKernelHandleIsLiveOnceTheKernelEnded) {
    const Item port = m2k_create_msgport(k_);
    const Item msg = m2k_create_msg(k_, 0);
    const Item record = gk_mint_item("t", GK_CTYPE_CLOCK, 0, 0, 0);
    for (const Item h : {port, msg, record}) EXPECT_EQ(gk_item_handle_is_live(h), 1) << std::hex << h;
    // Kinds that name no kernel pool (small messages, the event broker) are
    // never a live kernel handle.
    for (const Item h : {0x1000u, 0x1005u, 0x1007u, 0x1009u, 0x100Fu})
        EXPECT_EQ(gk_item_handle_is_live(h), 0) << std::hex << h;
    m2k_destroy(k_);
    EXPECT_EQ(gk_item_handle_is_live(port), 0);
    EXPECT_EQ(gk_item_handle_is_live(msg), 0);
    EXPECT_EQ(gk_item_handle_is_live(record), 1) << "a guest-OS record is not the kernel's";
}

TEST_F(ItemTest, The257thMintFailsWithItsLineAndChangesNothing) {
    for (int i = 0; i < 256; ++i) ASSERT_NE(gk_mint_item("fill", 0x123, 0, 0, 1), 0u) << i;
    auto before = std::make_unique<GuestItemRecord[]>(GK_ITEM_RECORDS);
    std::memcpy(before.get(), g_gk.items, sizeof(g_gk.items));
    const uint32_t gen = g_gk.item_generation, last = g_last_generic_item, rev = gk_mix_graph_rev.load();
    testing::internal::CaptureStderr();
    EXPECT_EQ(gk_mint_item("CreateItem", 0x402, 0x1000, 0, 1), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[gk] CreateItem OOM: ctype=0x402\n"), std::string::npos) << err;
    EXPECT_EQ(std::memcmp(before.get(), g_gk.items, sizeof(g_gk.items)), 0);
    EXPECT_EQ(g_gk.item_generation, gen);
    EXPECT_EQ(g_last_generic_item, last);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev);

    // One freed record is reused with a new generation.
    const Item victim = (g_gk.items[17].generation << 12) | (17u << 4) | 8u;
    drop_record(victim);
    const Item again = gk_mint_item("again", 0x123, 0, 0, 0);
    EXPECT_EQ(slot_of(again), 17u);
    EXPECT_EQ(again >> 12, gen + 1);
}

TEST_F(ItemTest, FindItemRules) {
    // A made-up pair: the same value every time, remembered.
    EXPECT_EQ(gk_FindItem(0x123, 0x45), 0x7345u);
    EXPECT_EQ(gk_FindItem(0x123, 0x45), 0x7345u);
    EXPECT_EQ(gk_FindItem(0x104, 0x02), 0x7402u) << "a semaphore-range value";
    // A record minted with a name word is found by (content type, name word).
    const Item named = gk_mint_item("t", 0x402, 0x1000, 0, 0);
    EXPECT_EQ(gk_FindItem(0x402, 0x1000), named);
    EXPECT_EQ(gk_FindItem(0x403, 0x1000), 0x7300u);
    // Key 0 answers the last generic item, also for tasks from a host thread.
    const Item generic = gk_mint_item("t", 0x202, 0, 0, 1);
    EXPECT_EQ(gk_FindItem(0x999, 0), generic);
    EXPECT_EQ(gk_FindItem(GK_CTYPE_TASK, 0), generic);
    // Called as a task, key 0 of the task type answers that task; of any
    // other type still the last generic item.
    KernelTaskSlot& slot = k_->tasks[5];
    slot.in_use = 1;
    slot.generation = 3;
    m2k_set_current_task(k_, &slot);
    const Item self = gk_FindItem(GK_CTYPE_TASK, 0);
    const Item other = gk_FindItem(0x999, 0);
    m2k_set_current_task(nullptr, nullptr);
    slot = KernelTaskSlot{};
    EXPECT_EQ(self, (3u << 12) | (5u << 4) | M2K_KIND_TASK);
    EXPECT_EQ(other, generic);

    g_.poke_string(0x3000, "eventbroker");
    g_.poke_string(0x3100, "eventbroke");
    EXPECT_EQ(gk_FindNamedItem(0, 0x3000), GK_EVENT_BROKER_ITEM);
    EXPECT_EQ(gk_FindNamedItem(0, 0x3100), 0u);
    EXPECT_EQ(gk_FindNamedItem(0, 0), 0u);
    // A name whose terminator is the last byte of memory is read whole; one
    // a byte later runs off the end.
    g_.poke_string(0x0FFFFFF4, "eventbroker");
    EXPECT_EQ(gk_FindNamedItem(0, 0x0FFFFFF4), GK_EVENT_BROKER_ITEM);
    g_.poke_bytes(0x0FFFFFF5, reinterpret_cast<const uint8_t*>("eventbroker"), 11);
    EXPECT_EQ(gk_FindNamedItem(0, 0x0FFFFFF5), 0u);
}

// With the input diagnostics on, LookupItem prints what it answers with
// five words of the answer (none past the end of guest memory), or that the
// task has ended; FindItem with key 0 prints the last generic item. Minting
// and each FindItem route print up to 20 lines in the process.
TEST_F(ItemTest, LookupAndFindLinesShowTheirAnswers) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        g_gk_selector_pc = 0x6160;
        const uint32_t offsets[] = {0x0c, 0x24, 0x28, 0x30, 0x64};
        for (uint32_t i = 0; i < 5; ++i) g_.poke32(0x120000 + offsets[i], 0xC1 + i);
        for (uint32_t i = 0; i < 3; ++i) g_.poke32(0xFFFFFE0 + (offsets[i] - 0x0c), 0xD1 + i);
        for (uint32_t i = 0; i < 5; ++i) g_.poke32((0xFFFFFFF4u + offsets[i]) & 0x0FFFFFFF, 0xE1 + i);
        testing::internal::CaptureStderr();
        const uint32_t plain = gk_LookupItem(0x120000);
        gk_LookupItem(0xFFFFFD4);  // a task handle of no task slot: answered as itself
        gk_LookupItem(0xFFFFFFF4u);
        const uint32_t ended = gk_LookupItem(0x1034);
        const uint32_t made = gk_FindItem(0x123, 0x45);
        const Item named = gk_mint_item("label", 0x402, 0x1000, 3, 1);
        const uint32_t pooled = gk_FindItem(0x402, 0x1000);
        const uint32_t last = gk_FindItem(0x999, 0);
        drop_record(named);
        gk_FindItem(0x998, 0);
        for (int i = 0; i < 20; ++i) {
            gk_mint_item("fill", 0x403, 0x2000 + i, 0, 0);
            gk_FindItem(0x403, 0x2000);
            gk_FindItem(0x500, 0x80 + i);
            gk_FindItem(0x997, 0);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, plain == 0x120000u && ended == 0u && made == 0x7345u && pooled == named && last == named);
        const std::vector<std::string> lookups = {
            "[gk-input] LookupItem pc=0x6160 item=0x120000 -> 0x120000 "
            "words(+0x0c=0xc1,+0x24=0xc2,+0x28=0xc3,+0x30=0xc4,+0x64=0xc5)",
            "[gk-input] LookupItem pc=0x6160 item=0xfffffd4 -> 0xfffffd4 "
            "words(+0x0c=0xd1,+0x24=0xd2,+0x28=0xd3,+0x30=0,+0x64=0)",
            "[gk-input] LookupItem pc=0x6160 item=0xfffffff4 -> 0xfffffff4 "
            "words(+0x0c=0,+0x24=0xe2,+0x28=0xe3,+0x30=0xe4,+0x64=0xe5)",
            "[gk-input] LookupItem pc=0x6160 item=0x1034 -> terminal/none",
        };
        CHECK_THAT(c, lines_starting(err, "[gk-input] LookupItem ") == lookups);
        const auto finds = lines_starting(err, "[gk-input] FindItem ");
        CHECK_THAT(c, finds.size() == 22u);
        CHECK_THAT(c, finds.size() > 1 &&
                          finds[0] == printed("[gk-input] FindItem pc=0x6160 type=0x999 name=0 -> %#x last=%#x "
                                              "live=yes ctype=0x402",
                                              named, named) &&
                          finds[1] == printed("[gk-input] FindItem pc=0x6160 type=0x998 name=0 -> %#x last=%#x "
                                              "live=no ctype=0",
                                              named, named));
        const auto mints = lines_starting(err, "[gk] label ");
        CHECK_THAT(c, mints.size() == 1 && mints[0] == printed("[gk] label ctype=0x402 name=0x1000 tags=3 -> %#x", named));
        CHECK_THAT(c, lines_starting(err, "[gk] fill ").size() == 19u);
        const auto pool = lines_starting(err, "[gk] FindItem type=0x40");
        CHECK_THAT(c, pool.size() == 20u);
        CHECK_THAT(c, pool.size() > 1 &&
                          pool[0] == printed("[gk] FindItem type=0x402 name_ea=0x1000 -> %#x (from CreateItemVA pool)",
                                             named));
        const auto minted = lines_starting(err, "[gk] FindItem type=0x");
        CHECK_THAT(c, lines_starting(err, "[gk] FindItem type=0x123 name_ea=0x45 -> 0x7345 (minted)").size() == 1u);
        CHECK_THAT(c, lines_starting(err, "[gk] FindItem type=0x500 ").size() == 19u);
        const auto lasts = lines_starting(err, "[gk] FindItem type=0x99");
        CHECK_THAT(c, lasts.size() == 20u);
        CHECK_THAT(c, !lasts.empty() && lasts[0] == printed("[gk] FindItem type=0x999 name_ea=0 -> %#x (last=%#x)",
                                                            named, named));
        CHECK_THAT(c, minted.size() == 60u);
    });
}

// Once the kernel is gone no kernel item has a mirror: a port, a message or
// an IO request looks up as itself (its mirror left as it was), a task as
// ended.
TEST_F(ItemTest, LookupWithTheKernelGoneAnswersTheHandle) {
    const Item port = make_port(3, 9, 0x200, 0xCAFE);
    const Item msg = make_message(5, 4);
    const Item req = m2k_create_ioreq(k_);
    ASSERT_NE(req, 0u);
    const uint32_t port_mirror = GK_PORT_MIRROR_BASE + 3 * 0x80;
    g_.poke32(port_mirror + 24, 0xDDDD);
    k_->live = 0;
    const uint32_t answers[] = {gk_LookupItem(port), gk_LookupItem(msg), gk_LookupItem(req), gk_LookupItem(0x1034)};
    k_->live = 1;
    EXPECT_EQ(answers[0], port);
    EXPECT_EQ(answers[1], msg);
    EXPECT_EQ(answers[2], req);
    EXPECT_EQ(answers[3], 0u);
    EXPECT_EQ(g_.peek32(port_mirror + 24), 0xDDDDu);
    EXPECT_EQ(gk_LookupItem(port), port_mirror) << "answered again with the kernel back";
}

TEST_F(ItemTest, FindRegistryFullStillAnswersWithoutRemembering) {
    for (uint32_t i = 0; i < GK_FIND_REG_ENTRIES; ++i) gk_FindItem(0x500, 0x100 + i);
    EXPECT_EQ(gk_FindItem(0x501, 0x77), 0x7177u);
    for (const GkFindRegEntry& e : g_find_reg) EXPECT_NE(e.content_type, 0x501u);
}

TEST_F(ItemTest, PortAndMessageMirrors) {
    const Item port = make_port(3, 9, 0x200, 0xCAFE);
    const uint32_t pm = GK_PORT_MIRROR_BASE + 3 * 0x80;
    // Every word of the mirror is written over what the slot held before;
    // the word after it is not.
    for (uint32_t off = 0; off < 0x80; off += 4) g_.poke32(pm + off, 0xFFFFFFFFu);
    EXPECT_EQ(gk_LookupItem(port), pm);
    const uint32_t want[] = {0,    0, 0x010A0000u, GK_PORT_MIRROR_SIZE, 0, 0, port, 0, 0, 0x200u,
                             0,    0, 0,           0,                   0xCAFEu};
    static_assert(sizeof want == GK_PORT_MIRROR_SIZE);
    for (uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(g_.peek32(pm + 4 * i), want[i]) << "word " << i;
    EXPECT_EQ(g_.peek32(pm + GK_PORT_MIRROR_SIZE), 0xFFFFFFFFu);
    const Item first = make_port(0, 2, 0x100, 0xBEEF);  // the first slot has a mirror too
    EXPECT_EQ(gk_LookupItem(first), GK_PORT_MIRROR_BASE);
    EXPECT_EQ(g_.peek32(GK_PORT_MIRROR_BASE + 24), first);
    EXPECT_EQ(g_.peek32(GK_PORT_MIRROR_BASE + 36), 0x100u);
    EXPECT_EQ(g_.peek32(GK_PORT_MIRROR_BASE + 56), 0xBEEFu);
    EXPECT_EQ(gk_CheckItemNode(port, 1, 10), pm);
    EXPECT_EQ(gk_CheckItemNode(port, 1, 9), 0u);
    EXPECT_EQ(gk_LookupItem(port + (1u << 12)), port + (1u << 12)) << "stale port";

    const Item msg = make_message(5, 7);
    const uint32_t mm = GK_MSG_MIRROR_BASE0 + 5 * 0x100;
    for (uint32_t off = 0; off < 64; off += 4) g_.poke32(mm + off, 0xFFFFFFFFu);
    EXPECT_EQ(gk_LookupItem(msg), mm);
    for (const uint32_t off : {28u, 32u, 52u, 56u, 60u}) EXPECT_EQ(g_.peek32(mm + off), 0u) << "word at " << off;
    EXPECT_EQ(g_.peek32(mm + 8), 0x01090000u) << "folio 1, node 9, no priority or flags";
    EXPECT_EQ(g_.peek32(mm + 36), 0x1231u);
    EXPECT_EQ(g_.peek32(mm + 40), static_cast<uint32_t>(-7));
    EXPECT_EQ(g_.peek32(mm + 44), 0x500000u);
    EXPECT_EQ(g_.peek32(mm + 48), 64u);
    g_.poke32(mm + 60, 0xABCD);
    EXPECT_EQ(gk_LookupItem(msg), mm);
    EXPECT_EQ(g_.peek32(mm + 60), 0xABCDu) << "kept across lookups of the same message";
    const Item next = make_message(5, 8);
    EXPECT_EQ(gk_LookupItem(next), mm);
    EXPECT_EQ(g_.peek32(mm + 60), 0u) << "a new message in the slot starts at 0";
    EXPECT_EQ(gk_LookupItem(msg), msg) << "stale message";
    EXPECT_EQ(g_.peek32(mm + 24), next) << "its slot's mirror stays the new message's";

    // A plain address is its own node.
    g_.poke8(0x300108, 0x12);
    g_.poke8(0x300109, 0x34);
    EXPECT_EQ(gk_CheckItemNode(0x300100, 0x112, 0x234), 0x300100u);
    EXPECT_EQ(gk_CheckItemNode(0x300100, 0x12, 0x35), 0u);
    EXPECT_EQ(gk_CheckItemNode(0x0FFFFFE0, 0, 0), 0u);
}

TEST_F(ItemTest, IoRequestMirror) {
    KernelIoRequest& r = k_->ioreqs[2];
    r.in_use = 1;
    r.generation = 4;
    r.state = 1;  // in flight
    r.result = 0;
    const Item req = (4u << 12) | (2u << 4) | M2K_KIND_IOREQ;
    const uint32_t at = GK_IOREQ_MIRROR_BASE + 0x200;
    for (uint32_t off = 0; off < 0x28; off += 4) g_.poke32(at + off, 0xFFFFFFFFu);
    g_.poke32(at + 0x4C, 99);
    g_.poke32(at + 0x50, 0xABCD0001);
    EXPECT_EQ(gk_LookupItem(req), at);
    // The header's words are written; the request's own words after them kept.
    const uint32_t header[] = {0, 0, 0x010E0000u, GK_IOREQ_MIRROR_SIZE, 0, 0, req, 0, 0, 0xFFFFFFFFu};
    for (uint32_t i = 0; i < std::size(header); ++i) EXPECT_EQ(g_.peek32(at + 4 * i), header[i]) << "word " << i;
    EXPECT_EQ(g_.peek32(at + 0x4C), 0u);
    EXPECT_EQ(g_.peek32(at + 0x50), 0xABCD0000u);
    r.state = 2;
    r.result = 5;
    g_.poke32(at + 0x4C, 99);
    EXPECT_EQ(gk_LookupItem(req), at);
    EXPECT_EQ(g_.peek32(at + 0x4C), 99u) << "actual count kept once done";
    EXPECT_EQ(g_.peek32(at + 0x50), 0xABCD0001u);
    EXPECT_EQ(g_.peek32(at + 0x54), 5u);
    EXPECT_EQ(g_.peek8(at + 9), 14);

    // A stale request looks up as itself and writes no mirror anywhere.
    const uint32_t below = GK_IOREQ_MIRROR_BASE - 0x100;
    for (uint32_t off = 0; off < 0x100; off += 4) g_.poke32(below + off, 0x5A5A5A5Au);
    const Item stale = req + (1u << 12);
    EXPECT_EQ(gk_LookupItem(stale), stale);
    for (uint32_t off = 0; off < 0x100; off += 4) EXPECT_EQ(g_.peek32(below + off), 0x5A5A5A5Au) << "word at " << off;
    EXPECT_EQ(g_.peek32(at + 24), req);

    // The request in the first slot has the first mirror.
    KernelIoRequest& first = k_->ioreqs[0];
    first.in_use = 1;
    first.generation = 3;
    first.state = 1;
    const Item req0 = (3u << 12) | M2K_KIND_IOREQ;
    EXPECT_EQ(gk_LookupItem(req0), GK_IOREQ_MIRROR_BASE);
    EXPECT_EQ(g_.peek32(GK_IOREQ_MIRROR_BASE + 24), req0);
}

// A task handle of the slot just past the last task slot names no task: it
// looks up as itself, not as an ended task.
TEST_F(ItemTest, ATaskHandlePastTheLastSlotLooksUpAsItself) {
    const Item past = (1u << 12) | (M2K_MAX_TASKS << 4) | M2K_KIND_TASK;
    EXPECT_EQ(gk_LookupItem(past), past);
}

TEST_F(ItemTest, ViewMirrorPublishesItsBitmap) {
    const Item bitmap = gk_mint_item("t", GK_CTYPE_BITMAP, 0, 0, 1);
    const Item view = gk_mint_item("t", GK_CTYPE_VIEW, 0x4444, 0, 1);
    GuestItemRecord* v = gk_live_item(view);
    for (uint32_t i = 0; i < 10; ++i) v->view_words[i] = 0x100 + i;
    v->view_words[10] = bitmap;
    gk_live_item(bitmap)->bitmap_width = 320;
    const uint32_t at = GK_VIEW_MIRROR_BASE + 0x100 * slot_of(view);
    const uint32_t bitmap_at = GK_BITMAP_MIRROR_BASE + 0x80 * slot_of(bitmap);
    g_.poke32(at + 0xBC, 0xFFFFFFFF);
    g_.poke32(bitmap_at + 24, 0xFFFFFFFF);
    g_.poke32(bitmap_at + 36, 0xFFFFFFFF);
    EXPECT_EQ(gk_LookupItem(view), at);
    EXPECT_EQ(g_.peek32(bitmap_at + 24), bitmap) << "the bitmap's own mirror is written afresh";
    EXPECT_EQ(g_.peek32(bitmap_at + 36), 320u);
    EXPECT_EQ(g_.peek8(at + 8), 2);
    EXPECT_EQ(g_.peek8(at + 9), 2);
    EXPECT_EQ(g_.peek8(at + 11), 0xE0);
    EXPECT_EQ(g_.peek32(at + 12), 0xC0u);
    EXPECT_EQ(g_.peek32(at + 16), 0x4444u);
    EXPECT_EQ(g_.peek32(at + 24), view);
    EXPECT_EQ(g_.peek32(at + 36), 0x100u);
    EXPECT_EQ(g_.peek32(at + 72), 0x109u);
    EXPECT_EQ(g_.peek32(at + 76), GK_BITMAP_MIRROR_BASE + 0x80 * slot_of(bitmap));
    EXPECT_EQ(g_.peek32(at + 80), bitmap);
    EXPECT_EQ(g_.peek32(at + 0xBC), 0u) << "cleared on every lookup";
    EXPECT_EQ(gk_CheckItemNode(view, 2, 2), at);

    drop_record(bitmap);
    EXPECT_EQ(gk_LookupItem(view), at);
    EXPECT_EQ(g_.peek32(at + 76), 0u) << "a dead bitmap gets no mirror address";
    EXPECT_EQ(g_.peek32(at + 80), bitmap);
}

TEST_F(ItemTest, OpenCloseCheckAndSetItemPri) {
    const Item port = make_port(1, 2, 0, 0);
    const Item dead = port + (1u << 12);
    const Item record = gk_mint_item("t", GK_CTYPE_CLOCK, 0, 0, 0);
    struct Case {
        uint32_t item, open, close, check;
    };
    const Case cases[] = {
        {port, port, 0, 0},
        {dead, 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {record, record, 0, 0},
        {record + (1u << 12), 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {0x123450, 0x123450, 0, 0},  // kind 0: taken as an address
        {0x123456, 0xFFFFFFFF, 0xFFFFFFFF, 1},  // kind 6: a dead message handle
        {0x10000007, 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {GK_EVENT_BROKER_ITEM, GK_EVENT_BROKER_ITEM, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gk_OpenItem(c.item, 0), c.open) << std::hex << c.item;
        EXPECT_EQ(gk_CloseItem(c.item), c.close) << std::hex << c.item;
        EXPECT_EQ(gk_CheckItem(c.item), c.check) << std::hex << c.item;
    }
    // Words of no handle kind are guest addresses up to the last byte.
    EXPECT_EQ(gk_CheckItem(0x0FFFFFFF), 0u);
    EXPECT_EQ(gk_CheckItem(0x1000000F), 1u);
    EXPECT_EQ(gk_OpenItem(port, 1), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SetItemPri(port, 100), GK_NOT_A_TASK);
    EXPECT_EQ(gk_SetItemPri(0, 100), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SetItemPri((5u << 12) | 4u, 100), 0xFFFFFFFFu) << "stale task";
}

TEST_F(ItemTest, UnboundCallsAnswerTheirFixedValues) {
    const Item item = gk_mint_item("t", GK_CTYPE_BITMAP, 0, 0, 1);
    m2_guest_kernel_unbind();
    EXPECT_EQ(gk_LookupItem(item), 0u);
    EXPECT_EQ(gk_CheckItemNode(0x300100, 0, 0), 0u);
    EXPECT_EQ(gk_CheckItem(0x1234), 1u);
    EXPECT_EQ(gk_FindItem(0x123, 0x45), 0u);
    EXPECT_EQ(gk_FindNamedItem(0, 0x3000), 0u);
    EXPECT_EQ(gk_OpenItem(0x1234, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gk_CloseItem(0x1234), 0xFFFFFFFFu);
    EXPECT_EQ(gk_SetItemPri(item, 1), 0xFFFFFFFFu);
    EXPECT_EQ(gk_mint_item("t", 0x123, 0, 0, 0), 0u);
    EXPECT_EQ(gk_live_item(item), nullptr) << "the unbind reset cleared the records";
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
}

TEST_F(ItemTest, ResetClearsPoolsAndMirrorAreas) {
    gk_mint_item("t", 0x402, 0x1000, 0, 1);
    gk_FindItem(0x123, 0x45);
    g_gk.exit_pending = 1;
    g_.poke32(0x300400, 1);
    g_.poke32(0x30AFFC, 1);
    g_.poke32(0x311000, 1);
    g_.poke32(0x328FFC, 1);
    g_.poke32(0x329000, 7);  // port mirrors are not part of the reset
    const uint32_t rev = gk_mix_graph_rev.load();
    gk_reset_pools();
    EXPECT_EQ(g_gk.item_generation, 0u);
    EXPECT_EQ(g_last_generic_item, 0u);
    EXPECT_EQ(g_gk.exit_pending, 0);
    for (const GkFindRegEntry& e : g_find_reg) EXPECT_EQ(e.item, 0u);
    for (const GuestItemRecord& r : g_gk.items) EXPECT_EQ(r.in_use, 0);
    EXPECT_GT(gk_mix_graph_rev.load(), rev);
    EXPECT_TRUE(g_.all_zero(0x300400, 0xC00));
    EXPECT_TRUE(g_.all_zero(0x303000, 0x8000));
    EXPECT_TRUE(g_.all_zero(0x311000, 0x18000));
    EXPECT_EQ(g_.peek32(0x329000), 7u);
    EXPECT_EQ(gk_mint_item("t", 0x123, 0, 0, 0), (1u << 12) | 8u);
}

// The rest of the guest-OS state starts over too: small and buffered
// messages hand out their first handles again, the heap is empty, and the
// task records, connections, trace-engine pointers and device words read zero.
TEST_F(ItemTest, ResetStartsMessagesTasksAndDeviceWordsOver) {
    for (int i = 0; i < 3; ++i) gk_CreateSmallMsg(1, 2, 0);
    for (int i = 0; i < 4; ++i) gk_CreateBufferedMsg(0, 0);
    g_gk.tasks[3].in_use = 1;
    g_gk.connections[2].in_use = 1;
    g_gk.te_read_pointer = 0x1234;
    g_gk.te_write_pointer = 0x5678;
    g_gk.graphics.bitmap_d0005 = 0x99;
    g_gk.audio.dspp_frame_counter = 77;
    g_gk.exit_status = 5;
    // The MPEG start-up gate opens afresh.
    gk_mpeg_startup_ready = 6;
    gk_mpeg_video_gate_armed = 1;
    gk_mpeg_video_startup_released = 1;
    gk_mpeg_startup_held = gk_mpeg_startup_waiting = gk_mpeg_startup_passed = gk_mpeg_startup_first_waiting = 1;
    // The IFF parsers and their context records belonged to the old session.
    tessel::g_iff_states[tessel::kIffParserSlots - 1].depth = 3;
    tessel::g_iff_infos[tessel::kIffInfoRecords - 1].in_use = 1;
    tessel::g_iff_infos[tessel::kIffInfoRecords - 1].block = 0x4000;
    // The guest heap forgets its blocks: the first allocation lands where
    // the old session's first did.
    const uint32_t first_block = gk_AllocMem(64, 0);
    ASSERT_NE(first_block, 0u);
    ASSERT_NE(gk_AllocMem(32, 0), 0u);
    gk_reset_pools();
    EXPECT_EQ(gk_AllocMem(64, 0), first_block);
    EXPECT_EQ(tessel::g_iff_states[tessel::kIffParserSlots - 1].depth, 0u);
    EXPECT_EQ(tessel::g_iff_infos[tessel::kIffInfoRecords - 1].in_use, 0);
    EXPECT_EQ(tessel::g_iff_infos[tessel::kIffInfoRecords - 1].block, 0u);
    EXPECT_EQ(gk_mpeg_startup_ready, 0u);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 0);
    EXPECT_EQ(gk_mpeg_video_startup_released, 0);
    EXPECT_EQ(gk_mpeg_startup_held | gk_mpeg_startup_waiting | gk_mpeg_startup_passed | gk_mpeg_startup_first_waiting,
              0u);
    EXPECT_EQ(gk_CreateSmallMsg(1, 2, 0), (1u << 12) | GK_KIND_SMALL_MSG);
    EXPECT_EQ(gk_CreateBufferedMsg(0, 0), GK_BUFFERED_MSG_BASE);
    EXPECT_EQ(g_gk.tasks[3].in_use, 0);
    EXPECT_EQ(g_gk.connections[2].in_use, 0);
    EXPECT_EQ(g_gk.te_read_pointer, 0u);
    EXPECT_EQ(g_gk.te_write_pointer, 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, 0u);
    EXPECT_EQ(g_gk.audio.dspp_frame_counter, 0u);
    EXPECT_EQ(g_gk.exit_status, 0u);
}

// The host audio filters belonged to the old pool's instruments: a reset
// leaves each one silent and unowned, for the next session's instruments.
TEST_F(ItemTest, ResetStartsTheHostAudioFiltersFromSilence) {
    tessel::audio::FilterState& f = tessel::audio::g_mix.filter[GK_ITEM_RECORDS - 1];
    f = tessel::audio::FilterState{{100, -200, 300}, 2, {-4, 5}, 0x12345};
    ASSERT_NE(gk_audio_shared_space(), nullptr);
    gk_reset_pools();
    EXPECT_EQ(g_gk.audio.dspp_shared_space, nullptr);
    EXPECT_EQ(f.ring[0] | f.ring[1] | f.ring[2] | f.last[0] | f.last[1], 0);
    EXPECT_EQ(f.index, 0);
    EXPECT_EQ(f.owner, 0u);
}

// The mirror areas' first and last bytes go, the bytes just outside stay.
TEST_F(ItemTest, ResetZeroesEachMirrorAreaToItsEdges) {
    struct Edge {
        uint32_t at;
        bool zeroed;
    };
    const Edge edges[] = {
        {0x3003FF, false}, {0x300400, true}, {0x300FFF, true}, {0x301000, false},  // tasks
        {0x302FFF, false}, {0x303000, true}, {0x30AFFF, true}, {0x30B000, false},  // IO requests
        {0x310FFF, false}, {0x311000, true}, {0x318FFF, true},                     // bitmaps
        {0x319000, true},  {0x328FFF, true}, {0x329000, false},                    // views
    };
    for (const Edge& e : edges) g_.poke8(e.at, 0xA5);
    gk_reset_pools();
    for (const Edge& e : edges) EXPECT_EQ(g_.peek8(e.at), e.zeroed ? 0 : 0xA5) << std::hex << e.at;
}

// What the guest holds, counted from the kernel's and the guest OS's pools.
TEST_F(ItemTest, CensusCountsWhatIsHeldAndNothingWhileUnbound) {
    const GkCensus before = gk_census();
    const Item port = m2k_create_msgport(k_);
    ASSERT_NE(port, 0u);
    ASSERT_NE(m2k_create_msg(k_, port), 0u);
    ASSERT_NE(m2k_create_ioreq(k_), 0u);
    ASSERT_GT(m2k_create_semaphore(k_), 0);
    gk_mint_item("t", 0x402, 0x1000, 0, 1);
    const uint32_t block = gk_AllocMem(40, 0);
    ASSERT_NE(block, 0u);
    const uint32_t debug = gk_AllocMemDebug(12, 0, 0, 1);
    ASSERT_NE(debug, 0u);
    // Two task slots in use, one of them ended: only the live one counts.
    k_->tasks[10].in_use = k_->tasks[11].in_use = 1;
    k_->tasks[10].state = M2K_TASK_RUNNING;
    k_->tasks[11].state = M2K_TASK_COMPLETED;
    const GkCensus held = gk_census();
    k_->tasks[10] = k_->tasks[11] = KernelTaskSlot{};
    EXPECT_EQ(held.tasks, before.tasks + 1);
    EXPECT_EQ(held.ports, before.ports + 1);
    EXPECT_EQ(held.messages, before.messages + 1);
    EXPECT_EQ(held.ioreqs, before.ioreqs + 1);
    EXPECT_EQ(before.semaphores, 0u) << "the kernel's own first semaphore is not counted";
    EXPECT_EQ(held.semaphores, 1u);
    EXPECT_EQ(held.os_items, before.os_items + 1);
    EXPECT_EQ(held.heap_blocks, before.heap_blocks + 2);
    EXPECT_EQ(held.heap_bytes, before.heap_bytes + 52);
    EXPECT_EQ(held.debug_blocks, before.debug_blocks + 1);
    EXPECT_EQ(held.debug_bytes, before.debug_bytes + 12);
    gk_FreeMem(block, 40);
    gk_FreeMem(debug, 12);

    m2_guest_kernel_unbind();
    const GkCensus none = gk_census();
    EXPECT_EQ(none.ports + none.messages + none.ioreqs + none.semaphores + none.os_items, 0u);
    ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
}

TEST(GkBindTest, BindRefusesMissingPieces) {
    tessel::testbed::TestGuest g;
    M2Kernel k;
    m2k_init(&k);
    PPCContext bare{};
    EXPECT_EQ(m2_guest_kernel_bind(nullptr, g.ctx()), -1);
    EXPECT_EQ(m2_guest_kernel_bind(&k, nullptr), -1);
    EXPECT_EQ(m2_guest_kernel_bind(&k, &bare), -1);
    EXPECT_EQ(m2_guest_kernel_context(), nullptr);
    ASSERT_EQ(m2_guest_kernel_bind(&k, g.ctx()), 0);
    EXPECT_EQ(m2_guest_kernel_context(), &k);
    // Presses published to the bound session go with it.
    m2_guest_input_set_cport_edges(0x1, 0x20, 0x10, 0xF0);
    m2_guest_kernel_unbind();
    EXPECT_EQ(m2_guest_kernel_context(), nullptr);
    EXPECT_EQ(m2_guest_input_consume(), 0u) << "no press left pending after the unbind";
    m2k_destroy(&k);
}

// A kernel ended while still bound counts as holding nothing, even though
// its pools still show the port it had.
TEST(GkBindTest, CensusOfAnEndedBoundKernelIsEmpty) {
    tessel::testbed::TestGuest g;
    M2Kernel k;
    m2k_init(&k);
    ASSERT_EQ(m2_guest_kernel_bind(&k, g.ctx()), 0);
    ASSERT_NE(m2k_create_msgport(&k), 0u);
    ASSERT_EQ(gk_census().ports, 1u);
    m2k_destroy(&k);
    const GkCensus ended = gk_census();
    EXPECT_EQ(ended.ports, 0u);
    EXPECT_EQ(ended.tasks + ended.messages + ended.ioreqs + ended.semaphores, 0u);
    m2_guest_kernel_unbind();
}

}  // namespace
