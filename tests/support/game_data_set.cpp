#include "support/game_data_set.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "support/dspp_builder.h"
#include "support/game_graphics.h"
#include "support/mem_image_maker.h"
#include "support/movie_maker.h"
#include "support/mpeg_maker.h"
#include "support/race_images.h"
#include "support/raw_sound_maker.h"
#include "support/relocatable_build.h"
#include "support/sound_constants.h"
#include "support/sound_file_maker.h"
#include "support/track_mesh.h"
#include "support/utf_maker.h"

namespace tessel::testbed::game_data {
namespace {

// A raw picture as the bitmap loader reads it: 12 header bytes, then the
// rows of big-endian RGB555 pixels; the top half one colour, the bottom
// half another.
std::string raw_picture(uint32_t width, uint32_t height, uint16_t top, uint16_t bottom) {
    std::string out(12, '\0');
    out.reserve(12 + size_t{width} * height * 2);
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t c = y < height / 2 ? top : bottom;
        for (uint32_t x = 0; x < width; ++x) {
            out += static_cast<char>(c >> 8);
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

namespace {

// Where the race's names go, and the tables that point at them: the seven
// track directory entries and one body name word per body choice.
constexpr uint32_t kTrackNameAt = 0x175f00u, kBodyNameAt[2] = {0x175f10u, 0x175f20u};
constexpr uint32_t kTrackDirNames = 0x17c780u, kTrackDirEntries = 7, kBodyNamesTable = 0x17bf34u;
// The menu sprites' texture keys start here, far above the keys the game
// hands out to what it loads itself.
constexpr uint32_t kMenuKeys = 0x7000u, kRaceKeys = 0x7100u;
// The pause screen's keys, after the info bar's sprites and fonts.
constexpr uint32_t kPauseKeys = 8;
// The art image's sub-blocks of the high-score screens: their backgrounds,
// then the names' and the numbers' fonts.
constexpr uint32_t kHighScoreBackgrounds = 101;

}  // namespace

const std::vector<Name>& names() {
    // Each text fits the room before the next name the image holds.
    static const std::vector<Name> all = {
        {0x131ed1u, "title1.img"},  // the title pictures (18, 20 and 23 bytes of room)
        {0x131ee3u, "title2.img"},
        {0x131ef7u, "title3.img"},
        {0x13b12cu, "menuart.img"},  // the front end's art image (23 bytes of room)
        // The card: the root listed, the disc volume skipped in it, the
        // card and file path formats, the two files' names.
        {0x12005cu, "/"},
        {0x12005eu, "data"},
        {0x120065u, "/%s"},
        {0x120069u, "%s/%s"},
        {0x131e34u, "prefs"},
        {0x11dcf9u, "hiscores"},
        // The track's directory name and the bodies' names, in a free run
        // of the image's text that the tables below point at.
        {kTrackNameAt, kTrackName},
        {kBodyNameAt[0], kBodyNames[0]},
        {kBodyNameAt[1], kBodyNames[1]},
        {0x131f0eu, kIntroMovieName},  // the title's intro movie
        // The high-score screens' formats: times, speeds, names, the result
        // block's time, its blank, speed and places; and the default name
        // a new entry gets.
        {0x13b0eau, "%d:%02d.%02d"},
        {0x13b0f8u, "%d"},
        {0x13b0fcu, "%s"},
        {0x13b0ffu, "%d:%02d.%02d"},
        {0x13b10du, "%d:%02d.%02d"},
        {0x13b11au, "-"},
        {0x13b11cu, "%d"},
        {0x13b11fu, "1"},
        {0x13b122u, "2"},
        {0x13b125u, "3"},
        {0x13b128u, "%d"},
        {0x11dcefu, "NEW"},
    };
    return all;
}

void plant_race_view(TestGuest& g) {
    g.poke_f32(kMainViewSize, kMainViewWidth);
    g.poke_f32(kMainViewSize + 4, kMainViewHeight);
    g.poke_f32(kFarLimit, kFarLimitValue);
    g.poke_f32(kReciprocalStep, kReciprocalStepValue);
}

uint32_t art_target(uint32_t k) {
    // Runs of words ascending by 4: the main menu and race set-up, the car
    // set-up, the options, the high-score screens, the name-entry keyboard.
    if (k < 38) return 0x18a8d8u + 4 * k;
    if (k < 63) return 0x18a9d4u + 4 * (k - 38);
    if (k < 88) return 0x18a970u + 4 * (k - 63);
    if (k < 104) return 0x18aa38u + 4 * (k - 88);
    return 0x182adcu;
}

void plant_race_values(TestGuest& g) {
    // Map words by the raw pad bit they answer: down, up, right, left, A, B,
    // C, three unused bits, P, X, R, L; the last word the pad's layout.
    constexpr uint32_t kWords[15] = {0x800u, 0x400u, 0x1000u, 0x2000u, 0x1u, 0x2u, 0x4u, 0, 0, 0, 0x10u, 0x8u, 0, 0, 0};
    for (uint32_t k = 0; k < 15; ++k) g.poke32(kRacePadMap + 4 * k, kWords[k]);
    for (uint32_t t = 0; t < kTrackDirEntries; ++t) g.poke_f32(kTrackLengths + 4 * t, kOvalLapMiles);
    g.poke_f32(kSpeedTimeUnit, kTicksAnHour);
    g.poke_f32(kNoSpeed, kNoSpeedValue);
    // The high-score screens: the no-slide factor and the slide divisor,
    // the columns' x, the result block's x and y.
    g.poke_f32(0x13abf8u, 0.0f);
    g.poke_f32(0x13ac50u, 4.0f);
    g.poke_f32(0x13ac70u, kTimeX);
    g.poke_f32(0x13ac74u, kSpeedX);
    g.poke_f32(0x13ac78u, kTimeNameX);
    g.poke_f32(0x13ac7cu, kSpeedNameX);
    g.poke_f32(0x13ac80u, kResultX);
    for (uint32_t i = 0; i < 3; ++i) g.poke_f32(0x13ac84u + 4 * i, kResultY[i]);
}

void plant_names(TestGuest& g) {
    for (const Name& n : names()) g.poke_string(n.addr, n.text);
    for (uint32_t k = 0; k < kArtTargetCount; ++k) g.poke32(kArtTargets + 4 * k, art_target(k));
    g.poke32(kArtTargets + 4 * kArtTargetCount, 0);
    for (uint32_t k = 0; k < kConfigCarTargetCount; ++k) g.poke32(kConfigCarTargets + 4 * k, art_target(38 + k));
    g.poke32(kConfigCarTargets + 4 * kConfigCarTargetCount, 0);
    for (uint32_t t = 0; t < kTrackDirEntries; ++t) g.poke32(kTrackDirNames + 4 * t, kTrackNameAt);
    for (uint32_t b = 0; b < kBodies; ++b) g.poke32(kBodyNamesTable + 4 * b, kBodyNameAt[b % 2]);
}

namespace {

// A piece of music: 16-bit stereo at 44,100 Hz, a quarter second of a
// quiet ramp.
std::string music_piece() {
    sound::Aiff a;
    a.channels = 2;
    a.data = sound::ramp16(2 * 11025, -4000, 1);
    return a.bytes();
}

// An array of UiBackground records (still data, length, key), one per
// colour, each still a 576 x 432 MPEG-1 picture of its colour; keys count
// from first_key.
uint32_t add_backgrounds(MemImageMaker& m, const StillColour* colours, uint32_t n, uint32_t first_key) {
    std::vector<uint32_t> at, length;
    for (uint32_t i = 0; i < n; ++i) {
        const std::vector<uint8_t> still = make_mpeg1_video(576, 432, 1, colours[i].y, colours[i].u, colours[i].v);
        at.push_back(m.add(std::string(still.begin(), still.end())));
        length.push_back(static_cast<uint32_t>(still.size()));
    }
    std::string records;
    for (uint32_t i = 0; i < n; ++i)
        records += utf_maker::be32(at[i]) + utf_maker::be32(length[i]) + utf_maker::be32(first_key + i);
    const uint32_t array = m.add(records);
    for (uint32_t i = 0; i < n; ++i) m.relocate(array + 12 * i);
    return array;
}

// A UTF texture file of kMenuSpriteSide square texels of one colour.
std::string flat_texture(uint16_t colour) {
    std::string texels;
    for (uint32_t i = 0; i < kMenuSpriteSide * kMenuSpriteSide; ++i) texels += utf_maker::be16(colour);
    return utf_maker::form(utf_maker::m2tx(kMenuSpriteSide, kMenuSpriteSide, 1) + utf_maker::m2td_texels(texels));
}

// The HUD's font: a sheet of 16 cells a row, glyph k's cell all of its
// colour, the range and width tables of kHudGlyphs glyphs.
game_graphics::FontSpec hud_font(uint32_t key) {
    constexpr uint32_t kCellsPerRow = 16;
    std::string texels;
    for (uint32_t y = 0; y < kHudCell; ++y)
        for (uint32_t x = 0; x < kHudCell * kCellsPerRow; ++x) {
            const uint32_t k = x / kHudCell;
            texels += utf_maker::be16(k < kHudGlyphs ? kHudGlyphColours[k] : uint16_t{0});
        }
    game_graphics::FontSpec f;
    f.utf = utf_maker::form(utf_maker::m2tx(kHudCell * kCellsPerRow, kHudCell, 1) + utf_maker::m2td_texels(texels));
    f.key = key;
    f.cell_w = f.cell_h = kHudCell;
    f.cells_per_row = kCellsPerRow;
    f.ranges = {44, 2, 1, 11, 255, 0};  // '-' '.', then '0' .. ':'
    f.widths.assign(kHudGlyphs, static_cast<uint8_t>(kHudCell));
    return f;
}

// The names' font: 'A' to 'Z' in a sheet of 16 cells a row.
game_graphics::FontSpec name_font(uint32_t key) {
    constexpr uint32_t kCellsPerRow = 16, kRows = 2;
    std::string texels;
    for (uint32_t y = 0; y < kHudCell * kRows; ++y)
        for (uint32_t x = 0; x < kHudCell * kCellsPerRow; ++x) {
            const uint32_t k = (y / kHudCell) * kCellsPerRow + x / kHudCell;
            texels += utf_maker::be16(k < kNameGlyphs ? name_glyph_colour(static_cast<char>('A' + k)) : uint16_t{0});
        }
    game_graphics::FontSpec f;
    f.utf = utf_maker::form(utf_maker::m2tx(kHudCell * kCellsPerRow, kHudCell * kRows, 1) +
                            utf_maker::m2td_texels(texels));
    f.key = key;
    f.cell_w = f.cell_h = kHudCell;
    f.cells_per_row = kCellsPerRow;
    f.ranges = {64, static_cast<uint8_t>(kNameGlyphs), 255, 0};
    f.widths.assign(kNameGlyphs, static_cast<uint8_t>(kHudCell));
    return f;
}

// The name-entry keyboard (HsKeyboard): 24-byte key cells (kind,
// character, highlight texture, its rectangle, the four neighbours), the
// name being typed, its length, the selected key, and one highlight
// texture of 16 x 16 white texels.
uint32_t add_keyboard(MemImageMaker& m) {
    constexpr uint32_t kCellSize = 24, kTextures = 1008, kSide = kKeySide;
    std::string texels;
    for (uint32_t i = 0; i < kSide * kSide; ++i) texels += utf_maker::be16(0xFFFFu);
    const uint32_t texture_data = m.add(texels);
    const uint32_t board = m.zeros(kTextures + 20);
    for (uint32_t k = 0; k < kKeys; ++k) {
        const uint32_t cell = board + kCellSize * k;
        const uint8_t kind = k < 26 ? 0 : k == kKeyDelete ? 2 : k == kKeyClear ? 3 : 1;
        const uint32_t col = k % kKeyboardColumns, row = k / kKeyboardColumns;
        const uint32_t x0 = kKeyPitch * col, y0 = kKeyPitch * row;
        m.put32(cell, uint32_t{kind} << 24 | uint32_t(k < 26 ? 'A' + k : 0) << 16);
        m.put32(cell + 4, x0);
        m.put32(cell + 8, y0);
        m.put32(cell + 12, x0 + kSide - 1);
        m.put32(cell + 16, y0 + kSide - 1);
        const uint32_t up = row > 0 ? k - kKeyboardColumns : k;
        const uint32_t down = k + kKeyboardColumns < kKeys ? k + kKeyboardColumns : k;
        const uint32_t left = col > 0 ? k - 1 : k;
        const uint32_t right = col + 1 < kKeyboardColumns && k + 1 < kKeys ? k + 1 : k;
        m.put32(cell + 20, up << 24 | down << 16 | left << 8 | right);
    }
    const uint32_t texture = board + kTextures;
    m.put32(texture + 8, kSide);
    m.put32(texture + 12, kSide);
    m.put_pointer(texture + 16, texture_data);
    return board;
}

// A UiElement (sprites, slide direction, x, y, slide distance) of one
// sprite, loaded by the game's sprite loader from a flat texture of the
// sprite's colour; its texture key its own.
uint32_t add_element(MemImageMaker& m, const MenuSprite& e) {
    const RelocatableBlock sprite = game_graphics::loaded_sprites({{flat_texture(e.colour), kMenuKeys + e.target}});
    const uint32_t at = add_relocatable(m, sprite);
    const uint32_t element = m.add(utf_maker::be32(at) + utf_maker::be32(0) + utf_maker::be32(static_cast<uint32_t>(e.x)) +
                                   utf_maker::be32(static_cast<uint32_t>(e.y)) + utf_maker::be32(0));
    m.relocate(element);
    return element;
}

std::string menu_art() {
    MemImageMaker m;
    std::vector<std::pair<uint32_t, uint32_t>> elements;  // (target, element)
    for (const MenuSprite& e : {kMenuLabel, kMenuCursor[0], kMenuCursor[1]}) elements.push_back({e.target, add_element(m, e)});
    const uint32_t main_menu = add_backgrounds(m, &kMainMenuStill, 1, 1);
    const uint32_t tracks = add_backgrounds(m, kTrackStill, kTrackStills, 2);
    const uint32_t options = add_backgrounds(m, &kOptionsStill, 1, 2 + kTrackStills);
    const StillColour high_score_stills[kTrackStills] = {kHighScoreStill, kHighScoreStill, kHighScoreStill,
                                                         kHighScoreStill, kHighScoreStill, kHighScoreStill,
                                                         kHighScoreStill, kHighScoreStill};
    const uint32_t high_scores = add_backgrounds(m, high_score_stills, kTrackStills, 3 + kTrackStills);
    const uint32_t names_font = add_relocatable(m, game_graphics::loaded_font(name_font(kMenuKeys + 101)));
    const uint32_t numbers_font = add_relocatable(m, game_graphics::loaded_font(hud_font(kMenuKeys + 102)));
    const uint32_t keyboard = add_keyboard(m);
    for (uint32_t k = 0; k < kArtTargetCount; ++k) {
        if (k == 0)
            m.sub_block(main_menu);
        else if (k == 37)
            m.sub_block(tracks);
        else if (k == 63)
            m.sub_block(options);
        else if (k == kHighScoreBackgrounds)
            m.sub_block(high_scores);
        else if (k == kHighScoreBackgrounds + 1)
            m.sub_block(names_font);
        else if (k == kHighScoreBackgrounds + 2)
            m.sub_block(numbers_font);
        else if (k == kHighScoreBackgrounds + 3)
            m.sub_block(keyboard);
        else if (auto e = std::find_if(elements.begin(), elements.end(), [k](const auto& p) { return p.first == k; });
                 e != elements.end())
            m.sub_block(e->second);
        else
            m.absent();
    }
    return m.bytes();
}

// The race's sound buffers, each a raw sound file's image: its header,
// then a square wave. The track image holds the eight engine sounds first
// (its sub-blocks 26 to 33), then the effects, the loop sounds and the
// ambient loop; the engine sounds hold their whole wave as a sustain loop,
// as a running engine's sample must, the others play once. The levels keep
// the race's mix clear of full scale: four cars' engines, the player's
// effects and loops and the ambient loop sound together, each through the
// game's own gains, and square waves at the front end's level would clip
// the sum most of the time.
void add_race_sound_buffers(race_images::TrackImageSpec& track) {
    constexpr uint32_t kEngineSounds = 8;
    constexpr uint32_t kSustainBegin = 31, kSustainEnd = 32;
    constexpr int16_t kEngineLevel = 2400, kEffectLevel = 3000;
    for (uint32_t b = race_images::kFirstSoundBuffer; b <= race_images::kLastSoundBuffer; ++b) {
        const bool engine = b < race_images::kFirstSoundBuffer + kEngineSounds;
        RawSound sound;
        sound.frames = RawSound::square(2000, engine ? kEngineLevel : kEffectLevel);
        if (engine)
            sound.tags = {{kSustainBegin, 0}, {kSustainEnd, static_cast<uint32_t>(sound.frames.size())}};
        track.art[b] = RelocatableBlock{sound.bytes(), {}, true};
    }
}

// The car shadows' texture, as the shadow code loads it: 128 x 256 texels
// of 4 bits, each an entry of a 16-entry colour table whose colour is how
// much the shadow darkens what lies under it. An ellipse over the whole
// texture, full strength (entry 15, a darkening by 60%) over its inner
// half and fading to none (entry 0) at its rim.
void add_shadow_texture(race_images::TrackImageSpec& track) {
    constexpr uint32_t kWidth = 128, kHeight = 256, kLevels = 16;
    std::string texels(kWidth * kHeight / 2, '\0');
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const float dx = (static_cast<float>(x) + 0.5f) / (kWidth / 2) - 1.0f;
            const float dy = (static_cast<float>(y) + 0.5f) / (kHeight / 2) - 1.0f;
            const float fade = std::clamp(2.0f * (1.0f - (dx * dx + dy * dy)), 0.0f, 1.0f);
            const auto entry = static_cast<uint32_t>(fade * (kLevels - 1) + 0.5f);
            const uint32_t at = (y * kWidth + x) / 2;
            texels[at] = static_cast<char>(static_cast<uint8_t>(texels[at]) | (x % 2 ? entry : entry << 4));
        }
    std::string pip(kLevels * 4, '\0');
    for (uint32_t i = 0; i < kLevels; ++i) {
        const auto grey = static_cast<char>(i * 10);  // up to 150 of 255
        for (uint32_t k = 1; k < 4; ++k) pip[4 * i + k] = grey;
    }
    track.art[race_images::kShadowTexels] = RelocatableBlock{texels, {}, true};
    track.art[race_images::kShadowPip] = RelocatableBlock{pip, {}, true};
}

// The race's files: the track image with the oval inside it and the
// simulation's mesh, the two bodies' car images, the engine images.
void add_race(std::vector<File>& v) {
    race_images::TrackImageSpec track;
    track.oval_inside = true;
    track.oval_spec.centre_x = kOvalCentreX;
    track.oval_spec.centre_z = kOvalCentreZ;
    track.oval_spec.height = 0.0f;  // level, as the mesh under it
    track.oval_spec.straight = kOvalStraight;
    track.oval_spec.radius = kOvalRadius;
    // The point speeds (the AI's units): what a car takes the bends at
    // without sliding wide, and a little more along the straights.
    track.oval_spec.straight_speed = 44.0f;
    track.oval_spec.curve_speed = 24.0f;
    // The pre-race speed: the rolling start's, which the cars slow down
    // from before the first bend.
    track.pre_race_speed = 16.0f;
    track.grid_x = kGridX;
    track.grid_z = kGridZ;
    // Headed along the straight, towards +x (the way the oval runs): the
    // heading pair that points a car's forward axis (z) there.
    track.grid_dir_x = 0;
    track.grid_dir_z = 1;
    track.grid_row_spacing = kGridRowSpacing;
    // The first point the cars head for: the first one ahead of the grid's
    // front row, so the line (point 0) is the next but one after it.
    track.start_point = 39;
    std::vector<game_graphics::SpriteSpec> fixed;
    for (uint32_t k = 0; k < 3; ++k) {
        const MenuSprite& e = kInfoBarSprites[k];
        fixed.push_back({flat_texture(e.colour), kRaceKeys + k, true, static_cast<float>(e.x), static_cast<float>(e.y)});
    }
    track.art[race_images::kInfoBarFixedSprites] = game_graphics::loaded_sprites(fixed);
    for (uint32_t k = 0; k < race_images::kPauseElements; ++k) {
        const MenuSprite& e = kPauseSprites[k];
        track.pause_art.push_back(
            {game_graphics::loaded_sprites({{flat_texture(e.colour), kRaceKeys + kPauseKeys + k}}), e.x, e.y});
    }
    add_race_sound_buffers(track);
    add_shadow_texture(track);
    race_images::TrackScenery scenery;
    scenery.x0 = 0;
    scenery.z0 = -static_cast<float>(kMeshCells) * kMeshCell;
    scenery.size = static_cast<float>(kMeshCells) * kMeshCell;
    scenery.tile = kGroundTile;
    scenery.grass[0] = kGrass[0];
    scenery.grass[1] = kGrass[1];
    scenery.road[0] = kRoad[0];
    scenery.road[1] = kRoad[1];
    scenery.sky = kSky;
    track.scenery = scenery;
    track.art[race_images::kInfoBarFont] = game_graphics::loaded_font(hud_font(kRaceKeys + 3));
    track.art[race_images::kInfoBarSecondFont] = game_graphics::loaded_font(hud_font(kRaceKeys + 4));
    v.push_back({std::string("t/") + kTrackName + ".img", race_images::track_image(track)});
    const sim::TrackMesh mesh = sim::TrackMesh::flat(kMeshCells, kMeshCells, kMeshCell);
    // The start quad is the one under the grid; the file's offset takes the
    // start pose back from that quad's centre to the origin, because the
    // race adds the grid slot's position to it: the grid's positions are
    // then where the cars stand, in the coordinates the AI's oval uses.
    const int32_t i = static_cast<int32_t>(kGridX / kMeshCell), j = static_cast<int32_t>(kGridZ / kMeshCell);
    const float to_origin[3] = {-(static_cast<float>(i) + 0.5f) * kMeshCell, 0.0f,
                                -(static_cast<float>(j) + 0.5f) * kMeshCell};
    v.push_back({std::string(kTrackName) + ".qmf", mesh.qmf(mesh.index(i, j), 0, to_origin)});
    // Two car models: body A with two wheel pods and alternate bodies, body
    // B with three and none.
    const race_images::CarLook look = {{kCarRows[0], kCarRows[1], kCarRows[2], kCarRows[3]}, kWheelColour};
    v.push_back({std::string("c/") + kBodyNames[0] + ".img",
                 race_images::car_image(race_images::car_model_data(2, true, look))});
    v.push_back({std::string("c/") + kBodyNames[1] + ".img",
                 race_images::car_image(race_images::car_model_data(3, false, look))});
    for (uint32_t e = 0; e < kEngines; ++e)
        v.push_back({"e/e" + std::to_string(e) + ".img", race_images::engine_image()});
}

// The intro movie: MPEG-1 pictures over an MP2 tone, then silent frames,
// the last picture closing the sequence.
std::string intro_movie() {
    movie::MovieStream m;
    m.audio_frames = make_mp2_frames(static_cast<int>(kIntroToneFrames), 2, 44100);
    for (int i = 0; i < 4; ++i) m.audio_frames.push_back(movie::silent_mp2_frame());
    std::vector<Yuv> colours;
    for (const StillColour& c : kIntroColours) colours.push_back({c.y, c.u, c.v});
    m.pictures = make_mpeg1_pictures(320, 240, colours);
    if (!m.pictures.empty()) m.pictures.back().insert(m.pictures.back().end(), {0x00, 0x00, 0x01, 0xB7});
    const stream::Bytes file = m.bytes();
    return std::string(file.begin(), file.end());
}

void add_sounds(std::vector<File>& v) {
    // The DSP programs of the templates the game's sound loads, the output
    // with a program of its own.
    auto dsp = [&v](const std::vector<std::pair<std::string, std::vector<uint8_t>>>& programs) {
        for (const auto& [name, bytes] : programs)
            v.push_back({"System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end())});
    };
    dsp(minimal_voice_dsp_files("sampler_16_f1.dsp"));
    dsp(catalog_dsp_file("svfilter.dsp", true));
    dsp(catalog_dsp_file("sampler_16_v2.dsp"));
    dsp(line_out_dsp_file());  // mixes its inputs into the kernel's output
    dsp(sampler_dsp_file("sampler_sqs2_v1.dsp"));  // the race's and the menus' effects
    // The 3D sounds' blocks (the opponents' engines heard in the race),
    // among them multiply.dsp, the movie's level too.
    dsp(sound3d_dsp_files());
    // The menu's five sounds, the fixed pieces and the soundtracks' three
    // levels each.
    for (const char* path : sound::kUiSoundPaths) v.push_back({path, RawSound{}.bytes()});
    for (const char* path : sound::kFixedPieceFiles)
        if (std::none_of(v.begin(), v.end(), [path](const File& f) { return f.path == path; }))
            v.push_back({path, music_piece()});
    for (const char* track : sound::kSoundtrackNames)
        for (int level = 1; level <= 3; ++level)
            v.push_back({std::string("music/") + track + std::to_string(level) + ".aif", music_piece()});
}

}  // namespace

const std::vector<File>& files() {
    static const std::vector<File> all = [] {
        std::vector<File> v;
        for (uint32_t i = 0; i < 3; ++i)
            v.push_back({"title" + std::to_string(i + 1) + ".img",
                         raw_picture(kTitleWidth, kTitleHeight, kTitleColours[i].top, kTitleColours[i].bottom)});
        v.push_back({"menuart.img", menu_art()});
        add_race(v);
        v.push_back({kIntroMovieName, intro_movie()});
        add_sounds(v);
        return v;
    }();
    return all;
}

const std::vector<File>& card_files() {
    static const std::vector<File> all = [] {
        // Preferences: the race set-up (track, laps, opponents: 0 for
        // computer cars, their number the image's option; fog, mode,
        // brakes, bank), the second car bank, the options (volumes 7).
        std::string prefs = {char(kPrefsTrack), char(kPrefsLapsChoice), char(kPrefsOpponentChoice), 0, 0, 0, 0};
        prefs += std::string(40, '\0');
        prefs += std::string{0, 0, 0, 0, 0, 0, 7, 7, 0};
        // High scores: six tracks of five lap times (10, 11, ... seconds in
        // 1/60 ticks) and five speeds (100, 95, 90, 85 and the open slot, as
        // f32), all named.
        std::string table;
        for (uint32_t t = 0; t < 6; ++t)
            for (uint32_t list = 0; list < 2; ++list)
                for (uint32_t i = 0; i < 5; ++i) {
                    const float speed = i < 4 ? 100.0f - 5.0f * static_cast<float>(i) : kOpenSpeed;
                    const uint32_t value = list == 0 ? 600 + 60 * i : std::bit_cast<uint32_t>(speed);
                    std::string name(kHighScoreName);
                    name.resize(16, '\0');
                    table += utf_maker::be32(value) + name;
                }
        return std::vector<File>{{"prefs", prefs}, {"hiscores", table}};
    }();
    return all;
}

float entry_speed(const std::string& table, size_t entry) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k)
        bits = bits << 8 | (entry + k < table.size() ? static_cast<uint8_t>(table[entry + k]) : 0u);
    return std::bit_cast<float>(bits);
}

std::string damaged(const std::string& bytes, Damage::Kind kind) {
    if (kind == Damage::Cut) return bytes.substr(0, bytes.size() / 2);
    std::string out = bytes;
    for (size_t i = 0; i < out.size(); i += 97) out[i] = static_cast<char>(~out[i]);
    return out;
}

namespace {

const std::string& as_written(const File& f, const Damage& damage, std::string& scratch) {
    if (damage.path != f.path) return f.bytes;
    scratch = damaged(f.bytes, damage.kind);
    return scratch;
}

}  // namespace

bool write_card(const std::filesystem::path& card_folder, std::string* failed, const Damage& damage) {
    std::string scratch;
    for (const File& f : card_files()) {
        std::error_code ec;
        if (std::filesystem::exists(card_folder / f.path, ec)) continue;
        if (!write_file_bytes(card_folder / f.path, as_written(f, damage, scratch))) {
            if (failed) *failed = f.path;
            return false;
        }
    }
    return true;
}

bool write(const std::filesystem::path& data_folder, std::string* failed, const Damage& damage) {
    std::string scratch;
    for (const File& f : files())
        if (!write_file_bytes(data_folder / f.path, as_written(f, damage, scratch))) {
            if (failed) *failed = f.path;
            return false;
        }
    return true;
}

}  // namespace tessel::testbed::game_data
