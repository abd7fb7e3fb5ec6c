/*
 * Holds the parts of CSerial that do not depend on the system: tracing, closing on destruction and
 * recording errors.
 */
#include "serial/Serial.h"

#include "protocol/Trace.h"
#include "serial/SerialTrace.h"

namespace {

void Trace(const char* pszText) { TraceWrite(pszText); }

}  // namespace

void SerialTrace(const char* pszText) { Trace(pszText); }

CSerial::CSerial() = default;

CSerial::~CSerial()
{
    if (IsOpen()) {
        Trace("CSerial::~CSerial - Serial port not closed\n");
        // Inside a destructor this reaches CSerial's own Close, never an override.
        Close();
    }
}

LONG CSerial::Fail(LONG lError, const char* pszTrace)
{
    m_lLastError = lError;
    if (pszTrace) Trace(pszTrace);
    return m_lLastError;
}
