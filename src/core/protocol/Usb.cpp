#include "protocol/Usb.h"

// No USB transport yet: every operation fails, so USB commands give RES_COMM_FAIL.
int UsbFindDevice(uint8_t) { return USB_INVALID_HANDLE; }
void UsbCloseDevice(int) {}
bool UsbScsiRead(int, const uint8_t*, uint8_t*, int*, int) { return false; }
bool UsbScsiWrite(int, const uint8_t*, const uint8_t*, int, int) { return false; }
bool UsbSendCommand(int, uint16_t) { return false; }
bool UsbSendData(int, uint16_t) { return false; }
bool UsbReceiveResponse(int, uint16_t) { return false; }
bool UsbReceivePacket(int, uint16_t) { return false; }
bool UsbReadBulk(int, uint8_t*, int, uint8_t) { return false; }
int UsbWriteBulk(int, const uint8_t*, int) { return 3; }
int UsbDownloadFirmware(int, const uint8_t*, uint32_t) { return 3; }
