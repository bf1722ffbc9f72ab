/*
 * Fills guest memory with what the race code expects to find there before a test runs it. Two
 * planting functions write floats and strings to fixed addresses, one set for the simulation
 * driver and one for the session, frame loop and HUD, while build_race writes the records that
 * change with the number of cars and the globals pointing at them. The three may run in any order:
 * the one address that two of them write, 0x11aec7, gets the same text from both.
 */
#include "support/race_constants.h"

#include <utility>

namespace tessel::testbed::race {

void plant_race_constants(TestGuest& g) {
    // These six fill the gaps in the table below: 0x10c2b8 and 0x10c2c0 near its start, 0x10c314
    // to 0x10c320 further on. Together they cover every float from 0x10c2b4 to 0x10c32c.
    g.poke_f32(0x10c2b8, kInputConst);
    g.poke_f32(0x10c2c0, kRacerStartXZ);
    g.poke_f32(0x10c314, kInputConst68);
    g.poke_f32(0x10c318, kInputConst64);
    g.poke_f32(0x10c31c, kStatAlpha);
    g.poke_f32(0x10c320, kUsecPerSecond);
    // Two separate runs of addresses, the second starting at 0x10e764 with the crash and restart
    // limits.
    const std::pair<uint32_t, float> floats[] = {
        {0x10c2b4, kArcadeSpeed}, {0x10c2bc, kSteerPerSpeed}, {0x10c2c4, kAxisScale}, {0x10c2c8, kPedalDivisor},
        {0x10c2cc, kNearFraction}, {0x10c2d0, kStepNear},    {0x10c2d4, kStepFar},    {0x10c2d8, kRamp},
        {0x10c2dc, kDamageSum},   {0x10c2e0, kDamageFront},  {0x10c2e4, kDamageWheel}, {0x10c2e8, kDamageCap},
        {0x10c2ec, kSpeedUnits},  {0x10c2f0, kLimitBrake},   {0x10c2f4, kDamageSpeed}, {0x10c2f8, kImpactLow},
        {0x10c2fc, kImpactHigh},  {0x10c300, kImpactScale},  {0x10c304, kBrakeLook},  {0x10c308, kBrakeSlope},
        {0x10c30c, kBrakeTrack2}, {0x10c310, kBrakeAmount},  {0x10c324, kDriveSteer}, {0x10c328, kTicksPerSecond},
        {0x10c32c, kStartX},
        {0x10e764, kCrashUnit},   {0x10e768, kFreeDistance}, {0x10e76c, kCrashContact}, {0x10e770, kCrashTicks},
        {0x10e774, kLimitSpeed},  {0x10e778, kLimitSpin},    {0x10e77c, kLimitForce},   {0x10e780, kCrashDamping},
        {0x10e784, kDroneSpeed},  {0x10e788, kDroneSpin},    {0x10e78c, kSlowThreshold}, {0x10e790, kSlowDamping},
    };
    for (const auto& [addr, v] : floats) g.poke_f32(addr, v);
    g.poke_string(0x10c7c2, "no world\n");
    g.poke_string(0x10c7e5, "no simcomm\n");
    g.poke_string(0x10c7fe, "no controls\n");
    g.poke_string(0x10c822, "no mesh %s\n");
    g.poke_string(0x10c5a7, "cplog.txt");
    g.poke_string(0x10c5b3, "w");
    g.poke_string(0x10c5b6, "%f %f %f %d %f %f %d\n");
    g.poke_string(0x10c5eb, "no mp request\n");
    g.poke_string(0x10c604, "carsim.txt");
    // The strings from here to "sim" are tightly packed: with its closing zero "r" takes two bytes
    // up to 0x10c615 and "%f" three up to 0x10c618, so a longer text would run into its neighbour.
    g.poke_string(0x10c613, "r");
    g.poke_string(0x10c615, "%f");
    g.poke_string(0x10c618, "no timer\n");
    g.poke_string(0x10c62c, "sim");
    g.poke_string(0x10c630, "wait failed %d\n");
    g.poke_string(0x10c65d, "waitio failed\n");
    g.poke_string(0x10c66f, "dispatch failed\n");
    g.poke_string(0x10c710, "carsim ended\n");
    // Also in kSessionStrings, so that either planting function is enough for code that reads this
    // message; keep the two texts the same.
    g.poke_string(0x11aec7, "no sim world\n");
    g.poke_string(0x10e7a0, "no free restart point\n");
    g.poke_string(0x10e7c2, "point %d off the mesh\n");
    g.poke_string(0x10e7f1, "car flipped upright\n");
}

namespace {

// Image constants of the race session, frame loop and HUD: distinct values,
// a HUD laid out on a 320 x 240 screen, an identity map transform scaled
// down by ten.
const std::pair<uint32_t, float> kSessionFloats[] = {
    {0x11aa68, 0.05f},   {0x11aa6c, 0.5f},   {0x11aa70, 0.01f},  {0x11aa74, 6.2831853f}, {0x11aa78, 0.0f},
    {0x11aa7c, 0.3f},    {0x11aa80, 1.0f},   {0x11aa84, 0.0f},   {0x11aa88, 0.02f},   {0x11aa8c, 0.5f},
    {0x11aa90, 0.3f},    {0x11aa94, 0.5f},   {0x11aa98, 0.8f},   {0x11aa9c, 0.6f},    {0x11aaa0, 1.0e6f},
    {0x11aaa4, 1.0e5f},  {0x11aaa8, 5.0f},
    {0x11aaac, 0.1f},    {0x11aab0, 0.1f},   {0x11aab4, 20.0f},  {0x11aab8, 30.0f},   {0x11aabc, 0.0f},
    {0x11aac0, 0.1f},    {0x11aac4, 20.0f},  {0x11aac8, 30.0f},  {0x11aaec, 20.0f},   {0x11aaf0, 50.0f},
    {0x11aaf4, 4.0f},    {0x11aaf8, 100.0f / 60.0f},  {0x11aafc, 100.0f}, {0x11ab00, 0.01f},   {0x11ab04, 3.0f},
    {0x11ab08, 40.0f},   {0x11ab0c, 5.0f},   {0x11ab10, 60.0f},  {0x11ab14, 7.0f},    {0x11ab18, 40.0f},
    {0x11ab1c, 6.0f},    {0x11ab20, 0.5f},   {0x11ab24, 100.0f}, {0x11ab28, 200.0f},  {0x11ab2c, 0.25f},
    {0x11ab30, 10.0f},   {0x11ab34, 20.0f},  {0x11ab38, 60.0f},  {0x11ab3c, 100.0f},  {0x11ab40, 110.0f},
    {0x11ab44, 120.0f},  {0x11ab48, 130.0f}, {0x11ab4c, 140.0f}, {0x11ab50, 150.0f},  {0x11ab54, 300.0f},
    {0x11ab58, 5000.0f}, {0x11ab5c, 11.0f},  {0x11ab60, 12.0f},  {0x11ab64, 13.0f},   {0x11ab68, 14.0f},
    {0x11ab6c, 700.0f},  {0x11ab70, 16.0f},  {0x11ab74, 1.0f},   {0x11ab78, 2.0f},    {0x11ab7c, 0.25f},
    {0x11ab80, 0.5f},    {0x11ab84, 3.0f},   {0x11ab88, 4.0f},   {0x11ab8c, 5.0f},    {0x11ab90, 6.0f},
    {0x11ab94, 7.0f},    {0x11ab98, 200.0f}, {0x11ab9c, 210.0f}, {0x11aba0, 220.0f},  {0x11aba4, 230.0f},
    {0x11aba8, 240.0f},  {0x11abac, 250.0f}, {0x11abb0, 260.0f}, {0x11abb4, 270.0f},  {0x11abb8, 280.0f},
    {0x11abbc, 20.0f},   {0x11abc0, 80.0f},  {0x11abc4, -1.0f},  {0x11abc8, 90.0f},   {0x11abcc, 17.0f},
    {0x11abd0, 255.0f},  {0x11abd4, 2147483648.0f}, {0x11abd8, 160.0f}, {0x11abdc, 20.0f}, {0x11abe0, 150.0f},
    {0x11abe4, 24.0f},   {0x11abe8, 160.0f}, {0x11abec, 170.0f}, {0x11abf0, 28.0f},   {0x11abf4, 0.0174533f},
    {0x11abf8, 0.5f},    {0x11abfc, -0.01f}, {0x11ac00, 4.0f},   {0x11ac04, 1.0e9f},
    // The share of the screen's height the world takes while the camera
    // moves between views, in the replay and in views beyond the table
    // below: all of it. A share of zero or less leaves no rows to draw the
    // world in, and the screen would keep the last frame's pixels there.
    {0x11ac08, 1.0f},
    {0x11ac0c, 8.0f},    {0x11ac10, 30.0f},  {0x11ac14, -120.0f}, {0x11ac18, 0.03125f}, {0x11ac1c, 1.0f},
    {0x11ac20, 100.0f},  {0x11ac24, 150.0f}, {0x11ac28, 8.0f},   {0x11ac2c, 2.0f},    {0x11ac30, 10.0f},
    {0x11ac34, 20.0f},   {0x11ac38, 5.0f},   {0x11ac3c, 40.0f},  {0x11ac40, 50.0f},   {0x11ac44, 5.0f},
    {0x11ac48, 70.0f},   {0x11ac4c, 80.0f},
    // The share of the screen's height the world takes in each of the six
    // camera views: all of it, three quarters above the cockpit's dashboard.
    {0x17bd48, 1.0f},    {0x17bd4c, 0.75f},  {0x17bd50, 1.0f},   {0x17bd54, 1.0f},    {0x17bd58, 1.0f},
    {0x17bd5c, 1.0f},
};
// Equal texts at different addresses, such as the two "%d" entries, are both needed, because a
// reader goes by address. The places "1st", "2nd" and "3rd" lie four bytes apart, which is exactly
// their length with the closing zero. A name format takes the image's name, so "oval" in the first
// gives "/t/oval.img".
const std::pair<uint32_t, const char*> kSessionStrings[] = {
    {0x11ac61, "%d:%02d.%d"}, {0x11ac6f, "1st"}, {0x11ac73, "2nd"}, {0x11ac77, "3rd"}, {0x11ac7b, "P%d"},
    {0x11ac80, "R"},          {0x11ac82, "N"},   {0x11ac84, "%d"},  {0x11ac88, "%d"},  {0x11ac8d, "L%d"},
    {0x11ac92, "%d:%02d:%02d"}, {0x11aca2, "--:--"},
    // image names
    {0x11acc3, "/t/%s.img"}, {0x11accf, "/c/all.img"}, {0x11acf2, "/c/%s.img"}, {0x11ad11, "/e/all.img"},
    {0x11ad37, "/e/e%d.img"}, {0x11aeea, ".qmf"},
    {0x11aec7, "no sim world\n"}, {0x11af0f, "CarSim"},
    // the memory-image loader's failure lines
    {0x11f918, "image: no handle\n"}, {0x11f9d1, "image: short data\n"}, {0x11f9f3, "image: cannot open %s\n"},
    {0x11fa19, "image: size unread\n"}, {0x11fa3d, "image: no data\n"}, {0x11fa5d, "image: no extra\n"},
    {0x11fa87, "image: extra unread\n"},
};

}  // namespace

// The last HUD float ends at 0x11ac50, below the first string at 0x11ac61, so the two loops don't
// overwrite each other.
void plant_session_constants(TestGuest& g) {
    for (const auto& [a, v] : kSessionFloats) g.poke_f32(a, v);
    for (const auto& [a, s] : kSessionStrings) g.poke_string(a, s);
}

// Room for the cars sets the upper bound on opponents: car 11 ends at 0x32ef5c, but car 12 would
// start at 0x32f000 and its 4,956 bytes would run over kSimWorld at 0x330000. So at most 11
// opponents fit.
void build_race(TestGuest& g, int32_t opponents) {
    // The global holds the record's address, not the record: the code under test follows this
    // pointer to reach the fields at +8580 and +8584.
    g.poke32(0x184cf4, kGameRecord);
    g.poke32(kGameRecord + 8580, kSemaphore);
    g.poke32(kGameRecord + 8584, 2);
    g.poke32(0x184cf8, kTrackData);
    // Only the array's address and the start point's index are set. No checkpoints are written, so
    // a test that walks them has to supply them and their count.
    g.poke32(kTrackData + 4, kCheckpointArray);
    g.poke32(kTrackData + 28, kStartCheckpoint);
    // Stored as given, so -1 reaches the guest as 0xffffffff, although the loop below treats it as
    // 0.
    g.poke32(0x187544, static_cast<uint32_t>(opponents));
    // The world and the phantom get an address but no contents here.
    g.poke32(0x186008, kSimWorld);
    g.poke32(0x17d684, kPhantom);
    // Runs up to and including opponents because car 0 is the player: 3 opponents make cars 0 to
    // 3. A negative count is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned bound; the player's records are still built.
    for (uint32_t k = 0; k <= static_cast<uint32_t>(opponents < 0 ? 0 : opponents); ++k) {
        g.poke32(simcomm(k) + 4, 2);
        // Ties each mailbox to its own car: for k = 2 the mailbox at 0x3107d0 gets the car address
        // 0x322800.
        g.poke32(simcomm(k) + 980, simcar(k));
        // A different word for each car (0x5100 for the player, 0x5101 for the first opponent), so
        // a test can tell which car a value came from.
        g.poke32(simcar(k) + 4828, 0x5100 + k);
        // The entries follow the world pointer at 0x186008, one word per car. Those beyond the
        // count are not cleared: building for 3 opponents and then for 1 in the same guest leaves
        // entries 2 and 3 pointing at the earlier mailboxes.
        g.poke32(0x18600c + 4 * k, simcomm(k));
    }
}

}  // namespace tessel::testbed::race
