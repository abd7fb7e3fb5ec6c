// CFlows: every operator flow of the dialog, written once. The dialog
// controller and the CLI call one method per button; each returns when its
// flow has ended, with the controls it disabled enabled again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "flows/FlowUi.h"
#include "module/BackupFolder.h"
#include "module/Limits.h"
#include "module/Texts.h"
#include "module/ModuleData.h"
#include "module/Ops.h"
#include "protocol/Communication.h"

// The current grey image of the tool and its size (0 x 0 at start).
extern uint8_t g_abImage[IMAGE_BUFFER_SIZE];
extern int g_nImageWidth;
extern int g_nImageHeight;
// The capacities offered by the Fp Count list.
extern const int g_anFpCountList[2];

// What the last flow did, for callers that want more than the result box
// (the CLI prints it as JSON).
enum class FlowStatus {
    None,      // nothing ran (e.g. a cancelled file box)
    Success,
    Failed,    // the module or the link refused; nResult holds the code
    Canceled,  // Stop, or the dialog closed
    BadInput,  // refused before anything was sent (a message box said why)
};

struct FlowReport {
    std::string strFlow;
    FlowStatus status = FlowStatus::None;
    int nResult = 0;  // last module result code, 0 when none failed
    std::vector<std::pair<std::string, long long>> values;  // id, count, learn, match_ms ...
    std::vector<std::pair<std::string, std::string>> texts; // sn, file ...
    std::vector<int> anIds;                                 // Get Enrolled ID List
    std::vector<FlowSkip> skipped;                          // bulk flows
    std::vector<FlowSkip> mismatched;                       // restore: slots that read back otherwise

    void Set(const std::string& strKey, long long nValue);
    void SetText(const std::string& strKey, const std::string& strValue);
    // The value of a key, or nDefault.
    long long Value(const std::string& strKey, long long nDefault = -1) const;
    std::string Text(const std::string& strKey) const;
};

class CFlows : private IProtocolWindow {
public:
    explicit CFlows(FlowUi& ui);
    ~CFlows() override;
    CFlows(const CFlows&) = delete;
    CFlows& operator=(const CFlows&) = delete;

    // Connection (and the dialog's start-up defaults).
    void InitControls();  // g_nFpCount = 3000, controls disabled, members written
    void OnConnect();
    void OnDisconnect();
    void OnStop();
    void OnFpCountChange(int nSelection);
    // Once a flow has ended: a link whose port vanished, or whose module
    // stopped answering several flows in a row, is given up. The result box
    // keeps its text and gains a line on what happened and what to do.
    void AfterFlow();
    // Flows in a row that failed with no byte from the module before the link is given up.
    static constexpr int SILENT_FLOWS_LIMIT = 3;

    // Enrollment.
    void OnEnroll();
    void OnEnrollFromImage();

    // Verification and identification.
    void OnVerify();
    void OnIdentify();
    void OnIdentifyTemplate();
    void OnIdentifyImage();
    void OnVerifyDownTemplate();
    void OnIsPressFinger();

    // Template store and template files.
    void OnGetUserCount();
    void OnDeleteId();
    void OnDeleteAll();
    void OnGetEmptyId();
    void OnGetStatus();
    void OnGetBrokenId();
    void OnGetEnrolledIdList();
    void OnUpTemplate();
    void OnDownTemplate();
    void OnOpenTemplate();
    void OnSaveTemplate();
    void OnUpMultiTemplate();
    void OnDownMultiTemplate();
    // Each restored slot is read back and compared; the dialog leaves it off
    // (a restore that verifies runs on the Module).
    bool m_bVerifyRestore = false;
    // How many templates a backup will find, when the caller knows (-1: not
    // known); only the time-left estimate of its progress reports uses it.
    int m_nExpectedTemplates = -1;

    // Images.
    void OnUpImage();
    void OnOpenImage();
    void OnSaveImage();

    // Settings and maintenance.
    void OnParamTypeChange();
    void OnSetParam();
    void OnGetParam();
    void OnSetModuleSN();
    void OnGetModuleSN();
    void OnSetRtc();
    void OnGetRtc();
    void OnEnterStandby();
    void OnAdjustSensor();
    void OnUpgrade();

    // Helpers shared by the flows.
    bool ValidateUserId();
    static bool IsDecimalText(const std::string& strText);
    // Asks for a BMP file and copies its pixels into pbyDest (nCapacity bytes);
    // false after a cancel or a refused file ("Load Fail!!!").
    bool LoadImageFile(uint8_t* pbyDest, int nCapacity, int* pnWidth, int* pnHeight);
    // An image file as Open Image reads it: a BMP of at most nCapacity pixels
    // or, with bRaw, a ".raw" file of nRawWidth x nRawHeight cut or padded to
    // the raw display size. On failure, what the message box says and how the
    // flow ends.
    struct ImageFile {
        std::vector<uint8_t> pixels;
        int nWidth = 0, nHeight = 0;
        FlowStatus status = FlowStatus::Success;
        std::string strMessage, strCaption;
        FlowIcon icon = FlowIcon::None;
    };
    static ImageFile OpenImageFile(const std::string& strPath, int nCapacity, bool bRaw, long long nRawWidth,
                                   long long nRawHeight);
    static std::string FormatHexDump(const uint8_t* pbyData, int nLen, int nPerLine);
    bool CheckModuleSNLength();
    void EnableCommandButtons(bool bEnable);
    void SetLedState(uint8_t byState);


    // What the last flow did.
    const FlowReport& LastReport() const { return m_report; }
    bool IsConnected() const { return m_bConnected; }

    // The dialog's state, owned here.
    FlowControls m_ctl;
    CCommunication m_comm;
    FlowUi& m_ui;
    unsigned m_nUserId = 0;
    int m_bCancel = 0;
    int m_bImageValid = 0;
    int m_bTemplateValid = 0;
    uint8_t m_abTemplate[TEMPLATE_BUFFER_SIZE] = {};
    int m_nTemplateSize = 0;
    // The size of the templates the connected module gave us (0: none yet);
    // a file of another size is no template of this module.
    int m_nModuleTemplateSize = 0;

private:
    void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) override;

    // Read the controls into the members / write the members to the controls.
    void ReadControls();
    void WriteControls();
    // Drains the UI's queue; notices a closing dialog and cancels.
    void Pump();
    // Result box: replace its text; "Now" writes the controls and pumps.
    void Show(const std::string& strText);
    void ShowNow(const std::string& strText);
    void ShowResult(int nResult);
    void Message(const std::string& strText, const std::string& strCaption = "",
                 FlowIcon icon = FlowIcon::None);

    void BusyStart(bool bStop);
    void BusyEnd(bool bLed);

    // Waits for a finger, then lights the captured LED; false once Stop or a
    // failed capture has ended the flow.
    bool CaptureFinger(const char* pszCancelText, bool bEndOnNotAuthorized);
    // Pumps and tells whether Stop (or closing) asked to end the wait.
    std::function<bool()> StopCheck();
    // The slot check before an enrollment (bMustBeEmpty) or a verification;
    // false once a failure or the slot's state has ended the flow.
    bool CheckSlot(int nSlot, bool bMustBeEmpty);
    // Stores RAM buffer 0 in nSlot and ends the flow; a refused duplicate
    // names the slot that already holds the finger.
    void StoreTemplate(int nSlot, const std::string& strSuccess);
    // Ends the flow with a store's outcome.
    void EndStore(int nResult, int nDupId, const std::string& strSuccess);
    // Uploads the image of the captured finger and shows it; false on failure.
    bool DisplayImage();
    // Fetches an image into g_abImage (quarter images enlarged); the module's
    // result, or FLOW_IMAGE_TOO_LARGE for an image too large for the buffers.
    // The current image is only replaced by a whole one.
    int UploadImage(uint8_t byType);
    // Ends a 1:N match with its outcome in the result box.
    void EndSearch(const ops::Match& m);
    // Ends a 1:1 match with its outcome in the result box and on the LED.
    void EndVerify(int nResult, const std::string& strSuccess);

    // The files in order, into slots 1, 2, ...
    void RestoreFiles(const std::string& strFolder, std::vector<ops::FolderFile> items,
                      const std::vector<ops::FolderRefusal>& refused, bool bBySlot);
    void DoDisconnect();
    void BeginReport(const char* pszFlow);
    void Finish(FlowStatus status, int nResult = 0);
    // BeginReport and ReadControls, then the user id check; false, with the
    // flow ended, for a bad id.
    bool BeginWithUserId(const char* pszFlow);
    // A nonzero result ends the flow as failed and puts it in the result box
    // (not yet written); true then.
    bool EndIfFailed(int nResult);
    // Ends the flow as succeeded with strText written to the result box.
    void EndSucceeded(const std::string& strText);

    unsigned TickMs() const;

    FlowReport m_report;
    bool m_bClosing = false;
    // The serial link's baud rate, 0 over USB: wire time for progress reports.
    unsigned m_nLinkBaud = 0;
    bool m_bConnected = false;
    // Where the link goes, as the lost-link line names it.
    std::string m_strLinkName;
    // The image file last opened or saved: what the next open box offers,
    // while it is there.
    std::string m_strImageFile;
    std::string ExistingImageFile() const;
    int m_nSilentFlows = 0;
    unsigned long long m_nBytesSeen = 0;
};

