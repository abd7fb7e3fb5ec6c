// Enrolls a finger into a slot and verifies it:  enroll_verify PORT [SLOT]
#include <quorvane/Module.h>

#include <cstdio>
#include <string>

// Opens the given port at the default baud rate, enrolls the slot (1 if none is given) with three
// presses, then verifies that same slot; a missing port argument exits with 2 before the module is
// touched.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [SLOT]\n", argv[0]);
        return 2;
    }
    const int slot = argc > 2 ? std::stoi(argv[2]) : 1;
    try {
        quorvane::Module m = quorvane::Module::open(argv[1]);
        m.enroll(slot, 3, [](quorvane::EnrollStep, int press, int presses, const std::string& text) {
            std::printf("[%d/%d] %s\n", press, presses, text.c_str());
        });
        const quorvane::MatchResult r = m.verify(slot);
        std::printf("slot %d: %s (%lld ms)\n", slot, r.matched ? "verified" : "not verified",
                    static_cast<long long>(r.time.count()));
        // A mismatch shares exit status 1 with a library error.
        return r.matched ? 0 : 1;
    } catch (const quorvane::Error& e) {
        std::fprintf(stderr, "error %d: %s\n", e.code(), e.text().c_str());
        return 1;
    }
}
