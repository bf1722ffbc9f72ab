// The UTF texture file reader: reads a whole file into one buffer, indexes
// its chunks, and turns them into the texture's records (header and level
// block, palette, attribute lists, load rectangle, compression record) and
// load lists; then the buffer goes.
//
// Texture files are outside data. Before a size is used the reader checks
// that the form and every chunk (large-size markers included) lie inside
// the file, and that each chunk holds the fixed part it is read for; a
// file failing a check gets a message and -1, and its buffer is released.
// A missing or misframed file is a failure like the others, returned to
// the caller rather than ending the task.
#include <cstdio>

#include "game/libs/libs.h"
#include "game/twod/twod.h"

namespace tessel::game::twod {
namespace {

// Chunk identifiers.
constexpr uint32_t kLargeSize = 0xFFFFFFFEu;
struct ChunkSlot {
    uint32_t id, field;
};
constexpr ChunkSlot kChunkSlots[] = {
    {iff::kM2TX, chunks::kM2TX}, {iff::kM2PI, chunks::kM2PI}, {iff::kM2TD, chunks::kM2TD}, {iff::kM2TA, chunks::kM2TA},
    {iff::kM2DB, chunks::kM2DB}, {iff::kM2CI, chunks::kM2CI}, {iff::kM2LR, chunks::kM2LR},
};

// Fixed parts of the chunks that are read.
constexpr uint32_t kM2TXBytes = 15, kM2PIBytes = 8, kM2LRBytes = 20, kM2CIBytes = 24;

// Routines of the reader.
constexpr uint32_t kParseFile = kTextBase + 0x4f678u;
constexpr uint32_t kParseChunk = kTextBase + 0x4ec28u;
constexpr uint32_t kProcessChunks = kTextBase + 0x4f520u;
constexpr uint32_t kProcessTexture = kTextBase + 0x4f134u;
constexpr uint32_t kProcessPip = kTextBase + 0x4f434u;
constexpr uint32_t kProcessTab = kTextBase + 0x4f04cu;
constexpr uint32_t kProcessDab = kTextBase + 0x4f0c0u;
constexpr uint32_t kProcessLoadRect = kTextBase + 0x4ef14u;
constexpr uint32_t kProcessDci = kTextBase + 0x4ee0cu;

// Messages of the game image.
constexpr uint32_t kFmtNoFile = 0x14fb95u, kFmtNotForm = 0x14f9dcu, kFmtNotTxtr = 0x14fa00u,
                   kFmtNoBufferMemory = 0x14fbc7u, kFmtShortRead = 0x14fc12u, kFmtNoHeaderChunk = 0x14faabu,
                   kFmtNoHeaderMemory = 0x14fac2u, kFmtLevelCounts = 0x14fae6u, kFmtNoLevelMemory = 0x14fb16u,
                   kFmtNoLoadMemory = 0x14fa7bu, kFmtRectCount = 0x14fa45u, kFmtNoPipMemory = 0x14fb46u,
                   kFmtNoPaletteMemory = 0x14fb73u, kFmtNoLoadRecord = 0x14fa27u;
// The source-file name string the debug allocator records for the buffer.
constexpr uint32_t kReaderFile = 0x14fbbcu;
using libs::kSizeTracked;

// Filesystem folio: raw files.
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kGetRawFileInfo;

constexpr uint32_t kFrame = 96;
constexpr uint32_t kFrameIndex = 16;  // a UtfChunkIndex in the frame

// Reports of refused texture files, capped: a game may load many.
uint32_t g_refusals = 0;
constexpr uint32_t kRefusalCap = 32;

uint32_t refuse(const char* why, uint32_t a = 0, uint32_t b = 0) {
    if (g_refusals < kRefusalCap) {
        ++g_refusals;
        std::fprintf(stderr, "[twod] texture file refused: ");
        std::fprintf(stderr, why, a, b);
        std::fprintf(stderr, "%s\n", g_refusals == kRefusalCap ? " (further refusals suppressed)" : "");
    }
    return kFailed;
}

// The kernel's printf with a message of the image and integer arguments.
void message(PPCContext* ctx, uint32_t format, uint32_t site, std::initializer_list<uint32_t> args = {}) {
    ctx->r[3] = format;
    uint32_t reg = 4;
    for (uint32_t a : args) ctx->r[reg++] = a;
    ctx->cr &= ~kCrFloatArgs;
    selector_call(ctx, 1, gs::kPrintf, site);
}

void release_buffer(PPCContext* ctx, uint32_t index, uint32_t line, uint32_t site) {
    kernel(ctx, kFreeMemDebug, site, {rd32(ctx, index + chunks::kBuffer), kFailed, kReaderFile, line});
    wr32(ctx, index + chunks::kBuffer, 0);
}

// Data address and size of a chunk in the index.
uint32_t chunk(PPCContext* ctx, uint32_t index, uint32_t field) { return rd32(ctx, index + field); }
uint32_t chunk_size(PPCContext* ctx, uint32_t index, uint32_t field) {
    return rd32(ctx, index + chunks::kSizes + field);
}

// The caller's allocation routine: r3 = bytes, r4 = 0x200; the block or 0.
uint32_t allocate(PPCContext* ctx, uint32_t allocator, uint32_t bytes, uint32_t site) {
    return routine(ctx, allocator, site, {bytes, kSizeTracked});
}

// A new TexLoadRect with both snippets empty, stored in the texture; 0
// after the message when there is no memory.
uint32_t new_load_record(PPCContext* ctx, uint32_t tex, uint32_t allocator, uint32_t site) {
    const uint32_t load = allocate(ctx, allocator, rect::kRecord, site);
    if (load == 0) {
        message(ctx, kFmtNoLoadMemory, site + 0x10);
        return 0;
    }
    wr32(ctx, tex + utf::kLoad, load);
    routine(ctx, kInitSnippet, site + 0x20, {load + rect::kList});
    routine(ctx, kInitSnippet, site + 0x28, {load + rect::kState});
    return load;
}

// The M2TD level table fits the chunk: n >= 1 offsets, the first right
// behind the table, ascending, none past the chunk's end.
bool level_table_fits(PPCContext* ctx, uint32_t td, uint32_t size, uint32_t n) {
    const uint64_t table_end = 4 + 4ull * n;
    if (n == 0 || size < table_end) return false;
    uint64_t previous = table_end;
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t offset = rd32(ctx, td + 4 + 4 * k);
        if ((k == 0 && offset != table_end) || offset < previous || offset > size) return false;
        previous = offset;
    }
    return true;
}

// The attribute pairs of an M2TA or M2DB chunk through a setter; a
// trailing odd word is ignored.
uint32_t process_attributes(PPCContext* ctx, uint32_t field, uint32_t setter, uint32_t snippet_field) {
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    uint32_t p = chunk(ctx, index, field) + 4;
    for (int64_t k = static_cast<int64_t>(chunk_size(ctx, index, field) / 4) - 1; k >= 2; k -= 2, p += 8) {
        const uint32_t r =
            routine(ctx, setter, 0x4f07cu, {tex + snippet_field, rd32(ctx, p), rd32(ctx, p + 4), allocator});
        if (r != 0) return r;
    }
    return 0;
}

}  // namespace
}  // namespace tessel::game::twod

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::twod;

extern "C" {

// TwoD_LoadTexture(r3 = UtfTexture, r4 = file name, r5 = allocation
// routine): reads the file and builds its records; the file buffer is
// released whatever happened. 0 or -1.
uint64_t FN_TwoD_LoadTexture__4f948(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t tex = ctx->r[3], name = ctx->r[4], allocator = ctx->r[5];
    const uint32_t index = ctx->r[1] + kFrameIndex;
    uint32_t r = routine(ctx, kParseFile, 0x4f970u, {index, name});
    if (r == 0) r = routine(ctx, kProcessChunks, 0x4f988u, {index, tex, allocator});
    if (rd32(ctx, index + chunks::kBuffer) != 0) release_buffer(ctx, index, 547, 0x4f9a8u);
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

// parse_utf_file(r3 = UtfChunkIndex, r4 = file name): the whole file in a
// buffer of the debug allocator, indexed. 0, or -1 after a message with
// no buffer left.
uint64_t FN_parse_utf_file__4f678(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], name = ctx->r[4];
    const uint32_t handle_word = ctx->r[1] + 8, info = ctx->r[1] + 16;
    uint32_t result = kFailed;
    wr32(ctx, index + chunks::kBuffer, 0);
    if (static_cast<int32_t>(libs::fs(ctx, kOpenRawFile, 0x4f6a8u, {handle_word, name, 0})) < 0) {
        message(ctx, kFmtNoFile, 0x4f6c0u, {name});
    } else {
        const uint32_t handle = rd32(ctx, handle_word);
        libs::fs(ctx, kGetRawFileInfo, 0x4f6e0u, {handle, info, libs::raw_info::kSize});
        const uint32_t size = rd32(ctx, info + libs::raw_info::kBytes);
        const uint32_t buffer = kernel(ctx, kAllocMemDebug, 0x4f704u, {size, kSizeTracked, kReaderFile, 450});
        wr32(ctx, index + chunks::kBuffer, buffer);
        wr32(ctx, index + chunks::kFileSize, size);
        if (buffer == 0) {
            message(ctx, kFmtNoBufferMemory, 0x4f724u, {name});
            libs::fs(ctx, kCloseRawFile, 0x4f72cu, {handle});
        } else if (const uint32_t got = libs::fs(ctx, kReadRawFile, 0x4f748u, {handle, buffer, size});
                   static_cast<int32_t>(got) < 0 || got < size) {  // an error code is no count
            message(ctx, kFmtShortRead, 0x4f760u, {name});
            libs::fs(ctx, kCloseRawFile, 0x4f768u, {handle});
            release_buffer(ctx, index, 475, 0x4f784u);
        } else {
            libs::fs(ctx, kCloseRawFile, 0x4f794u, {handle});
            if (routine(ctx, kParseChunk, 0x4f79cu, {index}) == 0)
                result = 0;
            else
                release_buffer(ctx, index, 475, 0x4f7a8u);
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// parse_utf_chunk(r3 = UtfChunkIndex with its buffer): the data address
// and size of each known chunk; a later duplicate wins. 0, or -1 for a
// file that is not a TXTR form or whose chunks leave the form or the file.
uint64_t FN_parse_utf_chunk__4ec28(PPCContext* ctx) {
    const uint32_t index = ctx->r[3];
    for (const ChunkSlot& s : kChunkSlots) {
        wr32(ctx, index + s.field, 0);
        wr32(ctx, index + chunks::kSizes + s.field, 0);
    }
    const uint32_t buffer = rd32(ctx, index + chunks::kBuffer);
    const uint64_t file_size = rd32(ctx, index + chunks::kFileSize);
    auto fail = [&](uint32_t r) {
        ctx->r[3] = r;
        return 0;
    };
    const uint32_t magic = file_size >= 4 ? rd32(ctx, buffer) : 0;
    if (magic != iff::kForm) {
        message(ctx, kFmtNotForm, 0x4ec68u, {magic});
        return fail(kFailed);
    }
    // The form's size, behind a large-size marker when there is one.
    uint64_t at = 8;
    if (file_size < at) return fail(refuse("no form size"));
    uint32_t size = rd32(ctx, buffer + 4);
    if (size == kLargeSize) {
        at = 16;
        if (file_size < at) return fail(refuse("no large form size"));
        size = rd32(ctx, buffer + 12);
    }
    if (size < 4 || at + size > file_size)
        return fail(refuse("form size %u does not fit a file of %u bytes", size, static_cast<uint32_t>(file_size)));
    if (rd32(ctx, buffer + static_cast<uint32_t>(at)) != iff::kTxtr) {
        message(ctx, kFmtNotTxtr, 0x4eca8u, {size});
        return fail(kFailed);
    }
    // Chunks from start to start + remaining, back to back.
    const uint32_t start = buffer + static_cast<uint32_t>(at) + 4;
    const uint64_t remaining = size - 4;
    uint64_t p = 0;
    while (p < remaining) {
        if (p + 8 > remaining) return fail(refuse("chunk header at %u leaves the form", static_cast<uint32_t>(p)));
        const uint32_t id = rd32(ctx, start + static_cast<uint32_t>(p));
        uint32_t csize = rd32(ctx, start + static_cast<uint32_t>(p) + 4);
        uint64_t data = p + 8;
        if (csize == kLargeSize) {
            if (p + 16 > remaining) return fail(refuse("large chunk size at %u leaves the form", static_cast<uint32_t>(p)));
            csize = rd32(ctx, start + static_cast<uint32_t>(p) + 12);
            data = p + 16;
        }
        if (data + csize > remaining)
            return fail(refuse("chunk %08x of %u bytes leaves the form", id, csize));
        for (const ChunkSlot& s : kChunkSlots)
            if (s.id == id) {
                wr32(ctx, index + s.field, start + static_cast<uint32_t>(data));
                wr32(ctx, index + chunks::kSizes + s.field, csize);
            }
        p = data + csize;
    }
    return fail(0);
}

// process_texchunkdata(r3 = index, r4 = UtfTexture, r5 = allocation
// routine): the chunk steps in their fixed order, then the load list when
// a step made or refilled the load record. 0 or the first failure.
uint64_t FN_process_texchunkdata__4f520(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    struct Step {
        uint32_t field, routine;
    };
    constexpr Step kSteps[] = {
        {chunks::kM2TD, kProcessTexture}, {chunks::kM2PI, kProcessPip},      {chunks::kM2TA, kProcessTab},
        {chunks::kM2DB, kProcessDab},     {chunks::kM2LR, kProcessLoadRect}, {chunks::kM2CI, kProcessDci},
    };
    wr8(ctx, kTexloadListPending, 0);
    uint32_t result = 0;
    for (const Step& s : kSteps) {
        if (chunk(ctx, index, s.field) == 0) continue;
        result = routine(ctx, s.routine, 0x4f560u, {index, tex, allocator});
        if (result != 0) break;
    }
    if (result == 0 && rd8(ctx, kTexloadListPending) != 0)
        routine(ctx, kCreateTxLoadList, 0x4f600u, {rd32(ctx, tex + utf::kLoad), allocator});
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// process_texture(index, texture, allocation routine): the header from
// M2TX, the level block from M2TD, and a default load record when the
// texture has none.
uint64_t FN_process_texture__4f134(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    const uint32_t load_on_entry = rd32(ctx, tex + utf::kLoad);
    const uint32_t tx = chunk(ctx, index, chunks::kM2TX);
    const uint32_t td = chunk(ctx, index, chunks::kM2TD), td_size = chunk_size(ctx, index, chunks::kM2TD);
    uint32_t result = kFailed;
    uint32_t header = rd32(ctx, tex + utf::kHeader);
    if (tx == 0) {
        message(ctx, kFmtNoHeaderChunk, 0x4f160u);
    } else if (chunk_size(ctx, index, chunks::kM2TX) < kM2TXBytes) {
        refuse("M2TX of %u bytes", chunk_size(ctx, index, chunks::kM2TX));
    } else if (header == 0 && (header = allocate(ctx, allocator, hdr::kRecord, 0x4f188u)) == 0) {
        message(ctx, kFmtNoHeaderMemory, 0x4f198u);
    } else {
        wr32(ctx, tex + utf::kHeader, header);
        const uint32_t expansion = rd16(ctx, tx + 12);
        wr32(ctx, header + hdr::kFlags, rd32(ctx, tx + 4));
        wr32(ctx, header + hdr::kWidth, rd16(ctx, tx + 8));
        wr32(ctx, header + hdr::kHeight, rd16(ctx, tx + 10));
        wr32(ctx, header + hdr::kExpansion, expansion);
        wr32(ctx, header + hdr::kBitsPerTexel, header_bits_per_texel(expansion));
        wr32(ctx, header + hdr::kCompression, 0);
        const uint32_t n = rd8(ctx, tx + 14);
        if (td == 0) {
            result = 0;
        } else if (!level_table_fits(ctx, td, td_size, n)) {
            refuse("M2TD of %u bytes holds no table of %u levels", td_size, n);
        } else {
            const uint32_t td_levels = rd16(ctx, td);
            if (td_levels != n) message(ctx, kFmtLevelCounts, 0x4f220u, {n, td_levels});
            wr32(ctx, header + hdr::kLodCount, n);
            const uint32_t block = allocate(ctx, allocator, td_size + 4 * n - 4, 0x4f240u);
            if (block == 0) {
                message(ctx, kFmtNoLevelMemory, 0x4f250u);
            } else {
                wr32(ctx, header + hdr::kLods, block);
                const uint32_t texels = td + 4 + 4 * n, bytes = td_size - 4 - 4 * n;
                kernel(ctx, kMemMove, 0x4f274u, {block + lod::kRecord * n, texels, bytes});
                uint32_t a = block + lod::kRecord * n;
                for (uint32_t k = 0; k < n; ++k) {
                    const uint32_t end = k + 1 < n ? rd32(ctx, td + 8 + 4 * k) : td_size;
                    const uint32_t level = end - rd32(ctx, td + 4 + 4 * k);
                    wr32(ctx, block + lod::kRecord * k + lod::kSize, level);
                    wr32(ctx, block + lod::kRecord * k + lod::kData, a);
                    a += level;
                }
                if (load_on_entry != 0) {
                    result = 0;
                } else if (const uint32_t load = new_load_record(ctx, tex, allocator, 0x4f2f0u)) {
                    wr32(ctx, load + rect::kHeader, header);
                    wr16(ctx, load + rect::kFirstLod, 0);
                    wr16(ctx, load + rect::kLodCount, static_cast<uint16_t>(n));
                    wr16(ctx, load + rect::kUMode, 0);
                    wr16(ctx, load + rect::kVMode, 0);
                    wr16(ctx, load + rect::kWidth, static_cast<uint16_t>(rd32(ctx, header + hdr::kWidth)));
                    wr16(ctx, load + rect::kHeight, static_cast<uint16_t>(rd32(ctx, header + hdr::kHeight)));
                    wr16(ctx, load + rect::kX, 0);
                    wr16(ctx, load + rect::kY, 0);
                    wr32(ctx, load + rect::kTram, 0);
                    wr32(ctx, load + rect::kTramSize, 0);
                    wr8(ctx, kTexloadListPending, 1);
                    result = 0;
                }
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// process_pip(index, texture, allocation routine): the palette entries
// and their load list.
uint64_t FN_process_pip__4f434(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    const uint32_t pi = chunk(ctx, index, chunks::kM2PI), size = chunk_size(ctx, index, chunks::kM2PI);
    uint32_t result = kFailed;
    uint32_t p = rd32(ctx, tex + utf::kPip);
    if (size < kM2PIBytes) {
        refuse("M2PI of %u bytes", size);
    } else if (p == 0 && (p = allocate(ctx, allocator, pip::kRecord, 0x4f460u)) == 0) {
        message(ctx, kFmtNoPipMemory, 0x4f470u);
    } else {
        wr32(ctx, tex + utf::kPip, p);
        const uint32_t count = (size - 8) / 4;
        const uint32_t data = allocate(ctx, allocator, count * 4, 0x4f488u);
        if (data == 0) {
            message(ctx, kFmtNoPaletteMemory, 0x4f498u, {count});
        } else {
            wr32(ctx, p + pip::kData, data);
            // Whole entries only: a chunk whose length is not a whole number
            // of entries has bytes past them that the block has no room for.
            kernel(ctx, kMemMove, 0x4f4b0u, {data, pi + 8, count * 4});
            wr16(ctx, p + pip::kCount, static_cast<uint16_t>(count));
            wr16(ctx, p + pip::kFirst, static_cast<uint16_t>(rd32(ctx, pi)));
            routine(ctx, kInitSnippet, 0x4f4d8u, {p + pip::kList});
            routine(ctx, kCreatePipList, 0x4f4e8u, {p, allocator});
            result = 0;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// process_tab_attributes: M2TA pairs into the texture attribute list.
uint64_t FN_process_tab_attributes__4f04c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = process_attributes(ctx, chunks::kM2TA, kSetTxMemcall, utf::kTxAttr);
    frame_leave(ctx, kFrame);
    return 0;
}

// process_dab_attributes: M2DB pairs into the destination-blend list.
uint64_t FN_process_dab_attributes__4f0c0(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    ctx->r[3] = process_attributes(ctx, chunks::kM2DB, kSetDblMemcall, utf::kDbl);
    frame_leave(ctx, kFrame);
    return 0;
}

// process_load_rect(index, texture, allocation routine): the load record
// (made, or refilled) from M2LR.
uint64_t FN_process_load_rect__4ef14(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    const uint32_t lr = chunk(ctx, index, chunks::kM2LR), size = chunk_size(ctx, index, chunks::kM2LR);
    uint32_t result = kFailed;
    uint32_t load = rd32(ctx, tex + utf::kLoad);
    if (size < kM2LRBytes) {
        refuse("M2LR of %u bytes", size);
    } else if (rd32(ctx, lr) > 1) {
        message(ctx, kFmtRectCount, 0x4ef44u);
    } else if (load != 0 || (load = new_load_record(ctx, tex, allocator, 0x4ef60u)) != 0) {
        wr32(ctx, load + rect::kHeader, rd32(ctx, tex + utf::kHeader));
        wr16(ctx, load + rect::kUMode, rd16(ctx, lr + 4));
        wr16(ctx, load + rect::kVMode, rd16(ctx, lr + 6));
        wr16(ctx, load + rect::kFirstLod, rd16(ctx, lr + 8));
        wr16(ctx, load + rect::kLodCount, rd16(ctx, lr + 10));
        wr16(ctx, load + rect::kX, rd16(ctx, lr + 12));
        wr16(ctx, load + rect::kY, rd16(ctx, lr + 14));
        wr16(ctx, load + rect::kWidth, rd16(ctx, lr + 16));
        wr16(ctx, load + rect::kHeight, rd16(ctx, lr + 18));
        wr32(ctx, load + rect::kTram, 0);
        wr32(ctx, load + rect::kTramSize, 0x4000);
        wr8(ctx, kTexloadListPending, 1);
        result = 0;
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// process_dci(index, texture, allocation routine): the compression record
// of the load record's header, from M2CI.
uint64_t FN_process_dci__4ee0c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t index = ctx->r[3], tex = ctx->r[4], allocator = ctx->r[5];
    const uint32_t ci = chunk(ctx, index, chunks::kM2CI), size = chunk_size(ctx, index, chunks::kM2CI);
    const uint32_t load = rd32(ctx, tex + utf::kLoad);
    uint32_t result = kFailed;
    if (size < kM2CIBytes) {
        refuse("M2CI of %u bytes", size);
    } else if (load == 0) {
        message(ctx, kFmtNoLoadRecord, 0x4ee38u);
    } else if (const uint32_t header = rd32(ctx, load + rect::kHeader); header == 0) {
        refuse("M2CI for a load record without header");
    } else {
        uint32_t c = rd32(ctx, header + hdr::kCompression);
        if (c == 0 && (c = allocate(ctx, allocator, comp::kRecord, 0x4ee70u)) != 0)
            wr32(ctx, header + hdr::kCompression, c);
        if (c != 0) {
            for (uint32_t i = 0; i < 4; ++i) wr16(ctx, c + comp::kSrcType + 2 * i, rd16(ctx, ci + 2 * i));
            for (uint32_t i = 0; i < 4; ++i) wr32(ctx, c + comp::kConstant + 4 * i, rd32(ctx, ci + 8 + 4 * i));
            wr8(ctx, kTexloadListPending, 1);
            result = 0;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// UseTxLoadCmdLists(r3 = GState, r4 = UtfTexture): the palette list, the
// load list, then the texture and blend attributes into the command list.
uint64_t FN_UseTxLoadCmdLists__4f83c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t gs = ctx->r[3], tex = ctx->r[4];
    const uint32_t local = ctx->r[1] + 8;  // a write pointer of the routine's own
    auto copy = [&](std::initializer_list<uint32_t> snippets, uint32_t site) {
        uint32_t words = 0;
        for (uint32_t s : snippets) words += rd16(ctx, s + snip::kSize);
        reserve(ctx, gs, words, site);
        wr32(ctx, local, rd32(ctx, gs + gs::kWritePtr));
        for (uint32_t s : snippets) routine(ctx, kCopySnippetData, site + 0x10, {local, s});
        wr32(ctx, gs + gs::kWritePtr, rd32(ctx, gs + gs::kWritePtr) + 4 * words);
    };
    if (const uint32_t p = rd32(ctx, tex + utf::kPip)) copy({p + pip::kList}, 0x4f864u);
    if (const uint32_t load = rd32(ctx, tex + utf::kLoad)) copy({load + rect::kList}, 0x4f8a0u);
    copy({tex + utf::kTxAttr, tex + utf::kDbl}, 0x4f8dcu);
    frame_leave(ctx, kFrame);
    return 0;
}

// tex_load(r3 = UtfTexture, r4 = file name): the header step alone, with
// no allocation routine (so it fails at its first allocation); the file
// buffer is kept.
uint64_t FN_tex_load__4f7bc(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t tex = ctx->r[3], name = ctx->r[4];
    const uint32_t index = ctx->r[1] + kFrameIndex;
    uint32_t r = routine(ctx, kParseFile, 0x4f7d8u, {index, name});
    if (r == 0) r = routine(ctx, kProcessTexture, 0x4f7f0u, {index, tex, kNoAllocator});
    ctx->r[3] = r;
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_TwoD_LoadTexture__4f948),     GAME_ROW(FN_parse_utf_file__4f678),
    GAME_ROW(FN_parse_utf_chunk__4ec28),      GAME_ROW(FN_process_texchunkdata__4f520),
    GAME_ROW(FN_process_texture__4f134),      GAME_ROW(FN_process_pip__4f434),
    GAME_ROW(FN_process_tab_attributes__4f04c), GAME_ROW(FN_process_dab_attributes__4f0c0),
    GAME_ROW(FN_process_load_rect__4ef14),    GAME_ROW(FN_process_dci__4ee0c),
    GAME_ROW(FN_UseTxLoadCmdLists__4f83c),    GAME_ROW(FN_tex_load__4f7bc),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
