#pragma once
// What the MTRR core, the generic register interface, the proc file and
// the boot-time clean-up share. The register state itself is the boot
// CPU's, read once and then the reference every CPU copies.
#include <asm/msr-index.h>
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
#include <varno/types.h>

struct mutex;

using mtrr_type = u8;

// The register-level operations of one vendor's interface.
struct mtrr_ops {
	u32 vendor;
	u32 use_intel_if; // 1 for the generic (Intel-architecture) interface
	void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
	void (*set_all)(void);
	void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
	int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
	int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
	int (*have_wrcomb)(void);
};

constexpr u32 MTRRphysBase_MSR(unsigned int reg) { return MSR_MTRRphysBase0 + 2 * reg; }
constexpr u32 MTRRphysMask_MSR(unsigned int reg) { return MSR_MTRRphysBase0 + 2 * reg + 1; }

// The rendezvous argument: smp_reg all ones applies the whole saved state.
struct set_mtrr_data {
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	mtrr_type smp_type;
};

extern "C" {
// The generic interface (generic.cpp).
extern const struct mtrr_ops generic_mtrr_ops;
extern mtrr_rules::mtrr_state_type mtrr_state;
extern u64 mtrr_tom2;
void get_mtrr_state(void);
void mtrr_state_warn(void);
void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b);
void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int positive_have_wrcomb(void);

// The core (main.cpp). Written at boot on the boot CPU; the usage table
// under mtrr_mutex after.
extern const struct mtrr_ops *mtrr_if;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[mtrr_rules::MTRR_MAX_VAR_RANGES];
extern unsigned long size_or_mask;
extern unsigned long size_and_mask;
extern struct mutex mtrr_mutex;
void set_mtrr_ops(const struct mtrr_ops *ops);
// Whether the boot-time clean-up rewrote the registers.
bool mtrr_changed_by_cleanup(void);

// The boot-time clean-up (cleanup.cpp).
int mtrr_cleanup(unsigned int address_bits);
int amd_special_default_mtrr(void);
}

static inline bool use_intel()
{
	return mtrr_if && mtrr_if->use_intel_if == 1;
}
