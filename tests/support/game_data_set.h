// A synthetic game-data set for the whole game: the files the game's own
// code opens, each by the path the synthetic image names for it (the image
// holds the names; plant_names writes them there), made by the shared
// builders. The fixture's game mode writes it beside its image; tests read
// its colours and names back from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/guest_testbed.h"
#include "support/scene_models.h"

namespace tessel::testbed::game_data {

// The title pictures: 576 x 432 raw RGB555 images, each split into a top
// and a bottom half of two colours of its own (15-bit values).
constexpr uint32_t kTitleWidth = 576, kTitleHeight = 432;
struct TitleColours {
    uint16_t top, bottom;
};
constexpr TitleColours kTitleColours[3] = {{0x7C00u, 0x001Fu}, {0x03E0u, 0x7C1Fu}, {0x7FE0u, 0x03FFu}};

// The front end's art image: the backgrounds of the main menu, of the race
// set-up (one per track) and of the options screen (one per picture), each
// an MPEG still of one flat colour, and the main menu's sprites below; no
// other sub-block yet (their words stay 0, so those elements are not
// drawn).
struct StillColour {
    uint8_t y, u, v;
};
constexpr StillColour kMainMenuStill = {81, 90, 240};
constexpr uint32_t kTrackStills = 8;
constexpr StillColour kTrackStill[kTrackStills] = {{145, 54, 34},  {41, 240, 110}, {210, 16, 146}, {170, 166, 16},
                                                   {106, 202, 222}, {60, 128, 128}, {200, 128, 128}, {120, 100, 180}};
constexpr StillColour kOptionsStill = {128, 200, 60};
// The main menu's sprites, each a 32 x 32 texture of one colour (RGB555,
// every texel with its SSB bit) centred on (x, y) of the 576 x 432 frame,
// at the art target k it fills: its label, and the cursor elements of
// items 0 and 1 (only the current item's cursor is drawn).
struct MenuSprite {
    uint32_t target;
    int32_t x, y;
    uint16_t colour;
};
constexpr MenuSprite kMenuLabel = {13, 288, 60, 0xFFE0u};                               // yellow
constexpr MenuSprite kMenuCursor[2] = {{8, 200, 160, 0x83FFu}, {2, 200, 220, 0x83FFu}};  // cyan
constexpr uint32_t kMenuSpriteSide = 32;
// The race's info bar: its three fixed sprites (no art target), drawn
// every race frame outside the cockpit view, made as the menu's are.
constexpr MenuSprite kInfoBarSprites[3] = {{0, 100, 400, 0x83E0u}, {0, 288, 400, 0x801Fu}, {0, 476, 400, 0xFC1Fu}};
// The race's pause screen (the track image's seven pause elements): three
// slate panels down the middle, then the cursor's element of each item
// (resume, replay, the skidpad's car set-up, quit) in pale yellow left of
// its panel; off the skidpad the third item is quit, whose cursor is the
// last element. Only the current item's cursor is drawn. Colours nothing
// else of the race has.
constexpr uint16_t kPausePanelColour = 0xD298u, kPauseCursorColour = 0xFFF0u;
constexpr MenuSprite kPauseSprites[7] = {
    {0, 288, 160, kPausePanelColour},  {0, 288, 216, kPausePanelColour},  {0, 288, 272, kPausePanelColour},
    {0, 240, 160, kPauseCursorColour}, {0, 240, 216, kPauseCursorColour}, {0, 240, 272, kPauseCursorColour},
    {0, 240, 272, kPauseCursorColour}};
// Its two fonts: 16 x 16 glyph cells of one colour each, for '-' and '.'
// (glyphs 0 and 1) and '0' to '9' and ':' (glyphs 2 to 12); other
// characters have no glyph. The lap number ("%d") is drawn at (220, 230).
constexpr uint32_t kHudGlyphs = 13, kHudCell = 16;
constexpr uint16_t kHudGlyphColours[kHudGlyphs] = {0x8421u, 0x8C63u, 0x801Fu, 0x83E0u, 0x83FFu, 0xFC1Fu, 0xFFE0u,
                                                   0xFFFFu, 0x8010u, 0x8200u, 0xC000u, 0xC210u, 0xA94Au};
constexpr uint32_t hud_glyph_of_digit(uint32_t d) { return 2 + d; }
constexpr int32_t kLapDigitX = 220, kLapDigitY = 230;

// Where the art image's sub-blocks go: 105 destination words (their table
// is image data), and the ones that hold backgrounds.
constexpr uint32_t kArtTargets = 0x180c18u, kArtTargetCount = 105;
constexpr uint32_t kConfigCarTargets = 0x180dc0u, kConfigCarTargetCount = 25;
uint32_t art_target(uint32_t k);

// The race: every track number loads one track, the AI's oval (its
// directory name kTrackName, its files "t/<name>.img" and "<name>.qmf", the
// simulation's flat quad mesh under it); two car bodies, chosen by the
// body's parity; one engine image per engine choice. The oval's centre (in
// the AI's sense, z the simulation's negated) and the start grid's line.
constexpr const char* kTrackName = "oval";
constexpr const char* kBodyNames[2] = {"bodyA", "bodyB"};
constexpr uint32_t kBodies = 4, kEngines = 4;
// A small oval, so that a race of the fewest laps the game offers stays
// short: straights of kOvalStraight, bends of kOvalRadius (a lap of some
// 220 m); the line (its point 0) in the middle of the lower straight, the
// grid on that straight before it.
constexpr float kOvalCentreX = 320.0f, kOvalCentreZ = -320.0f;
constexpr float kOvalStraight = 48.0f, kOvalRadius = 20.0f;
constexpr float kGridX = kOvalCentreX - 12.0f, kGridZ = -(kOvalCentreZ - kOvalRadius);
constexpr int32_t kMeshCells = 64;
constexpr float kMeshCell = 10.0f;
// The player's car starts last of the four, in grid slot 3: a row
// (kGridRowSpacing) behind the first two, in the second lane (3 further in
// the simulation's z), headed towards +x; the race camera starts 10 behind
// it (scene z, the simulation's negated).
constexpr float kGridRowSpacing = 8.0f;
constexpr float kPlayerStartX = kGridX - kGridRowSpacing, kPlayerStartZ = -(kGridZ + 3.0f);
constexpr float kCameraStartX = kPlayerStartX - 10.0f, kCameraStartZ = kPlayerStartZ;
// What the race draws, pre-lit in these colours: the ground in tiles of
// kGroundTile over the mesh's square (scene z the simulation's negated),
// grass and, near the oval's centre line, road, each two colours in a
// checkerboard; the sky's walls around the camera; the car bodies by their
// model row (the two body files alike) and their wheels.
using scene_models::Colour;
constexpr float kGroundTile = 40.0f;
constexpr Colour kGrass[2] = {{0.125f, 0.5f, 0.125f}, {0.25f, 0.625f, 0.125f}};
constexpr Colour kRoad[2] = {{0.375f, 0.375f, 0.375f}, {0.5f, 0.5f, 0.5f}};
constexpr Colour kSky = {0.375f, 0.625f, 1.0f};
constexpr Colour kCarRows[4] = {{1.0f, 0.5f, 0.0f}, {0.875f, 0.125f, 0.125f}, {0.625f, 0.25f, 0.875f}, {0.0f, 0.875f, 0.875f}};
constexpr Colour kWheelColour = {0.125f, 0.125f, 0.125f};
// The race the card's preferences set up: against computer cars (the
// opponent choice 0), as many as the image's count setting gives, over the
// fewest laps the lap choice offers (choice 0: three laps).
constexpr uint32_t kRaceOpponents = 3, kRaceLaps = 3;
constexpr uint8_t kPrefsLapsChoice = 0, kPrefsOpponentChoice = 0;

// The intro movie: four pictures of these colours in turn, 25 a second,
// over kIntroToneFrames MP2 frames (1,152 samples each) of a stereo tone,
// then four silent frames; its name in the image, and the free run of the
// image's text the movie code's template names go in.
constexpr const char* kIntroMovieName = "intro.str";
constexpr StillColour kIntroColours[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
constexpr uint32_t kIntroToneFrames = 12;
constexpr uint32_t kMovieTemplateNames = 0x175f40u;

// The names the image holds for the data set, at their guest addresses.
struct Name {
    uint32_t addr;
    const char* text;
};
const std::vector<Name>& names();
// Writes every name, and the art image's destination tables, into g.
void plant_names(TestGuest& g);
// The image constants the race's picture needs other than the scene's and
// the draw library's unit tests have them: the main view the size of the
// display's frame, the draw context's far limit beyond the track (the
// scene tests' half unit culls every object) and the draw library's
// reciprocal step constant 2 (w = (c - Z e) e is 1 / Z; the tests' 1.5
// halves every screen coordinate).
constexpr uint32_t kMainViewSize = 0x124e24u, kFarLimit = 0x124e40u, kReciprocalStep = 0x15f850u;
constexpr float kMainViewWidth = 576.0f, kMainViewHeight = 432.0f, kFarLimitValue = 4000.0f, kReciprocalStepValue = 2.0f;
void plant_race_view(TestGuest& g);

// The high-score screens: a background still per track (all of one
// colour), the names' font (glyphs 'A' to 'Z', 16 x 16 cells of one colour
// each) and the numbers' font (the HUD's). The table's rows are drawn at
// y = 125 + 30 i; the x of each column, and the result block's place.
constexpr StillColour kHighScoreStill = {170, 110, 150};
constexpr uint32_t kNameGlyphs = 26;
constexpr uint16_t name_glyph_colour(char c) {
    const uint32_t k = static_cast<uint32_t>(c - 'A');
    return static_cast<uint16_t>(0x8000u | ((k * 5u) % 32u) << 10 | ((k * 11u + 7u) % 32u) << 5 | ((k * 17u + 3u) % 32u));
}
constexpr float kTimeX = 40, kTimeNameX = 160, kSpeedX = 300, kSpeedNameX = 360, kResultX = 460;
constexpr float kResultY[3] = {300, 330, 360};
constexpr int32_t table_row_y(uint32_t i) { return static_cast<int32_t>(125 + 30 * i); }

// The name-entry keyboard: keys 'A' to 'Z', then delete, clear and end,
// ten to a row; the pad's directions step between neighbours (no wrap).
constexpr uint32_t kKeyboardColumns = 10, kKeyDelete = 26, kKeyClear = 27, kKeyEnd = 28, kKeys = 29;
// Key k's rectangle in the keyboard's texture: kKeySide texels square at
// (kKeyPitch (k mod columns), kKeyPitch (k / columns)); the entry draws the
// selected key's highlight there on the screen.
constexpr uint32_t kKeyPitch = 40, kKeySide = 16;

// The image's own values that the set's race runs on: the race's pad map
// (the control-port map of controller kind 2, which the race loop and the
// player's car read): up accelerates, down brakes, left and right steer,
// A and B shift up and down, C changes the camera, P pauses, X steps the
// display tools.
constexpr uint32_t kRacePadMap = 0x17c664u;
// The race's result: its average speed is the track's length times the
// laps over the race time in the speed's time unit. Every track number's
// length is the oval's lap (its centre line) in miles, and the unit an
// hour of the race time's 1/60 s ticks, so the speed is in miles an hour;
// a race time of 0 or a race left unfinished gets kNoSpeedValue.
constexpr uint32_t kTrackLengths = 0x17c79cu, kSpeedTimeUnit = 0x11dc3cu, kNoSpeed = 0x11dc40u;
constexpr float kOvalLapMetres = 2.0f * kOvalStraight + 2.0f * 3.14159265f * kOvalRadius;
constexpr float kOvalLapMiles = kOvalLapMetres / 1609.344f;
constexpr float kTicksAnHour = 60.0f * 60.0f * 60.0f, kNoSpeedValue = 0.0f;
// ... and the high-score screens' positions and formats.
void plant_race_values(TestGuest& g);

// One file of the set, by its path below the data folder (the folder
// "data" beside the image "game"), where the game's relative paths start.
struct File {
    std::string path;
    std::string bytes;
};
const std::vector<File>& files();

// One file of the set written damaged, for runs on bad data: cut to its
// first half, or with every 97th byte (from byte 0) inverted.
struct Damage {
    std::string path;  // the file's path in files() or card_files(); "" for none
    enum Kind { Cut, Flip } kind = Cut;
};
std::string damaged(const std::string& bytes, Damage::Kind kind);

// The memory card's files (the preferences and the high-score table), by
// their names on the card. The preferences choose track kPrefsTrack for
// the race set-up; every high-score entry is named kHighScoreName. Each
// track's top speeds are 100, 95, 90, 85 and an open last slot (a speed
// of kOpenSpeed, below any a race gives: an unfinished race's speed takes
// it, and its driver enters a name).
constexpr uint8_t kPrefsTrack = 2;
constexpr const char* kHighScoreName = "TESSEL";
constexpr float kOpenSpeed = -1.0f;
const std::vector<File>& card_files();
// Where a track's speed entry (row 0 the best) lies in the high-score
// table's bytes (200 a track: five 20-byte time entries, then five speed
// entries, each a big-endian value and a 16-byte name), and its speed.
constexpr size_t speed_entry_at(uint32_t track, uint32_t row) { return 200 * size_t{track} + 100 + 20 * size_t{row}; }
float entry_speed(const std::string& table, size_t entry);
// Writes the card files into card_folder, each only where none is yet (a
// file the game saved stays); false (with the name) when one could not be
// written.
bool write_card(const std::filesystem::path& card_folder, std::string* failed, const Damage& damage = {});


// Writes every file below data_folder, the damaged one as damage says;
// false (with the path) when one could not be written.
bool write(const std::filesystem::path& data_folder, std::string* failed, const Damage& damage = {});

}  // namespace tessel::testbed::game_data
