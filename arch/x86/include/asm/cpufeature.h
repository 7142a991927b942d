// Processor feature bits: a feature's number is word * 32 + bit in the
// capability words of struct cpuinfo_x86.
#pragma once

#include <varno/types.h>

#define NCAPINTS 10 // feature words
#define NBUGINTS 1  // bug words, after the feature words

constexpr u16 x86_feature(unsigned int word, unsigned int bit) { return static_cast<u16>(word * 32 + bit); }

// A feature's capability word, and its bit within that word (where the
// CPUID register the word is copied from holds it).
constexpr unsigned int x86_feature_word(unsigned int feature) { return feature / 32; }
constexpr unsigned int x86_feature_bit(unsigned int feature) { return feature % 32; }
constexpr u32 x86_feature_mask(unsigned int feature) { return 1U << x86_feature_bit(feature); }

// Word 0: CPUID 1 EDX.
#define X86_FEATURE_FPU x86_feature(0, 0)
#define X86_FEATURE_VME x86_feature(0, 1)
#define X86_FEATURE_DE x86_feature(0, 2)
#define X86_FEATURE_PSE x86_feature(0, 3)
#define X86_FEATURE_TSC x86_feature(0, 4)
#define X86_FEATURE_MSR x86_feature(0, 5)
#define X86_FEATURE_PAE x86_feature(0, 6)
#define X86_FEATURE_MCE x86_feature(0, 7)
#define X86_FEATURE_CX8 x86_feature(0, 8)
#define X86_FEATURE_APIC x86_feature(0, 9)
#define X86_FEATURE_SEP x86_feature(0, 11)
#define X86_FEATURE_MTRR x86_feature(0, 12)
#define X86_FEATURE_PGE x86_feature(0, 13)
#define X86_FEATURE_MCA x86_feature(0, 14)
#define X86_FEATURE_CMOV x86_feature(0, 15)
#define X86_FEATURE_PAT x86_feature(0, 16)
#define X86_FEATURE_PSE36 x86_feature(0, 17)
#define X86_FEATURE_PN x86_feature(0, 18)
#define X86_FEATURE_CLFLUSH x86_feature(0, 19)
#define X86_FEATURE_DTS x86_feature(0, 21)
#define X86_FEATURE_ACPI x86_feature(0, 22)
#define X86_FEATURE_MMX x86_feature(0, 23)
#define X86_FEATURE_FXSR x86_feature(0, 24)
#define X86_FEATURE_XMM x86_feature(0, 25)
#define X86_FEATURE_XMM2 x86_feature(0, 26)
#define X86_FEATURE_SELFSNOOP x86_feature(0, 27)
#define X86_FEATURE_HT x86_feature(0, 28)
#define X86_FEATURE_ACC x86_feature(0, 29)
#define X86_FEATURE_IA64 x86_feature(0, 30)
#define X86_FEATURE_PBE x86_feature(0, 31)

// Word 1: CPUID 0x80000001 EDX.
#define X86_FEATURE_SYSCALL x86_feature(1, 11)
#define X86_FEATURE_MP x86_feature(1, 19)
#define X86_FEATURE_NX x86_feature(1, 20)
#define X86_FEATURE_MMXEXT x86_feature(1, 22)
#define X86_FEATURE_FXSR_OPT x86_feature(1, 25)
#define X86_FEATURE_GBPAGES x86_feature(1, 26) // printed as "pdpe1gb"
#define X86_FEATURE_RDTSCP x86_feature(1, 27)
#define X86_FEATURE_LM x86_feature(1, 29)
#define X86_FEATURE_3DNOWEXT x86_feature(1, 30)
#define X86_FEATURE_3DNOW x86_feature(1, 31)

// Word 2: not filled on this architecture.
#define X86_FEATURE_RECOVERY x86_feature(2, 0)
#define X86_FEATURE_LONGRUN x86_feature(2, 1)
#define X86_FEATURE_LRTI x86_feature(2, 3)

// Word 3: bits the kernel defines itself.
#define X86_FEATURE_CXMMX x86_feature(3, 0)
#define X86_FEATURE_K6_MTRR x86_feature(3, 1)
#define X86_FEATURE_CYRIX_ARR x86_feature(3, 2)
#define X86_FEATURE_CENTAUR_MCR x86_feature(3, 3)
#define X86_FEATURE_K8 x86_feature(3, 4)              // K8 or later
#define X86_FEATURE_CONSTANT_TSC x86_feature(3, 8)
#define X86_FEATURE_UP x86_feature(3, 9)
#define X86_FEATURE_FXSAVE_LEAK x86_feature(3, 10)    // FXSAVE leaks data
#define X86_FEATURE_ARCH_PERFMON x86_feature(3, 11)
#define X86_FEATURE_PEBS x86_feature(3, 12)
#define X86_FEATURE_BTS x86_feature(3, 13)
#define X86_FEATURE_SYSCALL32 x86_feature(3, 14)      // 32-bit SYSCALL entry available
#define X86_FEATURE_SYSENTER32 x86_feature(3, 15)     // 32-bit fast system-call entry available
#define X86_FEATURE_REP_GOOD x86_feature(3, 16)
#define X86_FEATURE_MFENCE_RDTSC x86_feature(3, 17)   // MFENCE orders RDTSC
#define X86_FEATURE_LFENCE_RDTSC x86_feature(3, 18)   // LFENCE orders RDTSC
#define X86_FEATURE_NOPL x86_feature(3, 20)
#define X86_FEATURE_ALWAYS x86_feature(3, 21)         // always present, unnamed
#define X86_FEATURE_XTOPOLOGY x86_feature(3, 22)
#define X86_FEATURE_TSC_RELIABLE x86_feature(3, 23)
#define X86_FEATURE_NONSTOP_TSC x86_feature(3, 24)
#define X86_FEATURE_CLFLUSH_MONITOR x86_feature(3, 25) // flush before MONITOR needed
#define X86_FEATURE_EXTD_APICID x86_feature(3, 26)
#define X86_FEATURE_AMD_DCM x86_feature(3, 27)
#define X86_FEATURE_APERFMPERF x86_feature(3, 28)
#define X86_FEATURE_EAGER_FPU x86_feature(3, 29)
#define X86_FEATURE_NONSTOP_TSC_S3 x86_feature(3, 30)

// Word 4: CPUID 1 ECX.
#define X86_FEATURE_XMM3 x86_feature(4, 0) // printed as "pni"
#define X86_FEATURE_PCLMULQDQ x86_feature(4, 1)
#define X86_FEATURE_DTES64 x86_feature(4, 2)
#define X86_FEATURE_MWAIT x86_feature(4, 3) // printed as "monitor"
#define X86_FEATURE_DSCPL x86_feature(4, 4)
#define X86_FEATURE_VMX x86_feature(4, 5)
#define X86_FEATURE_SMX x86_feature(4, 6)
#define X86_FEATURE_EST x86_feature(4, 7)
#define X86_FEATURE_TM2 x86_feature(4, 8)
#define X86_FEATURE_SSSE3 x86_feature(4, 9)
#define X86_FEATURE_CID x86_feature(4, 10)
#define X86_FEATURE_FMA x86_feature(4, 12)
#define X86_FEATURE_CX16 x86_feature(4, 13)
#define X86_FEATURE_XTPR x86_feature(4, 14)
#define X86_FEATURE_PDCM x86_feature(4, 15)
#define X86_FEATURE_PCID x86_feature(4, 17)
#define X86_FEATURE_DCA x86_feature(4, 18)
#define X86_FEATURE_XMM4_1 x86_feature(4, 19)
#define X86_FEATURE_XMM4_2 x86_feature(4, 20)
#define X86_FEATURE_X2APIC x86_feature(4, 21)
#define X86_FEATURE_MOVBE x86_feature(4, 22)
#define X86_FEATURE_POPCNT x86_feature(4, 23)
#define X86_FEATURE_TSC_DEADLINE_TIMER x86_feature(4, 24)
#define X86_FEATURE_AES x86_feature(4, 25)
#define X86_FEATURE_XSAVE x86_feature(4, 26)
#define X86_FEATURE_OSXSAVE x86_feature(4, 27)
#define X86_FEATURE_AVX x86_feature(4, 28)
#define X86_FEATURE_F16C x86_feature(4, 29)
#define X86_FEATURE_RDRAND x86_feature(4, 30)
#define X86_FEATURE_HYPERVISOR x86_feature(4, 31)

// Word 5: Centaur leaf 0xC0000001 EDX.
#define X86_FEATURE_XSTORE x86_feature(5, 2)    // "rng"
#define X86_FEATURE_XSTORE_EN x86_feature(5, 3) // "rng_en"
#define X86_FEATURE_XCRYPT x86_feature(5, 6)    // "ace"
#define X86_FEATURE_XCRYPT_EN x86_feature(5, 7) // "ace_en"
#define X86_FEATURE_ACE2 x86_feature(5, 8)
#define X86_FEATURE_ACE2_EN x86_feature(5, 9)
#define X86_FEATURE_PHE x86_feature(5, 10)
#define X86_FEATURE_PHE_EN x86_feature(5, 11)
#define X86_FEATURE_PMM x86_feature(5, 12)
#define X86_FEATURE_PMM_EN x86_feature(5, 13)

// Word 6: CPUID 0x80000001 ECX.
#define X86_FEATURE_LAHF_LM x86_feature(6, 0)
#define X86_FEATURE_CMP_LEGACY x86_feature(6, 1)
#define X86_FEATURE_SVM x86_feature(6, 2)
#define X86_FEATURE_EXTAPIC x86_feature(6, 3)
#define X86_FEATURE_CR8_LEGACY x86_feature(6, 4)
#define X86_FEATURE_ABM x86_feature(6, 5)
#define X86_FEATURE_SSE4A x86_feature(6, 6)
#define X86_FEATURE_MISALIGNSSE x86_feature(6, 7)
#define X86_FEATURE_3DNOWPREFETCH x86_feature(6, 8)
#define X86_FEATURE_OSVW x86_feature(6, 9)
#define X86_FEATURE_IBS x86_feature(6, 10)
#define X86_FEATURE_XOP x86_feature(6, 11)
#define X86_FEATURE_SKINIT x86_feature(6, 12)
#define X86_FEATURE_WDT x86_feature(6, 13)
#define X86_FEATURE_LWP x86_feature(6, 15)
#define X86_FEATURE_FMA4 x86_feature(6, 16)
#define X86_FEATURE_TCE x86_feature(6, 17)
#define X86_FEATURE_NODEID_MSR x86_feature(6, 19)
#define X86_FEATURE_TBM x86_feature(6, 21)
#define X86_FEATURE_TOPOEXT x86_feature(6, 22)
#define X86_FEATURE_PERFCTR_CORE x86_feature(6, 23)
#define X86_FEATURE_PERFCTR_NB x86_feature(6, 24)
#define X86_FEATURE_PERFCTR_L2 x86_feature(6, 28)

// Word 7: bits scattered over other leaves.
#define X86_FEATURE_IDA x86_feature(7, 0)
#define X86_FEATURE_ARAT x86_feature(7, 1)
#define X86_FEATURE_CPB x86_feature(7, 2)
#define X86_FEATURE_EPB x86_feature(7, 3)
#define X86_FEATURE_XSAVEOPT x86_feature(7, 4)
#define X86_FEATURE_PLN x86_feature(7, 5)
#define X86_FEATURE_PTS x86_feature(7, 6)
#define X86_FEATURE_DTHERM x86_feature(7, 7)
#define X86_FEATURE_HW_PSTATE x86_feature(7, 8)
#define X86_FEATURE_PROC_FEEDBACK x86_feature(7, 9)

// Word 8: virtualisation.
#define X86_FEATURE_TPR_SHADOW x86_feature(8, 0)
#define X86_FEATURE_VNMI x86_feature(8, 1)
#define X86_FEATURE_FLEXPRIORITY x86_feature(8, 2)
#define X86_FEATURE_EPT x86_feature(8, 3)
#define X86_FEATURE_VPID x86_feature(8, 4)
#define X86_FEATURE_NPT x86_feature(8, 5)
#define X86_FEATURE_LBRV x86_feature(8, 6)
#define X86_FEATURE_SVML x86_feature(8, 7) // "svm_lock"
#define X86_FEATURE_NRIPS x86_feature(8, 8) // "nrip_save"
#define X86_FEATURE_TSCRATEMSR x86_feature(8, 9) // "tsc_scale"
#define X86_FEATURE_VMCBCLEAN x86_feature(8, 10)
#define X86_FEATURE_FLUSHBYASID x86_feature(8, 11)
#define X86_FEATURE_DECODEASSISTS x86_feature(8, 12)
#define X86_FEATURE_PAUSEFILTER x86_feature(8, 13)
#define X86_FEATURE_PFTHRESHOLD x86_feature(8, 14)
#define X86_FEATURE_VMMCALL x86_feature(8, 15)

// Word 9: CPUID 7 sub-leaf 0 EBX.
#define X86_FEATURE_FSGSBASE x86_feature(9, 0)
#define X86_FEATURE_TSC_ADJUST x86_feature(9, 1)
#define X86_FEATURE_BMI1 x86_feature(9, 3)
#define X86_FEATURE_HLE x86_feature(9, 4)
#define X86_FEATURE_AVX2 x86_feature(9, 5)
#define X86_FEATURE_SMEP x86_feature(9, 7)
#define X86_FEATURE_BMI2 x86_feature(9, 8)
#define X86_FEATURE_ERMS x86_feature(9, 9)
#define X86_FEATURE_INVPCID x86_feature(9, 10)
#define X86_FEATURE_RTM x86_feature(9, 11)
#define X86_FEATURE_MPX x86_feature(9, 14)
#define X86_FEATURE_AVX512F x86_feature(9, 16)
#define X86_FEATURE_RDSEED x86_feature(9, 18)
#define X86_FEATURE_ADX x86_feature(9, 19)
#define X86_FEATURE_SMAP x86_feature(9, 20)
#define X86_FEATURE_CLFLUSHOPT x86_feature(9, 23)
#define X86_FEATURE_AVX512PF x86_feature(9, 26)
#define X86_FEATURE_AVX512ER x86_feature(9, 27)
#define X86_FEATURE_AVX512CD x86_feature(9, 28)

// Word 10: processor bugs, set by the vendor set-up.
#define X86_BUG(bit) x86_feature(NCAPINTS, (bit))
#define X86_BUG_AMD_TLB_MMATCH X86_BUG(3) // AMD erratum 383
#define X86_BUG_AMD_APIC_C1E X86_BUG(4)   // AMD erratum 400

extern "C" {
// Printed names of the feature bits ("" or NULL: never printed), indexed by
// feature number.
extern const char *const x86_cap_flags[NCAPINTS * 32];
// Printed names of the power-management bits of CPUID 0x80000007 EDX.
extern const char *const x86_power_flags[32];

// Bits forced off and forced on for every processor identified.
extern u32 cpu_caps_cleared[NCAPINTS];
extern u32 cpu_caps_set[NCAPINTS];

// True when boot_cpu_data has the feature; what patched feature tests use
// before the code is patched.
bool __static_cpu_has_safe(u16 bit);
}

// cpu_has, boot_cpu_has, static_cpu_has, set_cpu_cap, clear_cpu_cap,
// setup_clear_cpu_cap and setup_force_cpu_cap come with the record itself.
#include <asm/processor.h>
