// Within captured_stdout, for log lines that other threads write: the standard output written so far, read
// back while it is being captured (the capture is a file, read afresh each time). For the test's own thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kivo::testing {

// What standard output holds so far; empty when it is no file.
std::string captured_so_far();

// Waits up to `timeout` until what was written to standard output so far holds `text`.
bool captured_so_far_shows(std::string_view text,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kivo::testing
