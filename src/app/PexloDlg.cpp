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
#include <algorithm>

#include "Captions.h"
#include "FingerWnd.h"
#include "FolderDlg.h"
#include "PortComboBox.h"
#include "SettingsStore.h"
#include "protocol/Packet.h"
#include "serial/PortList.h"
#include "ui_PexloDlg.h"

const int g_anCommandControls[COMMAND_CONTROL_COUNT] = {
    1160, 1161, 1164, 1165, 1166, 1167, 1170, 1171, 1173, 1174, 1181, 1179, 1180,
    1177, 1175, 1176, 1182, 1178, 1172, 1169, 1142, 1183, 1185, 1186, 1095, 1094,
    1093, 1132, 1133, 1184, 1211, 1190, 1004, 1212, 1191, 1216, 1218, 1215, 1217,
};

// The icon lives in this static library; nothing would pull its resource in otherwise.
static void InitResources() { Q_INIT_RESOURCE(quorvane); }

namespace {

const char* const BAUD_TEXTS[] = {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"};
const char* const PARAM_TYPES[] = {"Device ID", "Security Level", "Duplication Check", "Baudrate", "Auto Learn"};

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

std::string FromDisplay(const QString& strText)
{
    QString str = strText;
    str.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return str.toStdString();
}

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

void SetTextIfChanged(QPlainTextEdit* pEdit, const QString& strText)
{
    if (pEdit->toPlainText() != strText) pEdit->setPlainText(strText);
}

// A decimal number as typed into a numeric edit: blanks around it, a sign for
// signed fields; anything else, or a value out of range, does not parse.
bool ParseDecimal(const QString& strText, bool bSigned, long long* pnValue)
{
    const QString str = strText.trimmed();
    if (str.isEmpty()) return false;
    int i = 0;
    bool bNegative = false;
    if (str[0] == QLatin1Char('+') || str[0] == QLatin1Char('-')) {
        if (!bSigned) return false;
        bNegative = str[0] == QLatin1Char('-');
        i = 1;
    }
    if (i >= str.size()) return false;
    long long nValue = 0;
    const long long nLimit = bSigned ? (bNegative ? 2147483648LL : 2147483647LL) : 4294967295LL;
    for (; i < str.size(); ++i) {
        const QChar ch = str[i];
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) return false;
        nValue = nValue * 10 + (ch.unicode() - '0');
        if (nValue > nLimit) return false;
    }
    *pnValue = bNegative ? -nValue : nValue;
    return true;
}

// "Text(*.a)|*.a|All(*.*)|*.*||" to Qt's name filters.
QStringList ToNameFilters(const std::string& strFilter)
{
    const QStringList aParts = ToQ(strFilter).split(QLatin1Char('|'));
    QStringList aFilters;
    for (int i = 0; i + 1 < aParts.size(); i += 2) {
        const QString strText = aParts[i];
        if (strText.isEmpty()) break;
        QString strPatterns = aParts[i + 1];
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
    for (const PortEntry& entry : ListSerialPorts()) {
        // The path is what the link opens, so it is the entry's text.
        const QString strPath = PathFromCore(entry.strPath);
        const QString strLabel = ToQ(entry.strLabel);
        aPorts.append({strPath, strLabel == strPath ? QString() : strLabel});
    }
    return aPorts;
}

}  // namespace

CPexloDlg::CPexloDlg(QWidget* pParent)
    : QDialog(pParent), m_pUi(std::make_unique<Ui::CPexloDlg>()), m_flows(*this)
{
    m_pUi->setupUi(this);
    for (QWidget* pWnd : findChildren<QWidget*>()) {
        const QVariant id = pWnd->property("controlId");
        if (id.isValid()) m_mapControls.insert(id.toInt(), pWnd);
    }
    // The system font may lack the Chinese captions' glyphs.
    QFont fontDialog = font();
    fontDialog.setFamilies({fontDialog.family(), QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("Noto Sans CJK TC"), QStringLiteral("WenQuanYi Micro Hei")});
    setFont(fontDialog);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The controls keep the size their contents ask for, at any font size or
    // DPI; the window follows them, up to what the screen can show.
    m_pUi->layMain->setSizeConstraint(QLayout::SetFixedSize);
    m_pUi->wndBody->installEventFilter(this);

    m_pUi->cmbComPort->SetPortProvider(PresentPorts);
    SetProtocolMessageBox([this](const std::string& strText, const std::string& strCaption) {
        MessageBox(strText, strCaption, FlowIcon::Warning);
    });
    OnInitDialog();
    ConnectHandlers();
}

CPexloDlg::~CPexloDlg()
{
    SetProtocolMessageBox(nullptr);
    ReleaseLink();
}

CFingerWnd* CPexloDlg::FingerWnd() const { return m_pUi->wndFinger; }

void CPexloDlg::OnInitDialog()
{
    InitResources();
    m_hIcon = QIcon(QStringLiteral(":/quorvane/quorvane.png"));
    setWindowIcon(m_hIcon);
    InitControls();
}

void CPexloDlg::InitControls()
{
    Ui::CPexloDlg& ui = *m_pUi;
    ApplyLanguage(LANGUAGE_CHINESE);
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

    for (const char* psz : BAUD_TEXTS) ui.cmbBaudRate->addItem(QLatin1String(psz));
    if (ui.cmbComPort->count() > 0) ui.cmbComPort->setCurrentIndex(0);
    ui.cmbBaudRate->setCurrentIndex(4);
    for (const char* psz : BAUD_TEXTS) ui.cmbParamValue->addItem(QLatin1String(psz));
    ui.cmbParamValue->setCurrentIndex(0);
    for (const char* psz : PARAM_TYPES) ui.cmbParamType->addItem(QLatin1String(psz));
    ui.cmbParamType->setCurrentIndex(0);
    ui.cmbImageType->addItems({QStringLiteral("Full"), QStringLiteral("Quarter")});
    ui.cmbImageType->setCurrentIndex(0);
    for (int nCount : g_anFpCountList) ui.cmbFpCount->addItem(QString::number(nCount));
    ui.cmbFpCount->setCurrentIndex(1);
    for (int i = 1; i <= 10; ++i) ui.cmbEnrollCount->addItem(QString::number(i));
    ui.cmbEnrollCount->setCurrentIndex(2);

    // Capacity, enabled state, value edit shown and the members written.
    m_flows.InitControls();
    RestoreSettings();
}

void CPexloDlg::RestoreSettings()
{
    Ui::CPexloDlg& ui = *m_pUi;
    // What is not stored stays as the first start has it.
    m_settings.nLanguage = m_flows.m_ctl.nLanguage;
    m_settings.nCommMode = m_flows.m_ctl.nCommMode;
    m_settings.nDeviceId = m_flows.m_ctl.nDeviceId;
    m_settings.nBaudIndex = ui.cmbBaudRate->currentIndex();
    m_settings.nFpCountIndex = ui.cmbFpCount->currentIndex();
    {
        CQtSettingsStore store;
        m_settings.Load(store);
    }
    // A port that has gone since is no error: the list keeps its first entry.
    const QString strPort = QString::fromStdString(m_settings.strPort);
    if (!strPort.isEmpty() && ui.cmbComPort->findText(strPort) >= 0) ui.cmbComPort->SelectPort(strPort);
    ui.cmbBaudRate->setCurrentIndex(m_settings.nBaudIndex);
    ui.cmbFpCount->setCurrentIndex(m_settings.nFpCountIndex);
    m_settings.ApplyTo(m_flows);
    ApplyLanguage(m_settings.nLanguage);
    WriteControls(m_flows.m_ctl);
}

void CPexloDlg::SaveSettings()
{
    Ui::CPexloDlg& ui = *m_pUi;
    m_settings.nLanguage = ui.radEnglish->isChecked() ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    m_settings.nCommMode = ui.radUsb->isChecked() ? 1 : 0;
    m_settings.strPort = ui.cmbComPort->currentText().trimmed().toStdString();
    if (ui.cmbBaudRate->currentIndex() >= 0) m_settings.nBaudIndex = ui.cmbBaudRate->currentIndex();
    if (ui.cmbFpCount->currentIndex() >= 0) m_settings.nFpCountIndex = ui.cmbFpCount->currentIndex();
    // A device id the module cannot take is not worth keeping.
    long long nId = 0;
    if (ParseDecimal(ui.edtDeviceId->text(), true, &nId) && nId >= 0 && nId <= 255)
        m_settings.nDeviceId = static_cast<int>(nId);
    CQtSettingsStore store;
    m_settings.Save(store);
}

QString CPexloDlg::StartFolder(FolderKind kind) const
{
    const QString strFolder = QString::fromStdString(m_settings.Folder(kind));
    if (!strFolder.isEmpty() && QFileInfo(strFolder).isDir()) return strFolder;
    return QDir::homePath();
}

void CPexloDlg::FitToFont()
{
    Ui::CPexloDlg& ui = *m_pUi;
    const QFontMetrics fm(m_fontFixed);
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
    for (const CaptionEntry& entry : g_aCaptions)
        if (QWidget* pWnd = Control(entry.nId)) pWnd->setMinimumWidth(0);
    const int nLanguage = g_bEnglish ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;
    for (int nEach : {LANGUAGE_CHINESE, LANGUAGE_ENGLISH}) {
        ApplyLanguage(nEach);
        for (const CaptionEntry& entry : g_aCaptions) {
            if (QWidget* pWnd = Control(entry.nId))
                mapWidths[pWnd] = std::max(mapWidths.value(pWnd), pWnd->sizeHint().width());
        }
    }
    ApplyLanguage(nLanguage);
    for (auto it = mapWidths.cbegin(); it != mapWidths.cend(); ++it) it.key()->setMinimumWidth(it.value());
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
    if (nHeight > sizeMax.height()) {
        nHeight = sizeMax.height();
        nWidth += nBar;
    }
    if (nWidth > sizeMax.width()) {
        nWidth = sizeMax.width();
        nHeight = std::min(nHeight + nBar, sizeMax.height());
    }
    setFixedSize(nWidth, nHeight);
}

bool CPexloDlg::eventFilter(QObject* pWatched, QEvent* pEvent)
{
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
    Ui::CPexloDlg& ui = *m_pUi;
    connect(ui.btnConnect, &QPushButton::clicked, this, [this] { OnConnect(); });
    connect(ui.btnDisconnect, &QPushButton::clicked, this, [this] { OnDisconnect(); });
    connect(ui.btnStop, &QPushButton::clicked, this, [this] { OnStop(); });
    connect(ui.radChinese, &QRadioButton::clicked, this, [this] { OnChinese(); });
    connect(ui.radEnglish, &QRadioButton::clicked, this, [this] { OnEnglish(); });
    // activated: the operator's choice only, not the list being filled.
    connect(ui.cmbFpCount, &QComboBox::activated, this, [this](int n) { OnFpCountChange(n); });
    connect(ui.cmbParamType, &QComboBox::activated, this, [this] { m_flows.OnParamTypeChange(); });

    for (const CommandButton& flow : CommandButtons()) {
        auto* pButton = qobject_cast<QAbstractButton*>(Control(flow.nId));
        if (!pButton) continue;
        const auto pfnFlow = flow.pfnFlow;
        connect(pButton, &QAbstractButton::clicked, this, [this, pfnFlow] {
            RunFlow([this, pfnFlow] { (m_flows.*pfnFlow)(); });
        });
    }
}

// ---------------------------------------------------------------- handlers

void CPexloDlg::OnConnect()
{
    RunFlow([this] { m_flows.OnConnect(); });
}

void CPexloDlg::OnDisconnect()
{
    if (m_nFlowDepth > 0) {
        // Closing the port under a running exchange would cut a transfer in
        // half; stop the flow and disconnect as soon as it has ended.
        m_flows.OnStop();
        m_bDisconnectPending = true;
        return;
    }
    RunFlow([this] { m_flows.OnDisconnect(); });
}

void CPexloDlg::OnStop() { m_flows.OnStop(); }

void CPexloDlg::OnFpCountChange(int nSelection) { m_flows.OnFpCountChange(nSelection); }

void CPexloDlg::OnChinese()
{
    ApplyLanguage(LANGUAGE_CHINESE);
    // Keeps the radio button from flipping back when a flow next writes the controls.
    m_flows.m_ctl.nLanguage = LANGUAGE_CHINESE;
}

void CPexloDlg::OnEnglish()
{
    ApplyLanguage(LANGUAGE_ENGLISH);
    m_flows.m_ctl.nLanguage = LANGUAGE_ENGLISH;
}

void CPexloDlg::RunFlow(const std::function<void()>& fnFlow)
{
    if (m_nFlowDepth > 0 || m_bClosing) return;
    ++m_nFlowDepth;
    fnFlow();
    if (m_bDisconnectPending) {
        m_bDisconnectPending = false;
        m_flows.OnDisconnect();
    }
    --m_nFlowDepth;
    if (m_bClosing) done(QDialog::Rejected);
}

void CPexloDlg::done(int nResult)
{
    if (m_nFlowDepth > 0) {
        // Esc or the close box inside a flow: the flow ends at its next pump
        // and RunFlow closes the dialog then.
        m_bClosing = true;
        m_flows.OnStop();
        return;
    }
    ReleaseLink();
    SaveSettings();
    m_bClosing = false;
    QDialog::done(nResult);
}

void CPexloDlg::ReleaseLink()
{
    if (m_flows.IsConnected()) m_flows.OnDisconnect();
}

void CPexloDlg::ApplyLanguage(int nLanguage)
{
    const bool bEnglish = nLanguage == LANGUAGE_ENGLISH;
    for (const CaptionEntry& entry : g_aCaptions) {
        if (QWidget* pWnd = Control(entry.nId))
            SetCaption(pWnd, QString::fromUtf8(bEnglish ? entry.pszEnglish : entry.pszChinese));
    }
    g_bEnglish = bEnglish ? 1 : 0;
}

void CPexloDlg::SelectPort(const QString& strPath) { m_pUi->cmbComPort->SelectPort(strPath); }

// ---------------------------------------------------------------- FlowUi

void CPexloDlg::ReadControls(FlowControls& c)
{
    Ui::CPexloDlg& ui = *m_pUi;
    c.strResult = FromDisplay(ui.edtResult->toPlainText());
    c.strTemplate = FromDisplay(ui.edtTemplate->toPlainText());
    c.strUserId = ui.edtUserId->text().toStdString();
    c.strParamValue = ui.edtParamValue->text().toStdString();
    c.strModuleSN = ui.edtModuleSN->text().toStdString();
    c.nCommMode = ui.radUsb->isChecked() ? 1 : 0;
    c.nLanguage = ui.radEnglish->isChecked() ? LANGUAGE_ENGLISH : LANGUAGE_CHINESE;

    // The control-bound fields are read live, whatever the numbers below do.
    c.strPortName = PathToCore(ui.cmbComPort->currentText().trimmed());
    c.nBaudIndex = ui.cmbBaudRate->currentIndex();
    c.nFpCountIndex = ui.cmbFpCount->currentIndex();
    c.bShowImage = ui.chkShowImage->isChecked();
    c.nEnrollCountIndex = ui.cmbEnrollCount->currentIndex();
    c.nImageType = ui.cmbImageType->currentIndex();
    c.nParamType = ui.cmbParamType->currentIndex();
    c.nParamValueIndex = ui.cmbParamValue->currentIndex();
    c.bSecureComm = ui.chkSecureComm->isChecked();
    const QDate date = ui.dateRtc->date();
    const QTime time = ui.timeRtc->time();
    c.dateTime.nYear = date.year();
    c.dateTime.nMonth = date.month();
    c.dateTime.nDay = date.day();
    c.dateTime.nHour = time.hour();
    c.dateTime.nMinute = time.minute();
    c.dateTime.nSecond = time.second();

    // A number that does not parse stops the exchange there: the fields after
    // it keep their values and the flow goes on with them.
    long long nValue = 0;
    if (!ParseDecimal(ui.edtDeviceId->text(), true, &nValue)) {
        ui.edtDeviceId->setFocus();
        MessageBox("Please enter an integer.", "", FlowIcon::Warning);
        return;
    }
    c.nDeviceId = static_cast<int>(nValue);
    if (!ParseDecimal(ui.edtImageWidth->text(), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageWidth = static_cast<unsigned>(nValue);
    if (!ParseDecimal(ui.edtImageHeight->text(), false, &nValue)) {
        MessageBox("Please enter a positive integer.", "", FlowIcon::Warning);
        return;
    }
    c.nImageHeight = static_cast<unsigned>(nValue);
    c.bStretch = ui.chkStretch->isChecked();
}

void CPexloDlg::WriteControls(const FlowControls& c)
{
    Ui::CPexloDlg& ui = *m_pUi;
    SetTextIfChanged(ui.edtResult, ToDisplay(c.strResult));
    SetTextIfChanged(ui.edtTemplate, ToDisplay(c.strTemplate));
    SetTextIfChanged(ui.edtUserId, ToQ(c.strUserId));
    SetTextIfChanged(ui.edtParamValue, ToQ(c.strParamValue));
    SetTextIfChanged(ui.edtModuleSN, ToQ(c.strModuleSN));
    (c.nCommMode == 1 ? ui.radUsb : ui.radSerial)->setChecked(true);
    (c.nLanguage == LANGUAGE_ENGLISH ? ui.radEnglish : ui.radChinese)->setChecked(true);
    SetTextIfChanged(ui.edtDeviceId, QString::number(c.nDeviceId));
    SetTextIfChanged(ui.edtImageWidth, QString::number(c.nImageWidth));
    SetTextIfChanged(ui.edtImageHeight, QString::number(c.nImageHeight));
    ui.chkStretch->setChecked(c.bStretch);
    // Shows the operator when a failed key exchange left the link unencrypted.
    ui.chkSecureComm->setChecked(c.bSecureComm);
}

void CPexloDlg::Pump() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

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
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool CPexloDlg::ChooseOpenFile(const FileDialogSpec& spec, std::string& strPath)
{
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setNameFilters(ToNameFilters(spec.strFilter));
    if (!spec.strDefaultExt.empty()) dlg.setDefaultSuffix(ToQ(spec.strDefaultExt));
    const FolderKind kind = FolderKindOfFilter(spec.strFilter);
    dlg.setDirectory(StartFolder(kind));
    if (!spec.strDefaultName.empty()) dlg.selectFile(ToQ(spec.strDefaultName));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    const QString strChosen = dlg.selectedFiles().first();
    m_settings.Folder(kind) = QFileInfo(strChosen).absolutePath().toStdString();
    strPath = PathToCore(strChosen);
    return true;
}

bool CPexloDlg::ChooseSaveFile(const FileDialogSpec& spec, std::string& strPath)
{
    QFileDialog dlg(this);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilters(ToNameFilters(spec.strFilter));
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !spec.bOverwritePrompt);
    if (!spec.strDefaultExt.empty()) dlg.setDefaultSuffix(ToQ(spec.strDefaultExt));
    const FolderKind kind = FolderKindOfFilter(spec.strFilter);
    dlg.setDirectory(StartFolder(kind));
    if (!spec.strDefaultName.empty()) dlg.selectFile(ToQ(spec.strDefaultName));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    const QString strChosen = dlg.selectedFiles().first();
    m_settings.Folder(kind) = QFileInfo(strChosen).absolutePath().toStdString();
    strPath = PathToCore(strChosen);
    return true;
}

bool CPexloDlg::ChooseFolder(const std::string& strTitle, std::string& strPath)
{
    // Backups and restores of one session usually go to one place.
    CFolderDialog dlg(ToQ(strTitle), StartFolder(FolderKind::Bulk), this,
                      BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE);
    if (dlg.DoModal() != 1) return false;
    m_settings.Folder(FolderKind::Bulk) = dlg.GetFolderPath().toStdString();
    strPath = PathToCore(dlg.GetFolderPath());
    return true;
}

void CPexloDlg::EnableCommandControls(bool bEnable)
{
    for (int nId : g_anCommandControls) EnableControl(nId, bEnable);
}

void CPexloDlg::EnableControl(int nId, bool bEnable)
{
    if (QWidget* pWnd = Control(nId)) pWnd->setEnabled(bEnable);
}

void CPexloDlg::SetImage(const uint8_t* pbyPixels, int nWidth, int nHeight, bool bStretch)
{
    m_pUi->wndFinger->SetImage(pbyPixels, nWidth, nHeight, bStretch);
}

void CPexloDlg::ClearImage() { m_pUi->wndFinger->ClearImage(); }

void CPexloDlg::ShowParamValueList(bool bList)
{
    m_pUi->cmbParamValue->setVisible(bList);
    m_pUi->edtParamValue->setVisible(!bList);
    const bool bEnglish = g_bEnglish != 0;
    m_pUi->btnSetParam->setText(bEnglish ? QStringLiteral("Set Param") : QStringLiteral("设置参数"));
    m_pUi->btnGetParam->setText(bEnglish ? QStringLiteral("Get Param") : QStringLiteral("获取参数"));
}

void CPexloDlg::SelectParamValue(int nIndex) { m_pUi->cmbParamValue->setCurrentIndex(nIndex); }

void CPexloDlg::SetDateTime(const FlowDateTime& dt)
{
    const QDate date(dt.nYear, dt.nMonth, dt.nDay);
    if (date.isValid()) m_pUi->dateRtc->setDate(date);
    const QTime time(dt.nHour, dt.nMinute, dt.nSecond);
    if (time.isValid()) m_pUi->timeRtc->setTime(time);
}
