// In Chinese, the texts this tool adds to the dialog come out in Chinese; the
// original's own texts and what names a file or a port stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ScriptedUi.h"

namespace {

// The English words left once the parts that are no added text are taken out.
std::string EnglishIn(std::string strText, const std::vector<std::string>& kept)
{
    // The kept parts are taken out in the order given, so a text that contains another must come
    // before it. Were "/dev/quorvane-absent" erased first, "Failed to open /dev/quorvane-absent
    // port!" would no longer be found and its English words would stay.
    for (const std::string& s : kept) {
        // The search starts again from the front after each erase, so repeated parts go too. An
        // empty part would be found at 0 and erase nothing, without end; the check on s.empty()
        // prevents that.
        for (size_t n = strText.find(s); !s.empty() && n != std::string::npos; n = strText.find(s))
            strText.erase(n, s.size());
    }
    std::string strWords;
    // Only runs of two or more letters count as words, so a single letter beside a digit or a
    // Chinese character passes.
    const std::regex word("[A-Za-z]{2,}");
    for (auto it = std::sregex_iterator(strText.begin(), strText.end(), word); it != std::sregex_iterator(); ++it)
        strWords += (strWords.empty() ? "" : " ") + it->str();
    return strWords;
}

// With no box the text is empty, which the caller's check for an empty text turns into a failure.
std::string LastBox(const FlowRig& rig) { return rig.ui.boxes.empty() ? std::string() : rig.ui.boxes.back().strText; }

// One flow to look at. With bConnect false the rig only starts the simulator, and the case can
// make the connection itself.
struct Case {
    const char* pszName;
    std::vector<std::string> simArgs;
    bool bConnect;
    // Runs the flow in Chinese; the text to look at.
    std::function<std::string(FlowRig&, const TempDir&)> run;
    // Besides the port: the original's texts and the names in the text.
    std::vector<std::string> kept;
};

TEST(FlowsChinese, AddedTextsComeOutInChinese)
{
    const Case cases[] = {
        {"connect", {}, false, [](FlowRig& rig, const TempDir&) { return rig.Run(&CFlows::OnConnect); }, {}},
        {"connection test", {"--silent"}, false,
         [](FlowRig& rig, const TempDir&) {
             rig.Run(&CFlows::OnConnect);
             return LastBox(rig);
         },
         {"Fail in communicating with the device !", "quorvane-cli scan"}},
        {"lost link", {"--manual"}, true,
         [](FlowRig& rig, const TempDir&) {
             // The simulator is stopped from inside the flow's own message pump, so the link is
             // lost while Enroll waits for a finger that --manual keeps away.
             rig.ui.atPump[3] = [&] { rig.sim.Stop(); };
             return rig.Run(&CFlows::OnEnroll);
         },
         {"Error Connection"}},
        {"missing port", {}, false,
         [](FlowRig& rig, const TempDir&) {
             rig.ui.controls.strPortName = "/dev/quorvane-absent";
             rig.Run(&CFlows::OnConnect);
             // The cut is at the full-width parenthesis. If there is none, find gives npos and
             // substr keeps the whole text, so nothing goes unchecked.
             const std::string strText = LastBox(rig);
             // What follows "present:" is the machine's list of ports.
             return strText.substr(0, strText.find("（"));
         },
         {"Failed to open /dev/quorvane-absent port!", "/dev/quorvane-absent"}},
        {"delete all", {}, true,
         [](FlowRig& rig, const TempDir&) {
             // The question is answered with no, as the text of interest is the question itself
             // and not the outcome.
             rig.ui.questionAnswers.push_back(false);
             rig.Run(&CFlows::OnDeleteAll);
             // The stand-by text for a missing question is English on purpose: "no question" is
             // left over by EnglishIn and fails the case.
             return rig.ui.questions.empty() ? std::string("(no question)") : rig.ui.questions.back();
         },
         {}},
        {"clock", {}, true,
         [](FlowRig& rig, const TempDir&) {
             // A month of 13 is no date, so the flow has something to complain about in a box.
             rig.ui.controls.dateTime.nMonth = 13;
             rig.Run(&CFlows::OnSetRtc);
             return LastBox(rig);
         },
         {}},
        {"image too large", {}, true,
         [](FlowRig& rig, const TempDir&) {
             // 400 x 300 is 120,000 pixels, more than the 100,000 the image buffer holds.
             rig.sim.Control("fault image 400 300");
             return rig.Run(&CFlows::OnUpImage);
         },
         {"Result : Fail"}},
        {"save image", {}, true,
         [](FlowRig& rig, const TempDir& dir) {
             // The folder "missing" is not created, so the file cannot be opened for writing. The
             // system's own reason is in English and therefore kept.
             rig.ui.saveFiles.push_back(dir / "missing/f.bmp");
             rig.Run(&CFlows::OnSaveImage);
             return LastBox(rig);
         },
         {"No such file or directory"}},
        {"empty template file", {}, true,
         [](FlowRig& rig, const TempDir& dir) {
             WriteFileBytes(dir / "empty.fpt", {});
             rig.ui.openFiles.push_back(dir / "empty.fpt");
             rig.Run(&CFlows::OnOpenTemplate);
             return LastBox(rig);
         },
         {}},
        {"template of another size", {}, true,
         [](FlowRig& rig, const TempDir& dir) {
             // A template is stored and fetched first, so the ten-byte file opened afterwards
             // meets a template of the module's real size.
             rig.sim.Control("store 1");
             rig.Run(&CFlows::OnUpTemplate);
             WriteFileBytes(dir / "short.fpt", std::vector<uint8_t>(10, 1));
             rig.ui.openFiles.push_back(dir / "short.fpt");
             rig.Run(&CFlows::OnOpenTemplate);
             return LastBox(rig);
         },
         {}},
        {"firmware too large", {}, true,
         [](FlowRig& rig, const TempDir& dir) {
             WriteFileBytes(dir / "big.bin", {1});
             // 17u << 20 is 17 MiB, 17,825,792 bytes. The file is first written with one byte
             // because resize_file needs an existing file.
             std::filesystem::resize_file(dir / "big.bin", 17u << 20);  // sparse: nothing is written
             rig.ui.openFiles.push_back(dir / "big.bin");
             rig.Run(&CFlows::OnUpgrade);
             return LastBox(rig);
         },
         {"MiB"}},
        {"key exchange", {}, false,
         [](FlowRig& rig, const TempDir& dir) {
             ::setenv("QUORVANE_HOST_KEY", (dir / "missing-key").c_str(), 1);
             // The variable belongs to the whole process, so it is set just around this one
             // Connect and removed before the text is put together.
             rig.ui.controls.bSecureComm = true;
             rig.Run(&CFlows::OnConnect);
             ::unsetenv("QUORVANE_HOST_KEY");
             // The caption is joined to the text so that an English box title fails the case as
             // well.
             return LastBox(rig) + "\n" + (rig.ui.boxes.empty() ? "" : rig.ui.boxes.back().strCaption);
         },
         // The reason is the key file's own.
         {"host key file", "missing-key", "does not exist", "create one with", "quorvane-cli keygen"}},
    };
    // Each case gets a folder and a simulator of its own, so no stopped link or fault reaches the
    // next one. A failed ASSERT ends the whole test, a failed EXPECT only marks the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        TempDir dir;
        FlowRig rig(c.simArgs, c.bConnect);
        ASSERT_TRUE(rig.sim.Running()) << rig.sim.Error();
        if (c.bConnect) {
            ASSERT_TRUE(rig.Connected()) << rig.Problem();
        }
        // The language is held in two places, the dialog's controls and the flows' own copy. Both
        // are set to 0, Chinese, after the rig has connected and before the case runs.
        rig.ui.controls.nLanguage = rig.flows.m_ctl.nLanguage = 0;
        rig.ui.controls.strUserId = "1";
        // The path is read before the run because a case may stop the simulator.
        const std::string strPty = rig.sim.PtyPath();
        const std::string strText = c.run(rig, dir);
        // An empty text has no English words and would pass the comparison below without showing
        // anything.
        ASSERT_FALSE(strText.empty());
        std::vector<std::string> kept = c.kept;
        // The case's own parts stay in front, then the temporary folder and the port are added,
        // since both are paths with Latin letters that may appear in a text.
        kept.push_back(dir / "");
        kept.push_back(strPty);
        EXPECT_EQ(EnglishIn(strText, kept), "") << strText;
    }
}

}  // namespace
