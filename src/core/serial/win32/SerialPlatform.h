// CSerial on Windows uses the system's own types, events and overlapped record.
#pragma once

#include <windows.h>

using SerialHandle = HANDLE;
constexpr SerialHandle SERIAL_NO_HANDLE = nullptr;
using SerialEvent = HANDLE;
using SerialOverlapped = OVERLAPPED;
