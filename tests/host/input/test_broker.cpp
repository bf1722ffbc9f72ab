#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/input/broker_bridge.h"
#include "host/input/event_broker.h"
#include "runtime/folio_loader.h"
#include "support/isolated_scenario.h"

using namespace tessel;
using namespace tessel::input::shims;

namespace {

std::unique_ptr<EventBroker> make_broker() {
    auto b = std::make_unique<EventBroker>();
    std::memset(b.get(), 0, sizeof(EventBroker));
    EXPECT_TRUE(b->init(true));
    return b;
}

M2EventRecord rec(uint16_t what, int32_t x, int32_t y, uint32_t data) { return M2EventRecord{what, x, y, data}; }

}  // namespace

TEST(BrokerRing, HoldsAtMost255AndDropsTheNext) {
    auto b = make_broker();
    for (int i = 0; i < 256; ++i) b->inject(rec(3, i, -i, 0));
    M2EventRecord out;
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(b->poll(&out)) << i;
        EXPECT_EQ(out.x, i);
        EXPECT_EQ(out.y, -i);
    }
    out = rec(9, 9, 9, 9);
    EXPECT_FALSE(b->poll(&out));
    EXPECT_EQ(out.what, 9);  // untouched on an empty ring
    EXPECT_EQ(out.data, 9u);
}

TEST(BrokerRing, WrapsAfter300Pairs) {
    auto b = make_broker();
    M2EventRecord out;
    for (int i = 0; i < 300; ++i) {
        b->inject(rec(4, i, i * 2, i & 1));
        ASSERT_TRUE(b->poll(&out));
        EXPECT_EQ(out.x, i);
        EXPECT_EQ(out.data, static_cast<uint32_t>(i & 1));
    }
    EXPECT_EQ(b->read_index, 300u % 256u);
    EXPECT_FALSE(b->poll(&out));
}

TEST(BrokerRing, DrainEndsRunOnQuitOrEscapeOnly) {
    auto b = make_broker();
    b->inject(rec(3, 27, 27, 0));
    b->inject(rec(4, 0, 0, 27));
    b->inject(rec(2, 1, 0, 28));
    EXPECT_FALSE(drain_event_broker(*b));
    b->inject(rec(2, 0, 1, 27));  // Escape, whatever x and y hold
    b->inject(rec(3, 0, 0, 0));
    EXPECT_TRUE(drain_event_broker(*b));
    M2EventRecord out;
    EXPECT_FALSE(b->poll(&out));  // everything consumed
    b->inject(rec(1, 0, 0, 0));
    EXPECT_TRUE(drain_event_broker(*b));
}

// The bridge keeps process-wide state, so its behaviour is checked in one
// ordered test that starts from a fresh bridge.
TEST(BrokerBridge, ShimsOnHostMemory) {
    input::broker_bridge_reset();
    EXPECT_FALSE(input::broker_bridge_ready());
    // No item yet: even the first id is not valid.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m2in_LookupItem(0x62720000, nullptr)), 0x4B524E31u);

    EXPECT_EQ(m2in_FindNamedItem(0, "eventbroker"), 0x62720001);
    EXPECT_EQ(m2in_FindNamedItem(0, "EventBroker"), 0);
    EXPECT_EQ(m2in_FindNamedItem(0, nullptr), 0);

    testing::internal::CaptureStdout();
    int port = m2in_CreateMsgPort(nullptr, 0, 0);
    EXPECT_EQ(port, 0x62720000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[broker_bridge] CreateMsgPort(\"\")\n");
    int msg = m2in_CreateBufferedMsg(0, 0, 0, 500);
    EXPECT_EQ(msg, 0x62720001);
    EXPECT_EQ(input::broker_bridge_broker_item(), 0x62720001u);
    auto* buf = static_cast<uint8_t*>(m2in_LookupItem(msg, nullptr));
    ASSERT_NE(reinterpret_cast<uintptr_t>(buf), 0x4B524E31u);

    input::ControlPortState cp{};
    cp.buttons = 0x0801;
    cp.stick_x = 0x11;
    cp.stick_y = 0x22;
    cp.device = 3;
    input::broker_bridge_set_control_port(&cp);

    // Size 200 copies only 64 bytes; the broker port gets a reply with the port bytes.
    uint8_t data[200];
    for (int i = 0; i < 200; ++i) data[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(m2in_SendMsg(0x62720001, msg, data, 200), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[39], 40);
    uint32_t word;
    std::memcpy(&word, buf + 40, 4);
    EXPECT_EQ(word, 1u);
    std::memcpy(&word, buf + 56, 4);
    EXPECT_EQ(word, 0x0801u);
    EXPECT_EQ(buf[60], 0x11);
    EXPECT_EQ(buf[61], 0x22);
    EXPECT_EQ(buf[62], 3);
    EXPECT_EQ(buf[63], 64);  // beyond the reply fields the sent data stays
    const uint8_t* node;
    std::memcpy(&node, buf + 44, sizeof(node));
    const char* name;
    std::memcpy(&name, node + 4, sizeof(name));
    EXPECT_STREQ(name, "Tessel EventBroker v1 (SDL3)");

    // Another port: data copied, no reply written.
    int other = m2in_CreateBufferedMsg(0, 0, 0, 8);
    auto* obuf = static_cast<uint8_t*>(m2in_LookupItem(other, nullptr));
    EXPECT_EQ(m2in_SendMsg(port, other, data, 4), 0);
    EXPECT_EQ(obuf[3], 4);
    std::memcpy(&word, obuf + 40, 4);
    EXPECT_EQ(word, 0u);
    // WaitPort fills the reply but never the control-port bytes.
    EXPECT_EQ(m2in_WaitPort(port, other), other);
    std::memcpy(&word, obuf + 40, 4);
    EXPECT_EQ(word, 1u);
    std::memcpy(&word, obuf + 56, 4);
    EXPECT_EQ(word, 0u);

    // Null data still replies on the broker port; bad ids.
    std::memset(buf, 0, 64);
    EXPECT_EQ(m2in_SendMsg(0x62720001, msg, nullptr, 10), 0);
    std::memcpy(&word, buf + 40, 4);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(m2in_SendMsg(0x62720001, 0x62730001, data, 4), -1);
    EXPECT_EQ(m2in_SendMsg(0x62720001, 0x62720063, data, 4), -1);
    EXPECT_EQ(m2in_WaitPort(0, 12345), 12345);

    // A named port is announced by its name and takes the next id.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m2in_CreateMsgPort("replies", 0, 0), 0x62720003);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[broker_bridge] CreateMsgPort(\"replies\")\n");

    // Addresses handed out stay valid while more items are created.
    for (int i = 0; i < 100; ++i) m2in_CreateBufferedMsg(0, 0, 0, 0);
    EXPECT_EQ(m2in_LookupItem(msg, nullptr), buf);

    // Registered after the folios are installed, the shims serve the
    // kernel's selectors the game's broker code calls.
    folio_install_all();
    input::input_shim_register();
    input::input_shim_register();
    EXPECT_TRUE(input::broker_bridge_ready());
    const std::pair<uint32_t, M2FolioEntry> served[] = {
        {176, reinterpret_cast<M2FolioEntry>(&m2in_FindNamedItem)},
        {172, reinterpret_cast<M2FolioEntry>(&m2in_CreateMsgPort)},
        {168, reinterpret_cast<M2FolioEntry>(&m2in_CreateBufferedMsg)},
        {150, reinterpret_cast<M2FolioEntry>(&m2in_SendMsg)},
        {130, reinterpret_cast<M2FolioEntry>(&m2in_WaitPort)},
        {34, reinterpret_cast<M2FolioEntry>(&m2in_LookupItem)},
    };
    for (const auto& [ordinal, fn] : served) EXPECT_EQ(m2_selector_lookup(1, ordinal), fn) << ordinal;
}

TEST(BrokerRing, PumpTurnsSdlEventsIntoRecords) {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 0);  // no display needed
    ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
    auto b = std::make_unique<EventBroker>();
    std::memset(b.get(), 0, sizeof(EventBroker));
    ASSERT_TRUE(b->init(false)) << SDL_GetError();  // starts video (offscreen in tests)

    SDL_Event e;
    std::memset(&e, 0, sizeof(e));
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.key = SDLK_ESCAPE;
    e.key.down = true;
    SDL_PushEvent(&e);
    e.key.repeat = true;
    SDL_PushEvent(&e);
    std::memset(&e, 0, sizeof(e));
    e.type = SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.x = 10.9f;
    e.button.y = -3.7f;
    SDL_PushEvent(&e);
    std::memset(&e, 0, sizeof(e));
    e.type = SDL_EVENT_USER;  // skipped
    SDL_PushEvent(&e);
    std::memset(&e, 0, sizeof(e));
    e.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&e);

    b->pump();
    std::vector<M2EventRecord> got;
    M2EventRecord r;
    while (b->poll(&r)) got.push_back(r);
    // Video start-up may queue its own events (display, window); keep the ones pushed here.
    std::vector<M2EventRecord> ours;
    for (const auto& g : got)
        if (g.what == 1 || g.what == 2 || g.what == 4) ours.push_back(g);
    ASSERT_EQ(ours.size(), 4u);
    EXPECT_EQ(ours[0].what, 2);
    EXPECT_EQ(ours[0].x, 1);
    EXPECT_EQ(ours[0].y, 0);
    EXPECT_EQ(ours[0].data, 27u);
    EXPECT_EQ(ours[1].x, 0);  // a repeat is not a fresh press
    EXPECT_EQ(ours[1].y, 1);
    EXPECT_EQ(ours[2].what, 4);
    EXPECT_EQ(ours[2].x, 10);
    EXPECT_EQ(ours[2].y, -3);
    EXPECT_EQ(ours[2].data, 0u);
    EXPECT_EQ(ours[3].what, 1);

    // Headless: pump leaves the queue alone.
    b->headless = true;
    SDL_PushEvent(&e);
    b->pump();
    EXPECT_FALSE(b->poll(&r));
    SDL_Quit();
}

// The pump turns the window system's events into records, in order: a key's
// press flag only for a first press, its repeat flag, its key code; mouse
// positions truncated to whole pixels; a button's press or release; events
// of other kinds are skipped. A headless broker takes none of them.
TEST(BrokerPump, EventsBecomeRecordsInOrder) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        auto headless = make_broker();
        auto b = std::make_unique<EventBroker>();
        std::memset(b.get(), 0, sizeof(EventBroker));
        CHECK_THAT(c, b->init(false));
        CHECK_THAT(c, (SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO) != 0);
        CHECK_THAT(c, b->init(false));  // already running: still ready
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_EVENT_FIRST, SDL_EVENT_LAST);
        const auto push = [](SDL_Event e) { SDL_PushEvent(&e); };
        SDL_Event e{};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.key = SDLK_A;
        push(e);
        e.key.key = SDLK_B;
        e.key.repeat = true;
        push(e);
        e = {};
        e.type = SDL_EVENT_KEY_UP;
        e.key.key = SDLK_ESCAPE;
        push(e);
        e = {};
        e.type = SDL_EVENT_USER;
        push(e);
        e = {};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.motion.x = 12.75f;
        e.motion.y = 3.25f;
        push(e);
        e = {};
        e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
        e.button.x = 5.5f;
        e.button.y = 6.0f;
        push(e);
        e.type = SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.x = 7.0f;
        push(e);
        e = {};
        e.type = SDL_EVENT_QUIT;
        push(e);

        headless->pump();
        M2EventRecord out{};
        CHECK_THAT(c, !headless->poll(&out));
        b->pump();
        const M2EventRecord want[] = {rec(2, 1, 0, SDLK_A), rec(2, 0, 1, SDLK_B), rec(2, 0, 0, SDLK_ESCAPE),
                                      rec(3, 12, 3, 0),     rec(4, 5, 6, 1),      rec(4, 7, 6, 0),
                                      rec(1, 0, 0, 0)};
        for (const M2EventRecord& w : want) {
            CHECK_THAT(c, b->poll(&out));
            CHECK_THAT(c, out.what == w.what && out.x == w.x && out.y == w.y && out.data == w.data);
        }
        CHECK_THAT(c, !b->poll(&out));
        SDL_Quit();
    });
}

// A video start that fails is refused and logged through SDL's log with
// SDL's reason.
TEST(BrokerPump, AFailedVideoStartIsLoggedAndRefused) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("SDL_VIDEO_DRIVER", "no_such_video_driver", 1);
        static std::vector<std::string> lines;
        SDL_SetLogOutputFunction([](void*, int, SDL_LogPriority, const char* message) { lines.push_back(message); },
                                 nullptr);
        auto b = std::make_unique<EventBroker>();
        std::memset(b.get(), 0, sizeof(EventBroker));
        CHECK_THAT(c, !b->init(false));
        CHECK_THAT(c, (SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO) == 0);
        const std::string prefix = "event_broker: SDL_InitSubSystem(VIDEO) failed: ";
        size_t reports = 0;
        for (const std::string& l : lines)
            if (l.rfind("event_broker:", 0) == 0) {
                ++reports;
                CHECK_THAT(c, l.rfind(prefix, 0) == 0 && l.size() > prefix.size());
            }
        CHECK_THAT(c, reports == 1);
        SDL_Quit();
    });
}
