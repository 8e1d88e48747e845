// The WAV reader and the merge on arbitrary bytes: never a read outside the input, and a view that lies
// inside it. The input is also split in two to merge a pair of segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  kivo::wav::ReadResult r = kivo::wav::read(input);
  if (r.view) {
    if (r.view->data_offset > size || r.view->data_size > size - r.view->data_offset) std::abort();
    if (r.view->format.channels == 0 || r.view->format.sample_width == 0) std::abort();
  } else if (r.error.empty()) {
    std::abort();
  }

  if (size >= 2) {
    const std::size_t cut = data[0] % size;
    const std::span<const std::uint8_t> parts[] = {input.subspan(1, cut > 0 ? cut - 1 : 0),
                                                   input.subspan(cut)};
    kivo::wav::MergeResult m = kivo::wav::merge(parts);
    if (m.file) {
      kivo::wav::ReadResult back = kivo::wav::read(*m.file);
      if (!back.view || back.view->data_offset != kivo::wav::kHeaderSize ||
          back.view->data_size != m.file->size() - kivo::wav::kHeaderSize)
        std::abort();
    }
  }
  return 0;
}
