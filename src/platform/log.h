// Process log: one line per event on standard output, written whole under one mutex and flushed at once,
// so lines from concurrent handlers never interleave and a reader of the log sees them immediately.
// Safe to call from any thread.
#pragma once

#include <string_view>

namespace kivo::log {

// Writes `text` and a line end to standard output and flushes.
void line(std::string_view text);

// Writes `text` and a line end to standard error (unexpected failures, start-up failures).
void error(std::string_view text);

}  // namespace kivo::log
