// Data-parallel loops for work that one request would otherwise do alone on one core (decrypting thousands
// of records for a search). A fixed set of helper threads, one fewer than the cores the process may run on,
// is started at the first use and shared by every caller in the process; the calling thread works too, so
// concurrent loops share the cores and none waits for another to finish first. The helpers are never
// stopped: they sleep while there is no loop to help with.
//
// Any thread may call parallel_for, also several at once, and `body` may call it too (the inner loop is
// run by its caller and whichever helpers are free). Loops of a few short runs are worth it: helpers
// that have just finished a loop stay awake for a moment and take the next without being woken.
#pragma once

#include <cstddef>
#include <functional>

namespace kivo {

// Calls body(i) once for every i in [0, count) and returns when every call has returned. Indexes are
// handed out in runs of `grain` consecutive ones (at least 1); a loop of at most `grain` indexes runs on
// the calling thread alone. The first exception a call throws is rethrown here once every run has
// finished; the runs already handed out are still completed.
void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t)>& body);

// How many threads a loop may use at most: the helpers and the caller.
std::size_t parallel_width();

}  // namespace kivo
