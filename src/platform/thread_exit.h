// Clean-up of what a thread keeps for itself (OpenSSL contexts reused across calls), run when that thread
// ends. A C++ thread_local object with a destructor is no safe home for such things everywhere: MinGW's
// runtime may free a thread's thread_local storage before it runs their destructors, which then read freed
// memory as the thread ends. Any thread, for itself.
#pragma once

namespace kivo::platform {

// Runs `clean_up(data)` when the calling thread ends, after what was registered before it. Not run for a
// thread still running when the process ends.
void at_thread_exit(void (*clean_up)(void*), void* data);

}  // namespace kivo::platform
