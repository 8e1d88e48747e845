// PCM WAV files: a reader that finds the format and the sample data inside a RIFF/WAVE file held in
// memory, a writer of the canonical 44-byte header, and the merge of several WAV files into one.
//
// The reader never copies and never reads outside the bytes it is given; it answers offsets into them.
// Failures are values (an error text), never exceptions. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/byte_buffer.h"

namespace kivo::wav {

inline constexpr std::size_t kHeaderSize = 44;

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t sample_width = 0;  // bytes per sample: bits per sample rounded up to whole bytes

  std::size_t frame_size() const { return std::size_t{channels} * sample_width; }
};

// Where the sample data of a file lies. `data_size` is what the data chunk declares, cut to the bytes that
// are actually there; `frames()` counts the whole frames in it.
struct View {
  Format format;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;

  std::size_t frames() const { return data_size / format.frame_size(); }
  std::size_t whole_frame_bytes() const { return frames() * format.frame_size(); }
};

struct ReadResult {
  std::optional<View> view;
  std::string error;  // set when `view` is empty
};

// Accepts a RIFF file of type WAVE whose fmt chunk (format code 1, PCM) comes before its data chunk;
// other chunks are skipped. Rejects anything else, and a channel count or sample width of 0.
ReadResult read(std::span<const std::uint8_t> file);

// The canonical header for `format` followed by `data_size` bytes of sample data. Empty optional, with
// `error` set, when the width is outside 1..4, there are no channels, or the sizes do not fit the fields.
std::optional<std::array<std::uint8_t, kHeaderSize>> header(const Format& format, std::size_t data_size,
                                                            std::string* error);

struct MergeResult {
  std::optional<ByteBuffer> file;
  std::string error;  // set when `file` is empty
};

// One WAV file in the first segment's format holding the whole frames of every segment, in order; later
// segments' formats are not compared. Fails as a whole when a segment is rejected or the first segment's
// format cannot be written. Holds nothing but the result besides the segments: sizes first, one
// allocation, each segment's data copied once.
MergeResult merge(std::span<const std::span<const std::uint8_t>> segments);

}  // namespace kivo::wav
