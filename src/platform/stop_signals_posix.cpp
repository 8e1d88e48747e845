// The signal handler does only what is safe there: the first signal is handed to a watching thread through
// a pipe; a later one puts the default action back and raises the signal again, which ends the process
// when the handler returns.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/stop_signals.h"

namespace kivo::platform {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> requests{0};
int wake_fd = -1;  // the pipe's write end, set before any handler is installed

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

extern "C" void on_signal(int signo) {
  if (requests.fetch_add(1) == 0) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(wake_fd, &byte, 1);
    (void)ignored;
    errno = saved;
    return;
  }
  std::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace

void handle_stop_requests(std::function<void(const std::string& name)> on_stop) {
  int fds[2];
  if (::pipe(fds) != 0)
    throw std::runtime_error(std::string("cannot watch for stop signals: ") + std::strerror(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  wake_fd = fds[1];
  const int read_fd = fds[0];
  std::thread([read_fd, on_stop = std::move(on_stop)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe broke: nothing will ever arrive
    }
    on_stop(signal_name(byte));
  }).detach();

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kStopSignals) {
    if (::sigaction(signo, &action, nullptr) != 0)
      throw std::runtime_error(std::string("cannot watch for stop signals: ") + std::strerror(errno));
  }
}

}  // namespace kivo::platform
