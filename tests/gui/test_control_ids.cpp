// The Qt form carries the control ids as plain numbers (uic takes no names
// there): each must be the number the shared header gives its control, so
// that the flows, the Windows dialog and this form mean the same control.
#include <QFile>
#include <QHash>
#include <QXmlStreamReader>
#include <QtTest>

#include "dialog/ControlIds.h"

namespace {

struct Expected {
    const char* pszWidget;
    int nId;
};

// Every control of the form that has an id, by its object name.
const Expected EXPECTED[] = {
    {"CPexloDlg", IDD_PEXLO_DIALOG},
    {"grpComm", IDC_COMM_GROUP},
    {"grpCommMode", IDC_COMM_MODE_GROUP},
    {"radSerial", IDC_SERIAL},
    {"radUsb", IDC_USB},
    {"chkSecureComm", IDC_SECURE_COMM},
    {"lblComPort", IDC_COM_PORT_LABEL},
    {"cmbComPort", IDC_COM_PORT},
    {"lblBaudRate", IDC_BAUD_RATE_LABEL},
    {"cmbBaudRate", IDC_BAUD_RATE},
    {"lblDeviceId", IDC_DEVICE_ID_LABEL},
    {"edtDeviceId", IDC_DEVICE_ID},
    {"lblFpCount", IDC_FP_COUNT_LABEL},
    {"cmbFpCount", IDC_FP_COUNT},
    {"btnConnect", IDC_CONNECT},
    {"btnDisconnect", IDC_DISCONNECT},
    {"grpLanguage", IDC_LANGUAGE_GROUP},
    {"radChinese", IDC_CHINESE},
    {"radEnglish", IDC_ENGLISH},
    {"grpResult", IDC_RESULT_GROUP},
    {"edtResult", IDC_RESULT},
    {"lblParamType", IDC_PARAM_TYPE_LABEL},
    {"cmbParamType", IDC_PARAM_TYPE},
    {"btnSetParam", IDC_SET_PARAM},
    {"lblParamValue", IDC_PARAM_VALUE_LABEL},
    {"edtParamValue", IDC_PARAM_VALUE},
    {"cmbParamValue", IDC_PARAM_VALUE_LIST},
    {"btnGetParam", IDC_GET_PARAM},
    {"edtUserId", IDC_USER_ID},
    {"btnStop", IDC_STOP},
    {"lblEnrollCount", IDC_ENROLL_COUNT_LABEL},
    {"cmbEnrollCount", IDC_ENROLL_COUNT},
    {"lblImageType", IDC_IMAGE_TYPE_LABEL},
    {"cmbImageType", IDC_IMAGE_TYPE},
    {"btnEnroll", IDC_ENROLL},
    {"btnVerify", IDC_VERIFY},
    {"btnIdentify", IDC_IDENTIFY},
    {"btnIdentifyTemplate", IDC_IDENTIFY_TEMPLATE},
    {"btnIdentifyImage", IDC_IDENTIFY_IMAGE},
    {"btnIsPressFinger", IDC_IS_PRESS_FINGER},
    {"btnGetUserCount", IDC_GET_USER_COUNT},
    {"btnDeleteId", IDC_DELETE_ID},
    {"btnDeleteAll", IDC_DELETE_ALL},
    {"btnGetEmptyId", IDC_GET_EMPTY_ID},
    {"btnGetStatus", IDC_GET_STATUS},
    {"btnGetBrokenId", IDC_GET_BROKEN_ID},
    {"btnUpTemplate", IDC_UP_TEMPLATE},
    {"btnDownTemplate", IDC_DOWN_TEMPLATE},
    {"btnVerifyDownTemplate", IDC_VERIFY_DOWN_TEMPLATE},
    {"btnUpMultiTemplate", IDC_UP_MULTI_TEMPLATE},
    {"btnDownMultiTemplate", IDC_DOWN_MULTI_TEMPLATE},
    {"btnUpImage", IDC_UP_IMAGE},
    {"btnGetDeviceInfo", IDC_GET_DEVICE_INFO},
    {"edtModuleSN", IDC_MODULE_SN},
    {"btnSetModuleSN", IDC_SET_MODULE_SN},
    {"btnGetModuleSN", IDC_GET_MODULE_SN},
    {"btnEnrollFromImage", IDC_ENROLL_FROM_IMAGE},
    {"btnUpgrade", IDC_UPGRADE},
    {"btnEnterStandby", IDC_ENTER_STANDBY},
    {"btnGetEnrolledIdList", IDC_GET_ENROLLED_ID_LIST},
    {"btnAdjustSensor", IDC_ADJUST_SENSOR},
    {"grpImage", IDC_IMAGE_GROUP},
    {"wndFinger", IDC_FINGER_IMAGE},
    {"btnOpenImage", IDC_OPEN_IMAGE},
    {"btnSaveImage", IDC_SAVE_IMAGE},
    {"chkStretch", IDC_STRETCH},
    {"chkShowImage", IDC_SHOW_IMAGE},
    {"chkAdvancedLed", IDC_ADVANCED_LED},
    {"edtImageWidth", IDC_IMAGE_WIDTH},
    {"edtImageHeight", IDC_IMAGE_HEIGHT},
    {"grpTemplate", IDC_TEMPLATE_GROUP},
    {"edtTemplate", IDC_TEMPLATE},
    {"btnOpenTemplate", IDC_OPEN_TEMPLATE},
    {"btnSaveTemplate", IDC_SAVE_TEMPLATE},
    {"grpRtc", IDC_RTC_GROUP},
    {"dateRtc", IDC_RTC_DATE},
    {"btnSetRtc", IDC_SET_RTC},
    {"timeRtc", IDC_RTC_TIME},
    {"btnGetRtc", IDC_GET_RTC},
};

// Object name to controlId, as the form file states them; a name given twice
// or an id that is not a number shows up as a failure.
QHash<QString, int> FormIds(const QString& strPath, QStringList& astrErrors)
{
    QHash<QString, int> map;
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly)) {
        astrErrors << QStringLiteral("cannot read ") + strPath;
        return map;
    }
    QXmlStreamReader xml(&file);
    QStringList astrWidgets;  // the open <widget> elements, innermost last
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
            astrWidgets << xml.attributes().value(QLatin1String("name")).toString();
        } else if (xml.isEndElement() && xml.name() == QLatin1String("widget")) {
            astrWidgets.removeLast();
        } else if (xml.isStartElement() && xml.name() == QLatin1String("property") &&
                   xml.attributes().value(QLatin1String("name")) == QLatin1String("controlId")) {
            xml.readNextStartElement();
            const QString strName = astrWidgets.isEmpty() ? QString() : astrWidgets.last();
            bool bNumber = false;
            const int nId = xml.readElementText().toInt(&bNumber);
            if (!bNumber) astrErrors << strName + QStringLiteral(": controlId is not a number");
            if (map.contains(strName)) astrErrors << strName + QStringLiteral(": two controlIds");
            map.insert(strName, nId);
        }
    }
    if (xml.hasError()) astrErrors << xml.errorString();
    return map;
}

}  // namespace

class TestControlIds : public QObject {
    Q_OBJECT

private slots:
    void formMatchesTheHeader()
    {
        QStringList astrErrors;
        QHash<QString, int> mapForm = FormIds(QStringLiteral(QUORVANE_FORM_PATH), astrErrors);
        QHash<int, QString> mapSeen;
        for (const Expected& e : EXPECTED) {
            const QString strName = QLatin1String(e.pszWidget);
            if (mapSeen.contains(e.nId))
                astrErrors << QStringLiteral("%1 and %2 share id %3").arg(mapSeen[e.nId], strName).arg(e.nId);
            mapSeen.insert(e.nId, strName);
            if (!mapForm.contains(strName))
                astrErrors << strName + QStringLiteral(": missing from the form, or without a controlId");
            else if (mapForm.value(strName) != e.nId)
                astrErrors << QStringLiteral("%1: form says %2, header %3").arg(strName).arg(mapForm.value(strName)).arg(e.nId);
            mapForm.remove(strName);
        }
        for (auto it = mapForm.cbegin(); it != mapForm.cend(); ++it)
            astrErrors << QStringLiteral("%1: id %2 has no name in the header").arg(it.key()).arg(it.value());
        if (!astrErrors.isEmpty()) QFAIL(qPrintable(astrErrors.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestControlIds)
#include "test_control_ids.moc"
