// Inputs that tell a fused multiply-add from the same step rounded twice.
//
// A test that claims a step is fused must use operands for which the single
// rounding of a * b + c differs from rounding the product and then the sum;
// with "nice" operands (exact products) both give the same float and the
// test passes with the step unfused. This header finds such operands:
//
// - pick_fused_inputs(a, b, c, form): the operand triple nearest (in units
//   in the last place of a, then b, then c) to the test's own values whose
//   fused and twice-rounded results differ for that form;
// - FusedSteps: a reference model's fused steps, numbered in the order the
//   model calls them, with one of them computable twice-rounded; with
//   each_step_shows it tells whether unfusing any single step of a chain
//   changes the model's result (bit for bit);
// - pick_near(x, ok): the float nearest x for which a test's own condition
//   holds (typically "each step shows" with x as one input), for chains and
//   for steps buried in a routine.
//
// The fused results are the host's fmaf (one rounding, like the guest's
// instruction); the twice-rounded ones are plain float arithmetic, which the
// project compiles with contraction off.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace tessel::testbed {

// The four fused forms: a * b + c, a * b - c, -(a * b + c), -(a * b - c).
enum class FusedForm { fma, fms, fnma, fnms };

// The form rounded once (fused) or with its product rounded first.
float fused_result(FusedForm form, float a, float b, float c);
float twice_rounded_result(FusedForm form, float a, float b, float c);
// Whether the two differ (bit for bit, so a sign of zero counts).
bool fused_differs(FusedForm form, float a, float b, float c);
bool same_float(float x, float y);

struct FusedOperands {
    float a, b, c;
};

// The operands nearest the given ones (a and b moved by up to max_ulps
// units in the last place each, then c as well) whose fused and
// twice-rounded results differ, nearest first; none when no such triple is
// that close (for instance c = 0, where both round the product alone).
std::optional<FusedOperands> pick_fused_inputs(float a, float b, float c, FusedForm form = FusedForm::fma,
                                               int max_ulps = 16);

// The fused steps of a reference model. Each call to one of the forms is the
// next step (numbered from 0), unless it names its step: a model of a loop
// passes the same number for every pass through one line of code, as
// unfusing that line unfuses them all. The step numbered `unfused` is
// computed with its product rounded first, every other one fused. A model
// takes a FusedSteps& and uses it for each of its fused steps.
class FusedSteps {
public:
    explicit FusedSteps(int unfused = -1) : unfused_(unfused) {}
    float fma(float a, float b, float c, int step = -1) { return run(FusedForm::fma, a, b, c, step); }
    float fms(float a, float b, float c, int step = -1) { return run(FusedForm::fms, a, b, c, step); }
    float fnma(float a, float b, float c, int step = -1) { return run(FusedForm::fnma, a, b, c, step); }
    float fnms(float a, float b, float c, int step = -1) { return run(FusedForm::fnms, a, b, c, step); }
    // The number of steps the model has used so far (the highest number
    // plus one).
    int count() const { return count_; }
    // Whether the model has used that step: a model of part of a routine
    // numbers its steps as the whole routine does, and skips the others.
    bool used(int step) const { return step >= 0 && step < static_cast<int>(used_.size()) && used_[step]; }

private:
    float run(FusedForm form, float a, float b, float c, int step) {
        if (step < 0) step = next_++;
        if (step >= count_) count_ = step + 1;
        if (step >= static_cast<int>(used_.size())) used_.resize(step + 1);
        used_[step] = true;
        return step == unfused_ ? twice_rounded_result(form, a, b, c) : fused_result(form, a, b, c);
    }
    int unfused_;
    int next_ = 0, count_ = 0;
    std::vector<bool> used_;
};

// A model's observable results, given its fused steps.
using FusedModel = std::function<std::vector<float>(FusedSteps&)>;

// The steps of model (of those it uses) whose unfusing alone leaves every
// result unchanged (empty when each step shows in the results).
std::vector<int> hidden_steps(const FusedModel& model);
inline bool each_step_shows(const FusedModel& model) { return hidden_steps(model).empty(); }
// Whether unfusing that one step changes some result.
bool step_shows(const FusedModel& model, int step);

// The float nearest x (x itself, then 1, 2, ... units in the last place
// above and below, up to max_ulps) for which ok holds; failing that (when
// max_ulps is 64 or more), values between 0 and 2x, nearest first. None
// otherwise.
std::optional<float> pick_near(float x, const std::function<bool(float)>& ok, int max_ulps = 4096);

// Moves the inputs of a model, one at a time and each as little as it
// needs, until unfusing any one of its steps changes a result, and until
// `also` holds of the inputs (a test's own condition, such as an order of
// operands that must show too). One input rarely shows every step of a
// chain (steps on other operands stay put, and some steps can only show
// when another cannot); several do. Returns false when no such inputs lie
// within max_ulps of each given one.
bool pick_inputs(std::vector<float>& inputs, const std::function<FusedModel(const std::vector<float>&)>& model_of,
                 const std::function<bool(const std::vector<float>&)>& also = {}, int max_ulps = 4096);

}  // namespace tessel::testbed
