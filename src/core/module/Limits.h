// What the host's buffers hold, as the module's transfers need them.
#pragma once

constexpr int IMAGE_BUFFER_SIZE = 100000;
constexpr int TEMPLATE_BUFFER_SIZE = 2048;
constexpr int MODULE_SN_CHARS = 16;
constexpr int ENROLLED_ID_LIST_SIZE = 5000;
// Images an enrollment from files takes at most.
constexpr int ENROLL_IMAGE_SLOTS = 10;
// ... each of at most this many pixels.
constexpr int ENROLL_IMAGE_SLOT_SIZE = 90000;
// A raw image file is cut or padded to this.
constexpr int RAW_DISPLAY_WIDTH = 242;
constexpr int RAW_DISPLAY_HEIGHT = 266;
