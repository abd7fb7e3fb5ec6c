// Backup folders cross between the dialog and quorvane-cli: the dialog's
// Up Multi Tmpl writes only the .fpt files, the CLI adds its manifest, and
// each restores what the other wrote.
#include <gtest/gtest.h>

#include "RunProcess.h"
#include "ScriptedUi.h"
#include "flows/Flows.h"

namespace {

ProcessResult Cli(const SimProcess& sim, std::vector<std::string> args)
{
    args.insert(args.begin(), {QUORVANE_CLI_PATH, "--port", sim.PtyPath(), "--capacity", "500"});
    return RunProcess(args);
}

TEST(CliDialogFolders, EachRestoresWhatTheOtherWrote)
{
    FlowRig dialog({"--capacity", "500"});
    ASSERT_TRUE(dialog.Connected()) << dialog.Problem();
    dialog.flows.OnFpCountChange(0);
    for (const char* psz : {"store 3 3", "store 8 8"}) ASSERT_EQ(dialog.sim.Control(psz), "ok");
    TempDir fromDialog, fromCli, out;
    dialog.ui.folders.push_back(fromDialog.Path());
    dialog.Run(&CFlows::OnUpMultiTemplate);
    ASSERT_EQ(dialog.flows.LastReport().status, FlowStatus::Success) << dialog.ui.Result();
    ASSERT_EQ(fromDialog.List(), (std::vector<std::string>{"0003.fpt", "0008.fpt", "manifest.json"}));

    // The same checked manifest as the CLI's: restored into the slots it names.
    SimProcess module({"--capacity", "500"});
    ASSERT_TRUE(module.Running()) << module.Error();
    auto r = Cli(module, {"--json", "restore", fromDialog.Path(), "--verify"});
    EXPECT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    EXPECT_NE(r.strOut.find("\"verified\":2"), std::string::npos) << r.strOut;
    ASSERT_EQ(Cli(module, {"template", "get", "3", "-o", out / "3.fpt"}).nExit, 0);
    ASSERT_EQ(Cli(module, {"template", "get", "8", "-o", out / "8.fpt"}).nExit, 0);
    EXPECT_EQ(ReadFileBytes(out / "3.fpt"), ReadFileBytes(fromDialog / "0003.fpt"));
    EXPECT_EQ(ReadFileBytes(out / "8.fpt"), ReadFileBytes(fromDialog / "0008.fpt"));
    EXPECT_EQ(Cli(module, {"diff", fromDialog.Path()}).nExit, 0);
    ASSERT_EQ(Cli(module, {"delete", "3"}).nExit, 0);
    ASSERT_EQ(Cli(module, {"delete", "8"}).nExit, 0);
    ASSERT_EQ(Cli(module, {"template", "put", "1", out / "3.fpt"}).nExit, 0);
    ASSERT_EQ(Cli(module, {"template", "put", "2", out / "8.fpt"}).nExit, 0);

    // The CLI's folder, manifest and all, restores through the dialog's Down Multi Tmpl.
    r = Cli(module, {"backup", fromCli.Path()});
    ASSERT_EQ(r.nExit, 0) << r.strOut << r.strErr;
    ASSERT_EQ(fromCli.List(), (std::vector<std::string>{"0001.fpt", "0002.fpt", "manifest.json"}));
    dialog.ui.controls.strUserId = "1";
    ASSERT_EQ(dialog.Run(&CFlows::OnDeleteAll), "Result : Success");
    dialog.ui.folders.push_back(fromCli.Path());
    dialog.Run(&CFlows::OnDownMultiTemplate);
    EXPECT_EQ(dialog.flows.LastReport().status, FlowStatus::Success) << dialog.ui.Result();
    EXPECT_TRUE(dialog.flows.LastReport().skipped.empty()) << dialog.ui.Result();
    EXPECT_EQ(dialog.flows.LastReport().Value("count"), 2);
    for (int nSlot = 1; nSlot <= 2; ++nSlot) {
        dialog.ui.controls.strUserId = std::to_string(nSlot);
        ASSERT_EQ(dialog.Run(&CFlows::OnUpTemplate), "Result : Success") << nSlot;
        EXPECT_EQ(std::vector<uint8_t>(dialog.flows.m_abTemplate, dialog.flows.m_abTemplate + dialog.flows.m_nTemplateSize),
                  ReadFileBytes(fromCli / ("000" + std::to_string(nSlot) + ".fpt")))
            << nSlot;
    }
}

}  // namespace
