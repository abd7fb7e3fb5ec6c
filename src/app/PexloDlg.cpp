#include "PexloDlg.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <quorvane/Discovery.h>

#include "FingerWnd.h"
#include "FolderDlg.h"
#include "PortComboBox.h"
#include "SettingsStore.h"
#include "dialog/Captions.h"
#include "ui_PexloDlg.h"

// The icon lives in this static library; nothing would pull its resource in otherwise.
static void InitResources() { Q_INIT_RESOURCE(quorvane); }

namespace {

QString ToQ(const std::string& str) { return QString::fromStdString(str); }

// Paths cross to the core in the file system's encoding.
std::string PathToCore(const QString& strPath) { return QFile::encodeName(strPath).toStdString(); }
QString PathFromCore(const std::string& strPath) { return QFile::decodeName(QByteArray::fromStdString(strPath)); }

// The flows separate lines with "\r\n"; the text widgets with "\n".
QString ToDisplay(const std::string& str)
{
    QString strText = ToQ(str);
    strText.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return strText;
}

// Turns "a\nb" into "a\r\nb". The input must hold bare "\n" only, as toPlainText gives it; an
// existing "\r\n" would come out as "\r\r\n".
std::string FromDisplay(const QString& strText)
{
    QString str = strText;
    str.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return str.toStdString();
}

// qobject_cast gives null for a null pointer or another class, so a widget that is no button,
// label or group box is left as it is.
void SetCaption(QWidget* pWnd, const QString& strCaption)
{
    if (auto* pButton = qobject_cast<QAbstractButton*>(pWnd))
        pButton->setText(strCaption);
    else if (auto* pLabel = qobject_cast<QLabel*>(pWnd))
        pLabel->setText(strCaption);
    else if (auto* pGroup = qobject_cast<QGroupBox*>(pWnd))
        pGroup->setTitle(strCaption);
}

void SetTextIfChanged(QLineEdit* pEdit, const QString& strText)
{
    // Rewriting an unchanged text would move the caret of an operator typing in it.
    if (pEdit->text() != strText) pEdit->setText(strText);
}

// The comparison works because callers pass text through ToDisplay first: toPlainText separates
// lines with "\n", so a text still holding "\r\n" would differ every time.
void SetTextIfChanged(QPlainTextEdit* pEdit, const QString& strText)
{
    if (pEdit->toPlainText() != strText) pEdit->setPlainText(strText);
}

// "Text(*.a)|*.a|All(*.*)|*.*||" to Qt's name filters.
QStringList ToNameFilters(const std::string& strFilter)
{
    // The parts go in pairs of text and patterns. The sample above splits into six parts: two full
    // pairs, then two empty strings, and the empty text at index 4 ends the loop.
    const QStringList aParts = ToQ(strFilter).split(QLatin1Char('|'));
    QStringList aFilters;
    for (int i = 0; i + 1 < aParts.size(); i += 2) {
        const QString strText = aParts[i];
        if (strText.isEmpty()) break;
        QString strPatterns = aParts[i + 1];
        // Qt separates patterns with spaces, so "Image|*.a;*.b" becomes "Image (*.a *.b)".
        strPatterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        // Qt takes the patterns from the parentheses at the end of the text.
        if (strText.endsWith(QLatin1Char(')')) && strText.contains(QLatin1Char('(') + strPatterns + QLatin1Char(')')))
            aFilters << strText;
        else
            aFilters << strText + QLatin1String(" (") + strPatterns + QLatin1Char(')');
    }
    return aFilters;
}

QList<CPortComboBox::Port> PresentPorts()
{
    QList<CPortComboBox::Port> aPorts;
    for (const quorvane::SerialPortInfo& entry : quorvane::listSerialPorts()) {
        // The path is what the link opens, so it is the entry's text.
        const QString strPath = PathFromCore(entry.path);
        const QString strLabel = ToQ(entry.label);
        aPorts.append({strPath, strLabel == strPath ? QString() : strLabel});
    }
    return aPorts;
}

}  // namespace

// The form object is value-initialised, so its widget pointers are null until setupUi fills them;
// changeEvent relies on that to tell whether there are controls yet.
CPexloDlg::CPexloDlg(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::CPexloDlg>()), m_ctl(*this)
{
    m_pUi->setupUi(this);
    // Only widgets with a controlId can be reached through Control(). If two carried the same id,
    // the one found later would replace the earlier one in the map.
    for (QWidget* pWnd : findChildren<QWidget*>()) {
        const QVariant id = pWnd->property("controlId");
        if (id.isValid()) m_mapControls.insert(id.toInt(), pWnd);
    }
    // The system font may lack the Chinese captions' glyphs.
    QFont fontDialog = font();
    fontDialog.setFamilies({fontDialog.family(), QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("Noto Sans CJK TC"), QStringLiteral("WenQuanYi Micro Hei")});
    // The font change can reach changeEvent at once, so FitToFont may already run here, before
    // m_fontFixed is set. InitControls runs it again with the right font.
    setFont(fontDialog);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The controls keep the size their contents ask for, at any font size or
    // DPI; the window follows them, up to what the screen can show.
    m_pUi->layMain->setSizeConstraint(QLayout::SetFixedSize);
    m_pUi->wndBody->installEventFilter(this);

    // The provider has to be in place before OnInitDialog, because Refresh returns without filling
    // the list when there is none.
    m_pUi->cmbComPort->SetPortProvider(PresentPorts);
    OnInitDialog();
    ConnectHandlers();
}

// The link is released before the members are destroyed, so the form and its widgets still exist
// if the controller calls back into the view.
CPexloDlg::~CPexloDlg() { m_ctl.ReleaseLink(); }

CFingerWnd* CPexloDlg::FingerWnd() const { return m_pUi->wndFinger; }

void CPexloDlg::OnInitDialog()
{
    // Must come before the icon is loaded: the ":/" path is found only once the resource is
    // registered.
    InitResources();
    m_icon = QIcon(QStringLiteral(":/quorvane/quorvane.png"));
    setWindowIcon(m_icon);
    InitControls();
}

void CPexloDlg::InitControls()
{
    Ui::CPexloDlg& ui = *m_pUi;
    m_ctl.ApplyLanguage(LANGUAGE_CHINESE);
    ui.cmbComPort->Refresh();

    m_fontFixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    ui.edtResult->setFont(m_fontFixed);
    ui.edtTemplate->setFont(m_fontFixed);
    // The text boxes are as tall as their minimum and take what the other
    // column leaves over; their own size hints would make the window too tall.
    for (QWidget* pBox : {static_cast<QWidget*>(ui.edtResult), static_cast<QWidget*>(ui.edtTemplate)})
        pBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    ui.cmbComPort->setMinimumContentsLength(14);
    ui.cmbComPort->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    FitToFont();
    if (ui.cmbComPort->count() > 0) ui.cmbComPort->setCurrentIndex(0);

    m_ctl.InitControls();
    CQtSettingsStore store;
    m_ctl.RestoreSettings(store);
    // Once the dialog is up: a box before it would stand alone on the screen.
    if (!store.Usable())
        QTimer::singleShot(0, this, [this] {
            m_ctl.MessageBox(
                SettingsUnusableText(m_ctl.Flows().m_ctl.nLanguage, CQtSettingsStore::FilePath().toStdString()),
                "Quorvane", FlowIcon::Warning);
        });
}

QString CPexloDlg::StartFolder(const std::string& strStartFolder)
{
    const QString strFolder = QString::fromStdString(strStartFolder);
    if (!strFolder.isEmpty() && QFileInfo(strFolder).isDir()) return strFolder;
    return QDir::homePath();
}

// Runs at set-up and again after each font change, so every size is worked out afresh from the
// current fonts.
void CPexloDlg::FitToFont()
{
    Ui::CPexloDlg& ui = *m_pUi;
    const QFontMetrics fm(m_fontFixed);
    // The scroll bar's width is reserved even while the bar is hidden. The 25 characters below are
    // eight groups of three, 24, and one to spare.
    const int nScroll = ui.edtTemplate->verticalScrollBar()->sizeHint().width();
    // Eight "XX " groups per line, as the template dump writes them.
    ui.edtTemplate->setMinimumSize(fm.horizontalAdvance(QString(25, QLatin1Char('0'))) + nScroll + 16,
                                   fm.lineSpacing() * 6 + 12);
    ui.edtResult->setMinimumHeight(fm.lineSpacing() * 5 + 12);
    // Numeric fields sized for their contents, not stretched.
    const QFontMetrics fmDialog(font());
    ui.edtDeviceId->setFixedWidth(fmDialog.horizontalAdvance(QStringLiteral("00000")) + 16);

    // Every captioned control is as wide as its longer caption, so switching
    // the language moves nothing and the window keeps its width.
    QHash<QWidget*, int> mapWidths;
    // Minimums from an earlier font go first. A group box with a layout takes its size hint from
    // its children, so their old minimums could keep it from shrinking.
    for (const CaptionEntry& entry : g_aCaptions)
        if (QWidget* pWnd = Control(entry.nId)) pWnd->setMinimumWidth(0);
    // Noted before the loop, which switches the captions to both languages in turn; the language
    // in use is put back afterwards.
    const int nLanguage = g_bEnglish ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    for (int nEach : {LANGUAGE_CHINESE, LANGUAGE_ENGLISH}) {
        m_ctl.ApplyLanguage(nEach);
        // The map starts each widget at 0 and keeps the larger hint: captions needing 60 and 84
        // pixels give a minimum of 84 in both languages.
        for (const CaptionEntry& entry : g_aCaptions) {
            if (QWidget* pWnd = Control(entry.nId))
                mapWidths[pWnd] = std::max(mapWidths.value(pWnd), pWnd->sizeHint().width());
        }
    }
    m_ctl.ApplyLanguage(nLanguage);
    for (auto it = mapWidths.cbegin(); it != mapWidths.cend(); ++it) it.key()->setMinimumWidth(it.value());
    // Makes the layout take the new minimums now, so that FitToScreen reads the body's new size
    // and not the old one. The direct call also covers a body whose size did not change and so
    // sent no resize event.
    ui.layMain->activate();
    FitToScreen();
}

void CPexloDlg::FitToScreen()
{
    // The client area is the body's size unless that would run off the
    // screen; then the body scrolls.
    const QSize sizeBody = m_pUi->wndBody->size();
    const QScreen* pScreen = screen();
    if (!pScreen) return;
    // Before the window has a frame both sizes are equal and the difference is 0, which selects
    // the estimate below.
    QSize sizeFrame = frameGeometry().size() - size();
    if (sizeFrame.height() <= 0) {
        // Not framed yet: room for a title bar and borders of the usual size.
        const int nBorder = std::max(4, style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, this));
        const int nTitle = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this),
                                    2 * fontMetrics().height());
        sizeFrame = QSize(2 * nBorder, nTitle + 2 * nBorder);
    }
    const QSize sizeMax = pScreen->availableGeometry().size() - sizeFrame;
    const int nBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    int nWidth = sizeBody.width();
    int nHeight = sizeBody.height();
    // A scroll bar takes room from the other direction. With a body of 600 x 900, room for 1000 x
    // 700 and a bar of 16, the window becomes 616 x 700. If the room were only 610 wide, the width
    // would be cut to 610 and the height, 716 with the second bar, held at 700.
    if (nHeight > sizeMax.height()) {
        nHeight = sizeMax.height();
        nWidth += nBar;
    }
    if (nWidth > sizeMax.width()) {
        nWidth = sizeMax.width();
        nHeight = std::min(nHeight + nBar, sizeMax.height());
    }
    // A fixed size also keeps the operator from resizing the window; it changes only through this
    // method.
    setFixedSize(nWidth, nHeight);
}

bool CPexloDlg::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    // The layout resizes the body by itself, and this is how the window learns of it. The event is
    // only observed: the base class's answer is returned, so the body still gets it.
    if (pWatched == m_pUi->wndBody && pEvent->type() == QEvent::Resize) FitToScreen();
    return QDialog::eventFilter(pWatched, pEvent);
}

void CPexloDlg::changeEvent(QEvent* pEvent)
{
    QDialog::changeEvent(pEvent);
    // Before the controls exist there is nothing to fit.
    if (pEvent->type() == QEvent::FontChange && m_pUi->wndBody) FitToFont();
}

void CPexloDlg::moveEvent(QMoveEvent* pEvent)
{
    QDialog::moveEvent(pEvent);
    // The real frame is known once the window is placed, and another screen
    // may have room for more, or less.
    FitToScreen();
}

void CPexloDlg::ConnectHandlers()
{
    for (auto it = m_mapControls.cbegin(); it != m_mapControls.cend(); ++it) {
        // Copied into the handlers by value, since the iterator is gone by the time they run.
        // Check boxes and radio buttons are abstract buttons too, so they also arrive at OnClick;
        // widgets of other kinds get no handler.
        const int nId = it.key();
        if (auto* pButton = qobject_cast<QAbstractButton*>(it.value()))
            connect(pButton, &QAbstractButton::clicked, this, [this, nId] { m_ctl.OnClick(nId); });
        // activated: the operator's choice only, not the list being filled.
        else if (auto* pList = qobject_cast<QComboBox*>(it.value()))
            connect(pList, &QComboBox::activated, this, [this, nId] { m_ctl.OnSelChange(nId); });
    }
}

// Esc, the close button and CloseView all end here. When the controller refuses, returning without
// calling the base class keeps the dialog open.
void CPexloDlg::done(int nResult)
{
    if (!m_ctl.OnCloseRequest()) return;
    // Settings are saved only once closing is agreed. The store is local, so its file is written
    // when this method returns.
    CQtSettingsStore store;
    m_ctl.SaveSettings(store);
    QDialog::done(nResult);
}

void CPexloDlg::SelectPort(const QString& strPath) { m_pUi->cmbComPort->SelectPort(strPath); }

// ---------------------------------------------------------------- DialogView

std::string CPexloDlg::ControlText(int nId) const
{
    // An unknown id gives a null widget, all the casts fail and the result is empty. Only the
    // multi-line boxes return "\r\n" line ends.
    QWidget* pWnd = Control(nId);
    if (auto* pBox = qobject_cast<QPlainTextEdit*>(pWnd)) return FromDisplay(pBox->toPlainText());
    if (auto* pEdit = qobject_cast<QLineEdit*>(pWnd)) return pEdit->text().toStdString();
    if (auto* pList = qobject_cast<QComboBox*>(pWnd)) return pList->currentText().toStdString();
    if (auto* pButton = qobject_cast<QAbstractButton*>(pWnd)) return pButton->text().toStdString();
    if (auto* pLabel = qobject_cast<QLabel*>(pWnd)) return pLabel->text().toStdString();
    if (auto* pGroup = qobject_cast<QGroupBox*>(pWnd)) return pGroup->title().toStdString();
    return std::string();
}

void CPexloDlg::SetControlText(int nId, const std::string& strText)
{
    // A combo box ends up in SetCaption, which leaves it alone; its entry is chosen with
    // SetSelection or SelectText.
    QWidget* pWnd = Control(nId);
    if (auto* pBox = qobject_cast<QPlainTextEdit*>(pWnd))
        SetTextIfChanged(pBox, ToDisplay(strText));
    else if (auto* pEdit = qobject_cast<QLineEdit*>(pWnd))
        SetTextIfChanged(pEdit, ToQ(strText));
    else if (pWnd)
        SetCaption(pWnd, ToQ(strText));
}

bool CPexloDlg::IsChecked(int nId) const
{
    // An unknown id, or a control that is no button, reads as unchecked.
    auto* pButton = qobject_cast<QAbstractButton*>(Control(nId));
    return pButton && pButton->isChecked();
}

void CPexloDlg::SetChecked(int nId, bool bChecked)
{
    // setChecked does not emit clicked, so a change made by the controller does not come back to
    // it as OnClick.
    if (auto* pButton = qobject_cast<QAbstractButton*>(Control(nId))) pButton->setChecked(bChecked);
}

int CPexloDlg::Selection(int nId) const
{
    auto* pList = qobject_cast<QComboBox*>(Control(nId));
    // -1 is also Qt's index for no selection, so callers cannot tell an empty choice from an
    // unknown id.
    return pList ? pList->currentIndex() : -1;
}

void CPexloDlg::SetSelection(int nId, int nIndex)
{
    // setCurrentIndex does not emit activated, so this does not lead to OnSelChange.
    if (auto* pList = qobject_cast<QComboBox*>(Control(nId))) pList->setCurrentIndex(nIndex);
}

bool CPexloDlg::SelectText(int nId, const std::string& strText)
{
    auto* pList = qobject_cast<QComboBox*>(Control(nId));
    // A text not in the list changes nothing and returns false. The port box therefore never adds
    // an entry on this path, though its SelectPort could.
    if (!pList || pList->findText(ToQ(strText)) < 0) return false;
    if (auto* pPorts = qobject_cast<CPortComboBox*>(pList))
        pPorts->SelectPort(ToQ(strText));
    else
        pList->setCurrentIndex(pList->findText(ToQ(strText)));
    return true;
}

void CPexloDlg::AddItem(int nId, const std::string& strText)
{
    if (auto* pList = qobject_cast<QComboBox*>(Control(nId))) pList->addItem(ToQ(strText));
}

void CPexloDlg::EnableControl(int nId, bool bEnable)
{
    if (QWidget* pWnd = Control(nId)) pWnd->setEnabled(bEnable);
}

void CPexloDlg::ShowControl(int nId, bool bShow)
{
    if (QWidget* pWnd = Control(nId)) pWnd->setVisible(bShow);
}

void CPexloDlg::FocusControl(int nId)
{
    if (QWidget* pWnd = Control(nId)) pWnd->setFocus();
}

// The entry's text is the bare path even when the open list draws a description beside it. A typed
// path may carry stray blanks, hence the trimming.
std::string CPexloDlg::PortPath() const { return PathToCore(m_pUi->cmbComPort->currentText().trimmed()); }

void CPexloDlg::ReadDateTime(FlowDateTime& dt) const
{
    const QDate date = m_pUi->dateRtc->date();
    const QTime time = m_pUi->timeRtc->time();
    dt.nYear = date.year();
    dt.nMonth = date.month();
    dt.nDay = date.day();
    dt.nHour = time.hour();
    dt.nMinute = time.minute();
    dt.nSecond = time.second();
}

void CPexloDlg::SetDateTime(const FlowDateTime& dt)
{
    // Date and time are checked separately: 30 February leaves the date field as it was, while a
    // valid time is still set.
    const QDate date(dt.nYear, dt.nMonth, dt.nDay);
    if (date.isValid()) m_pUi->dateRtc->setDate(date);
    const QTime time(dt.nHour, dt.nMinute, dt.nSecond);
    if (time.isValid()) m_pUi->timeRtc->setTime(time);
}

void CPexloDlg::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    m_pUi->wndFinger->SetImage(pbyPixels, nWidth, nHeight, bStretch);
}

void CPexloDlg::ClearImage() { m_pUi->wndFinger->ClearImage(); }

// Handles the events waiting now and returns. User input is among them, so a click handler can run
// before the caller gets control back.
void CPexloDlg::Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// Goes through done, so the controller can still refuse and the settings are saved.
void CPexloDlg::CloseView() { done(QDialog::Rejected); }

FlowAnswer CPexloDlg::MessageBox(const std::string& strText, const std::string& strCaption,
                                 FlowIcon icon, FlowButtons buttons)
{
    QMessageBox box(this);
    box.setWindowTitle(strCaption.empty() ? QStringLiteral("Quorvane") : ToQ(strCaption));
    box.setText(ToQ(strText));
    switch (icon) {
    case FlowIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case FlowIcon::Information: box.setIcon(QMessageBox::Information); break;
    case FlowIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case FlowIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case FlowIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    switch (buttons) {
    case FlowButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
    case FlowButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case FlowButtons::OkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    }
    // Ok has no case of its own: it takes the default and reaches the last return.
    switch (box.exec()) {
    case QMessageBox::Yes: return FlowAnswer::Yes;
    case QMessageBox::No: return FlowAnswer::No;
    case QMessageBox::Cancel: return FlowAnswer::Cancel;
    default: break;
    }
    // A box closed with Esc counts as its negative answer.
    if (buttons == FlowButtons::YesNo && box.clickedButton() == nullptr) return FlowAnswer::No;
    return FlowAnswer::Ok;
}

bool CPexloDlg::AskYesNo(const std::string& strText, const std::string& strCaption)
{
    QMessageBox box(this);
    box.setWindowTitle(strCaption.empty() ? QStringLiteral("Quorvane") : ToQ(strCaption));
    box.setText(ToQ(strText));
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter and Esc both mean No here, so agreeing takes a deliberate choice. MessageBox with
    // YesNo leaves the default button to Qt.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool CPexloDlg::ChooseFile(bool bSave, const FileDialogSpec& spec, const std::string& strStartFolder,
                           std::string& strPath, std::string& strFolder)
{
    QFileDialog dlg(this);
    dlg.setAcceptMode(bSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(bSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dlg.setNameFilters(ToNameFilters(spec.strFilter));
    if (bSave) dlg.setOption(QFileDialog::DontConfirmOverwrite, !spec.bOverwritePrompt);
    if (!spec.strDefaultExt.empty()) dlg.setDefaultSuffix(ToQ(spec.strDefaultExt));
    dlg.setDirectory(StartFolder(strStartFolder));
    if (!spec.strDefaultName.empty()) dlg.selectFile(ToQ(spec.strDefaultName));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    const QString strChosen = dlg.selectedFiles().first();
    strFolder = QFileInfo(strChosen).absolutePath().toStdString();
    strPath = PathToCore(strChosen);
    return true;
}

bool CPexloDlg::ChooseFolder(const std::string& strTitle, const std::string& strStartFolder, std::string& strPath,
                             std::string& strFolder)
{
    CFolderDialog dlg(ToQ(strTitle), StartFolder(strStartFolder), this);
    if (dlg.DoModal() != 1) return false;
    strFolder = dlg.GetFolderPath().toStdString();
    strPath = PathToCore(dlg.GetFolderPath());
    return true;
}
