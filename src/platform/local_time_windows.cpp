#include "platform/local_time.h"

namespace kivo {

std::tm local_time(std::time_t when) noexcept {
  std::tm local{};
  ::localtime_s(&local, &when);
  return local;
}

}  // namespace kivo
