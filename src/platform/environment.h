// The process's environment variables, as UTF-8 text whatever the system keeps them in (Windows: UTF-16).
// Reading is safe from any thread as long as no thread sets; set only during start-up, before other
// threads run.
#pragma once

#include <optional>
#include <string>

namespace kivo::env {

// The variable's value; nothing when it is not set.
std::optional<std::string> get(const std::string& name);

// Sets (or replaces) the variable.
void set(const std::string& name, const std::string& value);

// Removes the variable; nothing happens when it is not set.
void unset(const std::string& name);

}  // namespace kivo::env
