#include <chrono>
#include <cstdio>
#include <thread>

#include <quorvane/Files.h>
#include <quorvane/Texts.h>

#include "Cli.h"

using quorvane::Text;
using quorvane::text;

namespace {

// A 1:N match that ran or failed: the result's text, and into the report its
// figures and code; how it ends.
Outcome SearchOutcome(const quorvane::MatchAttempt& m, CliReport& report, std::string& strText)
{
    report.nResult = m.result;
    if (!m.compared) {
        strText = quorvane::resultText(m.result);
        return m.result ? Outcome::Failed : Outcome::Success;
    }
    report.Set("match_ms", m.time.count());
    if (m.result == 0) {
        strText = quorvane::matchText(m.slot, m.learn, m.time);
        report.Set("id", m.slot);
        report.Set("learn", m.learn);
        return Outcome::Success;
    }
    strText = quorvane::noMatchText(m.result, m.time);
    return Outcome::Failed;
}

// A 1:1 match that ran, for nSlot.
Outcome VerifyOutcome(const quorvane::MatchAttempt& m, int nSlot, CliReport& report, std::string& strText)
{
    report.nResult = m.result;
    report.Set("match_ms", m.time.count());
    if (m.result == 0) {
        report.Set("learn", m.learn);
        strText = quorvane::matchText(nSlot, m.learn, m.time);
        return Outcome::Success;
    }
    strText = quorvane::resultText(m.result);
    return Outcome::Failed;
}

// --timeout for every finger wait; a wait that runs out says so in the report.
quorvane::FingerWait WaitFor(const Options& opt)
{
    quorvane::FingerWait w;
    w.timeout = std::chrono::milliseconds(opt.nTimeoutMs);
    return w;
}

template <class F>
auto Timed(JsonObject& json, F&& f)
{
    try {
        return f();
    } catch (const quorvane::Error& e) {
        if (e.kind() == quorvane::ErrorKind::Timeout) json.Add("timed_out", true);
        throw;
    }
}

}  // namespace

void Cli::EndSearch()
{
    const quorvane::MatchAttempt m = Mod().lastMatch();
    if (!m.compared) return;
    m_rep.status = SearchOutcome(m, m_rep, m_strResult);
}

int Cli::Enroll(const std::vector<std::string>& a)
{
    if (a.size() < 2) return Usage("enroll ID [--count N] | enroll ID --image FILE...");
    int nSlot = 0;
    if (!CheckId(a[1], &nSlot)) return m_nBadInputExit;
    long long nCount = 3;
    std::vector<std::string> images;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--count" && i + 1 < a.size()) {
            if (!quorvane::parseDecimal(a[++i], 1, 10, &nCount)) return Usage("--count takes 1 to 10");
        } else if (a[i] == "--image") {
            while (i + 1 < a.size() && a[i + 1].compare(0, 2, "--") != 0) images.push_back(a[++i]);
        } else {
            return Usage("enroll: unexpected argument " + a[i]);
        }
    }
    if (!images.empty()) {
        if (images.size() > 10) return Usage("enroll takes 1 to 10 images");
        for (const auto& f : images)
            if (!CheckImageFile(f, quorvane::limits().enrollImagePixels, false)) return m_nBadInputExit;
        nCount = static_cast<long long>(images.size());
    }
    if (int n = Connect()) return n;
    if (!images.empty()) {
        std::vector<quorvane::Image> pictures(images.size());
        for (size_t i = 0; i < images.size(); ++i) {
            if (!ReadImageFile(images[i], quorvane::limits().enrollImagePixels, false, pictures[i])) {
                // The dialog ends quietly when a file box's file will not load.
                m_rep.status = Outcome::None;
                m_rep.strFlow = "enroll_from_image";
                m_rep.texts.clear();
                m_rep.Set("id", nSlot);
                return Finish(m_rep);
            }
        }
        // Sending images is no finger wait: only closing the program stops it.
        m_nStopAt = 2;
        Op(
            "enroll_from_image",
            [&] {
                m_rep.Set("id", nSlot);
                Mod().enrollFromImages(nSlot, pictures);
                return quorvane::enrolledText(nSlot);
            },
            text(Text::Canceled));
        return Finish(m_rep);
    }
    bool bFirst = true;
    const bool bOk = Op(
        "enroll",
        [&] {
            m_rep.Set("id", nSlot);
            Timed(m_json, [&] {
                Mod().enroll(
                    nSlot, static_cast<int>(nCount),
                    [&](quorvane::EnrollStep step, int, int, const std::string&) {
                        // A finger still down is waited out until the program closes, as in the dialog.
                        m_nStopAt = step == quorvane::EnrollStep::LiftFinger ? 2 : 1;
                        if (bFirst) FingerLed(true);
                        bFirst = false;
                    },
                    WaitFor(m_opt));
            });
            return quorvane::enrolledText(nSlot);
        },
        text(Text::Canceled));
    if (!bOk && m_rep.status == Outcome::Failed && Mod().enrollWaitFailed())
        m_strResult = text(Text::EnrollWaitFailed);
    m_nStopAt = 1;
    FingerLed(false);
    return Finish(m_rep);
}

bool Cli::ReadImageFile(const std::string& strPath, int nCapacity, bool bRaw, quorvane::Image& image)
{
    const bool bRawFile = bRaw && strPath.size() >= 4 && strPath.compare(strPath.size() - 4, 4, ".raw") == 0;
    try {
        image = bRawFile ? quorvane::readRawImageFile(strPath, static_cast<int>(m_nRawWidth), static_cast<int>(m_nRawHeight))
                         : quorvane::readImageFile(strPath, nCapacity);
        return true;
    } catch (const quorvane::Error& e) {
        m_rep = CliReport();
        m_rep.SetText("file", strPath);
        // The dialog's raw-file boxes carry a caption.
        EndWithMessage("open_image", e.kind() == quorvane::ErrorKind::BadInput ? Outcome::BadInput : Outcome::Failed,
                       e.text(), bRawFile ? text(Text::LoadImageCaption) : "");
        return false;
    }
}

int Cli::Identify(const std::vector<std::string>& a)
{
    bool bRepeat = false;
    std::string strTemplate, strImage, strRaw;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--repeat") bRepeat = true;
        else if (a[i] == "--template" && i + 1 < a.size()) strTemplate = a[++i];
        else if (a[i] == "--image" && i + 1 < a.size()) strImage = a[++i];
        else if (a[i] == "--raw-size" && i + 1 < a.size()) strRaw = a[++i];
        else return Usage("identify: unexpected argument " + a[i]);
    }
    if (!strTemplate.empty()) {
        if (!CheckTemplateFile(strTemplate)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        std::vector<uint8_t> templ;
        if (!ReadTemplateFile(strTemplate, templ)) return Finish(m_rep);
        Op("identify_template", [&] {
            Mod().identifyTemplate(templ);
            return std::string();
        });
        EndSearch();
        return Finish(m_rep);
    }
    if (!strImage.empty()) {
        if (!strRaw.empty()) {
            unsigned w = 0, h = 0;
            char x = 0;
            if (std::sscanf(strRaw.c_str(), "%u%c%u", &w, &x, &h) != 3 || x != 'x' || !w || !h || w > 4096 ||
                h > 4096)
                return Usage("--raw-size takes WxH, for example 256x360");
            m_nRawWidth = w;
            m_nRawHeight = h;
        }
        if (!CheckImageFile(strImage, quorvane::limits().imagePixels, true)) return m_nBadInputExit;
        if (int n = Connect()) return n;
        quorvane::Image image;
        if (!ReadImageFile(strImage, quorvane::limits().imagePixels, true, image)) return Finish(m_rep);
        Op("identify_image", [&] {
            Mod().identifyImage(image);
            return std::string();
        });
        EndSearch();
        return Finish(m_rep);
    }

    if (int n = Connect()) return n;
    // Rounds until Stop; one round unless --repeat: the first finished round
    // stops the next wait the way Stop does.
    bool bRoundDone = false;
    m_rep = CliReport();
    m_rep.strFlow = "identify";
    std::string& strResult = m_strResult;
    strResult.clear();
    long long nTries = 0, nMatches = 0;
    quorvane::Module& mod = Mod();
    mod.setStopCheck([&] { return InterruptCount() > 0 || bRoundDone; });
    std::string strRound;
    for (;;) {
        quorvane::MatchAttempt m;
        try {
            Timed(m_json, [&] { mod.identify(WaitFor(m_opt)); });
            m = mod.lastMatch();
        } catch (const quorvane::Error& e) {
            m = mod.lastMatch();
            if (e.kind() == quorvane::ErrorKind::Cancelled) {
                strResult = text(Text::WaitCanceled);
                m_rep.status = Outcome::Canceled;
                break;
            }
            if (!m.compared) {
                strResult = e.text();
                // The finger wait itself failed, or the link did: the end.
                if (!m.result || m.result == quorvane::result::CommFail) {
                    m_rep.status = Outcome::Failed;
                    m_rep.nResult = e.code();
                    break;
                }
                // Deliberately without looking for Stop, as the module needs the finger gone.
                if (InterruptCount() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                continue;
            }
        }
        ++nTries;
        if (SearchOutcome(m, m_rep, strResult) == Outcome::Success) ++nMatches;
        m_rep.Set("tries", nTries);
        m_rep.Set("matches", nMatches);
        strRound = strResult;
        if (!bRepeat) {
            bRoundDone = true;
            continue;
        }
        if (m_opt.bJson) {
            JsonObject o;
            if (m_out.Prefixed()) o.Add("port", m_out.Port());
            o.Add("ok", m.result == 0);
            o.Add("result", m.result);
            o.Add("text", CrlfToLf(strResult));
            for (const auto& v : m_rep.values) o.Add(v.first, v.second);
            m_out.Json(o);
        } else {
            m_out.Out(CrlfToLf(strResult));
        }
    }
    FingerLed(false);
    if (!bRepeat && nTries > 0) {
        for (const auto& v : m_rep.values) m_json.Add(v.first, v.second);
        const int nResult = m_rep.nResult;
        return Emit(nResult == 0, nResult, strRound, nResult == 0 ? EXIT_OK : EXIT_FAILED);
    }
    if (bRepeat && m_rep.status == Outcome::Canceled) {
        m_json.Add("tries", nTries);
        m_json.Add("matches", nMatches);
        return Emit(true, 0, strResult, EXIT_OK);
    }
    return Finish(m_rep);
}

int Cli::VerifyTemplate(const std::vector<std::string>& a)
{
    if (a.size() != 2) return Usage("verify-template FILE.fpt");
    if (!CheckTemplateFile(a[1])) return m_nBadInputExit;
    if (int n = Connect()) return n;
    std::vector<uint8_t> templ;
    if (!ReadTemplateFile(a[1], templ)) return Finish(m_rep);
    Op(
        "verify_down_template",
        [&] {
            Timed(m_json, [&] { Mod().verifyFingerWithTemplate(templ, WaitFor(m_opt)); });
            return std::string(text(Text::TemplateVerified));
        },
        text(Text::TemplateWaitCanceled));
    const quorvane::MatchAttempt m = Mod().lastMatch();
    if (m.compared && m.result) {
        m_strResult = quorvane::resultText(m.result);
        m_rep.status = Outcome::Failed;
        m_rep.nResult = m.result;
    }
    FingerLed(false);
    return Finish(m_rep);
}

int Cli::ImageCapture(const std::vector<std::string>& a)
{
    std::string strOut;
    bool bQuarter = false;
    if (a.size() < 2 || a[1] != "capture") return Usage("image capture [--quarter] -o FILE.bmp");
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--quarter") bQuarter = true;
        else if (a[i] == "-o" && i + 1 < a.size()) strOut = a[++i];
        else return Usage("image capture [--quarter] -o FILE.bmp");
    }
    if (strOut.empty()) return Usage("image capture needs -o FILE.bmp");
    if (!CheckOutputFile(strOut, false, "save_image")) return Finish(m_rep);
    if (int n = Connect()) return n;
    // The dialog gives the LED a moment before the first look at the sensor.
    Mod().setFingerWaitCallback([this](bool bWaiting) {
        FingerLed(bWaiting);
        if (bWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    quorvane::Image image;
    const bool bOk = Op(
        "up_image",
        [&] {
            image = Timed(m_json, [&] {
                return Mod().captureImage(bQuarter ? quorvane::ImageKind::Quarter : quorvane::ImageKind::Full,
                                          WaitFor(m_opt));
            });
            m_rep.Set("width", image.width);
            m_rep.Set("height", image.height);
            return std::string(text(Text::ImageUploaded));
        },
        text(Text::WaitCanceled));
    Mod().setFingerWaitCallback([this](bool bWaiting) { FingerLed(bWaiting); });
    FingerLed(false);
    if (!bOk) return Finish(m_rep);
    m_json.Add("file", strOut);
    m_rep = CliReport();
    m_rep.SetText("file", strOut);
    try {
        quorvane::writeImageFile(strOut, image);
        EndWithMessage("save_image", Outcome::Success, text(Text::ImageSaved));
    } catch (const quorvane::Error& e) {
        // The capture's success is not the command's: the result is the failed save.
        EndWithMessage("save_image", Outcome::Failed, e.text());
        m_strResult = e.text();
    }
    return Finish(m_rep);
}

int Cli::Verify(int nSlot)
{
    const bool bOk = Op(
        "verify",
        [&] {
            m_rep.Set("id", nSlot);
            Timed(m_json, [&] { Mod().verify(nSlot, WaitFor(m_opt)); });
            return std::string();
        },
        text(Text::WaitCanceled));
    const quorvane::MatchAttempt m = Mod().lastMatch();
    if (bOk || m.compared) m_rep.status = VerifyOutcome(m, nSlot, m_rep, m_strResult);
    FingerLed(false);
    return Finish(m_rep);
}

int Cli::Finger()
{
    FingerLed(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool bPresent = false;
    const bool bOk = Op("is_press_finger", [&] {
        bPresent = Mod().fingerPresent();
        return quorvane::fingerText(bPresent);
    });
    // Off once for the look, and again for the answer, as the dialog's
    // captured and idle states each send it: the wire stays the same.
    FingerLed(false);
    if (bOk) {
        m_rep.Set("finger", bPresent);
        FingerLed(false);
    }
    return Finish(m_rep);
}
