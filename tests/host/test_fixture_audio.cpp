// The audio clock through the real host: a headless run has no output mixer,
// so the timer service's fallback clock carries the audio time, and a cue
// armed 239 ticks ahead wakes its task 60 ticked host frames later. The run
// is paced (a screenshot asks for it): each host frame waits for the task to
// reach its frame boundary, so the task reads the clock before the next pass
// moves it, however late a loaded machine lets it run.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture_run.h"
#include "support/guest_testbed.h"

TEST(FixtureAudio, FallbackClockWakesACueSixtyTickedPassesLater) {
    tessel::testbed::TempDir dir;
    const tessel::testbed::FixtureRun r = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path(), "TESSEL_FIXTURE_MODE=audio",
        "--headless --frames 75 --screenshot shot.ppm");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[fixture] audio cue armed cue=")) << r.out;
    EXPECT_TRUE(r.has(" rc=0\n")) << r.out;
    EXPECT_TRUE(r.has("[fixture] audio cue woke after 60 ticked passes\n")) << r.out << r.err;
}
