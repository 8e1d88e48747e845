// Read at offsets, so the capture's own position (where the next line goes) is left alone.
#include <unistd.h>

#include "captured_output.h"

namespace kivo::testing {

std::string captured_so_far() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kivo::testing
