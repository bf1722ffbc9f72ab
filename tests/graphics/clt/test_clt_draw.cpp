// Vertex assembly, draw preparation and batched draw emission, observed at
// the backend.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_clt_util.h"

namespace tessel::test {
namespace {

using namespace te;

constexpr uint32_t kNew = kVtxNew;

std::vector<std::vector<float>> xy_run(int n, float x0 = 1) {
    std::vector<std::vector<float>> v;
    for (int i = 0; i < n; ++i) v.push_back({x0 + static_cast<float>(i), static_cast<float>(i % 2)});
    return v;
}

std::vector<float> xs(const RecordedCall& c) {
    std::vector<float> out;
    for (const auto& v : c.vertices) out.push_back(v.x);
    return out;
}

// The texture lookup of a read-only interpreter: the current texture, then
// the history newest first; the byte at a texture's end is outside it.
TEST(CltDrawPrep, TextureLookupWithoutChanges) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.publish_texture(101, 0x1000, 0x1000, 8, 8, {}, 1);
    in.publish_texture(102, 0x1800, 0x1000, 8, 8, {}, 1);  // over the first's upper half
    in.publish_texture(103, 0x8000, 0x100, 4, 4, {}, 1);   // the current one
    const GuestCltInterpreter& view = in;
    const struct {
        uint32_t address, cel;  // cel 0: none
    } cases[] = {{0x8000, 103}, {0x80FF, 103}, {0x8100, 0}, {0x0FFF, 0},   {0x1000, 101},
                 {0x17FF, 101}, {0x1800, 102}, {0x27FF, 102}, {0x2800, 0}};
    for (const auto& c : cases) {
        const auto* t = view.texture_for_draw(c.address);
        EXPECT_EQ(t ? t->cel : 0u, c.cel) << std::hex << c.address;
    }
}

TEST(CltVertices, StripAndFanOrders) {
    struct Case {
        uint32_t flags;
        std::vector<float> expect;
    };
    // A..E are x = 1..5.
    const Case cases[] = {
        {kNew, {1, 2, 3, 4, 2, 3, 4, 5, 3}},                // (A B C) (D B C) (D E C)
        {kNew | kVtxFanOrder, {1, 2, 3, 1, 4, 3, 1, 4, 5}},  // (A B C) (A D C) (A D E)
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        ListBuilder b;
        b.vtx(c.flags, xy_run(5));
        const CltExecResult r = run(in, b);
        EXPECT_EQ(r.triangles, 3u);
        ASSERT_EQ(be.count("clt_draw"), 1u);
        EXPECT_EQ(xs(*be.named("clt_draw")[0]), c.expect);
    }
    // The same orders when the vertices arrive one instruction at a time.
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        ListBuilder b;
        const auto v = xy_run(5);
        b.vtx(c.flags, {v[0], v[1]});
        for (int i = 2; i < 5; ++i) b.vtx(c.flags & ~kNew, {v[i]});
        run(in, b);
        std::vector<float> got;
        for (const auto* d : be.named("clt_draw"))
            for (float x : xs(*d)) got.push_back(x);
        EXPECT_EQ(got, c.expect);
    }
}

TEST(CltVertices, ColourPerspectiveAndConstantColour) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.reg1(DBCONSTCOLOR, 0x00FF8000);
    b.vtx(kNew, xy_run(3));
    b.reg1(0x100, 0);
    b.vtx(kNew | kVtxShaded | kVtxPerspective,
          {{0, 0, 0.5f, 0.5f, 0.5f, 1.0f, 0.0f}, {1, 0, 0.5f, 0.5f, 0.5f, 1.0f, 0.5f}, {0, 1, 1, 1, 1, 1, 0.25f}});
    run(in, b);
    const auto draws = be.named("clt_draw");
    ASSERT_EQ(draws.size(), 2u);
    const CltVertex& c = draws[0]->vertices[0];
    EXPECT_FLOAT_EQ(c.r, 1.0f);
    EXPECT_FLOAT_EQ(c.g, 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(c.b, 0.0f);
    EXPECT_FLOAT_EQ(c.a, 1.0f);
    const auto& p = draws[1]->vertices;
    EXPECT_FLOAT_EQ(p[0].r, 0.5f);
    EXPECT_FLOAT_EQ(p[0].q, 1.0f);  // w = 0
    EXPECT_FLOAT_EQ(p[1].q, 2.0f);
    EXPECT_FLOAT_EQ(p[1].w, 0.5f);
}

TEST(CltVertices, NaNMakesListMalformedWithoutStateChange) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder first;
    first.vtx(kNew, xy_run(2));
    run(in, first);
    const TeVertexState before = in.vertex_state();
    const uint64_t ids = in.vertex_id_counter();

    ListBuilder bad;
    bad.reg1(0x100, 1).vtx(0, {{3, 3}, {NAN, 4}}).reg1(0x104, 1);
    const CltExecResult r = run(in, bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stop_index, 2u);
    EXPECT_EQ(r.triangles, 0u);
    EXPECT_EQ(in.vertex_id_counter(), ids);
    EXPECT_EQ(in.vertex_state().count, before.count);
    EXPECT_EQ(in.vertex_state().slots[1].vertex.x, before.slots[1].vertex.x);
    EXPECT_EQ(in.register_value(0x104), 0u);

    // An infinite word is refused the same way; the triangle batched
    // before it is still drawn.
    be.clear();
    ListBuilder inf;
    inf.vtx(kNew, xy_run(3)).vtx(0, {{INFINITY, 1}});
    EXPECT_FALSE(run(in, inf).ok);
    EXPECT_EQ(be.count("clt_draw"), 1u);
    // Only the run's own words are checked: a word after it that would be
    // infinite as a float is the next header, refused as one.
    be.clear();
    ListBuilder next;
    next.vtx(kNew, xy_run(3)).word(0x7F800000u);
    const CltExecResult nr = run(in, next);
    EXPECT_FALSE(nr.ok);
    EXPECT_EQ(nr.stop_index, 7u);
    EXPECT_EQ(be.count("clt_draw"), 1u);
    be.clear();
    run(in, first);

    // The strip of the first list continues in a later list: one triangle.
    ListBuilder cont;
    cont.vtx(0, {{9, 9}});
    const CltExecResult c = run(in, cont);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.triangles, 1u);
    EXPECT_EQ(c.draws, 1u);
    ASSERT_EQ(be.count("clt_draw"), 1u);
    EXPECT_EQ(xs(*be.named("clt_draw")[0]), (std::vector<float>{1, 2, 9}));
}

TEST(CltVertices, ContinuationWithoutTriangleIsRejected) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.vtx(kNew, xy_run(1)).vtx(0, xy_run(1));
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.unsupported, 1u);
    EXPECT_EQ(in.reject_count(CltReject::PrimitiveContinuation), 1u);
}

TEST(CltEmission, InstructionsWithoutRegisterWriteShareOneDraw) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.vtx(kNew, xy_run(3)).vtx(kNew, xy_run(4, 10)).vtx(kNew, xy_run(3, 20));
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.draws, 4u);
    const auto draws = be.named("clt_draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_TRUE(draws[0]->list);
    EXPECT_FALSE(draws[0]->strip);
    // Every instruction's triangles follow the earlier ones, in order.
    EXPECT_EQ(xs(*draws[0]), (std::vector<float>{1, 2, 3, 10, 11, 12, 13, 11, 12, 20, 21, 22}));
    EXPECT_FLOAT_EQ(draws[0]->target_w, 640.0f);
    EXPECT_FLOAT_EQ(draws[0]->target_h, 480.0f);

    // A register write in between splits the batch even when nothing changes;
    // the instructions after it share the next batch.
    be.clear();
    ListBuilder split;
    split.vtx(kNew, xy_run(3)).reg1(0x100, 0).vtx(kNew, xy_run(3, 10)).vtx(kNew, xy_run(3, 20));
    run(in, split);
    const auto parts = be.named("clt_draw");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(xs(*parts[0]), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(xs(*parts[1]), (std::vector<float>{10, 11, 12, 20, 21, 22}));
}

// Triangles gathered before a destination write are drawn into the target
// they were meant for: the batch goes to the backend before the select.
TEST(CltEmission, BatchIsDrawnBeforeTheNextDestinationIsSelected) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.reg1(DBDESTBASEADDR, 0x100000).vtx(kNew, xy_run(3)).reg1(DBDESTBASEADDR, 0x200000).vtx(kNew, xy_run(3, 10));
    run(in, b);
    std::vector<std::string> order;
    for (const auto& c : be.calls)
        if (c.name == "clt_draw" || c.name == "clt_target_select")
            order.push_back(c.name == "clt_draw" ? "draw " + std::to_string(static_cast<int>(c.vertices[0].x))
                                                 : "select " + std::to_string(c.ints[0]));
    EXPECT_EQ(order, (std::vector<std::string>{"select 1048576", "draw 1", "select 2097152", "draw 10"}));
}

// The blend state of a draw follows writes into the destination blender
// (here the blend switch of DBUSERCONTROL, by store and by OR) however many
// other register writes (texture bases) come between them.
TEST(CltEmission, BlendStateFollowsBlenderWritesAcrossOtherWrites) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.reg(DBMULTACNTL, {0x0}).reg(DBMULTBCNTL, {0x2}).reg(DBALUCNTL, {0x0}).reg1(DBUSERCONTROL, 0x60);
    b.vtx(kNew, xy_run(3)).reg1(TXTLODBASE0, 0x1000).vtx(kNew, xy_run(3));
    b.reg1(DBUSERCONTROL, 0).vtx(kNew, xy_run(3)).reg1(TXTLODBASE0, 0x2000).vtx(kNew, xy_run(3));
    b.reg(DBUSERCONTROL, {0x60}, kWriteOr).vtx(kNew, xy_run(3)).reg1(TXTLODBASE0, 0x3000).vtx(kNew, xy_run(3));
    EXPECT_EQ(run(in, b).unsupported, 0u);
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 6u);
    const bool blends[6] = {true, true, false, false, true, true};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(d[i]->blend, blends[i]) << "draw " << i;
        EXPECT_EQ(d[i]->blend_state.mode, blends[i] ? 1 : 0) << "draw " << i;
    }
}

// Each draw takes the depth state of the registers at its own instruction,
// also when the writes come within one list.
TEST(CltEmission, DepthStateFollowsWritesWithinAList) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.vtx(kNew, xy_run(3)).reg1(DBUSERCONTROL, 0x600).vtx(kNew, xy_run(3));
    b.reg1(DBUSERCONTROL, 0x200).vtx(kNew, xy_run(3)).reg1(DBUSERCONTROL, 0).vtx(kNew, xy_run(3));
    run(in, b);
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 4u);
    const uint8_t tests[4] = {0, 1, 0, 0}, writes[4] = {0, 1, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d[i]->depth.z_test, tests[i]) << "draw " << i;
        EXPECT_EQ(d[i]->depth.z_write, writes[i]) << "draw " << i;
    }
}

TEST(CltEmission, LargeBatchesAreCutAtTriangleBoundaries) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.vtx(kNew, xy_run(21845 + 2));
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.triangles, 21845u);
    const auto draws = be.named("clt_draw");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0]->vertices.size(), 65532u);
    EXPECT_EQ(draws[1]->vertices.size(), 3u);
    EXPECT_TRUE(draws[0]->list && draws[1]->list);

    // The same number of triangles arriving as many small instructions.
    be.clear();
    ListBuilder many;
    for (int i = 0; i < 21845; ++i) many.vtx(kNew, xy_run(3));
    run(in, many);
    const auto d2 = be.named("clt_draw");
    ASSERT_EQ(d2.size(), 2u);
    EXPECT_EQ(d2[0]->vertices.size(), 65532u);
    EXPECT_EQ(d2[1]->vertices.size(), 3u);

    // A strip that fills the batch exactly (its list becoming the batch's),
    // then a triangle of the same state: that triangle starts a batch of its
    // own, which is drawn too.
    RecordingBackend be3;
    GuestCltInterpreter in3(&be3);
    ListBuilder full;
    full.vtx(kNew, xy_run(21844 + 2)).vtx(kNew, xy_run(3, -5));
    run(in3, full);
    const auto d3 = be3.named("clt_draw");
    ASSERT_EQ(d3.size(), 2u);
    EXPECT_EQ(d3[0]->vertices.size(), 65532u);
    EXPECT_EQ(xs(*d3[1]), (std::vector<float>{-5, -4, -3}));
}

TEST(CltEmission, NonBatchingBackendGetsOneFanPerTriangle) {
    RecordingBackend be;
    be.batches = false;
    GuestCltInterpreter in(&be);
    ListBuilder b;
    b.vtx(kNew, xy_run(12));
    run(in, b);
    const auto draws = be.named("clt_draw");
    ASSERT_EQ(draws.size(), 10u);
    for (const auto* d : draws) {
        EXPECT_EQ(d->vertices.size(), 3u);
        EXPECT_FALSE(d->list);
        EXPECT_FALSE(d->strip);
    }
}

// Without a backend continued triangles (the one-by-one path) are still
// counted as draws.
TEST(CltEmission, NoBackendCountsContinuedDraws) {
    GuestCltInterpreter in(nullptr);
    ListBuilder b;
    const auto v = xy_run(4);
    b.vtx(kNew, {v[0], v[1]}).vtx(0, {v[2]}).vtx(0, {v[3]});
    const CltExecResult r = run(in, b);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.triangles, 2u);
    EXPECT_EQ(r.draws, 2u);
    EXPECT_EQ(r.unsupported, 0u);
}

// The viewport's target size, each side not above 0 taken from the backend,
// and from 640 x 480 when the backend has none either. A side of 1 is kept
// also when the other side falls back.
TEST(CltEmission, TargetSizeFallsBackToBackend) {
    const struct {
        int backend_w, backend_h, target_w, target_h;
        float want_w, want_h;
    } cases[] = {{800, 600, 320, 0, 320, 600}, {800, 600, 0, 240, 800, 240}, {800, 600, 1, 1, 1, 1},
                 {800, 600, -5, 2, 800, 2},    {0, 0, 0, -1, 640, 480},       {0, 0, 1, 0, 1, 480},
                 {800, 600, 0, 1, 800, 1},     {800, 600, 1, 0, 1, 600}};
    for (const auto& c : cases) {
        RecordingBackend be;
        be.width = c.backend_w;
        be.height = c.backend_h;
        GuestCltInterpreter in(&be);
        in.set_viewport(0, 0, 320, 240, true, c.target_w, c.target_h);
        ListBuilder b;
        b.vtx(kNew, xy_run(3));
        run(in, b);
        const auto d = be.named("clt_draw");
        ASSERT_EQ(d.size(), 1u) << c.target_w << "x" << c.target_h;
        EXPECT_FLOAT_EQ(d[0]->target_w, c.want_w) << c.target_w << "x" << c.target_h;
        EXPECT_FLOAT_EQ(d[0]->target_h, c.want_h) << c.target_w << "x" << c.target_h;
    }
}

std::vector<std::vector<float>> textured_tri() {
    // x, y, r, g, b, a, u, v
    return {{0, 0, 0.2f, 0.2f, 0.2f, 0.5f, 32, 16}, {10, 0, 0.2f, 0.2f, 0.2f, 0.5f, 0, 0},
            {0, 10, 0.2f, 0.2f, 0.2f, 0.5f, 64, 32}};
}

// The loaded texture with an SSB mask; mask 0: one it has but not made.
void give_ssb_texture(GuestCltInterpreter& in, uint32_t mask = 9) {
    give_texture(in);
    in.textures().current.ssb_mask_cel = mask;
    in.textures().current.has_ssb_mask = true;
}

// A batch that an instruction fills exactly goes to the backend at once:
// before the SSB mask that the next, textured instruction uploads. (The
// texture is an earlier one, so the untextured draws do not sample it.)
TEST(CltEmission, BatchFilledExactlyIsDrawnBeforeTheNextUpload) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    give_texture(in, 2, 2);
    auto& textures = in.textures();
    textures.current.has_ssb_mask = true;
    textures.current.ssb_mask_bytes = {1, 0, 0, 1};
    textures.listed.push_back(textures.current);
    textures.current.cel = 0;
    textures.current.tram_base = 0x8000;
    set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200},
                       {DBDESTBASEADDR, 0x100000}});
    be.clear();
    ListBuilder b;
    b.vtx(kNew, xy_run(3)).vtx(kNew, xy_run(21843 + 2));  // 3 + 65529 vertices
    b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
    EXPECT_EQ(run(in, b).unsupported, 0u);
    std::vector<std::string> names;  // the calls but the size queries
    for (const auto& c : be.calls)
        if (c.name != "get_size")
            names.push_back(c.name == "clt_draw" ? "clt_draw " + std::to_string(c.vertices.size()) : c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"clt_draw 65532", "cel_upload_rgba_ex_hashed", "clt_draw 3"}));
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_FALSE(d[0]->textured);
    EXPECT_TRUE(d[1]->textured);
    EXPECT_NE(d[1]->blend_state.ssb_mask_cel, 0u);
    EXPECT_EQ(d[1]->blend_state.ssb_mask_cel, textures.listed[0].ssb_mask_cel);
}

TEST(CltDrawPrep, ConstantColourFormTintsEveryVertex) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    give_texture(in);
    set_registers(in, {{TXTLODBASE0, 0x1000},
                       {TXTADDRCNTL, 0x2000},
                       {TXTTABCNTL, 0x2842B},
                       {TXTCONST2, 0x00FF0000},
                       {TXTCONST3, 0x00FF0000}});
    ListBuilder b;
    b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.unsupported, 0u);
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0]->textured);
    EXPECT_EQ(d[0]->cel, 7u);
    for (const auto& v : d[0]->vertices) {
        EXPECT_FLOAT_EQ(v.r, 1.0f);
        EXPECT_FLOAT_EQ(v.g, 0.0f);
        EXPECT_FLOAT_EQ(v.b, 0.0f);
        EXPECT_FLOAT_EQ(v.a, 1.0f);
    }
    EXPECT_FLOAT_EQ(d[0]->vertices[0].u, 0.5f);
    EXPECT_FLOAT_EQ(d[0]->vertices[0].v, 0.5f);
    EXPECT_EQ(d[0]->blend_state.tab_enabled, 0);

    // Differing constants fail the form; the documented stage takes over and
    // the vertex colours stay as decoded.
    be.clear();
    set_registers(in, {{TXTCONST3, 0x00FE0000}});
    run(in, b);
    const auto d2 = be.named("clt_draw");
    ASSERT_EQ(d2.size(), 1u);
    EXPECT_EQ(d2[0]->blend_state.tab_enabled, 1);
    EXPECT_EQ(d2[0]->blend_state.tab_control, 0x2842Bu);
    EXPECT_FLOAT_EQ(d2[0]->vertices[0].r, 0.2f);
    EXPECT_FLOAT_EQ(d2[0]->vertices[0].a, 0.5f);
    // That stage reads the texture's SSB mask even where the SSB is a
    // constant and nothing else asked for the mask.
    be.clear();
    give_ssb_texture(in);
    set_registers(in, {{DBSSBDSBCNTL, 1}});
    run(in, b);
    const auto masked = be.named("clt_draw");
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked[0]->blend_state.tab_enabled, 1);
    EXPECT_EQ(masked[0]->blend_state.ssb_mask_cel, 9u);
    set_registers(in, {{DBSSBDSBCNTL, 0}});

    // Each channel of the tint comes from its own byte of the constant.
    be.clear();
    set_registers(in, {{TXTCONST2, 0x00402010}, {TXTCONST3, 0x00402010}});
    run(in, b);
    const auto d3 = be.named("clt_draw");
    ASSERT_EQ(d3.size(), 1u);
    EXPECT_EQ(d3[0]->blend_state.tab_enabled, 0);
    EXPECT_FLOAT_EQ(d3[0]->vertices[2].r, 0x40 / 255.0f);
    EXPECT_FLOAT_EQ(d3[0]->vertices[2].g, 0x20 / 255.0f);
    EXPECT_FLOAT_EQ(d3[0]->vertices[2].b, 0x10 / 255.0f);
    EXPECT_EQ(d3[0]->blend_state.tab_alpha_color, 0);

    // The variant that takes the texel's alpha as its colour keeps the
    // vertex alpha and says so to the renderer.
    be.clear();
    set_registers(in, {{TXTTABCNTL, 0x2042A}});
    run(in, b);
    const auto d4 = be.named("clt_draw");
    ASSERT_EQ(d4.size(), 1u);
    EXPECT_EQ(d4[0]->blend_state.tab_enabled, 0);
    EXPECT_EQ(d4[0]->blend_state.tab_alpha_color, 1);
    EXPECT_FLOAT_EQ(d4[0]->vertices[2].r, 0x40 / 255.0f);
    EXPECT_FLOAT_EQ(d4[0]->vertices[2].a, 0.5f);
    set_registers(in, {{TXTTABCNTL, 0x2842B}});

    // Under the destination blender's own codes (2, and 3 with an armed
    // source) even the matching form goes to the documented stage.
    CltMemorySnapshot snap;
    add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432 / 2, 0x7FFF7FFFu));
    for (const auto& [a, code] : {std::pair{0x40u, 2u}, std::pair{0x00u, 3u}}) {
        SCOPED_TRACE(code);
        be.clear();
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, a}, {DBMULTBCNTL, a == 0 ? 0u : 0x70u},
                           {DBALUCNTL, 0}, {DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4},
                           {DBDESTBASEADDR, 0x100000}});
        ASSERT_EQ(in.blend_code(), code);
        run(in, b, &snap);
        const auto d4 = be.named("clt_draw");
        ASSERT_EQ(d4.size(), 1u);
        EXPECT_EQ(d4[0]->blend_state.tab_enabled, 1);
        EXPECT_FLOAT_EQ(d4[0]->vertices[2].r, 0.2f);
    }
}

TEST(CltDrawPrep, TextureApplicationForms) {
    struct Case {
        uint32_t tab;
        float r, a;  // expected red and alpha of vertex 0; r < 0: unchanged
        CltReject reject = CltReject::Count;  // Count: drawn
        uint32_t const3 = 0x00FF0000;
        bool documented = false;  // drawn through the documented stage
        uint32_t const2 = 0x00FF0000;
    };
    const Case cases[] = {
        {0x2042A, 1.0f, 0.5f},   // constant, vertex alpha
        {0x8200, 1.0f, 1.0f},    // white
        {0x8200 | 0x3F, 1.0f, 1.0f},
        {0x20419, 0.2f, 1.0f},   // vertex colour
        {0x32200, 1.0f, 0.5f},   // white, vertex alpha
        {0x34A00, 1.0f, 0.0f},   // constant alpha, TXTCONST2 bits 24-30 = 0
        {0x34A00, 1.0f, 0.0f, CltReject::Count, 0x80FF0000},        // bit 31 of the constant is not alpha
        {0x34A00, 1.0f, 0x46 / 255.0f, CltReject::Count, 0xC6FF0000, false, 0x46FF0000},  // bits 24-30 = 0x46
        {0x34A00, 0.2f, 0.5f, CltReject::Count, 0x01FF0000, true},  // alphas differ: the documented stage
        {0x600, 0, 0, CltReject::TabForm},  // undocumented and no form
        // Bit 18 leaves the documented stage no way to take a form whose
        // constants disagree: the constant colours, then the constant alphas.
        {0x6042A, 0, 0, CltReject::TabConstant, 0x00FF0001},
        {0x74A00, 0, 0, CltReject::TabConstantAlpha, 0x20FF0000, false, 0x10FF0000},
        // The vertex-colour form with a second-stage field it allows (bit 7)
        // and then each field off by one: the documented stage takes these.
        {0x20499, 0.2f, 1.0f},
        {0x20418, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // first colour
        {0x20411, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // second colour
        {0x20459, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // third colour
        {0x20219, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // colour output
        {0x20C19, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // first alpha
        {0x22419, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // second alpha
        {0x28419, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // alpha output
        {0x00419, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},  // bit 17
        // The constant-alpha form's alpha output and bit 17 alone.
        {0x30000, 0.2f, 0.5f, CltReject::Count, 0x00FF0000, true},
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_texture(in);
        set_registers(in, {{TXTLODBASE0, 0x1000},
                           {TXTADDRCNTL, 0x2000},
                           {TXTTABCNTL, c.tab},
                           {TXTCONST2, c.const2},
                           {TXTCONST3, c.const3}});
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        const CltExecResult r = run(in, b);
        if (c.reject != CltReject::Count) {
            EXPECT_EQ(r.unsupported, 1u) << std::hex << c.tab;
            EXPECT_EQ(in.reject_count(c.reject), 1u) << std::hex << c.tab;
            EXPECT_EQ(be.count("clt_draw"), 0u) << std::hex << c.tab;
            continue;
        }
        const auto d = be.named("clt_draw");
        ASSERT_EQ(d.size(), 1u) << std::hex << c.tab;
        EXPECT_FLOAT_EQ(d[0]->vertices[0].r, c.r) << std::hex << c.tab;
        EXPECT_FLOAT_EQ(d[0]->vertices[0].a, c.a) << std::hex << c.tab;
        EXPECT_EQ(d[0]->blend_state.tab_enabled, c.documented ? 1 : 0) << std::hex << c.tab << " " << c.const3;
    }
}

// The vertex-colour form keeps the vertex alpha only under blend codes 4 and
// 5; every other code (code 8 is backend mode 5) gets an opaque 1.0.
TEST(CltDrawPrep, VertexColourFormAlphaFollowsBlendCode) {
    struct Case {
        uint32_t a, b, alu, user;
        uint32_t code;
        float alpha;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 1.0f},
        {0x20, 0x40, 0, 0x40, 4, 0.5f},
        {0x00, 0x42, 0, 0x40, 5, 0.5f},
        {0, 0x20, 0xD0, 0x60, 8, 1.0f},
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_texture(in);
        set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x20419},
                           {DBMULTBCONST0, 0x00FFFFFF}, {DBMULTBCONST1, 0x00FFFFFF}, {DBMULTACNTL, c.a},
                           {DBMULTBCNTL, c.b}, {DBALUCNTL, c.alu}, {DBUSERCONTROL, c.user}});
        ASSERT_EQ(in.blend_code(), c.code);
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        const CltExecResult r = run(in, b);
        EXPECT_EQ(r.unsupported, 0u) << "code " << c.code;
        const auto d = be.named("clt_draw");
        ASSERT_EQ(d.size(), 1u) << "code " << c.code;
        for (const auto& v : d[0]->vertices) {
            EXPECT_FLOAT_EQ(v.r, 0.2f) << "code " << c.code;
            EXPECT_FLOAT_EQ(v.a, c.alpha) << "code " << c.code;
        }
    }
}

TEST(CltDrawPrep, UntexturedDiscardsAndReasons) {
    struct Case {
        uint32_t discard;
        CltReject reason;
        bool drawn;
    };
    const Case cases[] = {{0x1, CltReject::Count, true},
                          {0x4, CltReject::DiscardUntextured, false},
                          {0x10, CltReject::DiscardUntextured, false}};
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        set_registers(in, {{DBDISCARDCONTROL, c.discard}});
        ListBuilder b;
        b.vtx(kNew, xy_run(3)).vtx(kNew, xy_run(3));
        const CltExecResult r = run(in, b);
        if (c.drawn) {
            ASSERT_EQ(be.count("clt_draw"), 1u);
            EXPECT_EQ(be.named("clt_draw")[0]->discard.alpha, 1);
            EXPECT_EQ(r.unsupported, 0u);
        } else {
            EXPECT_EQ(be.count("clt_draw"), 0u);
            EXPECT_EQ(r.unsupported, 2u);
            EXPECT_EQ(in.reject_count(c.reason), 2u);
        }
    }
}

// The alpha and colour discard bits reach the renderer, each on its own,
// for textured and untextured draws alike.
TEST(CltDrawPrep, DiscardBitsReachTheDraw) {
    for (const bool textured : {false, true})
        for (const uint32_t discard : {0x1u, 0x2u, 0x3u}) {
            RecordingBackend be;
            GuestCltInterpreter in(&be);
            if (textured) give_texture(in);
            set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, textured ? 0x2000u : 0u},
                               {TXTTABCNTL, 0x8200}, {DBDISCARDCONTROL, discard}});
            ListBuilder b;
            b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
            run(in, b);
            const auto d = be.named("clt_draw");
            ASSERT_EQ(d.size(), 1u) << textured << " " << discard;
            EXPECT_EQ(d[0]->textured, textured);
            EXPECT_EQ(d[0]->discard.alpha, discard & 1u) << textured << " " << discard;
            EXPECT_EQ(d[0]->discard.rgb, discard >> 1) << textured << " " << discard;
        }
}

// Draws one after another in one interpreter: each batch the state breaks
// carries the discard bits and the filters of its own draw, not those of
// the batch before.
TEST(CltDrawPrep, EachBatchCarriesItsOwnDiscardAndFilters) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    give_texture(in);
    const struct {
        uint32_t discard, addrcntl;
        int f0, f1, f2;
    } draws[] = {{0x1, 0x2400, 1, 0, 0}, {0x2, 0x2400, 1, 0, 0}, {0x2, 0x2100, 0, 2, 0}, {0x0, 0x2030, 0, 0, 3}};
    for (const auto& c : draws) {
        set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, c.addrcntl}, {TXTTABCNTL, 0x8200},
                           {DBDISCARDCONTROL, c.discard}});
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        run(in, b);
    }
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), std::size(draws));
    for (size_t i = 0; i < d.size(); ++i) {
        EXPECT_EQ(d[i]->discard.alpha, draws[i].discard & 1u) << "draw " << i;
        EXPECT_EQ(d[i]->discard.rgb, draws[i].discard >> 1) << "draw " << i;
        EXPECT_EQ(std::vector<int>({d[i]->sampling.filter0, d[i]->sampling.filter1, d[i]->sampling.filter2}),
                  std::vector<int>({draws[i].f0, draws[i].f1, draws[i].f2}))
            << "draw " << i;
    }
}

// A textured continuation outside a weighted mix keeps the blend state of
// the draw it continues: no SSB mask is bound and the mode stays (drawn
// triangle by triangle, so that each carries its own state).
TEST(CltDrawPrep, TexturedContinuationKeepsItsBlendMode) {
    RecordingBackend be;
    be.batches = false;
    GuestCltInterpreter in(&be);
    give_texture(in);
    set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
    ListBuilder b;
    b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
    b.vtx(kVtxShaded | kVtxTextured, {{10, 10, 0.2f, 0.2f, 0.2f, 0.5f, 64, 32}});
    run(in, b);
    size_t vertices = 0;
    for (const auto* d : be.named("clt_draw")) {
        EXPECT_TRUE(d->textured);
        EXPECT_EQ(d->blend_state.mode, 0);
        EXPECT_EQ(d->blend_state.ssb_bound, 0);
        vertices += d->vertices.size();
    }
    EXPECT_EQ(vertices, 6u);
}

TEST(CltDrawPrep, TexturedReasonsAndMissingTexture) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    give_texture(in);
    set_registers(in, {{TXTLODBASE0, 0x9000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
    ListBuilder b;
    b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri()).reg1(TXTLODBASE0, 0x1000).vtx(kNew, xy_run(3));
    CltExecResult r = run(in, b);
    EXPECT_EQ(in.reject_count(CltReject::TextureState), 1u);
    EXPECT_EQ(be.count("clt_draw"), 1u) << "the next instruction still draws";

    // A texture found at the base but without a cel or without a size is
    // refused the same way.
    for (const auto& [cel, w, h] : {std::tuple<uint32_t, int, int>{0, 8, 8}, {7, 0, 8}, {7, 8, 0}}) {
        SCOPED_TRACE(testing::Message() << "cel " << cel << " " << w << "x" << h);
        RecordingBackend be1;
        GuestCltInterpreter in1(&be1);
        give_texture(in1, w, h, cel);
        set_registers(in1, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
        ListBuilder one;
        one.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        EXPECT_EQ(run(in1, one).unsupported, 1u);
        EXPECT_EQ(in1.reject_count(CltReject::TextureState), 1u);
        EXPECT_EQ(be1.count("clt_draw"), 0u);
    }

    // Discard of the SSB with a texture that has no SSB mask.
    set_registers(in, {{TXTLODBASE0, 0x1000}, {DBDISCARDCONTROL, 0x4}});
    ListBuilder t;
    t.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
    run(in, t);
    EXPECT_EQ(in.reject_count(CltReject::DiscardSsbMask), 1u);

    // A discard bit above the four the textured draw knows.
    set_registers(in, {{DBDISCARDCONTROL, 0x10}});
    run(in, t);
    EXPECT_EQ(in.reject_count(CltReject::DiscardBits), 1u);

    // A pending texture load that cannot be completed (no texel format).
    set_registers(in, {{DBDISCARDCONTROL, 0}, {TXTEXPTYPE, 0}});
    in.texture_state().mmdma_pending = true;
    run(in, t);
    EXPECT_EQ(in.reject_count(CltReject::TextureMaterialize), 1u);
    in.texture_state().mmdma_pending = false;

    // A reserved filter value.
    set_registers(in, {{DBDISCARDCONTROL, 0}, {TXTADDRCNTL, 0x2000 | 0x1000}});
    run(in, t);
    EXPECT_EQ(in.reject_count(CltReject::TextureFilterReserved), 1u);

    // Texturing disabled: drawn untextured in the vertex colours.
    be.clear();
    set_registers(in, {{TXTADDRCNTL, 0}});
    r = run(in, t);
    ASSERT_EQ(be.count("clt_draw"), 1u);
    EXPECT_FALSE(be.named("clt_draw")[0]->textured);
    EXPECT_FLOAT_EQ(be.named("clt_draw")[0]->vertices[0].r, 0.2f);
}

// Whether the loaded texture can serve a draw: the listed expansion forms
// with their PIP control limits, the texel-count rule when the load kept its
// count, and LOD 0 inside the loaded TRAM range.
TEST(CltDrawPrep, TextureStateUsableRules) {
    struct Case {
        uint32_t exptype, pip, lod0;
        bool count_test;
        uint32_t texels;
        bool usable;
    };
    const Case cases[] = {
        {0x0408, 0x0000, 0x1000, false, 0, true},   // I8, listed
        {0x0408, 0x92FF, 0x1FFF, false, 0, true},   // the highest fields allowed; LOD 0 at the last byte
        {0x0408, 0xC000, 0x1000, false, 0, false},  // PIP control from 0xC000
        {0x0408, 0x0300, 0x1000, false, 0, false},  // bits 8-10 = 3
        {0x0408, 0x1800, 0x1000, false, 0, false},  // bits 11-13 = 3
        {0x0408, 0x0100, 0x1000, false, 0, false},  // bits 8-10 = 1 without bit 12 of the form
        {0x1408, 0x0100, 0x1000, false, 0, true},   // and with it
        {0x0418, 0xC000, 0x1000, false, 0, true},   // an alpha depth: not listed, PIP not checked
        {0x0408, 0x0000, 0x0FFF, false, 0, false},  // LOD 0 below the TRAM copy
        {0x0408, 0x0000, 0x2000, false, 0, false},  // and at its end
        {0x0603, 0x0000, 0x1000, true, 8, true},    // unit c + 1 = 4
        {0x0603, 0x0000, 0x1000, true, 6, false},
        {0x0603, 0x0000, 0x1000, true, 0, false},
        {0x1200, 0x0000, 0x1000, true, 3, true},    // any non-zero count
        {0x0418, 0x0000, 0x1000, true, 8, false},   // not listed under the count rule
    };
    for (const auto& c : cases) {
        GuestCltInterpreter in(nullptr);
        auto& t = in.textures();
        t.loaded = true;
        t.tram_base = 0x1000;
        t.tram_bytes = 0x1000;
        t.texel_count_test = c.count_test;
        t.loaded_texel_count = c.texels;
        set_registers(in, {{TXTEXPTYPE, c.exptype}, {TXTPIPCNTL, c.pip}, {TXTLODBASE0, c.lod0}});
        EXPECT_EQ(in.texture_state_usable(), c.usable)
            << std::hex << "exptype " << c.exptype << " pip " << c.pip << " lod0 " << c.lod0 << std::dec
            << " texels " << c.texels;
    }
    // Every listed form's texel unit under the count rule (a count that is
    // a whole number of units, and one texel more), and unlisted neighbours.
    const std::pair<uint32_t, uint32_t> units[] = {
        {0x0401, 1},  {0x0402, 2},  {0x0404, 4},  {0x0406, 6},  {0x0408, 8},  {0x0601, 2},  {0x0603, 4},
        {0x0605, 6},  {0x0607, 8},  {0x0840, 4},  {0x0A70, 8},  {0x0C42, 6},  {0x0C44, 8},  {0x0C48, 12},
        {0x0E41, 6},  {0x0E43, 8},  {0x0E47, 12}, {0x0E74, 12}, {0x0E78, 16}, {0x1408, 24}, {0x1605, 16},
        {0x1675, 16}, {0x1608, 25}, {0x1A70, 8},  {0x1A75, 8},  {0x0200, 1},  {0x1200, 1}};
    auto usable_with = [](uint32_t exptype, uint32_t texels) {
        GuestCltInterpreter in(nullptr);
        auto& t = in.textures();
        t.loaded = true;
        t.tram_base = 0x1000;
        t.tram_bytes = 0x1000;
        t.texel_count_test = true;
        t.loaded_texel_count = texels;
        set_registers(in, {{TXTEXPTYPE, exptype}, {TXTPIPCNTL, 0}, {TXTLODBASE0, 0x1000}});
        return in.texture_state_usable();
    };
    for (const auto& [exptype, unit] : units) {
        EXPECT_TRUE(usable_with(exptype, unit * 5)) << std::hex << exptype;
        if (unit > 1) {
            EXPECT_FALSE(usable_with(exptype, unit * 5 + 1)) << std::hex << exptype;
        }
    }
    EXPECT_TRUE(usable_with(0x0200, 7));
    for (const uint32_t exptype : {0x0210u, 0x0403u, 0x0411u, 0x0602u, 0x0841u, 0x0860u, 0x0A71u, 0x0A60u, 0x0C43u,
                                   0x0C32u, 0x0E42u, 0x0E73u, 0x1418u, 0x1409u, 0x1618u, 0x1A60u})
        EXPECT_FALSE(usable_with(exptype, 8 * 3 * 5 * 7)) << std::hex << exptype;

    GuestCltInterpreter none(nullptr);
    set_registers(none, {{TXTEXPTYPE, 0x0408}, {TXTLODBASE0, 0}});
    EXPECT_FALSE(none.texture_state_usable()) << "nothing loaded";

    // A TRAM copy of one byte holds LOD 0 at its base only.
    GuestCltInterpreter one(nullptr);
    one.textures().loaded = true;
    one.textures().tram_base = 0x1000;
    one.textures().tram_bytes = 1;
    set_registers(one, {{TXTEXPTYPE, 0x0408}, {TXTPIPCNTL, 0}, {TXTLODBASE0, 0x1000}});
    EXPECT_TRUE(one.texture_state_usable()) << "one byte";
    set_registers(one, {{TXTLODBASE0, 0x1001}});
    EXPECT_FALSE(one.texture_state_usable()) << "past the one byte";
}

// The texture span is the current texture's TRAM range or a listed one's,
// from its first byte to the one before its end.
TEST(CltDrawPrep, TextureSpanCoversEachTexturesRange) {
    GuestCltInterpreter in(nullptr);
    give_texture(in);  // 0x1000..0x1FFF
    auto& listed = in.textures().listed.emplace_back();
    listed.tram_base = 0x4000;
    listed.tram_size = 0x100;
    for (const auto& [address, inside] : {std::pair<uint32_t, bool>{0xFFF, false}, {0x1000, true}, {0x1FFF, true},
                                          {0x2000, false}, {0x3FFF, false}, {0x4000, true}, {0x40FF, true},
                                          {0x4100, false}}) {
        EXPECT_EQ(in.in_texture_span(address), inside) << std::hex << address;
        EXPECT_EQ(in.texture_for_draw(address) != nullptr, inside) << std::hex << address;
    }
}

TEST(CltDrawPrep, UntexturedStripSamplesTextureAtItsPositions) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    give_texture(in, 128, 64);
    set_registers(in, {{TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
    in.set_viewport(32, 24, 320, 240, true, 640, 480);
    ListBuilder b;
    b.vtx(kNew, {{64, 32}, {0, 0}, {10, 0}});
    run(in, b);
    const auto d = be.named("clt_draw");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0]->textured);
    EXPECT_FLOAT_EQ(d[0]->vertices[0].u, 0.5f);
    EXPECT_FLOAT_EQ(d[0]->vertices[0].v, 0.5f);
    // The viewport origin moves the position, not the texture coordinates.
    EXPECT_FLOAT_EQ(d[0]->vertices[1].x, 32.0f);
    EXPECT_FLOAT_EQ(d[0]->vertices[1].y, 24.0f);
}

TEST(CltDrawPrep, OpaqueRefusedBlendDrawnAsModeEleven) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    set_registers(in, {{DBUSERCONTROL, 0x40}, {DBMULTACNTL, 0}, {DBMULTBCNTL, 0x2}, {DBALUCNTL, 0x10}});
    EXPECT_EQ(in.blend_code(), 11u);
    auto tri = textured_tri();
    for (auto& v : tri) v[5] = 1.0f;
    ListBuilder ok;
    ok.vtx(kNew | kVtxShaded | kVtxTextured, tri);
    run(in, ok);
    ASSERT_EQ(be.count("clt_draw"), 1u);
    EXPECT_EQ(be.named("clt_draw")[0]->blend_state.mode, 11);
    EXPECT_FALSE(be.named("clt_draw")[0]->blend);

    // Any vertex below full alpha refuses it, the first and the last included.
    for (size_t k : {size_t{0}, size_t{1}, size_t{2}}) {
        auto faded = tri;
        faded[k][5] = 0.999f;
        ListBuilder bad;
        bad.vtx(kNew | kVtxShaded | kVtxTextured, faded);
        run(in, bad);
        EXPECT_EQ(in.reject_count(CltReject::DestinationBlend), k + 1) << "vertex " << k;
    }
    EXPECT_EQ(be.count("clt_draw"), 1u);

    // So does one carried over from the instruction before, the vertices of
    // this one all opaque.
    auto carried = tri;
    carried[0][5] = 0.999f;
    ListBuilder strip;
    strip.vtx(kNew | kVtxShaded | kVtxTextured, {carried[0], carried[1]});
    strip.vtx(kVtxShaded | kVtxTextured, {carried[2]});
    run(in, strip);
    EXPECT_EQ(in.reject_count(CltReject::DestinationBlend), 4u);
    EXPECT_EQ(be.count("clt_draw"), 1u);

    // A continuation whose triangles are all opaque draws as mode 11.
    ListBuilder whole;
    whole.vtx(kNew | kVtxShaded | kVtxTextured, {tri[0], tri[1]});
    whole.vtx(kVtxShaded | kVtxTextured, {tri[2]});
    run(in, whole);
    EXPECT_EQ(in.reject_count(CltReject::DestinationBlend), 4u);
    const auto drawn = be.named("clt_draw");
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1]->blend_state.mode, 11);
}

TEST(CltDrawPrep, WindowClipThatCannotBeHonouredRefusesDraws) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, (320u << 16) | 240u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
    set_registers(in, {{DBUSERCONTROL, 0x100}});
    EXPECT_EQ(in.clip_mode(), 3u);
    ListBuilder b;
    b.vtx(kNew, xy_run(3));
    run(in, b);
    EXPECT_EQ(in.reject_count(CltReject::WindowClip), 1u);
    set_registers(in, {{DBUSERCONTROL, 0}});
    run(in, b);
    EXPECT_EQ(be.count("clt_draw"), 1u);
}

// Inside-only clipping refuses draws whatever the frame-buffer clip, a clip
// with no columns included.
TEST(CltDrawPrep, InsideOnlyClipRefusesDrawsAtNarrowClips) {
    for (uint32_t width : {0u, 1u}) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        in.set_te_surface_state(0, (width << 16) | 480u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
        set_registers(in, {{DBUSERCONTROL, 0x100}});
        EXPECT_EQ(in.clip_mode(), 3u) << "width " << width;
        ListBuilder b;
        b.vtx(kNew, xy_run(3));
        run(in, b);
        EXPECT_EQ(in.reject_count(CltReject::WindowClip), 1u) << "width " << width;
        EXPECT_EQ(be.count("clt_draw"), 0u) << "width " << width;
    }
}

TEST(CltDrawPrep, SecondarySourceUnarmedIsRefused) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    // Code 10 (reverse alpha) without a source address.
    set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x02}, {DBMULTBCNTL, 0x00}, {DBALUCNTL, 0}});
    EXPECT_EQ(in.blend_code(), 10u);
    ListBuilder b;
    b.vtx(kNew, xy_run(3));
    run(in, b);
    EXPECT_EQ(in.reject_count(CltReject::DbSourceSecondaryUnarmed), 1u);
}

// The source is armed only by a non-zero base and a non-zero stride (its low
// 11 bits) together: missing either, a blend that needs the second input
// (code 3, or code 10 on a textured draw) is refused as unarmed rather than
// attempting a read.
TEST(CltDrawPrep, SourceArmedOnlyByBaseAndStride) {
    struct Case {
        const char* name;
        uint32_t base, stride, user;
        bool armed;
    };
    const Case cases[] = {
        {"armed", 0x300000, 4, 0x60, true},
        {"base 0", 0, 4, 0x60, false},
        {"stride 0", 0x300000, 0, 0x60, false},
        {"stride only above bit 10", 0x300000, 0x800, 0x60, false},
    };
    for (const Case& c : cases) {
        for (bool textured : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (textured ? ", code 10 textured" : ", code 3"));
            RecordingBackend be;
            GuestCltInterpreter in(&be);
            give_texture(in);
            set_registers(in, {{DBUSERCONTROL, c.user}, {DBMULTACNTL, textured ? 0x02u : 0u}, {DBMULTBCNTL, 0},
                               {DBALUCNTL, 0}, {DBSRCCNTL, 0}, {DBSRCBASEADDR, c.base}, {DBSRCXSTRIDE, c.stride},
                               {DBDESTBASEADDR, 0x100000}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000},
                               {TXTTABCNTL, 0x8200}});
            ASSERT_EQ(in.blend_code(), textured ? 10u : 3u);
            ListBuilder b;
            if (textured)
                b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
            else
                b.vtx(kNew, xy_run(3));
            run(in, b);  // no memory: an armed read finds nothing to load
            EXPECT_EQ(be.count("clt_draw"), 0u);
            EXPECT_EQ(in.reject_count(CltReject::DbSourceSecondaryUnarmed), c.armed ? 0u : 1u);
            EXPECT_EQ(in.reject_count(CltReject::DbSourceSecondary), c.armed ? 1u : 0u);
        }
    }
}

// An armed 16-bit source (4 pixels x 432 rows at 0x200000): a blend that reads
// the source colour takes it as its second input; any other reading form shows
// the source as the draw's texture, and draws untextured when it is not in memory.
TEST(CltDrawPrep, ArmedSourceFeedsTheBlendOrTheDraw) {
    struct Case {
        uint32_t a, b, code;
        bool in_memory, shows_source, secondary;
    };
    const Case cases[] = {{0x00, 0x00, 3, true, false, true},
                          {0x20, 0x20, 9, true, true, false},
                          {0x40, 0x02, 6, true, true, false},
                          {0x20, 0x20, 9, false, false, false}};
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432 / 2, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, c.a}, {DBMULTBCNTL, c.b}, {DBALUCNTL, 0},
                           {DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4}});
        ASSERT_EQ(in.blend_code(), c.code);
        ListBuilder b;
        b.vtx(kNew, xy_run(3));
        run(in, b, c.in_memory ? &snap : nullptr);
        ASSERT_EQ(be.count("clt_draw"), 1u) << c.code << " " << c.in_memory;
        const RecordedCall& d = *be.named("clt_draw")[0];
        EXPECT_EQ(d.textured, c.shows_source) << c.code << " " << c.in_memory;
        EXPECT_TRUE(d.blend) << c.code;
        EXPECT_EQ(d.blend_state.secondary_cel != 0, c.secondary) << c.code;
        if (c.shows_source) {
            // Vertex 1 at (2, 1) of a 4 x 432 source.
            ASSERT_EQ(d.vertices.size(), 3u);
            EXPECT_FLOAT_EQ(d.vertices[1].u, 2.0f / 4.0f);
            EXPECT_FLOAT_EQ(d.vertices[1].v, 1.0f / 432.0f);
        }
        if (c.secondary) {
            // The second input is read at the source position of each vertex.
            ASSERT_EQ(d.vertices.size(), 3u);
            EXPECT_FLOAT_EQ(d.vertices[2].mask_u, 3.0f / 4.0f);
            EXPECT_FLOAT_EQ(d.vertices[1].mask_v, 1.0f / 432.0f);
        }
    }
}

// An untextured draw showing the source as its texture takes the alpha
// discard bit and the bit 3 beside it; any other discard bit refuses it.
TEST(CltDrawPrep, SourceShownAsTheTextureTakesOnlyTheAlphaDiscard) {
    const struct {
        uint32_t discard;
        bool drawn;
    } cases[] = {{0x0, true}, {0x1, true}, {0x8, true}, {0x9, true}, {0x2, false}, {0x4, false}, {0x10, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.discard);
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432 / 2, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0},
                           {DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4},
                           {DBDISCARDCONTROL, c.discard}});
        ListBuilder b;
        b.vtx(kNew, xy_run(3));
        run(in, b, &snap);
        EXPECT_EQ(in.reject_count(CltReject::DiscardDbSource), c.drawn ? 0u : 1u);
        ASSERT_EQ(be.count("clt_draw"), c.drawn ? 1u : 0u);
        if (c.drawn) {
            const RecordedCall& d = *be.named("clt_draw")[0];
            EXPECT_TRUE(d.textured);
            EXPECT_EQ(d.discard.alpha, c.discard & 1u);
        }
    }
}

// An armed source under the source-colour blends (codes 1 and 6) with a
// textured draw: read as the blend's second input (backend modes 9 and 10)
// unless it is the destination itself at offset 0; the reverse-alpha code 10
// takes it only for a textured draw and refuses an untextured one.
TEST(CltDrawPrep, SecondarySourceOfTexturedBlends) {
    struct Case {
        const char* name;
        uint32_t a, b, dest, offset;
        bool textured;
        int mode;         // -1: refused as an unarmed secondary source
        bool secondary;
    };
    const Case cases[] = {
        {"code 1 from another base", 0x00, 0x02, 0x100000, 0, true, 9, true},
        {"code 6 from another base", 0x40, 0x02, 0x100000, 0, true, 10, true},
        {"code 1 from the destination", 0x00, 0x02, 0x200000, 0, true, 1, false},
        {"code 1 from the destination, offset", 0x00, 0x02, 0x200000, 0x10000, true, 9, true},
        {"code 10 textured", 0x02, 0x00, 0x100000, 0, true, 0, true},
        {"code 10 untextured", 0x02, 0x00, 0x100000, 0, false, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_texture(in);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432 / 2, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, c.a}, {DBMULTBCNTL, c.b}, {DBALUCNTL, 0},
                           {DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4}, {DBSRCOFFSET, c.offset},
                           {DBDESTBASEADDR, c.dest}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000},
                           {TXTTABCNTL, 0x8200}});
        ListBuilder b;
        if (c.textured)
            b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        else
            b.vtx(kNew, xy_run(3));
        run(in, b, &snap);
        if (c.mode < 0) {
            EXPECT_EQ(in.reject_count(CltReject::DbSourceSecondaryUnarmed), 1u);
            EXPECT_EQ(be.count("clt_draw"), 0u);
            continue;
        }
        ASSERT_EQ(be.count("clt_draw"), 1u);
        const RecordedCall& d = *be.named("clt_draw")[0];
        if (c.mode > 0) {
            EXPECT_EQ(d.blend_state.mode, c.mode);
        }
        EXPECT_EQ(d.blend_state.secondary_cel != 0, c.secondary);
        EXPECT_EQ(d.cel, 7u) << "the draw keeps its own texture";
    }
}

// A textured draw under a blend that reads the source some other way (code
// 9) keeps its own texture and no second input; continuing it over a 32-bit
// source is refused.
TEST(CltDrawPrep, TexturedDrawOfAnotherReadingBlendKeepsItsTexture) {
    for (const uint32_t srccntl : {0u, 1u}) {
        SCOPED_TRACE(srccntl ? "32-bit source" : "16-bit source");
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_texture(in);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0},
                           {DBSRCCNTL, srccntl}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4},
                           {DBDESTBASEADDR, 0x100000}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000},
                           {TXTTABCNTL, 0x8200}});
        ASSERT_EQ(in.blend_code(), 9u);
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        b.vtx(kVtxShaded | kVtxTextured, {{10, 10, 0.2f, 0.2f, 0.2f, 0.5f, 64, 0}});
        run(in, b, &snap);
        const auto d = be.named("clt_draw");
        ASSERT_FALSE(d.empty());
        for (const auto* call : d) {
            EXPECT_TRUE(call->textured);
            EXPECT_EQ(call->cel, 7u);
            EXPECT_EQ(call->blend_state.secondary_cel, 0u);
        }
        EXPECT_EQ(in.reject_count(CltReject::DbSource32bppMissing), srccntl ? 1u : 0u);
    }
}

// A new textured draw under code 8 whose texture is the SSB form 0x1200
// shows the armed source as its texture: the source's coordinates come from
// the position moved by the source offset (x in the high half, y in the low),
// the texture's own (normalised) move to the SSB mask's.
TEST(CltDrawPrep, SsbTextureWithThePrimarySourceMovesItsCoordinatesToTheMask) {
    struct Case {
        uint32_t offset;
        float dx, dy;
        uint32_t tab;  // white, or the vertex colour (0.2 red): the source shows white either way
    };
    for (const Case& c : {Case{0, 0, 0, 0x8200}, Case{0x00020003, 2, 3, 0x8200}, Case{0, 0, 0, 0x20419}}) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.tab));
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_ssb_texture(in);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432 / 2, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0xD0},
                           {DBMULTBCONST0, 0xFFFFFF}, {DBMULTBCONST1, 0xFFFFFF}, {DBSRCCNTL, 0},
                           {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4}, {DBSRCOFFSET, c.offset},
                           {TXTEXPTYPE, 0x1200}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000},
                           {TXTTABCNTL, c.tab}, {DBDISCARDCONTROL, 4}});
        ASSERT_EQ(in.blend_code(), 8u);
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        run(in, b, &snap);
        ASSERT_EQ(be.count("clt_draw"), 1u);
        const RecordedCall& d = *be.named("clt_draw")[0];
        EXPECT_NE(d.cel, 7u) << "the source, not the texture";
        EXPECT_EQ(d.discard.separate_ssb_uv, 1);
        EXPECT_EQ(d.discard.ssb_mask_cel, 9u);
        // Vertex 2: texture (64, 32) of 64 x 32, position (0, 10) of a 4 x 432 source.
        EXPECT_FLOAT_EQ(d.vertices[2].mask_u, 1.0f);
        EXPECT_FLOAT_EQ(d.vertices[2].mask_v, 1.0f);
        EXPECT_FLOAT_EQ(d.vertices[0].mask_u, 0.5f);
        EXPECT_FLOAT_EQ(d.vertices[1].u, (10.0f + c.dx) / 4.0f);
        EXPECT_FLOAT_EQ(d.vertices[2].v, (10.0f + c.dy) / 432.0f);
        for (const CltVertex& v : d.vertices) {
            EXPECT_FLOAT_EQ(v.r, 1.0f);
            EXPECT_FLOAT_EQ(v.g, 1.0f);
            EXPECT_FLOAT_EQ(v.b, 1.0f);
        }
    }
}

// A blend the renderer cannot take (code 11) still draws an opaque textured
// draw whose blender would only add the texture to nothing: the plain ALU
// add (0x00 or 0x10) of A 0 and B 2 with every alpha 1; a translucent
// vertex is refused.
TEST(CltDrawPrep, OpaqueDrawUnderAnUntakenBlendIsDrawn) {
    for (const auto& [alu, alpha, drawn] : {std::tuple<uint32_t, float, bool>{0x00, 1.0f, true}, {0x10, 1.0f, true},
                                            {0x08, 1.0f, false}, {0x00, 0.5f, false}}) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_texture(in);
        set_registers(in, {{DBMULTACNTL, 0}, {DBMULTBCNTL, 2}, {DBALUCNTL, alu}, {DBUSERCONTROL, 0x40},
                           {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x20419}});
        ASSERT_EQ(in.blend_code(), 11u) << std::hex << alu;
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured,
              {{0, 0, 1, 1, 1, alpha, 0, 0}, {10, 0, 1, 1, 1, alpha, 64, 0}, {0, 10, 1, 1, 1, alpha, 0, 32}});
        run(in, b);
        EXPECT_EQ(be.count("clt_draw"), drawn ? 1u : 0u) << std::hex << alu << " alpha " << alpha;
        EXPECT_EQ(in.reject_count(CltReject::DestinationBlend), drawn ? 0u : 1u) << std::hex << alu;
    }
}

// The refusals of a draw that reads the source, each for its own reason:
// the refused instruction draws nothing, an earlier one of the list still
// draws.
TEST(CltDrawPrep, SourceReadingDrawRefusals) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> regs;
        bool textured, continued, in_memory;
        CltReject reason;
    };
    const Case cases[] = {
        {"code 1 second input without texturing", {{TXTADDRCNTL, 0}}, true, false, true,
         CltReject::DbSourceSecondaryTextureState},
        {"code 1 second input, source alpha control invalid", {{DBSRCALPHACNTL, 3}}, true, false, true,
         CltReject::DbSourceSecondaryAlphaControl},
        {"code 1 continued over its own 32-bit destination", {{DBDESTBASEADDR, 0x200000}, {DBSRCCNTL, 1}}, true,
         true, true, CltReject::DbSource32bppMissing},
        {"code 9, 32-bit source not in memory", {{DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBSRCCNTL, 1}}, false,
         false, false, CltReject::DbSource32bppMissing},
        {"code 8 SSB form without the SSB discard",
         {{DBMULTBCONST0, 0xFFFFFF}, {DBMULTBCONST1, 0xFFFFFF}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0xD0},
          {TXTEXPTYPE, 0x1200}},
         true, false, true, CltReject::DbSourceSsbMask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        give_ssb_texture(in);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, std::vector<uint32_t>(4 * 432, 0x7FFF7FFFu));
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x00}, {DBMULTBCNTL, 0x02}, {DBALUCNTL, 0},
                           {DBSRCCNTL, 0}, {DBSRCBASEADDR, 0x200000}, {DBSRCXSTRIDE, 4},
                           {DBDESTBASEADDR, 0x100000}, {TXTLODBASE0, 0x1000}, {TXTADDRCNTL, 0x2000},
                           {TXTTABCNTL, 0x8200}});
        ListBuilder regs;
        for (const auto& [a, v] : c.regs) regs.reg1(a, v);
        run(in, regs);
        ListBuilder b;
        if (c.textured)
            b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        else
            b.vtx(kNew, xy_run(3));
        if (c.continued) b.vtx(kVtxShaded | kVtxTextured, {{10, 10, 0.2f, 0.2f, 0.2f, 0.5f, 64, 0}});
        run(in, b, c.in_memory ? &snap : nullptr);
        EXPECT_EQ(in.reject_count(c.reason), 1u);
        EXPECT_EQ(be.count("clt_draw"), c.continued ? 1u : 0u);
    }
}

// A continued weighted mix (code 9) whose two weight sets differ needs the
// texture's SSB mask: bound when the texture has one made, else drawn as
// the plain source blend. One whose sets agree binds none and gets the mask
// only where the destination or the discard asks for it.
TEST(CltDrawPrep, ContinuedWeightedMixBindsTheSsbMask) {
    const struct {
        uint32_t mask, weight0, dest, ssbdsb, discard;
        int bound, mode;
        uint32_t mask_cel;
    } cases[] = {
        {9, 0x102030, 0x100000, 1, 0, 1, 6, 9}, {0, 0x102030, 0x100000, 1, 0, 1, 1, 0},
        {9, 0, 0, 0, 0, 0, 6, 0},               {9, 0, 0x100000, 0, 0, 0, 6, 9},
        {9, 0, 0, 0, 4, 0, 6, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "mask " << c.mask << " weight " << c.weight0 << " dest "
                                        << c.dest << " discard " << c.discard);
        RecordingBackend be;
        be.batches = false;  // the continued triangle in a call of its own
        GuestCltInterpreter in(&be);
        give_ssb_texture(in, c.mask);
        set_registers(in, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0},
                           {DBMULTACONST0, c.weight0}, {DBMULTACONST1, 0}, {DBDESTBASEADDR, c.dest},
                           {DBSSBDSBCNTL, c.ssbdsb}, {DBDISCARDCONTROL, c.discard}, {TXTLODBASE0, 0x1000},
                           {TXTADDRCNTL, 0x2000}, {TXTTABCNTL, 0x8200}});
        ASSERT_EQ(in.blend_code(), 9u);
        ListBuilder b;
        b.vtx(kNew | kVtxShaded | kVtxTextured, textured_tri());
        b.vtx(kVtxShaded | kVtxTextured, {{10, 10, 0.2f, 0.2f, 0.2f, 0.5f, 64, 0}});
        run(in, b);
        const auto d = be.named("clt_draw");
        ASSERT_EQ(d.size(), 2u);
        const CltBlendState& st = d[1]->blend_state;
        EXPECT_EQ(st.ssb_bound, c.bound);
        EXPECT_EQ(st.mode, c.mode);
        EXPECT_EQ(st.ssb_mask_cel, c.mask_cel);
    }
}

}  // namespace
}  // namespace tessel::test
