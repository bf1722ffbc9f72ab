// A stand-in for the game's sound spooler at its guest addresses, for the
// streamed-audio tests: spoolers of N buffer nodes (each with a cue signal
// 0x100 << i), a queue kept in the spooler record as the glue reads it (+20
// the first queued node, the record + 24 when none; +36 the OR of the
// cues), and the registered buffer function called through the guest path
// with the spooler's codes (2 queued, 0x100 played, 0x101 aborted).
//
//     SoundSpoolerFake spoolers(bed, 0x520000);
//     bed.call(kInitSoundSpooler, {...});      // ssplCreateSoundSpooler -> 0x520000
//     spoolers.at(0).sent                       // sample addresses, in order
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "support/translated_bed.h"

namespace tessel::testbed {

class SoundSpoolerFake {
public:
    struct Spooler {
        uint32_t addr = 0, nodes = 0, count = 0, func = 0;
        bool started = false, paused = false;
        std::deque<uint32_t> free;      // node indices
        std::vector<uint32_t> queued;   // node indices, oldest first
        std::vector<uint32_t> sent;     // sample addresses, in order
        std::map<uint32_t, std::pair<uint32_t, uint32_t>> buffers;  // node -> (address, length)
        std::map<uint32_t, uint32_t> user;
    };

    // Spoolers are made at base, base + 0x400, ...; their nodes follow each
    // record.
    SoundSpoolerFake(TranslatedBed& bed, uint32_t base);

    // A spooler of count buffers made without ssplCreateSoundSpooler.
    Spooler& make(uint32_t count);
    Spooler& at(size_t i) { return spoolers_[i]; }
    size_t size() const { return spoolers_.size(); }
    Spooler* find(uint32_t addr);
    static uint32_t cue(uint32_t i) { return 0x100u << i; }
    uint32_t node(const Spooler& s, uint32_t i) const { return s.nodes + 0x40 * i; }

    // The answer of the next ssplCreateSoundSpooler (0: refused).
    bool refuse_create = false;

private:
    void publish(Spooler& s);
    void call_func(PPCContext* c, Spooler& s, uint32_t node, uint32_t code);
    uint32_t index(const Spooler& s, uint32_t node) const { return (node - s.nodes) / 0x40; }

    TranslatedBed& bed_;
    uint32_t base_;
    std::deque<Spooler> spoolers_;
};

}  // namespace tessel::testbed
