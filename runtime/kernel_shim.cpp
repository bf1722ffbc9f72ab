// Host-native kernel-folio shims (see kernel_shim.h).
#include "runtime/kernel_shim.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/folio_loader.h"

namespace {
// Guards g_signal_bits.
std::mutex g_kernel_mutex;
// Bit n is set while signal n is allocated.
uint32_t g_signal_bits = 0;

// Null counts as empty text, and the result is at most 4095, which leaves room for the terminator
// within the cap.
size_t bounded_len(const char* s) { return s ? strnlen(s, M2_SHIM_TEXT_CAP - 1) : 0; }

M2HostNode* end_marker(M2HostList* list) { return &list->tail_marker; }
M2HostNode* list_node(M2HostList* list) { return &list->head_marker; }

bool list_empty(M2HostList* list) {
    return list->head_marker.next == end_marker(list) || list->tail_marker.prev == list_node(list);
}

// Works without a list because the markers are nodes too. The node's own links end up null, so
// unlinking it a second time changes nothing.
void unlink(M2HostNode* node) {
    if (node->prev) node->prev->next = node->next;
    if (node->next) node->next->prev = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}
}  // namespace

extern "C" {

// The first argument is ignored. The block is not cleared, a failed allocation gives null, and
// m2_FreeMem releases it.
void* m2_AllocMem(uint32_t, uint32_t size) { return std::malloc(size); }
void m2_FreeMem(void* p) { std::free(p); }

// Returns to its caller after printing, so the code behind the call goes on running.
void m2_kernel_exit(int status) {
    std::fprintf(stderr,
                 "[kernel] exit(%d) via host kernel shim, no task guard; request recorded, host process retained\n",
                 status);
}

// The clock reads as zero on each call.
void m2_SampleSystemTimeTT(uint64_t* out) {
    if (out) *out = 0;
}

// Copies the eight bytes unchanged; no unit conversion takes place.
void m2_ConvertTimerTicksToTimeVal(const uint64_t* ticks, uint64_t* out) {
    if (ticks && out) std::memcpy(out, ticks, 8);
}

void* m2_memmove(void* dst, const void* src, uint32_t count) {
    if (!dst || !src || count == 0) return dst;
    return std::memmove(dst, src, count);
}

void* m2_memset(void* dst, int value, uint32_t count) {
    if (!dst || count == 0) return dst;
    return std::memset(dst, value, count);
}

// No table is consulted: a nonzero item gets the fixed handle and zero gets 0.
uint32_t m2_LookupItem(uint32_t, uint64_t item) { return item ? M2_SHIM_HANDLE : 0; }
void* m2_AllocMemMasked(uint32_t, uint32_t, uint32_t size) { return std::malloc(size); }

// Must run before the add calls, which follow the marker links set here without checking all of
// them.
void m2_PrepList(M2HostList* list) {
    if (!list) return;
    list->head_marker.next = end_marker(list);
    list->head_marker.prev = nullptr;
    list->tail_marker.next = nullptr;
    list->tail_marker.prev = list_node(list);
    list->count = 0;
}

void m2_RemNode(M2HostNode* node) {
    if (node) unlink(node);
}

// On an empty list old_tail is the head marker, so the same assignment also makes the node the
// first one.
void m2_AddTail(M2HostList* list, M2HostNode* node) {
    if (!list || !node) return;
    M2HostNode* old_tail = list->tail_marker.prev;
    old_tail->next = node;
    node->prev = old_tail;
    node->next = end_marker(list);
    list->tail_marker.prev = node;
    ++list->count;
}

M2HostNode* m2_RemTail(M2HostList* list) {
    if (!list || list_empty(list)) return nullptr;
    // The list is not empty at this point, so the end marker's prev is a real node and not the
    // head marker.
    M2HostNode* node = list->tail_marker.prev;
    unlink(node);
    --list->count;
    return node;
}

// On an empty list old_head is the end marker, whose prev then becomes the node, so both ends are
// right without a special case.
void m2_AddHead(M2HostList* list, M2HostNode* node) {
    if (!list || !node) return;
    M2HostNode* old_head = list->head_marker.next;
    node->next = old_head;
    if (old_head) old_head->prev = node;
    list->head_marker.next = node;
    node->prev = list_node(list);
    ++list->count;
}

// Null means an empty or null list. The caller gets the node back with its links cleared.
M2HostNode* m2_RemHead(M2HostList* list) {
    if (!list || list_empty(list)) return nullptr;
    M2HostNode* node = list->head_marker.next;
    unlink(node);
    --list->count;
    return node;
}

void m2_FlushDCacheAll(void) {}

// Numbers outside 0 to 31 are ignored, since shifting a 32-bit value by them would be undefined.
void m2_FreeSignal(int signal) {
    if (signal < 0 || signal > 31) return;
    std::lock_guard<std::mutex> lock(g_kernel_mutex);
    g_signal_bits &= ~(1u << signal);
}

// Gives the wanted signal if it is free, else the lowest free one: with 0, 1 and 2 taken, asking
// for 1 returns 3. A wanted value of 32 or more simply means no preference.
int32_t m2_AllocSignal(uint32_t wanted) {
    std::lock_guard<std::mutex> lock(g_kernel_mutex);
    if (wanted < 32 && !(g_signal_bits & (1u << wanted))) {
        g_signal_bits |= 1u << wanted;
        return static_cast<int32_t>(wanted);
    }
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (!(g_signal_bits & (1u << bit))) {
            g_signal_bits |= 1u << bit;
            return static_cast<int32_t>(bit);
        }
    }
    // All 32 signals are taken.
    return -1;
}

void m2_LockSemaphore(uint32_t) {}
void m2_UnlockSemaphore(uint32_t) {}
uint32_t m2_FindItem(uint32_t, uint64_t key) { return key ? M2_SHIM_HANDLE : 0; }
int32_t m2_DeleteItem(uint32_t) { return 0; }
// Checks only that the value is at most 31; no signal is recorded or delivered.
int32_t m2_SendSignal(uint32_t, uint32_t signals) { return signals <= 31 ? 0 : -1; }
// Never blocks: all the signals asked for are reported as having arrived.
uint32_t m2_WaitSignal(uint32_t signals) { return signals; }

int m2_printf(const char* format, ...) {
    if (!format) return 0;
    va_list ap;
    va_start(ap, format);
    const int n = std::vprintf(format, ap);
    va_end(ap);
    return n;
}

void m2_PrintError(const char* who, const char* what, const char* whom, int error) {
    std::fprintf(stderr, "[kernel] clib_PrintError who=%s what=%s whom=%s err=%d\n", who ? who : "<null>",
                 what ? what : "<null>", whom ? whom : "<null>", error);
    if (error < 0) std::fprintf(stderr, "[syserr %d]\n", error);
}

void m2_PrintfSysErr(int error) { std::fprintf(stderr, "[syserr %d]\n", error); }

// Text of 4096 characters or more is reported as 4095 long, matching what the copies keep.
uint32_t m2_strlen(const char* text) { return static_cast<uint32_t>(bounded_len(text)); }

// The copies never write more than M2_SHIM_TEXT_CAP bytes: a longer source
// is cut and the destination always ends with a terminator.
char* m2_strcpy(char* dst, const char* src) {
    if (!dst) return dst;
    const size_t n = bounded_len(src);
    if (n) std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char* m2_strcat(char* dst, const char* src) {
    if (!dst) return dst;
    const size_t have = bounded_len(dst);
    size_t n = bounded_len(src);
    // Cuts the appended part to what fits: with 4000 characters present and 200 to add, 95 are
    // copied and the terminator lands in byte 4095, the last one.
    if (have + n > M2_SHIM_TEXT_CAP - 1) n = M2_SHIM_TEXT_CAP - 1 - have;
    if (n) std::memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return dst;
}

int m2_strcmp(const char* a, const char* b) {
    // Two nulls are equal, and a null sorts before any text.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return std::strncmp(a, b, M2_SHIM_TEXT_CAP);
}

// The buffer must have room for the whole cap, because its real size is not known here.
int m2_sprintf(char* buffer, const char* format, ...) {
    if (!buffer || !format) return 0;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, M2_SHIM_TEXT_CAP, format, ap);
    va_end(ap);
    if (n < 0) return n;
    // vsnprintf returns the length it wanted, so a 5000-character result is reported as the 4095
    // actually stored.
    return n < static_cast<int>(M2_SHIM_TEXT_CAP) ? n : static_cast<int>(M2_SHIM_TEXT_CAP - 1);
}

// A float holds 24 significant bits, so larger integers are rounded: 16777217 becomes 16777216.
float m2___itof(int32_t value) { return static_cast<float>(value); }
float m2___utof(uint32_t value) { return static_cast<float>(value); }

}  // extern "C"

namespace tessel {

void kernel_shim_register() {
    // The functions differ in signature but share one table type, so a caller must cast an entry
    // back to its own type before calling it.
    auto reg = [](uint32_t ordinal, auto fn) { folio_register(1, ordinal, reinterpret_cast<M2FolioEntry>(fn)); };
    reg(2, &m2_AllocMem);
    reg(3, &m2_FreeMem);
    reg(8, &m2_kernel_exit);
    reg(21, &m2_SampleSystemTimeTT);
    reg(27, &m2_ConvertTimerTicksToTimeVal);
    reg(31, &m2_memmove);
    reg(33, &m2_memset);
    reg(34, &m2_LookupItem);
    reg(35, &m2_AllocMemMasked);
    reg(37, &m2_PrepList);
    reg(40, &m2_RemNode);
    reg(42, &m2_AddTail);
    reg(43, &m2_RemTail);
    reg(44, &m2_AddHead);
    reg(45, &m2_RemHead);
    reg(136, &m2_FlushDCacheAll);
    reg(143, &m2_FreeSignal);
    reg(144, &m2_AllocSignal);
    reg(160, &m2_LockSemaphore);
    reg(161, &m2_UnlockSemaphore);
    reg(163, &m2_FindItem);
    reg(164, &m2_DeleteItem);
    reg(165, &m2_SendSignal);
    reg(166, &m2_WaitSignal);
    reg(309, &m2_printf);
    reg(310, &m2_PrintError);
    reg(311, &m2_PrintfSysErr);
    reg(312, &m2_strlen);
    reg(315, &m2_strcpy);
    reg(317, &m2_strcat);
    reg(320, &m2_strcmp);
    reg(324, &m2_sprintf);
    reg(325, &m2___itof);
    reg(326, &m2___utof);
}

}  // namespace tessel
