#include "platform/socketio/random_id.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "platform/base64.h"

namespace kivo::sio {

std::string random_id() {
  std::array<unsigned char, 15> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kivo::sio
