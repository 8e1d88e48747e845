// Process log: one line per event on standard output, written whole under one mutex and flushed at once,
// so lines from concurrent handlers never interleave and a reader of the log sees them immediately.
// Further sinks (the installed server's log file) receive every line too. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::log {

// A further destination of every log line, those of standard output and of standard error alike.
// write() gets the line without its line end, under the log's mutex: one call at a time, in log order.
// It must not log itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) noexcept = 0;
};

// From now on every line also goes to `sink`.
void add_sink(std::shared_ptr<Sink> sink);

// Drops every sink added so far (tests, and a start that gives its log file up).
void remove_sinks();

// Writes `text` and a line end to standard output and flushes.
void line(std::string_view text);

// Writes `text` and a line end to standard error (unexpected failures, start-up failures).
void error(std::string_view text);

// The most characters of one client-chosen value that a log line carries.
inline constexpr std::size_t kClientValueMax = 1000;

// `value`, which a client chose, as it may stand inside a log line, so that no client can add lines to
// the log or fill it: control characters (C0, DEL, C1), U+2028, U+2029 and bytes that are not UTF-8 are
// written as escapes ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), and a value longer than
// kClientValueMax characters is cut there and followed by "… [N characters]" with its full length.
// A short value without such characters comes back byte for byte (backslashes included).
std::string client_value(std::string_view value);

// Text spoken or written about a patient (transcripts, chunk texts, notes, what a search asked for) in a
// log line. The installed server's log outlives the consultation in the clear, beside records that are
// encrypted because they hold this text, so start-up turns it off there unless told otherwise; a
// development run keeps it. Set once during start-up, before other threads log.
void show_patient_text(bool shown);
// `text` as client_value gives it while patient text is shown; otherwise only its length,
// "[patient text, N characters]".
std::string patient_text(std::string_view text);

}  // namespace kivo::log
