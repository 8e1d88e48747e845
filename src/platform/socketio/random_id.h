// Connection ids: 20 characters of url-safe base64 over 15 bytes from the operating system's secure random
// source, so ids cannot be guessed by another client. Any thread.
#pragma once

#include <string>

namespace kivo::sio {

std::string random_id();

}  // namespace kivo::sio
