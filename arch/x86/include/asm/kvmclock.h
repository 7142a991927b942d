// The KVM clock: the host's per-processor time records as the kernel's
// clock, and the MSRs through which they are registered.
#pragma once

#include <varno/types.h>

struct clocksource;
struct pvclock_vsyscall_time_info;
struct pvclock_wall_clock;
struct timespec;

// Old-style and new-style registration MSRs.
inline constexpr u32 MSR_KVM_WALL_CLOCK = 0x11;
inline constexpr u32 MSR_KVM_SYSTEM_TIME = 0x12;
inline constexpr u32 MSR_KVM_WALL_CLOCK_NEW = 0x4b564d00;
inline constexpr u32 MSR_KVM_SYSTEM_TIME_NEW = 0x4b564d01;

extern "C" {
// One record per processor (512, 32 KB), from boot memory; none until the
// clock is set up, and none again when the boot processor's registration
// failed.
extern struct pvclock_vsyscall_time_info *hv_clock;
extern struct pvclock_wall_clock wall_clock;
extern u32 msr_kvm_system_time;
extern u32 msr_kvm_wall_clock;
// 1 unless "no-kvmclock" was given.
extern int kvmclock;
extern struct clocksource kvm_clock;

void kvmclock_init(void);
bool kvmclock_choose_msrs(void);
void kvmclock_install(void);
int kvm_register_clock(const char *txt);
unsigned long long kvm_clock_read(void);
void kvm_get_wallclock(struct timespec *now);
int kvm_set_wallclock(const struct timespec *now);
unsigned long kvm_get_tsc_khz(void);
bool kvm_check_and_clear_guest_paused(void);
int kvm_setup_vsyscall_timeinfo(void);
}
