// timerfd flags; the values read and set are u64 counts and itimerspec.
#pragma once

// Creation flags.
inline constexpr int TIMERFD_NONBLOCK = 0x800;
inline constexpr int TIMERFD_CLOEXEC = 0x80000;
// timerfd_settime flags.
inline constexpr int TIMERFD_ABSTIME = 0x1;
inline constexpr int TIMERFD_CANCEL_ON_SET = 0x2;
