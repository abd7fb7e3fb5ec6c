// The serial back ends' one diagnostic channel.
#pragma once

void SerialTrace(const char* pszText);
