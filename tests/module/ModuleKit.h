// SPDX-License-Identifier: Apache-2.0
//
// What the Module tests share: a Module open on a simulator, and the Error a
// call threw.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "quorvane/Module.h"

// capacity 0: the module's own, as a caller that names none gets it.
inline quorvane::Module OpenOn(SimProcess& sim, int capacity = 0)
{
    quorvane::OpenOptions o;
    o.port = sim.PtyPath();
    o.deviceId = 1;
    o.capacity = capacity;
    return quorvane::Module::open(o);
}

// A simulator and a Module open on it.
struct Rig {
    explicit Rig(const std::vector<std::string>& args = {}) : sim(args) {}
    SimProcess sim;
    quorvane::Module Open(int capacity = 0) { return OpenOn(sim, capacity); }
    long Value(const std::string& key)
    {
        const std::string s = sim.Status(key);
        return s.empty() ? -1 : std::stol(s);
    }
};

// Runs f and returns the Error it threw; fails the test when it threw none.
inline quorvane::Error Thrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const quorvane::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no quorvane::Error thrown";
    return quorvane::Error(quorvane::ErrorKind::File, -1, "none");
}
