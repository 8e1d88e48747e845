// What a thread owns until it ends, for per-thread caches: `destroy(value)` runs on the thread as it ends,
// the last registered first. Unlike a thread_local object's destructor, which MinGW's runtime may run after
// it has freed the thread's storage (the object read as garbage), the value is kept by the system and
// handed back. Nothing runs for a thread still alive when the process exits: the libraries' own clean-up
// may have run by then, and the system takes back the memory anyway.
#pragma once

namespace kivo::platform {

// Registers `destroy(value)` for the calling thread's end.
void destroy_at_thread_exit(void (*destroy)(void*), void* value);

}  // namespace kivo::platform
