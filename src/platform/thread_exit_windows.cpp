// A fiber-local slot's callback runs when a thread ends, but also while the process exits, after the C
// runtime's exit handlers (OpenSSL's clean-up among them) have run: an exit handler of ours stops the
// callbacks from doing anything from then on.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace kivo::platform {
namespace {

using Pending = std::vector<std::pair<void (*)(void*), void*>>;

std::atomic<bool> exiting{false};

void WINAPI run_pending(void* list) {
  auto* pending = static_cast<Pending*>(list);
  if (pending == nullptr || exiting.load()) return;
  for (auto it = pending->rbegin(); it != pending->rend(); ++it) it->first(it->second);
  delete pending;
}

DWORD pending_slot() {
  static const DWORD slot = [] {
    std::atexit([] { exiting.store(true); });
    return FlsAlloc(run_pending);
  }();
  return slot;
}

}  // namespace

void destroy_at_thread_exit(void (*destroy)(void*), void* value) {
  const DWORD slot = pending_slot();
  if (slot == FLS_OUT_OF_INDEXES) return;  // kept until the process ends
  auto* pending = static_cast<Pending*>(FlsGetValue(slot));
  if (pending == nullptr) {
    pending = new Pending;
    FlsSetValue(slot, pending);
  }
  pending->emplace_back(destroy, value);
}

}  // namespace kivo::platform
