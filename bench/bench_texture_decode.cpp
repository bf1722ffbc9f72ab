// Decoded texels per second for each kind of texture load: uncompressed
// RGB555 (row fast path), RGB888, indexed I8 and I4+A4, raw staging of rows,
// compressed packet streams, and a decode served from the cache. Textures are
// 256 x 256; the decode cache is emptied before each load unless stated.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "graphics/clt/guest_clt_interpreter.h"

namespace {

using namespace tessel;
using namespace tessel::te;

// Times texture loads by writing the load registers through a small command list and then calling
// load_texture repeatedly on a memory snapshot built once. The backend here discards the decoded
// image and returns a fixed handle, so no real upload is timed. Uncompressed and raw loads share
// run_load, while the compressed and palette cases build their own source bytes and registers. The
// registers are set once, before the loop, and stay in force for all its loads.
class SinkBackend final : public BackendImpl<SinkBackend> {
public:
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void* p) override {
        benchmark::DoNotOptimize(p);
        return 1;
    }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "sink"; }
};

constexpr uint32_t kSrc = 0x100000;
constexpr uint32_t kSide = 256;

// The fixed seed gives the same bytes on every run, which keeps results comparable.
std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(7);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Each pair becomes two words, a header holding the register address and then the value, so nine
// registers make an 18-word list. Registers are written in the order given.
void set_regs(GuestCltInterpreter& in, std::initializer_list<std::pair<uint32_t, uint32_t>> regs) {
    std::vector<uint32_t> w;
    for (const auto& [a, v] : regs) {
        w.push_back(0x10000000u | a);
        w.push_back(v);
    }
    in.execute(w.data(), w.size(), nullptr, 0x10000);
}

// Strides and row widths are in bits, not bytes. Both are packed into 16-bit halves of TXTUVMAX,
// so each must stay below 65,536: at 16 bits per texel a row is 16 x 256 = 4,096 bits, giving
// 0x10001000.
void run_load(benchmark::State& state, uint32_t ld, uint32_t exptype, uint32_t bits, uint32_t stride_bits,
              uint32_t pip, bool keep_cache, uint64_t texels) {
    // Declared before the interpreter that receives its address, so that it is destroyed after it.
    SinkBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    CltMemoryRange r;
    r.guest_address = kSrc;
    // The stride is widened to 64 bits before multiplying. RGB555 needs 4,096 x 256 / 8 = 131,072
    // bytes, and 64 spare bytes follow the last row.
    r.bytes = random_bytes(uint64_t{stride_bits} * kSide / 8 + 64);
    // The hash has to be taken here, because the range is moved into the snapshot on the next
    // line.
    r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
    snap.ranges.push_back(std::move(r));
    const uint32_t row_bits = bits * kSide;
    set_regs(in, {{TXTLDCNTL, ld}, {TXTEXPTYPE, exptype}, {TXTPIPCNTL, pip}, {TXTLODBASE0, 0x1000},
                  {TXTLDSRCADDR, kSrc}, {TXTCOUNT, kSide}, {TXTUVMAX, (row_bits << 16) | stride_bits},
                  {TXTCONST0, 0x7F102030}, {TXTCONST1, 0xFF405060}});
    for (auto _ : state) {
        // Clearing happens inside the timed loop, so its cost is part of the result. With
        // keep_cache the first load still has to decode; later ones can reuse its entry.
        if (!keep_cache) in.texture_state().load_decode_cache.clear();
        if (!in.load_texture(&snap)) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.counters["texels/s"] = benchmark::Counter(static_cast<double>(texels) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}

void BM_Uncompressed_RGB555(benchmark::State& s) { run_load(s, 0, 0x1605, 16, 16 * kSide, 0, false, kSide * kSide); }
void BM_Uncompressed_RGB888(benchmark::State& s) { run_load(s, 0, 0x1408, 24, 24 * kSide, 0, false, kSide * kSide); }
void BM_Uncompressed_I8(benchmark::State& s) { run_load(s, 0, 0x0408, 8, 8 * kSide, 0x1200, false, kSide * kSide); }
void BM_Uncompressed_I4A4(benchmark::State& s) {
    run_load(s, 0, 0x0C44, 8, 8 * kSide, 0x0A00, false, kSide * kSide);
}
void BM_Uncompressed_RGB555_Offset(benchmark::State& s) {
    run_load(s, 3, 0x1605, 16, 16 * kSide, 0, false, kSide * kSide);
}
// The stride is one byte longer than the row: 25 x 256 = 6,400 bits are 800 bytes, and rows start
// 801 bytes apart.
void BM_RawStaging_RGB888_SSB(benchmark::State& s) {
    run_load(s, 0, 0x1608, 25, 25 * kSide + 8, 0, false, kSide * kSide);
}
void BM_Uncompressed_RGB555_CacheHit(benchmark::State& s) {
    run_load(s, 0, 0x1605, 16, 16 * kSide, 0, true, kSide * kSide);
}

void BM_Compressed_RGB555(benchmark::State& state) {
    // Packets alternate: 32 texels read one by one, then one texel repeated 32 times.
    SinkBackend be;
    GuestCltInterpreter in(&be);
    const uint32_t count = kSide * kSide;
    std::vector<uint8_t> bytes;
    uint64_t nbits = 0;
    // Appends the low w bits of v, highest bit first, opening a new zero byte whenever the last
    // one is full. Writing 5 in 3 bits to an empty stream gives 0xA0.
    auto put = [&](uint32_t v, uint32_t w) {
        for (uint32_t i = w; i-- > 0; ++nbits) {
            if (nbits % 8 == 0) bytes.push_back(0);
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (7 - nbits % 8));
        }
    };
    std::mt19937 rng(3);
    // A literal packet takes 8 + 32 x 15 = 488 bits and a repeat packet 8 + 15 = 23. Packets are
    // not padded, so many start in the middle of a byte.
    for (uint32_t made = 0; made < count; made += 32) {
        if ((made / 32) % 2 == 0) {
            put(0x3F, 8);
            for (int i = 0; i < 32; ++i) put(rng() & 0x7FFF, 15);
        } else {
            put(0x1F, 8);
            put(rng() & 0x7FFF, 15);
        }
    }
    CltMemorySnapshot snap;
    CltMemoryRange r;
    r.guest_address = kSrc;
    r.bytes = bytes;
    r.content_hash = snapshot_content_hash(r.bytes.data(), r.bytes.size());
    snap.ranges.push_back(std::move(r));
    // Unlike in run_load, TXTCOUNT holds the texels of the whole image, 65,536, rather than the
    // number of rows, and the stride half of TXTUVMAX stays zero.
    set_regs(in, {{TXTLDCNTL, 0x400}, {TXTEXPTYPE, 0x1605}, {TXTPIPCNTL, 0}, {TXTLODBASE0, 0x1000},
                  {TXTLDSRCADDR, kSrc}, {TXTCOUNT, count}, {TXTUVMAX, (16 * kSide) << 16}, {TXTREG6434, 0x1405},
                  {TXTREG6438, 0}});
    for (auto _ : state) {
        in.texture_state().load_decode_cache.clear();
        if (!in.load_texture(&snap)) {
            state.SkipWithError("load failed");
            break;
        }
    }
    state.counters["texels/s"] =
        benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PipLoad(benchmark::State& state) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    CltMemoryRange r;
    r.guest_address = kSrc;
    r.bytes = random_bytes(1024);
    snap.ranges.push_back(std::move(r));
    // The count is in bytes: 1,024 bytes fill 256 four-byte entries, the figure used for the rate
    // below.
    set_regs(in, {{TXTLDCNTL, 0x200}, {TXTLODBASE0, 0x46000}, {TXTLDSRCADDR, kSrc}, {TXTCOUNT, 1024}});
    for (auto _ : state) {
        // The source bytes are the same for every load, so without this flip a repeated load would
        // find the palette already equal to them.
        in.texture_state().pip_palette[0] ^= 1;  // force a change each time
        benchmark::DoNotOptimize(in.load_texture(&snap));
    }
    state.counters["entries/s"] = benchmark::Counter(256.0 * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Uncompressed_RGB555);
BENCHMARK(BM_Uncompressed_RGB555_Offset);
BENCHMARK(BM_Uncompressed_RGB888);
BENCHMARK(BM_Uncompressed_I8);
BENCHMARK(BM_Uncompressed_I4A4);
BENCHMARK(BM_RawStaging_RGB888_SSB);
BENCHMARK(BM_Compressed_RGB555);
BENCHMARK(BM_Uncompressed_RGB555_CacheHit);
BENCHMARK(BM_PipLoad);
