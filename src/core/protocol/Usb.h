// The module behind a USB drive's vendor SCSI commands.
#pragma once

#include <cstdint>

constexpr int USB_INVALID_HANDLE = -1;

// Finds the module answering for this destination id; the handle or USB_INVALID_HANDLE.
int UsbFindDevice(uint8_t byDstId);
void UsbCloseDevice(int hUsb);

bool UsbScsiRead(int hUsb, const uint8_t* pbyCdb, uint8_t* pbyBuf, int* pnLen, int nTimeoutSec);
bool UsbScsiWrite(int hUsb, const uint8_t* pbyCdb, const uint8_t* pbyBuf, int nLen, int nTimeoutSec);
bool UsbSendCommand(int hUsb, uint16_t wCode);
bool UsbSendData(int hUsb, uint16_t wCode);
bool UsbReceiveResponse(int hUsb, uint16_t wCode);
bool UsbReceivePacket(int hUsb, uint16_t wCode);
bool UsbReadBulk(int hUsb, uint8_t* pbyBuf, int nLen, uint8_t byParam);
int UsbWriteBulk(int hUsb, const uint8_t* pbyData, int nLen);
int UsbDownloadFirmware(int hUsb, const uint8_t* pbyImage, uint32_t dwLen);
