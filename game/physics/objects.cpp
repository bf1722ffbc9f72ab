// Simulation objects and their trees: creation with the identity pose,
// force-connection lists kept in the order they were added, deletion of an
// object or a whole subtree, the inverse mass properties, universe poses
// from relative ones, time steps spread down a sibling list, and the
// save-buffer copies of a subtree (sized, laid out in one block, refreshed).
#include "game/libs/libs.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

constexpr uint32_t kLineNode = 32, kLineData = 41, kLineObject = 77;
constexpr uint32_t kLineNodeNoData = 43, kLineFreeData = 123, kLineFreeNode = 124, kLineFreeObject = 127;

uint32_t alloc(PPCContext* ctx, uint32_t size, uint32_t line, uint32_t site) {
    return routine(ctx, kMallocDebug, site, {size, kObjectSource, line});
}
void release(PPCContext* ctx, uint32_t block, uint32_t line, uint32_t site) {
    routine(ctx, kFreeDebug, site, {block, kObjectSource, line});
}
void clear(PPCContext* ctx, uint32_t at, uint32_t size, uint32_t site) { kernel(ctx, kMemSet, site, {at, 0, size}); }

uint32_t last_node(PPCContext* ctx, uint32_t node) {
    while (rd32(ctx, node + fcon::kNext) != 0) node = rd32(ctx, node + fcon::kNext);
    return node;
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// get_object(parent): a cleared object with the identity orientations,
// period and phase 1, pushed at the head of the parent's children.
uint64_t FN_get_object__3ed58(PPCContext* ctx) {
    const uint32_t parent = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t o = alloc(ctx, obj::kSize, kLineObject, 0x3ed74u);
        if (o == 0) return 0;
        clear(ctx, o, obj::kSize, 0x3ed8cu);
        copy_guest_words(ctx, o + obj::kRelOrient, kIdentity, 36);
        copy_guest_words(ctx, o + obj::kUnivOrient, kIdentity, 36);
        copy_guest_words(ctx, o + obj::kInvInertia, kIdentity, 36);
        wr32(ctx, o + obj::kStepPeriod, 1);
        wr32(ctx, o + obj::kStepPhase, 1);
        wr32(ctx, o + obj::kHalted, 0);
        wr32(ctx, o + obj::kDt, rd32(ctx, kSmall));
        if (parent != 0) {
            const uint32_t first = rd32(ctx, parent + obj::kFirstChild);
            wr32(ctx, o + obj::kParent, parent);
            wr32(ctx, o + obj::kNextSibling, first);
            wr32(ctx, o + obj::kPrevSibling, 0);
            if (first != 0) wr32(ctx, first + obj::kPrevSibling, o);
            wr32(ctx, parent + obj::kFirstChild, o);
            const uint32_t world = rd32(ctx, parent + obj::kWorld);
            wr32(ctx, o + obj::kWorld, world);
            if (world != 0) wr32(ctx, o + obj::kDt, rd32(ctx, parent + obj::kDt));
        }
        return o;
    });
    return 0;
}

// add_fconlist(owner, size): a cleared node with a cleared data block of
// size bytes (none for 0), appended at the tail of the owner's list.
uint64_t FN_add_fconlist__3ec44(PPCContext* ctx) {
    const uint32_t owner = ctx->r[3], size = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t node = alloc(ctx, fcon::kSize, kLineNode, 0x3ec60u);
        if (node == 0) return 0;
        clear(ctx, node, fcon::kSize, 0x3ec7cu);
        if (size != 0) {
            const uint32_t data = alloc(ctx, size, kLineData, 0x3ec94u);
            if (data == 0) {
                release(ctx, node, kLineNodeNoData, 0x3eca8u);
                return 0;
            }
            clear(ctx, data, size, 0x3ecc0u);
            wr32(ctx, node + fcon::kData, data);
            wr32(ctx, node + fcon::kDataSize, size);
        }
        if (owner != 0) {
            const uint32_t head = rd32(ctx, owner + obj::kFconList);
            if (head == 0)
                wr32(ctx, owner + obj::kFconList, node);
            else
                wr32(ctx, last_node(ctx, head) + fcon::kNext, node);
            wr32(ctx, node + fcon::kNext, 0);
        }
        return node;
    });
    return 0;
}

// delete_object(O): frees its connections, their data blocks and O; the
// tree links are left to cleanup_tree.
uint64_t FN_delete_object__3eec4(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    frame_enter(ctx, 32);
    for (uint32_t n = rd32(ctx, o + obj::kFconList); n != 0;) {
        const uint32_t next = rd32(ctx, n + fcon::kNext);
        const uint32_t data = rd32(ctx, n + fcon::kData);
        if (data != 0) release(ctx, data, kLineFreeData, 0x3ef04u);
        release(ctx, n, kLineFreeNode, 0x3ef18u);
        n = next;
    }
    release(ctx, o, kLineFreeObject, 0x3ef34u);
    frame_leave(ctx, 32);
    return 0;
}

// cleanup_tree(O): deletes O's subtree, unlinks O from its siblings and
// parent, then deletes O.
uint64_t FN_cleanup_tree__3f38c(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    frame_enter(ctx, 32);
    for (uint32_t c = rd32(ctx, o + obj::kFirstChild); c != 0;) {
        const uint32_t next = rd32(ctx, c + obj::kNextSibling);
        routine(ctx, kCleanupTree, 0x3f3b0u, {c});
        c = next;
    }
    const uint32_t prev = rd32(ctx, o + obj::kPrevSibling), next = rd32(ctx, o + obj::kNextSibling);
    const uint32_t parent = rd32(ctx, o + obj::kParent);
    if (prev != 0) wr32(ctx, prev + obj::kNextSibling, next);
    if (next != 0) wr32(ctx, next + obj::kPrevSibling, prev);
    if (parent != 0 && rd32(ctx, parent + obj::kFirstChild) == o) wr32(ctx, parent + obj::kFirstChild, next);
    routine(ctx, kDeleteObject, 0x3f41cu, {o});
    frame_leave(ctx, 32);
    return 0;
}

// init_newton(world): the world's root object, named and marked as root;
// the program ends when it cannot be made.
uint64_t FN_init_newton__3f2dc(PPCContext* ctx) {
    const uint32_t world = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t root = routine(ctx, kGetObject, 0x3f2f0u, {0});
    wr32(ctx, world + 0, root);
    if (root == 0) routine(ctx, kPunt, 0x3f304u, {kNoRootMessage});
    wr32(ctx, root + obj::kWorld, world);
    wr32(ctx, root + obj::kIsRoot, 1);
    wr32(ctx, root + obj::kDt, rd32(ctx, world + 16));
    kernel(ctx, kStrcpy, 0x3f33cu, {root + obj::kName, kRootName});
    frame_leave(ctx, 32);
    return 0;
}

// calc_derived_values(O): the inverse mass and the inverse inertia's
// diagonal, four divisions in that order.
uint64_t FN_calc_derived_values__3f350(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    const float k = G(kOne);
    wr_f32(ctx, o + obj::kInvMass, k / rd_f32(ctx, o + obj::kMass));
    wr_f32(ctx, o + obj::kInvInertia, k / rd_f32(ctx, o + obj::kInertia));
    wr_f32(ctx, o + obj::kInvInertia + 16, k / rd_f32(ctx, o + obj::kInertia + 16));
    wr_f32(ctx, o + obj::kInvInertia + 32, k / rd_f32(ctx, o + obj::kInertia + 32));
    return 0;
}

// set_univ_pos_orient(O): the universe pose from the pose relative to the
// parent; velocities are not touched.
uint64_t FN_set_univ_pos_orient__3fa08(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    const uint32_t parent = rd32(ctx, o + obj::kParent);
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t d = frame + 8;
        routine(ctx, kTranspMulMat, 0x3fa2cu, {o + obj::kRelOrient, parent + obj::kUnivOrient, o + obj::kUnivOrient});
        routine(ctx, game::libs::kTransposedTimesVector, 0x3fa40u, {d, o + obj::kRelPos, parent + obj::kUnivOrient});
        const Vec3 p = rd_vec(ctx, parent + obj::kUnivPos), v = rd_vec(ctx, d);
        wr_vec(ctx, o + obj::kUnivPos, {p.x + v.x, p.y + v.y, p.z + v.z});
        return ctx->r[3];
    });
    return 0;
}

// set_subtree_univ_pos_orient(O): every object of the sibling list from O
// and its subtree, parents before children.
uint64_t FN_set_subtree_univ_pos_orient__3fa8c(PPCContext* ctx) {
    uint32_t s = ctx->r[3];
    frame_enter(ctx, 32);
    for (; s != 0; s = rd32(ctx, s + obj::kNextSibling)) {
        routine(ctx, kSetUnivPosOrient, 0x3faacu, {s});
        const uint32_t child = rd32(ctx, s + obj::kFirstChild);
        if (child != 0) routine(ctx, kSetSubtreeUnivPosOrient, 0x3fac0u, {child});
    }
    frame_leave(ctx, 32);
    return 0;
}

// set_subtree_obj_dt(O): each sibling's dt = its base dt times its period;
// the children's poses are refreshed, their dt left alone.
uint64_t FN_set_subtree_obj_dt__3fae0(PPCContext* ctx) {
    uint32_t s = ctx->r[3];
    frame_enter(ctx, 32);
    for (; s != 0; s = rd32(ctx, s + obj::kNextSibling)) {
        const float f = guest_itof(ctx, static_cast<int32_t>(rd32(ctx, s + obj::kStepPeriod)), 0x3fb0cu);
        const uint32_t parent = rd32(ctx, s + obj::kParent);
        const float base = parent != 0 ? rd_f32(ctx, parent + obj::kDt) : rd_f32(ctx, rd32(ctx, s + obj::kWorld) + 16);
        wr_f32(ctx, s + obj::kDt, base * f);
        const uint32_t child = rd32(ctx, s + obj::kFirstChild);
        if (child != 0) routine(ctx, kSetSubtreeUnivPosOrient, 0x3fb4cu, {child});
    }
    frame_leave(ctx, 32);
    return 0;
}

// zero_forces(O): clears the accumulators of every object not at the last
// phase of its period and not halted, with their subtrees.
uint64_t FN_zero_forces__3f42c(PPCContext* ctx) {
    uint32_t s = ctx->r[3];
    frame_enter(ctx, 32);
    for (; s != 0; s = rd32(ctx, s + obj::kNextSibling)) {
        const int32_t phase = static_cast<int32_t>(rd32(ctx, s + obj::kStepPhase));
        const int32_t period = static_cast<int32_t>(rd32(ctx, s + obj::kStepPeriod));
        if (!(phase < period) || rd32(ctx, s + obj::kHalted) != 0) continue;
        if (rd32(ctx, s + obj::kIsRoot) == 0) {
            clear(ctx, s + obj::kForce, 12, 0x3f470u);
            clear(ctx, s + obj::kTorque, 12, 0x3f484u);
        }
        const uint32_t child = rd32(ctx, s + obj::kFirstChild);
        if (child != 0) routine(ctx, kZeroForces, 0x3f4a0u, {child});
    }
    frame_leave(ctx, 32);
    return 0;
}

// calculate_simobj_hierarchy_size(O): bytes of a duplicate of O's subtree.
uint64_t FN_calculate_simobj_hierarchy_size__3f0d8(PPCContext* ctx) {
    const uint32_t o = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        uint32_t size = obj::kSize;
        for (uint32_t n = rd32(ctx, o + obj::kFconList); n != 0; n = rd32(ctx, n + fcon::kNext))
            size += fcon::kSize + rd32(ctx, n + fcon::kDataSize);
        for (uint32_t c = rd32(ctx, o + obj::kFirstChild); c != 0; c = rd32(ctx, c + obj::kNextSibling))
            size += routine(ctx, kHierarchySize, 0x3f13cu, {c});
        return size;
    });
    return 0;
}

// duplicate_simobj_hierarchy(S, P, M): lays a zeroed copy of S's subtree
// (objects, child order, nodes, data-block room) out in memory from M,
// hanging it at the tail of P's children; returns the first byte after it.
uint64_t FN_duplicate_simobj_hierarchy__3f164(PPCContext* ctx) {
    const uint32_t src = ctx->r[3], parent = ctx->r[4], mem = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t d = mem;
        uint32_t free = mem + obj::kSize;
        clear(ctx, d, obj::kSize, 0x3f18cu);
        if (parent != 0) {
            wr32(ctx, d + obj::kParent, parent);
            const uint32_t first = rd32(ctx, parent + obj::kFirstChild);
            if (first == 0) {
                wr32(ctx, parent + obj::kFirstChild, d);
            } else {
                uint32_t last = first;
                while (rd32(ctx, last + obj::kNextSibling) != 0) last = rd32(ctx, last + obj::kNextSibling);
                wr32(ctx, last + obj::kNextSibling, d);
                wr32(ctx, d + obj::kPrevSibling, last);
            }
            wr32(ctx, d + obj::kNextSibling, 0);
            const uint32_t world = rd32(ctx, parent + obj::kWorld);
            wr32(ctx, d + obj::kWorld, world);
            if (world != 0) wr32(ctx, d + obj::kDt, rd32(ctx, parent + obj::kDt));
        }
        uint32_t tail = 0;
        for (uint32_t n = rd32(ctx, src + obj::kFconList); n != 0; n = rd32(ctx, n + fcon::kNext)) {
            const uint32_t q = free;
            free += fcon::kSize;
            clear(ctx, q, fcon::kSize, 0x3f228u);
            const uint32_t size = rd32(ctx, n + fcon::kDataSize);
            if (size != 0) {
                wr32(ctx, q + fcon::kDataSize, size);
                wr32(ctx, q + fcon::kData, free);
                free += size;
            }
            if (tail == 0)
                wr32(ctx, d + obj::kFconList, q);
            else
                wr32(ctx, tail + fcon::kNext, q);
            wr32(ctx, q + fcon::kNext, 0);
            tail = q;
        }
        for (uint32_t c = rd32(ctx, src + obj::kFirstChild); c != 0; c = rd32(ctx, c + obj::kNextSibling))
            free = routine(ctx, kDuplicateHierarchy, 0x3f2acu, {c, d, free});
        return free;
    });
    return 0;
}

// copy_simobj_hierarchy(S, D): copies S's subtree over D's, keeping D's
// links and data-block addresses; 1 when the shapes matched, 0 at the
// first mismatch (what was copied before it stays).
uint64_t FN_copy_simobj_hierarchy__3ef50(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], d = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t) -> uint32_t {
        constexpr uint32_t kKept[] = {obj::kParent, obj::kFirstChild, obj::kPrevSibling, obj::kNextSibling,
                                      obj::kFconList};
        uint32_t kept[5];
        for (int i = 0; i < 5; ++i) kept[i] = rd32(ctx, d + kKept[i]);
        copy_guest_words(ctx, d, s, obj::kSize);
        for (int i = 0; i < 5; ++i) wr32(ctx, d + kKept[i], kept[i]);
        uint32_t q = rd32(ctx, d + obj::kFconList);
        for (uint32_t n = rd32(ctx, s + obj::kFconList); n != 0; n = rd32(ctx, n + fcon::kNext)) {
            if (q == 0) return 0;
            const uint32_t size = rd32(ctx, n + fcon::kDataSize);
            if (size != rd32(ctx, q + fcon::kDataSize)) return 0;
            const uint32_t q_next = rd32(ctx, q + fcon::kNext), q_data = rd32(ctx, q + fcon::kData);
            copy_guest_words(ctx, q, n, fcon::kSize);
            wr32(ctx, q + fcon::kNext, q_next);
            wr32(ctx, q + fcon::kData, q_data);
            const uint32_t n_data = rd32(ctx, n + fcon::kData);
            if (n_data != 0) {
                if (q_data == 0) return 0;
                kernel(ctx, kMemMove, 0x3f048u, {q_data, n_data, size});
            }
            q = q_next;
        }
        uint32_t e = rd32(ctx, d + obj::kFirstChild);
        uint32_t c = rd32(ctx, s + obj::kFirstChild);
        if (c == 0) return 1;
        if (e == 0) return 0;
        for (; c != 0; c = rd32(ctx, c + obj::kNextSibling)) {
            if (e == 0) return 0;
            const uint32_t e_next = rd32(ctx, e + obj::kNextSibling);
            if (routine(ctx, kCopyHierarchy, 0x3f0a4u, {c, e}) == 0) return 0;
            e = e_next;
        }
        return 1;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_get_object__3ed58),
    GAME_ROW(FN_add_fconlist__3ec44),
    GAME_ROW(FN_delete_object__3eec4),
    GAME_ROW(FN_cleanup_tree__3f38c),
    GAME_ROW(FN_init_newton__3f2dc),
    GAME_ROW(FN_calc_derived_values__3f350),
    GAME_ROW(FN_set_univ_pos_orient__3fa08),
    GAME_ROW(FN_set_subtree_univ_pos_orient__3fa8c),
    GAME_ROW(FN_set_subtree_obj_dt__3fae0),
    GAME_ROW(FN_zero_forces__3f42c),
    GAME_ROW(FN_calculate_simobj_hierarchy_size__3f0d8),
    GAME_ROW(FN_duplicate_simobj_hierarchy__3f164),
    GAME_ROW(FN_copy_simobj_hierarchy__3ef50),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
