// MakeSound3DPatchTemplate: the DSP patch every 3D sound instrument is made
// from, assembled with the patch command builder by the option bits:
// interaural delay taps on a looping delay line (0x01), per-ear gain blocks
// (0x02 without 0x01), ear filters (0x04) and amplitude ramps (0x80), wired
// between one input and a two-part output. Names of templates, blocks,
// ports and knobs are strings of the image; the knob defaults are image
// floats.
#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kDeleteItem;
using libs::kALoadInsTemplate;
constexpr uint32_t kOpenAudioPatchFolio = kTextBase + 0x73e1cu, kCloseAudioPatchFolio = kTextBase + 0x73254u;
constexpr uint32_t kCreatePatchCmdBuilder = kTextBase + 0x7318cu;
constexpr uint32_t kAddTemplateToPatch = kTextBase + 0x72f1cu, kDefinePatchPort = kTextBase + 0x73b50u;
constexpr uint32_t kDefinePatchKnob = kTextBase + 0x73aecu, kExposePatchPort = kTextBase + 0x73d3cu;
constexpr uint32_t kConnectPatchPorts = kTextBase + 0x732f4u, kSetPatchConstant = kTextBase + 0x73fecu;
constexpr uint32_t kGetPatchCmdBuilderError = kTextBase + 0x73010u, kGetPatchCmdList = kTextBase + 0x72ff0u;
constexpr uint32_t kCreateDelayLine = kTextBase + 0x733e0u;

// Knob defaults D0, D4, D8.
constexpr uint32_t kD0 = 0x16dae0u, kD4 = 0x16dae4u, kD8 = 0x16dae8u;

// DSP template names.
constexpr uint32_t kT1 = 0x16daecu, kT2 = 0x16daf9u, kT3 = 0x16db0eu, kT4 = 0x16db1cu, kT5 = 0x16db31u;
constexpr uint32_t kT6 = 0x16dbd7u, kT7 = 0x16dc47u, kT8 = 0x16dc5eu;

// Block names.
constexpr uint32_t kWriter = 0x16db3eu, kTapL = 0x16db43u, kTapR = 0x16db4bu;
// The left and right blocks of a pair share one template but carry separate names, because expose,
// constant and connect find a block by its name.
constexpr uint32_t kT3L = 0x16db54u, kT4L = 0x16db5bu, kT5L = 0x16db66u, kT3R = 0x16db6du, kT4R = 0x16db74u;
constexpr uint32_t kT5R = 0x16db7fu, kT6R = 0x16dbe4u, kT6L = 0x16dbecu, kT7L = 0x16dc54u, kT7R = 0x16dc59u;
constexpr uint32_t kT8L = 0x16dc6cu, kT8R = 0x16dc74u;

// Port, knob and hook names.
constexpr uint32_t kHookWriter = 0x16db86u, kHookTapL = 0x16db97u, kHookTapR = 0x16dbaau;
constexpr uint32_t kFifoWriter = 0x16db8fu, kFifoTap = 0x16dba3u;
// Some of these strings serve twice: kAmpKnob names both the patch's knob and an input of the tap
// blocks, and kDelayOut both a tap's port and the patch's. The block field of a connection tells
// the two apart.
constexpr uint32_t kDelayOut = 0x16dbb7u, kDelayRateKnob = 0x16dbbdu, kDelayKnob = 0x16dbc7u, kAmpKnob = 0x16dbcdu;
constexpr uint32_t kAmpOut = 0x16dbf4u, kAmpRateKnob = 0x16dbfdu;
constexpr uint32_t kPortA = 0x16dc05u, kOutput = 0x16dc0cu, kInput = 0x16dc13u, kPortB = 0x16dc19u;
constexpr uint32_t kPortC = 0x16dc20u, kTapIn = 0x16dc27u, kRampIn = 0x16dc32u, kRampRate = 0x16dc3eu;
constexpr uint32_t kFilter0 = 0x16dc7cu, kFilter1 = 0x16dc82u, kFilter2 = 0x16dc87u;

constexpr uint32_t kPortIn = 0, kPortOut = 1;
constexpr uint32_t kTagHook = 12, kTagFirstHook = 64;
constexpr uint32_t kDelayLineBytes = 200;

// One wire from a source port to a destination port. A block of 0 stands for the patch itself, so
// its own knobs and ports can be either end. Part 0 of a two-part knob or port goes with the L
// blocks and part 1 with the R blocks: {0, kAmpKnob, 1, kT6R, kRampIn, 0} takes part 1 of the
// patch's knob to part 0 of the right ramp.
struct Conn {
    uint32_t from_block, from_port, from_part, to_block, to_port, to_part;
};

// Section A (0x01): the delay-tap loops of both parts.
constexpr Conn kA1to4[] = {
    {kTapL, kDelayOut, 0, kT5L, kPortA, 0}, {kT5L, kOutput, 0, kT3L, kInput, 0},
    {kT3L, kOutput, 0, kT4L, kPortA, 0},    {0, kDelayRateKnob, 0, kT4L, kPortB, 0},
};
// The first row closes the left loop: tap, T5, T3, T4 and back into the tap. The rest opens the
// same loop on the right. The lists are cut where the build sets the kPortC constant of a T4 block
// between two connections.
constexpr Conn kA6to10[] = {
    {kT4L, kOutput, 0, kTapL, kTapIn, 0},   {kTapR, kDelayOut, 0, kT5R, kPortA, 0},
    {kT5R, kOutput, 0, kT3R, kInput, 0},    {kT3R, kOutput, 0, kT4R, kPortA, 0},
    {0, kDelayRateKnob, 0, kT4R, kPortB, 0},
};
// Closes the right loop, then gives each T5 its own part of the delay knob. The rate knob has a
// single part, which both T4 blocks share.
constexpr Conn kA12to14[] = {
    {kT4R, kOutput, 0, kTapR, kTapIn, 0}, {0, kDelayKnob, 0, kT5L, kPortB, 0}, {0, kDelayKnob, 1, kT5R, kPortB, 0},
};
// The amplitude ramps: T6 between the amplitude knob and its consumers.
constexpr Conn kRampInputs[] = {
    {0, kAmpKnob, 0, kT6L, kRampIn, 0},    {0, kAmpKnob, 1, kT6R, kRampIn, 0},
    {0, kAmpRateKnob, 0, kT6L, kRampRate, 0}, {0, kAmpRateKnob, 0, kT6R, kRampRate, 0},
};
// Each ramp output goes to two places, the tap and the patch's kAmpOut, so that port shows the
// amplitude after the ramp and not the value set on the knob.
constexpr Conn kA19to22[] = {
    {kT6L, kOutput, 0, kTapL, kAmpKnob, 0}, {kT6R, kOutput, 0, kTapR, kAmpKnob, 0},
    {kT6L, kOutput, 0, 0, kAmpOut, 0},      {kT6R, kOutput, 0, 0, kAmpOut, 1},
};
// Used without ramps: the knob drives the taps directly. kAmpOut has no wire here because the port
// is defined only together with the ramps.
constexpr Conn kA15to16Direct[] = {{0, kAmpKnob, 0, kTapL, kAmpKnob, 0}, {0, kAmpKnob, 1, kTapR, kAmpKnob, 0}};
constexpr Conn kA23to24[] = {{kTapL, kDelayOut, 0, 0, kDelayOut, 0}, {kTapR, kDelayOut, 0, 0, kDelayOut, 1}};
// Section B (0x02 without 0x01).
constexpr Conn kB5to8[] = {
    {kT6L, kOutput, 0, kT7L, kPortB, 0}, {kT6R, kOutput, 0, kT7R, kPortB, 0},
    {kT6L, kOutput, 0, 0, kAmpOut, 0},   {kT6R, kOutput, 0, 0, kAmpOut, 1},
};
// The counterpart without ramps, again with no kAmpOut: each part of the knob goes straight to
// kPortB of its gain block.
constexpr Conn kB1to2Direct[] = {{0, kAmpKnob, 0, kT7L, kPortB, 0}, {0, kAmpKnob, 1, kT7R, kPortB, 0}};
// Section C (0x04).
constexpr Conn kC[] = {
    {0, kFilter0, 0, kT8L, kFilter0, 0}, {0, kFilter0, 1, kT8R, kFilter0, 0}, {0, kFilter1, 0, kT8L, kFilter1, 0},
    {0, kFilter1, 1, kT8R, kFilter1, 0}, {0, kFilter2, 0, kT8L, kFilter2, 0}, {0, kFilter2, 1, kT8R, kFilter2, 0},
};
// Routing of input and output.
constexpr Conn kR5[] = {
    {0, kInput, 0, kWriter, kInput, 0}, {kTapL, kOutput, 0, kT8L, kInput, 0}, {kTapR, kOutput, 0, kT8R, kInput, 0},
    {kT8L, kOutput, 0, 0, kOutput, 0},  {kT8R, kOutput, 0, 0, kOutput, 1},
};
// Gains and filters in series: the one input feeds both T7 blocks, each T7 feeds the T8 of its
// side, and the T8 outputs become the two output parts.
constexpr Conn kR6[] = {
    {0, kInput, 0, kT7L, kPortA, 0},    {0, kInput, 0, kT7R, kPortA, 0}, {kT7L, kOutput, 0, kT8L, kInput, 0},
    {kT7R, kOutput, 0, kT8R, kInput, 0}, {kT8L, kOutput, 0, 0, kOutput, 0}, {kT8R, kOutput, 0, 0, kOutput, 1},
};
constexpr Conn kR1[] = {
    {0, kInput, 0, kWriter, kInput, 0}, {kTapL, kOutput, 0, 0, kOutput, 0}, {kTapR, kOutput, 0, 0, kOutput, 1},
};
// Filters alone: both T8 blocks read the same input part.
constexpr Conn kR4[] = {
    {0, kInput, 0, kT8L, kInput, 0}, {0, kInput, 0, kT8R, kInput, 0},
    {kT8L, kOutput, 0, 0, kOutput, 0}, {kT8R, kOutput, 0, 0, kOutput, 1},
};
constexpr Conn kR2[] = {
    {0, kInput, 0, kT7L, kPortA, 0}, {0, kInput, 0, kT7R, kPortA, 0},
    {kT7L, kOutput, 0, 0, kOutput, 0}, {kT7R, kOutput, 0, 0, kOutput, 1},
};
// With no processing block at all, the input is copied to both output parts.
constexpr Conn kR0[] = {{0, kInput, 0, 0, kOutput, 0}, {0, kInput, 0, 0, kOutput, 1}};

// The builder calls of one template build; they report nothing here (the
// builder keeps the first error).
struct Build {
    PPCContext* ctx;
    uint32_t builder;

    // The same template may be added several times under different names, which is how one loaded
    // item serves both ears.
    void block(uint32_t name, uint32_t tmpl) { routine(ctx, kAddTemplateToPatch, 0x6ca10u, {builder, name, tmpl}); }
    void port(uint32_t name, uint32_t direction, uint32_t type) {
        routine(ctx, kDefinePatchPort, 0x6cb20u, {builder, name, 2, direction, type});
    }
    // The default is a float and travels in f[1], the first floating-point argument register,
    // beside the integer arguments. It is loaded directly before the call because any call in
    // between could overwrite the register.
    void knob(uint32_t name, uint32_t parts, uint32_t type, uint32_t default_at) {
        ctx->f[1] = rd_f32(ctx, default_at);
        routine(ctx, kDefinePatchKnob, 0x6cb60u, {builder, name, parts, type});
    }
    void expose(uint32_t name, uint32_t block_name, uint32_t port_name) {
        routine(ctx, kExposePatchPort, 0x6cae0u, {builder, name, block_name, port_name});
    }
    void constant(uint32_t block_name, uint32_t port_name, uint32_t default_at) {
        ctx->f[1] = rd_f32(ctx, default_at);
        routine(ctx, kSetPatchConstant, 0x6cc40u, {builder, block_name, port_name, 0});
    }
    // N comes from the array's type, so the lists can differ in length without a count or an end
    // marker. The wires are made in list order.
    template <size_t N>
    void connect(const Conn (&list)[N]) {
        for (const Conn& c : list)
            routine(ctx, kConnectPatchPorts, 0x6cc00u,
                    {builder, c.from_block, c.from_port, c.from_part, c.to_block, c.to_port, c.to_part});
    }
};

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// MakeSound3DPatchTemplate(options): the patch template item or the first
// error; only the template (and with 0x01 its delay line and attachments)
// outlives the call.
uint64_t FN_MakeSound3DPatchTemplate__6c8a8(PPCContext* ctx) {
    const uint32_t options = ctx->r[3];
    in_frame(ctx, 96, [&](uint32_t frame) -> uint32_t {
        const uint32_t builder_at = frame + 8;
        // T1..T8 by number; the patch template and the delay line.
        uint32_t t[9];
        // 0xFFFFFFFF reads as negative, so a slot that was not loaded cannot pass for an item. The
        // cleanup below goes over all eight slots whatever the options were.
        for (uint32_t& item : t) item = 0xFFFFFFFFu;
        uint32_t patch = 0xFFFFFFFFu, delay_line = 0xFFFFFFFFu;
        uint32_t r = routine(ctx, kOpenAudioPatchFolio, 0x6c8c8u, {});
        // The one exit that skips the cleanup: the folio is not open and nothing has been created
        // yet.
        if (negative(r)) return r;
        // Cleared first because the cleanup reads this word even if creating the builder fails;
        // otherwise it could pick up old stack contents.
        wr32(ctx, builder_at, 0);
        // Delay taps take over the amplitude control, so the gain blocks are left out when both
        // bits are set. Options 0x03 give delays without gains; 0x86 gives gains, filters and
        // ramps.
        const bool delays = options & s3d::kDelays, gains = (options & s3d::kIid) && !delays;
        const bool filters = options & s3d::kFilters, ramps = options & s3d::kRamp;
        // The first failure sticks in r: later loads return at once and leave their slots
        // negative. A sequence of loads therefore needs just one check after it.
        auto load = [&](uint32_t n, uint32_t name) {
            if (negative(r)) return;
            t[n] = audio(ctx, kALoadInsTemplate, 0x6c930u, {name, 0});
            if (negative(t[n])) r = t[n];
        };
        r = routine(ctx, kCreatePatchCmdBuilder, 0x6c8f0u, {builder_at});
        Build b{ctx, rd32(ctx, builder_at)};
        if (!negative(r) && delays) {
            // Indexed by template number; the 0 fills the place of the absent number 0.
            const uint32_t names[] = {0, kT1, kT2, kT3, kT4, kT5};
            for (uint32_t n = 1; n <= 5; ++n) load(n, names[n]);
            if (!negative(r)) {
                // Pairs of block name and template number. Five templates make nine blocks: one
                // writer, and a left and a right block from each of templates 2 to 5.
                const uint32_t blocks[][2] = {{kWriter, 1}, {kTapL, 2}, {kTapR, 2}, {kT3L, 3}, {kT4L, 4},
                                              {kT5L, 5},    {kT3R, 3},  {kT4R, 4},  {kT5R, 5}};
                for (const auto& k : blocks) b.block(k[0], t[k[1]]);
                // Makes the FIFO ports of the writer and both taps reachable from outside under
                // hook names. The delay line is attached by these same names once the patch
                // exists, so both places must agree.
                b.expose(kHookWriter, kWriter, kFifoWriter);
                b.expose(kHookTapL, kTapL, kFifoTap);
                b.expose(kHookTapR, kTapR, kFifoTap);
                b.port(kDelayOut, kPortOut, 5);
                b.knob(kDelayRateKnob, 1, 0, kD0);
                b.knob(kDelayKnob, 2, 5, kD4);
                b.knob(kAmpKnob, 2, 0, kD8);
            }
            // Does nothing if a load above has already failed, so the check that follows covers
            // both steps.
            if (ramps) load(6, kT6);
            if (!negative(r)) {
                // The ramp blocks, their output port and the rate knob are defined before the
                // lists below refer to them by name.
                if (ramps) {
                    b.block(kT6R, t[6]);
                    b.block(kT6L, t[6]);
                    b.port(kAmpOut, kPortOut, 0);
                    b.knob(kAmpRateKnob, 1, 0, kD8);
                }
                b.connect(kA1to4);
                b.constant(kT4L, kPortC, kD0);
                b.connect(kA6to10);
                b.constant(kT4R, kPortC, kD0);
                b.connect(kA12to14);
                // Exactly one of the two forms is wired. Using both would give the taps' amplitude
                // input two sources.
                if (ramps) {
                    b.connect(kRampInputs);
                    b.connect(kA19to22);
                } else {
                    b.connect(kA15to16Direct);
                }
                b.connect(kA23to24);
            }
        } else if (!negative(r) && gains) {
            load(7, kT7);
            if (!negative(r)) {
                b.block(kT7L, t[7]);
                b.block(kT7R, t[7]);
                b.knob(kAmpKnob, 2, 0, kD0);
            }
            if (ramps) load(6, kT6);
            if (!negative(r)) {
                if (ramps) {
                    b.block(kT6R, t[6]);
                    b.block(kT6L, t[6]);
                    b.knob(kAmpRateKnob, 1, 0, kD8);
                    b.port(kAmpOut, kPortOut, 0);
                    b.connect(kRampInputs);
                    b.connect(kB5to8);
                } else {
                    b.connect(kB1to2Direct);
                }
            }
        }
        // Independent of the sections above: filters can follow delays, follow gains or stand
        // alone. Each of the three knobs has one part for each ear.
        if (!negative(r) && filters) {
            load(8, kT8);
            if (!negative(r)) {
                b.block(kT8L, t[8]);
                b.block(kT8R, t[8]);
                b.knob(kFilter0, 2, 0, kD4);
                b.knob(kFilter1, 2, 0, kD4);
                b.knob(kFilter2, 2, 0, kD8);
                b.connect(kC);
            }
        }
        if (!negative(r)) {
            b.port(kInput, kPortIn, 0);
            b.port(kOutput, kPortOut, 0);
            // The combined cases are tested before the single ones, and delays before the 0x02 bit
            // alone. Options 0x03 thus reach kR1 and not kR2, whose T7 blocks were not added.
            // Further examples: 0x05 and 0x07 take kR5, 0x06 takes kR6, 0x04 takes kR4, 0x02 takes
            // kR2 and 0 takes kR0.
            if (delays && filters)
                b.connect(kR5);
            else if (filters && (options & s3d::kIid))
                b.connect(kR6);
            else if (delays)
                b.connect(kR1);
            else if (filters)
                b.connect(kR4);
            else if (options & s3d::kIid)
                b.connect(kR2);
            else
                b.connect(kR0);
            // The Build calls drop their results, so this is where a failed block, knob or
            // connection comes to light, before a patch is made from the list.
            r = routine(ctx, kGetPatchCmdBuilderError, 0x6d6b0u, {b.builder});
        }
        if (!negative(r)) {
            // The command list is obtained from the builder, which therefore stays alive until the
            // patch template has been created.
            const uint32_t list = routine(ctx, kGetPatchCmdList, 0x6d6d0u, {b.builder});
            patch = os_call(ctx, 5, 0, 0x6d6e4u, {list, 0});
            r = patch;
            if (negative(r)) kernel(ctx, kDeleteItem, 0x6d6fcu, {patch});
        }
        if (!negative(r) && delays) {
            delay_line = routine(ctx, kCreateDelayLine, 0x6d720u, {kDelayLineBytes, 1, 1});
            uint32_t failed = negative(delay_line) ? delay_line : 0;
            // Each row is the tag list of one attachment, closed by the 0 passed after it. The
            // writer has a second pair, kTagFirstHook with 1; in the tap rows the third word is 0
            // and already ends the list.
            const uint32_t hooks[3][4] = {{kTagHook, kHookWriter, kTagFirstHook, 1},
                                          {kTagHook, kHookTapL, 0, 0},
                                          {kTagHook, kHookTapR, 0, 0}};
            for (const auto& h : hooks) {
                if (failed) break;
                const uint32_t a = routine(ctx, game::libs::kCreateAttachmentVA, 0x6d760u, {patch, delay_line, h[0], h[1], h[2], h[3], 0});
                if (negative(a)) failed = a;
            }
            // A patch with 0x01 is of no use without all three attachments, so on failure both the
            // patch and the delay line go and the error replaces the patch in r.
            if (failed) {
                kernel(ctx, kDeleteItem, 0x6d7c0u, {patch});
                if (!negative(delay_line)) kernel(ctx, kDeleteItem, 0x6d7ccu, {delay_line});
                r = failed;
            }
        }
        // Reached on success and on failure alike. The loaded templates were needed just for
        // building; on success r still holds the patch item, which is not among those deleted
        // here.
        routine(ctx, game::libs::kDeletePatchCmdBuilder, 0x6d7e0u, {rd32(ctx, builder_at)});
        for (uint32_t n : {1u, 2u, 8u, 3u, 4u, 5u, 7u, 6u}) kernel(ctx, kDeleteItem, 0x6d7f0u, {t[n]});
        routine(ctx, kCloseAudioPatchFolio, 0x6d860u, {});
        return r;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_MakeSound3DPatchTemplate__6c8a8)};
// The table is handed over by constructing this namespace-scope object, so no function here has to
// be called for it.
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
