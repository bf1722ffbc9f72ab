// Tag lists of the item calls: reading a guest tag list, gathering the
// register and stack pairs of CreateItemVA, walking continuation lists with
// a step guard, copying item names, and the IO-request tag rewrite. Also the
// services of the graphics, font and MPEG code that creating and deleting
// items use; the audio folio's are declared in its own header.
#pragma once

#include <cstdint>

#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"

// Tags with a fixed role in every list.
constexpr uint32_t GK_TAG_END = 0;
constexpr uint32_t GK_TAG_NAME = 1;
constexpr uint32_t GK_TAG_CONTINUE = 0xFFFFFFFEu;   // value: address of a further list
constexpr uint32_t GK_TAG_CONTINUE2 = 0xFFFFFFFFu;  // ends a read; skipped by walkers

constexpr uint32_t GK_NAME_MAX = 64;

namespace tessel::gk {

// At most this many pairs in any one gathered or read list.
constexpr uint32_t kMaxListPairs = 64;
// A walk that follows continuations stops after this many steps, so a list
// that continues into itself cannot hold the caller forever.
constexpr uint32_t kTagWalkStepLimit = 4096;

struct TagPairs {
    M2kTag pairs[kMaxListPairs];
    uint32_t count = 0;
    // Value of the continuation pair that ended the gathering, 0 for none.
    uint32_t continuation = 0;
    bool has_continuation = false;
};

// CreateItem's read: pairs until tag 0 or 0xFFFFFFFF (neither counted),
// at most 64. False when the list runs past the end of guest memory.
bool read_tag_list(PPCContext* c, uint32_t list, TagPairs& out);

// CreateItemVA's gathering from r4..r10 and the guest stack at sp.
void gather_va_pairs(PPCContext* c, const uint32_t regs[7], uint32_t sp, TagPairs& out);

// A walk over a guest tag list.
enum class WalkStep { Pair, End, Fault, StepLimit };
class TagWalker {
public:
    // follow: 0xFFFFFFFE continues at its value; skip: 0xFFFFFFFF is passed over.
    TagWalker(PPCContext* c, uint32_t list, bool follow, bool skip)
        : c_(c), at_(list), follow_(follow), skip_(skip) {}
    // The next pair of the list (Pair), its end (End: tag 0), an address
    // outside 1..0x0FFFFFF8 (Fault) or the step guard (StepLimit).
    WalkStep next(uint32_t* tag, uint32_t* value);
    uint32_t steps() const { return steps_; }

private:
    PPCContext* c_;
    uint32_t at_;
    bool follow_;
    bool skip_;
    uint32_t steps_ = 0;
};

// Copies a NUL-terminated guest string of at most 64 bytes (terminator
// included) into out; false when it leaves guest memory or has no NUL.
bool copy_guest_name(PPCContext* c, uint32_t address, char out[GK_NAME_MAX]);

// The IO-request list CreateItemVA hands the kernel: the pairs with a
// (12, 0) made (12, 8), a (12, 8) appended when neither a tag 12 nor a
// tag 10 with a non-zero value is present, and tag 0 at the end. Returns the
// number of entries written, terminator included (out holds 66).
uint32_t build_ioreq_tags(const TagPairs& in, M2kTag out[kMaxListPairs + 2]);

}  // namespace tessel::gk

extern "C" {

// ---- item creation and deletion ------------------------------------------------
uint32_t gk_CreateItem(uint32_t content_type, uint32_t tag_list);
uint32_t gk_CreateItemVA(uint32_t content_type, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                         uint32_t r9, uint32_t r10);
uint32_t gk_DeleteItem(uint32_t item);

// ---- services of the graphics, display, font and MPEG code -----------------------
void gk_notify_graphics_state(uint32_t a, uint32_t b, uint32_t c);
void m2_font_release_item(Item item);
// Under the MPEG lock: drops a request from the pending MPEG read and write lists.
void gk_mpeg_forget_ioreq(Item request);
int gk_mpeg_trace_enabled(void);

}  // extern "C"
