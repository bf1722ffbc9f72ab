// DSP instrument template files: an IFF FORM/3INS holding one DSPP program
// (its code, the resources it needs, the relocations that patch resource
// addresses into the code, initial values and the libraries it links).
// Chunk extents are measured against the file (or the DSPP form), never the
// form sizes, so a lying header cannot make the parser read outside.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/dspp/dspp.h"
#include "devices/fs/raw_files.h"

namespace {

// Decodes the big-endian image of an instrument template into a DsppTemplate, and fetches such
// images from disc. dspp_parse_template clears the output, looks chunks up by id whatever their
// order, and hands them to helpers that copy their contents, so the result does not refer to the
// image afterwards. A return of -1 can leave the template partly filled; its contents count only
// after 0. Reading from disc is a separate step that hands the caller a heap buffer, which can
// then be parsed.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

struct Chunk {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Tells a missing chunk from one that is present with size 0.
    bool found = false;
};

// First chunk named `id` in [begin, end): the walk stops at a header that
// does not fit or a chunk whose data runs past the end.
Chunk find_chunk(const uint8_t* base, size_t begin, size_t end, const char* id) {
    size_t pos = begin;
    while (pos + 8 <= end) {
        const uint32_t len = be32(base + pos + 4);
        // The sum is 64-bit so that a length near 0xFFFFFFFF cannot wrap and pass the test.
        if (uint64_t(pos) + 8 + len > end) break;
        if (std::memcmp(base + pos, id, 4) == 0) return {base + pos + 8, len, true};
        // Odd chunks carry a pad byte outside their length: length 5 advances 8 + 5 + 1 = 14. If
        // the pad is absent at the end, pos lands past end and the loop stops.
        pos += 8 + uint64_t(len) + (len & 1);
    }
    return {};
}

// First top-level FORM whose data begins with "DSPP".
Chunk find_dspp_form(const uint8_t* base, size_t size) {
    size_t pos = 12;
    while (pos + 8 <= size) {
        const uint32_t len = be32(base + pos + 4);
        if (uint64_t(pos) + 8 + len > size) break;
        // The length test keeps the type comparison inside the chunk. The returned data still
        // starts with the type, which the caller has to skip.
        if (std::memcmp(base + pos, "FORM", 4) == 0 && len >= 4 && std::memcmp(base + pos + 8, "DSPP", 4) == 0)
            return {base + pos + 8, len, true};
        pos += 8 + uint64_t(len) + (len & 1);
    }
    return {};
}

// Copies at most 31 characters and terminates.
void copy_name(char* dst, const uint8_t* src, size_t len) {
    if (len > DSPP_NAME_CHARS - 1) len = DSPP_NAME_CHARS - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// Reads NUL-terminated names back to back until the chunk is used up: "a", "bc" takes pos from 0
// to 2 to 5. An empty or overlong name fails the parse, so a spare NUL within the chunk size does
// too.
bool parse_libraries(const Chunk& c, DsppTemplate* t) {
    uint32_t pos = 0;
    while (pos < c.size) {
        const void* nul = std::memchr(c.data + pos, 0, c.size - pos);
        if (!nul) return false;
        const uint32_t len = uint32_t(static_cast<const uint8_t*>(nul) - (c.data + pos));
        if (len == 0 || len >= DSPP_NAME_CHARS || t->library_count == DSPP_MAX_LIBRARIES) return false;
        copy_name(t->libraries[t->library_count++], c.data + pos, len);
        pos += len + 1;
    }
    return true;
}

// Pairs the 20-byte records with the names in DNMS by position. It has no limit on the record
// count of its own; the caller's size check holds it to 32.
bool parse_resources(const Chunk& mrsc, const Chunk& dnms, DsppTemplate* t) {
    uint32_t name_pos = 0;
    const uint32_t n = mrsc.size / 20;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* r = mrsc.data + 20 * i;
        DsppResource& res = t->resources[i];
        res.signal_type = r[1];
        res.flags = r[2];
        res.kind = r[3];
        res.count = be32(r + 4);
        res.bound_offset = be32(r + 8);
        res.bound_index = be32(r + 12);
        res.default_value = be32(r + 16);
        if (name_pos >= dnms.size) return false;
        const void* nul = std::memchr(dnms.data + name_pos, 0, dnms.size - name_pos);
        if (!nul) return false;
        const uint32_t len = uint32_t(static_cast<const uint8_t*>(nul) - (dnms.data + name_pos));
        copy_name(res.name, dnms.data + name_pos, len);
        // Advances by the full length even when the copy was clipped, so the next record still
        // gets its own name.
        name_pos += len + 1;
        t->resource_count = i + 1;
    }
    return true;
}

bool parse_code(const Chunk& c, DsppTemplate* t) {
    if (c.size < 12) return false;
    const uint32_t count = be32(c.data + 8);
    // Bounds count before the 32-bit product below: 0x80000000 doubled would wrap to 0 and pass
    // the size test.
    if (be32(c.data) != 0 || be32(c.data + 4) != 12 || count == 0 || count > DSPP_MAX_CODE) return false;
    if (12 + 2 * count > c.size) return false;
    for (uint32_t i = 0; i < count; ++i) t->code[i] = be16(c.data + 12 + 2 * i);
    t->code_count = count;
    return true;
}

// Each block is a 16-byte header followed by count words, so count 2 takes 24 bytes. Blocks beyond
// the table's capacity and a tail under 16 bytes are ignored without failing.
bool parse_inits(const Chunk& c, DsppTemplate* t) {
    uint32_t pos = 0;
    while (t->init_count < DSPP_MAX_INIT_BLOCKS && c.size - pos >= 16) {
        const uint32_t count = be32(c.data + pos);
        if (count > DSPP_MAX_INIT_VALUES) return false;
        if (uint64_t(pos) + 16 + 4 * uint64_t(count) > c.size) return false;
        DsppInitBlock& b = t->inits[t->init_count++];
        b.count = count;
        b.phase_flags = be32(c.data + pos + 4);
        b.resource = be32(c.data + pos + 8);
        for (uint32_t i = 0; i < count; ++i) b.values[i] = be32(c.data + pos + 16 + 4 * i);
        pos += 16 + 4 * count;
    }
    return true;
}

}  // namespace

// Both pointers must be non-null; dspp_load_template is the entry that checks them. DHDR, MRSC,
// DNMS and DCOD are required, while NAME, DLNK, DRLC and DINI may be absent.
extern "C" int dspp_parse_template(const void* bytes, size_t size, DsppTemplate* t) {
    std::memset(t, 0, sizeof *t);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (size < 20 || std::memcmp(p, "FORM", 4) != 0 || std::memcmp(p + 8, "3INS", 4) != 0) return -1;

    const Chunk name = find_chunk(p, 12, size, "NAME");
    if (name.found && name.size > 0) copy_name(t->name, name.data, name.size);

    const Chunk form = find_dspp_form(p, size);
    if (!form.found || form.size < 12) return -1;
    // Skips the "DSPP" type: for a form at offset 12, data is at 20 and the first inner chunk at
    // 24.
    const size_t sub_begin = size_t(form.data - p) + 4;
    const size_t sub_end = size_t(form.data - p) + form.size;

    const Chunk dlnk = find_chunk(p, sub_begin, sub_end, "DLNK");
    if (dlnk.found && dlnk.size > 0 && !parse_libraries(dlnk, t)) return -1;

    const Chunk dhdr = find_chunk(p, sub_begin, sub_end, "DHDR");
    if (!dhdr.found || dhdr.size < 16) return -1;
    for (int i = 0; i < 4; ++i) t->header[i] = be32(dhdr.data + 4 * i);
    if (t->header[1] < 1 || t->header[1] > 5 || t->header[2] != 4) return -1;

    const Chunk mrsc = find_chunk(p, sub_begin, sub_end, "MRSC");
    // 659 admits 32 records (640 bytes) and refuses 33 (660). Size 0 passes and gives no
    // resources.
    if (!mrsc.found || mrsc.size % 20 != 0 || mrsc.size > 659) return -1;
    const Chunk dnms = find_chunk(p, sub_begin, sub_end, "DNMS");
    if (!dnms.found || !parse_resources(mrsc, dnms, t)) return -1;

    const Chunk dcod = find_chunk(p, sub_begin, sub_end, "DCOD");
    if (!dcod.found || !parse_code(dcod, t)) return -1;

    const Chunk drlc = find_chunk(p, sub_begin, sub_end, "DRLC");
    if (drlc.found) {
        // Allows 32 relocations of 8 bytes (256); a 33rd would need 264.
        if (drlc.size % 8 != 0 || drlc.size > 263) return -1;
        t->relocation_count = drlc.size / 8;
        for (uint32_t i = 0; i < t->relocation_count; ++i) {
            const uint8_t* r = drlc.data + 8 * i;
            t->relocations[i] = DsppRelocation{be16(r), be16(r + 2), r[5], be16(r + 6)};
        }
    }

    const Chunk dini = find_chunk(p, sub_begin, sub_end, "DINI");
    if (dini.found && dini.size >= 16 && !parse_inits(dini, t)) return -1;
    return 0;
}

extern "C" int dspp_load_template(const void* bytes, size_t size, DsppTemplate* out) {
    if (!bytes || !out) return -1;
    return dspp_parse_template(bytes, size, out);
}

// On success the caller owns the malloc'd buffer and must free it. The outputs are cleared first,
// so a failed call leaves them null and 0 when they were given.
extern "C" int dspp_read_disc_template(const char* name, uint8_t** out_bytes, size_t* out_size) {
    if (out_bytes) *out_bytes = nullptr;
    if (out_size) *out_size = 0;
    if (!name || !out_bytes || !out_size) return -1;
    // A template name is a file name inside the DSP folder, never a path.
    if (!*name || std::strpbrk(name, "/\\") || std::strstr(name, "..")) return -1;
    char path[128];
    const int n = std::snprintf(path, sizeof path, "System.m2/Audio/dsp/%s", name);
    // A truncated path could name a different file, so it is refused. The folder prefix takes 20
    // characters, which leaves 107 for the name.
    if (n < 0 || n >= int(sizeof path)) return -1;
    const uint32_t h = m2_host_raw_open(path);
    if (h == 0) return -1;
    const uint32_t size = m2_host_raw_size(h);
    uint8_t* buf = nullptr;
    // A size of 0 or above the limit leaves buf null, which skips the read and still reaches the
    // close below.
    if (size > 0 && size <= DSPP_MAX_TEMPLATE_BYTES) buf = static_cast<uint8_t*>(std::malloc(size));
    uint32_t got = 0;
    // A read may deliver less than asked, so it repeats until the buffer is full; an early end or
    // error shows as got != size.
    while (buf && got < size) {
        const int32_t r = m2_host_raw_read(h, buf + got, size - got);
        if (r <= 0) break;
        got += uint32_t(r);
    }
    m2_host_raw_close(h);
    if (!buf || got != size) {
        std::free(buf);
        return -1;
    }
    *out_bytes = buf;
    *out_size = size;
    return 0;
}
