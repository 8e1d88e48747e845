#include <cstdio>
#include <cstdlib>

#include "platform/system_service.h"

namespace kivo::platform {

int run_as_service(const std::function<int()>&) {
  std::fputs(
      "kivo-server: the service command is for Windows' service control manager; here a service manager "
      "runs kivo-server itself and stops it with SIGTERM\n",
      stderr);
  return 2;
}

void report_serving() {}

void end_process(int status) { std::_Exit(status); }

}  // namespace kivo::platform
