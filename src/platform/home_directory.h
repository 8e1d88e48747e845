// The user's home directory, as the system names it, for the data directory of an installed server. Any
// thread.
#pragma once

#include <filesystem>

namespace kivo {

// POSIX: $HOME, else the account's entry in the user database. Windows: %USERPROFILE%, else the profile
// folder the system keeps for the user. Empty when neither says.
std::filesystem::path home_directory();

}  // namespace kivo
