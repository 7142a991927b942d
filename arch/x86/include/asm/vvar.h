// The vvar page: the kernel's data page that every process with a vDSO
// maps read-only, and the time data published in it. Shared by the kernel
// and the vDSO images (64-bit, x32 and i386 builds), so the record uses
// only fixed-width types.
#pragma once

// Offsets in the page.
inline constexpr unsigned int VVAR_JIFFIES = 0x0;
inline constexpr unsigned int VVAR_VGETCPU_MODE = 0x10;
inline constexpr unsigned int VVAR_GTOD_DATA = 0x80;

// vgetcpu_mode: how __vdso_getcpu reads the CPU number.
inline constexpr int VGETCPU_RDTSCP = 1;
inline constexpr int VGETCPU_LSL = 2;
// The user selector whose limit holds the CPU and node numbers.
inline constexpr unsigned int PER_CPU_USER_SELECTOR = 0x7b;

// vclock_mode: how user code reads the clock.
inline constexpr int VCLOCK_MODE_NONE = 0;
inline constexpr int VCLOCK_MODE_TSC = 1;
inline constexpr int VCLOCK_MODE_HPET = 2;
inline constexpr int VCLOCK_MODE_PVCLOCK = 3;

// The time data: written by update_vsyscall under the sequence count
// (odd while an update is in progress), read lock-free by the vDSO.
struct vsyscall_gtod_data {
	__UINT32_TYPE__ seq;
	__INT32_TYPE__ vclock_mode;
	__UINT64_TYPE__ cycle_last;
	__UINT64_TYPE__ mask;
	__UINT32_TYPE__ mult;
	__UINT32_TYPE__ shift;
	__UINT64_TYPE__ wall_time_snsec;
	__INT64_TYPE__ wall_time_sec;
	__INT64_TYPE__ monotonic_time_sec;
	__UINT64_TYPE__ monotonic_time_snsec;
	__INT64_TYPE__ wall_time_coarse_sec;
	__INT64_TYPE__ wall_time_coarse_nsec;
	__INT64_TYPE__ monotonic_time_coarse_sec;
	__INT64_TYPE__ monotonic_time_coarse_nsec;
	__INT32_TYPE__ tz_minuteswest;
	__INT32_TYPE__ tz_dsttime;
} __attribute__((aligned(8)));

static_assert(sizeof(vsyscall_gtod_data) == 104);
static_assert(__builtin_offsetof(vsyscall_gtod_data, vclock_mode) == 4);
static_assert(__builtin_offsetof(vsyscall_gtod_data, cycle_last) == 8);
static_assert(__builtin_offsetof(vsyscall_gtod_data, mult) == 24);
static_assert(__builtin_offsetof(vsyscall_gtod_data, shift) == 28);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_time_snsec) == 32);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_time_sec) == 40);
static_assert(__builtin_offsetof(vsyscall_gtod_data, monotonic_time_sec) == 48);
static_assert(__builtin_offsetof(vsyscall_gtod_data, monotonic_time_snsec) == 56);
static_assert(__builtin_offsetof(vsyscall_gtod_data, wall_time_coarse_sec) == 64);
static_assert(__builtin_offsetof(vsyscall_gtod_data, monotonic_time_coarse_nsec) == 88);
static_assert(__builtin_offsetof(vsyscall_gtod_data, tz_minuteswest) == 96);
static_assert(__builtin_offsetof(vsyscall_gtod_data, tz_dsttime) == 100);

// The reader's side of the sequence count, on plain values so that the
// host tests run it against a model of the writer.
inline constexpr bool gtod_seq_stable(__UINT32_TYPE__ start, __UINT32_TYPE__ end)
{
	return !(start & 1) && start == end;
}
