// The paravirtual clock's records, as the hypervisor lays them out, and
// the generic reader that turns a record into a monotonic nanosecond
// count.
#pragma once

#include <asm/page.h>
#include <varno/types.h>

// Per-processor time record; the host updates it under version (odd
// while it writes).
struct pvclock_vcpu_time_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
} __attribute__((packed));
static_assert(sizeof(pvclock_vcpu_time_info) == 32);
static_assert(__builtin_offsetof(pvclock_vcpu_time_info, tsc_timestamp) == 8);
static_assert(__builtin_offsetof(pvclock_vcpu_time_info, system_time) == 16);
static_assert(__builtin_offsetof(pvclock_vcpu_time_info, tsc_to_system_mul) == 24);
static_assert(__builtin_offsetof(pvclock_vcpu_time_info, tsc_shift) == 28);
static_assert(__builtin_offsetof(pvclock_vcpu_time_info, flags) == 29);

// One per processor, as the vDSO sees it: migrate_count changes whenever
// a task leaves the processor, so a read that moved can be retried.
struct pvclock_vsyscall_time_info {
	struct pvclock_vcpu_time_info pvti;
	u32 migrate_count;
} __attribute__((aligned(64)));
static_assert(sizeof(pvclock_vsyscall_time_info) == 64);
static_assert(__builtin_offsetof(pvclock_vsyscall_time_info, migrate_count) == 32);

// The wall-clock time at boot, filled once by the host.
struct pvclock_wall_clock {
	u32 version;
	u32 sec;
	u32 nsec;
} __attribute__((packed));
static_assert(sizeof(pvclock_wall_clock) == 12);

inline constexpr unsigned int PVCLOCK_VSYSCALL_NR_PAGES = 8;
inline constexpr unsigned int PVCLOCK_VSYSCALL_SIZE = PVCLOCK_VSYSCALL_NR_PAGES * PAGE_SIZE;

struct timespec;
struct notifier_block;

extern "C" {
// The array exposed to the vDSO, or none; and the task-migration notifier
// that counts moves in it.
extern struct pvclock_vsyscall_time_info *pvclock_vdso_info;
extern struct notifier_block pvclock_migrate;

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src);
u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src);
void pvclock_set_flags(u8 flags);
unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src);
void pvclock_read_wallclock(struct pvclock_wall_clock *wall, struct pvclock_vcpu_time_info *vcpu,
			    struct timespec *ts);
void pvclock_resume(void);
void pvclock_touch_watchdogs(void);
int pvclock_init_vsyscall(struct pvclock_vsyscall_time_info *i, int size);
struct pvclock_vsyscall_time_info *pvclock_get_vsyscall_time_info(int cpu);
}
