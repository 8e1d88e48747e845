#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/system_random.h"

namespace kivo {

bool system_random(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
    if (BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace kivo
