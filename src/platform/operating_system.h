// Which operating system this binary was built for, for the few rules that are told apart by system but
// must be checkable on any system (the data directory's place). Any thread.
#pragma once

namespace kivo {

enum class OperatingSystem { kWindows, kMacOS, kOther };

OperatingSystem this_operating_system();

}  // namespace kivo
