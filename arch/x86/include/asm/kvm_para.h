// The KVM paravirtual interface as KVM publishes it: the signature and
// feature CPUID leaves and the feature bits.
#pragma once

#include <asm/hypervisor_rules.h>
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

extern "C" {
// The leaf the signature was found at, 0 when none; -1 until searched.
extern int kvm_cpuid_base;
bool kvm_para_available(void);
u32 kvm_detect(void);
u32 kvm_arch_para_features(void);
}

static inline bool kvm_para_has_feature(unsigned int feature) { return (kvm_arch_para_features() >> feature) & 1; }
