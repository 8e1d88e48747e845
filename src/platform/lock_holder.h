// Which process holds the flock lock on an open file or directory, where the system tells (Linux lists
// such locks in /proc/locks); for the message of a start refused by the data directory's lock.
#pragma once

#include <optional>

namespace kivo::platform {

// The process id of the holder of a flock lock on what `fd` is open on; empty when it cannot be told.
std::optional<long> flock_holder(int fd);

}  // namespace kivo::platform
