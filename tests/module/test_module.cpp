// quorvane::Module end to end against quorvane-sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ModuleKit.h"
#include "ScriptedUi.h"
#include "SimProcess.h"
#include "TestKeys.h"
#include "crypt/HostKeyFile.h"
#include "protocol/Protocol.h"
#include "module/ModuleImpl.h"
#include "quorvane/Limits.h"
#include "quorvane/Module.h"

using namespace quorvane;

namespace {

TEST(Module, OpenTestAndTheTemplateStore)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    EXPECT_TRUE(m.isOpen());
    EXPECT_FALSE(m.isSecure());
    m.test();
    EXPECT_EQ(m.templateCount(), 0);
    // The two numbers are the slot and the finger, so slots 4 and 2999 hold templates of different
    // fingers, as the verify and identify checks further down rely on.
    ASSERT_EQ(rig.sim.Control("store 4 1"), "ok");
    ASSERT_EQ(rig.sim.Control("store 2999 2"), "ok");
    EXPECT_EQ(m.templateCount(), 2);
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{4, 2999}));
    EXPECT_TRUE(m.isSlotUsed(4));
    EXPECT_FALSE(m.isSlotUsed(5));
    // Slots count from 1, so with 4 and 2999 taken the first free one is 1.
    EXPECT_EQ(m.firstEmptySlot(), 1);

    const std::vector<uint8_t> t = m.getTemplate(4);
    ASSERT_EQ(static_cast<long>(t.size()), rig.Value("template_size"));
    // The module's duplication check holds for a template put from the PC too.
    const Error dup = Thrown([&] { m.putTemplate(9, t); });
    EXPECT_EQ(dup.code(), RES_DUPLICATED_ID);
    EXPECT_EQ(dup.text(), "Duplication ID = 4");
    // The slot names where the duplicate already sits (4), not the slot the caller was writing to
    // (9).
    EXPECT_EQ(dup.slot(), 4);
    // With the check off the same template may occupy two slots, which gives verifyTemplate(9, t)
    // something to match.
    m.setParam(Param::DuplicationCheck, 0);
    m.putTemplate(9, t);
    EXPECT_EQ(m.getTemplate(9), t);
    EXPECT_TRUE(m.verifyTemplate(9, t).matched);
    EXPECT_FALSE(m.verifyTemplate(2999, t).matched);
    // Uses the template of 2999 because it is held once. The one from slot 4 now also sits in 9,
    // and the slot found for it would be ambiguous.
    const MatchResult found = m.identifyTemplate(m.getTemplate(2999));
    EXPECT_TRUE(found.matched);
    EXPECT_EQ(found.slot, 2999);

    m.deleteTemplate(4);
    EXPECT_EQ(m.enrolledSlots(), (std::vector<int>{9, 2999}));
    m.deleteAll();
    EXPECT_EQ(m.templateCount(), 0);
    m.close();
    EXPECT_FALSE(m.isOpen());
    // An operation on a closed Module must throw a link error, not crash or do nothing quietly.
    EXPECT_EQ(Thrown([&] { m.test(); }).kind(), ErrorKind::Link);
}

TEST(Module, SettingsAndMaintenance)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();

    m.setParam(Param::SecurityLevel, 7);
    EXPECT_EQ(m.getParam(Param::SecurityLevel), 7u);
    EXPECT_EQ(rig.Value("security"), 7);

    m.setSerialNumber("QV-0123456789abc");  // all 16 bytes
    EXPECT_EQ(m.serialNumber(), "QV-0123456789abc");
    m.setSerialNumber("short");
    EXPECT_EQ(m.serialNumber(), "short");
    // The module's 16 bytes, not 16 letters: five three-byte characters fit,
    // six (18 bytes) are refused before anything is sent.
    m.setSerialNumber("指纹模块序");
    EXPECT_EQ(m.serialNumber(), "指纹模块序");
    const long nPackets = rig.Value("packets");
    const Error sn = Thrown([&] { m.setSerialNumber("指纹模块序号"); });
    EXPECT_EQ(sn.kind(), ErrorKind::BadInput);
    EXPECT_EQ(sn.text(), "Please input SN less than 16 letters!");
    EXPECT_EQ(rig.Value("packets"), nPackets);
    EXPECT_EQ(m.serialNumber(), "指纹模块序");

    ClockTime t;
    t.year = 2031, t.month = 2, t.day = 28, t.hour = 23, t.minute = 59, t.second = 58;
    m.setClock(t);
    const ClockTime back = m.clock();
    EXPECT_EQ(back.year, 2031);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 28);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_GE(back.second, 58);
    // The host refuses what no clock can hold; a year the record carries is
    // the module's to refuse (the simulated one counts 2000 to 2099).
    const struct {
        ClockTime t;
        ErrorKind kind;
    } refused[] = {
        {{65536, 1, 1, 0, 0, 0}, ErrorKind::BadInput},
        {{2024, 2, 30, 0, 0, 0}, ErrorKind::BadInput},
        {{2023, 2, 29, 0, 0, 0}, ErrorKind::BadInput},
        {{2024, 1, 1, 0, 60, 0}, ErrorKind::BadInput},
        {{1999, 12, 31, 0, 0, 0}, ErrorKind::Module},
        {{65535, 12, 31, 23, 59, 59}, ErrorKind::Module},
    };
    for (const auto& c : refused) {
        const Error e = Thrown([&] { m.setClock(c.t); });
        EXPECT_EQ(e.kind(), c.kind) << c.t.year << "-" << c.t.month << "-" << c.t.day << ": " << e.text();
        // What a front end checks first is the same rule.
        EXPECT_EQ(clockFits(c.t), c.kind != ErrorKind::BadInput) << c.t.year << "-" << c.t.month << "-" << c.t.day;
        if (c.kind == ErrorKind::BadInput) {
            EXPECT_EQ(e.text(), "Invalid date or time");
        }
    }

    m.calibrateSensor();
    EXPECT_EQ(rig.Value("calibrations"), 1);
    m.enterStandby();
    EXPECT_EQ(rig.Value("standby"), 1);
}

TEST(Module, ANewBaudRateMovesTheModulesOwnLinkAlong)
{
    // The simulator hears only what is sent at its own rate.
    Rig rig({"--strict-baud"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    ASSERT_EQ(m.options().baud, 115200u);
    // The parameter takes a code, not a rate: here 8 stands for 921600 and 5 for 115200.
    m.setParam(Param::Baudrate, 8);
    EXPECT_EQ(m.options().baud, 921600u);
    // An answer at this point proves the point of the test: the simulator has changed its rate, so
    // a Module still sending at 115200 would not be heard.
    EXPECT_EQ(m.getParam(Param::Baudrate), 8u);
    m.setParam(Param::Baudrate, 5);
    EXPECT_EQ(m.templateCount(), 0);
    EXPECT_EQ(m.options().baud, 115200u);
}

TEST(Module, FirmwareUpgradeReportsProgressToTheEnd)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    // 1300 bytes are deliberately no multiple of 512: the transfer goes as 512 + 512 + 276, and
    // the progress runs 512, 1024, 1300.
    std::vector<uint8_t> image(1300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    std::vector<std::pair<long long, long long>> steps;
    m.upgradeFirmware(image, [&](long long done, long long total) { steps.emplace_back(done, total); });
    EXPECT_EQ(rig.Value("firmware_bytes"), 1300);
    // ASSERT, because front() and back() on an empty vector would be undefined.
    ASSERT_EQ(steps.size(), 3u);  // two whole chunks and the rest
    EXPECT_EQ(steps.front(), (std::pair<long long, long long>{512, 1300}));
    EXPECT_EQ(steps.back(), (std::pair<long long, long long>{1300, 1300}));
}

TEST(Module, EnrollThenVerifyAndIdentifyLiveFingers)
{
    Rig rig({"--finger", "1"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    // A lift is told only when the finger is still down as the press ends,
    // which the automatic finger may or may not be: only the presses are fixed.
    std::vector<std::pair<EnrollStep, int>> steps;
    std::vector<std::string> texts;
    m.enroll(5, 3, [&](EnrollStep step, int press, int presses, const std::string& text) {
        EXPECT_EQ(presses, 3);
        if (step == EnrollStep::LiftFinger) return;
        steps.emplace_back(step, press);
        texts.push_back(text);
    });
    EXPECT_EQ(rig.Value("enrolled"), 1);
    EXPECT_TRUE(m.isSlotUsed(5));
    const std::vector<std::pair<EnrollStep, int>> expected = {
        {EnrollStep::PlaceFinger, 1}, {EnrollStep::PlaceFinger, 2}, {EnrollStep::PlaceFinger, 3}};
    EXPECT_EQ(steps, expected);
    // The count includes the press being asked for: at press 2 of 3, presses 2 and 3 are
    // outstanding, hence 2.
    EXPECT_EQ(texts.at(1), "Input 2 More Finger");
    EXPECT_EQ(texts.at(2), "Input 1 More Finger");

    MatchResult r = m.verify(5);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.slot, 5);
    r = m.identify();
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.slot, 5);

    ASSERT_EQ(rig.sim.Control("finger 2"), "ok");
    // Slot 5 still holds finger 1, so another finger gives an ordinary result with matched false.
    // No match is not an error and throws nothing.
    EXPECT_FALSE(m.verify(5).matched);
    r = m.identify();
    EXPECT_FALSE(r.matched);

    // Taken into a slot already used: refused before any finger is asked for.
    steps.clear();
    const Error e = Thrown([&] { m.enroll(5, 3, [&](EnrollStep s, int p, int, const std::string&) { steps.emplace_back(s, p); }); });
    EXPECT_EQ(e.kind(), ErrorKind::Module);
    EXPECT_EQ(e.code(), RES_TEMPLATE_EXISTS);
    EXPECT_EQ(e.text(), "Template is already exist");
    // An empty list shows that the refusal came before the first PlaceFinger step, so the user is
    // not asked for presses that would be thrown away.
    EXPECT_TRUE(steps.empty());
}

TEST(Module, APcTemplateAgainstALiveFingerAndBrokenSlots)
{
    Rig rig({"--finger", "1"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    ASSERT_EQ(rig.sim.Control("store 7 1"), "ok");
    const std::vector<uint8_t> t = m.getTemplate(7);
    EXPECT_TRUE(m.verifyFingerWithTemplate(t).matched);
    ASSERT_EQ(rig.sim.Control("finger 2"), "ok");
    const MatchResult r = m.verifyFingerWithTemplate(t);
    EXPECT_FALSE(r.matched);
    // 0 is the value for no slot, since real slots start at 1.
    EXPECT_EQ(r.slot, 0);
    // An empty template is the caller's mistake and is reported as BadInput, unlike a finger that
    // does not match.
    EXPECT_EQ(Thrown([&] { m.verifyFingerWithTemplate({}); }).kind(), ErrorKind::BadInput);

    // None damaged is the module's refusal, as a full store is firstEmptySlot's.
    EXPECT_EQ(Thrown([&] { m.brokenSlots(); }).code(), RES_NO_BROKEN_ID);
    ASSERT_EQ(rig.sim.Control("store 9 2"), "ok");
    ASSERT_EQ(rig.sim.Control("break 9"), "ok");
    const BrokenSlots b = m.brokenSlots();
    EXPECT_EQ(b.count, 1);
    EXPECT_EQ(b.first, 9);
}

TEST(Module, EnrollRepeatsABadPressAndTakesTheExtraPress)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    ASSERT_EQ(rig.sim.Control("quality bad 1"), "ok");
    ASSERT_EQ(rig.sim.Control("fault result 0x61 0x32 1"), "ok");  // the first merge wants more
    std::vector<EnrollStep> steps;
    m.enroll(6, 2, [&](EnrollStep s, int, int, const std::string&) { steps.push_back(s); });
    // Counts each kind of step and does not compare the sequence, so the test does not depend on
    // where in the enrollment the repeat and the extra press fall.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), EnrollStep::TryAgain), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), EnrollStep::ExtraPress), 1);
    EXPECT_TRUE(m.isSlotUsed(6));
}

TEST(Module, ImagesCaptureEnrollAndMatch)
{
    Rig rig({"--finger", "3"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    const Image full = m.captureImage(ImageKind::Full);
    ASSERT_GT(full.width, 0);
    // One byte per pixel with no row padding, so the buffer is exactly width times height.
    ASSERT_EQ(full.pixels.size(), static_cast<size_t>(full.width) * full.height);
    const Image quarter = m.captureImage(ImageKind::Quarter);
    // Enlarged to the full image's size, each pixel a 2 x 2 block.
    EXPECT_EQ(quarter.width, full.width);
    EXPECT_EQ(quarter.height, full.height);
    ASSERT_EQ(quarter.pixels.size(), full.pixels.size());
    // Index 1 is the right neighbour of the first pixel, and index width is the one below it; both
    // belong to the same 2 x 2 block.
    EXPECT_EQ(quarter.pixels[0], quarter.pixels[1]);
    EXPECT_EQ(quarter.pixels[0], quarter.pixels[static_cast<size_t>(quarter.width)]);

    m.enrollFromImages(7, {full, m.captureImage(), m.captureImage()});
    EXPECT_TRUE(m.isSlotUsed(7));
    EXPECT_TRUE(m.verifyImage(7, m.captureImage()).matched);
    const MatchResult r = m.identifyImage(m.captureImage());
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.slot, 7);
    // Finger 4 was not enrolled, so a fresh capture of it must find nothing although slot 7 is in
    // use.
    ASSERT_EQ(rig.sim.Control("finger 4"), "ok");
    EXPECT_FALSE(m.identifyImage(m.captureImage()).matched);
}

// A module whose full image does not fit the image buffer (100,000 pixels)
// is told apart from a broken line by the dialog's text, and the link goes
// on; a quarter image comes back enlarged whatever its size.
TEST(Module, AnImageTooLargeForTheBufferIsNamed)
{
    Rig rig({"--finger", "3"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    // 400 x 300 is 120,000 pixels, 20,000 more than the buffer takes.
    ASSERT_EQ(rig.sim.Control("fault image 400 300"), "ok");
    const Error e = Thrown([&] { m.captureImage(ImageKind::Full); });
    EXPECT_EQ(e.kind(), ErrorKind::Link);
    EXPECT_EQ(e.code(), RES_COMM_FAIL);
    EXPECT_EQ(e.text(), "Result : Fail\r\nImage is too large");
    // A plain command straight after the refusal shows that no leftover image data is taken for
    // its answer.
    EXPECT_EQ(m.templateCount(), 0);
    // A quarter of this size is 200 x 150 = 30,000 pixels, which fits; the enlarged result of
    // 120,000 may exceed the limit that held for the full image.
    const Image quarter = m.captureImage(ImageKind::Quarter);
    EXPECT_EQ(quarter.width, 400);
    EXPECT_EQ(quarter.height, 300);
    // 400 x 250 is exactly 100,000 pixels: the limit itself is still allowed.
    ASSERT_EQ(rig.sim.Control("fault image 400 250"), "ok");
    EXPECT_EQ(m.captureImage(ImageKind::Full).pixels.size(), 100000u);
}

TEST(Module, TheModulesRefusalCarriesItsCodeAndText)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    Error e = Thrown([&] { m.verify(8); });
    EXPECT_EQ(e.kind(), ErrorKind::Module);
    EXPECT_EQ(e.code(), RES_TEMPLATE_EMPTY);
    EXPECT_EQ(e.text(), "Template is empty");
    EXPECT_STREQ(e.what(), "slot 8 holds no template");

    ASSERT_EQ(rig.sim.Control("fault result 0x0C 0x22 1"), "ok");
    e = Thrown([&] { m.enterStandby(); });
    EXPECT_EQ(e.kind(), ErrorKind::Module);
    EXPECT_EQ(e.code(), RES_INVALID_PARAMETER);
    EXPECT_EQ(e.text(), "Invalid Parameter");

    ASSERT_EQ(rig.sim.Control("fault result 0x41 0x12 1"), "ok");
    e = Thrown([&] { m.getTemplate(3); });
    EXPECT_EQ(e.code(), RES_TEMPLATE_EMPTY);
    EXPECT_EQ(e.text(), "This Template is Already Empty");
    m.test();  // the link is fine after a refusal
}

TEST(Module, BadInputIsRefusedBeforeAnythingIsSent)
{
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    ASSERT_EQ(rig.sim.Control("store 1"), "ok");
    // Fetched before the simulator goes silent, since reading a template needs answers. The real
    // size is needed for the case that is one byte short.
    const std::vector<uint8_t> t = m.getTemplate(1);
    // A silent module turns anything sent into a link failure.
    ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
    Image wrongSize;
    wrongSize.width = 10;
    wrongSize.height = 10;
    // 10 x 10 calls for 100 pixels; 99 is the nearest wrong size.
    wrongSize.pixels.resize(99);
    // Several cases sit right at a limit: slot 0 is one below the first, 17 bytes one above the
    // longest serial number, and level 11 and month 13 are also just out of range. Each carries a
    // name so that a failure in the loop can be placed.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"slot 0", [&] { m.verify(0); }},
        {"slot past the capacity", [&] { m.deleteTemplate(3001); }},
        {"enroll without presses", [&] { m.enroll(3, 0); }},
        {"security level 11", [&] { m.setParam(Param::SecurityLevel, 11); }},
        {"serial number of 17 bytes", [&] { m.setSerialNumber("12345678901234567"); }},
        {"month 13", [&] { m.setClock(ClockTime{2030, 13, 1, 0, 0, 0}); }},
        {"empty template", [&] { m.putTemplate(2, {}); }},
        {"template one byte short", [&] { m.putTemplate(2, std::vector<uint8_t>(t.begin(), t.end() - 1)); }},
        {"pixels not width x height", [&] { m.identifyImage(wrongSize); }},
        {"empty firmware", [&] { m.upgradeFirmware({}); }},
    };
    for (const auto& c : cases) {
        const Error e = Thrown(c.second);
        // An operation that sent something first would run into the silence and report Link, so
        // the kind alone shows that the check came before the sending.
        EXPECT_EQ(e.kind(), ErrorKind::BadInput) << c.first << ": " << e.text();
        EXPECT_FALSE(e.text().empty()) << c.first;
    }
    // The baud rate is checked at the open as well: a rate that is not supported is the caller's
    // mistake and not a failure of the port.
    EXPECT_EQ(Thrown([] {
                  OpenOptions o;
                  o.port = "/dev/null";
                  o.baud = 12345;
                  Module::open(o);
              }).kind(),
              ErrorKind::BadInput);
}

// Three separate scopes, so that each simulator and Module is gone before the next case starts.
TEST(Module, LinkFailuresAreToldApartFromRefusals)
{
    {
        Rig rig;
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        Module m = rig.Open();
        ASSERT_EQ(rig.sim.Control("fault silent on"), "ok");
        const Error e = Thrown([&] { m.templateCount(); });
        EXPECT_EQ(e.kind(), ErrorKind::Link);
        EXPECT_EQ(e.code(), RES_COMM_FAIL);
        ASSERT_EQ(rig.sim.Control("fault silent off"), "ok");
        // The same Module works again once answers return: a failed exchange does not close the
        // link, and no new open is needed.
        m.test();
    }
    {
        Rig rig;
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        Module m = rig.Open();
        // The simulator ends while the Module is still open, as when a device is unplugged in use.
        rig.sim.Stop();
        EXPECT_EQ(Thrown([&] { m.test(); }).kind(), ErrorKind::Link);
    }
    {
        // A port that does not open, and a module that does not answer the test.
        const Error e = Thrown([] { Module::open("/dev/quorvane-no-such-port"); });
        EXPECT_EQ(e.kind(), ErrorKind::Link);
        EXPECT_EQ(e.code(), RES_COMM_FAIL);
        // The dialog's text, with why.
        EXPECT_EQ(e.text().rfind("Failed to open /dev/quorvane-no-such-port port!\n"
                                 "/dev/quorvane-no-such-port does not exist on this computer",
                                 0),
                  0u)
            << e.text();
        Rig rig({"--silent"});
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        // The port itself opens here, so the failure comes from the unanswered test, and the text
        // differs from the one for a port that is missing.
        const Error t = Thrown([&] { rig.Open(); });
        EXPECT_EQ(t.kind(), ErrorKind::Link);
        EXPECT_EQ(t.text(), "Fail in communicating with the device !");
    }
}

TEST(Module, CancelFromAnotherThreadEndsAFingerWait)
{
    Rig rig({"--manual"});
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    Module m = rig.Open();
    // Atomic because the enroll callback sets it on this thread while the canceller polls it on
    // another.
    std::atomic<bool> waiting{false};
    std::thread canceller([&] {
        while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The callback runs before the wait for the finger begins. The pause lets enroll() get
        // into that wait, so that cancel() interrupts it and does not arrive ahead of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        m.cancel();
    });
    const Error e = Thrown([&] {
        m.enroll(2, 3, [&](EnrollStep s, int, int, const std::string&) {
            if (s == EnrollStep::PlaceFinger) waiting = true;
        });
    });
    // Joined before the checks: the thread uses m and waiting by reference, and destroying a
    // thread that was not joined ends the program.
    canceller.join();
    EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
    EXPECT_FALSE(m.isSlotUsed(2));  // the next operation starts uncancelled

    // The stop check ends a wait the same way.
    int nAsked = 0;
    // The check answers false three times and true on the fourth call, since ++nAsked > 3 first
    // holds at 4.
    m.setStopCheck([&] { return ++nAsked > 3; });
    EXPECT_EQ(Thrown([&] { m.identify(); }).kind(), ErrorKind::Cancelled);
    // Exactly 4: once the check has said stop it is not asked again.
    EXPECT_EQ(nAsked, 4);
}

TEST(Module, SecureOpenRunsTheKeyExchange)
{
    TempDir dir;
    std::string strError;
    ASSERT_TRUE(WriteHostKeyFile(dir / "host-key", TEST_HOST_KEY_N, TEST_HOST_KEY_E, TEST_HOST_KEY_D, false, strError))
        << strError;
    ::setenv("QUORVANE_HOST_KEY", (dir / "host-key").c_str(), 1);
    Rig rig;
    ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
    OpenOptions o;
    o.port = rig.sim.PtyPath();
    o.deviceId = 1;
    o.secure = true;
    {
        Module m = Module::open(o);
        EXPECT_TRUE(m.isSecure());
        EXPECT_EQ(rig.Value("host_key"), 1);
        // The count is taken just before one command. A rise of exactly 1 shows that this command
        // travelled enveloped, and that reading the status does not add to the count itself.
        const long nBefore = rig.Value("enveloped");
        EXPECT_EQ(m.templateCount(), 0);
        EXPECT_EQ(rig.Value("enveloped"), nBefore + 1);
    }
    // No usable host key: the open fails rather than going on in plain text.
    ::setenv("QUORVANE_HOST_KEY", (dir / "missing").c_str(), 1);
    // The scope above has closed the first Module, so the port is free again and the missing key
    // is what makes this open fail.
    const Error e = Thrown([&] { Module::open(o); });
    ::unsetenv("QUORVANE_HOST_KEY");
    EXPECT_EQ(e.kind(), ErrorKind::Link);
    EXPECT_EQ(e.text().rfind("Secure communication is NOT active", 0), 0u) << e.text();
}

}  // namespace

namespace {

TEST(Module, TwoModulesOnTwoThreadsShareNothing)
{
    // Different fingers on the two simulators, so an answer that reached the wrong Module would
    // show as a wrong slot or a wrong template.
    Rig a({"--finger", "1"}), b({"--finger", "2"});
    ASSERT_TRUE(a.sim.Running()) << a.sim.Error();
    ASSERT_TRUE(b.sim.Running()) << b.sim.Error();
    Module ma = a.Open(), mb = b.Open();
    ASSERT_EQ(b.sim.Control("fault delay 5"), "ok");  // b's answers come late: the two overlap
    // Results go out through references and are checked after the join. Errors are caught inside
    // because an exception leaving a thread's function would end the program.
    auto work = [](Module& m, int slot, std::vector<int>& slots, bool& matched, std::string& error) {
        try {
            m.enroll(slot, 2);
            matched = m.verify(slot).matched;
            // Twenty reads in a row stretch the work so that the two threads run side by side for
            // longer.
            for (int i = 0; i < 20; ++i) m.getTemplate(slot);
            slots = m.enrolledSlots();
        } catch (const Error& e) {
            error = e.text();
        }
    };
    std::vector<int> slotsA, slotsB;
    bool matchedA = false, matchedB = false;
    std::string errorA, errorB;
    std::thread tb([&] { work(mb, 22, slotsB, matchedB, errorB); });
    work(ma, 11, slotsA, matchedA, errorA);
    // After the join the results written by the other thread can be read without a race.
    tb.join();
    EXPECT_EQ(errorA, "");
    EXPECT_EQ(errorB, "");
    // Both lists hold one slot, 11 here and 22 there: neither store picked up the other's
    // enrollment.
    EXPECT_EQ(slotsA, std::vector<int>{11});
    EXPECT_EQ(slotsB, std::vector<int>{22});
    EXPECT_TRUE(matchedA);
    EXPECT_TRUE(matchedB);
    // Each module holds its own finger.
    EXPECT_NE(ma.getTemplate(11), mb.getTemplate(22));
}

}  // namespace
