/*
 * Reads two save states and describes in text where they differ. parse splits a file into
 * registers, memory pages, an optional extra block and the pictures after it, or sets error. The
 * compare functions then run over the two parsed states and write to one shared Lines object,
 * which caps the output, so the order of the calls decides what is cut. Header bytes 4 to 7 and
 * 0x118 to 0x14f are not compared.
 */
#include "support/state_diff.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/extra_state.h"
#include "support/fixture_run.h"

namespace tessel::testbed {

namespace state_diff_parts {

// The bitmap has one bit for each page: 8192 x 8 = 65536 pages of 4096 bytes, or 256 MB. Page data
// starts at 0x150 + 0x2000 = 0x2150.
constexpr size_t kHeader = 0x150, kBitmap = 8192, kPayload = kHeader + kBitmap, kPage = 4096, kPages = 65536;

// Reads at any alignment and without a bounds check, so callers check the size first. The bytes
// are taken in host order, which is little-endian only on a little-endian host.
uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// pages points into bytes, with null for a page the file leaves out. A copied State would still
// point into its source's buffer, and changing bytes would leave the pointers dangling, so neither
// should be done.
struct State {
    std::string regs, extra, pictures;
    std::vector<const char*> pages = std::vector<const char*>(kPages, nullptr);
    std::string bytes;
    std::string error;
};

State parse(const std::filesystem::path& file) {
    State s;
    s.bytes = slurp(file);
    const std::string& b = s.bytes;
    if (b.size() < kPayload || le32(b, 0) != 0x4D325356u) {
        s.error = "is no save state (" + std::to_string(b.size()) + " bytes)";
        return s;
    }
    // 0x110 bytes are 68 words: 32 for r, 32 for f and 4 special registers, the order in which
    // registers() names them.
    s.regs = b.substr(8, 0x118 - 8);
    size_t at = kPayload;
    for (size_t i = 0; i < kPages; ++i) {
        // Bits run from the lowest up, so page 10 is bit 2 of byte 1. An absent page takes no room
        // in the payload, hence at advances only for set bits.
        if (!((uint8_t(b[kHeader + i / 8]) >> (i % 8)) & 1)) continue;
        if (at + kPage > b.size()) {
            s.error = "has a short payload";
            return s;
        }
        s.pages[i] = b.data() + at;
        at += kPage;
    }
    if (at + 20 <= b.size() && le32(b, at) == M2_EXTRA_STATE_MAGIC) {
        // The fixed size is the word at +8 and the heap record count the word at +16; whatever
        // follows the records is the pictures section. Without the magic, both extra and pictures
        // stay empty.
        const size_t end = at + size_t{le32(b, at + 8)} + size_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * le32(b, at + 16);
        s.extra = b.substr(at, end - at);
        if (end < b.size()) s.pictures = b.substr(end);
    }
    return s;
}

// The extra block's fixed part, field by field: name, offset, size and the
// size of one element (one task slot, port, message...).
struct Field {
    const char* name;
    size_t offset, size, element;
};
#define TESSEL_FIELD(f, e) {#f, offsetof(GuestExtraState, f), sizeof(GuestExtraState::f), e}
// element must divide the field's size, or the last comparison would read past the field. A struct
// member without an entry here goes unreported.
const Field kFields[] = {
    TESSEL_FIELD(heap_high_water, 4), TESSEL_FIELD(heap_record_count, 4), TESSEL_FIELD(heap_page_map, 1),
    TESSEL_FIELD(small_msg_generation, 4), TESSEL_FIELD(item_generation, 4), TESSEL_FIELD(te_write_pointer, 4),
    TESSEL_FIELD(te_read_pointer, 4), TESSEL_FIELD(dspp_frame_counter, 4), TESSEL_FIELD(mixer_graph_words, 4),
    TESSEL_FIELD(kernel_item_generation, 4), TESSEL_FIELD(host_allocated_signals, 4),
    TESSEL_FIELD(host_pending_signals, 4), TESSEL_FIELD(buffered_msg_flags, 4), TESSEL_FIELD(item_in_use, 4),
    TESSEL_FIELD(item_generation_of, 4), TESSEL_FIELD(item_content_type, 4), TESSEL_FIELD(item_name_word, 4),
    TESSEL_FIELD(small_msg_in_use, 4), TESSEL_FIELD(small_msg_generation_of, 4), TESSEL_FIELD(task_in_use, 4),
    TESSEL_FIELD(task_guest_entry, 4), TESSEL_FIELD(task_pc, 4), TESSEL_FIELD(task_context_saved, 4),
    TESSEL_FIELD(task_gpr, 128), TESSEL_FIELD(task_fpr, 128), TESSEL_FIELD(task_spr, 16),
    TESSEL_FIELD(ports, sizeof(KernelPort)), TESSEL_FIELD(messages, sizeof(KernelMessage)),
    TESSEL_FIELD(ioreqs, sizeof(KernelIoRequest)), TESSEL_FIELD(slot_generation, 4), TESSEL_FIELD(slot_in_use, 4),
    TESSEL_FIELD(slot_state, 4), TESSEL_FIELD(slot_priority, 4), TESSEL_FIELD(slot_allocated_signals, 4),
    TESSEL_FIELD(slot_pending_signals, 4), TESSEL_FIELD(slot_entry_argument, 4), TESSEL_FIELD(slot_exit_status, 4),
    TESSEL_FIELD(slot_exit_notify_port, 4), TESSEL_FIELD(slot_exit_notify_word, 4),
    TESSEL_FIELD(semaphores, sizeof(KernelSemaphore)), TESSEL_FIELD(io_completion_sequence, 8),
    TESSEL_FIELD(vbl_count, 8), TESSEL_FIELD(time_base_offset_ticks, 8),
};
#undef TESSEL_FIELD

std::string hex(const char* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps a signed char such as 0xff from widening to a negative int, which would
        // print more than two digits.
        std::snprintf(buf, sizeof buf, "%02x", uint8_t(p[i]));
        s += buf;
    }
    return s;
}

class Lines {
public:
    explicit Lines(size_t max) : max_(max) {}
    void add(const std::string& line) {
        // count_ goes on past the limit, so the dots are written once: with max_ 2, five lines
        // give two lines and one "...".
        if (++count_ <= max_) text_ += line + "\n";
        else if (count_ == max_ + 1) text_ += "...\n";
    }
    std::string text() const { return text_; }

private:
    size_t max_, count_ = 0;
    std::string text_;
};

void registers(const State& a, const State& b, Lines& out) {
    static const char* const kSpr[4] = {"cr", "lr", "ctr", "xer"};
    for (size_t i = 0; i < a.regs.size() / 4; ++i) {
        const uint32_t x = le32(a.regs, i * 4), y = le32(b.regs, i * 4);
        if (x == y) continue;
        char line[80];
        // Word 33 becomes f1 and word 65 lr. The f words are compared and printed as raw bits, not
        // as numbers.
        const std::string name = i < 32 ? "r" + std::to_string(i) : i < 64 ? "f" + std::to_string(i - 32) : kSpr[i - 64];
        std::snprintf(line, sizeof line, "register %s: %#x vs %#x", name.c_str(), x, y);
        out.add(line);
    }
}

void memory(const State& a, const State& b, Lines& out) {
    // Compared in place of an absent page, so a page left out of one file equals a page of zeros
    // stored in the other.
    static const char kZero[kPage] = {};
    std::vector<size_t> differing;
    for (size_t i = 0; i < kPages; ++i)
        if (std::memcmp(a.pages[i] ? a.pages[i] : kZero, b.pages[i] ? b.pages[i] : kZero, kPage) != 0)
            differing.push_back(i);
    if (!differing.empty()) out.add("memory: " + std::to_string(differing.size()) + " pages differ");
    for (size_t i : differing) {
        const char* x = a.pages[i] ? a.pages[i] : kZero;
        const char* y = b.pages[i] ? b.pages[i] : kZero;
        size_t first = 0, bytes = 0;
        // Runs downwards so that first ends at the lowest differing offset. If that is 4092, n
        // below is 4, which keeps the hex dump inside the page.
        for (size_t j = kPage; j-- > 0;)
            if (x[j] != y[j]) ++bytes, first = j;
        const size_t n = std::min<size_t>(8, kPage - first);
        char line[160];
        std::snprintf(line, sizeof line, "memory %#zx: %zu bytes differ in its page, %s vs %s", i * kPage + first,
                      bytes, hex(x + first, n).c_str(), hex(y + first, n).c_str());
        out.add(line);
    }
}

void extra_block(const State& a, const State& b, Lines& out) {
    if (a.extra.empty() != b.extra.empty()) {
        out.add(a.extra.empty() ? "extra block: only in the second" : "extra block: only in the first");
        return;
    }
    // The field offsets and the substr calls below need the whole fixed part on both sides.
    if (a.extra.size() < M2_EXTRA_STATE_FIXED_SIZE || b.extra.size() < M2_EXTRA_STATE_FIXED_SIZE) return;
    for (const Field& f : kFields) {
        for (size_t e = 0; e < f.size; e += f.element) {
            const char* x = a.extra.data() + f.offset + e;
            const char* y = b.extra.data() + f.offset + e;
            if (std::memcmp(x, y, f.element) == 0) continue;
            // The scan needs no bound, since memcmp has just found a difference. For task_gpr,
            // with elements of 128 bytes, a first difference at byte 132 of the field is reported
            // as task_gpr[1] from byte 4.
            size_t at = 0;
            while (x[at] == y[at]) ++at;
            const size_t n = std::min<size_t>(8, f.element - at);
            char line[200];
            std::snprintf(line, sizeof line, "extra %s[%zu] from byte %zu: %s vs %s", f.name, e / f.element, at,
                          hex(x + at, n).c_str(), hex(y + at, n).c_str());
            out.add(line);
        }
    }
    const std::string ra = a.extra.substr(M2_EXTRA_STATE_FIXED_SIZE), rb = b.extra.substr(M2_EXTRA_STATE_FIXED_SIZE);
    if (ra.size() != rb.size())
        out.add("heap records: " + std::to_string(ra.size() / M2_EXTRA_STATE_HEAP_RECORD_SIZE) + " vs " +
                std::to_string(rb.size() / M2_EXTRA_STATE_HEAP_RECORD_SIZE));
    // Records are matched by position and only as far as the shorter list goes, so one record
    // inserted early can make all later ones differ.
    for (size_t at = 0; at + M2_EXTRA_STATE_HEAP_RECORD_SIZE <= std::min(ra.size(), rb.size());
         at += M2_EXTRA_STATE_HEAP_RECORD_SIZE)
        if (ra.compare(at, M2_EXTRA_STATE_HEAP_RECORD_SIZE, rb, at, M2_EXTRA_STATE_HEAP_RECORD_SIZE) != 0)
            out.add("heap record " + std::to_string(at / M2_EXTRA_STATE_HEAP_RECORD_SIZE) + ": " +
                    hex(ra.data() + at, M2_EXTRA_STATE_HEAP_RECORD_SIZE) + " vs " +
                    hex(rb.data() + at, M2_EXTRA_STATE_HEAP_RECORD_SIZE));
}

}  // namespace state_diff_parts
using namespace state_diff_parts;

// The result is also empty when the file fails to parse, so it does not tell an error from an
// absent section.
std::string state_pictures_section(const std::filesystem::path& state) { return parse(state).pictures; }

std::string state_difference(const std::filesystem::path& a, const std::filesystem::path& b, size_t max_lines) {
    const State x = parse(a), y = parse(b);
    // A failed parse leaves its State partly filled, so nothing is compared; if both files fail,
    // both errors are returned.
    if (!x.error.empty() || !y.error.empty())
        return (x.error.empty() ? "" : a.string() + " " + x.error + "\n") +
               (y.error.empty() ? "" : b.string() + " " + y.error + "\n");
    Lines out(max_lines);
    // The few records first, then the pages, which can be many.
    registers(x, y, out);
    extra_block(x, y, out);
    if (x.pictures != y.pictures)
        out.add("pictures: " + std::to_string(x.pictures.size()) + " vs " + std::to_string(y.pictures.size()) +
                " bytes, " + (x.pictures.size() == y.pictures.size() ? "other content" : "other sizes"));
    memory(x, y, out);
    return out.text();
}

}  // namespace tessel::testbed
