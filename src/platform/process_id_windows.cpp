#include <windows.h>

#include "platform/process_id.h"

namespace kivo {

unsigned long process_id() noexcept { return GetCurrentProcessId(); }

}  // namespace kivo
