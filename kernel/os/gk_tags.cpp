// Reading and walking guest tag lists for the item calls.
#include "kernel/os/gk_tags.h"

#include "runtime/guest_memory.h"

namespace tessel::gk {

namespace {

constexpr uint64_t kGuestEnd = 0x10000000u;  // first address outside guest memory

// Takes 64-bit addresses so that sums such as sp + 12 cannot wrap before the test. The last word
// accepted starts at 0x0FFFFFFC.
bool word_ok(uint64_t ea) { return ea >= 1 && ea + 4 <= kGuestEnd; }

}  // namespace

bool read_tag_list(PPCContext* c, uint32_t list, TagPairs& out) {
    out = TagPairs{};
    for (uint32_t i = 0; i < kMaxListPairs; ++i) {
        const uint64_t at = uint64_t{list} + 8ull * i;
        // The whole eight-byte pair must fit, even when its tag would end the list. Pairs read
        // before a failure stay in out.
        if (at + 8 > kGuestEnd) return false;
        const uint32_t tag = rd32(c, static_cast<uint32_t>(at));
        if (tag == GK_TAG_END || tag == GK_TAG_CONTINUE2) break;
        out.pairs[out.count++] = M2kTag{tag, rd32(c, static_cast<uint32_t>(at + 4))};
    }
    return true;
}

void gather_va_pairs(PPCContext* c, const uint32_t regs[7], uint32_t sp, TagPairs& out) {
    out = TagPairs{};
    if (regs[0] == 0) return;
    auto stack_word = [&](uint64_t ea, uint32_t* v) {
        if (!word_ok(ea)) return false;
        *v = rd32(c, static_cast<uint32_t>(ea));
        return true;
    };
    // Four pairs from r4..r10 and the word at sp + 8.
    for (uint32_t i = 0; i < 4; ++i) {
        // Pairs sit in regs[0..1], [2..3] and [4..5]. The fourth tag is regs[6], whose value no
        // longer fits in a register and comes from the stack.
        const uint32_t tag = regs[2 * i];
        if (tag == GK_TAG_END) return;
        uint32_t value = 0;
        if (i < 3) {
            value = regs[2 * i + 1];
        } else if (!stack_word(uint64_t{sp} + 8, &value)) {
            return;
        }
        out.pairs[out.count++] = M2kTag{tag, value};
        // The continuation pair is stored in the list as well as in the continuation fields, so a
        // consumer sees it in both.
        if (tag == GK_TAG_CONTINUE || tag == GK_TAG_CONTINUE2) {
            out.continuation = value;
            out.has_continuation = true;
            return;
        }
    }
    // Up to eight more from the stack at sp + 12.
    for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t at = uint64_t{sp} + 12 + 8ull * i;
        uint32_t tag = 0, value = 0;
        if (!stack_word(at, &tag) || tag == GK_TAG_END) return;
        // A tag whose value word cannot be read is dropped and ends the gathering.
        if (!stack_word(at + 4, &value)) return;
        out.pairs[out.count++] = M2kTag{tag, value};
        // Only 0xFFFFFFFF ends this part; 0xFFFFFFFE is kept here as an ordinary pair, unlike in
        // the register pairs above.
        if (tag == GK_TAG_CONTINUE2) {
            out.continuation = value;
            out.has_continuation = true;
            return;
        }
    }
}

WalkStep TagWalker::next(uint32_t* tag, uint32_t* value) {
    for (;;) {
        // Jumps and skipped pairs count as steps too, so a list that loops without yielding a pair
        // still reaches the limit.
        if (steps_ >= kTagWalkStepLimit) return WalkStep::StepLimit;
        ++steps_;
        if (at_ < 1 || at_ > 0x0FFFFFF8u) return WalkStep::Fault;
        const uint32_t t = rd32(c_, at_);
        const uint32_t v = rd32(c_, at_ + 4);
        // The position stays on the terminator, so another call finds the end again.
        if (t == GK_TAG_END) return WalkStep::End;
        if (follow_ && t == GK_TAG_CONTINUE) {
            at_ = v;
            continue;
        }
        // Moves on before returning, so the next call resumes at the following pair. Past the last
        // pair at 0x0FFFFFF8 that call reports Fault.
        at_ += 8;
        if (skip_ && t == GK_TAG_CONTINUE2) continue;
        *tag = t;
        *value = v;
        return WalkStep::Pair;
    }
}

bool copy_guest_name(PPCContext* c, uint32_t address, char out[GK_NAME_MAX]) {
    out[0] = '\0';
    if (address == 0) return false;
    for (uint32_t i = 0; i < GK_NAME_MAX; ++i) {
        const uint64_t ea = uint64_t{address} + i;
        if (ea >= kGuestEnd) break;
        const char ch = static_cast<char>(rd8(c, static_cast<uint32_t>(ea)));
        out[i] = ch;
        if (ch == '\0') return true;
    }
    // Clears the partial copy, so a failed call leaves an empty string. A name of 64 characters
    // with no NUL among them ends here.
    out[0] = '\0';
    return false;
}

uint32_t build_ioreq_tags(const TagPairs& in, M2kTag out[kMaxListPairs + 2]) {
    constexpr uint32_t kTagReplyPort = 10, kTagSignal = 12;
    uint32_t n = 0;
    bool has_signal = false, has_reply = false;
    for (uint32_t i = 0; i < in.count; ++i) {
        M2kTag t = in.pairs[i];
        if (t.tag == kTagSignal) {
            has_signal = true;
            if (t.value == 0) t.value = M2K_SIGNAL_IO_DEFAULT;
        }
        // A pair (10, 0) is copied through but does not count as a reply port, so the default
        // signal is still appended.
        if (t.tag == kTagReplyPort && t.value != 0) has_reply = true;
        out[n++] = t;
    }
    if (!has_signal && !has_reply) out[n++] = M2kTag{kTagSignal, M2K_SIGNAL_IO_DEFAULT};
    // With 64 input pairs, the default signal and this terminator fill entries 64 and 65, the last
    // two of out.
    out[n++] = M2kTag{GK_TAG_END, 0};
    return n;
}

}  // namespace tessel::gk
