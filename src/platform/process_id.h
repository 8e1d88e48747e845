// This process's id, as the system numbers processes. Any thread.
#pragma once

namespace kivo {

unsigned long process_id() noexcept;

}  // namespace kivo
