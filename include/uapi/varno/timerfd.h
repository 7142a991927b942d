// timerfd flags; the values read and set are u64 counts and itimerspec.
#pragma once

inline constexpr int TFD_NONBLOCK = 0x800;
inline constexpr int TFD_CLOEXEC = 0x80000;
inline constexpr int TFD_TIMER_ABSTIME = 0x1;
inline constexpr int TFD_TIMER_CANCEL_ON_SET = 0x2;
