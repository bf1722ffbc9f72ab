// Sets (or unsets) an environment variable for one scope, with every
// cached enhancement switch back to unread on entry and on exit.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "enhancements/switches.h"

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
        tessel::enhancements::reset_all_switches();
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
        tessel::enhancements::reset_all_switches();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};
