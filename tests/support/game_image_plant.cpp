#include "support/game_image_plant.h"

#include <cmath>
#include <cstring>

#include "game/game_image.h"
#include "support/ai_constants.h"
#include "support/camera_constants.h"
#include "support/camera_regions.h"
#include "support/camera_fx_constants.h"
#include "support/car_data.h"
#include "support/draw_constants.h"
#include "support/game_data_set.h"
#include "support/game_graphics.h"
#include "support/math_constants.h"
#include "support/movie_constants.h"
#include "support/physics_constants.h"
#include "support/race_constants.h"
#include "support/scene_constants.h"
#include "support/shell_constants.h"
#include "support/sim_constants.h"
#include "support/sound3d_image.h"
#include "support/sound_constants.h"
#include "support/transition_constants.h"

namespace tessel::testbed::game_image {
namespace {

const GuestImageDescriptor& layout() { return game::image_descriptor(); }

// The image's text and data as one span of guest addresses: the data
// follows the text with a gap of a few bytes, which stays zero.
uint32_t span_base() { return layout().text_base; }
uint32_t span_size() { return layout().data_base + layout().data_size - layout().text_base; }

// The game's car tables (the set-up reads the engine, gear and tire tables
// by engine and tire choice), and room for the templates inside the text of
// the race's car set-up (code the host runs in its place: never read or
// written as data).
const ImageCarTables kCarTables = {
    0x17bde8u,
    {0x17a9c4u, 0x17b5a0u, 0x17adb8u, 0x17b1acu},
    {0x17acb8u, 0x17b894u, 0x17b0acu, 0x17b4a0u},
    {0x17b998u, 0x17b9b4u, 0x17b9d0u, 0x17baa0u, 0x17babcu, 0x17bad8u, 0x17b9ecu, 0x17ba08u, 0x17ba24u, 0x17ba40u,
     0x17ba60u, 0x17ba80u},
    {0x17da48u, 0x17dfecu, 0x17e698u, 0x17ec3cu, 0x17f2e8u, 0x17f88cu, 0x17ff38u, 0x1804dcu},
    0x117400u,
};

// The default surface table's entries: the car simulation's table keeps
// them at an address in the game's bss (free in a test guest, the player's
// car set-up block in the game), which no image file holds; the game's
// image keeps them in free text room after the car tables instead.
constexpr uint32_t kImageSurfaceEntries = 0x118400u;
constexpr uint32_t kSurfaceEntryBytes = 2 * 32;

void plant_image_surface_table(TestGuest& g) {
    for (uint32_t i = 0; i < kSurfaceEntryBytes; i += 4)
        g.poke32(kImageSurfaceEntries + i, g.peek32(sim::kSurfaceEntriesAddr + i));
    g.poke32(sim::kSurfaceTableAddr + 4, kImageSurfaceEntries);
}

// The simple car model's lateral damping factor: negative in the game's
// image, so that the damping of an axle's lateral spring, the negative
// root of the factor times the car's restoring (negative) stiffness, is a
// number; the car simulation's table keeps the positive factor its tests'
// positive stiffnesses need.
constexpr uint32_t kSimpleDampingFactor = 0x146bf0u;

// What each planter leaves in the span, planted alone on a zeroed span.
std::vector<std::vector<uint8_t>> planted_spans() {
    TestGuest scratch;
    std::vector<std::vector<uint8_t>> spans;
    for (const Planter& p : planters()) {
        std::memset(scratch.mem() + span_base(), 0, span_size());
        p.plant(scratch);
        spans.emplace_back(scratch.mem() + span_base(), scratch.mem() + span_base() + span_size());
    }
    return spans;
}

}  // namespace

const std::vector<Planter>& planters() {
    // Where tables disagree today the later one wins: the math kernels'
    // table after the draw and world-side copies of it, the world side's
    // contact depth after the car construction's word.
    static const std::vector<Planter> all = {
        {"graphics", [](TestGuest& g) { game_graphics::plant_image([&g](uint32_t a, uint8_t b) { g.poke8(a, b); }, false); }},
        {"draw", [](TestGuest& g) { draw_constants::plant(g); }},
        {"transitions", [](TestGuest& g) { transition_image::plant(g); }},
        {"camera", [](TestGuest& g) { camera_image::plant(g); }},
        {"camera effects", [](TestGuest& g) { camera_fx_image::plant(g); }},
        {"scene", [](TestGuest& g) { scene_image::plant(g); }},
        {"sound", [](TestGuest& g) { sound::plant_sound_constants(g); }},
        {"3D sound", [](TestGuest& g) { sound3d::plant_sound3d_image(g); }},
        {"movie", [](TestGuest& g) { movie::plant_movie_constants(g, game_data::kMovieTemplateNames); }},
        {"physics", [](TestGuest& g) {
             physics::plant_car_constants(g);
             physics::plant_running_car_constants(g);
         }},
        {"car simulation", [](TestGuest& g) {
             sim::plant_sim_constants(g);
             sim::plant_world_values(g);
             plant_image_surface_table(g);
             g.poke_f32(kSimpleDampingFactor, -std::fabs(g.peek_f32(kSimpleDampingFactor)));
         }},
        {"car tables", [](TestGuest& g) { plant_image_car_tables(g, kCarTables); }},
        {"math", [](TestGuest& g) {
             math_image::plant(g);
             math_image::plant_library(g);
         }},
        {"race", [](TestGuest& g) {
             race::plant_race_constants(g);
             race::plant_session_constants(g);
         }},
        {"opponents", [](TestGuest& g) { ai::plant_ai_constants(g); }},
        // The race's state tables: every state of every table leads back to
        // driving on (ContinueDriving, state 0), so the computer cars keep
        // to their lines at the track's speeds for the whole race.
        {"race state tables", [](TestGuest& g) {
             ai::StateRowSpec drive{true, 0, 0, {}};
             drive.weights[0] = 101;  // every draw (0 to 100) picks state 0
             std::array<std::vector<ai::StateRowSpec>, 15> groups;
             for (auto& group : groups) group = {drive};
             for (uint32_t table : {ai::kTable0, ai::kTable1, ai::kTable2, ai::kTable3})
                 ai::write_state_table(g, table, groups);
         }},
        {"shell", [](TestGuest& g) { shell_image::plant(g); }},
        {"data set", [](TestGuest& g) { game_data::plant_names(g); }},
        {"race values", [](TestGuest& g) { game_data::plant_race_values(g); }},
        // The math library's atanf, atan2f, asinf and tanf: the grid's
        // headings, the 3D sounds' angles, the tachometer's fill.
        {"math library", [](TestGuest& g) { math_image::plant_library(g); }},
        // The race camera's views, starting behind the player's grid slot
        // (the last of four: three computer cars).
        {"race camera", [](TestGuest& g) {
             camera_regions::plant_race_camera_data(g, game_data::kCameraStartX, game_data::kCameraStartZ);
         }},
        // Last, as it overrides four of the scene's and the draw library's
        // constants for the race's picture.
        {"race view", [](TestGuest& g) { game_data::plant_race_view(g); }},
        // The shadow pod's data over the camera effects' test markers: one
        // dark translucent quad under each car.
        {"race shadows", [](TestGuest& g) { camera_fx_image::plant_race_shadow_pod(g); }},
    };
    return all;
}

void plant_all(TestGuest& g) {
    for (const Planter& p : planters()) p.plant(g);
}

std::vector<Clash> clashes() {
    const std::vector<std::vector<uint8_t>> spans = planted_spans();
    std::vector<Clash> out;
    for (uint32_t off = 0; off < span_size(); ++off) {
        int owner = -1;
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i][off] == 0) continue;
            if (owner >= 0 && spans[i][off] != spans[static_cast<size_t>(owner)][off]) {
                out.push_back({span_base() + off, planters()[static_cast<size_t>(owner)].name, planters()[i].name,
                               spans[static_cast<size_t>(owner)][off], spans[i][off]});
                break;
            }
            owner = static_cast<int>(i);
        }
    }
    return out;
}

SyntheticImage& planted_image() {
    static SyntheticImage* image = [] {
        const GuestImageDescriptor& d = layout();
        auto* im = new SyntheticImage(d.name, d.file, d.text_base, d.text_size, d.data_base, d.data_size);
        im->bss_base = d.bss_base;
        im->bss_size = d.bss_size;
        TestGuest g;
        plant_all(g);
        std::memcpy(&im->text_byte(0), g.mem() + d.text_base, d.text_size);
        std::memcpy(&im->data_byte(0), g.mem() + d.data_base, d.data_size);
        return im;
    }();
    return *image;
}

}  // namespace tessel::testbed::game_image
