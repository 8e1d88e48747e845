// Unicode text helpers over UTF-8 strings: White_Space trimming (the ideographic space included),
// code-point counts and prefixes, UTF-8 validation, the Latin-1 view of texts (one byte per code point up
// to U+00FF), numbers written in the decimal digits of any script, and regular expressions over Unicode
// text. Character properties and regular expressions come from ICU where the system has it, and from our
// own tables and matcher on Windows. Pure functions and immutable objects; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::unicode {

bool is_valid_utf8(std::string_view text);

// The code point at byte `i` of `text` (i < text.size()), advancing `i` past it; -1 for an ill-formed
// sequence, which is passed over as ICU's U8_NEXT passes it: its first byte and the bytes after it that
// could still have continued it.
std::int32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

// Removes characters with the Unicode White_Space property from both ends. Invalid UTF-8 is kept as it is.
std::string trim(std::string_view text);
// The text without the White_Space at its start, or at its end (views into `text`).
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of code points; invalid bytes count one each.
std::size_t length(std::string_view text);

// The first `count` code points of `text`.
std::string prefix(std::string_view text, std::size_t count);

// Each code point of `text` as one byte; nothing when a code point is above U+00FF or the text is not UTF-8.
std::optional<std::string> to_latin1(std::string_view text);
// True when every code point of `text` is at most U+00FF (and the text is UTF-8): when to_latin1 works.
bool fits_latin1(std::string_view text);
// The same bytes without a copy of the whole: `put` gets them in consecutive pieces of at most `piece`
// bytes. False, and `put` is never called, when a code point is above U+00FF or the text is not UTF-8.
bool to_latin1_pieces(std::string_view text, std::size_t piece,
                      const std::function<void(std::string_view)>& put);

// The value of a run of decimal digits of any script (General_Category Nd: "12", "１２", "١٢"); nothing
// when `digits` is empty, holds anything else or the value passes 2^63 - 1.
std::optional<long long> decimal_value(std::string_view digits);

// A regular expression in ICU's syntax (\p{Nd}, \p{White_Space}, [가-힣] ...) over UTF-8 text. Compiled
// once; one object may be used by any number of threads at once.
class Regex {
 public:
  // Throws std::invalid_argument when `pattern` does not compile.
  explicit Regex(std::string_view pattern);

  // The groups of the leftmost match (index 0: the whole match); a group that took no part in it is
  // empty. Nothing when the text holds no match, or is not UTF-8.
  std::optional<std::vector<std::optional<std::string>>> search(std::string_view text) const;

  // Every match, left to right, without overlaps.
  std::vector<std::string> find_all(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace kivo::unicode
