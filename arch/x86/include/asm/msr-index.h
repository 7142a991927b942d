// Model-specific register numbers and the bits the kernel uses.
#pragma once

// System-call and segment-base registers.
#define MSR_EFER 0xc0000080
#define MSR_STAR 0xc0000081          // SYSCALL/SYSRET selectors
#define MSR_LSTAR 0xc0000082         // 64-bit SYSCALL target
#define MSR_CSTAR 0xc0000083         // compatibility-mode SYSCALL target
#define MSR_SYSCALL_MASK 0xc0000084  // flags cleared on SYSCALL
#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define DEBUGCTLMSR_BTF (1UL << 1) // single-step on branches
#define DEBUGCTLMSR_LBR (1UL << 0)  // last-branch records
#define DEBUGCTLMSR_TR (1UL << 6)   // branch trace messages
#define DEBUGCTLMSR_BTS (1UL << 7)  // branch trace store
#define DEBUGCTLMSR_BTINT (1UL << 8)
#define DEBUGCTLMSR_BTS_OFF_OS (1UL << 9)
#define DEBUGCTLMSR_BTS_OFF_USR (1UL << 10)
#define DEBUGCTLMSR_FREEZE_LBRS_ON_PMI (1UL << 11)
#define MSR_FS_BASE 0xc0000100
#define MSR_GS_BASE 0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102
#define MSR_TSC_AUX 0xc0000103

#define EFER_SCE (1UL << 0)
#define EFER_LME (1UL << 8)
#define EFER_LMA (1UL << 10)
#define EFER_NX (1UL << 11)

#define MSR_IA32_SYSENTER_CS 0x00000174
#define MSR_IA32_SYSENTER_ESP 0x00000175
#define MSR_IA32_SYSENTER_EIP 0x00000176

// Intel.
#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_IA32_MISC_ENABLE 0x000001a0
// Thermal monitoring: interrupt control and status of the core and of
// the package, and the TM2 select register.
#define MSR_IA32_THERM_INTERRUPT 0x0000019b
#define MSR_IA32_THERM_STATUS 0x0000019c
#define MSR_THERM2_CTL 0x0000019d
#define MSR_IA32_PACKAGE_THERM_STATUS 0x000001b1
#define MSR_IA32_PACKAGE_THERM_INTERRUPT 0x000001b2
#define MSR_IA32_DS_AREA 0x00000600
#define MSR_IA32_PEBS_ENABLE 0x000003f1
#define MSR_LBR_SELECT 0x000001c8
#define MSR_LBR_TOS 0x000001c9
#define MSR_LBR_CORE_FROM 0x00000040
#define MSR_LBR_CORE_TO 0x00000060
#define MSR_LBR_NHM_FROM 0x00000680
#define MSR_LBR_NHM_TO 0x000006c0
#define MSR_IA32_MISC_ENABLE_FAST_STRING_BIT 0
#define MSR_IA32_MISC_ENABLE_BTS_UNAVAIL_BIT 11
#define MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL_BIT 12
#define MSR_IA32_MISC_ENABLE_LIMIT_CPUID_BIT 22
#define MSR_IA32_ENERGY_PERF_BIAS 0x000001b0
#define ENERGY_PERF_BIAS_PERFORMANCE 0
#define ENERGY_PERF_BIAS_NORMAL 6
// Performance monitoring (architectural numbers): general counter i and
// its event select at the first register + i; the full-width alias of the
// counters where the capabilities say so; the fixed counters and their
// shared control; the global status, control and overflow-acknowledge
// registers of version 2 and up.
#define MSR_PERF_COUNTER0 0x000000c1
#define MSR_PERF_EVENT_SELECT0 0x00000186
#define MSR_PERF_FULL_WIDTH_COUNTER0 0x000004c1
#define MSR_PERF_FIXED_COUNTER0 0x00000309
#define MSR_PERF_CAPABILITIES 0x00000345
#define MSR_PERF_FIXED_CONTROL 0x0000038d
#define MSR_PERF_GLOBAL_STATUS 0x0000038e
#define MSR_PERF_GLOBAL_CONTROL 0x0000038f
#define MSR_PERF_GLOBAL_OVERFLOW_CONTROL 0x00000390
#define MSR_IA32_VMX_PROCBASED_CTLS 0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2 0x0000048b

// Memory-type range registers: capabilities (bits 0..7 variable count,
// bit 8 fixed ranges, bit 10 write-combining), the default type and
// enables, variable pair n at 0x200 + 2n (base, mask), the fixed ranges.
#define MSR_MTRRcap 0x000000fe
#define MSR_MTRRdefType 0x000002ff
#define MSR_MTRRfix64K_00000 0x00000250
#define MSR_MTRRfix16K_80000 0x00000258
#define MSR_MTRRfix16K_A0000 0x00000259
#define MSR_MTRRfix4K_C0000 0x00000268
#define MSR_MTRRphysBase0 0x00000200

// AMD.
#define MSR_K8_SYSCFG 0xc0010010              // bit 21: TOP_MEM2 valid
#define K8_MTRRFIXRANGE_DRAM_MODIFY (1U << 19) // SYSCFG: MtrrFixDramModEn
#define K8_MTRR_TOM2_ENABLED (1U << 21)        // SYSCFG: TOP_MEM2 valid
#define K8_MTRR_TOM2_WB (1U << 22)             // SYSCFG: memory below TOP_MEM2 is WB
#define MSR_K7_HWCR 0xc0010015
#define MSR_K8_TOP_MEM2 0xc001001d
#define MSR_K8_INT_PENDING_MSG 0xc0010055
#define K8_INTP_C1E_ACTIVE_MASK 0x18000000 // C1E entered on interrupt-pending message
#define MSR_FAM10H_MMIO_CONF_BASE 0xc0010058  // PCI MMCONFIG window of family 0x10
#define MSR_K8_TSEG_ADDR 0xc0010112
#define MSR_AMD64_OSVW_ID_LENGTH 0xc0010140
#define MSR_AMD64_OSVW_STATUS 0xc0010141
#define MSR_AMD64_NB_CFG_FAM10H 0xc0010048   // family 0x10: bit 10 set at set-up
#define MSR_AMD64_LS_CFG 0xc0011020
#define MSR_F15H_IC_CFG 0xc0011021
#define MSR_AMD64_BU_CFG2 0xc001102a
#define MSR_K8_CPUID_EXT_FEATURES 0xc0011005  // CPUID override of extended features
#define MSR_FAM10H_NODE_ID 0xc001100c
#define MSR_K8_CPUID_FEATURES 0xc001100d      // CPUID override of basic features (K8)
#define AMD_MSR_ACCESS_CODE 0x9c5a203a        // EDI for the protected registers

// Centaur.
#define MSR_VIA_FCR 0x00001107
#define MSR_VIA_RNG 0x0000110b
