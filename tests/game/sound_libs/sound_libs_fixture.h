// The sound libraries on the real kernel and audio folio: the sound bed
// (kernel bound, output mixer on its diagnostic clock, 735 frames a tick)
// and helpers that run code on guest tasks, make a sampler instrument,
// plant the image's names and record the buffer-function messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_samples.h"
#include "audio/output/audio_shim.h"
#include "game/sound_libs/sound_libs.h"
#include "kernel/os/gk_state.h"
#include "support/sound_bed.h"
#include "support/hang_wait.h"

namespace sound_libs_test {

using namespace tessel;
using namespace tessel::game::sound_libs;

class SoundLibsTest : public ::testing::Test {
protected:
    static constexpr uint32_t kNames = 0x3f0000;  // strings the test plants
    static constexpr uint32_t kBufferFunc = 0x140000;  // the fake buffer function
    static constexpr uint32_t kCompletion = 0x140100;  // a fake completion function

    void SetUp() override {
        // A marker, sound or player read through 0 must not find zeros there.
        bed.guest().fill_null_page();
        bed.fake(kBufferFunc, [this](PPCContext* c) {
            messages.push_back({c->r[4], c->r[5]});
            c->r[3] = buffer_func_result;
        });
        bed.fake(kCompletion, [this](PPCContext* c) {
            completed.push_back(c->r[4]);
            c->r[3] = 0;
        });
    }
    void TearDown() override {
        for (Script& s : scripts_) s.go = true;
        for (Script& s : scripts_)
            if (s.task) {
                m2k_send_signal(bed.m2k(), s.task, kGoBit);
                EXPECT_TRUE(wait_for([&] { return ended(s.task); })) << "task " << s.task << " still running";
            }
    }

    // Waits for pred at most five seconds (a failing test ends, never hangs).
    template <class Pred>
    static bool wait_for(Pred pred) { return tessel::testbed::wait_bounded(pred); }

    // ---- guest tasks -------------------------------------------------------
    // A task of the real kernel running body on a context of its own (on the
    // bed's guest memory). Cues belong to the task that makes them, so
    // spooler and player calls run on such a task. Inside body, checkpoint(n)
    // publishes step n and waits until the test thread calls resume().
    struct Script {
        std::function<void(PPCContext*)> body;
        PPCContext c{};
        Item task = 0;
        std::atomic<int> step{0};
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
    };
    static constexpr uint32_t kGoBit = 30;

    Script& start_task(std::function<void(PPCContext*)> body) {
        Script& s = scripts_.emplace_back();
        s.body = std::move(body);
        s.c = bed.guest().make_context(kTaskStack - 0x10000 * static_cast<uint32_t>(scripts_.size() - 1));
        s.task = m2k_create_task_ex_priority(bed.m2k(), run_script, &s, 100);
        EXPECT_NE(s.task, 0) << "task not created";
        return s;
    }
    // Runs body on a task and returns once it has ended.
    void on_task(std::function<void(PPCContext*)> body) {
        Script& s = start_task(std::move(body));
        EXPECT_TRUE(wait_for([&] { return s.done.load(); })) << "task did not end";
    }
    bool ended(Item t) {
        uint32_t state = 0;
        if (m2k_query_task(bed.m2k(), t, &state, nullptr) != 0) return true;
        return state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED;
    }
    // Inside a task body: step n reached, wait for the test thread.
    void checkpoint(PPCContext*, int n) {
        Script* s = current_;
        s->step = n;
        while (!s->go.exchange(false)) m2k_wait_signal(bed.m2k(), 1u << kGoBit);
    }
    // On the test thread: waits until the task reached step n.
    bool reached(Script& s, int n) { return wait_for([&] { return s.step.load() == n || s.done.load(); }) && s.step == n; }
    void resume(Script& s) {
        s.go = true;
        m2k_send_signal(bed.m2k(), s.task, kGoBit);
    }
    // Calls the guest function at addr on c with r3.. = args; returns r3.
    uint32_t on(PPCContext* c, uint32_t addr, std::initializer_list<uint32_t> args = {}) {
        uint32_t r = 3;
        for (uint32_t a : args) c->r[r++] = a;
        const tessel::testbed::RunResult res = bed.run_on(*c, addr);
        EXPECT_TRUE(res.abi_kept) << res.abi_diff;
        EXPECT_FALSE(res.exited);
        EXPECT_EQ(res.host_return, 0u) << "a plain return";
        return c->r[3];
    }
    // Blocks the task until one of mask's signals arrives; returns them.
    uint32_t wait_signal(uint32_t mask) { return static_cast<uint32_t>(m2k_wait_signal(bed.m2k(), mask)); }

    PPCContext* ctx() { return bed.ctx(); }
    uint32_t name(const std::string& s) {
        const uint32_t at = kNames + 0x40 * names_++;
        bed.guest().poke_string(at, s);
        return at;
    }
    // A template and an instrument of it ("sampler_16_f2.dsp" plays 16-bit
    // big-endian PCM from guest memory).
    uint32_t instrument(const std::string& tmpl = "sampler_16_f2.dsp") {
        template_item = os_call(ctx(), 6, 32, 0, {name(tmpl), 0});
        EXPECT_GE(static_cast<int32_t>(template_item), 0) << std::hex << template_item;
        return bed.call(0x173734, {template_item, 0});
    }
    // The six marker names and the sound-file class the image holds.
    void plant_player_image(uint32_t record_size = 64) {
        bed.guest().poke_string(kBeginMarkerName, "Begin");
        bed.guest().poke_string(kEndMarkerName, "End");
        bed.guest().poke_string(kSustainBeginName, "SustainBegin");
        bed.guest().poke_string(kSustainEndName, "SustainEnd");
        bed.guest().poke_string(kReleaseBeginName, "ReleaseBegin");
        bed.guest().poke_string(kReleaseEndName, "ReleaseEnd");
        bed.guest().poke32(kSoundFileClass, record_size);
        bed.guest().poke32(kSoundFileClass + 4, kDeleteSoundFile);
        bed.guest().poke32(kSoundFileClass + 8, kReadSoundFile);
    }
    // What the AIFF reader reads of the image besides the player's names: the
    // IFF folio's module name for the import and release, and the property
    // chunks COMM, INST and MARK of both form types.
    void plant_file_image() {
        plant_player_image();
        bed.guest().poke_string(0x173eb8, "iff");
        bed.guest().poke_string(0x1732f0, "iff");
        uint32_t at = kAiffPropList;
        for (const char* form : {"AIFF", "AIFC"})
            for (const char* id : {"COMM", "INST", "MARK"}) {
                bed.guest().poke_bytes(at, form, 4);
                bed.guest().poke_bytes(at + 4, id, 4);
                at += 8;
            }
        bed.guest().poke32(at, 0);
        bed.guest().poke32(at + 4, 0);
    }
    // The heap blocks allocated and not freed again, from the selector log.
    int32_t heap_balance() {
        return static_cast<int32_t>(bed.selectors(1, 2).size()) - static_cast<int32_t>(bed.selectors(1, 3).size());
    }
    // Mixes ticks of the output, each followed by the audio folio's timer
    // pass (which signals the cues of finished attachments); the output.
    std::vector<int16_t> play(int ticks) {
        std::vector<int16_t> out;
        for (int t = 0; t < ticks; ++t) {
            const std::vector<int16_t> tick = bed.mix_ticks(1);
            out.insert(out.end(), tick.begin(), tick.end());
            m2_guest_audio_pump_timers_for_tick(1);
        }
        return out;
    }
    // The signals pending on a task.
    uint32_t pending_of(Item task) {
        uint32_t p = 0;
        m2k_task_signal_bits(bed.m2k(), task, &p);
        return p;
    }
    uint32_t items_in_use() const {
        uint32_t n = 0;
        for (const GuestItemRecord& r : g_gk.items) n += r.in_use ? 1 : 0;
        return n;
    }

    tessel::testbed::SoundBed bed{tessel::testbed::SoundBed::Output::Host};
    uint32_t template_item = 0;
    std::vector<std::pair<uint32_t, uint32_t>> messages;  // (node, message)
    std::vector<uint32_t> completed;
    uint32_t buffer_func_result = 0;

private:
    static constexpr uint32_t kTaskStack = 0x3e0000;
    static int32_t run_script(M2Kernel* k, void* p) {
        Script* s = static_cast<Script*>(p);
        m2k_alloc_signal(k, static_cast<int32_t>(kGoBit));
        current_ = s;
        s->body(&s->c);
        s->done = true;
        return 0;
    }
    static inline thread_local Script* current_ = nullptr;
    std::deque<Script> scripts_;
    uint32_t names_ = 0;
};

}  // namespace sound_libs_test
