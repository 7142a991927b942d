// The simulated PMU's debug store and last-branch records (see
// asm/pmu_sim.h: a test-and-run layer, not part of this kernel's design).
// For the Intel profiles that have them, the model answers the debug-store
// area pointer (0x600), the PEBS enable register (0x3f1), the debug
// control register (0x1d9), the LBR select, top-of-stack and from/to
// registers, and the BTS and PEBS bits of the miscellaneous-enable
// register, CPUID leaf 1 and the capabilities register. It then:
// - writes a PEBS record of the profile's format into the area's PEBS
//   buffer when a PEBS-enabled counter overflows, with the registers the
//   test gave (pointing at real instructions, so that the driver's IP
//   fix-up decodes real code), and raises the interrupt with global
//   status bit 62 once the index reaches the threshold;
// - takes branches injected by a test: into the LBR ring (when LBR is on)
//   and into the BTS buffer (when BTS is on), raising the interrupt when
//   the BTS index reaches its threshold with the BTS interrupt bit set.
#pragma once

#include <varno/types.h>

// What a PEBS record holds besides the counter's status bit.
struct pmu_sim_pebs_sample {
	u64 flags, ip;
	u64 ax, bp, sp;
	u64 dla, dse, lat;
	u64 real_ip, tsx_tuning;
};

// Flags of an injected branch.
inline constexpr u32 PMU_SIM_BRANCH_MISPRED = 1;
inline constexpr u32 PMU_SIM_BRANCH_IN_TX = 2;
inline constexpr u32 PMU_SIM_BRANCH_ABORT = 4;

extern "C" {
// The registers of the next PEBS records (all processors).
void pmu_sim_set_pebs_sample(const struct pmu_sim_pebs_sample *sample);
// PEBS records written on this processor so far.
u64 pmu_sim_pebs_records(void);
// One taken branch on this processor (interrupts off or pinned): recorded
// in the LBR ring and the BTS buffer as they are enabled.
void pmu_sim_inject_branch(u64 from, u64 to, u32 flags);
// The LBR depth and format of the active profile (0 depth: none).
int pmu_sim_lbr_depth(void);

// Hooks of the simulated PMU's core (pmu_sim.cpp).
// True when msr is one of the debug-store or LBR registers of the profile.
bool pmu_sim_ds_owns(const char *profile, u32 msr);
u64 pmu_sim_ds_read(u32 msr);
// False when the register does not take the write.
bool pmu_sim_ds_write(u32 msr, u64 value);
// The miscellaneous-enable register as read natively, with the profile's
// BTS and PEBS availability bits.
u64 pmu_sim_ds_misc_enable(const char *profile, u64 native);
// Bits the profile adds to the capabilities register.
u64 pmu_sim_ds_capabilities(const char *profile);
// Leaf 1: the debug-store feature bits of the profile.
void pmu_sim_ds_cpuid(const char *profile, u32 *ecx, u32 *edx);
// A general counter passed its width: -1 when PEBS is not enabled on it,
// 0 when a record was written, 1 when the PEBS threshold was reached (the
// caller sets status bit 62 and raises the interrupt).
int pmu_sim_ds_counter_overflow(unsigned int idx);
// Adds the debugfs files "pebs" (the next records' registers) and
// "branch" (inject one branch) to the layer's directory.
struct dentry;
void pmu_sim_ds_debugfs(struct dentry *dir);
// Raises the performance interrupt on this processor (pmu_sim.cpp).
void pmu_sim_raise_pmi(void);
}
