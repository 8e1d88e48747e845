#include "platform/operating_system.h"

namespace kivo {

OperatingSystem this_operating_system() {
#if defined(_WIN32)
  return OperatingSystem::kWindows;
#elif defined(__APPLE__)
  return OperatingSystem::kMacOS;
#else
  return OperatingSystem::kOther;
#endif
}

}  // namespace kivo
