// SPDX-License-Identifier: Apache-2.0
//
// quorvane-serve: the modules of this computer for the web pages the user
// allowed, over HTTP on the loopback interface.
#include <nlohmann/json.hpp>

#include <quorvane/Module.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "ServePlatform.h"
#include "Service.h"

namespace {

serve::Service* g_service = nullptr;

void stopService()
{
    quorvane::requestStop();
    if (g_service) g_service->stop();
}

const char kUsage[] =
    "usage: quorvane-serve [--listen PORT] [--config FILE] [--static DIR]\n"
    "       quorvane-serve --token    print the token a web application needs\n"
    "Serves the modules of this computer on http://127.0.0.1:PORT (8731) to the\n"
    "web pages named under \"origins\" in the configuration (serve.json beside the token).\n";

bool readConfig(const std::string& path, bool mustExist, serve::Settings& s)
{
    std::ifstream in(path);
    if (!in) {
        if (!mustExist) return true;
        std::fprintf(stderr, "quorvane-serve: cannot read %s\n", path.c_str());
        return false;
    }
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        std::fprintf(stderr, "quorvane-serve: %s is not a JSON object\n", path.c_str());
        return false;
    }
    try {
        if (j.contains("origins"))
            for (const auto& o : j.at("origins")) s.origins.insert(o.get<std::string>());
        if (j.contains("max_connections")) s.maxConnections = std::max(2, j.at("max_connections").get<int>());
        if (j.contains("idle_seconds")) s.idleSeconds = std::max(1, j.at("idle_seconds").get<int>());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-serve: %s: %s\n", path.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    serve::Settings settings;
    std::string config;
    bool printToken = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--listen" && hasValue) {
            const std::string v = argv[++i];
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) > 65535) {
                std::fprintf(stderr, "quorvane-serve: --listen takes a port number\n");
                return 2;
            }
            settings.port = std::stoi(v);
        } else if (a == "--config" && hasValue) {
            config = argv[++i];
        } else if (a == "--static" && hasValue) {
            settings.staticDir = argv[++i];
        } else if (a == "--token") {
            printToken = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    try {
        const std::string folder = serve::configFolder();
        settings.token = serve::loadOrCreateToken(folder + "/serve-token");
        if (printToken) {
            std::printf("%s\n", settings.token.c_str());
            return 0;
        }
        if (!readConfig(config.empty() ? folder + "/serve.json" : config, !config.empty(), settings)) return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-serve: %s\n", e.what());
        return 1;
    }
#ifdef QUORVANE_SERVE_STATIC_DIR
    if (settings.staticDir.empty()) settings.staticDir = QUORVANE_SERVE_STATIC_DIR;
#endif

    quorvane::setMessageHandler([](const std::string& text, const std::string&) {
        std::fprintf(stderr, "quorvane-serve: %s\n", text.c_str());
    });
    serve::onStopSignal(stopService);
    serve::Service service(settings);
    g_service = &service;
    if (!service.run()) {
        std::fprintf(stderr, "quorvane-serve: cannot listen on 127.0.0.1:%d\n", settings.port);
        return 1;
    }
    g_service = nullptr;
    return 0;
}
