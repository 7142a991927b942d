// The records and flags epoll shares with user programs.
#pragma once

#include <varno/types.h>

// epoll_create1 flag: close-on-exec, the same bit as O_CLOEXEC.
inline constexpr int EPOLLFD_CLOEXEC = 0x80000;

// epoll_ctl operations.
inline constexpr int EPOLLOP_ADD = 1;
inline constexpr int EPOLLOP_DEL = 2;
inline constexpr int EPOLLOP_MOD = 3;

// Control bits of an item's mask, beside the poll event bits.
inline constexpr u32 EPOLLEV_WAKEUP = 1u << 29;
inline constexpr u32 EPOLLEV_ONESHOT = 1u << 30;
inline constexpr u32 EPOLLEV_EDGE = 1u << 31;

// One registration or one reported event; packed, 12 bytes.
struct epoll_event {
	u32 events;
	// Returned unchanged.
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12);
static_assert(__builtin_offsetof(struct epoll_event, data) == 4);
