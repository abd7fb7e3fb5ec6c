// The OS calls CSerial is built on: one file per OS implements them
// (SerialPosix.cpp, SerialWin32.cpp). The checks, the tables and the trace
// lines stay in Serial.cpp. Every call answers 0 or a Win32 error value.
#pragma once

#include <cstddef>

#include "serial/Serial.h"

namespace serial_os {

// Opens the port for this process alone.
LONG Open(const char* pszDevice, SerialHandle* phFile);
void Close(SerialHandle hFile);
// What an overlapped operation signals; on POSIX only a mark that the port
// was opened for overlapped operation.
LONG MakeEvent(SerialEvent* phEvent);
void FreeEvent(SerialEvent hEvent);
LONG SetQueues(SerialHandle hFile, DWORD dwInQueue, DWORD dwOutQueue);

enum class Defaults { Applied, NotObtained, NotSet };
// Puts the port in its default configuration; *pDcb gets the line settings
// that leaves, unless they could not be read.
Defaults ApplyDefaults(SerialHandle hFile, const char* pszDevice, SerialDcb* pDcb);

// Reads fill in what the system keeps and leave the rest as given; writes
// change only the fields our structures carry.
LONG GetDcb(SerialHandle hFile, SerialDcb* pDcb);
LONG SetDcb(SerialHandle hFile, const SerialDcb& dcb);
LONG GetTimeouts(SerialHandle hFile, SerialTimeouts* pTimeouts);
LONG SetTimeouts(SerialHandle hFile, const SerialTimeouts& timeouts);
LONG SetMask(SerialHandle hFile, DWORD dwMask);
LONG Purge(SerialHandle hFile);

bool IsComplete(const SerialOverlapped* lpOverlapped);

// Where an operation failed: starting it, waiting for it, or collecting its
// result. A time-out comes back as ERROR_TIMEOUT_.
enum class IoStep { Start, Wait, Result };
struct IoStatus {
    LONG lError = 0;
    IoStep step = IoStep::Start;
};

// One read, write or wait. With no record of the caller's, it ends within
// dwTimeout; with one, it is started and left to the caller.
struct IoCall {
    SerialHandle hFile;
    SerialEvent hEvent;
    SerialOverlapped* lpOverlapped;
    DWORD dwTimeout;
};

IoStatus WaitEvent(const IoCall& io, DWORD dwMask, DWORD* pdwEvent);
IoStatus Write(const IoCall& io, const void* pData, size_t iLen, DWORD* pdwWritten);
// dwInterval: after the first characters, a pause this long ends the read
// (where the system does not time it itself).
IoStatus Read(const IoCall& io, void* pData, size_t iLen, DWORD* pdwRead, DWORD dwInterval);

}  // namespace serial_os
