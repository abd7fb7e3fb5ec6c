// One read of the serial line for ReadExact, one implementation per OS: up to
// nCount bytes within uTimeoutMs, as CSerial::Read does, but a wait that the
// link or the process asked to stop ends early with ERROR_TIMEOUT_.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/Packet.h"
#include "serial/Serial.h"

LONG ReadSerialUnlessStopped(CLink& link, uint8_t* pbyDest, size_t nCount, DWORD* pdwRead, unsigned uTimeoutMs);
