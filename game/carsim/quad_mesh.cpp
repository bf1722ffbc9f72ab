// The track's quad mesh and its QMF text: a header line (count, start quad,
// start side, offset, angles) and one node line per quad (point, four
// neighbour indices, kind, flags, surface), read from memory or from a
// stdio stream; and the start pose built on the start quad. The file comes
// from the disc, so a count of 0 or less or a neighbour index outside the
// mesh refuses it, and a refused parse releases its block. The node's kind
// number is read and not kept: the byte is the wall search's mark.
#include "game/carsim/contact.h"
#include "game/libs/libs.h"

namespace tessel::game::carsim {
namespace {

constexpr uint32_t kLineSize = 200;
constexpr uint32_t kMemoryLine = 1214, kFileLine = 1284;

// The reader's frame: the outgoing parameter words, the parsed items and
// the 300-byte line buffer.
constexpr uint32_t kFrame = 432;
constexpr uint32_t kCount = 32, kStartQuad = 36, kSide = 40, kOffset = 44, kAngles = 56;
constexpr uint32_t kNode = 68;  // x, y, z, four links, kind, flags, surface
constexpr uint32_t kLine = 112;

// Reads the next line into the buffer: from the text at *position (which
// advances) or from the stream.
void next_line(PPCContext* ctx, bool from_file, uint32_t source, uint32_t& position, uint32_t buffer) {
    if (from_file) {
        routine(ctx, kFgets, 0x43a40u, {buffer, kLineSize, source});
    } else {
        position = routine(ctx, kAscgets, 0x43cd8u, {buffer, kLineSize, position});
    }
}

// sscanf(line, format, ...) with the first six result pointers in r5..r10
// and the rest in the parameter words at r1 + 8 onwards.
int32_t scan(PPCContext* ctx, uint32_t frame, uint32_t line, uint32_t format, const uint32_t* results, uint32_t n,
             uint32_t site) {
    for (uint32_t i = 6; i < n; ++i) wr32(ctx, frame + 8 + 4 * (i - 6), results[i]);
    ctx->r[3] = line;
    ctx->r[4] = format;
    for (uint32_t i = 0; i < 6 && i < n; ++i) ctx->r[5 + i] = results[i];
    call(ctx, kSscanf, site);
    return static_cast<int32_t>(ctx->r[3]);
}

void release(PPCContext* ctx, uint32_t block, uint32_t line) {
    routine(ctx, physics::kFreeDebug, 0x43e80u, {block, kQmfSource, line});
}

// The shared body of both readers; returns the quad array or 0.
uint32_t read_qmf(PPCContext* ctx, bool from_file, uint32_t source, uint32_t count_out, uint32_t start_out,
                  uint32_t orient, uint32_t pos) {
    const uint32_t frame = ctx->r[1];
    const uint32_t line = frame + kLine;
    const float z = G(kZ);
    uint32_t position = source;
    wr32(ctx, frame + kStartQuad, 0);
    wr32(ctx, frame + kSide, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        wr_f32(ctx, frame + kOffset + 4 * i, z);
        wr_f32(ctx, frame + kAngles + 4 * i, z);
    }
    next_line(ctx, from_file, source, position, line);
    uint32_t header[9];
    for (uint32_t i = 0; i < 9; ++i) header[i] = frame + kCount + 4 * i;
    const int32_t got = scan(ctx, frame, line, kHeaderFormat, header, 9, from_file ? 0x43a5cu : 0x43cf4u);
    for (uint32_t i = 0; i < 3; ++i)
        wr_f32(ctx, frame + kAngles + 4 * i, rd_f32(ctx, frame + kAngles + 4 * i) * G(kKAngle));
    if (got <= 0) return 0;
    const int32_t count = static_cast<int32_t>(rd32(ctx, frame + kCount));
    wr32(ctx, count_out, static_cast<uint32_t>(count));
    if (count <= 0) return 0;
    const uint32_t bytes = static_cast<uint32_t>(count) * quad::kSize;
    if (bytes / quad::kSize != static_cast<uint32_t>(count)) return 0;
    const uint32_t tag = from_file ? kFileLine : kMemoryLine;
    const uint32_t block = routine(ctx, physics::kMallocDebug, 0x43d40u, {bytes, kQmfSource, tag});
    if (block == 0) return 0;
    kernel(ctx, physics::kMemSet, 0x43d58u, {block, 0, bytes});
    uint32_t node[10];
    for (uint32_t i = 0; i < 10; ++i) node[i] = frame + kNode + 4 * i;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t q = block + quad::kSize * static_cast<uint32_t>(i);
        wr32(ctx, frame + kNode + 36, 0);
        next_line(ctx, from_file, source, position, line);
        const int32_t items = scan(ctx, frame, line, kNodeFormat, node, 10, from_file ? 0x43b0cu : 0x43da4u);
        for (uint32_t k = 0; k < 3; ++k) wr32(ctx, q + 4 * k, rd32(ctx, frame + kNode + 4 * k));
        // The kind byte is the wall search's visit mark, which must read 0
        // outside a search: a mark from the file would hide the node from
        // every wall test, so the block keeps its cleared byte.
        wr8(ctx, q + quad::kFlags, static_cast<uint8_t>(rd32(ctx, frame + kNode + 32)));
        wr8(ctx, q + quad::kSurface, static_cast<uint8_t>(rd32(ctx, frame + kNode + 36)));
        bool linked = items >= 9;
        for (uint32_t k = 0; k < 4 && linked; ++k) {
            const int32_t index = static_cast<int32_t>(rd32(ctx, frame + kNode + 12 + 4 * k));
            if (index == -1)
                wr32(ctx, q + quad::link(k), 0);
            else if (index >= 0 && index < count)
                wr32(ctx, q + quad::link(k), block + quad::kSize * static_cast<uint32_t>(index));
            else
                linked = false;
        }
        if (!linked) {
            release(ctx, block, tag);
            return 0;
        }
    }
    ctx->r[3] = orient;
    ctx->r[4] = pos;
    ctx->r[5] = block;
    ctx->r[6] = static_cast<uint32_t>(count);
    ctx->r[7] = rd32(ctx, frame + kStartQuad);
    ctx->r[8] = rd32(ctx, frame + kSide);
    ctx->r[9] = frame + kOffset;
    ctx->r[10] = frame + kAngles;
    call(ctx, kSetStartPosOrient, 0x43e3cu);
    const int32_t start = static_cast<int32_t>(rd32(ctx, frame + kStartQuad));
    wr32(ctx, start_out, start >= 0 && start < count ? static_cast<uint32_t>(start) : 0u);
    return block;
}

}  // namespace

void rotate_by_angle(PPCContext* ctx, uint32_t m, float a, uint32_t rotation, uint32_t site) {
    ctx->f[1] = a;
    call(ctx, kCos, site);
    const float c = ctx->f[1];
    ctx->f[1] = a;
    call(ctx, kSin, site + 8);
    const float s = ctx->f[1];
    ctx->r[3] = m;
    ctx->f[1] = s;
    ctx->f[2] = c;
    call(ctx, rotation, site + 20);
}
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

// ascgets(dst, n, src): one line and the run of line ends after it, at most
// n - 1 characters; returns the source just past them.
uint64_t FN_ascgets__435f0(PPCContext* ctx) {
    uint32_t dst = ctx->r[3], src = ctx->r[5];
    const int32_t room = static_cast<int32_t>(ctx->r[4]) - 1;
    bool line_end = false;
    for (int32_t copied = 0; copied < room; ++copied) {
        const uint8_t c = rd8(ctx, src);
        if (c == 0) break;
        if (c == 10 || c == 13)
            line_end = true;
        else if (line_end)
            break;
        wr8(ctx, dst++, c);
        ++src;
    }
    wr8(ctx, dst, 0);
    ctx->r[3] = src;
    return 0;
}

// process_qmf_data(text, &count, &start, orient, pos): the mesh from QMF
// text in memory.
uint64_t FN_process_qmf_data__43c7c(PPCContext* ctx) {
    const uint32_t text = ctx->r[3], count = ctx->r[4], start = ctx->r[5], orient = ctx->r[6], pos = ctx->r[7];
    in_frame(ctx, kFrame, [&](uint32_t) { return read_qmf(ctx, false, text, count, start, orient, pos); });
    return 0;
}

// read_qmf_file(stream, &count, &start, orient, pos): the same from a
// guest stdio stream.
uint64_t FN_read_qmf_file__439e8(PPCContext* ctx) {
    const uint32_t stream = ctx->r[3], count = ctx->r[4], start = ctx->r[5], orient = ctx->r[6], pos = ctx->r[7];
    in_frame(ctx, kFrame, [&](uint32_t) { return read_qmf(ctx, true, stream, count, start, orient, pos); });
    return 0;
}

// set_start_pos_orient(M, pos, quads, count, start, side, offset, angles).
uint64_t FN_set_start_pos_orient__43834(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], pos = ctx->r[4], quads = ctx->r[5];
    const int32_t count = static_cast<int32_t>(ctx->r[6]), start = static_cast<int32_t>(ctx->r[7]);
    const int32_t side = static_cast<int32_t>(ctx->r[8]);
    const uint32_t offset = ctx->r[9], angles = ctx->r[10];
    frame_enter(ctx, 48);
    const float z = G(kZ);
    wr_vec(ctx, pos, {z, z, z});
    const bool side_ok = side >= 0 && side <= 3;
    copy_guest_words(ctx, m, physics::kIdentity, 36);
    if (start >= 0 && start < count) {
        routine(ctx, kGetQuadCenterOrient, 0x438b4u,
                {quads + quad::kSize * static_cast<uint32_t>(start), side_ok ? static_cast<uint32_t>(side) : 0u, m,
                 pos});
        if (!side_ok) copy_guest_words(ctx, m, physics::kIdentity, 36);
    }
    wr_vec(ctx, pos, add(rd_vec(ctx, pos), rd_vec(ctx, offset)));
    const Vec3 a = rd_vec(ctx, angles);
    rotate_by_angle(ctx, m, a.x, game::libs::kXrot, 0x43914u);
    rotate_by_angle(ctx, m, a.y, game::libs::kYrot, 0x43944u);
    rotate_by_angle(ctx, m, a.z, game::libs::kZrot, 0x43974u);
    frame_leave(ctx, 48);
    return 0;
}

// get_quad_center_orient(q, side, M, c): the centre of the quad's corners
// and the default matrix turned about y towards the neighbour on side.
uint64_t FN_get_quad_center_orient__43664(PPCContext* ctx) {
    const uint32_t q = ctx->r[3], side = ctx->r[4], m = ctx->r[5], c = ctx->r[6];
    frame_enter(ctx, 384);
    const uint32_t mi = ctx->r[1] + 16;
    routine(ctx, kSetupMeshInfo, 0x43690u, {q, mi});
    auto p = [&](uint32_t k) { return rd_vec(ctx, mi + info::ctrl(k)); };
    const Vec3 sum = add(add(add(p(5), p(9)), p(10)), p(6));
    wr_vec(ctx, c, mul(sum, G(kKCenter)));
    copy_guest_words(ctx, m, physics::kIdentity, 36);
    const uint32_t heading = side == 1 ? 4 : side == 2 ? 9 : side == 3 ? 1 : 6;
    const Vec3 d = sub(p(heading), p(5));
    ctx->f[1] = ppc_fma_single(d.x, d.x, d.z * d.z);
    call(ctx, physics::kSqrt, 0x43750u);
    const float len = ctx->f[1];
    if (!(len < G(kKMinLen))) {
        ctx->r[3] = m;
        ctx->f[1] = d.x / len;
        ctx->f[2] = d.z / len;
        call(ctx, game::libs::kYrot, 0x43798u);
    }
    frame_leave(ctx, 384);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ascgets__435f0),
    GAME_ROW(FN_process_qmf_data__43c7c),
    GAME_ROW(FN_read_qmf_file__439e8),
    GAME_ROW(FN_set_start_pos_orient__43834),
    GAME_ROW(FN_get_quad_center_orient__43664),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
