// Answers as the module builds them. The simulator speaks with these, and the
// tests' and benchmarks' scripted modules do too, so all agree on the layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A 26-byte response: up to 14 bytes of returned values at offset 10. Its
// length field says 16, which the host relies on when it reads header first.
std::vector<uint8_t> MakeResponsePacket(uint16_t wCode, uint16_t wResult, const uint8_t* pbyValues,
                                        size_t nValues, uint8_t bySrc = 0, uint8_t byDst = 0);
// A response-data packet carrying the result code and n bytes of data.
std::vector<uint8_t> MakeResponseDataPacket(uint16_t wCode, uint16_t wResult, const uint8_t* pbyData,
                                            size_t n, uint8_t bySrc = 0, uint8_t byDst = 0);
