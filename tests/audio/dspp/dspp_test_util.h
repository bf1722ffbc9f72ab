// Shared pieces of the DSPP simulator tests: a space that is destroyed with
// its instances, programs built with the test assembler, and a game-data
// folder for the template files the simulator reads itself.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/dspp/dspp_internal.h"
#include "devices/fs/test_fs_fixture.h"
#include "support/dspp_builder.h"

namespace dspp_test {

using namespace tessel::testbed;

// A program of n words that sleeps at once.
inline DsppProgram sleeper(uint32_t n, std::vector<DsppRes> res = {}) {
    DsppProgram p;
    p.name = "sleeper";
    p.code.assign(n, dasm::kSleep);
    p.resources = std::move(res);
    return p;
}

// A space whose instances are destroyed before it, newest first.
class Space {
public:
    Space() : space_(dspp_sim_space_create()) {}
    ~Space() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) dspp_sim_destroy(*it);
        dspp_sim_space_destroy(space_);
    }
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;

    DsppSimSpace* get() const { return space_; }
    DsppSimSpace* operator->() const { return space_; }
    // An instance of the program, or null; kept until the space goes.
    DsppSim* make(const DsppProgram& p) {
        const DsppTemplate t = parsed(p);
        DsppSim* s = dspp_sim_create_in_space(&t, space_);
        if (s) made_.push_back(s);
        return s;
    }
    void destroy(DsppSim* s) {
        for (auto it = made_.begin(); it != made_.end(); ++it)
            if (*it == s) {
                made_.erase(it);
                break;
            }
        dspp_sim_destroy(s);
    }

private:
    DsppSimSpace* space_;
    std::vector<DsppSim*> made_;
};

// Everything of a space that creation hands out, for "unchanged" checks.
struct SpaceMaps {
    std::vector<uint8_t> bytes;
    explicit SpaceMaps(const DsppSimSpace* s) {
        auto add = [&](const void* p, size_t n) {
            const uint8_t* b = static_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), b, b + n);
        };
        add(s->data, sizeof s->data);
        add(s->data_used, sizeof s->data_used);
        add(s->fifo_used, sizeof s->fifo_used);
        add(s->trigger_used, sizeof s->trigger_used);
        add(s->owners, sizeof s->owners);
        add(s->libraries, sizeof s->libraries);
        add(&s->exports, sizeof s->exports);
    }
    bool operator==(const SpaceMaps& o) const { return bytes == o.bytes; }
};

// A space with one instance that sleeps at once.
class OneInstance : public ::testing::Test {
protected:
    Space space;
    DsppSim* sim = nullptr;
    void SetUp() override {
        sim = space.make(sleeper(1));
        ASSERT_TRUE(sim);
    }
    tessel::dspp::Machine& m() { return space->machine; }
};

// A game-data folder holding System.m2/Audio/dsp/.
class DiscTest : public fs_test::FsTest {
protected:
    void put_template(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs_test::put_file(data / "System.m2" / "Audio" / "dsp" / name, std::string(bytes.begin(), bytes.end()));
    }
    void put_program(const std::string& name, const DsppProgram& p) { put_template(name, DsppFile(p).bytes()); }
};

}  // namespace dspp_test
