// The audio folio over a game-data folder: template files written by the
// test bed's DSPP file writer into System.m2/Audio/dsp/, a bound kernel and
// the recording sample store.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "audio/dspp/dspp_internal.h"
#include "audio/folio/audio_patch.h"
#include "devices/fs/test_fs_fixture.h"
#include "support/dspp_builder.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace audiot {

using tessel::testbed::DsppFile;
using tessel::testbed::DsppInit;
using tessel::testbed::DsppProgram;
using tessel::testbed::DsppReloc;
using tessel::testbed::DsppRes;
namespace dasm = tessel::testbed::dasm;

class AudioDspTest : public FolioFixture<fs_test::FsTest> {
protected:
    void put_template(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs_test::put_file(data / "System.m2" / "Audio" / "dsp" / name, std::string(bytes.begin(), bytes.end()));
    }
    void put_program(const std::string& name, const DsppProgram& p) { put_template(name, DsppFile(p).bytes()); }

    // The kernel program every instance's space loads.
    void put_kernel() {
        DsppProgram k;
        k.name = "nanokernel";
        k.code = {dasm::kSleep};
        k.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}};
        put_program("nanokernel.dsp", k);
    }
    // A block whose input is read at code word 0 and whose output is a data word.
    static DsppProgram block() {
        DsppProgram p;
        p.name = "block";
        p.resources = {{"Input", DSPP_KIND_INPUT, 1}, {"Output", DSPP_KIND_OUTPUT, 1}};
        p.code = {0x0000, dasm::kSleep};
        p.relocations = {{0, 0, 0, 0}};
        return p;
    }
    // An instrument of a DSP template of that (catalog) name.
    Item dsp_instrument(const std::string& name) { return make_instrument(make_template(name)); }
    DsppSim* sim_of(Item instrument) { return static_cast<DsppSim*>(rec(instrument)->dspp_handle); }

    // Writes patch commands (seven words each) at at; returns the address after them.
    uint32_t put_commands(uint32_t at, const std::vector<std::vector<uint32_t>>& commands) {
        for (const auto& c : commands) {
            for (uint32_t i = 0; i < 7; ++i) g_.poke32(at + 4 * i, i < c.size() ? c[i] : 0);
            at += 28;
        }
        return at;
    }
    uint32_t create_patch(uint32_t commands, uint32_t tags = 0) {
        return m2_guest_audiopatch_create_patch_template(ctx(), commands, tags);
    }
};

inline uint32_t address_of(const DsppSim* s, const char* name) {
    const DsppResource* r = gk_dsp_find_resource(s, name);
    return r ? r->address : DSPP_NO_ADDRESS;
}

// Ends a child run that compared the log lines it kept with the lines wanted:
// exit code 0 when they agree; else both go to the saved standard error and
// the code is 1.
[[noreturn]] inline void exit_with_lines(int saved_stderr, const std::string& got, const std::string& want) {
    if (got == want) std::exit(0);
    const std::string why = "got:\n" + got + "wanted:\n" + want;
    if (write(saved_stderr, why.data(), why.size()) < 0) std::exit(3);
    std::exit(1);
}

}  // namespace audiot
