// A thread-specific key's destructor runs when a thread ends by returning or pthread_exit, never for a
// thread still running when the process exits.
#include <pthread.h>

#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace kivo::platform {
namespace {

using Pending = std::vector<std::pair<void (*)(void*), void*>>;

void run_pending(void* list) {
  auto* pending = static_cast<Pending*>(list);
  for (auto it = pending->rbegin(); it != pending->rend(); ++it) it->first(it->second);
  delete pending;
}

pthread_key_t pending_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, run_pending);
    return k;
  }();
  return key;
}

}  // namespace

void destroy_at_thread_exit(void (*destroy)(void*), void* value) {
  auto* pending = static_cast<Pending*>(pthread_getspecific(pending_key()));
  if (pending == nullptr) {
    pending = new Pending;
    pthread_setspecific(pending_key(), pending);
  }
  pending->emplace_back(destroy, value);
}

}  // namespace kivo::platform
