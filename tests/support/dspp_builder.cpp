/*
 * Builds DSP instrument template files in memory, chunk by chunk, along with the small programs
 * that go into them. A DsppProgram is filled first, resources before code, because a patch site
 * names its resource by index in that list. The DsppFile constructor turns it into editable
 * chunks, and bytes() then works out the sizes and nests the chunks into one image. The sampler
 * and 3D sound programs take their resources from the audio catalogue, append what it does not
 * list, and write code words together with the relocations that patch them.
 */
#include "dspp_builder.h"

#include "audio/folio/audio_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessel::testbed {

void put_be16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    put_be16(out, uint16_t(v >> 16));
    put_be16(out, uint16_t(v));
}

// The id must have at least four characters, since four are read from it. The size field leaves
// out the pad byte: five bytes of data give a size of 5 but take 14 bytes with header and padding.
void append_chunk(std::vector<uint8_t>& out, const std::string& id, const std::vector<uint8_t>& data) {
    out.insert(out.end(), id.begin(), id.begin() + 4);
    put_be32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

// Libraries, relocations and inits get a chunk only when the program has some; DHDR, MRSC, DNMS
// and DCOD are written even when they describe nothing.
DsppFile::DsppFile(const DsppProgram& p) {
    if (!p.name.empty()) top.push_back({"NAME", std::vector<uint8_t>(p.name.begin(), p.name.end())});
    if (!p.libraries.empty()) {
        IffChunk c{"DLNK", {}};
        for (const std::string& l : p.libraries) {
            c.data.insert(c.data.end(), l.begin(), l.end());
            c.data.push_back(0);
        }
        sub.push_back(c);
    }
    IffChunk hdr{"DHDR", {}};
    for (uint32_t w : p.header) put_be32(hdr.data, w);
    sub.push_back(hdr);
    // The two chunks run in parallel: the n-th 20-byte record of MRSC goes with the n-th
    // zero-terminated string of DNMS. Filling both in one pass keeps the index used by relocations
    // and inits valid for both.
    IffChunk mrsc{"MRSC", {}}, dnms{"DNMS", {}};
    for (const DsppRes& r : p.resources) {
        mrsc.data.push_back(0);
        mrsc.data.push_back(r.signal_type);
        mrsc.data.push_back(r.flags);
        mrsc.data.push_back(r.kind);
        put_be32(mrsc.data, r.count);
        put_be32(mrsc.data, r.bound_offset);
        put_be32(mrsc.data, r.bound_index);
        put_be32(mrsc.data, r.default_value);
        dnms.data.insert(dnms.data.end(), r.name.begin(), r.name.end());
        dnms.data.push_back(0);
    }
    sub.push_back(mrsc);
    sub.push_back(dnms);
    IffChunk dcod{"DCOD", {}};
    // Three words come before the code: 0, then 12, which equals the length of these three words
    // in bytes, then the code length counted in 16-bit words, not bytes.
    put_be32(dcod.data, 0);
    put_be32(dcod.data, 12);
    put_be32(dcod.data, uint32_t(p.code.size()));
    for (uint16_t w : p.code) put_be16(dcod.data, w);
    sub.push_back(dcod);
    if (!p.relocations.empty()) {
        IffChunk c{"DRLC", {}};
        for (const DsppReloc& r : p.relocations) {
            put_be16(c.data, r.resource);
            put_be16(c.data, r.part);
            c.data.push_back(0);
            c.data.push_back(r.flags);
            put_be16(c.data, r.first_site);
        }
        sub.push_back(c);
    }
    if (!p.inits.empty()) {
        IffChunk c{"DINI", {}};
        for (const DsppInit& b : p.inits) {
            put_be32(c.data, uint32_t(b.values.size()));
            put_be32(c.data, b.phase_flags);
            put_be32(c.data, b.resource);
            put_be32(c.data, 0);
            for (uint32_t v : b.values) put_be32(c.data, v);
        }
        sub.push_back(c);
    }
}

// Looks only among the DSPP form's chunks, so NAME is not found here. The pointer goes into the
// vector and stops being valid once a chunk is added or dropped.
IffChunk* DsppFile::find(const std::string& id) {
    for (IffChunk& c : sub)
        if (c.id == id) return &c;
    return nullptr;
}

void DsppFile::drop(const std::string& id) {
    sub.erase(std::remove_if(sub.begin(), sub.end(), [&](const IffChunk& c) { return c.id == id; }), sub.end());
}

std::vector<uint8_t> DsppFile::bytes() const {
    // Works from the inside out, because a form's size can be written only once its content, the
    // four-letter type included, is complete. Chunk data edited earlier needs no size kept by
    // hand.
    std::vector<uint8_t> form{'D', 'S', 'P', 'P'};
    for (const IffChunk& c : sub) append_chunk(form, c.id, c.data);
    std::vector<uint8_t> body{'3', 'I', 'N', 'S'};
    for (const IffChunk& c : top) append_chunk(body, c.id, c.data);
    append_chunk(body, "FORM", form);
    std::vector<uint8_t> out;
    append_chunk(out, "FORM", body);
    return out;
}

DsppTemplate parsed(const DsppProgram& p) {
    DsppTemplate t;
    const std::vector<uint8_t> b = DsppFile(p).bytes();
    EXPECT_EQ(dspp_parse_template(b.data(), b.size(), &t), 0) << "program " << p.name << " does not parse";
    return t;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> minimal_voice_dsp_files(const std::string& voice_name) {
    DsppProgram voice;
    voice.code = {dasm::kSleep};
    voice.resources = {{"Output", DSPP_KIND_OUTPUT, 1}, {"Amplitude", DSPP_KIND_KNOB, 1}};
    DsppProgram nano;
    nano.name = "nanokernel";
    nano.code = {dasm::kSleep};
    nano.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}};
    return {{voice_name, DsppFile(voice).bytes()}, {"nanokernel.dsp", DsppFile(nano).bytes()}};
}

namespace {

// The catalogue's resources of a template (none when it has no row).
std::vector<DsppRes> catalog_resources_of(const std::string& template_name) {
    std::vector<DsppRes> out;
    const int32_t row = audio::catalog_match(template_name.c_str());
    if (row < 0) return out;
    uint32_t count = 0;
    const audio::CatalogResource* res = audio::catalog_resources(static_cast<uint32_t>(row), &count);
    for (uint32_t i = 0; i < count; ++i) out.push_back({res[i].name, static_cast<uint8_t>(res[i].kind), res[i].parts});
    return out;
}

// A missing name fails the running test but still returns 0, so building goes on with the patch
// aimed at the first resource. Among duplicate names the first wins.
uint16_t index_of(const DsppProgram& p, const std::string& name) {
    for (size_t i = 0; i < p.resources.size(); ++i)
        if (p.resources[i].name == name) return static_cast<uint16_t>(i);
    ADD_FAILURE() << p.name << " has no resource " << name;
    return 0;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> catalog_dsp_file(const std::string& template_name,
                                                                             bool pass_through) {
    if (audio::catalog_match(template_name.c_str()) < 0) return {};
    DsppProgram p;
    p.resources = catalog_resources_of(template_name);
    const uint32_t count = static_cast<uint32_t>(p.resources.size());
    int32_t input = -1;
    for (uint32_t i = 0; i < count && input < 0; ++i)
        if (p.resources[i].kind == DSPP_KIND_INPUT) input = static_cast<int32_t>(i);
    for (uint32_t i = 0; pass_through && input >= 0 && i < count; ++i) {
        if (p.resources[i].kind != DSPP_KIND_OUTPUT) continue;
        // MOVE output, input: the output's address goes into the move, the
        // input's operand (what feeds it) into the word after it.
        const uint16_t site = static_cast<uint16_t>(p.code.size());
        p.code.push_back(dasm::move(0));
        p.code.push_back(0);
        p.relocations.push_back({static_cast<uint16_t>(i), 0, site, 0});
        p.relocations.push_back({static_cast<uint16_t>(input), 0, static_cast<uint16_t>(site + 1), 0});
    }
    p.code.push_back(dasm::kSleep);
    return {{template_name, DsppFile(p).bytes()}};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> line_out_dsp_file() {
    using namespace dasm;
    // These are positions in the resource list below and must change with it.
    constexpr uint16_t kMixer = 0, kInput = 1;
    DsppProgram p;
    p.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}, {"Input", DSPP_KIND_INPUT, 2}};
    for (uint16_t part = 0; part < 2; ++part) {
        // gMixer[part] = saturate(Input[part] + gMixer[part]): the input's
        // operand word is what its connection patches in (0 unconnected).
        const uint16_t at = static_cast<uint16_t>(p.code.size());
        // Instruction, input, mixer as source, mixer as destination: four words a part, hence the
        // sites at +1 to +3 and the second part starting at word 4. The instruction word comes out
        // as 0x6527.
        p.code.insert(p.code.end(), {arith(3, kOperand, kOperand, kAdd, 7), 0, addr(0), addr(0)});
        p.relocations.push_back({kInput, part, static_cast<uint16_t>(at + 1), 0});
        p.relocations.push_back({kMixer, part, static_cast<uint16_t>(at + 2), 0});
        p.relocations.push_back({kMixer, part, static_cast<uint16_t>(at + 3), 0});
    }
    p.code.push_back(kSleep);
    return {{"line_out.dsp", DsppFile(p).bytes()}};
}

DsppProgram sampler_program(const std::string& template_name) {
    using namespace dasm;
    DsppProgram p;
    p.resources = catalog_resources_of(template_name);
    p.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
    p.resources.push_back({"AdvanceAt", DSPP_KIND_DATA, 1});
    for (DsppRes& r : p.resources) {
        if (r.name == "Amplitude") r.default_value = 0x7FFF;  // signed
        // The comma joins both assignments into the one statement the if governs; a semicolon
        // would set this default on every resource.
        if (r.name == "SampleRate") r.signal_type = 4, r.default_value = 0x8000;  // unsigned rate
    }
    const uint16_t out = index_of(p, "Output"), amp = index_of(p, "Amplitude"), rate = index_of(p, "SampleRate"),
                   fifo = index_of(p, "InFIFO"), advance = index_of(p, "AdvanceAt");
    constexpr uint16_t kCurrent = 2;  // the FIFO's part for its current-value register
    auto site = [&p](uint16_t resource, uint16_t part, uint16_t word) {
        // The relocation is recorded before the word is pushed, while the code size is still the
        // word's own index; the other way round it would patch the following word.
        p.relocations.push_back({resource, part, static_cast<uint16_t>(p.code.size()), 0});
        p.code.push_back(word);
    };
    // AdvanceAt = the FIFO's current register + 2, its advance register.
    p.code.push_back(arith(3, kOperand, kOperand, kAdd, 0));
    // imm(0) brings in the register's address as a number, whereas addr(0) further down reads what
    // the register holds. For FIFO 0 the sum is 768 + 2 = 770, which is fifo_advance(0).
    site(fifo, kCurrent, imm(0));
    p.code.push_back(imm(2));
    site(advance, 0, addr(0));
    // Output = current x Amplitude.
    p.code.push_back(arith(3, kProduct, kAcc, kPassA, 0, true));
    site(fifo, kCurrent, addr(0));
    site(amp, 0, 0);
    site(out, 0, addr(0));
    // Advance the FIFO by SampleRate.
    site(advance, 0, move_ind(0));
    site(rate, 0, 0);
    p.code.push_back(kSleep);
    return p;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> sampler_dsp_file(const std::string& template_name) {
    if (audio::catalog_match(template_name.c_str()) < 0) return {};
    return {{template_name, DsppFile(sampler_program(template_name)).bytes()}};
}

namespace {

// Writes a program's code: plain words, and words that are patch sites of
// a resource part (their low ten bits 0, which ends the site chain).
struct Writer {
    // Held by reference, so the program has to outlive the writer. Its resources have to be listed
    // before code is written, as at() looks them up by name.
    DsppProgram& p;
    void word(uint16_t w) { p.code.push_back(w); }
    void at(const std::string& resource, uint16_t part, uint16_t w) {
        p.relocations.push_back({index_of(p, resource), part, static_cast<uint16_t>(p.code.size()), 0});
        p.code.push_back(w);
    }
    uint16_t here() const { return static_cast<uint16_t>(p.code.size()); }
};

// A program with the catalogue's resources of its template, the extra
// ones appended, every knob's default 0 but Amplitude's (full).
DsppProgram with_catalog_resources(const std::string& template_name, std::vector<DsppRes> extra) {
    DsppProgram p;
    p.resources = catalog_resources_of(template_name);
    for (DsppRes& r : p.resources)
        if (r.name == "Amplitude") r.default_value = 0x7FFF;
    p.resources.insert(p.resources.end(), extra.begin(), extra.end());
    return p;
}

void delay_writer(Writer& w) {
    using namespace dasm;
    w.at("OutFIFO", 0, move(0));  // the FIFO's push register
    w.at("Input", 0, 0);
}

void drift_tap(Writer& w) {
    using namespace dasm;
    constexpr uint16_t kCurrent = 2;  // the FIFO's part for its current-value register
    // Since the register is shared, the tap loads its own phase before advancing and saves it
    // right after; otherwise another tap's fraction would be used.
    const uint16_t phase = fifo_phase(0);  // one phase register for every FIFO
    // AdvanceAt = the FIFO's current register + 2, its advance register.
    w.word(arith(3, kOperand, kOperand, kAdd, 0));
    w.at("InFIFO", kCurrent, imm(0));
    w.word(imm(2));
    w.at("AdvanceAt", 0, addr(0));
    // Output = current x Amplitude.
    w.word(arith(3, kProduct, kAcc, kPassA, 0, true));
    w.at("InFIFO", kCurrent, addr(0));
    w.at("Amplitude", 0, 0);
    w.at("Output", 0, addr(0));
    // Advance by 32768 + SampleRate (wrapping: 0 .. 65535) from this tap's
    // own phase, and keep the phase the advance leaves.
    w.word(move(phase));
    w.at("Phase", 0, addr(0));
    w.word(arith(3, kOperand, kOperand, kAdd, 0));
    w.at("SampleRate", 0, 0);
    // SampleRate 0 gives 32768, one value a frame; -32768 gives 0, and the tap stands still; 32767
    // gives 65535. imm holds only 12 bits, so the constant needs imm_hi, which keeps multiples of
    // 8.
    w.word(imm_hi(0x8000));
    w.at("AdvanceAt", 0, addr(0, false, true));
    w.at("Phase", 0, move(0));
    w.word(addr(phase));
    // Drift += values popped - 1 (the advance register reads the pop count).
    w.word(arith(3, kOperand, kOperand, kAdd, 7));
    // Has to come after the advance, whose pops it reads. Short of saturation, two values popped
    // raise Drift by 1, one leaves it alone and none lowers it by 1.
    w.at("AdvanceAt", 0, addr(0, false, true));
    w.at("Drift", 0, addr(0));
    w.at("Drift", 0, addr(0));
    w.word(arith(3, kOperand, kOperand, kSub, 7));
    w.at("Drift", 0, addr(0));
    w.word(imm(1));
    w.at("Drift", 0, addr(0));
}

void subtract(Writer& w) {
    using namespace dasm;
    w.word(arith(3, kOperand, kOperand, kSub, 7));
    w.at("InputA", 0, 0);
    w.at("InputB", 0, 0);
    w.at("Output", 0, addr(0));
}

void times_256(Writer& w) {
    using namespace dasm;
    // Eight saturating doublings.
    w.word(arith(1, kOperand, kAcc, kPassA, 0));
    w.at("Input", 0, 0);
    // Seven doublings here and one in the word that stores the result make 2^8 = 256. An input of
    // 200 stands at 25600 after the seven, and the last would give 51200 but stops at 32767.
    for (int i = 0; i < 7; ++i) w.word(arith(0, kAcc, kAcc, kAdd, 7));
    w.word(arith(1, kAcc, kAcc, kAdd, 7));
    w.at("Output", 0, addr(0));
}

void times_plus(Writer& w) {
    using namespace dasm;
    // The operand count has two bits, and a 4 would spill into bit 15, so four is written as 0.
    // Shift code 0 lets the sum wrap, where 7 saturates.
    w.word(arith(0, kProduct, kOperand, kAdd, 0, true));  // four operands
    w.at("InputA", 0, 0);
    w.at("InputB", 0, 0);
    w.at("InputC", 0, 0);
    w.at("Output", 0, addr(0));
}

void multiply(Writer& w) {
    using namespace dasm;
    w.word(arith(3, kProduct, kAcc, kPassA, 0, true));
    w.at("InputA", 0, 0);
    w.at("InputB", 0, 0);
    w.at("Output", 0, addr(0));
}

void envelope(Writer& w) {
    using namespace dasm;
    // Branch targets are code addresses: the Code resource's sites take the
    // instance's code base plus the part (the target's offset).
    std::vector<std::pair<uint16_t, int>> fixups;  // site, label
    auto to = [&](uint16_t op, int label) {
        // Targets further on are not known yet, so the branch is written with address 0, and its
        // site and label are kept until every label is placed.
        fixups.push_back({w.here(), label});
        w.word(op);
    };
    enum { kDown, kSet, kOut };
    uint16_t label[3] = {};
    // request - current (saturated): a request below the current value
    // (N != V, the sign before saturation) steps down.
    w.word(arith(2, kOperand, kOperand, kSub, 7));
    w.at("Env.request", 0, 0);
    w.at("Env.current", 0, addr(0));
    to(branch_cond(0, 0), kDown);
    // One direction: a distance within the step (test: the difference
    // taken toward zero by the step, branch when it crossed) lands on the
    // request; else current moves by the step.
    auto direction = [&](uint16_t toward_zero, uint16_t crossed, uint16_t step) {
        // Going up from 100 to 130, a step of 50 gives 30 - 50 = -20, so current is set to 130. A
        // step of 20 leaves 10, so current goes to 120 and reaches 130 in the next frame.
        w.word(arith(1, kAcc, kOperand, toward_zero, 7));
        w.at("Env.incr", 0, 0);
        to(crossed, kSet);
        w.word(arith(3, kOperand, kOperand, step, 7));
        w.at("Env.current", 0, addr(0));
        w.at("Env.incr", 0, 0);
        w.at("Env.current", 0, addr(0));
        to(jump(0), kOut);
    };
    direction(kSub, branch_if(kFlagN, 0), kAdd);  // up
    label[kDown] = w.here();
    direction(kAdd, branch_unless(kFlagN, 0), kSub);
    label[kSet] = w.here();
    w.at("Env.current", 0, move(0));
    w.at("Env.request", 0, 0);
    label[kOut] = w.here();
    w.word(arith(3, kProduct, kAcc, kPassA, 0, true));
    w.at("Env.current", 0, addr(0));
    w.at("Amplitude", 0, 0);
    w.at("Output", 0, addr(0));
    const uint16_t code = index_of(w.p, "Code");
    // The label's offset goes in as the part: the first branch, at word 3, gets part 12 for kDown.
    for (const auto& [site, l] : fixups) w.p.relocations.push_back({code, label[l], site, 0});
}

void filter_3d(Writer& w) {
    using namespace dasm;
    // Output = Feed x in[n] + Beta x in[n-3] + Alpha x Output (the last
    // frame's), then the inputs move on: DelayedInput holds in[n-1],
    // in[n-2], in[n-3].
    w.word(arith(2, kProduct, kAcc, kPassA, 0, true));
    w.at("Feed", 0, 0);
    w.at("Input", 0, 0);
    w.word(arith(2, kProduct, kAcc, kAdd, 7, true));
    w.at("Beta", 0, 0);
    w.at("DelayedInput", 2, addr(0));
    w.word(arith(3, kProduct, kAcc, kAdd, 7, true));
    w.at("Alpha", 0, 0);
    // Read as the feedback source here and written through the next word, so the value multiplied
    // by Alpha is still the last frame's.
    w.at("Output", 0, addr(0));
    w.at("Output", 0, addr(0));
    // Oldest first: with 3, 2, 1 held and an input of 4, the parts become 4, 3, 2. The opposite
    // order would copy the new input into all three.
    w.at("DelayedInput", 2, move(0));
    w.at("DelayedInput", 1, addr(0));
    w.at("DelayedInput", 1, move(0));
    w.at("DelayedInput", 0, addr(0));
    w.at("DelayedInput", 0, move(0));
    w.at("Input", 0, 0);
}

struct Sound3dTemplate {
    const char* name;
    std::vector<DsppRes> extra;
    void (*code)(Writer&);
};

const std::vector<Sound3dTemplate>& sound3d_templates() {
    static const std::vector<Sound3dTemplate> all = {
        {"delay_f1.dsp", {{"OutFIFO", DSPP_KIND_FIFO_OUT, 1}}, delay_writer},
        {"sampler_drift_v1.dsp", {{"InFIFO", DSPP_KIND_FIFO_IN, 1}, {"AdvanceAt", DSPP_KIND_DATA, 1}}, drift_tap},
        {"subtract.dsp", {}, subtract},
        {"times_256.dsp", {}, times_256},
        {"timesplus_noclip.dsp", {}, times_plus},
        {"multiply.dsp", {}, multiply},
        {"envelope.dsp", {{"Code", DSPP_KIND_CODE, 0}}, envelope},
        {"filter_3d.dsp", {}, filter_3d},
    };
    return all;
}

}  // namespace

// The resources are complete before the code function runs, because it looks them up by name.
// Sleep is added here, so the code functions leave it out; an unknown name yields a program
// without even that.
DsppProgram sound3d_program(const std::string& template_name) {
    for (const Sound3dTemplate& t : sound3d_templates()) {
        if (template_name != t.name) continue;
        DsppProgram p = with_catalog_resources(t.name, t.extra);
        Writer w{p};
        t.code(w);
        w.word(dasm::kSleep);
        return p;
    }
    return {};
}

const std::vector<std::string>& sound3d_template_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Sound3dTemplate& t : sound3d_templates()) v.push_back(t.name);
        return v;
    }();
    return names;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> sound3d_dsp_files() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& name : sound3d_template_names()) {
        // The catalogue's file of the template (timesplus_noclip.dsp reads
        // timesplus.dsp).
        const int32_t row = audio::catalog_match(name.c_str());
        const std::string file = row < 0 ? name : audio::catalog_template(static_cast<uint32_t>(row)).file_name;
        files.push_back({file, DsppFile(sound3d_program(name)).bytes()});
    }
    return files;
}

}  // namespace tessel::testbed
