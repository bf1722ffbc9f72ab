/*
 * Replaces the guest's spooler entry points with host lambdas that keep their state in Spooler
 * objects. A node goes from the free list through request and send into the queue, and returns to
 * the free list when its cue is processed or the spooler is aborted. Queue changes are published
 * to the guest record before the buffer function runs, so guest code reads a current head. The
 * lambdas hold this object's pointer, so it must stay in place while the bed can call them.
 */
#include "support/sound_spooler_fake.h"

#include "runtime/translated.h"

namespace tessel::testbed {
namespace {

constexpr uint32_t kSetFunc = 0x1702e0, kPause = 0x170334, kResume = 0x170384, kAbort = 0x170730,
                   kStartTags = 0x170898, kDelete = 0x170b58, kCreate = 0x170bd4, kProcess = 0x170c94,
                   kRequest = 0x170de8, kUnrequest = 0x170e74, kSetAddr = 0x170ed4, kSetUser = 0x170f50,
                   kGetUser = 0x170f58, kSend = 0x170f68, kStatus = 0x171134, kStartTagsVA = 0x171430;

}  // namespace

SoundSpoolerFake::SoundSpoolerFake(TranslatedBed& bed, uint32_t base) : bed_(bed), base_(base) {
    // Finds the spooler from r3 before the handler runs, since handlers reuse r3 for their result;
    // an unknown or deleted address gets the error word instead.
    auto with = [this](uint32_t addr, auto fn) {
        bed_.fake(addr, [this, fn](PPCContext* c) {
            Spooler* s = find(c->r[3]);
            if (!s) {
                c->r[3] = 0xE18BF10Cu;
                return;
            }
            fn(c, *s);
        });
    };
    // r3 carries the buffer count in and the record address out. refuse_create is not reset here,
    // so it refuses until the test clears it.
    bed_.fake(kCreate, [this](PPCContext* c) {
        c->r[3] = refuse_create ? 0 : make(c->r[3]).addr;
    });
    with(kDelete, [this](PPCContext* c, Spooler& s) {
        s.queued.clear();
        publish(s);
        // Cleared last, because publish writes through it. The entry stays in the deque, so make
        // does not hand out its address again.
        s.addr = 0;
        c->r[3] = 0;
    });
    with(kSetFunc, [](PPCContext* c, Spooler& s) {
        s.func = c->r[4];
        c->r[3] = 0;
    });
    auto start = [this](PPCContext* c, Spooler& s) {
        s.started = true;
        c->r[3] = 0;
        (void)this;
    };
    with(kStartTags, start);
    with(kStartTagsVA, start);
    with(kPause, [](PPCContext* c, Spooler& s) {
        s.paused = true;
        c->r[3] = 0;
    });
    with(kResume, [](PPCContext* c, Spooler& s) {
        s.paused = false;
        c->r[3] = 0;
    });
    with(kRequest, [](PPCContext* c, Spooler& s) {
        c->r[3] = 0;
        if (s.free.empty()) return;
        c->r[3] = s.nodes + 0x40 * s.free.front();
        s.free.pop_front();
    });
    with(kUnrequest, [this](PPCContext* c, Spooler& s) {
        // Goes to the front, so the next request returns this same node, while played and aborted
        // nodes join the back.
        s.free.push_front(index(s, c->r[4]));
        c->r[3] = 0;
    });
    with(kSetAddr, [](PPCContext* c, Spooler& s) {
        s.buffers[c->r[4]] = {c->r[5], c->r[6]};
        c->r[3] = 0;
    });
    with(kSetUser, [](PPCContext* c, Spooler& s) {
        s.user[c->r[4]] = c->r[5];
        c->r[3] = 0;
    });
    with(kGetUser, [](PPCContext* c, Spooler& s) { c->r[3] = s.user[c->r[4]]; });
    with(kSend, [this](PPCContext* c, Spooler& s) {
        const uint32_t n = c->r[4];
        s.queued.push_back(index(s, n));
        s.sent.push_back(s.buffers[n].first);
        publish(s);
        call_func(c, s, n, 2);
        c->r[3] = 0;
    });
    with(kProcess, [this](PPCContext* c, Spooler& s) {
        const uint32_t signals = c->r[4];
        uint32_t k = 0;
        // i moves on only when a node stays, as an erase brings the next one to i. With nodes 0, 1
        // and 2 queued, signals 0x500 and no buffer function, 0 and 2 are played, 1 stays and r3
        // becomes 2.
        for (size_t i = 0; i < s.queued.size();) {
            if (signals & cue(s.queued[i])) {
                const uint32_t n = s.queued[i];
                s.queued.erase(s.queued.begin() + static_cast<long>(i));
                s.free.push_back(n);
                publish(s);
                call_func(c, s, node(s, n), 0x100);
                ++k;
            } else {
                ++i;
            }
        }
        c->r[3] = k;
    });
    with(kAbort, [this](PPCContext* c, Spooler& s) {
        // Cleared before the drain, so a status call from the buffer function already sees neither
        // flag.
        s.started = s.paused = false;
        while (!s.queued.empty()) {
            const uint32_t n = s.queued.front();
            s.queued.erase(s.queued.begin());
            s.free.push_back(n);
            publish(s);
            call_func(c, s, node(s, n), 0x101);
        }
        c->r[3] = 0;
    });
    with(kStatus, [](PPCContext* c, Spooler& s) {
        c->r[3] = (s.queued.empty() ? 0u : 1u) | (s.started ? 2u : 0u) | (s.paused ? 4u : 0u);
    });
}

SoundSpoolerFake::Spooler& SoundSpoolerFake::make(uint32_t count) {
    Spooler& s = spoolers_.emplace_back();
    s.addr = base_ + 0x400 * static_cast<uint32_t>(spoolers_.size() - 1);
    s.nodes = s.addr + 0x40;
    // At most 12 nodes of 0x40 bytes follow the 0x40-byte record, so a spooler ends by 0x340,
    // inside its 0x400 step.
    s.count = count > 12 ? 12 : count;
    uint32_t signals = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        s.free.push_back(i);
        signals |= cue(i);
    }
    bed_.guest().poke32(s.addr + 36, signals);
    publish(s);
    return s;
}

SoundSpoolerFake::Spooler* SoundSpoolerFake::find(uint32_t addr) {
    for (Spooler& s : spoolers_)
        if (s.addr != 0 && s.addr == addr) return &s;
    return nullptr;
}

void SoundSpoolerFake::publish(Spooler& s) {
    bed_.guest().poke32(s.addr + 20, s.queued.empty() ? s.addr + 24 : node(s, s.queued.front()));
}

void SoundSpoolerFake::call_func(PPCContext* c, Spooler& s, uint32_t n, uint32_t code) {
    if (s.func == 0) return;
    // r3 to r10 are the PowerPC argument registers, which the nested call overwrites; restoring
    // them gives the handler its caller's values back.
    uint32_t saved[8];
    for (int i = 0; i < 8; ++i) saved[i] = c->r[3 + i];
    guest_call_with(kModuleGame, c, s.func, 0x70000, {s.addr, n, code});
    for (int i = 0; i < 8; ++i) c->r[3 + i] = saved[i];
}

}  // namespace tessel::testbed
