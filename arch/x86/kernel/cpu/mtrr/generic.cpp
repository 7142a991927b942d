// The generic (Intel-architecture) MTRR interface: the boot CPU's
// registers read into the saved state, single variable registers and the
// whole saved state written with the architecture's sequence (caches off
// and flushed, MTRRs off, registers written, everything back on), and the
// memory type of a physical range for the PAT code.
#include "mtrr.h"

#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>

using namespace mtrr_rules;

extern "C" {
// Read once on the boot CPU before other CPUs run; afterwards changed
// only inside the stop-machine rendezvous, where every CPU is held.
constinit mtrr_state_type mtrr_state{};
EXPORT_SYMBOL_GPL(mtrr_state);
constinit u64 mtrr_tom2 = 0;
}

namespace {

constinit bool mtrr_state_set = false;
// Bits set when a CPU's registers differed from the saved state: bit 0
// fixed, bit 1 variable, bit 2 default type. Atomic bit operations.
constinit unsigned long smp_changes_mask = 0;
constexpr unsigned MTRR_CHANGE_MASK_FIXED = 0;
constexpr unsigned MTRR_CHANGE_MASK_VARIABLE = 1;
constexpr unsigned MTRR_CHANGE_MASK_DEFTYPE = 2;

constexpr u32 MTRRCAP_FIXED = 1U << 8;
constexpr u32 MTRRCAP_WC = 1U << 10;
constexpr u32 DEFTYPE_TYPE_AND_ENABLES = 0xcff;
constexpr unsigned long X86_CR0_CD = 1UL << 30;
// The 88 fixed types as eleven MSRs of eight.
constexpr unsigned FIXED_RANGE_MSRS = 11;

// Keeps two CPUs from running the write sequence at once: caches and
// MTRRs are off in between. The three values below live across one
// sequence and are only touched under it.
constinit DEFINE_RAW_SPINLOCK(set_atomicity_lock);
constinit u32 deftype_lo, deftype_hi; // set_atomicity_lock
constinit unsigned long cr4;	      // set_atomicity_lock

bool amd_fixed_range_check_needed()
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf;
}

// The firmware must clear MtrrFixDramModEn, or the fixed ranges read and
// write the DRAM modification bits instead of types.
void k8_check_syscfg_dram_mod_en()
{
	if (!amd_fixed_range_check_needed())
		return;
	u32 lo, hi;
	rdmsr(MSR_K8_SYSCFG, lo, hi);
	if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
		printk(KERN_ERR "[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, "
				"clearing this bit\n",
		       smp_processor_id());
		lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
		mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
	}
}

constexpr u32 fixed_range_msr(unsigned i)
{
	return i == 0 ? MSR_MTRRfix64K_00000 : i < 3 ? MSR_MTRRfix16K_80000 + (i - 1) : MSR_MTRRfix4K_C0000 + (i - 3);
}

void get_fixed_ranges(u8 *frs)
{
	k8_check_syscfg_dram_mod_en();
	for (unsigned i = 0; i < FIXED_RANGE_MSRS; i++) {
		u32 words[2];
		rdmsr(fixed_range_msr(i), words[0], words[1]);
		memcpy(frs + 8 * i, words, sizeof(words));
	}
}

void get_mtrr_var_range(unsigned index, mtrr_var_range *vr)
{
	rdmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
	rdmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
}

// The write sequence, for as long as the object lives: on construction
// caches off and flushed, global pages off, MTRRs off; on destruction
// the default type and enables come back from deftype_lo/deftype_hi,
// then caches and global pages. Interrupts must be off already.
class MtrrWriteSequence {
public:
	[[nodiscard]] MtrrWriteSequence() : lock_(set_atomicity_lock)
	{
		write_cr0(read_cr0() | X86_CR0_CD);
		wbinvd();
		if (cpu_has_pge) {
			cr4 = read_cr4();
			write_cr4(cr4 & ~X86_CR4_PGE);
		}
		__flush_tlb();
		rdmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
		mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~DEFTYPE_TYPE_AND_ENABLES, deftype_hi);
		wbinvd();
	}
	~MtrrWriteSequence()
	{
		__flush_tlb();
		mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
		write_cr0(read_cr0() & ~X86_CR0_CD);
		if (cpu_has_pge)
			write_cr4(cr4);
	}
	MtrrWriteSequence(const MtrrWriteSequence &) = delete;
	MtrrWriteSequence &operator=(const MtrrWriteSequence &) = delete;

private:
	RawSpinLockIrqsOffGuard lock_;
};

// Each fixed MSR that differs from the saved one is written.
bool set_fixed_ranges(const u8 *frs)
{
	bool changed = false;
	k8_check_syscfg_dram_mod_en();
	for (unsigned i = 0; i < FIXED_RANGE_MSRS; i++) {
		u32 want[2], lo, hi;
		memcpy(want, frs + 8 * i, sizeof(want));
		rdmsr(fixed_range_msr(i), lo, hi);
		if (lo != want[0] || hi != want[1]) {
			mtrr_wrmsr(fixed_range_msr(i), want[0], want[1]);
			changed = true;
		}
	}
	return changed;
}

// A variable register is rewritten when it differs from the saved one in
// the bits the hardware keeps: type and base, valid bit and mask, and the
// high word bits within the physical width.
bool set_mtrr_var_ranges(unsigned index, const mtrr_var_range *vr)
{
	const u32 high_bits = static_cast<u32>(size_and_mask >> 20);
	bool changed = false;
	u32 lo, hi;
	rdmsr(MTRRphysBase_MSR(index), lo, hi);
	if ((vr->base_lo & 0xfffff0ffU) != (lo & 0xfffff0ffU) || (vr->base_hi & high_bits) != (hi & high_bits)) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr(MTRRphysMask_MSR(index), lo, hi);
	if ((vr->mask_lo & 0xfffff800U) != (lo & 0xfffff800U) || (vr->mask_hi & high_bits) != (hi & high_bits)) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

// Inside a write sequence: the saved state onto this CPU; the change bits.
unsigned long set_mtrr_state()
{
	unsigned long change_mask = 0;
	for (unsigned i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= 1UL << MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= 1UL << MTRR_CHANGE_MASK_FIXED;
	// The value the sequence restores at its end becomes the saved one.
	if ((deftype_lo & 0xff) != mtrr_state.def_type || ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~DEFTYPE_TYPE_AND_ENABLES) | mtrr_state.def_type |
			     (static_cast<u32>(mtrr_state.enabled) << 10);
		change_mask |= 1UL << MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

void print_fixed_ranges()
{
	unsigned first = 0;
	for (unsigned i = 1; i <= MTRR_NUM_FIXED_RANGES; i++) {
		if (i < MTRR_NUM_FIXED_RANGES && mtrr_state.fixed_ranges[i] == mtrr_state.fixed_ranges[first])
			continue;
		const u64 last = fixed_range_base(i - 1) + fixed_range_size(i - 1) - 1;
		pr_debug("  %05X-%05X %s\n", static_cast<unsigned>(fixed_range_base(first)), static_cast<unsigned>(last),
			 mtrr_attrib_to_str(mtrr_state.fixed_ranges[first]));
		first = i;
	}
}

void print_mtrr_state()
{
	pr_debug("MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		pr_debug("MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & MTRR_STATE_FIXED_ENABLED) ? "en" : "dis");
		print_fixed_ranges();
	}
	pr_debug("MTRR variable ranges %sabled:\n", (mtrr_state.enabled & MTRR_STATE_VAR_ENABLED) ? "en" : "dis");
	const int high_width = (static_cast<int>(__builtin_ctzl(size_or_mask)) - 20 + 3) / 4;
	for (unsigned i = 0; i < num_var_ranges; i++) {
		const mtrr_var_range &vr = mtrr_state.var_ranges[i];
		if (vr.mask_lo & MTRR_MASK_VALID)
			pr_debug("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, vr.base_hi,
				 vr.base_lo >> MTRR_PAGE_SHIFT, high_width, vr.mask_hi, vr.mask_lo >> MTRR_PAGE_SHIFT,
				 mtrr_attrib_to_str(vr.base_lo & 0xff));
		else
			pr_debug("  %u disabled\n", i);
	}
	if (mtrr_tom2)
		pr_debug("TOM2: %016llx aka %lldM\n", static_cast<unsigned long long>(mtrr_tom2),
			 static_cast<long long>(mtrr_tom2 >> 20));
}

void generic_get_mtrr(unsigned reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
	mtrr_var_range vr;
	{
		IrqSaveGuard irqs;
		rdmsr(MTRRphysMask_MSR(reg), vr.mask_lo, vr.mask_hi);
		if (vr.mask_lo & MTRR_MASK_VALID)
			rdmsr(MTRRphysBase_MSR(reg), vr.base_lo, vr.base_hi);
	}
	const var_range_pages r = decode_var_range(vr, size_or_mask);
	if (r.mask_fixed) {
		printk(KERN_WARNING "mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
		add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
	}
	*base = r.base;
	*size = r.size;
	*type = r.type;
}

void generic_set_mtrr(unsigned reg, unsigned long base, unsigned long size, mtrr_type type)
{
	mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
	IrqSaveGuard irqs;
	MtrrWriteSequence seq;
	*vr = encode_var_range(base, size, type, size_and_mask);
	if (!size) {
		// The base is left as it is: an invalid mask frees the register.
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		return;
	}
	mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
	mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
}

void generic_set_all()
{
	unsigned long mask;
	{
		IrqSaveGuard irqs;
		MtrrWriteSequence seq;
		mask = set_mtrr_state();
		pat_init();
	}
	for (unsigned bit = 0; bit < BITS_PER_LONG; bit++)
		if (mask & (1UL << bit))
			set_bit(bit, &smp_changes_mask);
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	// Early Pentium Pro steppings hang on some write-combining and
	// write-back ranges and need 4 MiB alignment.
	const cpuinfo_x86 &c = boot_cpu_data;
	if (mtrr_if->vendor == X86_VENDOR_INTEL && c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 6 &&
	    c.x86_model == 1 && c.x86_mask <= 7) {
		if (base & ((1UL << (22 - MTRR_PAGE_SHIFT)) - 1)) {
			printk(KERN_WARNING "mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size <= 0x70000 || base > 0x7003f) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk(KERN_WARNING "mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	if (!range_is_power_of_two_aligned(base, size)) {
		printk(KERN_WARNING "mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

int generic_have_wrcomb()
{
	u32 config, dummy;
	rdmsr(MSR_MTRRcap, config, dummy);
	return (config & MTRRCAP_WC) ? 1 : 0;
}

} // namespace

extern "C" {

constinit const struct mtrr_ops generic_mtrr_ops = {
	X86_VENDOR_INTEL,
	1,
	generic_set_mtrr,
	generic_set_all,
	generic_get_mtrr,
	generic_get_free_region,
	generic_validate_add_page,
	generic_have_wrcomb,
};

int positive_have_wrcomb(void)
{
	return 1;
}

void mtrr_wrmsr(unsigned int msr, unsigned int a, unsigned int b)
{
	if (wrmsr_safe(msr, a, b) < 0)
		printk(KERN_ERR "MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", smp_processor_id(), msr, a, b);
}

int generic_get_free_region(unsigned long, unsigned long, int replace_reg)
{
	const int reg = find_free_region(
		[](unsigned i) {
			var_range_pages r{};
			mtrr_if->get(i, &r.base, &r.size, &r.type);
			return r;
		},
		num_var_ranges, replace_reg);
	return reg < 0 ? -ENOSPC : reg;
}

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
	mtrr_state.var_ranges[index] = {base_lo, base_hi, mask_lo, mask_hi};
}

void __init get_mtrr_state(void)
{
	u32 lo, dummy;
	rdmsr(MSR_MTRRcap, lo, dummy);
	mtrr_state.have_fixed = (lo & MTRRCAP_FIXED) ? 1 : 0;
	for (unsigned i = 0; i < num_var_ranges; i++)
		get_mtrr_var_range(i, &mtrr_state.var_ranges[i]);
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
	rdmsr(MSR_MTRRdefType, lo, dummy);
	mtrr_state.def_type = static_cast<u8>(lo & 0xff);
	mtrr_state.enabled = static_cast<u8>((lo & 0xc00) >> 10);
	if (amd_special_default_mtrr()) {
		u32 low, high;
		rdmsr(MSR_K8_TOP_MEM2, low, high);
		mtrr_tom2 = ((static_cast<u64>(high) << 32) | low) & 0xffffff800000ULL;
	}
	print_mtrr_state();
	mtrr_state_set = true;

	// The PAT is programmed under the same sequence as the MTRRs.
	IrqSaveGuard irqs;
	MtrrWriteSequence seq;
	pat_init();
}

void mtrr_save_fixed_ranges(void *)
{
	if (boot_cpu_has(X86_FEATURE_MTRR))
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

void mtrr_state_warn(void)
{
	const unsigned long mask = smp_changes_mask;
	if (!mask)
		return;
	if (mask & (1UL << MTRR_CHANGE_MASK_FIXED))
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & (1UL << MTRR_CHANGE_MASK_VARIABLE))
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & (1UL << MTRR_CHANGE_MASK_DEFTYPE))
		printk(KERN_WARNING "mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	printk(KERN_INFO "mtrr: probably your BIOS does not setup all CPUs.\n");
	printk(KERN_INFO "mtrr: corrected configuration.\n");
}

u8 mtrr_type_lookup(u64 start, u64 end)
{
	const lookup_view v{&mtrr_state, mtrr_state_set, num_var_ranges, size_or_mask, mtrr_tom2};
	const lookup_result r = type_lookup(v, start, end);
	// A register that splits a range at or below its start is a broken
	// register set; the lookup stepped one page on so that it ends.
	WARN_ON_ONCE(r.bad_partial_end);
	return r.type;
}

} // extern "C"
