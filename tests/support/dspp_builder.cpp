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

void append_chunk(std::vector<uint8_t>& out, const std::string& id, const std::vector<uint8_t>& data) {
    out.insert(out.end(), id.begin(), id.begin() + 4);
    put_be32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() & 1) out.push_back(0);
}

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

IffChunk* DsppFile::find(const std::string& id) {
    for (IffChunk& c : sub)
        if (c.id == id) return &c;
    return nullptr;
}

void DsppFile::drop(const std::string& id) {
    sub.erase(std::remove_if(sub.begin(), sub.end(), [&](const IffChunk& c) { return c.id == id; }), sub.end());
}

std::vector<uint8_t> DsppFile::bytes() const {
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

std::vector<std::pair<std::string, std::vector<uint8_t>>> catalog_dsp_file(const std::string& template_name,
                                                                             bool pass_through) {
    const int32_t row = audio::catalog_match(template_name.c_str());
    if (row < 0) return {};
    uint32_t count = 0;
    const audio::CatalogResource* res = audio::catalog_resources(static_cast<uint32_t>(row), &count);
    DsppProgram p;
    int32_t input = -1;
    for (uint32_t i = 0; i < count; ++i) {
        p.resources.push_back({res[i].name, static_cast<uint8_t>(res[i].kind), res[i].parts});
        if (res[i].kind == DSPP_KIND_INPUT && input < 0) input = static_cast<int32_t>(i);
    }
    for (uint32_t i = 0; pass_through && input >= 0 && i < count; ++i) {
        if (res[i].kind != DSPP_KIND_OUTPUT) continue;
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
    constexpr uint16_t kMixer = 0, kInput = 1;
    DsppProgram p;
    p.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}, {"Input", DSPP_KIND_INPUT, 2}};
    for (uint16_t part = 0; part < 2; ++part) {
        // gMixer[part] = saturate(Input[part] + gMixer[part]): the input's
        // operand word is what its connection patches in (0 unconnected).
        const uint16_t at = static_cast<uint16_t>(p.code.size());
        p.code.insert(p.code.end(), {arith(3, kOperand, kOperand, kAdd, 7), 0, addr(0), addr(0)});
        p.relocations.push_back({kInput, part, static_cast<uint16_t>(at + 1), 0});
        p.relocations.push_back({kMixer, part, static_cast<uint16_t>(at + 2), 0});
        p.relocations.push_back({kMixer, part, static_cast<uint16_t>(at + 3), 0});
    }
    p.code.push_back(kSleep);
    return {{"line_out.dsp", DsppFile(p).bytes()}};
}

}  // namespace tessel::testbed
