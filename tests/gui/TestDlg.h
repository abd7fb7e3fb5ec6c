// The dialog with its boxes scripted: message boxes are recorded and answered
// from a queue, file and folder boxes take their answers from queues.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "PexloDlg.h"

class CTestDlg : public CPexloDlg {
public:
    std::vector<std::string> boxes;
    std::deque<FlowAnswer> answers;
    std::deque<std::optional<std::string>> openFiles;
    std::deque<std::optional<std::string>> saveFiles;
    std::deque<std::optional<std::string>> folders;
    // The real file and folder boxes instead of the queues.
    bool bRealBoxes = false;

    FlowAnswer MessageBox(const std::string& strText, const std::string& = "", FlowIcon = FlowIcon::None,
                          FlowButtons buttons = FlowButtons::Ok) override
    {
        boxes.push_back(strText);
        if (!answers.empty()) {
            const FlowAnswer answer = answers.front();
            answers.pop_front();
            return answer;
        }
        return buttons == FlowButtons::YesNo ? FlowAnswer::Yes : FlowAnswer::Ok;
    }
    bool ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder, std::string& strPath,
                    std::string& strFolder) override
    {
        if (bRealBoxes) return CPexloDlg::ChooseFile(bSave, spec, strStartFolder, strPath, strFolder);
        return Take(bSave ? saveFiles : openFiles, strPath);
    }
    bool ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                      std::string& strFolder) override
    {
        if (bRealBoxes) return CPexloDlg::ChooseFolder(strTitle, strStartFolder, strPath, strFolder);
        return Take(folders, strPath);
    }

    template <class T>
    T* Get(int nId) const
    {
        T* p = qobject_cast<T*>(Control(nId));
        if (!p) qFatal("control %d missing or of another kind", nId);
        return p;
    }
    QString Result() const { return Get<QPlainTextEdit>(1129)->toPlainText(); }
    void Type(int nId, const QString& strText) { Get<QLineEdit>(nId)->setText(strText); }
    void Click(int nId) { QTest::mouseClick(Get<QAbstractButton>(nId), Qt::LeftButton); }
    std::string LastBox() const { return boxes.empty() ? std::string() : boxes.back(); }

private:
    static bool Take(std::deque<std::optional<std::string>>& queue, std::string& strPath)
    {
        if (queue.empty()) return false;
        const std::optional<std::string> answer = queue.front();
        queue.pop_front();
        if (!answer) return false;
        strPath = *answer;
        return true;
    }
};
