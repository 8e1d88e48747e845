// Which process listens on a local TCP port, where the system tells; for the message of a start refused
// because its port is taken.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo::platform {

// The process id of a process listening on TCP `port` of 127.0.0.1 (or of every address); empty when it
// cannot be told (no such listener, or one of another account that this one may not look at).
std::optional<long> port_holder(std::uint16_t port);

}  // namespace kivo::platform
