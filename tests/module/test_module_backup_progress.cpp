// A backup's progress in the bytes that crossed the line: the rate and time
// left a display derives from it are the line's, whatever size the
// templates turn out to be.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SimProcess.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

TEST(ModuleBackupProgress, CountsTheTemplatesAsTheyAreRead)
{
    // One data packet, and chunks.
    for (const int nSize : {498, 1500}) {
        SimProcess sim({"--capacity", "500", "--template-size", std::to_string(nSize)});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        for (const char* psz : {"store 1 1", "store 2 2", "store 3 3"}) ASSERT_EQ(sim.Control(psz), "ok");
        OpenOptions o;
        o.port = sim.PtyPath();
        o.deviceId = 1;
        o.capacity = 500;
        Module m = Module::open(o);
        std::vector<Progress> seen;
        m.setProgressObserver([&](const Progress& p) { seen.push_back(p); });
        char szDir[] = "/tmp/quorvane-bprog-XXXXXX";
        ASSERT_NE(::mkdtemp(szDir), nullptr);
        m.backup(szDir);
        std::system(("rm -rf '" + std::string(szDir) + "'").c_str());

        ASSERT_EQ(seen.size(), 4u) << nSize;
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].done, static_cast<long long>(i) * nSize) << nSize;
        EXPECT_EQ(seen[0].wireDone, 0) << nSize;
        // From the first template on, the rest are taken to be as large.
        const long long nSlotWire = seen[1].wireDone;
        EXPECT_GT(nSlotWire, nSize) << nSize;
        EXPECT_EQ(seen[1].wireLeft, 2 * nSlotWire) << nSize;
        EXPECT_EQ(seen[1].total, 3LL * nSize) << nSize;
        EXPECT_EQ(seen[2].wireDone, 2 * nSlotWire) << nSize;
        EXPECT_EQ(seen.back().done, seen.back().total) << nSize;
        EXPECT_EQ(seen.back().wireDone, 3 * nSlotWire) << nSize;
        EXPECT_EQ(seen.back().wireLeft, 0) << nSize;
    }
}

}  // namespace
