// The picker of inputs that tell a fused step from the same step rounded
// twice: what it finds really differs, agrees with the translated code's
// fused forms, and chains are checked step by step.
#include <gtest/gtest.h>

#include "runtime/translated.h"
#include "support/fused_inputs.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

TEST(FusedInputs, PicksNearbyOperandsThatDifferForEveryForm) {
    // Exact products: no form tells fused from twice rounded here.
    const FusedOperands nice{1.5f, 3.0f, 0.25f};
    for (FusedForm form : {FusedForm::fma, FusedForm::fms, FusedForm::fnma, FusedForm::fnms}) {
        EXPECT_FALSE(fused_differs(form, nice.a, nice.b, nice.c));
        const auto p = pick_fused_inputs(nice.a, nice.b, nice.c, form);
        ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(fused_differs(form, p->a, p->b, p->c));
        EXPECT_NEAR(p->a, nice.a, 1e-5f);
        EXPECT_NEAR(p->b, nice.b, 1e-5f);
        EXPECT_NEAR(p->c, nice.c, 1e-5f);
        // The translated code's forms give the fused result.
        const float runtime = form == FusedForm::fma    ? ppc_fma_single(p->a, p->b, p->c)
                              : form == FusedForm::fms  ? ppc_fms_single(p->a, p->b, p->c)
                              : form == FusedForm::fnma ? -ppc_fma_single(p->a, p->b, p->c)
                                                        : ppc_fnms_single(p->a, p->b, p->c);
        EXPECT_TRUE(same_float(runtime, fused_result(form, p->a, p->b, p->c)));
    }
    // Operands that already differ come back unchanged.
    const auto q = pick_fused_inputs(0.1f, 0.7f, -0.07f);
    ASSERT_TRUE(q.has_value());
    const auto again = pick_fused_inputs(q->a, q->b, q->c);
    EXPECT_TRUE(same_float(again->a, q->a) && same_float(again->b, q->b) && same_float(again->c, q->c));
}

TEST(FusedInputs, NoPickWhenNothingNearDiffers) {
    // A zero addend: both forms round the product alone.
    EXPECT_FALSE(pick_fused_inputs(1.1f, 2.3f, 0.0f).has_value());
    // Infinite operands stay where they are and never differ.
    EXPECT_FALSE(pick_fused_inputs(INFINITY, 2.0f, 1.0f, FusedForm::fma, 2).has_value());
}

// A fused step feeding another: with x = 0.5 the first product is exact
// and neither step shows; moving the inputs shows both, each input as
// little as it needs.
TEST(FusedInputs, ChainsAreCheckedStepByStep) {
    auto chain = [](const std::vector<float>& in) -> FusedModel {
        return [in](FusedSteps& s) {
            const float dot = s.fma(in[0], 0.7f, 0.3f * 1.1f);
            return std::vector<float>{s.fms(dot, in[1], 0.5f)};
        };
    };
    EXPECT_EQ(hidden_steps(chain({0.5f, 3.0f})), (std::vector<int>{0, 1}));
    std::vector<float> in{0.5f, 3.0f};
    ASSERT_TRUE(pick_inputs(in, chain));
    EXPECT_TRUE(each_step_shows(chain(in)));
    EXPECT_NEAR(in[0], 0.5f, 1e-3f);
    EXPECT_NEAR(in[1], 3.0f, 1e-3f);
    // Steps named by the model: two passes through one line are one step.
    FusedSteps named;
    named.fma(1, 2, 3, 4);
    named.fma(1, 2, 3, 4);
    EXPECT_EQ(named.count(), 5);
    EXPECT_TRUE(named.used(4));
    EXPECT_FALSE(named.used(0));
    // A step the model never uses is not a hidden one.
    EXPECT_TRUE(each_step_shows([](FusedSteps& s) { return std::vector<float>{s.fma(0.1f, 0.7f, -0.07f, 2)}; }));
    // Nothing found when the condition never holds.
    EXPECT_FALSE(pick_near(1.0f, [](float) { return false; }, 8).has_value());
    std::vector<float> zero{1.1f};
    EXPECT_FALSE(pick_inputs(zero, [](const std::vector<float>& v) -> FusedModel {
        return [v](FusedSteps& s) { return std::vector<float>{s.fma(v[0], 2.3f, 0.0f)}; };
    }, {}, 64));
}

}  // namespace
