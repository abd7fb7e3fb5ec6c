// SPDX-License-Identifier: Apache-2.0
//
// The HTTP service: the modules it holds and the routes that drive them.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace serve {

struct Settings {
    int port = 8731;
    std::set<std::string> origins;  // empty: only the service's own
    std::string token;
    std::string staticDir;          // the demo page and the client; empty: none
    int maxConnections = 16;
    int idleSeconds = 30;
};

// Serves until stop() or a signal; false when the port could not be bound.
class Service {
public:
    explicit Service(Settings settings);
    ~Service();
    bool run();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace serve
