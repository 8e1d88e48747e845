// The calendar time in the machine's time zone, for names and dates shown to the clinician. Any thread.
#pragma once

#include <ctime>

namespace kivo {

// `when` broken down in local time (localtime_r); all zero fields when the system cannot say.
std::tm local_time(std::time_t when) noexcept;

}  // namespace kivo
