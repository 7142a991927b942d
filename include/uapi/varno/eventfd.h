// eventfd creation flags.
#pragma once

// Reads take one unit at a time instead of the whole counter.
inline constexpr int EVENTFD_SEMAPHORE = 0x1;
inline constexpr int EVENTFD_NONBLOCK = 0x800;
inline constexpr int EVENTFD_CLOEXEC = 0x80000;
