// The shared simulated DSPP (a space) and the instruments placed in it:
// code placement, resource addresses, imports and exports, reference-counted
// libraries, the kernel program, relocation and connections.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/dspp/dspp_internal.h"

using namespace tessel::dspp;

namespace {

// Indexed by a kind's distance from DSPP_KIND_HW_FIRST, so the order here must follow the order of
// those kinds.
constexpr uint32_t kHwRegisters[9] = {736, 991, 983, 752, 990, 982, 1023, 998, 1015};

// The length limit lets a name fill its whole field without a terminator.
bool name_equal(const char* a, const char* b) { return std::strncmp(a, b, DSPP_NAME_CHARS) == 0; }

// Export generations never repeat across the spaces of a process: a reader
// that remembers (space, generation) must not take a new space made at a
// freed one's address for the old one and keep its export addresses.
std::atomic<uint32_t> g_export_generations{0};
// Adding 1 makes the first generation 1, which leaves 0 for "no space". Relaxed order is enough
// because only the number's uniqueness matters, not the order of other memory.
uint32_t next_export_generation() { return g_export_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

bool is_fifo(uint8_t kind) { return kind == DSPP_KIND_FIFO_IN || kind == DSPP_KIND_FIFO_OUT; }

// First run of n free flags in map[0..size), trying starts step apart.
int first_fit(const uint8_t* map, uint32_t size, uint32_t n, uint32_t step) {
    // A count of 0 has no place either, so callers that accept empty resources must deal with them
    // first.
    if (n == 0 || n > size) return -1;
    // With step 4, n 8 and words 0 to 4 taken, the starts 0 and 4 fail and 8 is the first that can
    // succeed.
    for (uint32_t start = 0; start + n <= size; start += step) {
        uint32_t i = 0;
        while (i < n && !map[start + i]) ++i;
        if (i == n) return int(start);
    }
    return -1;
}

// The zero fill matters to dspp_sim_destroy, which may get an instance that is only partly built
// and tells by null pointers and zero counts what there is to give back.
DsppSim* new_instance() {
    // Aligned so that each direct instruction's record fills one cache line.
    DsppSim* sim = static_cast<DsppSim*>(std::aligned_alloc(alignof(DsppSim), sizeof(DsppSim)));
    if (!sim) return nullptr;
    std::memset(static_cast<void*>(sim), 0, sizeof(DsppSim));
    sim->run = 1;
    sim->wb = -1;
    for (uint32_t i = 0; i < 4; ++i) sim->base[i] = 4 * i;
    return sim;
}

// Returns the bits a relocation inserts and sets `keep` to the bits it leaves from the template's
// word. Knobs, inputs and triggers replace the whole word. Register blocks insert bits 2 to 9 and
// keep the low two, which is why their addresses must be multiples of 4. The rest insert a ten-bit
// address: value 0x304 into word 0x9800 gives 0x9B04.
int32_t patch_value_mask(uint8_t kind, uint16_t& keep) {
    if (kind == DSPP_KIND_KNOB || kind == DSPP_KIND_INPUT || kind == DSPP_KIND_TRIGGER) {
        keep = 0;
        return 0xFFFF;
    }
    if (kind == DSPP_KIND_REGISTER_BLOCK) {
        keep = 0xFC03;
        return 0x03FC;
    }
    keep = 0xFC00;
    return 0x03FF;
}

// Writes word(site) = (link AND keep) OR (value AND insert) along the chain
// of linked sites starting at `first`.
void walk_chain(DsppSim* sim, uint32_t first, uint16_t keep, uint16_t insert, uint16_t value, bool chain,
                uint32_t limit) {
    // The walk reads `link`, the unpatched copy of the code, because patching overwrites the
    // distances in `code`. That is what lets the same sites be patched again and again.
    const uint32_t count = sim->code_count;
    uint32_t site = first;
    // The bound ends a chain that loops back on itself. The limit test comes first in the body, so
    // a code count of 0 returns before the modulo below.
    for (uint32_t i = 0; i <= count; ++i) {
        if (site >= limit) return;
        const uint16_t link = sim->link[site];
        sim->code[site] = uint16_t((link & keep) | (value & insert));
        code_changed(sim);
        // The low ten bits are the distance to the next site, and 0 ends the chain. Distances wrap
        // round the code, so a chain can also go backwards: with 20 words, site 18 and distance 5
        // lead to site 3.
        const uint32_t dist = link & 0x3FF;
        if (!chain || dist == 0) return;
        site = (site + dist) % count;
    }
}

}  // namespace

// Relocation value of a resource part: what its patch sites hold when
// nothing is connected.
uint32_t tessel::dspp::dspp_relocation_value(const DsppResource& r, uint32_t part) {
    switch (r.kind) {
    case DSPP_KIND_INPUT:
        return 0xE000;
    // One bit per trigger, split over two word forms: triggers 0 to 2 use 0xC000 and the higher
    // ones 0xE000 with the bit moved down by three. Trigger 1 gives 0xC002 and trigger 5 gives
    // 0xE004.
    case DSPP_KIND_TRIGGER: {
        if (r.address >= 16) return 0;
        const uint32_t m = 1u << r.address;
        return m < 8 ? (0xC000 | m) : (0xE000 | (m >> 3));
    }
    case DSPP_KIND_KNOB:
        return 0x8000 | ((r.address + part) & 0x3FF);
    case DSPP_KIND_FIFO_IN:
    case DSPP_KIND_FIFO_OUT:
        // Part 0 is the register that pops or pushes, part 1 the count, and parts 2 and 3 the
        // FIFO's first register. Part 0 of FIFO 2 is 768 + 16 + 4 = 788.
        if (part == 0) return 768 + 8 * r.address + 4;
        if (part == 1) return 768 + 8 * r.address + 5;
        if (part == 2 || part == 3) return 768 + 8 * r.address;
        return 0;
    default:
        return r.address == DSPP_NO_ADDRESS ? 0 : r.address + part;
    }
}

// The export lookup: newest record first, entries in order.
int tessel::dspp::dspp_space_import_resource(DsppSimSpace* space, const char* name, uint32_t* out,
                                             uint32_t* count) {
    // Returns 0 and the address on a match, -1 otherwise. The address is read from the exporter's
    // own template at each call, so nothing in the record has to be updated when addresses are
    // assigned.
    if (!space || !name || !out) return -1;
    for (ExportRecord* rec = space->exports; rec; rec = rec->next) {
        if (!rec->instance || !rec->instance->tmpl) continue;
        const DsppTemplate* t = rec->instance->tmpl;
        for (uint32_t i = 0; i < rec->count; ++i) {
            const ExportEntry& e = rec->entries[i];
            if (!name_equal(e.name, name) || e.resource >= t->resource_count) continue;
            // An export without an address does not end the search; an older record may still
            // offer the name.
            if (t->resources[e.resource].address == DSPP_NO_ADDRESS) continue;
            *out = t->resources[e.resource].address;
            if (count) *count = t->resources[e.resource].count;
            return 0;
        }
    }
    return -1;
}

// Frees what a template copy's resources took from the space's maps.
void tessel::dspp::dspp_space_release_resources(DsppSimSpace* space, DsppTemplate* t) {
    if (!space || !t) return;
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        DsppResource& r = t->resources[i];
        // Imported and bound resources lie in memory that another resource holds, so freeing them
        // here would free it under its holder. A resource without an address got nothing, which
        // makes this usable after an assignment that stopped halfway.
        if (r.address == DSPP_NO_ADDRESS || (r.flags & (DSPP_RES_IMPORTED | DSPP_RES_BOUND)) || r.count == 0)
            continue;
        // Summed in 64 bits so that a large count cannot wrap and pass the range checks below.
        const uint64_t end = uint64_t(r.address) + r.count;
        switch (r.kind) {
        case DSPP_KIND_KNOB:
        case DSPP_KIND_DATA:
        case DSPP_KIND_OUTPUT:
        case DSPP_KIND_REGISTER_BLOCK:
            // Words are zeroed as they are given back because assign_addresses hands them out
            // without clearing them.
            if (end <= DSPP_DATA_WORDS)
                for (uint32_t a = r.address; a < end; ++a) space->data_used[a] = 0, space->data[a] = 0;
            break;
        case DSPP_KIND_FIFO_IN:
        case DSPP_KIND_FIFO_OUT:
            if (end <= DSPP_FIFOS)
                for (uint32_t a = r.address; a < end; ++a) space->fifo_used[a] = 0;
            break;
        case DSPP_KIND_TRIGGER:
            if (end <= DSPP_TRIGGERS)
                for (uint32_t a = r.address; a < end; ++a) space->trigger_used[a] = 0;
            break;
        default:
            break;
        }
    }
}

// Patches every site of the resource's matching relocations with `word`.
void tessel::dspp::dspp_patch_sites(DsppSim* sim, uint32_t resource, uint32_t part, uint16_t word) {
    // Unlike relocate, this keeps nothing of the old word: `word` goes in whole at every site of
    // the chain. A resource and part without a matching relocation changes nothing, and the caller
    // is not told.
    const DsppTemplate* t = sim->tmpl;
    for (uint32_t i = 0; i < t->relocation_count; ++i) {
        const DsppRelocation& rl = t->relocations[i];
        if (rl.resource != resource || rl.part != part || rl.flags != 0) continue;
        if (rl.first_site >= t->code_count || rl.first_site >= sim->code_count) continue;
        walk_chain(sim, rl.first_site, 0, 0xFFFF, word, true, sim->code_count);
    }
}

namespace {

// Addresses for every resource of the copy in a space; false on failure
// (resources still at DSPP_NO_ADDRESS own nothing).
bool assign_addresses(DsppSim* sim, DsppSimSpace* space) {
    // Bound resources are passed over here, since their target may come later in the list;
    // assign_bound has to run afterwards. On failure the addresses given so far stay in the
    // template, and dspp_sim_destroy returns them to the maps.
    DsppTemplate* t = sim->tmpl;
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        DsppResource& r = t->resources[i];
        if (r.flags & DSPP_RES_IMPORTED) {
            // An import takes the exporter's memory: it may not claim more of
            // it than the exporter has.
            uint32_t a, exported = 0;
            if (dspp_space_import_resource(space, r.name, &a, &exported) != 0 || r.count > exported) return false;
            r.address = a;
            continue;
        }
        if (r.flags & DSPP_RES_BOUND) continue;
        // First fit of the resource's count in an allocation map.
        auto take = [&r](uint8_t* map, uint32_t size, uint32_t step) {
            // The map and the address change only once a run is found, so a failed take leaves
            // nothing to undo.
            const int at = first_fit(map, size, r.count, step);
            if (at < 0) return false;
            std::memset(map + at, 1, r.count);
            r.address = uint32_t(at);
            return true;
        };
        switch (r.kind) {
        case DSPP_KIND_CODE: r.address = sim->code_base; break;
        case DSPP_KIND_INPUT: r.address = 0; break;
        // A fixed resource carries its address in the count field and claims no memory.
        case DSPP_KIND_FIXED: r.address = r.count; break;
        case DSPP_KIND_KNOB:
        case DSPP_KIND_DATA:
        case DSPP_KIND_OUTPUT:
        case DSPP_KIND_REGISTER_BLOCK:
            // first_fit refuses a count of 0, so an empty resource gets address 0 here without
            // owning a word; the release skips it by its count.
            if (r.count == 0) {
                r.address = 0;
                break;
            }
            // Register blocks start at multiples of 4 because their patch mask cannot insert the
            // low two address bits.
            if (!take(space->data_used, DSPP_DATA_WORDS, r.kind == DSPP_KIND_REGISTER_BLOCK ? 4 : 1)) return false;
            break;
        case DSPP_KIND_FIFO_IN:
        case DSPP_KIND_FIFO_OUT:
            if (r.count < 1 || !take(space->fifo_used, DSPP_FIFOS, 1)) return false;
            break;
        case DSPP_KIND_TRIGGER:
            if (r.count < 1 || !take(space->trigger_used, DSPP_TRIGGERS, 1)) return false;
            break;
        default:
            // A kind outside the hardware range keeps DSPP_NO_ADDRESS, and the assignment still
            // succeeds.
            if (r.kind >= DSPP_KIND_HW_FIRST && r.kind <= DSPP_KIND_HW_LAST)
                r.address = kHwRegisters[r.kind - DSPP_KIND_HW_FIRST];
            break;
        }
    }
    return true;
}

// Addresses without a space: handed out in record order, no maps.
bool assign_addresses_alone(DsppSim* sim) {
    // Imports keep DSPP_NO_ADDRESS, as there is no exporter to ask. Data words follow one another:
    // counts 3 and 2 get addresses 0 and 3. The running totals need no maps because the memory
    // belongs to this one instance.
    DsppTemplate* t = sim->tmpl;
    uint32_t next_word = 0, next_fifo = 0, next_block = 4, next_trigger = 0;
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        DsppResource& r = t->resources[i];
        if (r.flags & (DSPP_RES_IMPORTED | DSPP_RES_BOUND)) continue;
        switch (r.kind) {
        case DSPP_KIND_CODE:
        case DSPP_KIND_INPUT: r.address = 0; break;
        case DSPP_KIND_FIXED: r.address = r.count; break;
        case DSPP_KIND_KNOB:
        case DSPP_KIND_DATA:
        case DSPP_KIND_OUTPUT:
            if (uint64_t(next_word) + r.count > DSPP_DATA_WORDS) return false;
            r.address = next_word;
            next_word += r.count;
            break;
        case DSPP_KIND_FIFO_IN:
        case DSPP_KIND_FIFO_OUT:
            if (next_fifo >= DSPP_FIFOS) return false;
            r.address = next_fifo++;
            break;
        case DSPP_KIND_REGISTER_BLOCK:
            if (uint64_t(next_block) + r.count > 32) return false;
            r.address = next_block;
            next_block += 8;
            break;
        case DSPP_KIND_TRIGGER:
            if (next_trigger >= DSPP_TRIGGERS) return false;
            r.address = next_trigger++;
            break;
        default:
            if (r.kind >= DSPP_KIND_HW_FIRST && r.kind <= DSPP_KIND_HW_LAST)
                r.address = kHwRegisters[r.kind - DSPP_KIND_HW_FIRST];
            break;
        }
    }
    return true;
}

// Bound resources lie inside their target; `strict` fails on a bad target.
bool assign_bound(DsppTemplate* t, bool strict) {
    // Runs in list order after the other addresses are set. A resource bound to another bound one
    // therefore resolves only if its target comes earlier in the list.
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        DsppResource& r = t->resources[i];
        if (!(r.flags & DSPP_RES_BOUND) || (r.flags & DSPP_RES_IMPORTED)) continue;
        if (r.bound_index >= t->resource_count || t->resources[r.bound_index].address == DSPP_NO_ADDRESS) {
            if (strict) return false;
            continue;
        }
        const DsppResource& target = t->resources[r.bound_index];
        if (is_fifo(target.kind)) {
            if (r.bound_offset > 3) {
                if (strict) return false;
                continue;
            }
            const uint32_t f = target.address;
            // Inside a FIFO the offset picks a register rather than being added: offset 1 of FIFO
            // 3 gives 768 + 24 + 5 = 797.
            r.address = r.bound_offset == 0 ? 768 + 8 * f + 4 : r.bound_offset == 1 ? 768 + 8 * f + 5 : 768 + 8 * f;
            continue;
        }
        // The offset is tested first so that the subtraction cannot wrap below zero. With target
        // count 8, offset 6 and count 3, only 2 words are left and the binding fails.
        if (strict && (r.bound_offset > target.count || target.count - r.bound_offset < r.count)) return false;
        r.address = target.address + r.bound_offset;
    }
    return true;
}

// Publishes the exported resources in one record, or none of them. The record joins the space's
// list only after the names have been checked, so a clash just frees it. Addresses must be final
// by then, since imports read them from this instance's template.
bool register_exports(DsppSim* sim, DsppSimSpace* space) {
    const DsppTemplate* t = sim->tmpl;
    uint32_t n = 0;
    for (uint32_t i = 0; i < t->resource_count; ++i)
        if (t->resources[i].flags & DSPP_RES_EXPORTED) ++n;
    if (n == 0) return true;
    if (n > kMaxExports) return false;
    ExportRecord* rec = static_cast<ExportRecord*>(std::calloc(1, sizeof(ExportRecord)));
    if (!rec) return false;
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        const DsppResource& r = t->resources[i];
        if (!(r.flags & DSPP_RES_EXPORTED)) continue;
        uint32_t ignored;
        // A name that the space already offers fails the whole instance; otherwise the newer
        // export would hide the older one from later imports.
        if (dspp_space_import_resource(space, r.name, &ignored) == 0) {
            std::free(rec);
            return false;
        }
        std::memcpy(rec->entries[rec->count].name, r.name, DSPP_NAME_CHARS);
        rec->entries[rec->count++].resource = i;
    }
    rec->instance = sim;
    // Adding at the head is what makes lookups see the newest record first.
    rec->next = space->exports;
    space->exports = rec;
    sim->export_record = rec;
    space->export_generation = next_export_generation();
    return true;
}

// Needs the addresses in place. Relocations with flags set, or with a resource or site out of
// range, are skipped without failing the instance.
void relocate(DsppSim* sim) {
    const DsppTemplate* t = sim->tmpl;
    for (uint32_t i = 0; i < t->relocation_count; ++i) {
        const DsppRelocation& rl = t->relocations[i];
        if (rl.flags != 0 || rl.resource >= t->resource_count || rl.first_site >= t->code_count) continue;
        const DsppResource& r = t->resources[rl.resource];
        uint16_t keep;
        const uint16_t insert = uint16_t(patch_value_mask(r.kind, keep));
        const uint16_t value = uint16_t(dspp_relocation_value(r, rl.part));
        // A register block patches its first site only, so the low bits of that word are not
        // followed as a distance.
        walk_chain(sim, rl.first_site, keep, insert, value, r.kind != DSPP_KIND_REGISTER_BLOCK, sim->code_count);
    }
}

void copy_template(DsppSim* sim, const DsppTemplate* tmpl) {
    std::memcpy(sim->tmpl, tmpl, sizeof *tmpl);
    // Addresses in the source template are not trusted to mean anything here: DSPP_NO_ADDRESS
    // marks a resource as owning nothing until an assigner sets it, and the release depends on
    // that mark.
    for (uint32_t i = 0; i < DSPP_MAX_RESOURCES; ++i) sim->tmpl->resources[i].address = DSPP_NO_ADDRESS;
    sim->code_count = tmpl->code_count;
    std::memcpy(sim->code, tmpl->code, sizeof sim->code);
    // This second copy stays unpatched, because walk_chain needs the original distances for later
    // connections.
    std::memcpy(sim->link, tmpl->code, sizeof sim->link);
}

}  // namespace

// Zeroed memory is a valid empty space: the maps are free and there are no exports, libraries or
// kernel.
extern "C" DsppSimSpace* dspp_sim_space_create(void) {
    DsppSimSpace* space = static_cast<DsppSimSpace*>(std::calloc(1, sizeof(DsppSimSpace)));
    if (space) space->export_generation = next_export_generation();
    return space;
}

extern "C" void dspp_sim_space_destroy(DsppSimSpace* space) {
    if (!space) return;
    // The kernel instance was made by the space itself, so it goes with it
    // (and with it the libraries only it holds).
    if (DsppSim* kernel = space->kernel) dspp_sim_destroy(kernel);
    for (ExportRecord* rec = space->exports; rec;) {
        ExportRecord* next = rec->next;
        if (rec->instance) rec->instance->export_record = nullptr;
        std::free(rec);
        rec = next;
    }
    std::free(space);
}

// Uses the same map as the instances' resources, so reserved words and instance words cannot
// overlap. The words are handed over zeroed.
extern "C" int dspp_sim_space_reserve_words(DsppSimSpace* space, uint32_t n, uint32_t* out_start) {
    if (!space || !out_start || n < 1 || n > DSPP_DATA_WORDS) return -1;
    const int at = first_fit(space->data_used, DSPP_DATA_WORDS, n, 1);
    if (at < 0) return -1;
    for (uint32_t a = uint32_t(at); a < uint32_t(at) + n; ++a) space->data_used[a] = 1, space->data[a] = 0;
    *out_start = uint32_t(at);
    return 0;
}

// Stops at the first word already free. The map does not record who holds a word, so the caller
// must pass only a range it reserved itself. Comparing a - start with n avoids a sum that could
// overflow.
extern "C" void dspp_sim_space_release_words(DsppSimSpace* space, uint32_t start, uint32_t n) {
    if (!space || start >= DSPP_DATA_WORDS) return;
    for (uint32_t a = start; a < DSPP_DATA_WORDS && a - start < n && space->data_used[a]; ++a)
        space->data_used[a] = 0, space->data[a] = 0;
}

extern "C" int dspp_sim_space_export_address(DsppSimSpace* space, const char* name, uint32_t* out_address) {
    return dspp_space_import_resource(space, name, out_address);
}

extern "C" uint32_t dspp_sim_space_export_generation(const DsppSimSpace* space) {
    return space ? space->export_generation : 0;
}

// Opens libraries, places the code, assigns addresses, publishes exports and then relocates. Each
// step needs the ones before it, and a failure at any of them goes through dspp_sim_destroy, which
// gives back what was taken so far.
extern "C" DsppSim* dspp_sim_create_in_space(const DsppTemplate* tmpl, DsppSimSpace* space) {
    if (!tmpl || !space || tmpl->code_count == 0 || tmpl->code_count > DSPP_MAX_CODE) return nullptr;
    DsppSim* sim = new_instance();
    if (!sim) return nullptr;
    sim->space = space;
    sim->data = space->data;
    sim->m = &space->machine;

    // Libraries come first because the resources below may import what they export. Opening one
    // can re-enter this function for the library itself.
    for (uint32_t i = 0; i < tmpl->library_count; ++i) {
        const int slot = dspp_open_library(space, tmpl->libraries[i]);
        if (slot < 0) {
            dspp_sim_destroy(sim);
            return nullptr;
        }
        // Noted as soon as it is open, so that a later failure drops this reference too.
        sim->library_slots[sim->library_count++] = uint32_t(slot);
    }

    uint32_t run = 0, start = 0;
    bool placed = false;
    for (uint32_t a = 0; a < DSPP_CODE_WORDS; ++a) {
        if (space->owners[a]) {
            run = 0;
            continue;
        }
        // Code needs one unbroken run of words without an owner. If words 0 to 9 are taken and 4
        // are needed, start becomes 10 and the search ends at word 13.
        if (run++ == 0) start = a;
        if (run == tmpl->code_count) {
            placed = true;
            break;
        }
    }
    if (!placed) {
        dspp_sim_destroy(sim);
        return nullptr;
    }
    for (uint32_t a = start; a < start + tmpl->code_count; ++a) space->owners[a] = sim;
    sim->code_base = start;
    sim->code_length = tmpl->code_count;

    sim->tmpl = static_cast<DsppTemplate*>(std::malloc(sizeof(DsppTemplate)));
    if (!sim->tmpl) {
        dspp_sim_destroy(sim);
        return nullptr;
    }
    copy_template(sim, tmpl);
    if (!assign_addresses(sim, space) || !assign_bound(sim->tmpl, true) || !register_exports(sim, space)) {
        dspp_sim_destroy(sim);  // gives back the addresses assigned so far
        return nullptr;
    }
    relocate(sim);
    return sim;
}

// Builds an instance with its own data memory and machine instead of a space's. Templates that
// name libraries are refused, since library slots belong to a space.
extern "C" DsppSim* dspp_sim_create(const DsppTemplate* tmpl) {
    if (!tmpl || tmpl->code_count == 0 || tmpl->code_count > DSPP_MAX_CODE || tmpl->library_count > 0) return nullptr;
    DsppSim* sim = new_instance();
    if (!sim) return nullptr;
    sim->own_data = static_cast<uint16_t*>(std::calloc(DSPP_DATA_WORDS, sizeof(uint16_t)));
    sim->own_machine = static_cast<Machine*>(std::calloc(1, sizeof(Machine)));
    sim->tmpl = static_cast<DsppTemplate*>(std::malloc(sizeof(DsppTemplate)));
    sim->data = sim->own_data;
    sim->m = sim->own_machine;
    if (!sim->own_data || !sim->own_machine || !sim->tmpl) {
        dspp_sim_destroy(sim);
        return nullptr;
    }
    copy_template(sim, tmpl);
    sim->code_length = tmpl->code_count;
    if (!assign_addresses_alone(sim)) {
        dspp_sim_destroy(sim);
        return nullptr;
    }
    // The result can be ignored: without `strict` this returns true and leaves a resource with a
    // bad target unaddressed.
    assign_bound(sim->tmpl, false);
    relocate(sim);
    return sim;
}

extern "C" void dspp_sim_destroy(DsppSim* sim) {
    if (!sim) return;
    Machine& m = *sim->m;
    // Delay channels are detached first, while the machine and the instance they refer to still
    // exist.
    for (uint32_t c = 0; c < DSPP_CHANNELS; ++c)
        if (m.channels[c].line && m.channels[c].owner == sim) delay_detach_channel(m, c);
    DsppSimSpace* space = sim->space;
    if (space) {
        if (sim->export_record) {
            for (ExportRecord** p = &space->exports; *p; p = &(*p)->next) {
                if (*p != sim->export_record) continue;
                *p = sim->export_record->next;
                std::free(sim->export_record);
                // A new generation tells readers that remembered an export address to look it up
                // again.
                space->export_generation = next_export_generation();
                break;
            }
            sim->export_record = nullptr;
        }
        // Must come before the template is freed, as its addresses say which words, FIFOs and
        // triggers to return.
        dspp_space_release_resources(space, sim->tmpl);
        for (uint32_t a = 0; a < DSPP_CODE_WORDS; ++a)
            if (space->owners[a] == sim) space->owners[a] = nullptr;
        if (space->kernel == sim) space->kernel = nullptr;
        for (uint32_t i = 0; i < sim->library_count; ++i) {
            LibrarySlot& slot = space->libraries[sim->library_slots[i]];
            if (slot.refs > 0) --slot.refs;
            // The last user takes the library with it. The slot is emptied before the library is
            // destroyed, and that call does the same for the libraries it holds in turn.
            if (slot.refs == 0 && !slot.loading) {
                DsppSim* lib = slot.instance;
                slot = LibrarySlot{};
                dspp_sim_destroy(lib);
            }
        }
    }
    std::free(sim->tmpl);
    // Null for an instance in a space, where free does nothing; the space's shared data is left
    // alone.
    std::free(sim->own_data);
    std::free(sim->own_machine);
    std::free(sim);
}

// Returns the slot holding the library, with one more reference for the caller, or -1. The caller
// must keep the slot number, because dspp_sim_destroy uses it to drop the reference.
int tessel::dspp::dspp_open_library(DsppSimSpace* space, const char* name) {
    if (!space || !name) return -1;
    int free_slot = -1;
    for (uint32_t i = 0; i < kLibrarySlots; ++i) {
        LibrarySlot& s = space->libraries[i];
        // An empty name marks a free slot. The first one is remembered, but the search goes on
        // because the library may be open in a later slot.
        if (!s.name[0]) {
            if (free_slot < 0) free_slot = int(i);
            continue;
        }
        if (std::strcmp(s.name, name) != 0) continue;
        if (s.loading) return -1;  // linking in a cycle
        ++s.refs;
        return int(i);
    }
    if (free_slot < 0 || !name[0] || std::strpbrk(name, "/\\")) return -1;
    LibrarySlot& s = space->libraries[free_slot];
    std::strncpy(s.name, name, DSPP_NAME_CHARS - 1);
    // Set before the load, which may open further libraries. If A needs B and B needs A, the
    // second request for A finds this flag and fails, and both loads unwind.
    s.loading = 1;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    DsppSim* lib = nullptr;
    DsppTemplate* t = static_cast<DsppTemplate*>(std::malloc(sizeof(DsppTemplate)));
    if (t && dspp_read_disc_template(name, &bytes, &size) == 0 && dspp_parse_template(bytes, size, t) == 0 &&
        t->code_count > 0)
        lib = dspp_sim_create_in_space(t, space);
    std::free(bytes);
    std::free(t);
    if (!lib) {
        // Clearing the slot frees it, so a later call may try the same library again.
        s = LibrarySlot{};
        return -1;
    }
    s.loading = 0;
    s.instance = lib;
    s.refs = 1;
    return free_slot;
}

// Can be called repeatedly: a loaded kernel gives 0 at once. A failed load is remembered, and
// later calls return -1 without reading the disc again.
extern "C" int dspp_sim_space_ensure_kernel(DsppSimSpace* space) {
    if (!space) return -1;
    if (space->kernel) return 0;
    if (space->kernel_failed) return -1;
    uint8_t* bytes = nullptr;
    size_t size = 0;
    DsppTemplate* t = static_cast<DsppTemplate*>(std::malloc(sizeof(DsppTemplate)));
    DsppSim* k = nullptr;
    if (t && dspp_read_disc_template("nanokernel.dsp", &bytes, &size) == 0 &&
        dspp_parse_template(bytes, size, t) == 0 && t->code_count > 0)
        k = dspp_sim_create_in_space(t, space);
    std::free(bytes);
    std::free(t);
    if (!k) {
        space->kernel_failed = 1;
        return -1;
    }
    // Ticking the kernel runs its pending moves and a DMA step only; other
    // instances still call into the rest of its code.
    k->code[0] = 0x8380;
    code_changed(k);
    space->kernel = k;
    return 0;
}

extern "C" void dspp_sim_space_tick_kernel(DsppSimSpace* space, uint32_t n) {
    if (space && space->kernel) dspp_sim_tick_n(space->kernel, n);
}

// The kernel's data is the space's shared data, so this reads words that other instances use too;
// without a kernel it gives 0.
extern "C" uint16_t dspp_sim_space_peek_kernel_data(DsppSimSpace* space, uint32_t address) {
    if (!space || !space->kernel || address >= DSPP_DATA_WORDS) return 0;
    return space->kernel->data[address];
}

extern "C" void dspp_sim_space_poke_kernel_data(DsppSimSpace* space, uint32_t address, uint16_t value) {
    if (space && space->kernel && address < DSPP_DATA_WORDS) space->kernel->data[address] = value;
}

// The instance's own copy, with assigned addresses filled in; it lasts until the instance is
// destroyed.
extern "C" const DsppTemplate* dspp_sim_resources(const DsppSim* sim) { return sim ? sim->tmpl : nullptr; }

extern "C" uint16_t dspp_sim_peek_data(const DsppSim* sim, uint32_t address) {
    return sim && address < DSPP_DATA_WORDS ? sim->data[address] : 0;
}

extern "C" void dspp_sim_poke_data(DsppSim* sim, uint32_t address, uint16_t value) {
    if (sim && address < DSPP_DATA_WORDS) sim->data[address] = value;
}

// Changes the running code but not the link copy, so patch chains stay whole, and a later
// connection may overwrite the word.
extern "C" void dspp_sim_poke_code(DsppSim* sim, uint32_t index, uint16_t word) {
    if (!sim || index >= DSPP_MAX_CODE) return;
    sim->code[index] = word;
    code_changed(sim);
}

namespace {

// The instance's first resource of that name, when it is a knob or input.
int connectable(DsppSim* sim, const char* name) {
    // The first resource with the name decides. If it is of another kind the search fails, even if
    // a knob of that name follows.
    if (!sim || !name || !sim->tmpl) return -1;
    const DsppTemplate* t = sim->tmpl;
    for (uint32_t i = 0; i < t->resource_count; ++i) {
        if (!name_equal(t->resources[i].name, name)) continue;
        const uint8_t k = t->resources[i].kind;
        return (k == DSPP_KIND_KNOB || k == DSPP_KIND_INPUT) ? int(i) : -1;
    }
    return -1;
}

bool bound_to_block(const DsppTemplate* t, const DsppResource& r) {
    return (r.flags & DSPP_RES_BOUND) && r.bound_index < t->resource_count &&
           t->resources[r.bound_index].kind == DSPP_KIND_REGISTER_BLOCK;
}

}  // namespace

// There are two ways to connect. A resource bound into a register block gets a move that copies
// from the address in `word`; any other has `word` written into its patch sites.
extern "C" int dspp_sim_connect(DsppSim* sim, const char* name, uint32_t part, uint16_t word) {
    const int i = connectable(sim, name);
    if (i < 0) return -1;
    const DsppResource& r = sim->tmpl->resources[i];
    if (bound_to_block(sim->tmpl, r)) {
        if (part >= r.count || r.address == DSPP_NO_ADDRESS) return -1;
        dspp_sim_connect_move(sim, (r.address + part) & 0x3FF, word & 0x3FF);
        return 0;
    }
    dspp_patch_sites(sim, uint32_t(i), part, word);
    return 0;
}

extern "C" int dspp_sim_disconnect(DsppSim* sim, const char* name, uint32_t part) {
    const int i = connectable(sim, name);
    if (i < 0) return -1;
    const DsppResource& r = sim->tmpl->resources[i];
    if (bound_to_block(sim->tmpl, r)) {
        if (part >= r.count || r.address == DSPP_NO_ADDRESS) return -1;
        const uint32_t dest = (r.address + part) & 0x3FF;
        for (uint32_t k = 0; k < sim->move_count; ++k) {
            if (sim->moves[k][0] != dest) continue;
            // The last move fills the gap, so the order of moves is not kept. Removing the first
            // of three puts the third in its place. One match is enough because
            // dspp_sim_connect_move keeps destinations unique.
            --sim->move_count;
            sim->moves[k][0] = sim->moves[sim->move_count][0];
            sim->moves[k][1] = sim->moves[sim->move_count][1];
            break;
        }
        return 0;
    }
    // Knobs and inputs keep no bits of the template's word, so writing the relocation value whole
    // restores just what relocate put there.
    if (r.address != DSPP_NO_ADDRESS) dspp_patch_sites(sim, uint32_t(i), part, uint16_t(dspp_relocation_value(r, part)));
    return 0;
}

extern "C" void dspp_sim_connect_move(DsppSim* sim, uint32_t destination, uint32_t source) {
    if (!sim) return;
    destination &= 0x3FF;
    source &= 0x3FF;
    // A destination has one source at a time: connecting it again replaces the source instead of
    // adding a second move.
    for (uint32_t k = 0; k < sim->move_count; ++k)
        if (sim->moves[k][0] == destination) {
            sim->moves[k][1] = source;
            return;
        }
    if (sim->move_count < kMaxMoves) {
        sim->moves[sim->move_count][0] = destination;
        sim->moves[sim->move_count][1] = source;
        ++sim->move_count;
    }
}
