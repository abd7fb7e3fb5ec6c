// One command on one module: the CLI opens a Module, runs its operations,
// and turns their outcome into lines, JSON and an exit status, in the
// dialog's words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CliJson.h"
#include "CliOptions.h"
#include "CliOutput.h"
#include "CliReport.h"
#include "CliUi.h"
#include <quorvane/Files.h>
#include <quorvane/Module.h>

class Cli {
public:
    // bProgress: progress may be shown on stderr (see CliUi).
    Cli(const Options& opt, CliOutput& out, bool bProgress);

    int Run();
    ~Cli() { Close(); }
    // Releases the link the way Disconnect does.
    void Close();

private:
    int Usage(const std::string& strWhy) { return ::Usage(m_out, strWhy); }
    // Opens the link as the dialog's Connect does; 0 or the exit status.
    int Connect();
    // The Module's transfers as a progress bar.
    void OnProgress(const quorvane::Progress& p);
    // The module's LED while a finger is awaited (on) or once it is captured (off).
    void FingerLed(bool bOn);
    // Runs the Module's operations in fn, ending as the dialog's flow pszFlow
    // would: fn's text, or the refusal's, is the result; the outcome goes to
    // m_rep. false when it did not succeed.
    // A cancelled operation shows pszCanceled.
    bool Op(const char* pszFlow, const std::function<std::string()>& fn, const char* pszCanceled = nullptr);
    // Ends m_rep as pszFlow with a message box's text, as a flow does.
    void EndWithMessage(const char* pszFlow, Outcome status, const std::string& strText,
                        const std::string& strCaption = "");
    // After Op: a 1:N match that ran ends as the dialog shows it.
    void EndSearch();
    // A template file as the dialog opens it; false with m_rep ended.
    bool ReadTemplateFile(const std::string& strPath, std::vector<uint8_t>& templ);
    // An image file as the dialog opens it; false with m_rep ended.
    bool ReadImageFile(const std::string& strPath, int nCapacity, bool bRaw, quorvane::Image& image);
    // An outcome as output and exit status.
    int Finish(const CliReport& r);
    int Emit(bool bOk, int nResult, const std::string& strText, int nExit);
    int ExitOf(const CliReport& r) const;

    // The module Connect opened.
    quorvane::Module& Mod();

    // Checks done before anything is sent; *pnSlot is the id.
    bool CheckId(const std::string& s, int* pnSlot = nullptr);
    bool BadFile(const std::string& strPath, const std::string& strWhy);
    bool CheckFirmwareFile(const std::string& s);
    bool CheckTemplateFile(const std::string& s);
    // A BMP (or, with bRaw, a raw file of the --raw-size) of at most nMaxPixels.
    bool CheckImageFile(const std::string& s, long long nMaxPixels, bool bRaw);
    // A file written only after a finger wait or a transfer: known to be
    // writable before either starts. false with m_rep ended as the failed
    // save (pszFlow) would end it.
    bool CheckOutputFile(const std::string& s, bool bTemplate, const char* pszFlow);

    // Command groups.
    int Enroll(const std::vector<std::string>& a);
    int Identify(const std::vector<std::string>& a);
    int VerifyTemplate(const std::vector<std::string>& a);
    int ImageCapture(const std::vector<std::string>& a);
    int Template(const std::vector<std::string>& a);
    int Backup(const std::string& strFolder);
    int Restore(const std::vector<std::string>& a);
    int Diff(const std::string& strFolder);
    // A backup folder and its manifest, if it has one; 0 or the exit status.
    int ReadBackupFolder(const std::string& strFolder, quorvane::BackupManifest& m, bool* pbManifest);
    // A bulk command's outcome as output and exit status, as Finish gives a flow's.
    int BulkFinish(const CliReport& r, const std::string& strText, bool bMismatched);
    int Param(const std::vector<std::string>& a);
    int Rtc(const std::vector<std::string>& a);
    int Sn(const std::vector<std::string>& a);
    int Upgrade(const std::string& strFile);
    int Verify(int nSlot);
    int Finger();
    int Ports();
    int Scan(const std::vector<std::string>& a);
    int Keygen(const std::vector<std::string>& a);

    const Options& m_opt;
    CliOutput& m_out;
    CliUi m_ui;
    // The result text: what the dialog's result box would show.
    std::string m_strResult;
    // Open from Connect to Close.
    std::unique_ptr<quorvane::Module> m_pModule;
    // The outcome of the command run on the Module.
    CliReport m_rep;
    // Interrupts that stop the Module's operation: a finger wait stops at the
    // first, as Stop; other work only when the program is closing.
    int m_nStopAt = 1;
    JsonObject m_json;
    int m_nBadInputExit = 0;
    std::string m_strFolder;  // backup: DIR as given
    // --raw-size; the dialog's image size boxes start at 256 x 360.
    unsigned m_nRawWidth = 256, m_nRawHeight = 360;
};

// Commands that make no sense on several modules at once, with why; "" when one does.
std::string GangRefusal(const std::vector<std::string>& args);

// Files and folders named on the command line.
std::string CrlfToLf(const std::string& strText);
// Why a path cannot be read as a file, or "" (its size in *pnSize).
std::string FileProblem(const std::string& strPath, long long* pnSize);
bool EndsWithNoCase(const std::string& s, const char* pszEnd);
