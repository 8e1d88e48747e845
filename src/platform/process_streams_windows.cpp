#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process_streams.h"

namespace kivo {

void prepare_standard_streams() noexcept {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kivo
