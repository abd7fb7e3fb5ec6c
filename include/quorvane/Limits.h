// SPDX-License-Identifier: Apache-2.0
//
// What a module accepts, as data: the baud rates, the parameters with their
// names and ranges, and the sizes the host's buffers and files allow. A front
// end checks input against these and never keeps a copy of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/Module.h"

namespace quorvane {

// 9600 ... 921600, in the module's order: Param::Baudrate's value n is
// baudRates()[n - 1].
QUORVANE_API const std::vector<uint32_t>& baudRates();
// The value Param::Baudrate takes for a rate (1 .. 8), or 0 for a rate the module lacks.
QUORVANE_API int baudRateValue(uint32_t baud);

struct ParamInfo {
    Param param = Param::DeviceId;
    std::string name;     // as the command line spells it: "device-id", "security-level", ...
    uint32_t min = 0;     // the values setParam accepts
    uint32_t max = 0;
    std::string refusal;  // what setParam says of a value outside them
};
// Every parameter, in the module's numbering.
QUORVANE_API const std::vector<ParamInfo>& params();
// By name; null for a name no parameter has.
QUORVANE_API const ParamInfo* findParam(const std::string& name);

struct Limits {
    int templateBytes = 0;       // the largest template a slot or a file holds
    int imagePixels = 0;         // the largest image (width * height) the module takes
    int serialNumberBytes = 0;   // what setSerialNumber stores at most
    long long firmwareBytes = 0; // the largest firmware image upgradeFirmware takes
    int enrollImages = 0;        // images enrollFromImages takes at most
    int enrollImagePixels = 0;   // each of them, at most
    int rawImageWidth = 0;       // the frame a raw image file is cut or padded to
    int rawImageHeight = 0;
};
QUORVANE_API const Limits& limits();

// What setClock takes: a real date and time whose year the module's clock
// record carries (0 .. 65535). The module may still refuse a year its own
// clock cannot count to.
QUORVANE_API bool clockFits(const ClockTime& time);

}  // namespace quorvane
