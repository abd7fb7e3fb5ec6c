// SPDX-License-Identifier: Apache-2.0
//
// An 8-bit grey PNG file from raw pixels. Stored (uncompressed) deflate
// blocks: a fingerprint hardly compresses and no zlib is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace serve {

std::vector<uint8_t> greyPng(int width, int height, const std::vector<uint8_t>& pixels);
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t adler32(const uint8_t* data, size_t size);

}  // namespace serve
