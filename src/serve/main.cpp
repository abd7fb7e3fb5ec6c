// SPDX-License-Identifier: Apache-2.0
//
// quorvane-serve: the modules of this computer for the web pages the user
// allowed, over HTTP on the loopback interface.
#include <nlohmann/json.hpp>

#include <quorvane/Module.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "ServePlatform.h"
#include "Service.h"

namespace {

// The stop comes on a thread of its own: it must never reach a service that
// main has already let go.
std::mutex g_serviceMutex;
serve::Service* g_service = nullptr;

void stopService()
{
    quorvane::requestStop();
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    if (g_service) g_service->stop();
}

void setService(serve::Service* service)
{
    std::lock_guard<std::mutex> lock(g_serviceMutex);
    g_service = service;
}

const char kUsage[] =
    "usage: quorvane-serve [--listen PORT] [--config FILE] [--static DIR]\n"
    "       quorvane-serve --token    print the token a web application needs\n"
    "Serves the modules of this computer on http://127.0.0.1:PORT (8731) to the\n"
    "web pages named under \"origins\" in the configuration (serve.json beside the token).\n"
    "  --log FILE      append the log to FILE instead of standard error\n"
    "  --background    (Windows) leave the console; log to %LOCALAPPDATA%\\Quorvane\\serve.log\n"
    "The port is --listen, else \"port\" in serve.json, else 8731.\n";

// A port from serve.json: "port" and --listen move the service off one that
// another program holds. 0 when the file names none.
int g_configPort = 0;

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
        if (j.contains("port")) {
            const auto& p = j.at("port");
            if (!p.is_number_integer() || p.get<long long>() < 1 || p.get<long long>() > 65535) {
                std::fprintf(stderr, "quorvane-serve: %s: \"port\" must be a number from 1 to 65535\n", path.c_str());
                return false;
            }
            g_configPort = p.get<int>();
        }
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
    bool portGiven = false;
    std::string logFile;
    bool background = false;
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
            portGiven = true;
        } else if (a == "--config" && hasValue) {
            config = argv[++i];
        } else if (a == "--static" && hasValue) {
            settings.staticDir = argv[++i];
        } else if (a == "--log" && hasValue) {
            logFile = argv[++i];
            if (logFile.empty()) {
                std::fprintf(stderr, "quorvane-serve: --log takes a file\n");
                return 2;
            }
        } else if (a == "--background") {
            background = true;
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

    // Before anything can fail: in the background the log is all there is.
    if (!printToken && (background || !logFile.empty())) {
        const std::string error = serve::startLog(logFile, background);
        if (!error.empty()) {
            std::fprintf(stderr, "quorvane-serve: %s\n", error.c_str());
            return 2;
        }
        const std::time_t now = std::time(nullptr);
        char when[32] = "";
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
        std::fprintf(stderr, "quorvane-serve: started %s\n", when);
    }

    try {
        const std::string folder = serve::configFolder();
        settings.token = serve::loadOrCreateToken(folder + "/serve-token");
        if (printToken) {
            std::printf("%s\n", settings.token.c_str());
            return 0;
        }
        if (!readConfig(config.empty() ? folder + "/serve.json" : config, !config.empty(), settings)) return 2;
        if (!portGiven && g_configPort) settings.port = g_configPort;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvane-serve: %s\n", e.what());
        return 1;
    }
    if (settings.staticDir.empty()) settings.staticDir = serve::installedStaticDir();

    quorvane::setMessageHandler([](const std::string& text, const std::string&) {
        std::fprintf(stderr, "quorvane-serve: %s\n", text.c_str());
    });
    serve::onStopSignal(stopService);
    serve::Service service(settings);
    setService(&service);
    const bool listened = service.run();
    setService(nullptr);
    if (!listened) {
        std::fprintf(stderr, "quorvane-serve: cannot listen on 127.0.0.1:%d\n", settings.port);
        std::fprintf(stderr, "quorvane-serve: another program (another quorvane-serve?) may hold the port; "
                             "\"port\" in serve.json or --listen chooses another\n");
        return 1;
    }
    return 0;
}
