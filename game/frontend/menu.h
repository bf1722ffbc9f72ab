// The front end's menus: every menu on screen is a 32-byte ButtonMenu
// record in the image's initialised data, moved and edited once per frame by
// doButtonMenu from the held direction buttons. The screens draw from the
// same records, and the settings accessors read the value arrays they edit.
#pragma once

#include <cstdint>

#include "game/shell/ctrl_input.h"

namespace tessel::game::menu {

// ButtonMenu fields (big-endian).
constexpr uint32_t kItemCount = 0;     // u8 n: items 0..n-1
constexpr uint32_t kVerticalStep = 1;  // s8 up/down move; 0: up/down edit values
constexpr uint32_t kHorizontalStep = 2;  // s8 left/right move; 0: none
constexpr uint32_t kCurrent = 3;       // u8 current item
constexpr uint32_t kChoiceCounts = 4;  // u32 per-item choice counts (u8), 0: no values
constexpr uint32_t kValues = 8;        // u32 per-item values (u8)
constexpr uint32_t kWrapFlags = 12;    // u32 per-item wrap flags (u8): 0 clamps, else wraps
constexpr uint32_t kEnabledMask = 28;  // u32 bit i: item i may be selected
constexpr uint32_t kRecordSize = 32;

// The five menus the game builds.
constexpr uint32_t kPauseMenu = 0x17d8ecu;     // g_pause_menu
constexpr uint32_t kOptionsMenu = 0x17d928u;   // g_options_menu
constexpr uint32_t kMainMenu = 0x17d948u;      // g_main_menu
constexpr uint32_t kRaceMenu = 0x17d980u;      // g_race_menu
constexpr uint32_t kCarSetupMenu = 0x17da00u;  // g_carsetup_menu (also called g_car_menu)

// Words shared with the state driver.
constexpr uint32_t kRepeat = 0x17da20u;        // g_menu_repeat: s32 auto-repeat counter
constexpr uint32_t kMoved = 0x17d8b8u;         // g_menu_moved: 1 after a move
constexpr uint32_t kValueChanged = 0x17d8c0u;  // g_menu_value_changed: 1 after a value step

// Translated direction bits of the held-buttons word.
using ctrl::kUp, ctrl::kDown, ctrl::kLeft, ctrl::kRight, ctrl::kDirections;

// Where the menus are navigated from: the first repeat delay and the
// repeat interval every caller passes.
constexpr uint32_t kDoButtonMenu = 0x12ee5cu;
constexpr uint32_t kFirstDelay = 30, kRepeatInterval = 10;

}  // namespace tessel::game::menu
