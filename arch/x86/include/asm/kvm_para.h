// The KVM paravirtual interface as KVM publishes it: the signature and
// feature CPUID leaves and the feature bits.
#pragma once

#include <asm/hypervisor_rules.h>
#include <varno/percpu.h>
#include <varno/types.h>

inline constexpr u32 KVM_CPUID_SIGNATURE = hypervisor_rules::HYPERVISOR_CPUID_BASE;
// The signature may stand at any of 256 leaves 0x100 apart.
inline constexpr u32 KVM_CPUID_STRIDE = 0x100;
inline constexpr u32 KVM_CPUID_LAST = 0x4000ff00;
inline constexpr u32 KVM_CPUID_FEATURES_OFFSET = 1;
inline constexpr char KVM_SIGNATURE[13] = "KVMKVMKVM\0\0\0";

inline constexpr unsigned int KVM_FEATURE_CLOCKSOURCE = 0;
inline constexpr unsigned int KVM_FEATURE_NOP_IO_DELAY = 1;
inline constexpr unsigned int KVM_FEATURE_CLOCKSOURCE2 = 3;
inline constexpr unsigned int KVM_FEATURE_ASYNC_PF = 4;
inline constexpr unsigned int KVM_FEATURE_STEAL_TIME = 5;
inline constexpr unsigned int KVM_FEATURE_PV_EOI = 6;
inline constexpr unsigned int KVM_FEATURE_CLOCKSOURCE_STABLE_BIT = 24;

inline constexpr u32 MSR_KVM_ASYNC_PF_EN = 0x4b564d02;
inline constexpr u32 MSR_KVM_STEAL_TIME = 0x4b564d03;
inline constexpr u32 MSR_KVM_PV_EOI_EN = 0x4b564d04;
// Bit 0 of a registration MSR enables what the address names.
inline constexpr u64 KVM_MSR_ENABLED = 1;

inline constexpr u32 KVM_PV_REASON_PAGE_NOT_PRESENT = 1;
inline constexpr u32 KVM_PV_REASON_PAGE_READY = 2;
// A wake for this token wakes every waiter of the waking processor.
inline constexpr u32 KVM_ASYNC_PF_WAKE_ALL = 0xffffffff;

// Shared with the host, which writes reason; enabled is the guest's own.
struct kvm_vcpu_pv_apf_data {
	u32 reason;
	u8 pad[60];
	u32 enabled;
};
static_assert(sizeof(kvm_vcpu_pv_apf_data) == 68);
static_assert(__builtin_offsetof(kvm_vcpu_pv_apf_data, enabled) == 64);

// Written by the host under version (odd while it writes).
struct kvm_steal_time {
	u64 steal;
	u32 version;
	u32 flags;
	u32 pad[12];
};
static_assert(sizeof(kvm_steal_time) == 64);
static_assert(__builtin_offsetof(kvm_steal_time, version) == 8);
static_assert(__builtin_offsetof(kvm_steal_time, flags) == 12);

// Bit 0 of the paravirtual EOI word: the host lets the guest skip the EOI.
inline constexpr unsigned long KVM_PV_EOI_ENABLED = 1;

struct pt_regs;

// Each processor's records shared with the host.
DECLARE_PER_CPU(struct kvm_vcpu_pv_apf_data, apf_reason);
DECLARE_PER_CPU(struct kvm_steal_time, steal_time);
DECLARE_PER_CPU(unsigned long, kvm_apic_eoi);

extern "C" {
// Settings: 1 unless switched off by "no-kvmapf", "no-steal-acc" and
// "no-kvmclock-vsyscall"; has_steal_clock once the host offers it.
extern int kvmapf;
extern int steal_acc;
extern int kvmclock_vsyscall;
extern int has_steal_clock;

void kvm_guest_init(void);
void kvm_guest_cpu_init(void);
void kvm_async_pf_task_wait(u32 token);
void kvm_async_pf_task_wake(u32 token);
u32 kvm_read_and_reset_pf_reason(void);
bool kvm_async_pf_sleeper(u32 token, int *cpu, bool *halted, bool *marker);
void do_async_page_fault(struct pt_regs *regs, unsigned long error_code);
void async_page_fault(void);
unsigned long long kvm_steal_clock(int cpu);
void kvm_guest_apic_eoi_write(u32 reg, u32 val);
void kvm_io_delay(void);
void kvm_disable_steal_time(void);
// The reboot notifier (restart only: every processor stops sharing its
// records) and the hotplug notifier (set-up on online, undo before down).
struct notifier_block;
extern struct notifier_block kvm_pv_reboot_nb;
extern struct notifier_block kvm_cpu_notifier;

// The leaf the signature was found at, 0 when none; -1 until searched.
extern int kvm_cpuid_base;
bool kvm_para_available(void);
u32 kvm_detect(void);
u32 kvm_arch_para_features(void);
}

static inline bool kvm_para_has_feature(unsigned int feature) { return (kvm_arch_para_features() >> feature) & 1; }
