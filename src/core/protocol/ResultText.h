#pragma once

#include <string>

// The operator's text for a result code; any value is accepted.
std::string ResultText(int nCode);
