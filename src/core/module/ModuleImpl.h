// What a Module holds, and the pieces its sources share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "module/Ops.h"
#include "protocol/Communication.h"
#include "quorvane/Module.h"

namespace quorvane {

class QUORVANE_LOCAL Module::Impl : private IProtocolWindow {
public:
    explicit Impl(MessageCallback messages = {});
    ~Impl() override;

    CCommunication comm;
    OpenOptions options;
    bool bOpen = false;
    bool bSecure = false;
    // Raised by cancel(); also the link's own stop, so it ends a wait under way.
    std::atomic<bool> bCancel{false};
    // What the link had to say since the operation began, one line each; a
    // library prints nothing, so this goes into the Error or nowhere.
    std::string strMessages;
    std::function<bool()> stopCheck;
    // The size of the templates this module gave us (0: none seen yet).
    int nTemplateSize = 0;
    // The last match of the running operation as the module answered it,
    // match time of a failed comparison included (the dialog shows it).
    ops::Match lastMatch;
    // Told true before a finger wait and false once a finger is captured:
    // for a tool that lights the module's LED as the dialog does.
    std::function<void(bool bWaiting)> fingerLed;
    // The last enrollment failed in a finger wait (capture or lift), not in
    // the module's processing: the dialog says so in its own words.
    bool bEnrollWaitFailed = false;

    // A duplication check a restore could not set back (no answer): the
    // next operation sets it back first.
    bool bDupCheckOwed = false;
    uint32_t dwDupCheckOwed = 0;

    // Progress of the transfer under way goes here while set.
    ProgressCallback progress;
    // And every transfer's, with its figures, here.
    ProgressObserver observer;
    // The line's rate for the figures; 0 on a USB drive.
    unsigned LineBaud() const { return options.transport == Transport::Serial ? options.baud : 0; }
    // A backup's or restore's slot count to the observer.
    void ReportBulk(ProgressKind kind, long long nDone, long long nTotal, long long nDoneBytes, long long nTotalBytes,
                    long long nWireDone, long long nWireLeft);

    // Throws unless the link is open.
    void RequireOpen() const;
    // Every operation starts uncancelled.
    void Begin();
    // Throws Cancelled when cancel() or the stop check asked for it.
    void CheckCancel();
    // After a link failure: true when cancel() cut the wait short. The
    // cancel is then spent and the line cleared for the next operation.
    bool CancelledWait();
    // Throws BadInput unless 1 <= nSlot <= capacity.
    void CheckSlot(int nSlot) const;
    // Throws for a result other than 0: Link for the link's own failure (Cancelled
    // when cancel() caused it), Module otherwise.
    static void Check(int nResult);
    // Throws when the slot is not as wanted, with the dialog's texts.
    void RequireSlot(int nSlot, bool bMustBeEmpty);
    // Waits for a finger on the sensor and captures it; bEndOnNotAuthorized as the dialog's flows.
    void CaptureFinger(bool bEndOnNotAuthorized, std::chrono::milliseconds timeout = {});
    // nTemplateSize from a template of the module's store, when it holds one.
    void LearnTemplateSize();
    // Stores RAM buffer 0 into nSlot; a duplicate is named in the error.
    void Store(int nSlot);
    // Throws for a failed store, naming a duplicate.
    static void CheckStored(int nResult, int nDupId);
    // "the module on /dev/ttyUSB0", for messages in the caller's terms.
    std::string Where() const;

private:
    void OnProtocolMessage(unsigned nMsg, int wParam, int lParam) override;
};

[[noreturn]] void Throw(ErrorKind kind, int nCode, const std::string& strText);
// strMessage is what(): what happened in the caller's terms; strText the dialog's words.
[[noreturn]] void Throw(ErrorKind kind, int nCode, const std::string& strText, const std::string& strMessage);
// The Impl of a Module that has one; a moved-from Module throws as a closed one.
Module::Impl& Live(const std::unique_ptr<Module::Impl>& impl);
[[noreturn]] void ThrowBadInput(const std::string& strText);

}  // namespace quorvane
