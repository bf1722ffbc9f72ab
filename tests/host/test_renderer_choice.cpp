// The renderer backend a run gets: the headless rules and the windowed
// fallback chain, with fake renderers standing in for the real ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/renderer_choice.h"

namespace {

using tessel::HeadlessRenderer;
using tessel::ICelBlitterBackend;
using tessel::RendererFactories;

// What the fake renderers were asked to do, and when each was destroyed, in
// order: a renderer that failed is gone before the next one is made.
std::vector<std::string> g_events;

// Records init, shutdown and destruction in g_events under the renderer's name, so a test can
// compare a whole lifetime as one list. The drawing calls record nothing and would not show up in
// such a list.
class FakeRenderer : public tessel::BackendImpl<FakeRenderer> {
public:
    FakeRenderer(const char* name, bool init_ok) : name_(name), init_ok_(init_ok) {}
    // Destruction has its own event, separate from shutdown, because a renderer can be destroyed
    // without shutdown having been called.
    ~FakeRenderer() override { g_events.push_back(std::string(name_) + ".gone"); }
    bool init(SDL_Window*) override {
        g_events.push_back(std::string(name_) + ".init");
        return init_ok_;
    }
    void shutdown() override { g_events.push_back(std::string(name_) + ".shutdown"); }
    unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return name_; }

private:
    // Kept as a bare pointer and read again in the destructor, so the text must outlive the
    // renderer; the tests pass string literals.
    const char* name_;
    bool init_ok_;
};

// Each factory logs its ".made" event before it constructs the fake, so a list without "gl.made"
// shows that the second factory was not called. The flags are captured by value because the
// lambdas are called after this function has returned.
RendererFactories windowed_factories(bool clean_ok, bool gl_ok) {
    RendererFactories f;
    f.clean_renderer = [clean_ok] {
        g_events.push_back("clean.made");
        return std::make_unique<FakeRenderer>("clean", clean_ok);
    };
    f.gl_backend = [gl_ok] {
        g_events.push_back("gl.made");
        return std::make_unique<FakeRenderer>("gl", gl_ok);
    };
    return f;
}

// A capture folder wins over everything else; without one, a screenshot or a control socket is
// enough for the screenshot kind, and only a run with none of the three gets Null.
TEST(RendererChoice, HeadlessKindFollowsTheOutputsAsked) {
    struct Case {
        bool capture_dir, screenshot, control_socket;
        HeadlessRenderer expected;
    };
    const Case cases[] = {
        {false, false, false, HeadlessRenderer::Null},
        {false, true, false, HeadlessRenderer::SoftScreenshot},
        {false, false, true, HeadlessRenderer::SoftScreenshot},
        {false, true, true, HeadlessRenderer::SoftScreenshot},
        {true, false, false, HeadlessRenderer::SoftCaptureDir},
        {true, true, true, HeadlessRenderer::SoftCaptureDir},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tessel::choose_headless_renderer(c.capture_dir, c.screenshot, c.control_socket), c.expected)
            << c.capture_dir << c.screenshot << c.control_socket;
}

TEST(RendererChoice, HeadlessBackendIsMadeWithTheSizeAndCaptureFolder) {
    struct Made {
        int w = 0, h = 0;
        std::filesystem::path dir;
        int count = 0;
    } made;
    RendererFactories f;
    f.soft_capture = [&made](int w, int h, const std::filesystem::path& dir) {
        // The old count is read before the assignment replaces the record, so a second call would
        // give 2 and not 1.
        made = Made{w, h, dir, made.count + 1};
        return std::make_unique<FakeRenderer>("soft", true);
    };
    struct Case {
        const char* capture_dir;
        const char* screenshot;
        bool control_socket;
        const char* backend;     // name of what comes back
        // Null means the factory must not be called at all; "" means it is called, with an empty
        // path.
        const char* made_with;   // the folder the software renderer got
        const char* printed;     // the line the choice prints
    };
    const Case cases[] = {
        {"caps", "", false, "soft", "caps", "[gfx] headless: software capture backend -> caps\n"},
        {"", "shot.png", false, "soft", "", "[gfx] headless: software backend (screenshot -> shot.png)\n"},
        {"", "", true, "soft", "", "[gfx] headless: software backend (screenshot -> )\n"},
        {"", "", false, "null", nullptr, "[gfx] headless: null backend\n"},
    };
    for (const Case& c : cases) {
        // Without this reset the count would carry over, and the second row would see 2 calls.
        made = Made{};
        testing::internal::CaptureStdout();
        auto b = tessel::make_headless_backend(f, 320, 240, c.capture_dir, c.screenshot, c.control_socket);
        // Fetching the text also ends the capture, which has to happen before the next row starts
        // a new one.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->name(), c.backend);
        EXPECT_EQ(made.count, c.made_with ? 1 : 0) << c.printed;
        if (c.made_with) {
            EXPECT_EQ(made.w, 320);
            EXPECT_EQ(made.h, 240);
            EXPECT_EQ(made.dir, std::filesystem::path(c.made_with));
        }
    }

    // A build without the software renderer falls back to the null backend.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // A capture folder is asked for here, so the null backend can only come from the missing
    // factory and not from the choice of kind.
    auto b = tessel::make_headless_backend(RendererFactories{}, 320, 240, "caps", "", false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[gfx] headless: null backend\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gfx] software capture renderer not part of this build; using the null backend\n");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name(), "null");
}

// With no override the order is clean, gl, null. "cel" starts the chain at gl, "null" makes
// neither fake, and any other text such as "anything" acts like an unset variable.
TEST(RendererChoice, WindowedChainFallsBackStepByStep) {
    struct Case {
        const char* env;
        bool clean_ok, gl_ok;
        const char* backend;
        std::vector<std::string> events;
    };
    // The two failures leave different traces: a clean renderer whose init fails is shut down and
    // destroyed before gl is made, while a gl backend whose init fails is destroyed with no
    // shutdown event.
    const Case cases[] = {
        {nullptr, true, true, "clean", {"clean.made", "clean.init"}},
        {"anything", true, true, "clean", {"clean.made", "clean.init"}},
        {nullptr, false, true, "gl", {"clean.made", "clean.init", "clean.shutdown", "clean.gone", "gl.made",
                                      "gl.init"}},
        {nullptr, false, false, "null", {"clean.made", "clean.init", "clean.shutdown", "clean.gone", "gl.made",
                                         "gl.init", "gl.gone"}},
        {"cel", true, true, "gl", {"gl.made", "gl.init"}},
        {"cel", true, false, "null", {"gl.made", "gl.init", "gl.gone"}},
        {"null", true, true, "null", {}},
    };
    for (const Case& c : cases) {
        g_events.clear();
        testing::internal::CaptureStdout();
        // The fakes ignore the window given to init, so a null one is enough.
        auto b = tessel::make_windowed_backend(windowed_factories(c.clean_ok, c.gl_ok), nullptr, c.env);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(b, nullptr);
        const std::string label = std::string(c.env ? c.env : "(unset)") + " clean " + (c.clean_ok ? "ok" : "fails") +
                                  " gl " + (c.gl_ok ? "ok" : "fails");
        EXPECT_STREQ(b->name(), c.backend) << label;
        // Compared while the chosen renderer is still alive, so its own ".gone" is not part of the
        // expected list.
        EXPECT_EQ(g_events, c.events) << label;
        // Destroying a fake logs its ".gone" now; the clear at the top of the next row drops it.
        b.reset();
    }

    // A build with neither OpenGL renderer.
    g_events.clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto b = tessel::make_windowed_backend(RendererFactories{}, nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[gfx] clean renderer unavailable; falling back to cel blitter\n");
    // Standard error is only searched for this sentence, whereas standard output above must match
    // in full.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("GL backend unavailable; continuing with null backend"),
              std::string::npos);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name(), "null");
}

}  // namespace
