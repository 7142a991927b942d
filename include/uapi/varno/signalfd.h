// The record a signalfd read returns, and its creation flags.
#pragma once

#include <varno/types.h>

inline constexpr int SIGNALFD_CLOEXEC = 0x80000;
inline constexpr int SIGNALFD_NONBLOCK = 0x800;

struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u8 __pad[46];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_pid) == 12);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_tid) == 24);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_trapno) == 36);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_int) == 44);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_utime) == 56);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_stime) == 64);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(__builtin_offsetof(struct signalfd_siginfo, __pad) == 82);
