#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/process_streams.h"

namespace kivo {

void prepare_standard_streams() noexcept {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A console shows the UTF-8 bytes as the characters they are (Korean text in a log line).
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace kivo
