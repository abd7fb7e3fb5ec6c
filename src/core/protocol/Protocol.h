// Packet prefixes, command codes, result codes and notification numbers shared
// by the host and the simulated module.
#pragma once

#include <cstdint>

#include "util/BaudRates.h"
#include "util/ByteOrder.h"

constexpr uint16_t PREFIX_COMMAND = 0xAA55;
constexpr uint16_t PREFIX_RESPONSE = 0x55AA;
constexpr uint16_t PREFIX_COMMAND_DATA = 0xA55A;
constexpr uint16_t PREFIX_RESPONSE_DATA = 0x5AA5;

constexpr int PACKET_BUFFER_SIZE = 65536;
constexpr int COMMAND_PACKET_SIZE = 26;
constexpr int RESPONSE_PACKET_SIZE = 26;
constexpr int PACKET_HEADER_SIZE = 8;
constexpr int MAX_DATA_LEN = PACKET_BUFFER_SIZE - 10;  // 65,526

enum : uint16_t {
    CMD_TEST_CONNECTION = 0x0001,
    CMD_SET_PARAM = 0x0002,
    CMD_GET_PARAM = 0x0003,
    CMD_SET_MODULE_SN = 0x0008,
    CMD_GET_MODULE_SN = 0x0009,
    CMD_ENTER_STANDBY = 0x000C,
    CMD_DOWN_FIRMWARE = 0x000D,
    CMD_GET_IMAGE = 0x0020,
    CMD_FINGER_DETECT = 0x0021,
    CMD_UP_IMAGE = 0x0022,
    CMD_DOWN_IMAGE = 0x0023,
    CMD_LED_CONTROL = 0x0024,
    CMD_ADJUST_SENSOR = 0x0025,
    CMD_STORE_TEMPLATE = 0x0040,
    CMD_LOAD_TEMPLATE = 0x0041,
    CMD_UP_TEMPLATE = 0x0042,
    CMD_DOWN_TEMPLATE = 0x0043,
    CMD_DELETE_TEMPLATE = 0x0044,
    CMD_GET_EMPTY_ID = 0x0045,
    CMD_GET_STATUS = 0x0046,
    CMD_GET_BROKEN_ID = 0x0047,
    CMD_GET_ENROLL_COUNT = 0x0048,
    CMD_GET_ENROLLED_ID_LIST = 0x0049,
    CMD_GENERATE = 0x0060,
    CMD_MERGE = 0x0061,
    CMD_MATCH = 0x0062,
    CMD_SEARCH = 0x0063,
    CMD_VERIFY = 0x0064,
    CMD_SET_RTC = 0x00A0,
    CMD_GET_RTC = 0x00A1,
    CMD_GET_MODULE_KEY = 0x3300,
    CMD_SET_HOST_KEY = 0x3301,
    CMD_ENVELOPE = 0x330F,
};

enum : int {
    RES_SUCCESS = 0x00,
    RES_COMM_FAIL = 2,
    RES_USB_OPEN_FAIL = 3,
    RES_VERIFY_NG = 0x10,
    RES_IDENTIFY_NG = 0x11,
    RES_TEMPLATE_EMPTY = 0x12,
    RES_TEMPLATE_EXISTS = 0x13,
    RES_ALL_EMPTY = 0x14,
    RES_NO_EMPTY_ID = 0x15,
    RES_NO_BROKEN_ID = 0x16,
    RES_INVALID_TEMPLATE_DATA = 0x17,
    RES_DUPLICATED_ID = 0x18,
    RES_BAD_QUALITY = 0x19,
    RES_MERGE_FAILED = 0x1A,
    RES_NOT_AUTHORIZED = 0x1B,
    RES_MEMORY_ERROR = 0x1C,
    RES_INVALID_TEMPLATE_NO = 0x1D,
    RES_INVALID_PARAMETER = 0x22,
    RES_INVALID_GEN_COUNT = 0x25,
    RES_INVALID_BUFFER_ID = 0x26,
    RES_INVALID_MODE = 0x27,
    RES_FINGER_NOT_DETECTED = 0x28,
    RES_FINGER_ROLLED = 0x30,
    RES_PRESS_OTHER_SIDE = 0x31,
    RES_TEMPLATE_INFO_LEAK = 0x32,
};

// Notifications of the exchange, numbered as the window messages they stand for.
constexpr unsigned WM_USER_BASE = 0x0400;
constexpr unsigned WM_PROTOCOL_SEND = WM_USER_BASE + 10;      // 1034
constexpr unsigned WM_PROTOCOL_RECEIVE = WM_USER_BASE + 11;   // 1035
constexpr unsigned WM_PROTOCOL_PROGRESS = WM_USER_BASE + 12;  // 1036

// Kinds of transfer carried in the progress notification's lParam.
constexpr int PROGRESS_KIND_DOWN_IMAGE = 0;
constexpr int PROGRESS_KIND_UP_IMAGE = 1;
constexpr int PROGRESS_KIND_FIRMWARE = 2;

constexpr int TEMPLATE_CHUNK = 496;
constexpr int IMAGE_CHUNK = 496;
constexpr int FIRMWARE_CHUNK = 512;
constexpr int TEMPLATE_ONE_PACKET_LIMIT = 1024;


// 16-bit byte sum, wrapping.
inline uint16_t PacketChecksum(const uint8_t* p, int nLen)
{
    uint32_t sum = 0;
    for (int i = 0; i < nLen; ++i) sum += p[i];
    return static_cast<uint16_t>(sum);
}
