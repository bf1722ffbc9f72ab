/*
 * Checks the device contract functions with plain numbers: addresses are compared with a memory
 * limit, 0x10000000 here, and are not followed. The command table says which numbers are listed
 * and modelled. The check functions take a filled-in request, return a result code and write the
 * name of the form they recognised through a pointer. The form table holds forms with their
 * command and a reject flag, and the tests compare it with what the checks return, so the two have
 * to change together. Buffer geometry and status records are checked by their returned numbers and
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "devices/io/device_contract.h"

namespace {

// One row of the buffer-information test: w, h and s go to the calculation in that order, and
// reference, strip and mask are compared when the result is 0.
struct InfoCase {
    int32_t w, h, s;
    int32_t result;
    uint32_t reference, strip, mask;
};

}  // namespace

TEST(DeviceContract, TablesAreCompleteAndOrdered) {
    uint32_t n = 0, forms = 0;
    const DeviceCommandRow* rows = m2_device_command_table(&n);
    const DeviceFormRow* form_rows = m2_device_form_table(&forms);
    // The sizes are fixed here, so adding a command or a form, or modelling one more command, also
    // means changing 113, 74 or the 29 below.
    ASSERT_EQ(n, 113u);
    ASSERT_EQ(forms, 74u);
    uint32_t modelled = 0;
    std::set<uint32_t> commands;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) {
            // Strictly ascending order also rules out a command that is listed twice.
            EXPECT_LT(rows[i - 1].command, rows[i].command) << rows[i].name;
        }
        modelled += rows[i].disposition == 0;
        // The lookup further down answers 0 for modelled, 1 for unmodelled and 2 for a number
        // without a row, so a row itself may not hold 2.
        EXPECT_LE(rows[i].disposition, 1u) << rows[i].name << ": a listed command is modelled or unmodelled";
        commands.insert(rows[i].command);
    }
    EXPECT_EQ(modelled, 29u);
    // The forms of one command are named after it: one leading word each.
    std::map<uint32_t, std::string> stem;
    for (uint32_t i = 0; i < forms; ++i) {
        const std::string name = form_rows[i].form;
        // For setstripbuffer_valid this gives setstripbuffer. A name without an underscore is its
        // own leading word, since find returns npos and substr then takes the whole string.
        const std::string lead = name.substr(0, name.find('_'));
        // emplace leaves an existing entry alone, so the first form of a command sets the word and
        // the later ones are compared with it.
        const auto at = stem.emplace(form_rows[i].command, lead).first;
        EXPECT_EQ(at->second, lead) << name;
    }
    for (uint32_t i = 0; i < forms; ++i) {
        // A form needs a command that has a row and is modelled; a form row for an unmodelled
        // command fails on the next line.
        EXPECT_TRUE(commands.count(form_rows[i].command)) << form_rows[i].form;
        EXPECT_EQ(m2_device_command_lookup(form_rows[i].command), 0u) << form_rows[i].form;
        EXPECT_LE(form_rows[i].rejects, 1u) << form_rows[i].form;
    }
    EXPECT_EQ(m2_device_command_lookup(0x70004), 0u);
    EXPECT_EQ(m2_device_command_lookup(0x40004), 1u);
    // 0x40002 lies just below the first timer command, 0x40003, and has no row. Its name is an
    // empty string and not null, so a caller may build a std::string from it, as the next test
    // does.
    EXPECT_EQ(m2_device_command_lookup(0x40002), 2u);
    EXPECT_STREQ(m2_device_command_name(0x40002), "");
    EXPECT_STREQ(m2_device_command_name(0xC4), "CMD_BLOCKWRITE");
    EXPECT_STREQ(m2_device_command_name(0x1060003), "MP_CMD_DISPATCH");
}

// Each family's commands take unbroken runs of numbers; a row off by one
// leaves a hole in its run or strays out of it.
TEST(DeviceContract, CommandNumbersComeInRunsPerFamily) {
    // Both first and last belong to the run. A prefix gets a second run where its numbers have a
    // gap, as USLOTCMD_ does between 0xA0004 and 0xA0008.
    const struct Run {
        const char* prefix;
        uint32_t first, last;
    } runs[] = {
        {"CMD_", 0x0, 0x2},          {"CMD_", 0xC0, 0xC9},           {"GFXCMD_", 0x24000, 0x24000},
        {"FILECMD_", 0x30003, 0x30013}, {"TIMERCMD_", 0x40003, 0x4000C}, {"CPORT_CMD_", 0x50003, 0x50007},
        {"CDROMCMD_", 0x60003, 0x6000E}, {"MPEGVIDEOCMD_", 0x70003, 0x70009}, {"PROXY_CMD_", 0x90003, 0x90005},
        {"USLOTCMD_", 0xA0003, 0xA0004}, {"USLOTCMD_", 0xA0008, 0xA0008}, {"SLOTCMD_", 0xB0005, 0xB0005},
        {"SER_CMD_", 0xC0003, 0xC000A},  {"TE_CMD_", 0xD0003, 0xD000A},   {"TE_CMD_", 0xD0100, 0xD0100},
        {"HOST_CMD_", 0x1030003, 0x1030004}, {"HOSTFS_CMD_", 0x1040003, 0x1040016},
        {"HOSTCONSOLE_CMD_", 0x1050003, 0x1050003}, {"MP_CMD_", 0x1060003, 0x1060003},
    };
    uint32_t n = 0;
    const DeviceCommandRow* rows = m2_device_command_table(&n);
    uint32_t listed = 0;
    for (const Run& r : runs) {
        for (uint32_t c = r.first; c <= r.last; ++c) {
            const std::string name = m2_device_command_name(c);
            // Searching back from position 0 can match at the start alone, so SLOTCMD_ is not
            // found inside a USLOTCMD_ name. A number without a row has an empty name and fails
            // here.
            EXPECT_EQ(name.rfind(r.prefix, 0), 0u) << std::hex << c << " " << name;
        }
        // Both ends count: 0x30003 to 0x30013 is 17 commands. The runs add up to 113, the size of
        // the table.
        listed += r.last - r.first + 1;
    }
    EXPECT_EQ(listed, n);
    for (uint32_t i = 0; i < n; ++i) {
        // Looks from the other side: the loop above finds holes inside a run, while this one names
        // a row that lies outside the runs.
        const bool in_a_run = std::any_of(std::begin(runs), std::end(runs),
                                          [&](const Run& r) { return rows[i].command >= r.first && rows[i].command <= r.last; });
        EXPECT_TRUE(in_a_run) << rows[i].name;
    }
}

TEST(DeviceContract, BufferInformationAndTheStripRule) {
    // Strip widths are rounded up to a multiple of 16 before the limits apply, so 2720 passes but
    // 2721 becomes 2736, more than 2730. The strip mask is the size minus one, 32767 for 32768,
    // and for a strip of size 0 it wraps to 0xFFFFFFFF.
    const InfoCase cases[] = {
        {576, 432, 0, 0, 753664, 32768, 32767},        // strip width from the picture width
        {0, 0, 0, 0, 0, 0, 0xFFFFFFFF},                // no picture, no strip
        {0, 0, 16, 0, 0, 16384, 16383},
        {0, 0, 1, 0, 0, 16384, 16383},                // the narrowest strip
        {1, 1, 0, 0, 8192, 16384, 16383},             // the smallest picture has a strip
        {576, 0, 0, 0, 0, 0, 0xFFFFFFFF},             // a width without a height is no picture
        {0, 0, 336, 0, 0, 16384, 16383},              // 336 < 342
        {0, 0, 337, 0, 0, 32768, 32767},              // rounds up to 352
        {576, 432, 700, 0, 753664, 65536, 65535},     // a wider strip wins
        {0, 0, 2720, 0, 0, 131072, 131071},
        {0, 0, 2721, M2_DEV_ERR_GEOMETRY, 0, 0, 0},   // rounds up past 2730
        {65535, 65535, 0, M2_DEV_ERR_BAD_ARGUMENT, 0, 0, 0},  // reference size overflows
    };
    for (const InfoCase& c : cases) {
        MpegBufferInfo info{};
        const int32_t r = m2_mpeg_calc_buffer_info(c.w, c.h, c.s, &info);
        EXPECT_EQ(r, c.result) << c.w << "x" << c.h << " strip " << c.s;
        // A refused row ends here, so its reference, strip and mask are not compared.
        if (r != 0) continue;
        EXPECT_EQ(info.reference_size, c.reference) << c.w << "x" << c.h;
        // This mask asks for whole 4096-byte pages, and the sizes keep to it: 753664 is 184 pages
        // and the 8192 of a 1x1 picture is 2.
        EXPECT_EQ(info.reference_align_mask, 0xFFFu);
        EXPECT_EQ(info.strip_size, c.strip) << c.s;
        EXPECT_EQ(info.strip_align_mask, c.mask) << c.s;
    }
    // The picture is valid, so the refusal comes from the null output pointer.
    EXPECT_EQ(m2_mpeg_calc_buffer_info(1, 1, 0, nullptr), M2_DEV_ERR_BAD_ARGUMENT);
}

TEST(DeviceContract, LentBufferForms) {
    struct Case {
        // A 32768-byte strip buffer fails at 0x4000 and passes at 0x8000, in line with the mask
        // 32767 from the buffer information. A zero address and a zero size share one form,
        // null_or_zero.
        uint32_t command, buffer, size;
        int32_t result;
        const char* form;
    } cases[] = {
        {0x70007, 0x4000, 32768, M2_DEV_ERR_GEOMETRY, "setstripbuffer_invalid_alignment_or_size"},
        {0x70007, 0x8000, 32768, 0, "setstripbuffer_valid"},
        {0x70007, 0x8000, 20000, M2_DEV_ERR_GEOMETRY, "setstripbuffer_invalid_alignment_or_size"},
        {0x70007, 0, 32768, M2_DEV_ERR_NULL_BUFFER, "setstripbuffer_null_or_zero"},
        {0x70007, 0x0FFF8000, 65536, M2_DEV_ERR_RANGE, "setstripbuffer_out_of_range"},
        {0x70008, 0x10000, 0x2000, 0, "setreferencebuffer_valid"},
        {0x70008, 0x10800, 0x2000, M2_DEV_ERR_GEOMETRY, "setreferencebuffer_invalid_alignment"},
        {0x70008, 0x10000, 0, M2_DEV_ERR_NULL_BUFFER, "setreferencebuffer_null_or_zero"},
        // A reference buffer takes whole 4 KiB pages: both its start and its
        // size, each checked down to the lowest bit and up to the page bit.
        {0x70008, 0x11000, 0x1000, 0, "setreferencebuffer_valid"},
        {0x70008, 0x10001, 0x2000, M2_DEV_ERR_GEOMETRY, "setreferencebuffer_invalid_alignment"},
        {0x70008, 0x10000, 0x2001, M2_DEV_ERR_GEOMETRY, "setreferencebuffer_invalid_alignment"},
        {0x70008, 0x10000, 0x2800, M2_DEV_ERR_GEOMETRY, "setreferencebuffer_invalid_alignment"},
    };
    uint32_t forms = 0;
    const DeviceFormRow* rows = m2_device_form_table(&forms);
    for (const Case& c : cases) {
        const char* form = nullptr;
        // The fourth argument is the memory limit. The strip buffer at 0x0FFF8000 ends at
        // 0x10008000, past that limit, and its start is no multiple of 65536 either; the range
        // error shows that the range is checked before the alignment.
        EXPECT_EQ(m2_mpeg_set_buffer_form_check(c.command, c.buffer, c.size, 0x10000000, &form), c.result)
            << c.form;
        EXPECT_STREQ(form, c.form);
        // The form table says the same of the form.
        for (uint32_t i = 0; i < forms; ++i) {
            if (std::string(rows[i].form) == c.form) {
                // The flag follows the outcome: 1 for a form that is refused, 0 for one that is
                // accepted.
                EXPECT_EQ(rows[i].rejects, c.result != 0 ? 1u : 0u) << c.form;
            }
        }
    }
    // 0x70006 asks for buffer information and lends no buffer, so this check does not know it. The
    // call also shows that the form pointer may be null here.
    EXPECT_EQ(m2_mpeg_set_buffer_form_check(0x70006, 0x8000, 32768, 0x10000000, nullptr), M2_DEV_ERR_UNKNOWN_COMMAND);
}

TEST(DeviceContract, ControlListClassification) {
    // Builds a request whose send argument is good, so the outcome depends on the tags and the
    // caller alone.
    auto check = [](std::initializer_list<std::pair<uint32_t, uint32_t>> pairs, uint32_t pc, const char** form) {
        DeviceControlForm c{};
        c.send_buffer = 0x1000;
        c.send_length = 200;
        c.memory_limit = 0x10000000;
        c.caller_pc = pc;
        c.send_aligned = 1;
        for (const auto& p : pairs) {
            // pair_count is the index while the pairs are copied and the length afterwards, so it
            // goes up after both arrays are written. An empty list leaves it at 0, which is
            // accepted as control_tag_end.
            c.tags[c.pair_count] = p.first;
            c.values[c.pair_count] = p.second;
            ++c.pair_count;
        }
        return m2_device_control_form_check(&c, form);
    };
    struct Case {
        // An initializer_list is a view of its pairs. They live as long as the cases array,
        // because the array is initialised from the braces directly; copying a Case would not copy
        // the pairs.
        std::initializer_list<std::pair<uint32_t, uint32_t>> pairs;
        // The address of the caller decides one pair of cases: the seven-pair still setup list
        // passes from 0x2038C, while from 0x1000 it stops at tag 19, keyframes.
        uint32_t pc;
        int32_t result;
        // Apart from the still setup, an accepted list is named after its last tag before the end
        // tag: 11, 12, 0 gives control_tag_vsize. A refused list is named after the tag that
        // stopped it: 11 passes, then 10 gives control_tag_reserved0. The end tag may be missing,
        // as in the list that holds just tag 14.
        const char* form;
    } cases[] = {
        {{{3, 0}, {0, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_unknown"},
        {{}, 0, 0, "control_tag_end"},
        {{{0, 0}}, 0, 0, "control_tag_end"},
        {{{11, 576}, {12, 432}, {0, 0}}, 0, 0, "control_tag_vsize"},
        {{{13, static_cast<uint32_t>(-24)}, {0, 0}}, 0, 0, "control_tag_depth"},
        {{{13, 8}, {0, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_depth"},
        {{{15, 1}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_standard"},
        {{{17, 1}, {18, 2}}, 0, M2_DEV_ERR_UNMODELLED, "control_tag_skipframes"},
        {{{21, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_reserved3"},
        {{{24, 0}, {0, 0}}, 0, 0, "control_tag_m2mode"},
        {{{13, 16}, {13, static_cast<uint32_t>(-16)}, {13, 24}, {11, 1}, {14, 3}, {17, 0}}, 0, 0,
         "control_tag_play"},
        {{{14, 1}}, 0, 0, "control_tag_dither"},
        {{{11, 1}, {10, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_reserved0"},
        {{{16, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_reserved1"},
        {{{20, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_reserved2"},
        {{{25, 0}}, 0, M2_DEV_ERR_BAD_ARGUMENT, "control_tag_unknown"},
        {{{22, 0}}, 0, M2_DEV_ERR_UNMODELLED, "control_tag_yuvmode"},
        {{{23, 0}}, 0, M2_DEV_ERR_UNMODELLED, "control_tag_rgbmode"},
        {{{19, 0}}, 0, M2_DEV_ERR_UNMODELLED, "control_tag_keyframes"},
        {{{15, 0}, {13, 16}, {11, 576}, {12, 432}, {24, 0}, {19, 0}, {0, 0}}, 0x2038C, 0, "control_mps_still_setup"},
        // The same list from another caller meets keyframes, which is not modelled.
        {{{15, 0}, {13, 16}, {11, 576}, {12, 432}, {24, 0}, {19, 0}, {0, 0}}, 0x1000, M2_DEV_ERR_UNMODELLED,
         "control_tag_keyframes"},
    };
    uint32_t forms = 0;
    const DeviceFormRow* rows = m2_device_form_table(&forms);
    for (const Case& c : cases) {
        const char* form = nullptr;
        EXPECT_EQ(check(c.pairs, c.pc, &form), c.result) << c.form;
        EXPECT_STREQ(form, c.form);
        // A form the check accepted is no rejecting form in the table; one
        // it refuses whatever the value is a rejecting one.
        const std::string name = c.form;
        // These two tags are judged by their value: depth takes -24 and refuses 8, and standard
        // takes 0 in the still setup and refuses 1. A refusal under either name therefore does not
        // make the form a rejecting one.
        const bool value_checked = name == "control_tag_depth" || name == "control_tag_standard";
        // Accepted results are compared for those two names as well, so a table row for depth has
        // to hold 0.
        for (uint32_t i = 0; i < forms && (c.result == 0 || !value_checked); ++i)
            if (rows[i].form == name) {
                EXPECT_EQ(rows[i].rejects, c.result != 0 ? 1u : 0u) << c.form;
            }
    }
    DeviceControlForm bad{};
    // 0x1002 is not a multiple of 4, and send_aligned stays 0. The request has no pairs and would
    // otherwise pass as control_tag_end, so the refusal comes from the send argument.
    bad.send_buffer = 0x1002;
    bad.send_length = 200;
    bad.memory_limit = 0x10000000;
    const char* form = nullptr;
    EXPECT_EQ(m2_device_control_form_check(&bad, &form), M2_DEV_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(form, "control_bad_send_argument");
    form = nullptr;
    EXPECT_EQ(m2_device_control_form_check(nullptr, &form), M2_DEV_ERR_BAD_ARGUMENT);
    // The name unclassified does not tell success from failure: it comes with an error for this
    // null request, but with 0 for command 0xD0009 in the argument test. Callers have to look at
    // the result.
    EXPECT_STREQ(form, "unclassified");
}

TEST(DeviceContract, ArgumentForms) {
    // Everything but the memory limit is zero: no buffers, no lengths, no file device and no
    // usable target.
    DeviceArgumentForm base{};
    base.memory_limit = 0x10000000;
    struct Case {
        const char* what;
        DeviceArgumentForm form;
        int32_t result;
        const char* name;
    };
    // Copies base, lets the case change the copy and returns it, so a case names just the fields
    // that matter to it and cannot affect the next one.
    auto with = [&](auto change) {
        DeviceArgumentForm f = base;
        change(f);
        return f;
    };
    // Limits differ between commands that look alike: 1000001 microseconds is refused for the
    // delay but accepted for the metronome. The delay takes ~0u, which is -1 when read as signed.
    // Signal masks with bit 31 or bit 0 set are refused, while 0x7FFFFF00 passes.
    const Case cases[] = {
        {"read on a file", with([](auto& f) { f.command = 1; f.file_device = 1; }), -1, "read_file_device"},
        {"frame read", with([](auto& f) { f.command = 1; f.recv_length = 0x79800; }), 0, "read_fmv_still_frame"},
        {"read elsewhere", with([](auto& f) { f.command = 1; f.recv_length = 16; }), M2_DEV_ERR_UNMODELLED,
         "read_other_device"},
        {"short status", with([](auto& f) { f.command = 2; f.recv_buffer = 0x1000; f.recv_length = 7; }),
         M2_DEV_ERR_BAD_ARGUMENT, "status_nonfile_device_short_record"},
        {"status past memory", with([](auto& f) { f.command = 2; f.recv_buffer = 0x0FFFFFF0; f.recv_length = 40; }),
         -5, "status_nonfile_device_out_of_range"},
        {"file status", with([](auto& f) { f.command = 2; f.file_device = 1; f.recv_length = 30; }), 0,
         "status_file_device_truncated_record"},
        {"block read, not a file", with([](auto& f) { f.command = 0xC3; f.recv_length = 2048; }),
         M2_DEV_ERR_UNMODELLED, "blockread_nonfile_device"},
        {"partial block", with([](auto& f) { f.command = 0xC3; f.file_device = 1; f.recv_length = 1000; }), -5,
         "blockread_file_partial_block_length"},
        {"gettime into nothing", with([](auto& f) { f.command = 0x40008; f.recv_length = 8; }),
         M2_DEV_ERR_BAD_ARGUMENT, "gettime_usec_bad_recv_argument"},
        {"vbl metronome mask", with([](auto& f) { f.command = 0x40007; f.options = 0x80000000; }),
         M2_DEV_ERR_BAD_ARGUMENT, "metronome_vbl_bad_signal_mask"},
        {"delay of 1000001 us",
         with([](auto& f) { f.command = 0x4000A; f.send_buffer = 0x1000; f.send_length = 8; f.microseconds = 1000001; }),
         M2_DEV_ERR_BAD_ARGUMENT, "delay_usec_bad_send_argument"},
        {"negative micros pass the form",
         with([](auto& f) { f.command = 0x4000A; f.send_buffer = 0x1000; f.send_length = 8; f.microseconds = ~0u; }),
         0, "delay_usec_valid"},
        {"metronome reserved mask", with([](auto& f) { f.command = 0x4000C; f.options = 0x1; }),
         M2_DEV_ERR_BAD_ARGUMENT, "metronome_bad_signal_mask"},
        {"metronome of 1000001 us",
         with([](auto& f) { f.command = 0x4000C; f.send_buffer = 0x1000; f.send_length = 8; f.microseconds = 1000001; }),
         0, "metronome_usec"},
        {"still write overflowing",
         with([](auto& f) { f.command = 0x70004; f.send_buffer = 0x1000; f.send_length = 0x100; f.device_fill = 0x3FF80;
                            // 0x3FF80 + 0x100 = 0x40080, which is 0x80 more than the capacity of
                            // 0x40000. The stream write in the next case leaves the capacity at 0
                            // and is not held to a fill level.
                            f.device_capacity = 0x40000; }),
         -5, "write_payload_overflows_device_buffer"},
        {"stream write", with([](auto& f) { f.command = 0x70004; f.send_buffer = 0x1000; f.send_length = 0x100; }), 0,
         "write_stream_payload"},
        {"read into a non-bitmap", with([](auto& f) { f.command = 0x70005; f.send_buffer = 0x1000; f.send_length = 4; }),
         -1, "read_destination_not_a_bitmap"},
        {"buffer info, wrong lengths", with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 12; }),
         M2_DEV_ERR_BAD_ARGUMENT, "getbufferinfo_bad_io_argument"},
        {"mp packet of 16 bytes",
         with([](auto& f) { f.command = 0x1060003; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x2000;
                            f.recv_length = 4; }),
         M2_DEV_ERR_BAD_ARGUMENT, "mp_packet_malformed"},
        {"mp packet, unknown function",
         with([](auto& f) { f.command = 0x1060003; f.send_buffer = 0x1000; f.send_length = 20; f.recv_buffer = 0x2000;
                            // The packet has the right size, 20 bytes with a 4-byte reply. It is
                            // refused as unmodelled because target_named is 0, and not as
                            // malformed like the 16-byte one.
                            f.recv_length = 4; }),
         M2_DEV_ERR_UNMODELLED, "mp_packet_unnamed_function"},
        {"vbl delay", with([](auto& f) { f.command = 0x40005; }), 0, "delay_vbl_valid"},
        {"vbl delay until", with([](auto& f) { f.command = 0x40006; }), 0, "delayuntil_vbl_valid"},
        {"unclassified", with([](auto& f) { f.command = 0xD0009; }), 0, "unclassified"},
        {"whole file status", with([](auto& f) { f.command = 2; f.file_device = 1; f.recv_length = 68; }), 0,
         "status_file_device_record"},
        {"device status", with([](auto& f) { f.command = 2; f.recv_buffer = 0x0FFFFFF8; f.recv_length = 8; }), 0,
         "status_nonfile_device_record"},
        {"whole blocks", with([](auto& f) { f.command = 0xC3; f.file_device = 1; f.recv_length = 4096; }), 0,
         "blockread_file_block_multiple"},
        {"frame read by its caller", with([](auto& f) { f.command = 1; f.caller_pc = 0x655BC; }), 0,
         "read_fmv_still_frame"},
        {"gettime", with([](auto& f) { f.command = 0x40008; f.recv_buffer = 0x0FFFFFF8; f.recv_length = 8; }), 0,
         "gettime_usec_valid"},
        {"gettime, short", with([](auto& f) { f.command = 0x40003; f.recv_buffer = 0x1000; f.recv_length = 7; }),
         M2_DEV_ERR_BAD_ARGUMENT, "gettime_vbl_bad_recv_argument"},
        {"gettime vbl", with([](auto& f) { f.command = 0x40003; f.recv_buffer = 0x1000; f.recv_length = 12; }), 0,
         "gettime_vbl_valid"},
        {"vbl metronome", with([](auto& f) { f.command = 0x40007; f.options = 0x7FFFFF00; }), 0, "metronome_vbl"},
        {"settime",
         with([](auto& f) { f.command = 0x40009; f.send_buffer = 0x0FFFFFF8; f.send_length = 8; f.microseconds = 1000000; }),
         0, "settime_usec_valid"},
        {"settime, long send", with([](auto& f) { f.command = 0x40009; f.send_buffer = 0x1000; f.send_length = 9; }),
         M2_DEV_ERR_BAD_ARGUMENT, "settime_usec_bad_send_argument"},
        {"delay until", with([](auto& f) { f.command = 0x4000B; f.send_buffer = 0x1000; f.send_length = 8; }), 0,
         "delayuntil_usec_valid"},
        {"delay until past memory",
         with([](auto& f) { f.command = 0x4000B; f.send_buffer = 0x0FFFFFF9; f.send_length = 8; }),
         M2_DEV_ERR_BAD_ARGUMENT, "delayuntil_usec_bad_send_argument"},
        {"metronome, short send", with([](auto& f) { f.command = 0x4000C; f.send_buffer = 0x1000; f.send_length = 4; }),
         M2_DEV_ERR_BAD_ARGUMENT, "metronome_bad_send_argument"},
        {"write past memory",
         with([](auto& f) { f.command = 0x70004; f.send_buffer = 0x0FFFFF00; f.send_length = 0x101; }), -5,
         "write_payload_out_of_range"},
        {"still write filling the buffer",
         with([](auto& f) { f.command = 0x70004; f.send_buffer = 0x1000; f.send_length = 0x80; f.device_fill = 0x3FF80;
                            // 0x3FF80 + 0x80 = 0x40000, exactly the capacity, so a write may fill
                            // the buffer to its last byte.
                            f.device_capacity = 0x40000; }),
         0, "write_still_payload"},
        {"still write into a full buffer",
         with([](auto& f) { f.command = 0x70004; f.device_fill = 0x40000; f.device_capacity = 0x40000; }), -5,
         "write_payload_overflows_device_buffer"},
        {"read into a bitmap",
         with([](auto& f) { f.command = 0x70005; f.send_buffer = 0x1000; f.send_length = 4; f.target_named = 1;
                            // Both target flags are needed. With target_named alone the bitmap
                            // counts as unusable, and with neither flag the target is not a
                            // bitmap; both of those return -1.
                            f.target_usable = 1; }),
         0, "read_bitmap_item_destination"},
        {"read into a spent bitmap",
         with([](auto& f) { f.command = 0x70005; f.send_buffer = 0x1000; f.send_length = 4; f.target_named = 1; }), -1,
         "read_destination_bitmap_unusable"},
        {"read of 8", with([](auto& f) { f.command = 0x70005; f.send_buffer = 0x1000; f.send_length = 8; }),
         M2_DEV_ERR_BAD_ARGUMENT, "read_send_len_mismatch"},
        {"buffer info",
         with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x2000;
                            f.recv_length = 32; f.width = 576; f.height = 432; }),
         0, "getbufferinfo_valid"},
        {"buffer info, reply at the memory's end",
         with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x0FFFFFE0;
                            // 0x0FFFFFE0 + 32 = 0x10000000, so a reply may end exactly at the
                            // limit. The next case starts one byte higher and is refused.
                            f.recv_length = 32; f.width = 576; f.height = 432; }),
         0, "getbufferinfo_valid"},
        {"buffer info, reply a byte past",
         with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x0FFFFFE1;
                            f.recv_length = 32; f.width = 576; f.height = 432; }),
         M2_DEV_ERR_BAD_ARGUMENT, "getbufferinfo_bad_io_argument"},
        {"buffer info, no reply room",
         with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x2000;
                            f.recv_length = 16; }),
         M2_DEV_ERR_BAD_ARGUMENT, "getbufferinfo_bad_io_argument"},
        {"buffer info, strip too wide",
         with([](auto& f) { f.command = 0x70006; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x2000;
                            f.recv_length = 32; f.strip_width = 2721; }),
         M2_DEV_ERR_GEOMETRY, "getbufferinfo_invalid_strip_width"},
        {"alloc without a reply",
         with([](auto& f) { f.command = 0x70009; f.send_buffer = 0x1000; f.send_length = 16; f.strip_width = 2720; }), 0,
         "allocbuffers_valid"},
        {"alloc, reply at the memory's end",
         with([](auto& f) { f.command = 0x70009; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x0FFFFFE0;
                            // For the allocation the reply is optional, as the case before shows,
                            // but a reply that is given has to lie inside the memory.
                            f.recv_length = 32; }),
         0, "allocbuffers_valid"},
        {"alloc, reply past memory",
         with([](auto& f) { f.command = 0x70009; f.send_buffer = 0x1000; f.send_length = 16; f.recv_buffer = 0x0FFFFFF0;
                            f.recv_length = 32; }),
         M2_DEV_ERR_BAD_ARGUMENT, "allocbuffers_bad_io_argument"},
        {"alloc, picture too large",
         with([](auto& f) { f.command = 0x70009; f.send_buffer = 0x1000; f.send_length = 16; f.width = 65535;
                            // The size calculation itself answers M2_DEV_ERR_BAD_ARGUMENT for this
                            // picture. The argument check reports it as a geometry error under the
                            // strip width form, although no strip width is set.
                            f.height = 65535; }),
         M2_DEV_ERR_GEOMETRY, "allocbuffers_invalid_strip_width"},
        {"strip buffer",
         with([](auto& f) { f.command = 0x70007; f.recv_buffer = 0x10000; f.recv_length = 65536; }), 0,
         "setstripbuffer_valid"},
        {"reference buffer past memory",
         with([](auto& f) { f.command = 0x70008; f.recv_buffer = 0x0FFFF000; f.recv_length = 0x2000; }), -5,
         "setreferencebuffer_out_of_range"},
        {"mp packet, known function",
         with([](auto& f) { f.command = 0x1060003; f.send_buffer = 0x0FFFFFEC; f.send_length = 20; f.recv_buffer = 0x0FFFFFFC;
                            // Both buffers end exactly at the limit: 0x0FFFFFEC + 20 and
                            // 0x0FFFFFFC + 4 are each 0x10000000.
                            f.recv_length = 4; f.target_named = 1; }),
         0, "mp_packet_recovered_function"},
        {"mp reply of 8",
         with([](auto& f) { f.command = 0x1060003; f.send_buffer = 0x1000; f.send_length = 20; f.recv_buffer = 0x2000;
                            f.recv_length = 8; f.target_named = 1; }),
         M2_DEV_ERR_BAD_ARGUMENT, "mp_packet_malformed"},
    };
    for (const Case& c : cases) {
        const char* name = nullptr;
        // A null second argument means that the request has no options record; the rules for that
        // record are tested after the loop.
        EXPECT_EQ(m2_device_argument_form_check(&c.form, nullptr, &name), c.result) << c.what;
        EXPECT_STREQ(name, c.name) << c.what;
        // The form table says the same of the form.
        uint32_t forms = 0;
        const DeviceFormRow* rows = m2_device_form_table(&forms);
        for (uint32_t i = 0; i < forms; ++i)
            if (std::string(rows[i].form) == c.name) {
                EXPECT_EQ(rows[i].rejects, c.result != 0 ? 1u : 0u) << c.what;
                // Rows are found by name and then compared by command, so two commands cannot
                // share one of these form names.
                EXPECT_EQ(rows[i].command, c.form.command) << c.what;
            }
    }
    DeviceArgumentForm write = base;
    write.command = 0x70004;
    // The first word says whether the record is present. The last two are the reserved words, and
    // the 7 in the final one is enough for a refusal.
    DeviceOptionsRecord options{1, 1, 1, 0, 7};
    const char* name = nullptr;
    EXPECT_EQ(m2_device_argument_form_check(&write, &options, &name), M2_DEV_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(name, "write_options_malformed");
    // Either reserved word set is malformed; both clear are not.
    options = DeviceOptionsRecord{1, 1, 1, 1, 0};
    EXPECT_EQ(m2_device_argument_form_check(&write, &options, &name), M2_DEV_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(name, "write_options_malformed");
    // The reserved words are clear this time; the refusal comes from the third word, which is 1 in
    // the accepted record below.
    options = DeviceOptionsRecord{1, 1, 0, 0, 0};
    EXPECT_EQ(m2_device_argument_form_check(&write, &options, &name), M2_DEV_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(name, "write_options_malformed");
    options = DeviceOptionsRecord{1, 1, 1, 0, 0};
    // The name still holds write_options_malformed from the call before, so the next check also
    // fails if this call leaves the name unwritten.
    m2_device_argument_form_check(&write, &options, &name);
    EXPECT_STRNE(name, "write_options_malformed");
    // A record that is not there is not read, whatever its words hold.
    options = DeviceOptionsRecord{0, 0, 0, 7, 7};
    m2_device_argument_form_check(&write, &options, &name);
    EXPECT_STREQ(name, "write_stream_payload");
    DeviceArgumentForm read = base;
    read.command = 0x70005;
    // The second word is 0 here, where the accepted write record has 1. The read command refuses
    // the record under a form name of its own.
    options = DeviceOptionsRecord{1, 0, 1, 0, 0};
    EXPECT_EQ(m2_device_argument_form_check(&read, &options, &name), M2_DEV_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(name, "read_options_malformed");
    EXPECT_EQ(m2_device_argument_form_check(nullptr, nullptr, &name), M2_DEV_ERR_BAD_ARGUMENT);
}

TEST(DeviceContract, StatusRecordsStayInsideTheirLength) {
    // Larger than the longest record, 68 bytes, so the 0xEE filled in before a call stays visible
    // past the record's end.
    uint8_t buf[80];
    // Starts at a count that no call below reports, so a call that leaves it alone is noticed.
    uint32_t written = 99;
    std::memset(buf, 0xEE, sizeof buf);
    m2_device_status_record_write(buf, 6, &written);
    EXPECT_EQ(written, 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[6], 0xEE);
    // The size word goes in only when all of it fits: from 8 bytes on.
    for (const uint32_t length : {7u, 8u}) {
        SCOPED_TRACE(length);
        std::memset(buf, 0xEE, sizeof buf);
        m2_device_status_record_write(buf, length, &written);
        EXPECT_EQ(written, length);
        // The size word takes bytes 4 to 7 with the highest byte first, so its value 40 shows in
        // byte 7. At length 7 that byte is outside the record and keeps its 0xEE.
        EXPECT_EQ(buf[7], length == 8 ? 40 : 0xEE) << "nothing past the length";
        EXPECT_EQ(buf[8], 0xEE);
    }

    std::memset(buf, 0xEE, sizeof buf);
    m2_file_status_record_write(buf, 30, 5000, 2048, &written);
    EXPECT_EQ(written, 30u);
    EXPECT_EQ(buf[0], 4);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(buf[24], 0x20);
    EXPECT_EQ(buf[29], 0);
    EXPECT_EQ(buf[30], 0xEE);

    std::memset(buf, 0xEE, sizeof buf);
    m2_file_status_record_write(buf, 68, 5000, 2048, &written);
    // Reads a word with its highest byte first. The upper two bytes are widened to uint32_t
    // because a shift by 24 could reach the sign bit of an int. buf is captured by reference, so
    // the later calls read whatever record was written last.
    auto be = [&](int at) { return uint32_t{buf[at]} << 24 | uint32_t{buf[at + 1]} << 16 | buf[at + 2] << 8 | buf[at + 3]; };
    EXPECT_EQ(written, 68u);
    EXPECT_EQ(be(4), 68u);
    EXPECT_EQ(be(8), 2048u);
    // 5000 bytes take 2.44 blocks of 2048, and a block that is only partly used counts: 3.
    EXPECT_EQ(be(12), 3u);
    EXPECT_EQ(be(20), 2u);
    EXPECT_EQ(be(40), 5000u);
    EXPECT_EQ(be(48), 2u);
    EXPECT_EQ(be(64), 0u);
    EXPECT_EQ(buf[68], 0xEE);

    // A shorter record holds the fields that fit whole, and zeros.
    uint8_t full[68];
    // A copy is needed because the loop below overwrites buf on each pass.
    std::memcpy(full, buf, 68);
    // Start and end offsets, with the end excluded. Bytes outside these ranges have to be zero,
    // since want starts out cleared.
    const int fields[][2] = {{0, 1}, {2, 3}, {4, 8}, {8, 12}, {12, 16}, {20, 24}, {24, 25}, {40, 44}, {48, 52}};
    for (int n = 1; n <= 68; ++n) {
        uint8_t want[69];
        std::memset(want, 0, sizeof want);
        // want has 69 bytes so that this guard still fits when n is 68. The comparison below
        // covers n + 1 bytes and so catches a write just past the length.
        want[n] = 0xEE;
        // With n = 10 the field from 8 to 12 does not fit, so bytes 8 and 9 are expected to be
        // zero and not the first half of the word.
        for (const auto& f : fields)
            if (f[1] <= n) std::memcpy(want + f[0], full + f[0], size_t(f[1] - f[0]));
        std::memset(buf, 0xEE, sizeof buf);
        m2_file_status_record_write(buf, uint32_t(n), 5000, 2048, &written);
        EXPECT_EQ(written, uint32_t(n));
        EXPECT_EQ(std::memcmp(buf, want, size_t(n) + 1), 0) << "length " << n;
    }

    // A null destination is allowed and reports that 0 bytes were written.
    m2_file_status_record_write(nullptr, 68, 5000, 2048, &written);
    EXPECT_EQ(written, 0u);
    // A block size of 0 gives a block count of 0 where a plain division would fail.
    m2_file_status_record_write(buf, 68, 5000, 0, &written);
    EXPECT_EQ(be(12), 0u);
    // Every byte of a word is written, the highest included.
    m2_file_status_record_write(buf, 68, 0xA1B2C3D4u, 0x01000000u, &written);
    EXPECT_EQ(be(8), 0x01000000u);
    EXPECT_EQ(be(12), 0xA2u);
    EXPECT_EQ(be(40), 0xA1B2C3D4u);
}
