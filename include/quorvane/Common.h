// SPDX-License-Identifier: Apache-2.0
//
// What every quorvane header shares: the export marks and the message callback.
#pragma once

#include <functional>
#include <string>

// Guarded, so a build may set its own; quorvane.h marks its C functions with
// QUORVANE_C_API and leaves these alone.
#if defined(_WIN32) || defined(__CYGWIN__)
#ifndef QUORVANE_API
#define QUORVANE_API
#endif
#ifndef QUORVANE_LOCAL
#define QUORVANE_LOCAL
#endif
#else
#ifndef QUORVANE_API
#define QUORVANE_API __attribute__((visibility("default")))
#endif
#ifndef QUORVANE_LOCAL
#define QUORVANE_LOCAL __attribute__((visibility("hidden")))
#endif
#endif

namespace quorvane {

// What the link has to tell the operator while it works (text, caption): a
// port that would not open, an answer that did not come.
using MessageCallback = std::function<void(const std::string& text, const std::string& caption)>;

}  // namespace quorvane
