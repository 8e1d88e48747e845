// A fiber-local slot with a callback, which Windows runs as the thread ends, its list held on the heap: the
// runtime's thread_local storage may be gone by then (MinGW frees it before running destructors).
#include <windows.h>

#include <utility>
#include <vector>

#include "platform/thread_exit.h"

namespace kivo::platform {
namespace {

using CleanUps = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI run_clean_ups(void* list) {
  if (list == nullptr) return;
  auto* steps = static_cast<CleanUps*>(list);
  for (const auto& [clean_up, data] : *steps) clean_up(data);
  delete steps;
}

DWORD slot() {
  static const DWORD index = FlsAlloc(&run_clean_ups);
  return index;
}

}  // namespace

void at_thread_exit(void (*clean_up)(void*), void* data) {
  const DWORD index = slot();
  if (index == FLS_OUT_OF_INDEXES) return;  // kept for the process's life instead
  auto* steps = static_cast<CleanUps*>(FlsGetValue(index));
  if (steps == nullptr) {
    steps = new CleanUps;
    if (!FlsSetValue(index, steps)) {
      delete steps;
      return;
    }
  }
  steps->emplace_back(clean_up, data);
}

}  // namespace kivo::platform
