// Interpreter of triangle-engine command lists. Runs on the main thread: it
// walks a list's words, applies register writes, assembles vertices into
// triangles, prepares each draw's render state and hands triangle batches to
// the renderer backend.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graphics/clt/bridge_types.h"
#include "graphics/clt/clt_diag.h"
#include "graphics/clt/clt_snapshot.h"
#include "graphics/textures/clt_texture_services.h"
#include "graphics/clt/clt_types.h"
#include "graphics/clt/te_registers.h"
#include "graphics/renderer_backend.h"

namespace tessel {

struct CltExecResult {
    bool ok = true;
    uint64_t stop_index = 0;
    uint64_t list_number = 0;
    uint32_t register_writes = 0;
    uint32_t vertex_instructions = 0;
    uint32_t triangles = 0;
    uint32_t substantial = 0;
    uint32_t draws = 0;
    uint32_t unsupported = 0;
    uint32_t flow_jumps = 0;
    uint32_t flow_pauses = 0;
    uint32_t flow_external = 0;
    uint32_t flow_refusals = 0;
    uint32_t flow_loops = 0;
    uint32_t dest_changes = 0;
    uint32_t last_dest = 0;
};

// One entry of execute's flow stack.
struct CltListFrame {
    const uint32_t* words = nullptr;
    uint64_t count = 0;
    uint32_t base = 0;
    uint64_t resume = 0;
    std::vector<uint32_t> owned;  // words of a list entered by a branch
};

struct TeTrackedVertex {
    CltVertex vertex{};
    uint64_t id = 0;
};

struct TeVertexState {
    TeTrackedVertex slots[3];
    uint32_t count = 0;
    uint8_t sort = 0;
};

struct CltTriangleRecord {
    CltTriangleRecord() = default;
    // The three slots copied straight into place, without a whole record
    // built first and copied again.
    CltTriangleRecord(const CltVertex& a, uint64_t ia, const CltVertex& b, uint64_t ib, const CltVertex& c,
                      uint64_t ic)
        : v{{a, ia}, {b, ib}, {c, ic}} {}
    TeTrackedVertex v[3];
};

struct CltIndexTriple {
    uint64_t id[3];
};

// Slot a new vertex replaces and the next sort, once the state is full.
struct CltReplacement {
    uint32_t slot;
    uint8_t next_sort;
};
CltReplacement replacement_for(uint8_t sort, bool fan);

// Reasons a draw is refused.
enum class CltReject : uint8_t {
    TabConstant,
    TabConstantAlpha,
    TabForm,
    DbSource32bppMissing,
    DbSourceSsbMask,
    DbSourceSecondary,
    DbSourceSecondaryAlphaControl,
    DbSourceSecondaryTextureState,
    DbSourceSecondaryUnarmed,
    DbSourceSkip,
    DestinationBlend,
    DiscardSsbMask,
    DiscardBits,
    DiscardDbSource,
    DiscardUntextured,
    PrimitiveContinuation,
    TextureFilterReserved,
    TextureMaterialize,
    TextureState,
    WindowClip,
    // Requests of the instruction register and list-level stops.
    TextureLoad,
    TextureMaterializeBeforeLoad,
    TextureMaterializeReg,
    PointType,
    UnknownType,
    Count
};
const char* clt_reject_name(CltReject reason);

uint32_t register_value(const std::vector<uint32_t>& registers, uint16_t address);

// Render-state helpers that depend only on their arguments.
bool texture_sampling_state(uint32_t address_control, uint32_t uv_mask, float width, float height,
                            CltTextureSampling& out);
CltTextureSampling clt_untextured_sampling();
CltBlendState clt_default_blend_state();
bool clt_dsb_rgb_uses_texture(const CltGeneralDsb& dsb);
bool clt_tab_documented(uint32_t tab);

// Switches of the destination-blender source image and the traces that the
// bridge and the interpreter's diagnostics own.
bool db_source_skip_enabled();
bool fb_readback_enabled();
bool inprogress_readback_enabled();
bool clt_exec_seq_live();
bool bridge_trace_enabled();
void clt_srcalpha16_tripwire(const char* site, uint64_t list_number, uint32_t dbuser, uint32_t srccntl,
                             uint32_t a, uint32_t b, uint32_t alu, uint32_t srcalpha, uint32_t destalpha);

class GuestCltInterpreter {
public:
    using Texture = CltTexture;
    using ArmedDecode = CltArmedDecode;

    explicit GuestCltInterpreter(ICelBlitterBackend* backend);
    ~GuestCltInterpreter();
    GuestCltInterpreter(const GuestCltInterpreter&) = delete;
    GuestCltInterpreter& operator=(const GuestCltInterpreter&) = delete;

    CltExecResult execute(const uint32_t* words, uint64_t count, const CltMemorySnapshot* memory,
                          uint32_t list_address);

    uint32_t register_value(uint16_t address) const;
    bool in_texture_span(uint32_t address) const;
    const Texture* texture_for_draw(uint32_t address) const;

    // Surface, viewport and window clip.
    void set_te_surface_state(uint32_t super_control, uint32_t fb_clip, uint32_t dest_control, uint32_t dest_base,
                              uint32_t dest_stride, uint32_t z_base, uint32_t z_clip, uint32_t z_clear,
                              uint32_t clear0, uint32_t clear1, uint32_t clear2, uint32_t clear3,
                              uint64_t generation);
    void set_viewport(int32_t x, int32_t y, int32_t width, int32_t height, bool enable, int32_t target_width,
                      int32_t target_height);
    void update_window_clip();

    // Render state.
    CltDepth guest_depth_state() const;
    void update_destination_blend();
    CltBlendState destination_blend_state() const;
    // Fires the source-alpha tripwire when the blend state drops a written
    // destination alpha (16-bit source).
    void note_written_alpha(const CltBlendState& state) const;
    // A weighted mix whose SSB 0 and SSB 1 weights differ takes the texture's
    // SSB mask, or falls back to plain source drawing without one.
    void gate_weighted_mix_on_ssb(CltBlendState& state, Texture* texture);
    bool texture_state_usable() const;

    // Texture services (implemented by the texture code).
    bool load_texture(const CltMemorySnapshot* memory);
    bool materialize_mmdma_texture_impl(bool force, MaterializeResult* result);
    CltServedTexture serve_for_draw(Texture* texture, uint32_t tram_address, bool ssb_mask_needed);
    Texture* texture_for_draw(uint32_t address);
    uint32_t upload_ssb_mask(int32_t width, int32_t height, const std::vector<uint8_t>& mask);
    void free_texture_entry(Texture& texture);
    void release_texture();
    void release_armed_decodes();
    void release_resources();
    bool load_uncompressed_texture(const CltMemorySnapshot* memory);
    bool load_compressed_texture(const CltMemorySnapshot* memory, const char** reason);
    bool load_mmdma_texture(const CltMemorySnapshot* memory, const char** reason);
    bool load_pip(const CltMemorySnapshot* memory);
    void publish_texture(uint32_t cel, uint32_t base, uint32_t size, int32_t width, int32_t height,
                         std::vector<uint8_t>&& ssb_mask, uint8_t source_kind);
    bool ensure_ssb_mask_for(Texture& texture);
    bool ensure_ssb_mask();
    bool refresh_mmdma_palette(Texture& texture);
    // MMDMA blocks: authored level chains, armed-record checks, level decodes.
    bool mmdma_authored_lod_chain(uint32_t base, uint32_t width, uint32_t height, MmdmaLodChain& out) const;
    bool armed_decode_matches(const Texture& texture, uint32_t draw_base) const;
    // With cached_image, a decode found in the cache leaves out.rgba empty
    // and points *cached_image at the cache's image instead (valid until the
    // next decode stores one); otherwise *cached_image is left as it is.
    const char* decode_mmdma_level(const MmdmaLevelRequest& request, MmdmaDecodeValue& out,
                                   const uint32_t** cached_image = nullptr);
    bool materialize_mmdma_texture();
    void livery_tally_note_textured(uint32_t cel, int32_t width, int32_t height, const CltVertex* vertices,
                                    uint64_t count);
    const MmdmaDecodeValue* find_cached_load_decode(const LoadDecodeKey& key);
    // The decode-cache key of a load of `bytes` source bytes at src, with the
    // current constants and palette (the compressed loads add their source
    // control words themselves).
    LoadDecodeKey load_decode_key(const CltFoundMemory& found, uint64_t bytes, uint32_t src, uint32_t ld_cntl,
                                  uint32_t count, uint32_t ld_width, uint32_t exptype, uint32_t pip) const;
    void store_cached_load_decode(const LoadDecodeKey& key, MmdmaDecodeValue value);
    const MmdmaDecodeValue* find_cached_mmdma_decode(const MmdmaDecodeKey& key);
    void store_cached_mmdma_decode(const MmdmaDecodeKey& key, MmdmaDecodeValue value);
    const MmdmaMaterialValue* find_cached_mmdma_material(const MmdmaMaterialKey& key);
    void store_cached_mmdma_material(const MmdmaMaterialKey& key, MmdmaMaterialValue value);

    // Destination tracking and the destination-blender source.
    void note_destination_write(uint32_t address);
    void note_destination_draw(const CltVertex* vertices, uint64_t count);
    // note_destination_draw for each triangle of a triangle list in turn.
    void note_destination_triangles(const CltVertex* vertices, uint64_t count);
    bool load_db_source_texture(const CltMemorySnapshot* memory, const std::vector<CltVertex>& vertices);
    void draw_prov_note(uint32_t header, bool textured, int32_t width, int32_t height, const CltVertex* vertices,
                        uint64_t count, const CltDepth& depth, bool blend);
    void config_texture_draw_diag(const char* path, const Texture& texture, int32_t cel, uint32_t header,
                                  const CltVertex* vertices, uint64_t count);
    void sample_destination_first_select();
    void dump_te_state_comparison();
    void dump_z_census();
    // The same summaries with the switch values given.
    void dump_summaries_to(std::FILE* out, bool vertex_state_trace, bool census, bool census_too);
    std::string diagnostic_snapshot() const;
    uint64_t pending_texture_bytes() const;
    const CltDiagInterpState& diag_state() const { return diag_; }
    CltDiagInterpState& diag_state() { return diag_; }
    void set_fb_spans(const std::vector<CltFbSpan>& spans);
    void set_host_frame(uint32_t frame);
    void retain_presented_frame();
    bool snapshot_db_source_from_target(uint32_t target, int64_t byte_offset, uint64_t bytes, bool with_ssb,
                                        int width, int height);
    void clear_z_buffer();
    void clear_color_buffer();

    struct WrittenDestination {
        uint32_t address = 0;
        uint32_t epoch = 0;
    };
    struct DrawnArea {
        uint32_t address = 0;
        float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    };
    const std::vector<WrittenDestination>& written_destinations() const { return written_destinations_; }
    const std::vector<DrawnArea>& drawn_areas() const { return drawn_areas_; }
    const std::vector<CltFbSpan>& fb_spans() const { return fb_spans_; }
    const std::vector<uint8_t>& retained_frame() const { return retained_frame_; }
    uint32_t retained_sequence() const { return retained_sequence_; }
    const std::vector<uint8_t>& db_staging() const { return db_staging_; }
    uint32_t readback_nonclear_percent() const { return readback_nonclear_pct_; }
    uint64_t readback_mean_green() const { return readback_mean_green_; }
    uint32_t host_frame() const { return host_frame_; }

    // State that the texture code and the destination-source code share with
    // the interpreter.
    struct TextureStore {
        Texture current;
        std::vector<Texture> listed;
        ArmedDecode armed_decode;
        bool armed = false;
        bool loaded = false;
        uint32_t tram_base = 0;
        uint32_t tram_bytes = 0;
        bool texel_count_test = false;
        uint32_t loaded_texel_count = 0;
    };
    TextureStore& textures() { return textures_; }
    Texture& db_source_texture() { return db_source_; }
    CltTextureState& texture_state() { return tex_; }
    ICelBlitterBackend* backend() const { return backend_; }

    // Read-only views for the bridge and the tests.
    const std::vector<uint32_t>& registers() const { return registers_; }
    const TeVertexState& vertex_state() const { return vertex_state_; }
    uint64_t vertex_id_counter() const { return vertex_id_; }
    uint64_t dest_epoch() const { return dest_epoch_; }
    uint64_t list_number() const { return list_number_; }
    uint32_t clip_mode() const { return clip_mode_; }
    uint32_t blend_code() const { return blend_code_; }
    bool rgb_refused() const { return rgb_refused_ != 0; }
    const CltScanoutRect& last_scanout_rect() const { return scanout_rect_; }
    uint32_t reject_count(CltReject reason) const { return reject_counts_[static_cast<size_t>(reason)]; }
    const std::array<uint32_t, 5>& clear_words() const { return clear_words_; }

    // Per-call state of execute (defined in clt_exec_state.h).
    struct ExecState;
    struct ExecFlow;
    struct DrawPlan;

private:
    struct PendingBatch {
        bool open = false;
        uint64_t key = 0;
        bool textured = false;
        uint32_t cel = 0;
        bool blend = false;
        CltDiscard discard{};
        CltDepth depth{};
        CltTextureSampling sampling{};
        CltBlendState blend_state{};
    };

    void write_register(ExecState& ex, uint32_t address, uint32_t value, uint32_t mode);
    void apply_dirty(ExecState& ex);
    int instruction_request(ExecState& ex, uint32_t value, uint64_t data_index);
    void finish(ExecState& ex, bool seq_live, uint64_t count);
    bool texture_steps(ExecState& ex, bool is_new, CltBlendState& bs, DrawPlan& plan);
    bool decode_vertices(ExecState& ex, uint32_t header, const uint32_t* data);
    void assemble(ExecState& ex, uint32_t header);
    void assemble_new_run(bool fan);
    void assemble_records(bool is_new, bool fan);
    void prepare_and_draw(ExecState& ex, uint32_t header);
    void apply_plan(const DrawPlan& plan, CltVertex* vertices, size_t count) const;
    void report_reject(ExecState& ex, CltReject reason);
    const CltBlendState& cached_blend(ExecState& ex);
    const CltDepth& cached_depth(ExecState& ex);
    void target_size(float& width, float& height);
    // The open batch takes triangles of this state as they are.
    bool batch_takes(const ExecState& ex, bool textured, uint32_t cel, bool blend, const CltBlendState& state) const;
    void submit_triangles(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured, uint32_t cel,
                          bool blend, const CltDiscard& discard, const CltDepth& depth,
                          const CltTextureSampling& sampling, const CltBlendState& state);
    // The backend half of submit_triangles: one fan per triangle, or the batch.
    void deliver_triangles(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured, uint32_t cel,
                           bool blend, const CltDiscard& discard, const CltDepth& depth,
                           const CltTextureSampling& sampling, const CltBlendState& state);
    // Draws the assembled triangles; adjusts the caller's blend state in place.
    void emit_pending_triangles(ExecState& ex, bool textured, uint32_t cel, bool blend, const CltDiscard& discard,
                                const CltDepth& depth, const CltTextureSampling& sampling, int32_t width,
                                int32_t height, CltBlendState& state, Texture* texture);
    void batch_draw(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured, uint32_t cel,
                    bool blend, const CltDiscard& discard, const CltDepth& depth,
                    const CltTextureSampling& sampling, const CltBlendState& state);
    void append_to_batch(ExecState& ex, const CltVertex* vertices, size_t count);
    void flush_batch(ExecState& ex);
    void draw_flat_debug(ExecState& ex, const CltDepth& depth);
    uint32_t reg(uint16_t address) const { return registers_[address >> 2]; }
    // Diagnostics hooks (called only while the matching switch is on).
    void diag_list_start(ExecState& ex, const uint32_t* words, uint64_t count);
    void diag_register_write(ExecState& ex, uint32_t address, uint32_t previous, uint32_t written, uint32_t mode);
    void diag_triangles(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured, bool blend,
                        const CltDepth& depth, const CltBlendState& state);

    ICelBlitterBackend* backend_;
    bool backend_draws_ = false;  // the backend overrides clt_draw
    std::vector<uint32_t> registers_;
    CltTextureState tex_;
    TextureStore textures_;
    Texture db_source_;
    // Storage of the words of lists entered by branches, kept for the next
    // ones (sized to the largest so far: never cleared or mapped afresh).
    std::vector<std::vector<uint32_t>> frame_words_;
    void pop_frame(ExecState& ex);
    // The list execution and snapshot bytes the memory source was last built
    // or checked from: later draws of that list at its base take it as it is.
    uint64_t execution_ = 0;
    uint64_t db_source_execution_ = 0;
    const uint8_t* db_source_data_ = nullptr;
    // The pixels of the memory source that its copy held, [first, first +
    // count): the rows the list's draws read.
    size_t db_source_first_ = 0, db_source_count_ = 0;

    // Surface and viewport.
    int32_t viewport_x_ = 0, viewport_y_ = 0, viewport_tw_ = 0, viewport_th_ = 0;
    bool viewport_valid_ = false;
    uint64_t surface_generation_ = 0;
    std::array<uint32_t, 5> clear_words_{};
    CltScanoutRect scanout_rect_{};

    uint32_t clip_mode_ = 0;
    uint32_t blend_code_ = 0;
    uint8_t rgb_refused_ = 0;
    bool rgb555_dither_ = false;

    uint64_t dest_epoch_ = 0;
    uint64_t list_number_ = 0;

    // Destination tracking, read-back and the destination-blender source.
    void frame_origin(double& ox, double& oy, double& sx, double& sy, int& bw, int& bh);
    // src holds src_bytes of the source from its pixel first_pixel on; the
    // pixels before and after them are opaque black, or, without blank_rest,
    // left as a cel filled in place finds them (pixels no draw reads).
    bool build_db_source(const uint8_t* src, uint64_t src_bytes, uint32_t stride, uint32_t rows, bool is32,
                         bool expand, bool need_ssb, uint32_t kind, uint32_t base, uint32_t target,
                         int64_t pixel_offset, uint32_t epoch, uint64_t hash, size_t first_pixel = 0,
                         bool blank_rest = true);
    std::vector<WrittenDestination> written_destinations_;
    std::vector<DrawnArea> drawn_areas_;
    std::vector<CltFbSpan> fb_spans_;
    uint32_t host_frame_ = 0;
    std::vector<uint8_t> retained_frame_;
    uint32_t retained_sequence_ = 0;
    std::vector<uint32_t> surface_rgba_;
    std::vector<uint32_t> window_rgba_;
    std::vector<uint32_t> window_meta_;
    std::vector<uint8_t> db_staging_;
    std::vector<uint8_t> readback_cache_;
    uint32_t readback_cache_target_ = 0;
    int64_t readback_cache_epoch_ = -1;
    uint32_t readback_nonclear_pct_ = 0;
    uint64_t readback_mean_green_ = 0;
    std::vector<uint32_t> db_rgba_;

    // Vertex scratch and state.
    std::vector<CltVertex> instr_vertices_;
    std::vector<CltTriangleRecord> triangles_;
    std::vector<CltIndexTriple> triples_;
    bool triples_mode_ = false;
    uint64_t pool_base_id_ = 0;
    TeVertexState vertex_state_;
    uint64_t vertex_id_ = 0;

    // Draw emission.
    std::vector<CltVertex> scratch_;
    std::vector<CltVertex> batch_vertices_;
    PendingBatch batch_;
    uint64_t flat_triangle_number_ = 0;

    std::array<uint32_t, static_cast<size_t>(CltReject::Count)> reject_counts_{};
    uint64_t reject_lines_ = 0;
    bool reject_cap_printed_ = false;
    uint64_t draw_diag_lines_ = 0;
    uint64_t timing_lines_ = 0;

    // Diagnostics.
    CltDiagInterpState diag_;
    bool diag_registers_ = false;  // z-surface or super trace on
    bool diag_draws_ = false;      // census, frame trace or untextured-draw lines on
};

}  // namespace tessel
