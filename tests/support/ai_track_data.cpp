/*
 * Builds one set of weighted transition rows for the 15 AI states and writes it to all four
 * tables, so a drone's race position does not change its odds. Each group puts its flag rows first
 * and ends in one catch-all row. The weights of each row add up to 100.
 */
#include "support/ai_track_data.h"

#include <initializer_list>
#include <utility>

namespace tessel::testbed::ai {
namespace {

// States not named keep weight 0; s indexes the array unchecked, so it must be below 15.
std::array<uint8_t, 15> w(std::initializer_list<std::pair<uint32_t, uint8_t>> entries) {
    std::array<uint8_t, 15> a{};
    for (auto [s, v] : entries) a[s] = v;
    return a;
}
StateRowSpec on(uint32_t bit, std::array<uint8_t, 15> weights) { return {false, bit, bit, weights}; }
// With a zero mask no flag bit is compared, and last closes the group, so this row has to come
// after any on() rows.
StateRowSpec otherwise(std::array<uint8_t, 15> weights) { return {true, 0, 0, weights}; }

}  // namespace

std::array<std::vector<StateRowSpec>, 15> race_state_tables() {
    std::array<std::vector<StateRowSpec>, 15> t;
    t[0] = {otherwise(w({{0, 92}, {1, 1}, {2, 1}, {3, 1}, {6, 1}, {8, 1}, {10, 1}, {12, 1}, {14, 1}}))};
    t[1] = {otherwise(w({{1, 80}, {0, 20}}))};
    t[2] = {on(0x100000, w({{0, 100}})), otherwise(w({{2, 90}, {0, 10}}))};
    t[3] = {on(0x1000000, w({{9, 100}})), on(0x40000, w({{0, 100}})), otherwise(w({{4, 60}, {14, 40}}))};
    t[4] = {on(0x10000, w({{5, 100}})), on(0x40000, w({{0, 100}})), otherwise(w({{4, 99}, {0, 1}}))};
    t[5] = {on(0x20000, w({{0, 100}})), otherwise(w({{5, 99}, {0, 1}}))};
    t[6] = {otherwise(w({{7, 100}}))};
    t[7] = {on(0x100000, w({{0, 100}})), otherwise(w({{7, 100}}))};
    t[8] = {on(0x100000, w({{0, 100}})), otherwise(w({{8, 98}, {0, 2}}))};
    t[9] = {on(0x100000, w({{0, 100}})), otherwise(w({{9, 100}}))};
    t[10] = {on(0x100000, w({{0, 100}})), otherwise(w({{11, 100}}))};
    t[11] = {on(0x100000, w({{0, 100}})), otherwise(w({{11, 99}, {0, 1}}))};
    t[12] = {on(0x100000, w({{0, 100}})), otherwise(w({{13, 100}}))};
    t[13] = {on(0x100000, w({{0, 100}})), otherwise(w({{13, 99}, {0, 1}}))};
    t[14] = {on(0x10000, w({{5, 100}})), on(0x40000, w({{0, 100}})), otherwise(w({{14, 99}, {0, 1}}))};
    return t;
}

void write_race_state_tables(TestGuest& g) {
    const auto tables = race_state_tables();
    // Each call also rewrites g_state_first_row, which stays valid for all four tables because
    // their groups have equal sizes: state 5 starts at row 1+1+2+3+3 = 10.
    for (uint32_t addr : {kTable0, kTable1, kTable2, kTable3}) write_state_table(g, addr, tables);
}

}  // namespace tessel::testbed::ai
