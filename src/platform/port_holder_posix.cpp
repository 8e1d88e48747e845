// POSIX itself offers no way to learn which process listens on a port.
#include "platform/port_holder.h"

namespace kivo::platform {

std::optional<long> port_holder(std::uint16_t) { return std::nullopt; }

}  // namespace kivo::platform
