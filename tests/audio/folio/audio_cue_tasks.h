// Guest tasks for the cue tests: scripts run as tasks of the real kernel,
// and cue owners (a task that makes cues, then waits on a release signal of
// its own, so the cue signals it receives stay readable as pending bits).
#pragma once

#include <atomic>
#include <deque>
#include <functional>

#include "tests/audio/folio/audio_folio_fixture.h"
#include "tests/kernel/os/test_gk_state_support.h"

namespace audiot {

template <class Base>
class CueTasks : public Base {
protected:
    struct Owner {
        std::atomic<Item> task{0};
        std::atomic<Item> cue{0};
        std::atomic<uint32_t> mask{0};
        std::atomic<int32_t> release_bit{-1};
    };

    void TearDown() override {
        for (Owner& o : owners_) release(o);
        for (const Item t : tasks_) EXPECT_TRUE(gkt::wait_until([&] { return ended(t); }, 5000)) << "task " << t;
        Base::TearDown();
    }

    Item spawn(std::function<void()> body) {
        scripts_.push_back(std::move(body));
        const Item t = m2k_create_task_ex_priority(this->k_, run, &scripts_.back(), 100);
        if (t) tasks_.push_back(t);
        return t;
    }
    bool ended(Item t) {
        uint32_t state = 0;
        if (m2k_query_task(this->k_, t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }
    // A task owning one cue; null when it could not be made in time. With
    // on_bit_zero the task first gives up its reserved signal bit 0, which
    // the cue then takes.
    Owner* cue_owner(bool on_bit_zero = false) {
        Owner& o = owners_.emplace_back();
        M2Kernel* k = this->k_;
        o.task = spawn([&o, k, on_bit_zero] {
            if (on_bit_zero) m2k_free_signal(k, 0);
            const Item early = on_bit_zero ? gk_CreateItem(GK_CTYPE_CUE, 0) : 0;
            const int32_t bit = m2k_alloc_signal(k, -1);
            const Item cue = on_bit_zero ? early : gk_CreateItem(GK_CTYPE_CUE, 0);
            const GuestItemRecord* r = gk_live_item(cue);
            o.mask = r ? r->cue_signal : 0;
            o.release_bit = bit;
            o.cue = cue;
            if (bit >= 0) m2k_wait_signal(k, 1u << bit);
        });
        if (!gkt::wait_until([&] { return o.cue.load() != 0; }, 5000)) return nullptr;
        return &o;
    }
    void release(Owner& o) {
        if (o.release_bit >= 0 && o.task) m2k_send_signal(this->k_, o.task, static_cast<uint32_t>(o.release_bit.load()));
    }
    // Whether the owner's cue signal arrived (and was not consumed).
    bool signalled(const Owner& o) {
        uint32_t pending = 0;
        m2k_task_signal_bits(this->k_, o.task, &pending);
        return (pending & o.mask) != 0;
    }

private:
    static int32_t run(M2Kernel*, void* p) {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
    }
    std::deque<std::function<void()>> scripts_;
    std::deque<Owner> owners_;
    std::vector<Item> tasks_;
};

}  // namespace audiot
