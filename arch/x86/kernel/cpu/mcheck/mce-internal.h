// State shared by the machine-check files: the log and its device
// (mce.cpp), the exception handler (mce_exception.cpp), grading
// (mce-severity.cpp), polling and per-CPU set-up (mce_poll.cpp), CMCI
// (mce_intel.cpp) and thermal monitoring (therm_throt.cpp).
#pragma once

#include <asm/mce.h>
#include <varno/atomic.h>
#include <varno/irq_work.h>
#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "mce_rules.h"
#include "mce_severity_rules.h"
#include "therm_throt_rules.h"

struct file_operations;
struct device;

// A CPU's thermal conditions; only that CPU's thermal interrupt writes
// them.
struct thermal_state {
	therm_throt_rules::_thermal_state core_throttle;
	therm_throt_rules::_thermal_state core_power_limit;
	therm_throt_rules::_thermal_state package_throttle;
	therm_throt_rules::_thermal_state package_power_limit;
	therm_throt_rules::_thermal_state core_thresh0;
	therm_throt_rules::_thermal_state core_thresh1;
	therm_throt_rules::_thermal_state pkg_thresh0;
	therm_throt_rules::_thermal_state pkg_thresh1;
};

extern "C" {
// The device's file operations, registered by the device initialisation.
extern const struct file_operations mce_chrdev_ops;
// Serialises the readers of the log: device reads and decoder drains.
extern struct mutex mce_chrdev_read_mutex;
// Set once the firmware's store has no more records for /dev/mcelog this
// boot; under mce_chrdev_read_mutex.
extern int mce_apei_read_done;
// Path of the user-mode program started on each notification; empty: none.
extern char mce_helper[128];

DECLARE_PER_CPU(struct mce_rules::frame_ring, mce_ring);
DECLARE_PER_CPU(struct work_struct, mce_work);
DECLARE_PER_CPU(struct irq_work, mce_irq_work);
DECLARE_PER_CPU(struct mce, injectm);
DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(struct timer_list, mce_timer);
// The CPU's "machinecheck" device while it is online.
DECLARE_PER_CPU(struct device *, mce_device);

// Reads and writes of the AMD threshold-block MSRs on the calling CPU: the
// hardware's, or a test's stand-in. read returns 0 or an error.
struct mce_threshold_msr_ops {
	int (*read)(u32 msr, u32 *lo, u32 *hi);
	void (*write)(u32 msr, u32 lo, u32 hi);
};
extern const struct mce_threshold_msr_ops *mce_threshold_msr;
// What the CMCI code asks of the calling CPU: whether it has CMCI at all
// (and for how many banks), and its MCi_CTL2 registers. The hardware's,
// or a test's stand-in; the configuration switches are checked apart.
struct mce_cmci_ops {
	bool (*capable)(int *banks);
	u64 (*read_ctl2)(int bank);
	void (*write_ctl2)(int bank, u64 val);
};
extern const struct mce_cmci_ops *mce_cmci;
// What thermal monitoring reads and writes on the calling CPU: its MSRs
// and its APIC thermal LVT. The hardware's, or a test's stand-in.
struct therm_throt_hw_ops {
	u64 (*read_msr)(u32 msr);
	void (*write_msr)(u32 msr, u64 val);
	u32 (*read_lvt)(void);
	void (*write_lvt)(u32 val);
};
extern const struct therm_throt_hw_ops *therm_throt_hw;
// The boot CPU's thermal LVT as the firmware left it, and the
// "int_pln_enable" option.
DECLARE_PER_CPU(struct thermal_state, thermal_state);
extern u32 lvtthmr_init;
extern bool int_pln_enable;
// Adds a CPU's "thermal_throttle" group at up-prepare and removes it when
// the CPU is canceled or dead.
int thermal_throttle_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
// The threshold code's hotplug hook (online and dead), once its sysfs
// trees exist; called by the machine-check notifier.
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
// Banks of a CPU with a usable threshold block 0, one bit a bank.
DECLARE_PER_CPU(u8, bank_map);
// A bank's threshold directory and its blocks. Bank 4 is the node's
// northbridge: one descriptor for all its cores, kept in the node's
// northbridge record, its directory under one core's device and linked
// from the others'. `cpus` counts the cores that hold it; the last one
// frees it.
struct threshold_block {
	unsigned int block;
	unsigned int bank;
	unsigned int cpu; // where its registers are read and written
	u32 address;
	u16 interrupt_enable;
	bool interrupt_capable;
	u16 threshold_limit;
	struct kobject kobj;
	struct list_head miscj; // the blocks of one bank; the first is its head
};
struct threshold_bank {
	struct kobject *kobj;
	struct threshold_block *blocks;
	atomic_t cpus;
};
// Each CPU's banks, mca_cfg.banks entries, while its tree exists.
DECLARE_PER_CPU(struct threshold_bank **, threshold_banks);
// A CPU's threshold directories under its machinecheck device: made for
// the banks in its bank_map (0 or an error), and removed.
int threshold_create_device(unsigned int cpu);
void threshold_remove_device(unsigned int cpu);
DECLARE_PER_CPU(unsigned long, mce_next_interval);

// The settings the "check_interval", "ignore_ce" and "cmci_disabled" files
// change, with the restarts each change needs on every CPU. Callers are
// serialised by the cross-CPU calls they issue.
void mce_set_check_interval(unsigned long seconds);
void mce_set_ignore_ce(bool ignore);
void mce_set_cmci_disabled(bool disabled);

// Sets up this CPU's deferred work items (mce.cpp).
void mce_init_cpu_work(void);

// The panic of the exception path: prints the log and the final record,
// then panics (or, in fake-panic mode, reports and returns).
void mce_panic(const char *msg, struct mce *final, const char *exp);
extern int fake_panic;
extern int mce_fake_paniced;
extern int cpu_missing;

// Reads MISC and ADDR of a bank as its status allows.
void mce_read_aux(struct mce *m, int bank);
// Whether a CPU has usable machine-check support.
bool mce_available(const struct cpuinfo_x86 *c);
// Polls the banks this CPU owns for CMCI while a storm lasts.
void mce_intel_cmci_poll(void);

void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs);

// Resets the rendezvous counters (for the "fake_panic" file).
void mce_reset_rendezvous(void);

// Period adjuster of the poll timer: the vendor's, or the identity.
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
extern unsigned long check_interval;
// CPUs whose CMCI is in a storm (polled instead).
extern atomic_t cmci_storm_on_cpus;
// Banks firmware handles; never taken for CMCI.
extern mce_banks_t mce_banks_ce_disabled;
}
