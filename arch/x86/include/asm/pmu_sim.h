// The simulated performance-monitoring unit: a test-and-run layer of this
// kernel, not part of its design. The emulated processors it runs on have
// no counters at all (leaf 10 of CPUID reads 0, the counter registers read
// 0 and ignore writes, rdpmc is an invalid opcode), so the drivers would
// never leave their "software events only" path. Booted with
// "pmu_sim=PROFILE", the layer sits in the paravirtual CPU operations
// (cpuid, read_msr, write_msr, read_pmc) and answers the performance
// leaves and registers of the named profile out of a per-processor model;
// everything else still goes to the real instruction. Without the option
// nothing changes.
//
// The model does what the drivers expect of the hardware, no more:
// - counters are driven, not free-running: pmu_sim_count_events (and the
//   debugfs file pmu_sim/count) adds N events to one counter, counted only
//   when the counter's enable bits and its user/kernel bits accept the
//   stated mode; a per-processor timer advances the enabled counters at a
//   rate per event code so that plain programs see counts;
// - a counter that passes its width sets its bit in the global status
//   and, with its interrupt bit set, raises a self-NMI through the real
//   local APIC when the performance-counter LVT entry is unmasked with NMI
//   delivery, masking the entry as the hardware does;
// - a user rdpmc (an invalid opcode here) is answered from the model by
//   the invalid-opcode handler when CR4.PCE is set;
// - every write to a modelled register is logged (processor, register,
//   value); a fault switch makes a chosen register fault or read back
//   wrong; debugfs pmu_sim/state prints the model.
//
// Profiles are table rows: a new family adds a row (and, for registers of
// its own, a register class), not code paths in the callers.
#pragma once

#include <varno/types.h>

struct pt_regs;
struct pci_dev;

// The mode in which counted events happened.
enum class pmu_sim_mode : u8 { user, kernel };

// What the fault switch makes of one register.
enum class pmu_sim_fault : u8 {
	none,
	fault,      // reads and writes fail as on a missing register
	read_wrong, // reads return the value with its low 16 bits inverted
};

// One entry of the write log.
struct pmu_sim_write {
	u32 cpu;
	u32 msr;
	u64 value;
};

// Counter indexes as the drivers number them: general counters from 0,
// fixed counters from 32.
inline constexpr unsigned int PMU_SIM_FIXED_BASE = 32;
// The AMD instruction-based samplers, driven through pmu_sim_count_events
// like counters (fetches and micro-operations or cycles).
inline constexpr unsigned int PMU_SIM_IBS_FETCH = 56;
inline constexpr unsigned int PMU_SIM_IBS_OP = 57;
// RAPL energy domains driven through pmu_sim_rapl_add: bit n of the
// counter mask (cores, package, DRAM, graphics).
inline constexpr unsigned int PMU_SIM_RAPL_DOMAINS = 4;

extern "C" {
// True when a profile was named on the command line and fits the processor.
bool pmu_sim_active(void);
// The active profile's name, or nullptr.
const char *pmu_sim_profile_name(void);

// Adds n events to counter idx of this processor, as events of the given
// mode; returns -EINVAL for a counter the profile does not have. Call with
// interrupts off or pinned to the processor.
int pmu_sim_count_events(unsigned int idx, u64 n, pmu_sim_mode mode);

// Self-NMIs raised by the model on this processor so far.
u64 pmu_sim_nmis_raised(void);

// The write log: a ring of the last PMU_SIM_LOG_SIZE writes. The sequence
// number counts every write ever logged; entry s is at s % size while it
// is among the last size ones.
inline constexpr unsigned int PMU_SIM_LOG_SIZE = 1024;
u64 pmu_sim_log_sequence(void);
bool pmu_sim_log_entry(u64 sequence, struct pmu_sim_write *out);

// The fault switch (one register at a time; MSR 0 clears it).
void pmu_sim_set_fault(u32 msr, pmu_sim_fault kind);

// The invalid-opcode hook: answers a user rdpmc from the model when the
// layer is active and CR4.PCE is set; true when it did (the instruction is
// then stepped over).
bool pmu_sim_handle_invalid_op(struct pt_regs *regs);

// The extended LVT entries of the AMD profiles with IBS, modelled for
// setup_APIC_eilvt (QEMU's local APIC has none): false when the entry is
// not modelled on this boot.
bool pmu_sim_eilvt_read(unsigned int offset, u32 *value);
bool pmu_sim_eilvt_write(unsigned int offset, u32 value);
// The instruction pointer the next IBS samples carry, and whether the op
// sample marks it invalid.
void pmu_sim_ibs_set_sample(u64 rip, bool rip_invalid);

// Adds n hardware units to a RAPL energy counter of this processor's
// package (the 32-bit register wraps); -EINVAL for a domain the profile
// lacks or a profile without RAPL.
int pmu_sim_rapl_add(unsigned int domain, u64 n);
// The uncore MSR boxes of the processor model (pmu_sim_uncore.cpp): one
// register store per package. read and write answer true for a register
// of the model's box ranges.
bool pmu_sim_uncore_read(u32 msr, u64 *value);
bool pmu_sim_uncore_write(u32 msr, u64 value);
// Adds n events to an uncore counter when its control has the enable bit
// set; the counter wraps at its width. -EINVAL for a register the model
// does not have.
struct pmu_sim_uncore_counter {
	u32 counter;
	u32 control;
	u64 enable; // the control's enable bit
	unsigned int width;
};
int pmu_sim_uncore_count_events(const struct pmu_sim_uncore_counter *c, u64 n);
// The uncore PCI functions of the server models and the client memory
// controller's window (pmu_sim_uncore_pci.cpp), put on buses of their own
// when a profile is active. A PCI box counter (configuration offsets in
// counter and control) counts like an MSR box's, and only while the box
// control's freeze bit is clear; the window's counters at their offsets
// are 32 bits wide. Every configuration write goes to a log of its own.
int pmu_sim_uncore_pci_count_events(const struct pci_dev *dev, const struct pmu_sim_uncore_counter *c, u64 n);
int pmu_sim_uncore_imc_count_events(unsigned int offset, u64 n);
struct pmu_sim_pci_write {
	u32 bus;
	u32 devfn;
	u32 offset;
	u32 value;
};
inline constexpr unsigned int PMU_SIM_PCI_LOG_SIZE = 256;
u64 pmu_sim_pci_log_sequence(void);
bool pmu_sim_pci_log_entry(u64 sequence, struct pmu_sim_pci_write *out);

// The AMD north-bridge and L2 counters, shared per node and per L2 cache
// (pmu_sim_amd_uncore.cpp), switched on by the profile "amd-nb"; true when
// the option named it. Adds n events to a counter whose control
// (0xc0010230-0xc0010247, even numbers) has its enable bit set.
bool pmu_sim_amd_uncore_setup(const char *arg);
int pmu_sim_amd_uncore_count_events(u32 control, u64 n);
// The IOMMU counter bank behind the IOMMU's counter entry points
// (drivers/iommu/amd_iommu_pc.cpp): switched on with "amd-nb"; adds n
// events to a counter whose source register is not 0.
void pmu_sim_iommu_enable(void);
int pmu_sim_iommu_count_events(u8 bank, u8 cntr, u64 n);
}
