#include "platform/local_time.h"

namespace kivo {

std::tm local_time(std::time_t when) noexcept {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

}  // namespace kivo
