// The simulated PMU's families beyond the Intel architectural profiles
// (see asm/pmu_sim.h): AMD, P6, Knights Corner and NetBurst each keep
// their own per-processor model in a file of their own and plug into the
// layer's paravirtual operations, timer, write log and debugfs files
// through one table of operations. A test-and-run layer, not part of the
// kernel's design.
#pragma once

#include <asm/pmu_sim.h>
#include <asm/processor.h>
#include <varno/types.h>

struct seq_file;

// A write the family does not model goes to the native instruction.
inline constexpr int PMU_SIM_NOT_MODELLED = 1;

// One selectable profile of a family. Every hook runs on the processor
// whose model it touches, with interrupts off.
struct pmu_sim_family {
	const char *name;
	// Whether the profile fits the processor QEMU emulates.
	bool (*fits)(const struct cpuinfo_x86 *c);
	// One line describing the profile, printed when it is switched on.
	const char *summary;
	// Adjusts what the native CPUID answered for the leaf (optional).
	void (*cpuid)(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
	// A modelled register's value; false for a register not modelled.
	bool (*read)(u32 msr, u64 *value);
	// 0, -EIO (the register refuses the value) or PMU_SIM_NOT_MODELLED.
	int (*write)(u32 msr, u64 value);
	// rdpmc of counter ecx; false for an index the profile lacks.
	bool (*read_pmc)(u32 ecx, u64 *value);
	// Advances the enabled counters by one timer tick; true when an
	// overflow asks for the performance interrupt.
	bool (*tick)(pmu_sim_mode mode);
	// Whether any counter is enabled (the timer then keeps running).
	bool (*any_enabled)(void);
	// Adds n events of the mode to counter idx: -EINVAL for a counter the
	// profile lacks, 1 when the overflow asks for the interrupt, else 0.
	int (*count)(unsigned int idx, u64 n, pmu_sim_mode mode);
	// Prints this processor's model (optional).
	void (*dump)(struct seq_file *m);
};

// The families' profiles; each file defines its own.
extern const struct pmu_sim_family pmu_sim_amd;
extern const struct pmu_sim_family pmu_sim_amd_f15h;
extern const struct pmu_sim_family pmu_sim_amd_ibs;
extern const struct pmu_sim_family pmu_sim_p6;
extern const struct pmu_sim_family pmu_sim_knc;
extern const struct pmu_sim_family pmu_sim_netburst;

// Services of the layer for the families.
void pmu_sim_log_write(u32 msr, u64 value);
// A self-NMI, counted among the model's interrupts (for entries other
// than LVTPC that the family models itself).
void pmu_sim_self_nmi(void);
// Events per tick of a counter programmed with an architectural or AMD
// event code; 0 for codes the timer does not drive.
u64 pmu_sim_rate(u16 code_and_umask);

// The energy-status registers that the Intel profiles of the client and
// server models carry: read and write hooks (false: not a RAPL register),
// the timer's advance, and whether the timer should keep running for them.
bool pmu_sim_rapl_read(u32 msr, u64 *value);
void pmu_sim_rapl_tick(void);
bool pmu_sim_rapl_wants_tick(void);
