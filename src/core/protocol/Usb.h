// The module behind a USB drive's vendor SCSI commands.
#pragma once

#include <cstdint>

constexpr int USB_INVALID_HANDLE = -1;

constexpr uint8_t USB_SCSI_OPCODE = 0xEF;
constexpr uint8_t USB_OP_SEND_COMMAND = 0x11;
constexpr uint8_t USB_OP_READ_RESPONSE = 0x12;
constexpr uint8_t USB_OP_SEND_DATA = 0x13;
constexpr uint8_t USB_OP_READ_BODY = 0x14;
constexpr uint8_t USB_OP_READ_HEADER = 0x15;
constexpr uint8_t USB_OP_READ_BULK = 0x16;
constexpr uint8_t USB_OP_WRITE_BULK = 0x17;
constexpr uint8_t USB_OP_WRITE_FIRMWARE = 0x18;

// Every byte of a read answered while the module has nothing to deliver.
constexpr uint8_t USB_NOT_READY = 0xAF;

constexpr int USB_POLL_LIMIT = 150;
constexpr int USB_POLL_INTERVAL_MS = 10;  // the pause after each read of a wait
constexpr int USB_POLL_LIMIT_SLOW = 65535;  // CMD_ADJUST_SENSOR
constexpr int USB_BULK_PIECE = 60000;
constexpr int USB_BULK_ONE_READ_LIMIT = 65536;
constexpr int USB_FIRMWARE_CHUNK = 61440;
constexpr int USB_FIRMWARE_CHUNK_VN417 = 8192;

// Results of the two downloads.
constexpr int USB_DOWNLOAD_OK = 0;
constexpr int USB_DOWNLOAD_NO_HANDLE = 3;
constexpr int USB_DOWNLOAD_REQUEST_FAILED = 8;

// The exchanges over the packet buffer are CLink's (Packet.h); these touch no link state.
void UsbCloseDevice(int hUsb);

bool UsbScsiRead(int hUsb, const uint8_t* pbyCdb, uint8_t* pbyBuf, int* pnLen, int nTimeoutSec);
bool UsbScsiWrite(int hUsb, const uint8_t* pbyCdb, const uint8_t* pbyBuf, int nLen, int nTimeoutSec);
int UsbWriteBulk(int hUsb, const uint8_t* pbyData, int nLen);
int UsbDownloadFirmware(int hUsb, const uint8_t* pbyImage, uint32_t dwLen);
