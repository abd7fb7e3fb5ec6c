#include "util/SimAdverts.h"

// Simulators run on Linux only; on Windows they are reached as COM ports or
// over TCP, never found by advert.
std::string SimulatorAdvertDir() { return std::string(); }

std::vector<SimulatorAdvert> ListSimulators() { return {}; }

AdvertOwner AdvertOwnerOf(int) { return AdvertOwner::Running; }

void RemoveStaleAdvertFile(const std::string&) {}
