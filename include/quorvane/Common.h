// SPDX-License-Identifier: Apache-2.0
//
// What every quorvane header shares: the export marks and the message callback.
#pragma once

#include <functional>
#include <string>

#if defined(_WIN32) || defined(__CYGWIN__)
#define QUORVANE_API
#define QUORVANE_LOCAL
#else
#define QUORVANE_API __attribute__((visibility("default")))
#define QUORVANE_LOCAL __attribute__((visibility("hidden")))
#endif

namespace quorvane {

// What the link has to tell the operator while it works (text, caption): a
// port that would not open, an answer that did not come.
using MessageCallback = std::function<void(const std::string& text, const std::string& caption)>;

}  // namespace quorvane
