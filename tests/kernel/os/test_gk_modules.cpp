#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <cstdint>
#include <string>
#include <thread>

#include "gk_os_fixture.h"
#include "kernel/os/gk_modules.h"
#include "runtime/frame_pacing.h"

namespace {

constexpr uint32_t kName = 0x100000;
constexpr uint32_t kErr1 = 0xffffffffu, kErr2 = 0xfffffffeu, kErr3 = 0xfffffffdu, kErr5 = 0xfffffffbu;

class GkModules : public GkOsTest {
protected:
    uint32_t open(const std::string& path, uint32_t type = 0, uint32_t reserved = 0) {
        g.poke_string(kName, path);
        return gk_OpenModule(kName, type, reserved);
    }
    uint32_t import(uint32_t module, const std::string& name) {
        g.poke_string(kName, name);
        return gk_ImportByName(module, kName);
    }
};

}  // namespace

TEST_F(GkModules, OpenIsCaseInsensitiveAndCloseRetires) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open("DRIVING/GAME"), 0x1008u);
    EXPECT_EQ(open("driving/game.m2", 1), 0x1008u);
    EXPECT_EQ(open("BlastField/blastfield"), 0x1018u);
    EXPECT_EQ(open("zuruzuzo.M2"), 0x1028u);
    EXPECT_EQ(gk_CloseModule(0x1008), 0u);
    EXPECT_EQ(gk_CloseModule(0x1008), 0u);  // last open: the slot retires
    EXPECT_EQ(gk_CloseModule(0x1008), kErr1);
    EXPECT_EQ(open("driving/game.m3"), kErr2);
    // Each open and close that succeeds says so; refusals print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[m2k] OpenModule path=DRIVING/GAME type=0 item=0x1008\n"
              "[m2k] OpenModule path=driving/game.m2 type=1 item=0x1008\n"
              "[m2k] OpenModule path=BlastField/blastfield type=0 item=0x1018\n"
              "[m2k] OpenModule path=zuruzuzo.M2 type=0 item=0x1028\n"
              "[m2k] CloseModule item=0x1008\n"
              "[m2k] CloseModule item=0x1008\n");
    EXPECT_EQ(open("game"), 0x2008u);
    EXPECT_EQ(open("blastfield"), 0x1018u);  // other slots keep their generation
    EXPECT_EQ(gk_CloseModule(0x2018), kErr1);
    // The slot of a live module item and its opens; -1 for any other item.
    uint32_t opens = 99;
    EXPECT_EQ(gk_module_find_item(0x1018, &opens), 1);
    EXPECT_EQ(opens, 2u);
    EXPECT_EQ(gk_module_find_item(0x2008, nullptr), 0);
    opens = 99;
    for (const uint32_t item : {0x1008u, 0x2018u, 0u}) {
        EXPECT_EQ(gk_module_find_item(item, &opens), -1) << std::hex << item;
        EXPECT_EQ(opens, 99u);
    }
}

TEST_F(GkModules, OpenRefusals) {
    EXPECT_EQ(open("driving/game.m3"), kErr2);
    EXPECT_EQ(open("driving/game", 2), kErr3);
    EXPECT_EQ(open("driving/game", 0, 1), kErr3);
    EXPECT_EQ(open(std::string(64, 'a')), kErr3);  // no NUL within 64 bytes
    g.poke_bytes(0x0ffffffc, "game", 4);           // runs into the end of guest memory
    EXPECT_EQ(gk_OpenModule(0x0ffffffc, 0, 0), kErr5);
    gk_os_unbind();
    EXPECT_EQ(open("game"), kErr1);
}

TEST_F(GkModules, TaskReferencesKeepTheSlotAlive) {
    uint32_t item = open("game");
    EXPECT_EQ(gk_module_task_retain(0), item);
    EXPECT_EQ(gk_CloseModule(item), 0u);
    EXPECT_EQ(open("game"), item);  // still current: a task holds it
    EXPECT_EQ(gk_CloseModule(item), 0u);
    gk_module_task_release(0, 0x5008);  // stale item: nothing
    EXPECT_EQ(open("game"), item);
    EXPECT_EQ(gk_CloseModule(item), 0u);
    gk_module_task_release(0, item);  // last reference: retires
    EXPECT_EQ(open("game"), 0x2008u);
    // A release with no task reference left counts nothing below zero: the
    // close still retires the slot.
    gk_module_task_release(0, 0x2008);
    EXPECT_EQ(gk_CloseModule(0x2008), 0u);
    EXPECT_EQ(open("game"), 0x3008u);
    EXPECT_EQ(gk_module_task_retain(tessel::gk::kModuleSlots), 0u) << "no slot past the last";
}

TEST_F(GkModules, GenerationWrapsSkippingZero) {
    tessel::gk::module_state().modules[2].generation = 0xfffff;
    uint32_t item = open("zolt_shell");
    EXPECT_EQ(item, 0xfffff028u);
    EXPECT_EQ(gk_CloseModule(item), 0u);
    EXPECT_EQ(open("zolt_shell"), 0x1028u);
    // A slot whose stored generation is 0 hands out generation 1.
    tessel::gk::module_state().modules[0].generation = 0;
    item = open("game");
    EXPECT_EQ(item, 0x1008u);
    EXPECT_EQ(gk_CloseModule(item), 0u);
    EXPECT_EQ(open("game"), 0x2008u);
}

TEST_F(GkModules, ImportsFollowTheAllowMask) {
    const char* names[9] = {"audio", "audiopatch", "graphics", "iff", "filesystem",
                            "gstate", "font", "kernel", "mpegaudiodecoder"};
    const uint32_t masks[9] = {3, 1, 7, 3, 7, 2, 2, 7, 1};
    for (uint32_t slot = 0; slot < 3; ++slot) {
        gk_modules_reset();
        m2_guest_set_boot_module(slot, tessel::gk::module_item(slot, 1));
        uint32_t module = gk_current_module_item();
        EXPECT_EQ(module, tessel::gk::module_item(slot, 1));
        EXPECT_EQ(gk_FindCurrentModule(), module);
        for (uint32_t row = 0; row < 9; ++row) {
            std::string upper = names[row];
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            uint32_t want = (masks[row] >> slot & 1) ? ((row + 1) << 4 | 0x1006u) : kErr2;
            EXPECT_EQ(import(module, upper), want) << names[row] << " from slot " << slot;
            g.poke_string(kName, names[row]);
            EXPECT_EQ(gk_UnimportByName(module, kName), want == kErr2 ? kErr2 : 0u);
        }
        EXPECT_EQ(import(module ^ 0x1000, "kernel"), kErr1);  // not the current module
        EXPECT_EQ(import(module, "audio2"), kErr2);
    }
}

TEST_F(GkModules, CurrentSlotFollowsThreadThenBootModule) {
    EXPECT_EQ(gk_current_module_slot(), 0u);
    m2_guest_set_boot_module_host(1, 0x1018);
    EXPECT_EQ(gk_current_module_slot(), 1u);  // unset thread slot: the boot slot
    EXPECT_EQ(m2_guest_shooter_active(), 1u);
    m2_guest_set_boot_module(2, 0x1028);
    EXPECT_EQ(gk_current_module_slot(), 2u);
    uint32_t other = 99;
    std::thread([&] { other = gk_current_module_slot(); }).join();
    EXPECT_EQ(other, 2u);  // a host thread without its own slot sees the boot slot
    gk_tls_module_slot = 0;
    EXPECT_EQ(gk_current_module_slot(), 0u);
    EXPECT_EQ(gk_current_module_item(), 0x1008u);  // not the boot slot: the slot's current item
    m2_guest_set_boot_module(7, 0);                // ignored
    EXPECT_EQ(m2_guest_shooter_active(), 0u);
    // A thread slot just past the last names no module: the boot slot stands.
    m2_guest_set_boot_module_host(1, 0x1018);
    gk_module_tls_set(tessel::gk::kModuleSlots);
    EXPECT_EQ(gk_current_module_slot(), 1u);
    // A boot slot that names no module, just past the last one, gives slot 0.
    gk_tls_module_slot = tessel::gk::kModuleUnset;
    for (const uint32_t boot : {tessel::gk::kModuleSlots, tessel::gk::kModuleUnset}) {
        __atomic_store_n(&tessel::gk::module_state().boot_slot, boot, __ATOMIC_RELEASE);
        EXPECT_EQ(gk_current_module_slot(), 0u) << boot;
    }
}

// The game runs while its own slot is the boot slot with an item in it.
TEST_F(GkModules, TheGameIsActiveOnlyInItsSlotWithAnItem) {
    const struct {
        uint32_t slot, item, game, shooter;
    } cases[] = {{0, 0, 0, 0}, {0, 0x1008, 1, 0}, {1, 0x1018, 0, 1}, {2, 0x1028, 0, 0}, {0, 1, 1, 0}};
    for (const auto& k : cases) {
        m2_guest_set_boot_module_host(k.slot, k.item);
        EXPECT_EQ(m2_guest_game_active(), k.game) << k.slot << " " << k.item;
        EXPECT_EQ(m2_guest_shooter_active(), k.shooter) << k.slot << " " << k.item;
    }
    // A slot just past the last is ignored: the game stays booted.
    m2_guest_set_boot_module_host(0, 0x1008);
    m2_guest_set_boot_module_host(tessel::gk::kModuleSlots, 0x1008);
    EXPECT_EQ(m2_guest_game_active(), 1u);
    // A reset forgets the boot item: nothing is active.
    gk_modules_reset();
    EXPECT_EQ(m2_guest_game_active(), 0u);
}

TEST_F(GkModules, BootingTheShooterRaisesItsFrameSequence) {
    uint32_t* seq = m2_shooter_frame_sequence_word();
    const auto game_frame = [&](uint32_t frame) {  // as the racing game's last frame tick left it
        g.poke32(0x3f0000, frame);
        m2_guest_frame_number_reload(g.ctx());
    };
    *seq = 10;
    game_frame(50);
    m2_guest_set_boot_module(1, 0x1018);
    EXPECT_EQ(*seq, 50u);
    game_frame(70);
    m2_guest_set_boot_module(1, 0x1018);  // already the shooter: unchanged
    EXPECT_EQ(*seq, 50u);
    m2_guest_set_boot_module(0, 0x1008);
    game_frame(20);
    m2_guest_set_boot_module(1, 0x1018);  // never lowered
    EXPECT_EQ(*seq, 50u);
}

TEST_F(GkModules, GuestStringCopy) {
    char buf[64];
    g.poke_string(kName, std::string(64, 'x'));
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), m2m_rd8_guest, kName, buf, 64), -3);
    EXPECT_EQ(std::string(buf), std::string(63, 'x'));
    g.poke_string(kName, "abc");
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), m2m_rd8_guest, kName, buf, 64), 3);
    EXPECT_STREQ(buf, "abc");
    g.poke_bytes(0x0ffffffe, "ab", 2);
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), m2m_rd8_guest, 0x0ffffffe, buf, 64), -5);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), nullptr, kName, buf, 64), -3);
    // No room or no buffer: refused, and nothing is written.
    buf[0] = 'q';
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), m2m_rd8_guest, kName, buf + 1, 0), -3);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(buf[1], 'b');
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), m2m_rd8_guest, kName, nullptr, 64), -3);
    // A reader that serves every address: a string running past 2^32 stops
    // there rather than going on at address 0.
    auto everywhere = [](PPCContext*, uint32_t a) -> int32_t { return a >= 0xfffffffeu ? 'w' : 0; };
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), everywhere, 0xfffffffeu, buf, 64), -5);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(m2m_copy_guest_string(g.ctx(), everywhere, 0xfffffffdu, buf, 64), 0);
    EXPECT_EQ(m2m_rd8_guest(nullptr, kName), -5);
    EXPECT_EQ(m2m_rd8_guest(g.ctx(), 0x10000000), -5);
}

TEST_F(GkModules, ImportModel) {
    m2m_init();  // the loader's counter starts over: the module is its first item, the import its second
    uint32_t cur = m2m_find_current_module();
    EXPECT_EQ(cur, 0x1001u);
    EXPECT_EQ(m2m_find_current_module(), cur);
    int32_t a = m2m_import_by_name(cur, "AUDIO");
    ASSERT_GT(a, 0);
    EXPECT_EQ(static_cast<uint32_t>(a), 0x2002u) << "generation 2 in import slot 0";
    EXPECT_EQ(m2m_import_by_name(cur, "audio"), a);  // reuses the slot holding folio 6
    EXPECT_EQ(m2m_import_folio(static_cast<uint32_t>(a)), 6u);
    EXPECT_EQ(m2m_import_folio(0x1234), 0u);
    // The import's slot with another generation, a slot not in use or past
    // the eighth: nothing.
    for (const uint32_t item : {0x0002u, 0x3002u, 0x2012u, 0x2082u, 0x2ff2u})
        EXPECT_EQ(m2m_import_folio(item), 0u) << std::hex << item;
    // Any other name, no name, no module or one that is not current: -2.
    EXPECT_EQ(m2m_import_by_name(cur, "graphics"), -2);
    EXPECT_EQ(m2m_import_by_name(cur, nullptr), -2);
    EXPECT_EQ(m2m_import_by_name(0, "audio"), -2);
    EXPECT_EQ(m2m_import_by_name(cur + 0x1000, "audio"), -2);
    // Eight slots held by other folios leave no room: -4, and none changes.
    tessel::gk::GkModuleState& s = tessel::gk::module_state();
    for (uint32_t i = 0; i < 8; ++i) s.loader_imports[i] = tessel::gk::GkImportSlot{1, 40 + i, 5};
    EXPECT_EQ(m2m_import_by_name(cur, "audio"), -4);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s.loader_imports[i].generation, 40 + i) << i;
        EXPECT_EQ(s.loader_imports[i].folio, 5u) << i;
    }
    EXPECT_EQ(s.loader_current_module, cur);
    // Starting over forgets the current module: its item imports nothing.
    m2m_init();
    EXPECT_EQ(m2m_import_by_name(cur, "audio"), -2);
}

// A reset of the module state starts the loader over too: an import made
// before it resolves to nothing after it, and the current module is gone.
TEST_F(GkModules, ResetForgetsTheLoadersImports) {
    m2m_init();
    const uint32_t cur = m2m_find_current_module();
    const int32_t a = m2m_import_by_name(cur, "audio");
    ASSERT_GT(a, 0);
    ASSERT_EQ(m2m_import_folio(static_cast<uint32_t>(a)), 6u);
    gk_modules_reset();
    EXPECT_EQ(m2m_import_folio(static_cast<uint32_t>(a)), 0u);
    EXPECT_EQ(m2m_import_by_name(cur, "audio"), -2);
}
