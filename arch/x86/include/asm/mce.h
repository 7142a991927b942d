// Machine-check support: the record log, the exception handler and its
// configuration, bank polling, and the hooks shared by the handlers that
// install themselves on the thermal (0xfa) and threshold (0xf9) vectors.
#pragma once

#include <uapi/asm/mce.h>
#include <varno/types.h>

struct notifier_block;
struct pt_regs;
struct file;
struct cpuinfo_x86;

// Machine-check MSRs.
inline constexpr u32 MSR_IA32_MCG_CAP = 0x179;
inline constexpr u32 MSR_IA32_MCG_STATUS = 0x17a;
inline constexpr u32 MSR_IA32_MCG_CTL = 0x17b;
inline constexpr u32 MSR_IA32_MCG_EIP = 0x189;
inline constexpr u32 MSR_IA32_MC0_CTL = 0x400;
inline constexpr u32 MSR_IA32_MC0_CTL2 = 0x280;

constexpr u32 MSR_IA32_MCx_CTL(unsigned int bank) { return MSR_IA32_MC0_CTL + 4 * bank; }
constexpr u32 MSR_IA32_MCx_STATUS(unsigned int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 1; }
constexpr u32 MSR_IA32_MCx_ADDR(unsigned int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 2; }
constexpr u32 MSR_IA32_MCx_MISC(unsigned int bank) { return MSR_IA32_MC0_CTL + 4 * bank + 3; }
constexpr u32 MSR_IA32_MCx_CTL2(unsigned int bank) { return MSR_IA32_MC0_CTL2 + bank; }

// MCG_CAP fields.
inline constexpr u64 MCG_BANKCNT_MASK = 0xff;
inline constexpr u64 MCG_CTL_P = 1ULL << 8;
inline constexpr u64 MCG_EXT_P = 1ULL << 9;
inline constexpr u64 MCG_CMCI_P = 1ULL << 10;
inline constexpr unsigned int MCG_EXT_CNT_SHIFT = 16;
inline constexpr u64 MCG_EXT_CNT_MASK = 0xff;
inline constexpr u64 MCG_SER_P = 1ULL << 24;

// MCi_CTL2 fields.
inline constexpr u64 MCI_CTL2_CMCI_EN = 1ULL << 30;
inline constexpr u64 MCI_CTL2_CMCI_THRESHOLD_MASK = 0x7fff;

inline constexpr unsigned int MAX_NR_BANKS = 32;
inline constexpr unsigned int MCE_EXTENDED_BANK = 128;

// Configuration of the machine-check code; boot options and sysfs set it.
struct mca_config {
	bool dont_log_ce;
	bool cmci_disabled;
	bool ignore_ce;
	bool disabled;
	bool ser;
	bool bios_cmci_threshold;
	u8 banks;
	s8 bootlog;
	int tolerant;
	int monarch_timeout; // microseconds; 0 switches the rendezvous off
	int panic_timeout;
	u32 rip_msr;
};

struct mce_bank {
	u64 ctl; // written to MCi_CTL; 0 leaves the bank off
	u8 init; // 1: CTL and STATUS are written at set-up
};

// Flags of machine_check_poll.
enum mcp_flags {
	MCP_TIMESTAMP = 1 << 0,
	MCP_UC = 1 << 1,
	MCP_DONTLOG = 1 << 2,
};

// A set of banks, one bit a bank.
using mce_banks_t = unsigned long;
static_assert(sizeof(mce_banks_t) * 8 >= MAX_NR_BANKS);

extern "C" {
// Called in interrupt context from the vector's entry, with the APIC not
// yet acknowledged. Written by the code that programs the interrupt
// source, before it unmasks it; read on every interrupt.
extern void (*smp_thermal_vector)(void);
extern void (*mce_threshold_vector)(void);

extern struct mca_config mca_cfg;
extern struct mce_bank *mce_banks;
extern struct mce_log mcelog;

// ---- the record log (mce.cpp)
void mce_setup(struct mce *m);
void mce_log(struct mce *m);
void mce_register_decode_chain(struct notifier_block *nb);
void mce_unregister_decode_chain(struct notifier_block *nb);
void print_mce(struct mce *m);
int mce_notify_irq(void);
void mce_schedule_work(void);
void mce_log_therm_throt_event(u64 status);
using mce_write_fn = ssize_t (*)(struct file *, const char *, size_t, loff_t *);
void register_mce_write_callback(mce_write_fn fn);

// Firmware persistent storage of records from an earlier boot. The
// defaults answer that there is none; the storage driver supplies its own.
int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
int apei_check_mce(void);
int apei_clear_mce(u64 record_id);

// ---- the exception handler (mce.cpp, mce-severity.cpp)
void do_machine_check(struct pt_regs *regs, long error_code);
int mce_severity(struct mce *m, int tolerant, const char **msg);
void mce_notify_process(void);
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
extern void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
// The record through which an injector fakes the bank registers of this
// CPU while its `finished` is set.
extern struct mce injectm;
struct dentry *mce_get_debugfs_dir(void);

// ---- polling and per-CPU set-up (mce.cpp, mce_intel.cpp)
void mcheck_cpu_init(struct cpuinfo_x86 *c);
// Early, on the boot CPU: what the per-CPU set-up needs from before any
// CPU touched its machine-check or thermal registers.
void mcheck_init(void);
void machine_check_poll(enum mcp_flags flags, mce_banks_t *b);
void mce_timer_kick(unsigned long interval);
void mce_disable_bank(int bank);
void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_amd_feature_init(struct cpuinfo_x86 *c);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_rediscover(void);
void cmci_recheck(void);
void cmci_disable_bank(int bank);
void mce_intel_hcpu_update(unsigned long cpu);
unsigned long mce_intel_adjust_timer(unsigned long interval);
void intel_threshold_interrupt(void);

// ---- thermal monitoring (therm_throt.cpp)
// Levels and events of therm_throt_process.
inline constexpr int CORE_LEVEL = 0;
inline constexpr int PACKAGE_LEVEL = 1;
inline constexpr int THERMAL_THROTTLING_EVENT = 0;
inline constexpr int POWER_LIMIT_EVENT = 1;
// 1 when the boot CPU has a local APIC and this CPU has ACPI thermal
// control and the thermal monitor.
int intel_thermal_supported(struct cpuinfo_x86 *c);
void mcheck_intel_therm_init(void);
void intel_init_thermal(struct cpuinfo_x86 *c);
int therm_throt_process(bool new_event, int event, int level);
// Set by a platform thermal driver; read in interrupt context.
extern int (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
extern bool (*platform_thermal_package_rate_control)(void);
}
