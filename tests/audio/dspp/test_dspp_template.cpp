// Template files: the format's checks, the name and code limits, optional
// chunks, reading files from the DSP folder, and mutated files.
#include <cstdlib>
#include <functional>
#include <random>

#include "base/perf.h"

#include "dspp_test_util.h"

using namespace dspp_test;

namespace {

DsppProgram basic() {
    DsppProgram p = sleeper(3, {{"Amplitude", DSPP_KIND_KNOB, 1}, {"Output", DSPP_KIND_OUTPUT, 1}});
    p.relocations = {{0, 0, 0, 1}};
    return p;
}

int parse(const std::vector<uint8_t>& b, DsppTemplate& t) {
    // An exactly sized heap copy, so a read past the end is a real fault.
    std::vector<uint8_t> copy(b);
    return dspp_parse_template(copy.data(), copy.size(), &t);
}

struct FileCase {
    const char* what;
    std::function<void(DsppFile&)> change;
    int result;
};

TEST(DsppTemplateFile, FormatChecks) {
    const FileCase cases[] = {
        {"well formed", [](DsppFile&) {}, 0},
        {"two libraries in 7 bytes", [](DsppFile& f) { f.sub.insert(f.sub.begin(), {"DLNK", {'a', 'b', 'c', 0, 'd', 'e', 0}}); }, 0},
        {"empty name after the last", [](DsppFile& f) { f.sub.insert(f.sub.begin(), {"DLNK", {'a', 'b', 'c', 0, 'd', 'e', 0, 0}}); }, -1},
        {"unterminated library", [](DsppFile& f) { f.sub.insert(f.sub.begin(), {"DLNK", {'a', 'b'}}); }, -1},
        {"library of 32 characters", [](DsppFile& f) {
             std::vector<uint8_t> d(32, 'x');
             d.push_back(0);
             f.sub.insert(f.sub.begin(), {"DLNK", d});
         }, -1},
        {"ninth library", [](DsppFile& f) {
             std::vector<uint8_t> d;
             for (int i = 0; i < 9; ++i) d.insert(d.end(), {uint8_t('a' + i), 0});
             f.sub.insert(f.sub.begin(), {"DLNK", d});
         }, -1},
        {"no DHDR", [](DsppFile& f) { f.drop("DHDR"); }, -1},
        {"DHDR of 15 bytes", [](DsppFile& f) { f.find("DHDR")->data.resize(15); }, -1},
        {"DHDR word 1 = 0", [](DsppFile& f) { f.find("DHDR")->data[7] = 0; }, -1},
        {"DHDR word 1 = 6", [](DsppFile& f) { f.find("DHDR")->data[7] = 6; }, -1},
        {"DHDR word 1 = 5", [](DsppFile& f) { f.find("DHDR")->data[7] = 5; }, 0},
        {"DHDR word 2 = 3", [](DsppFile& f) { f.find("DHDR")->data[11] = 3; }, -1},
        {"no MRSC", [](DsppFile& f) { f.drop("MRSC"); }, -1},
        {"MRSC not a multiple of 20", [](DsppFile& f) { f.find("MRSC")->data.pop_back(); }, -1},
        {"no DNMS", [](DsppFile& f) { f.drop("DNMS"); }, -1},
        {"no resources and an empty DNMS last", [](DsppFile& f) {
             f.find("MRSC")->data.clear();
             f.drop("DNMS");
             f.sub.push_back({"DNMS", {}});
         }, 0},
        {"DNMS short of a name", [](DsppFile& f) { f.find("DNMS")->data.resize(10); }, -1},
        {"last name unterminated", [](DsppFile& f) { f.find("DNMS")->data.pop_back(); }, -1},
        {"no DCOD", [](DsppFile& f) { f.drop("DCOD"); }, -1},
        {"DCOD type 1", [](DsppFile& f) { f.find("DCOD")->data[3] = 1; }, -1},
        {"DCOD offset 16", [](DsppFile& f) { f.find("DCOD")->data[7] = 16; }, -1},
        {"DCOD count 0", [](DsppFile& f) { f.find("DCOD")->data[11] = 0; }, -1},
        {"DCOD code past the chunk", [](DsppFile& f) { f.find("DCOD")->data.pop_back(); }, -1},
        {"DRLC not a multiple of 8", [](DsppFile& f) { f.find("DRLC")->data.push_back(0); }, -1},
        {"DRLC of 264 bytes", [](DsppFile& f) { f.find("DRLC")->data.resize(264); }, -1},
        {"DINI of 15 bytes", [](DsppFile& f) { f.sub.push_back({"DINI", std::vector<uint8_t>(15, 0xFF)}); }, 0},
        {"DINI block of 128 values", [](DsppFile& f) {
             std::vector<uint8_t> d;
             put_be32(d, 128);
             d.resize(16 + 4 * 128);
             f.sub.push_back({"DINI", d});
         }, 0},
        {"DINI block of 129 values", [](DsppFile& f) {
             std::vector<uint8_t> d;
             put_be32(d, 129);
             d.resize(16 + 4 * 129);
             f.sub.push_back({"DINI", d});
         }, -1},
        {"DINI block past the chunk", [](DsppFile& f) {
             std::vector<uint8_t> d;
             put_be32(d, 2);
             d.resize(16 + 4);
             f.sub.push_back({"DINI", d});
         }, -1},
        {"DINI block past the chunk, zero chunks after it", [](DsppFile& f) {
             // Read on past the chunk, the bytes after it would make seven
             // blocks of no values.
             std::vector<uint8_t> d;
             put_be32(d, 1);
             d.resize(16);
             f.sub.insert(f.sub.begin(), {{"DINI", d}, {"PAD ", {}}, {"ZERO", std::vector<uint8_t>(128, 0)}});
         }, -1},
        {"DSPP form without its id", [](DsppFile& f) { f.sub.clear(); }, -1},
    };
    for (const FileCase& c : cases) {
        DsppFile f(basic());
        c.change(f);
        DsppTemplate t;
        EXPECT_EQ(parse(f.bytes(), t), c.result) << c.what;
    }
}

TEST(DsppTemplateFile, HeaderAndFormAreRequired) {
    DsppTemplate t;
    std::vector<uint8_t> b = DsppFile(basic()).bytes();
    EXPECT_EQ(parse(std::vector<uint8_t>(b.begin(), b.begin() + 19), t), -1);
    std::vector<uint8_t> not_form = b;
    not_form[0] = 'X';
    EXPECT_EQ(parse(not_form, t), -1);
    b[8] = 'X';
    EXPECT_EQ(parse(b, t), -1);
    // A good header with only a NAME chunk and no DSPP form.
    std::vector<uint8_t> body{'3', 'I', 'N', 'S'};
    append_chunk(body, "NAME", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    std::vector<uint8_t> no_form;
    append_chunk(no_form, "FORM", body);
    EXPECT_GE(no_form.size(), 20u);
    EXPECT_EQ(parse(no_form, t), -1);
}

// The program is the first top-level FORM whose data begins with "DSPP":
// an empty FORM, a FORM of another type, or other data beginning "DSPP"
// before it is passed over, and an empty DSPP form before it is taken.
TEST(DsppTemplateFile, TheProgramIsTheFirstDsppForm) {
    const struct {
        const char* what;
        std::vector<IffChunk> before;
        int result;
    } cases[] = {
        {"an empty FORM, then a chunk named DSPP", {{"FORM", {}}, {"DSPP", {}}}, 0},
        {"a FORM of another type", {{"FORM", {'X', 'X', 'X', 'X'}}}, 0},
        {"a name beginning DSPP", {{"NAME", {'D', 'S', 'P', 'P', 'n', 'a', 'm', 'e'}}}, 0},
        {"an empty DSPP form", {{"FORM", {'D', 'S', 'P', 'P'}}}, -1},
    };
    for (const auto& c : cases) {
        DsppFile f(basic());
        f.top = c.before;
        DsppTemplate t;
        ASSERT_EQ(parse(f.bytes(), t), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(t.code_count, 3u) << c.what;
        }
    }
}

// Lengths of 16 MiB and more: the ids are still matched on their four
// bytes, whatever the length word after them holds, for the DSPP form and
// for a chunk that is taken (a NAME padded to 16 MiB).
TEST(DsppTemplateFile, FormsOf16MiBParse) {
    DsppFile f(basic());
    f.sub.push_back({"PADD", std::vector<uint8_t>(0x01000000, 0)});
    std::vector<uint8_t> name(0x01000000, 0);
    std::memcpy(name.data(), "padded", 6);
    f.top = {{"NAME", name}};
    const std::vector<uint8_t> b = f.bytes();
    ASSERT_EQ(b[4], 0x02);
    DsppTemplate t;
    ASSERT_EQ(parse(b, t), 0);
    EXPECT_EQ(t.code_count, 3u);
    EXPECT_STREQ(t.name, "padded");
}

// Eight initial-value blocks are kept; blocks after them are not read.
TEST(DsppTemplateFile, InitBlocksPastTheEighthAreLeft) {
    DsppFile f(basic());
    std::vector<uint8_t> d;
    for (uint32_t k = 0; k < 9; ++k) {
        put_be32(d, 1);
        put_be32(d, 0x10 * k);
        put_be32(d, 0);
        put_be32(d, 0);
        put_be32(d, 100 + k);
    }
    f.sub.push_back({"DINI", d});
    DsppTemplate t;
    ASSERT_EQ(parse(f.bytes(), t), 0);
    ASSERT_EQ(t.init_count, 8u);
    EXPECT_EQ(t.inits[7].phase_flags, 0x70u);
    EXPECT_EQ(t.inits[7].values[0], 107u);
}

// A chunk whose length runs past the end of the DSPP form is not taken,
// even when the file goes on after the form.
TEST(DsppTemplateFile, AChunkRunningPastTheFormIsNotTaken) {
    DsppFile f(basic());
    std::vector<uint8_t> d;
    for (const uint32_t w : {0u, 0x55u, 0u, 0u}) put_be32(d, w);
    f.sub.push_back({"DINI", d});
    std::vector<uint8_t> b = f.bytes();
    const std::string text(b.begin(), b.end());
    const size_t at = text.rfind("DINI");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at + 8 + 16, b.size()) << "the chunk ends the form and the file";
    // Claim 16 bytes more, and give the file 16 bytes after the form whose
    // first word would be a block of too many values.
    b[at + 7] = 32;
    for (int i = 0; i < 16; ++i) b.push_back(0xFF);
    DsppTemplate t;
    EXPECT_EQ(parse(b, t), 0);
    EXPECT_EQ(t.init_count, 0u);
    EXPECT_EQ(t.code_count, 3u);
}

// Code is taken up to its count: bytes after it in the chunk are not code.
TEST(DsppTemplateFile, CodeEndsAtItsCount) {
    DsppFile f(basic());
    std::vector<uint8_t>& dcod = f.find("DCOD")->data;
    ASSERT_EQ(dcod.size(), 18u);
    dcod.insert(dcod.end(), {0xAB, 0xCD});
    DsppTemplate t;
    ASSERT_EQ(parse(f.bytes(), t), 0);
    EXPECT_EQ(t.code_count, 3u);
    EXPECT_EQ(t.code[3], 0);
}

TEST(DsppTemplateFile, FieldsAndLimits) {
    DsppProgram p = basic();
    p.name = std::string(40, 'n');
    p.resources[0].name = std::string(35, 'a') + "bcde";  // 40 characters with the tail
    p.resources[0].flags = DSPP_RES_EXPORTED | 0x03;
    p.resources[0].signal_type = 2;
    p.resources[0].default_value = 0x12345678;
    p.libraries = {"abc", "de"};
    p.code.clear();
    for (uint16_t i = 0; i < 128; ++i) p.code.push_back(static_cast<uint16_t>(0x1200 + i));
    p.relocations = {{1, 3, 0x45, 1}, {0, 2, 0x67, 0}};
    p.inits = {{0x80, 1, {7, 8, 9}}, {0x40, 0, {5}}};
    DsppFile f(p);
    ASSERT_EQ(f.find("DCOD")->data.size(), 268u);
    DsppTemplate t;
    ASSERT_EQ(parse(f.bytes(), t), 0);
    EXPECT_EQ(std::string(t.name), std::string(31, 'n'));
    EXPECT_EQ(std::string(t.resources[0].name), std::string(31, 'a'));
    EXPECT_EQ(std::string(t.resources[1].name), "Output");  // the long name's tail was skipped
    EXPECT_EQ(t.resources[0].flags, DSPP_RES_EXPORTED | 0x03);
    EXPECT_EQ(t.resources[0].signal_type, 2);
    EXPECT_EQ(t.resources[0].default_value, 0x12345678u);
    EXPECT_EQ(t.resources[0].address, 0u);
    EXPECT_EQ(t.resource_count, 2u);
    EXPECT_EQ(t.code_count, 128u);
    EXPECT_EQ(t.code[0], 0x1200);
    EXPECT_EQ(t.code[127], 0x127F);
    EXPECT_EQ(t.library_count, 2u);
    EXPECT_STREQ(t.libraries[1], "de");
    ASSERT_EQ(t.relocation_count, 2u);
    for (int i = 0; i < 2; ++i) {
        const DsppRelocation& r = t.relocations[i];
        EXPECT_EQ((std::vector<int>{r.resource, r.part, r.flags, r.first_site}),
                  (i == 0 ? std::vector<int>{1, 3, 1, 0x45} : std::vector<int>{0, 2, 0, 0x67}))
            << "relocation " << i;
    }
    ASSERT_EQ(t.init_count, 2u);
    EXPECT_EQ(t.inits[0].phase_flags, 0x80u);
    EXPECT_EQ(t.inits[0].resource, 1u);
    EXPECT_EQ(t.inits[0].count, 3u);
    EXPECT_EQ(t.inits[0].values[0], 7u);
    EXPECT_EQ(t.inits[0].values[2], 9u);
    EXPECT_EQ(t.inits[0].values[3], 0u) << "the next block's words are not a value";
    EXPECT_EQ(t.inits[1].phase_flags, 0x40u);
    EXPECT_EQ(t.inits[1].resource, 0u);
    EXPECT_EQ(t.inits[1].count, 1u);
    EXPECT_EQ(t.inits[1].values[0], 5u);

    // Short names are kept whole, down to a single character.
    for (const char* name : {"X", "ab"}) {
        DsppProgram named = basic();
        named.name = name;
        DsppTemplate n;
        ASSERT_EQ(parse(DsppFile(named).bytes(), n), 0) << name;
        EXPECT_STREQ(n.name, name);
    }

    // 129 code words no longer fit.
    f.find("DCOD")->data[11] = 129;
    f.find("DCOD")->data.insert(f.find("DCOD")->data.end(), {0x12, 0x34});
    EXPECT_EQ(parse(f.bytes(), t), -1);

    // No resources at all, with the (empty) names chunk still present.
    DsppTemplate e;
    EXPECT_EQ(parse(DsppFile(sleeper(1)).bytes(), e), 0);
    EXPECT_EQ(e.resource_count, 0u);
    EXPECT_EQ(dspp_load_template(nullptr, 10, &e), -1);
    const std::vector<uint8_t> one = DsppFile(sleeper(1)).bytes();
    EXPECT_EQ(dspp_load_template(one.data(), one.size(), nullptr), -1);

    // 32 resources fit, a 33rd does not.
    for (const uint32_t n : {32u, 33u}) {
        DsppProgram many = sleeper(1);
        for (uint32_t i = 0; i < n; ++i) many.resources.push_back({"K" + std::to_string(i), DSPP_KIND_KNOB, 1});
        DsppTemplate m;
        EXPECT_EQ(parse(DsppFile(many).bytes(), m), n == 32 ? 0 : -1) << n;
        if (n == 32) {
            EXPECT_STREQ(m.resources[31].name, "K31");
        }
    }
}

class DsppDiscTemplate : public DiscTest {};

TEST_F(DsppDiscTemplate, ReadsWholeFilesUpToTheCap) {
    put_template("max.dsp", std::vector<uint8_t>(65536, 7));
    put_template("big.dsp", std::vector<uint8_t>(65537, 7));
    put_template("empty.dsp", {});
    put_template("one.dsp", {0x5A});
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(dspp_read_disc_template("max.dsp", &bytes, &size), 0);
    EXPECT_EQ(size, 65536u);
    EXPECT_EQ(bytes[65535], 7);
    std::free(bytes);
    // The smallest file there is, one byte, is read too.
    ASSERT_EQ(dspp_read_disc_template("one.dsp", &bytes, &size), 0);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(bytes[0], 0x5A);
    std::free(bytes);
    for (const char* name : {"big.dsp", "empty.dsp", "missing.dsp"}) {
        bytes = reinterpret_cast<uint8_t*>(1);
        size = 9;
        EXPECT_EQ(dspp_read_disc_template(name, &bytes, &size), -1) << name;
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(size, 0u);
    }
    // No raw handle is left open by any of them.
    for (const auto& s : tessel::g_raw) EXPECT_EQ(s.handle, 0u);
}

// Each host file call after the open is one counted file operation: a
// missing template costs none, a present one its size, read and close, and
// an oversized one is closed without a read.
TEST_F(DsppDiscTemplate, CountsTheHostFileOperationsItMakes) {
    put_template("ten.dsp", std::vector<uint8_t>(10, 3));
    put_template("big.dsp", std::vector<uint8_t>(65537, 3));
    struct Case {
        const char* name;
        int result;
        uint64_t operations, bytes;
    };
    const Case cases[] = {{"missing.dsp", -1, 0, 0}, {"ten.dsp", 0, 3, 10}, {"big.dsp", -1, 2, 0}};
    for (const Case& c : cases) {
        tessel::perf::init((root / "perf.json").string());
        uint8_t* bytes = nullptr;
        size_t size = 0;
        EXPECT_EQ(dspp_read_disc_template(c.name, &bytes, &size), c.result) << c.name;
        std::free(bytes);
        EXPECT_EQ(tessel::perf::counter_value(tessel::perf::Counter::file_operations), c.operations) << c.name;
        EXPECT_EQ(tessel::perf::counter_value(tessel::perf::Counter::file_bytes), c.bytes) << c.name;
        tessel::perf::init("");
    }
}

TEST_F(DsppDiscTemplate, NamesArePlainFileNames) {
    // Files the refused names would reach if they were used as paths.
    fs_test::put_file(data / "System.m2" / "Audio" / "x", "FORM");
    put_template("sub/x", {1, 2, 3});
    put_template("ok..dsp", {1});
    uint8_t* bytes = nullptr;
    size_t size = 0;
    for (const char* name : {"../x", "sub/x", "sub\\x", "ok..dsp", ""})
        EXPECT_EQ(dspp_read_disc_template(name, &bytes, &size), -1) << name;
    EXPECT_EQ(dspp_read_disc_template(nullptr, &bytes, &size), -1);

    // A name whose path just fits is read; one a character longer is refused
    // rather than cut to the file the shorter name names.
    const std::string longest(107, 'n');
    put_template(longest, {4, 5});
    ASSERT_EQ(dspp_read_disc_template(longest.c_str(), &bytes, &size), 0);
    EXPECT_EQ(size, 2u);
    std::free(bytes);
    EXPECT_EQ(dspp_read_disc_template((longest + "x").c_str(), &bytes, &size), -1);
}

// Mutated files never make the parser read outside the buffer (run under
// the sanitizer), and whatever parses either instantiates or leaves the
// space exactly as it was.
TEST(DsppTemplateFuzz, MutatedFilesParseOrFailCleanly) {
    DsppProgram p = basic();
    p.resources = {{"Knob", DSPP_KIND_KNOB, 2},
                   {"In", DSPP_KIND_INPUT, 1},
                   {"Fifo", DSPP_KIND_FIFO_IN, 2},
                   {"FifoCount", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 1, 2},
                   {"Block", DSPP_KIND_REGISTER_BLOCK, 6},
                   {"Trig", DSPP_KIND_TRIGGER, 1},
                   {"Exp", DSPP_KIND_DATA, 3, DSPP_RES_EXPORTED}};
    p.code = {0x8002, 0xE000, 0x8000, 0x97FD, 0x8380};
    p.relocations = {{0, 1, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}, {4, 0, 3, 0}, {5, 0, 4, 0}};
    p.inits = {{1, 0, {5, 6}}};
    const std::vector<uint8_t> good = DsppFile(p).bytes();

    Space space;
    DsppSim* resident = space.make(sleeper(4, {{"Busy", DSPP_KIND_DATA, 5}}));
    ASSERT_NE(resident, nullptr);
    dspp_sim_poke_data(resident, 2, 0xBEEF);

    std::mt19937 rng(1234);
    int parsed_ok = 0, instantiated = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint8_t> b = good;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % b.size();
            switch (rng() % 4) {
            case 0: b[at] = uint8_t(rng()); break;
            case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 2: b.resize(at + 1); break;
            default: b[at] = (rng() & 1) ? 0xFF : 0x00; break;
            }
        }
        DsppTemplate t;
        const int r = parse(b, t);
        ASSERT_TRUE(r == 0 || r == -1);
        if (r != 0) continue;
        ++parsed_ok;
        const SpaceMaps before(space.get());
        const uint32_t generation = dspp_sim_space_export_generation(space.get());
        DsppSim* s = dspp_sim_create_in_space(&t, space.get());
        if (s) {
            ++instantiated;
            dspp_sim_destroy(s);
        } else {
            ASSERT_EQ(dspp_sim_space_export_generation(space.get()), generation);
        }
        ASSERT_TRUE(SpaceMaps(space.get()) == before) << "iteration " << iter;
    }
    EXPECT_EQ(dspp_sim_peek_data(resident, 2), 0xBEEF);
    EXPECT_GT(parsed_ok, 100);
    EXPECT_GT(instantiated, 10);
}

}  // namespace
