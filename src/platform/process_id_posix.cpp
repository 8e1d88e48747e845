#include <unistd.h>

#include "platform/process_id.h"

namespace kivo {

unsigned long process_id() noexcept { return static_cast<unsigned long>(::getpid()); }

}  // namespace kivo
