// Host-native folio registry: registration rules, installation order,
// lookups, the name tables, the probes and the exact report texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/input/broker_bridge.h"
#include "runtime/folio_loader.h"
#include "runtime/kernel_shim.h"
#include "runtime/selector_path.h"
#include "runtime/small_folio_shims.h"
#include "support/isolated_scenario.h"

namespace {

using namespace tessel;

// Runs f with a memory stream and returns what it wrote.
template <typename F>
std::string capture_stream(F f) {
    // open_memstream owns these two until the stream is flushed or closed, so neither may be read
    // while f is still writing.
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    // Closing the stream flushes it and settles buf and len; copying before this could miss
    // buffered text.
    std::fclose(out);
    // Building from the length, not from a terminator, keeps an embedded NUL in the result.
    std::string s(buf, len);
    // The buffer behind open_memstream is malloc'ed and belongs to the caller, even when f wrote
    // nothing.
    std::free(buf);
    return s;
}

// Keeps the probes and name source of one test from leaking into another.
class FolioRegistry : public ::testing::Test {
protected:
    // The table belongs to the process, not to the test, and TearDown does not undo registrations.
    // A test can therefore meet slots that an earlier one filled.
    void SetUp() override { folio_install_all(); }
    void TearDown() override {
        folio_set_guest_probe(nullptr);
        folio_set_observed_probe(nullptr);
        folio_set_name_source(false);
        // A test may bind a handler array that lives on its own stack, so the binding must not
        // outlast that test.
        m2_kernel_dispatch_set_global(nullptr);
    }
};

// Only the addresses of these two functions matter: they are distinct values to store in a slot
// and compare, and nothing here calls them.
void fake_entry() {}
void other_entry() {}

// The first lookup of a process installs the table itself: it gets the
// registered shim, and the stub for a slot or folio nothing serves.
TEST(FolioRegistryFirstUse, ALookupBeforeInstallationInstallsTheTable) {
    // This needs a process in which nothing has installed the table yet. That is why the test does
    // without the fixture, whose SetUp installs it, and runs isolated from the other tests.
    RUN_ISOLATED([](boot_test::Checks& c) {
        // This must stay the first lookup, because it is the one that has to trigger the
        // installation; the two after it already find the table in place.
        CHECK_THAT(c, m2_selector_lookup(1, 309) == reinterpret_cast<M2FolioEntry>(&m2_printf));
        CHECK_THAT(c, m2_selector_lookup(1, 0) == &shim_stub_unimplemented);
        CHECK_THAT(c, m2_selector_lookup(12, 0) == &shim_stub_unimplemented);
    });
}

TEST_F(FolioRegistry, BadRegistrationsAreReportedAndChangeNothing) {
    // Folio 0 is never reported, so these registrations leave the reports alone.
    const M2FolioEntry before = m2_selector_lookup(0, 1023);
    // The slot's current entry was read above, not assumed to be the stub, because the end of this
    // test leaves other_entry in it. A repeated run in the same process would start from that.
    testing::internal::CaptureStderr();
    // One refusal for each rule: folio 10 is one past the last folio, 9; ordinal 1024 is one past
    // the last ordinal, 1023; and a null function is refused even for a valid slot.
    folio_register(10, 1, &fake_entry);
    folio_register(0, 1024, &fake_entry);
    folio_register(0, 1023, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    char line[128];
    // The text of %p depends on the C library, so the expected line is formatted with the same
    // conversion instead of being spelled out. The other two checks stop at "fn=", which also
    // avoids fixing how a null pointer prints.
    std::snprintf(line, sizeof line, "tessel: bad registration f=10 o=1 fn=%p\n", reinterpret_cast<void*>(&fake_entry));
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("tessel: bad registration f=0 o=1024 fn="), std::string::npos) << err;
    EXPECT_NE(err.find("tessel: bad registration f=0 o=1023 fn="), std::string::npos) << err;
    // The null registration named a valid slot, so this shows that it did not clear the entry
    // already there.
    EXPECT_EQ(m2_selector_lookup(0, 1023), before);

    // A later registration of the same slot replaces the earlier one.
    folio_register(0, 1023, &fake_entry);
    folio_register(0, 1023, &other_entry);
    EXPECT_EQ(m2_selector_lookup(0, 1023), &other_entry);
}

TEST_F(FolioRegistry, InstalledTableHasShimsAndTheStubEverywhereElse) {
    // The shims have differing signatures, so each is cast to the common entry type. The casts
    // serve address comparison only; no entry is called through them here.
    EXPECT_EQ(m2_selector_lookup(1, 309), reinterpret_cast<M2FolioEntry>(&m2_printf));
    EXPECT_EQ(m2_selector_lookup(1, 325), reinterpret_cast<M2FolioEntry>(&m2___itof));
    EXPECT_EQ(m2_selector_lookup(2, 24), reinterpret_cast<M2FolioEntry>(&m2_CreateIFFParserVA));
    EXPECT_EQ(m2_selector_lookup(3, 5), reinterpret_cast<M2FolioEntry>(&m2_RemoveView));
    EXPECT_EQ(m2_selector_lookup(5, 0), reinterpret_cast<M2FolioEntry>(&m2_CreatePatchTemplate));
    // The IFF folio's and the graphics folio's shims, each on its ordinal.
    const struct {
        uint32_t folio, ordinal;
        M2FolioEntry fn;
    } small_shims[] = {
        {2, 1, reinterpret_cast<M2FolioEntry>(&m2_DeleteIFFParser)},
        {2, 2, reinterpret_cast<M2FolioEntry>(&m2_ParseIFF)},
        {2, 3, reinterpret_cast<M2FolioEntry>(&m2_ReadChunk)},
        {2, 7, reinterpret_cast<M2FolioEntry>(&m2_RegisterPropChunks)},
        {2, 10, reinterpret_cast<M2FolioEntry>(&m2_FindPropChunk)},
        {2, 13, reinterpret_cast<M2FolioEntry>(&m2_GetCurrentContext)},
        {2, 15, reinterpret_cast<M2FolioEntry>(&m2_AllocContextInfo)},
        {2, 16, reinterpret_cast<M2FolioEntry>(&m2_FreeContextInfo)},
        {2, 17, reinterpret_cast<M2FolioEntry>(&m2_FindContextInfo)},
        {2, 18, reinterpret_cast<M2FolioEntry>(&m2_StoreContextInfo)},
        {2, 20, reinterpret_cast<M2FolioEntry>(&m2_InstallEntryHandler)},
        {2, 21, reinterpret_cast<M2FolioEntry>(&m2_InstallExitHandler)},
        {2, 22, reinterpret_cast<M2FolioEntry>(&m2_SeekChunk)},
        {2, 23, reinterpret_cast<M2FolioEntry>(&m2_GetIFFOffset)},
        {3, 3, reinterpret_cast<M2FolioEntry>(&m2_AddViewToViewList)},
    };
    // The message names folio and ordinal, since a failure inside the loop would otherwise not
    // tell which row it came from.
    for (const auto& e : small_shims) EXPECT_EQ(m2_selector_lookup(e.folio, e.ordinal), e.fn) << e.folio << ":" << e.ordinal;
    // Every kernel ordinal the host serves itself, on its own shim.
    const struct {
        uint32_t ordinal;
        M2FolioEntry fn;
    } kernel_shims[] = {
        {2, reinterpret_cast<M2FolioEntry>(&m2_AllocMem)},
        {3, reinterpret_cast<M2FolioEntry>(&m2_FreeMem)},
        {8, reinterpret_cast<M2FolioEntry>(&m2_kernel_exit)},
        {21, reinterpret_cast<M2FolioEntry>(&m2_SampleSystemTimeTT)},
        {27, reinterpret_cast<M2FolioEntry>(&m2_ConvertTimerTicksToTimeVal)},
        {31, reinterpret_cast<M2FolioEntry>(&m2_memmove)},
        {33, reinterpret_cast<M2FolioEntry>(&m2_memset)},
        {35, reinterpret_cast<M2FolioEntry>(&m2_AllocMemMasked)},
        {37, reinterpret_cast<M2FolioEntry>(&m2_PrepList)},
        {40, reinterpret_cast<M2FolioEntry>(&m2_RemNode)},
        {42, reinterpret_cast<M2FolioEntry>(&m2_AddTail)},
        {43, reinterpret_cast<M2FolioEntry>(&m2_RemTail)},
        {44, reinterpret_cast<M2FolioEntry>(&m2_AddHead)},
        {45, reinterpret_cast<M2FolioEntry>(&m2_RemHead)},
        {136, reinterpret_cast<M2FolioEntry>(&m2_FlushDCacheAll)},
        {143, reinterpret_cast<M2FolioEntry>(&m2_FreeSignal)},
        {144, reinterpret_cast<M2FolioEntry>(&m2_AllocSignal)},
        {160, reinterpret_cast<M2FolioEntry>(&m2_LockSemaphore)},
        {161, reinterpret_cast<M2FolioEntry>(&m2_UnlockSemaphore)},
        {163, reinterpret_cast<M2FolioEntry>(&m2_FindItem)},
        {164, reinterpret_cast<M2FolioEntry>(&m2_DeleteItem)},
        {165, reinterpret_cast<M2FolioEntry>(&m2_SendSignal)},
        {166, reinterpret_cast<M2FolioEntry>(&m2_WaitSignal)},
        {310, reinterpret_cast<M2FolioEntry>(&m2_PrintError)},
        {311, reinterpret_cast<M2FolioEntry>(&m2_PrintfSysErr)},
        {312, reinterpret_cast<M2FolioEntry>(&m2_strlen)},
        {315, reinterpret_cast<M2FolioEntry>(&m2_strcpy)},
        {317, reinterpret_cast<M2FolioEntry>(&m2_strcat)},
        {320, reinterpret_cast<M2FolioEntry>(&m2_strcmp)},
        {324, reinterpret_cast<M2FolioEntry>(&m2_sprintf)},
        {326, reinterpret_cast<M2FolioEntry>(&m2___utof)},
    };
    for (const auto& k : kernel_shims) EXPECT_EQ(m2_selector_lookup(1, k.ordinal), k.fn) << k.ordinal;
    // These ordinals sit right beside served ones (35, 37, 315 and 317), so a shim registered one
    // slot too high would show up here.
    for (uint32_t ordinal : {36u, 38u, 316u, 318u}) EXPECT_EQ(m2_selector_lookup(1, ordinal), &shim_stub_unimplemented);
    EXPECT_EQ(m2_selector_lookup(1, 0), &shim_stub_unimplemented);
    EXPECT_EQ(m2_selector_lookup(12, 0), &shim_stub_unimplemented);
    // An ordinal far outside the table must give the stub as well, not a read past the end.
    EXPECT_EQ(m2_selector_lookup(1, 5000), &shim_stub_unimplemented);
    // The first folio and the first ordinal past the table.
    EXPECT_EQ(m2_selector_lookup(kFolioCount, 0), &shim_stub_unimplemented);
    // In a flat table of 1024 ordinals per folio, an unchecked index would be 4 * 1024 + 1024 =
    // 5120, which equals 5 * 1024 + 0. That slot holds m2_CreatePatchTemplate, so a missing range
    // check would return a real shim instead of the stub.
    EXPECT_EQ(m2_selector_lookup(4, kFolioOrdinals), &shim_stub_unimplemented);  // not audiopatch:0
    EXPECT_EQ(shim_dispatch(nullptr, 1, 309), m2_selector_lookup(1, 309));
    // The broker bridge registers after installation (once per process: an
    // earlier test may have done it) and wins slot (1, 34).
    if (!input::broker_bridge_ready()) {
        // Only while the bridge has not registered does the slot still hold the shim from the
        // installation. No TearDown takes the bridge out again, hence the guard.
        EXPECT_EQ(m2_selector_lookup(1, 34), reinterpret_cast<M2FolioEntry>(&m2_LookupItem));
    }
    input::input_shim_register();
    EXPECT_EQ(m2_selector_lookup(1, 34), reinterpret_cast<M2FolioEntry>(&input::shims::m2in_LookupItem));
    // Installing again changes nothing.
    folio_install_all();
    // This matters beyond this test: SetUp installs before every fixture test, so an installation
    // that rewrote its slots would silently drop the bridge's entry.
    EXPECT_EQ(m2_selector_lookup(1, 34), reinterpret_cast<M2FolioEntry>(&input::shims::m2in_LookupItem));
}

TEST(FolioNames, TablesAreSortedWithTheFolioTotals) {
    // Per folio: rows, call sites and the sum of the rows' ordinals.
    struct Total {
        uint32_t folio, rows;
        uint64_t calls;
        uint32_t ordinals;
    };
    // A key holds the folio in its upper 16 bits and the ordinal in the lower 16, so kernel:309 is
    // 0x10135. Sorted keys therefore group the rows by folio.
    auto check = [](const SelectorName* t, uint32_t n, std::initializer_list<Total> totals) {
        // The comparison is strict, so it rules out duplicate keys as well as wrong order.
        // Starting at 1 keeps t[i - 1] inside the table.
        for (uint32_t i = 1; i < n; ++i) EXPECT_LT(t[i - 1].key, t[i].key);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(t[i].reserved, 0u) << t[i].name;
        for (const Total& want : totals) {
            uint32_t rows = 0, ordinals = 0;
            uint64_t calls = 0;
            for (uint32_t i = 0; i < n; ++i)
                if ((t[i].key >> 16) == want.folio) {
                    ++rows;
                    calls += t[i].calls;
                    // The ordinal sum catches a row with a wrong ordinal, which the row count
                    // alone would let through. For folio 7 in the game's table the rows are
                    // ordinals 0 to 3, giving 4 rows and the sum 6, with 2 + 1 + 1 + 1 = 5 call
                    // sites.
                    ordinals += t[i].key & 0xffffu;
                    EXPECT_GT(t[i].calls, 0u);
                }
            EXPECT_EQ(rows, want.rows) << want.folio;
            EXPECT_EQ(calls, want.calls) << want.folio;
            EXPECT_EQ(ordinals, want.ordinals) << want.folio;
        }
    };
    uint32_t n = 0;
    const SelectorName* game = selector_names_game(&n);
    EXPECT_EQ(n, 214u);
    // The row counts add up to the whole table, 156 + 15 + 2 + 12 + 1 + 24 + 4 = 214, so no row
    // can belong to a folio that is not listed.
    check(game, n,
          {{1, 156, 2522, 42769}, {2, 15, 25, 212}, {3, 2, 2, 8}, {4, 12, 144, 335}, {5, 1, 1, 0},
           {6, 24, 263, 1057}, {7, 4, 5, 6}});
    const SelectorName* shooter = selector_names_shooter(&n);
    EXPECT_EQ(n, 134u);
    // Here too the rows account for the full table: 77 + 16 + 1 + 11 + 16 + 10 + 3 = 134. Folios 5
    // and 7 have no rows, while 8 and 9 appear only in this table.
    check(shooter, n,
          {{1, 77, 586, 20459}, {2, 16, 28, 237}, {3, 1, 1, 3}, {4, 11, 49, 325}, {6, 16, 35, 746},
           {8, 10, 13, 111}, {9, 3, 5, 3}});

    // These lookups rely on the name source being false, which selects the game's table.
    EXPECT_STREQ(selector_name(1, 309), "printf");
    EXPECT_STREQ(selector_name(1, 502), "_savegpr_27");
    EXPECT_STREQ(selector_name(1, 352), "_restfprs_21_l");
    EXPECT_STREQ(selector_name(6, 0x36), "StartAttachment");
    EXPECT_STREQ(selector_name(6, 0x39), "ConnectInstrumentParts");
    // Ordinal 0x37 lies in a gap between named ordinals, and a gap must give null, not a
    // neighbour's name.
    EXPECT_EQ(selector_name(6, 0x37), nullptr);
    EXPECT_EQ(selector_name(8, 5), nullptr);
    // The source switches tables instead of merging them: gstate:5 has a name only once the
    // shooter's table is selected.
    folio_set_name_source(true);
    EXPECT_STREQ(selector_name(8, 5), "GS_SendList");
    EXPECT_STREQ(selector_name(1, 345), "_restfprs_14_l");
    // Or-ing without a range check would give (1 << 16) | 0x10005 = 0x10005, the key of kernel:5.
    EXPECT_EQ(selector_name(1, 0x10000 + 5), nullptr);
    // This test has no fixture and so no TearDown; without this line the shooter's table would
    // stay selected for later tests and for the checks below.
    folio_set_name_source(false);
    // A folio past 16 bits does not wrap onto the kernel's key.
    EXPECT_STREQ(selector_name(1, 1), "FindTagArg");
    // Shifted left by 16 in 32 bits, 0x10001 loses its top bit and becomes 0x10000, so an
    // unchecked key would be 0x10001, that of FindTagArg.
    EXPECT_EQ(selector_name(0x10001, 1), nullptr);
    // Nor does an ordinal past 16 bits wrap onto ordinal 0, which has a name.
    EXPECT_NE(selector_name(5, 0), nullptr);
    // The bit of 0x10000 is already set in 5 << 16, so or-ing it in would leave 0x50000, the key
    // of the name just found.
    EXPECT_EQ(selector_name(5, 0x10000), nullptr);
    EXPECT_STREQ(folio_display_name(7), "mpegaudiodecoder");
    // Font is folio 9 in the reports, so the valid folios are 0 to 9 and kFolioCount itself is the
    // first without a name.
    EXPECT_STREQ(folio_display_name(kFolioCount - 1), "font");
    EXPECT_EQ(folio_display_name(kFolioCount), nullptr);
}

// Serves only as a recognisable address in the kernel handler table; no test calls it.
uint32_t fake_slot_handler(uint32_t) { return 0; }

TEST_F(FolioRegistry, GuestProbeFollowsTheBoundKernelTableAndFixedSets) {
    // Served without the kernel table: 89..91 and the save/restore ranges.
    for (uint32_t ordinal : {89u, 90u, 91u, 352u, 538u}) EXPECT_NE(guest_registry_probe(1, ordinal), nullptr) << ordinal;
    // Each of these lies just outside a served range, so together with the line above they pin
    // both ends: 89 to 91, and 352 and 538 as the outer edges of the save/restore ordinals.
    for (uint32_t ordinal : {88u, 92u, 351u, 539u}) EXPECT_EQ(guest_registry_probe(1, ordinal), nullptr) << ordinal;
    EXPECT_EQ(guest_registry_probe(1, 312), nullptr);  // table not bound
    M2KernelHandler t[M2_KERNEL_HANDLER_SLOTS] = {};
    // The slot index is not the ordinal: slot 47 answers for ordinal 312 and slot 0 for ordinal 5.
    // All other slots are null from the initialiser.
    t[47] = reinterpret_cast<M2KernelHandler>(&fake_slot_handler);
    t[0] = reinterpret_cast<M2KernelHandler>(&fake_slot_handler);  // ReallocMem's, the first slot
    m2_kernel_dispatch_set_global(t);
    EXPECT_EQ(guest_registry_probe(1, 312), reinterpret_cast<const void*>(&fake_slot_handler));
    EXPECT_EQ(guest_registry_probe(1, 5), reinterpret_cast<const void*>(&fake_slot_handler));
    EXPECT_EQ(guest_registry_probe(1, 315), nullptr);  // bound, slot empty
    // A name does not imply a served ordinal: the shooter's table names kernel:345, yet the probe
    // finds nothing for it, even with the table bound.
    EXPECT_EQ(guest_registry_probe(1, 345), nullptr);
    EXPECT_EQ(guest_registry_probe(1, 600), nullptr);
    // Outside the kernel folio a served ordinal is paired with one that is not, so neither a
    // blanket yes nor a blanket no for the folio would pass.
    EXPECT_NE(guest_registry_probe(6, 70), nullptr);
    EXPECT_EQ(guest_registry_probe(6, 9), nullptr);
    EXPECT_NE(guest_registry_probe(9, 2), nullptr);
    EXPECT_EQ(guest_registry_probe(9, 3), nullptr);
    EXPECT_EQ(guest_registry_probe(4, 0), nullptr);

    // Notes last for the process: each run of this test takes an ordinal
    // nothing has noted yet.
    static uint32_t next_ordinal = 777;
    const uint32_t ordinal = next_ordinal++;
    // The probe has three answers: -1 for a selector never noted, 0 for one noted as unhandled and
    // 1 for one noted as handled. The order below also shows that a handled note replaces an
    // earlier unhandled one.
    EXPECT_EQ(guest_observed_probe(9, ordinal), -1);
    m2_selector_note(9, ordinal, 0);
    EXPECT_EQ(guest_observed_probe(9, ordinal), 0);
    m2_selector_note(9, ordinal, 1);
    EXPECT_EQ(guest_observed_probe(9, ordinal), 1);
}

// Fake probes: the guest path serves font 0; the census saw font 1 served
// and font 2 unhandled.
const void* fake_guest_probe(uint32_t folio, uint32_t ordinal) {
    // The value 1 is merely a non-null answer meaning served; it is not a real address and must
    // not be dereferenced or called.
    return folio == 9 && ordinal == 0 ? reinterpret_cast<const void*>(1) : nullptr;
}
// Uses the same three answers as guest_observed_probe, so the reports can be tested without
// leaving lasting notes in the process.
int fake_observed_probe(uint32_t folio, uint32_t ordinal) {
    if (folio == 9 && ordinal <= 1) return 1;  // font 0 is OWNED [static] anyway
    if (folio == 9 && ordinal == 2) return 0;
    return -1;
}
// Unlike a null probe, which turns the census off, this keeps it on while reporting that nothing
// was dispatched.
int never_observed(uint32_t, uint32_t) { return -1; }

// The folios whose blocks a report holds, in order.
std::vector<int> folio_blocks(const std::string& report) {
    std::vector<int> out;
    // The leading newline and the space after "folio" restrict the match to block headers, so
    // "[folio-report]" is passed over. The pattern is 8 characters long, hence the offset below,
    // where atoi reads the number and stops at the space behind it.
    for (size_t at = report.find("\n[folio "); at != std::string::npos; at = report.find("\n[folio ", at + 1))
        out.push_back(std::atoi(report.c_str() + at + 8));
    return out;
}

// Cuts out one block, from its header up to the next "[folio " or to the end of the report.
// Callers end header_start with a space so that the folio number matches whole. A missing header
// gives an empty string, which fails the comparison instead of throwing.
std::string block_of(const std::string& report, const std::string& header_start) {
    const size_t at = report.find(header_start);
    if (at == std::string::npos) return {};
    // Searching from at + 1 skips the block's own header.
    const size_t next = report.find("[folio ", at + 1);
    return report.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

TEST_F(FolioRegistry, StaticReportTextWithFakeProbes) {
    // The fixture leaves both probes null and the game's names selected, so this first report
    // rests on the host table alone.
    const std::string off = capture_stream([](FILE* f) { folio_print_report(f); });
    // Calling rfind with position 0 can match only at the start, so a result of 0 means that the
    // report begins with this text.
    EXPECT_EQ(off.rfind("[folio-report] static = host table + guest probe (prediction); observed = dispatch census "
                        "this process (census off: no probe installed)\n",
                        0),
              0u)
        << off.substr(0, 200);
    // Without the probes a game row that nothing owns is a stub not dispatched.
    EXPECT_NE(off.find("    STUB   audio:70  SetKnobPart (10 calls) [not dispatched this run]\n"), std::string::npos);
    EXPECT_NE(off.find("    OWNED  kernel:309 printf (16 calls) [static]\n"), std::string::npos);
    // Folio 0 gets no block, even though another test may have registered an entry in it, while
    // folio 8 gets one although the game's table names nothing there.
    EXPECT_EQ(folio_blocks(off), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(block_of(off, "[folio 8 "),
              "[folio 8 gstate          ] static-impl:   0  named:  0 (owned   0 / served   0 / stub   0)  "
              "missing-call-sites:   0\n");

    // All three settings are needed for the font block: the shooter's table supplies its rows, and
    // each probe decides one or more of them.
    folio_set_guest_probe(&fake_guest_probe);
    folio_set_observed_probe(&fake_observed_probe);
    folio_set_name_source(true);
    const std::string on = capture_stream([](FILE* f) { folio_print_report(f); });
    EXPECT_EQ(on.rfind("[folio-report] static = host table + guest probe (prediction); observed = dispatch census "
                       "this process\n",
                       0),
              0u);
    // Font 0 is owned through the guest probe, which takes precedence over the census; font 1 has
    // only the census to vouch for it; font 2 was seen unhandled, so its single call site is the
    // one missing. Being the last block, it runs to the end, so the match also proves that nothing
    // follows.
    EXPECT_EQ(block_of(on, "[folio 9 "),
              "[folio 9 font            ] static-impl:   1  named:  3 (owned   1 / served   1 / stub   1)  "
              "missing-call-sites:   1\n"
              "    OWNED  font:0   CreateTextState (2 calls) [static]\n"
              "    OWNED  font:1   DeleteTextState (2 calls) [observed served]\n"
              "    STUB   font:2   DrawText (1 calls) [observed unhandled]\n");
    // The static-impl count does not depend on names: m2_CreatePatchTemplate counts here although
    // the shooter's table has no audiopatch row.
    EXPECT_EQ(block_of(on, "[folio 5 "),
              "[folio 5 audiopatch      ] static-impl:   1  named:  0 (owned   0 / served   0 / stub   0)  "
              "missing-call-sites:   0\n");
    // Both graphics shims, ordinals 3 and 5, count as static-impl, but only ordinal 3 has a row in
    // the shooter's table.
    EXPECT_EQ(block_of(on, "[folio 3 "),
              "[folio 3 graphics        ] static-impl:   2  named:  1 (owned   1 / served   0 / stub   0)  "
              "missing-call-sites:   0\n"
              "    OWNED  graphics:3   AddViewToViewList (1 calls) [static]\n");
}

TEST_F(FolioRegistry, CensusReportText) {
    // With no probe the report is this single line and has no folio blocks.
    EXPECT_EQ(capture_stream([](FILE* f) { folio_print_observed_report(f); }),
              "[folio-observed] census off: no probe installed\n");

    folio_set_observed_probe(&never_observed);
    const std::string none = capture_stream([](FILE* f) { folio_print_observed_report(f); });
    EXPECT_EQ(none.rfind("[folio-observed] measured = dispatch census after the run; a selector counted handled is "
                         "never a stub\n",
                         0),
              0u);
    EXPECT_EQ(folio_blocks(none), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Every named row of the game's table, and no other, in its folio's totals.
    const std::string kernel = block_of(none, "[folio 1 ");
    // Only the header line is compared, since a row for each of the 156 names follows it. The
    // census ignores the host table: kernel:309 has a shim, yet it counts as never dispatched
    // here.
    EXPECT_EQ(kernel.substr(0, kernel.find('\n') + 1),
              "[folio 1 kernel          ] measured: reached   0 (served   0 / unhandled   0)  never-dispatched(stub) "
              "156  missing-call-sites:2522\n");
    EXPECT_EQ(block_of(none, "[folio 7 "),
              "[folio 7 mpegaudiodecoder] measured: reached   0 (served   0 / unhandled   0)  never-dispatched(stub)   "
              "4  missing-call-sites:   5\n"
              "    STUB   mpegaudiodecoder:0   MPAudioDecode (2 calls) [never dispatched]\n"
              "    STUB   mpegaudiodecoder:1   CreateMPAudioDecoder (1 calls) [never dispatched]\n"
              "    STUB   mpegaudiodecoder:2   DeleteMPAudioDecoder (1 calls) [never dispatched]\n"
              "    STUB   mpegaudiodecoder:3   MPAFlush (1 calls) [never dispatched]\n");

    folio_set_observed_probe(&fake_observed_probe);
    folio_set_name_source(true);
    const std::string some = capture_stream([](FILE* f) { folio_print_observed_report(f); });
    // Missing call sites cover only rows never dispatched, so font 2, which was reached but
    // unhandled, adds none here, whereas the static report counts its one call site. Font 0 now
    // reads as observed, because this report goes by the census.
    EXPECT_EQ(block_of(some, "[folio 9 "),
              "[folio 9 font            ] measured: reached   3 (served   2 / unhandled   1)  never-dispatched(stub)   "
              "0  missing-call-sites:   0\n"
              "    OWNED  font:0   CreateTextState (2 calls) [observed served]\n"
              "    OWNED  font:1   DeleteTextState (2 calls) [observed served]\n"
              "    STUB   font:2   DrawText (1 calls) [observed unhandled]\n");
}

TEST_F(FolioRegistry, ExitSelfTestPrintsThroughThePrintfShim) {
    // Text still buffered from earlier output would otherwise be flushed into the capture and
    // break the exact comparison.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    folio_exit_self_test();
    // Pushes the self test's own buffered output into the capture before it is read back.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[main] selector dispatch OK: kernel:309 printf reachable (shims alive)\n"
              "[main] audio:70 resolves to a selector entry (typed status path)\n");
}

}  // namespace
