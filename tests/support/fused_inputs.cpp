#include "support/fused_inputs.h"

#include <algorithm>

namespace tessel::testbed {
namespace {

// Floats in order as integers: +0 and -0 both 0, negatives below.
int64_t ordered(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int64_t magnitude = bits & 0x7fffffffu;
    return (bits & 0x80000000u) ? -magnitude : magnitude;
}
float from_ordered(int64_t v) {
    const uint32_t bits = v < 0 ? static_cast<uint32_t>(-v) | 0x80000000u : static_cast<uint32_t>(v);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}
// x moved by n units in the last place; none when that leaves the finite
// floats.
std::optional<float> moved(float x, int n) {
    if (!std::isfinite(x)) return n == 0 ? std::optional<float>(x) : std::nullopt;
    const float y = from_ordered(ordered(x) + n);
    if (!std::isfinite(y)) return std::nullopt;
    return n == 0 ? x : y;
}

}  // namespace

bool same_float(float x, float y) {
    uint32_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    return a == b;
}

float fused_result(FusedForm form, float a, float b, float c) {
    switch (form) {
    case FusedForm::fma: return std::fmaf(a, b, c);
    case FusedForm::fms: return std::fmaf(a, b, -c);
    case FusedForm::fnma: return -std::fmaf(a, b, c);
    case FusedForm::fnms: return -std::fmaf(a, b, -c);
    }
    return 0.0f;
}

float twice_rounded_result(FusedForm form, float a, float b, float c) {
    const float p = a * b;
    switch (form) {
    case FusedForm::fma: return p + c;
    case FusedForm::fms: return p - c;
    case FusedForm::fnma: return -(p + c);
    case FusedForm::fnms: return -(p - c);
    }
    return 0.0f;
}

bool fused_differs(FusedForm form, float a, float b, float c) {
    return !same_float(fused_result(form, a, b, c), twice_rounded_result(form, a, b, c));
}

std::optional<FusedOperands> pick_fused_inputs(float a, float b, float c, FusedForm form, int max_ulps) {
    // Nearest first: every triple of moves whose sizes add up to d, for d
    // rising; within one d, a moves before b and b before c.
    for (int d = 0; d <= 3 * max_ulps; ++d)
        for (int da = 0; da <= std::min(d, max_ulps); ++da)
            for (int db = 0; db <= std::min(d - da, max_ulps); ++db) {
                const int dc = d - da - db;
                if (dc > max_ulps) continue;
                for (int sa : {1, -1})
                    for (int sb : {1, -1})
                        for (int sc : {1, -1}) {
                            const auto x = moved(a, sa * da), y = moved(b, sb * db), z = moved(c, sc * dc);
                            if (x && y && z && fused_differs(form, *x, *y, *z)) return FusedOperands{*x, *y, *z};
                        }
            }
    return std::nullopt;
}

std::vector<int> hidden_steps(const FusedModel& model) {
    FusedSteps all;
    model(all);
    std::vector<int> hidden;
    for (int i = 0; i < all.count(); ++i)
        if (all.used(i) && !step_shows(model, i)) hidden.push_back(i);
    return hidden;
}

bool step_shows(const FusedModel& model, int step) {
    FusedSteps all, one(step);
    const std::vector<float> fused = model(all), apart = model(one);
    if (fused.size() != apart.size()) return true;
    for (size_t k = 0; k < fused.size(); ++k)
        if (!same_float(fused[k], apart[k])) return true;
    return false;
}

std::optional<float> pick_near(float x, const std::function<bool(float)>& ok, int max_ulps) {
    for (int d = 0; d <= max_ulps; ++d)
        for (int s : {1, -1}) {
            if (d == 0 && s < 0) continue;
            const auto y = moved(x, s * d);
            if (y && ok(*y)) return y;
        }
    // A product by a constant such as 0.4 repeats its rounding errors with
    // a short period, so some steps never show within one binade: then
    // values farther away, up to twice x (and down to zero), a few units
    // in the last place around each.
    if (max_ulps < 64 || x == 0.0f || !std::isfinite(x)) return std::nullopt;
    for (int k = 1; k <= 1024; ++k)
        for (int s : {1, -1}) {
            const float base = x * (1.0f + static_cast<float>(s * k) / 1024.0f);
            for (int d = 0; d <= 8; ++d) {
                const auto y = moved(base, d);
                if (y && ok(*y)) return y;
            }
        }
    return std::nullopt;
}

bool pick_inputs(std::vector<float>& inputs, const std::function<FusedModel(const std::vector<float>&)>& model_of,
                 const std::function<bool(const std::vector<float>&)>& also, int max_ulps) {
    // How far the inputs are from done: the hidden steps, and one more
    // when the test's own condition fails.
    auto missing = [&](const std::vector<float>& in) {
        std::vector<int> m = hidden_steps(model_of(in));
        if (also && !also(in)) m.push_back(-1);
        return m;
    };
    std::vector<int> left = missing(inputs);
    // Greedy: each round moves one input so that something missing shows
    // and nothing that showed is lost.
    for (int round = 0; !left.empty() && round < 64; ++round) {
        bool moved_one = false;
        for (size_t k = 0; k < inputs.size() && !moved_one; ++k) {
            std::vector<int> now;
            const auto v = pick_near(inputs[k], [&](float candidate) {
                std::vector<float> in = inputs;
                in[k] = candidate;
                now = missing(in);
                if (now.size() >= left.size()) return false;
                return std::all_of(now.begin(), now.end(),
                                   [&](int s) { return std::find(left.begin(), left.end(), s) != left.end(); });
            }, max_ulps);
            if (v) {
                inputs[k] = *v;
                left = now;
                moved_one = true;
            }
        }
        if (!moved_one) return false;
    }
    return left.empty();
}

}  // namespace tessel::testbed
