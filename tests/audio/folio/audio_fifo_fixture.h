// A DSP instrument with an input and an output FIFO, a trigger, an output
// and knobs of several signal types ("deemphcd.dsp", whose catalog row
// offers the knobs Alpha, Beta, Gamma and Amplitude and the port Output),
// with helpers for delay-line samples, attachments and knobs.
#pragma once

#include <string>
#include <vector>

#include "tests/audio/folio/audio_dsp_fixture.h"

namespace audiot {

class FifoTest : public AudioDspTest {
protected:
    static constexpr uint32_t kTags = 0x30000;
    static constexpr const char* kTemplate = "deemphcd.dsp";

    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        put_fifo_template(0, 1, 2);
    }
    // The template with the given signal types of Alpha, Beta and Gamma,
    // importing the kernel's mixer words when asked.
    void put_fifo_template(uint8_t alpha, uint8_t beta, uint8_t gamma, bool imports_kernel = false) {
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1},
                       {"OutFIFO", DSPP_KIND_FIFO_OUT, 1},
                       {"Trigger", DSPP_KIND_TRIGGER, 1},
                       {"Output", DSPP_KIND_OUTPUT, 1},
                       {"Alpha", DSPP_KIND_KNOB, 1, 0, 0, 0, 0, alpha},
                       {"Beta", DSPP_KIND_KNOB, 1, 0, 0, 0, 0, beta},
                       {"Gamma", DSPP_KIND_KNOB, 1, 0, 0, 0, 0, gamma},
                       {"Amplitude", DSPP_KIND_KNOB, 1, 0, 0, 0, 0, 0}};
        if (imports_kernel) p.resources.push_back({"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED});
        put_program(kTemplate, p);
    }
    Item fifo_instrument() { return dsp_instrument(kTemplate); }
    uint32_t start(Item inst) { return m2_guest_audio_start_instrument(ctx(), inst, 0); }

    // A delay-line sample of bytes bytes and channels channels.
    Item delay_line(uint32_t bytes, uint32_t channels = 1) { return make_sample({{57, bytes}, {23, channels}}); }
    // An attachment of target to inst on the named hook ("" none), with
    // attachment flags and a start frame.
    Item attach(Item inst, Item target, const std::string& hook, uint32_t flags = 0, uint32_t start_at = 0) {
        std::vector<std::pair<uint32_t, uint32_t>> list = {{40, flags}, {45, start_at}};
        if (!hook.empty()) list.push_back({12, guest_string(hook)});
        list.push_back({0, 0});
        poke_list(kList + 0x700, list);
        return gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, target, 0xFFFFFFFE, kList + 0x700, 0);
    }
    Item knob(Item inst, const std::string& name) {
        return gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string(name), 17, inst, 0, 0, 0);
    }
    Item probe(Item inst, const std::string& name) {
        return gk_CreateItemVA(GK_CTYPE_PROBE, 12, guest_string(name), 17, inst, 0, 0, 0);
    }
    Item cue() { return gk_CreateItem(GK_CTYPE_CUE, 0); }
    // A started DSP instrument ("noise.dsp") whose Output holds 1,000.
    Item steady_source() {
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 1000}};
        put_program("noise.dsp", p);
        const Item source = dsp_instrument("noise.dsp");
        EXPECT_EQ(start(source), 0u);
        return source;
    }
    uint32_t channel_of(Item inst, const char* fifo) { return address_of(sim_of(inst), fifo); }
};

}  // namespace audiot
