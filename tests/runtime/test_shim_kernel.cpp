// Host-native kernel and small-folio shims: signal allocation, host lists,
// bounded string copies, conversions and the fixed log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/kernel_shim.h"
#include "runtime/small_folio_shims.h"

namespace {

TEST(ShimSignals, AllocateFreeAndExhaust) {
    for (int s = 0; s <= 30; ++s) ASSERT_EQ(m2_AllocSignal(static_cast<uint32_t>(s)), s);
    EXPECT_EQ(m2_AllocSignal(5), 31);  // taken: the lowest free bit
    EXPECT_EQ(m2_AllocSignal(5), -1);  // all 32 taken
    m2_FreeSignal(-1);
    m2_FreeSignal(32);
    EXPECT_EQ(m2_AllocSignal(0), -1);  // nothing was freed
    m2_FreeSignal(3);
    m2_FreeSignal(9);
    EXPECT_EQ(m2_AllocSignal(40), 3);  // out of range: lowest free bit
    EXPECT_EQ(m2_AllocSignal(9), 9);
    m2_FreeSignal(31);  // the last bit frees too
    EXPECT_EQ(m2_AllocSignal(0), 31);
    m2_FreeSignal(0);  // only bit 0 is free: a taken or out-of-range request finds it
    EXPECT_EQ(m2_AllocSignal(7), 0);
    m2_FreeSignal(0);
    EXPECT_EQ(m2_AllocSignal(32), 0);
    for (int s = 0; s < 32; ++s) m2_FreeSignal(s);
    EXPECT_EQ(m2_SendSignal(0, 31), 0);
    EXPECT_EQ(m2_SendSignal(0, 32), -1);
    EXPECT_EQ(m2_WaitSignal(0x80u), 0x80u);
}

TEST(ShimLists, HeadAndTailOperations) {
    M2HostList list;
    m2_PrepList(&list);
    EXPECT_EQ(m2_RemHead(&list), nullptr);
    EXPECT_EQ(m2_RemTail(&list), nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.head_marker.prev, nullptr);
    EXPECT_EQ(list.tail_marker.next, nullptr);

    M2HostNode a{}, b{}, c{};
    m2_AddTail(&list, &a);
    m2_AddTail(&list, &b);
    EXPECT_EQ(m2_RemHead(&list), &a);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(a.prev, nullptr);
    EXPECT_EQ(list.head_marker.next, &b);  // b is head and tail
    EXPECT_EQ(list.tail_marker.prev, &b);
    EXPECT_EQ(list.count, 1u);

    m2_AddHead(&list, &c);  // c, b
    m2_AddHead(&list, &a);  // a, c, b
    EXPECT_EQ(list.count, 3u);
    m2_RemNode(&c);  // a, b (the count is the caller's business)
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.prev, &a);
    EXPECT_EQ(m2_RemTail(&list), &b);
    EXPECT_EQ(m2_RemTail(&list), &a);
    EXPECT_EQ(list.head_marker.next, &list.tail_marker);  // empty again
    EXPECT_EQ(list.tail_marker.prev, &list.head_marker);
    EXPECT_EQ(m2_RemHead(&list), nullptr);

    // AddHead on an empty list makes the node the tail too.
    m2_AddHead(&list, &c);
    EXPECT_EQ(list.tail_marker.prev, &c);
    EXPECT_EQ(m2_RemTail(&list), &c);

    // A missing list or node adds nothing and touches neither.
    M2HostNode d{};
    const uint32_t count = list.count;
    for (auto add : {&m2_AddTail, &m2_AddHead}) {
        add(&list, nullptr);
        add(nullptr, &d);
    }
    EXPECT_EQ(list.count, count);
    EXPECT_EQ(list.head_marker.next, &list.tail_marker);
    EXPECT_EQ(d.next, nullptr);
    EXPECT_EQ(d.prev, nullptr);
}

// Either marker pointing at the other means empty: a list whose two sides
// disagree (one side relinked by hand, the other still prepared) gives
// nothing from either end and keeps its count and its stray node.
TEST(ShimLists, EitherMarkerReadingEmptyMeansEmpty) {
    for (bool stray_tail : {true, false}) {
        SCOPED_TRACE(stray_tail ? "tail side points at a node" : "head side points at a node");
        M2HostList list;
        m2_PrepList(&list);
        M2HostNode x{};
        if (stray_tail) {
            list.tail_marker.prev = &x;
            x.next = &list.tail_marker;
        } else {
            list.head_marker.next = &x;
            x.prev = &list.head_marker;
        }
        EXPECT_EQ(m2_RemTail(&list), nullptr);
        EXPECT_EQ(m2_RemHead(&list), nullptr);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(stray_tail ? list.tail_marker.prev : list.head_marker.next, &x);
        EXPECT_EQ(stray_tail ? x.next : x.prev, stray_tail ? &list.tail_marker : &list.head_marker);
    }
}

TEST(ShimStrings, CopiesAreBounded) {
    const std::string longer(M2_SHIM_TEXT_CAP + 900, 'x');
    std::string dst(M2_SHIM_TEXT_CAP + 1000, '#');
    m2_strcpy(dst.data(), longer.c_str());
    EXPECT_EQ(m2_strlen(dst.c_str()), M2_SHIM_TEXT_CAP - 1);
    EXPECT_EQ(dst[M2_SHIM_TEXT_CAP - 1], '\0');
    EXPECT_EQ(dst[M2_SHIM_TEXT_CAP], '#');  // nothing written past the cap
    m2_strcat(dst.data(), "more");
    EXPECT_EQ(dst[M2_SHIM_TEXT_CAP], '#');

    char small[32];
    m2_strcpy(small, "ab");
    m2_strcat(small, "cd");
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(m2_strcmp(small, "abcd"), 0);
    EXPECT_LT(m2_strcmp("abc", "abd"), 0);
    // A missing string orders before any other.
    EXPECT_EQ(m2_strcmp(nullptr, "a"), -1);
    EXPECT_EQ(m2_strcmp("a", nullptr), 1);
    EXPECT_EQ(m2_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(m2_strlen(nullptr), 0u);

    char out[16];
    EXPECT_EQ(m2_sprintf(out, "%d-%s", 42, "z"), 4);
    EXPECT_STREQ(out, "42-z");
    std::string big(M2_SHIM_TEXT_CAP + 64, '#');
    EXPECT_EQ(m2_sprintf(big.data(), "%s", longer.c_str()), static_cast<int>(M2_SHIM_TEXT_CAP - 1));
    EXPECT_EQ(big[M2_SHIM_TEXT_CAP], '#');
    // The count is of the characters kept, at the cap's edge too.
    for (size_t length : {M2_SHIM_TEXT_CAP - 2, M2_SHIM_TEXT_CAP - 1, M2_SHIM_TEXT_CAP, M2_SHIM_TEXT_CAP + 1}) {
        const std::string text(length, 'y');
        const int want = static_cast<int>(length < M2_SHIM_TEXT_CAP ? length : M2_SHIM_TEXT_CAP - 1);
        EXPECT_EQ(m2_sprintf(big.data(), "%s", text.c_str()), want) << length;
        EXPECT_EQ(m2_strlen(big.c_str()), static_cast<uint32_t>(want)) << length;
    }
    // No buffer or no format: nothing written, nothing counted.
    out[0] = 'k';
    EXPECT_EQ(m2_sprintf(out, nullptr), 0);
    EXPECT_EQ(out[0], 'k');
    EXPECT_EQ(m2_sprintf(nullptr, "%d", 7), 0);
    EXPECT_EQ(m2_strcat(nullptr, "x"), nullptr);
    EXPECT_EQ(m2_strcpy(nullptr, "x"), nullptr);
}

TEST(ShimKernel, ConversionsAndFixedResults) {
    EXPECT_EQ(m2___itof(-3), -3.0f);
    EXPECT_EQ(m2___itof(16777217), 16777216.0f);  // rounded to single precision
    EXPECT_EQ(m2___utof(0xffffffffu), 4294967296.0f);
    EXPECT_EQ(m2_LookupItem(0, 7), M2_SHIM_HANDLE);
    EXPECT_EQ(m2_LookupItem(0, 0), 0u);
    EXPECT_EQ(m2_FindItem(0, 1), M2_SHIM_HANDLE);
    EXPECT_EQ(m2_DeleteItem(5), 0);
    uint64_t t = 99, v = 0;
    m2_SampleSystemTimeTT(&t);
    EXPECT_EQ(t, 0u);
    t = 0x1122334455667788ull;
    m2_ConvertTimerTicksToTimeVal(&t, &v);
    EXPECT_EQ(v, t);
    m2_SampleSystemTimeTT(nullptr);
    m2_ConvertTimerTicksToTimeVal(nullptr, &v);
    void* p = m2_AllocMem(0, 16);
    ASSERT_NE(p, nullptr);
    m2_memset(p, 0xab, 16);
    EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0xab);
    // One byte is a copy or a fill like any other; none leaves the bytes.
    unsigned char* b = static_cast<unsigned char*>(p);
    const unsigned char src[2] = {0x5a, 0x6b};
    EXPECT_EQ(m2_memmove(b, src, 1), p);
    EXPECT_EQ(m2_memset(b + 2, 0x11, 1), b + 2);
    EXPECT_EQ(m2_memmove(b + 4, src, 0), b + 4);
    EXPECT_EQ(m2_memset(b + 5, 0x22, 0), b + 5);
    EXPECT_EQ(m2_memset(nullptr, 0x22, 4), nullptr);
    EXPECT_EQ(m2_memmove(nullptr, src, 2), nullptr);
    EXPECT_EQ(std::vector<unsigned char>(b, b + 7),
              (std::vector<unsigned char>{0x5a, 0xab, 0x11, 0xab, 0xab, 0xab, 0xab}));
    m2_FreeMem(p);
    void* info = m2_AllocContextInfo(0, 0, 10);
    ASSERT_NE(info, nullptr);
    m2_memset(info, 0, 10);  // the whole requested size is usable
    m2_FreeContextInfo(0, info);
    EXPECT_EQ(m2_CreatePatchTemplate(nullptr), M2_SHIM_PATCH_HANDLE);
    EXPECT_EQ(m2_ParseIFF(nullptr, 0), -1);
    EXPECT_EQ(m2_SeekChunk(nullptr, 0, 0), -1);
    // The parser calls the game makes answer "nothing there" and change nothing.
    int stream = 0;
    EXPECT_EQ(m2_CreateIFFParserVA(&stream), &stream);
    EXPECT_EQ(m2_DeleteIFFParser(&stream), 0);
    EXPECT_EQ(m2_ReadChunk(&stream, nullptr, 4), 0);
    EXPECT_EQ(m2_StoreContextInfo(&stream, nullptr, 0), 0);
    EXPECT_EQ(m2_GetIFFOffset(&stream), 0);
    EXPECT_EQ(m2_GetCurrentContext(&stream), nullptr);
    EXPECT_EQ(m2_FindContextInfo(&stream, 0, 0, 0), nullptr);
}

TEST(ShimLogs, ErrorLinesAndFolioLines) {
    testing::internal::CaptureStderr();
    m2_PrintError(nullptr, nullptr, nullptr, -5);
    m2_PrintError("a", "b", "c", 2);
    m2_PrintError("a", "b", "c", 0);  // no error, so no system error line
    m2_kernel_exit(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kernel] clib_PrintError who=<null> what=<null> whom=<null> err=-5\n"
              "[syserr -5]\n"
              "[kernel] clib_PrintError who=a what=b whom=c err=2\n"
              "[kernel] clib_PrintError who=a what=b whom=c err=0\n"
              "[kernel] exit(3) via host kernel shim, no task guard; request recorded, host process retained\n");

    std::fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m2_AddViewToViewList(4, -1), 0);
    EXPECT_EQ(m2_RemoveView(4), 0);
    // printf counts what it printed; without a format it prints nothing.
    EXPECT_EQ(m2_printf("%s=%d\n", "k", 7), 4);
    EXPECT_EQ(m2_printf(nullptr), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[graphics] AddViewToViewList(view=4, list=-1)\n[graphics] RemoveView(view=4)\nk=7\n");

    int stream = 0, tags = 0;
    char want[128];
    std::snprintf(want, sizeof want, "[iff] CreateIFFParserVA(stream=%p)\n[audiopatch] CreatePatchTemplate(tags=%p)\n",
                  static_cast<void*>(&stream), static_cast<void*>(&tags));
    testing::internal::CaptureStdout();
    m2_CreateIFFParserVA(&stream);
    m2_CreatePatchTemplate(&tags);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

TEST(ShimLogs, CountedIffLogPrintsFirstSixteenThenEvery256th) {
    const int start = tessel::iff_shim_log_count();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    for (int i = start; i < 512; ++i) {
        if (i % 2) m2_FindPropChunk(nullptr, 0, 0);
        else m2_RegisterPropChunks(nullptr, nullptr);
    }
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tessel::iff_shim_log_count(), 512);
    std::string want;
    for (int n = start + 1; n <= 512; ++n) {
        if (n > 16 && n % 256 != 0) continue;
        want += std::string("[iff] ") + ((n - 1) % 2 ? "FindPropChunk" : "RegisterPropChunks") + " (#" +
                std::to_string(n) + ")\n";
    }
    EXPECT_EQ(out, want);
}

}  // namespace
