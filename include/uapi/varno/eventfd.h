// eventfd creation flags.
#pragma once

inline constexpr int EFD_SEMAPHORE = 0x1;
inline constexpr int EFD_NONBLOCK = 0x800;
inline constexpr int EFD_CLOEXEC = 0x80000;
