// The operator side of the flows: what a flow reads from the dialog's
// controls and how it talks back. The dialog controller (for both dialogs),
// the CLI and the tests each implement FlowUi; the flows themselves
// (Flows.h) never see a widget.
#pragma once

#include <cstdint>
#include <string>

#include "module/TransferProgress.h"
#include "module/ModuleData.h"

// The controls a flow enables or disables one by one (the command controls
// go together through EnableCommandControls). The dialog maps them to its own.
enum : int {
    CTRL_CONNECT = 1,
    CTRL_DISCONNECT,
    CTRL_STOP,
    CTRL_COM_PORT,
    CTRL_BAUD_RATE,
    CTRL_SECURE_COMM,
};

// LED states of a flow phase (what SetLedState is asked to show).
enum : uint8_t {
    LED_STATE_CONNECTED = 0,
    LED_STATE_DISCONNECTED = 1,
    LED_STATE_IDLE = 2,
    LED_STATE_WAIT_FINGER = 3,
    LED_STATE_CAPTURED = 4,
    LED_STATE_SUCCESS = 5,
    LED_STATE_FAILURE = 6,
};

enum class FlowIcon { None, Information, Warning, Error, Question };
enum class FlowButtons { Ok, YesNo, OkCancel };
// Button the operator pressed in a message box.
enum class FlowAnswer { Ok, Cancel, Yes, No };

// Date and time as the two (hidden) clock pickers hold them.
using FlowDateTime = ops::DateTime;

// The dialog's bound members. ReadControls fills them from the controls;
// WriteControls puts the value-bound ones back (the data exchange in both
// directions). Control-bound fields (selections, check boxes, pickers) are
// only read; flows change those through the dedicated FlowUi calls.
struct FlowControls {
    // Value-bound: written back by every WriteControls.
    std::string strResult;          // result box IDC_RESULT, lines separated by "\r\n"
    std::string strTemplate;        // template box IDC_TEMPLATE (hex text)
    std::string strUserId = "1";    // edit IDC_USER_ID
    std::string strParamValue;      // edit IDC_PARAM_VALUE
    std::string strModuleSN;        // edit IDC_MODULE_SN, UTF-8
    int nCommMode = 0;              // 0 serial, 1 USB
    int nLanguage = 0;              // 0 Chinese, 1 English
    unsigned nImageWidth = 256;     // raw image file width (IDC_IMAGE_WIDTH)
    unsigned nImageHeight = 360;    // raw image file height (IDC_IMAGE_HEIGHT)
    int nDeviceId = 0;              // destination device id (IDC_DEVICE_ID)
    bool bStretch = false;          // check box IDC_STRETCH

    // Control-bound: read only.
    std::string strPortName;        // text of the selected port entry (serial mode)
    int nBaudIndex = 4;             // selection of IDC_BAUD_RATE, 0 = 9600 .. 7 = 921600, -1 none
    int nFpCountIndex = 1;          // selection of IDC_FP_COUNT: 0 = 500, 1 = 3000
    bool bShowImage = false;        // check box IDC_SHOW_IMAGE
    int nEnrollCountIndex = 2;      // selection of IDC_ENROLL_COUNT: presses - 1
    int nImageType = 0;             // selection of IDC_IMAGE_TYPE: 0 full, 1 quarter
    int nParamType = 0;             // selection of IDC_PARAM_TYPE, -1 none
    int nParamValueIndex = 0;       // selection of IDC_PARAM_VALUE_LIST (baud list), -1 none
    bool bSecureComm = false;       // secure communication (key exchange at Connect)
    FlowDateTime dateTime;          // pickers IDC_RTC_DATE (date) and IDC_RTC_TIME (time)
};

// A file box. Filters use the "Text(*.ext)|*.ext|...||" form.
struct FileDialogSpec {
    std::string strFilter;
    std::string strDefaultExt;   // without the dot; the box adds it to a name typed without one
    std::string strDefaultName;  // empty for none
    bool bOverwritePrompt = false;
};

// The exchange's own warnings ("Failed to open ... port!") go through
// SetProtocolMessageBox (protocol/Packet.h); a UI installs it as well.
class FlowUi {
public:
    virtual ~FlowUi() = default;

    // Data exchange. ReadControls may leave a field unchanged when its text
    // does not parse (after telling the operator); the flow goes on with it.
    virtual void ReadControls(FlowControls& controls) = 0;
    virtual void WriteControls(const FlowControls& controls) = 0;

    // Drains pending UI events; Stop and the progress display run inside it.
    virtual void Pump() = 0;
    // True once the operator closes the dialog (or the CLI is interrupted for
    // good): a running flow ends at its next pump.
    virtual bool IsClosing() const = 0;

    virtual FlowAnswer MessageBox(const std::string& strText, const std::string& strCaption = "",
                                  FlowIcon icon = FlowIcon::None,
                                  FlowButtons buttons = FlowButtons::Ok) = 0;

    // A question before something that cannot be undone. Its default button
    // is No, so that a stray Enter keeps things as they are; true for Yes.
    // A UI that cannot ask answers No.
    virtual bool AskYesNo(const std::string& /*strText*/, const std::string& /*strCaption*/) { return false; }

    // File and folder boxes: false when the operator cancels.
    virtual bool ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath) = 0;
    virtual bool ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath) = 0;
    virtual bool ChooseFolder(const std::string& strTitle, std::string& strPath) = 0;

    // The 39 command controls together (Stop among them).
    virtual void EnableCommandControls(bool bEnable) = 0;
    // One control by id (CTRL_...).
    virtual void EnableControl(int nId, bool bEnable) = 0;

    // Image view: copies the pixels; a null image clears it.
    virtual void SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch) = 0;
    virtual void ClearImage() = 0;

    // Parameter type 3 (baud rate) shows the value list in place of the value
    // edit; the UI also resets the Set/Get Param captions to its language.
    virtual void ShowParamValueList(bool bList) = 0;
    // Selects an entry of the parameter value list (IDC_PARAM_VALUE_LIST).
    virtual void SelectParamValue(int nIndex) = 0;
    // Sets the clock pickers (Get RTC).
    virtual void SetDateTime(const FlowDateTime& dateTime) = 0;

    // The LED phase of a flow, for a UI that wants to mirror it.
    virtual void OnLedState(uint8_t /*byState*/) {}

    // A long transfer moved on (image, firmware, bulk backup or restore),
    // for a UI that shows rate and time left; the result box has already
    // been written with the flow's own progress text, if it has one.
    virtual void OnProgress(const FlowProgress& /*progress*/) {}
};
