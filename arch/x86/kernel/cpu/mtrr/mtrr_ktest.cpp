// MTRRs on the running kernel: the boot CPU's registers read and copied
// onto every CPU, additions and deletions with their reference counts,
// the refusals, and the rendezvous that leaves every CPU with the same
// registers, also on a processor started again.
#include "mtrr.h"

#include <asm/msr.h>
#include <asm/pat.h>
#include <asm/processor.h>
#include <varno/atomic.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/smp.h>

using namespace mtrr_rules;

namespace {

// A CPU whose variable registers and default type differ from the saved
// state counts itself here.
void count_differing_cpu(void *arg)
{
	bool differs = false;
	const u32 high_bits = static_cast<u32>(size_and_mask >> 20);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		u32 blo, bhi, mlo, mhi;
		rdmsr(MTRRphysBase_MSR(i), blo, bhi);
		rdmsr(MTRRphysMask_MSR(i), mlo, mhi);
		const mtrr_var_range &vr = mtrr_state.var_ranges[i];
		if ((vr.mask_lo & MTRR_MASK_VALID) != (mlo & MTRR_MASK_VALID))
			differs = true;
		else if (mlo & MTRR_MASK_VALID)
			differs |= (vr.base_lo & 0xfffff0ffU) != (blo & 0xfffff0ffU) ||
				   (vr.base_hi & high_bits) != (bhi & high_bits) ||
				   (vr.mask_lo & 0xfffff800U) != (mlo & 0xfffff800U) ||
				   (vr.mask_hi & high_bits) != (mhi & high_bits);
	}
	u32 lo, hi;
	rdmsr(MSR_MTRRdefType, lo, hi);
	differs |= (lo & 0xff) != mtrr_state.def_type || ((lo >> 10) & 3) != mtrr_state.enabled;
	if (differs)
		atomic_inc(static_cast<atomic_t *>(arg));
}

unsigned int cpus_differing()
{
	atomic_t n = ATOMIC_INIT(0);
	on_each_cpu(count_differing_cpu, &n, 1);
	return static_cast<unsigned int>(atomic_read(&n));
}

unsigned int usage(int reg)
{
	MutexGuard guard(mtrr_mutex);
	return mtrr_usage_table[reg];
}

var_range_pages reg_of(int reg)
{
	var_range_pages r{};
	mtrr_if->get(static_cast<unsigned int>(reg), &r.base, &r.size, &r.type);
	return r;
}

unsigned int free_registers()
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		n += reg_of(static_cast<int>(i)).size == 0;
	return n;
}

// 256 MiB far above RAM and below the physical width, which no firmware
// register covers on the test machines; in pages.
unsigned long test_base()
{
	return 1UL << (boot_cpu_data.x86_phys_bits - 2 - MTRR_PAGE_SHIFT);
}
constexpr unsigned long SIZE_256M = 0x10000;

} // namespace

KTEST(mtrr, boot_state_is_read_and_copied_to_every_cpu)
{
	if (!use_intel())
		KT_SKIP("no MTRRs");
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const var_range_pages r = reg_of(static_cast<int>(i));
		if (r.size)
			printk(KERN_INFO "mtrr ktest: reg %u base %lx000 size %lx000 type %u\n", i, r.base, r.size,
			       r.type);
	}
	printk(KERN_INFO "mtrr ktest: %u registers, default type %u, enabled %u\n", num_var_ranges,
	       mtrr_state.def_type, mtrr_state.enabled);
	KT_ASSERT(num_var_ranges > 0 && num_var_ranges <= MTRR_MAX_VAR_RANGES);
	// The lookup answers from the registers now: RAM at 1 MiB has a type.
	KT_EXPECT(mtrr_type_lookup(0x100000, 0x200000) != MTRR_TYPE_INVALID);
	KT_EXPECT_EQ(cpus_differing(), 0u);
}

KTEST(mtrr, adding_inside_a_register_of_its_type_counts_a_reference)
{
	if (!use_intel() || !mtrr_if->have_wrcomb())
		KT_SKIP("no write-combining MTRRs");
	if (free_registers() < 1)
		KT_SKIP("no free register");
	const unsigned long base = test_base();
	const int reg = mtrr_add_page(base, SIZE_256M, MTRR_TYPE_WRCOMB, true);
	KT_ASSERT(reg >= 0);
	KT_EXPECT_EQ(usage(reg), 1u);
	KT_EXPECT_EQ(mtrr_type_lookup(base << MTRR_PAGE_SHIFT, (base + 0x10) << MTRR_PAGE_SHIFT),
		     MTRR_TYPE_WRCOMB);
	KT_EXPECT_EQ(cpus_differing(), 0u);
	// A range inside it with its type takes another reference.
	KT_EXPECT_EQ(mtrr_add_page(base + 0x100, 0x100, MTRR_TYPE_WRCOMB, true), reg);
	KT_EXPECT_EQ(usage(reg), 2u);
	// Without increment it is only looked up.
	KT_EXPECT_EQ(mtrr_add_page(base, SIZE_256M, MTRR_TYPE_WRCOMB, false), reg);
	KT_EXPECT_EQ(usage(reg), 2u);
	// WB inside WC conflicts.
	KT_EXPECT_EQ(mtrr_add_page(base + 0x100, 0x100, MTRR_TYPE_WRBACK, true), -EINVAL);
	// Enclosing it with a type that conflicts overlaps it.
	KT_EXPECT_EQ(mtrr_add_page(base, 2 * SIZE_256M, MTRR_TYPE_WRBACK, true), -EINVAL);

	// The first delete drops a reference, the second frees the register.
	KT_EXPECT_EQ(mtrr_del_page(-1, base, SIZE_256M), reg);
	KT_EXPECT_EQ(reg_of(reg).size, SIZE_256M);
	KT_EXPECT_EQ(mtrr_del(reg, 0, 0), reg);
	KT_EXPECT_EQ(reg_of(reg).size, 0UL);
	KT_EXPECT_EQ(mtrr_type_lookup(base << MTRR_PAGE_SHIFT, (base + 0x10) << MTRR_PAGE_SHIFT),
		     mtrr_state.def_type);
	KT_EXPECT_EQ(cpus_differing(), 0u);
	// Gone: neither by range nor by number.
	KT_EXPECT_EQ(mtrr_del_page(-1, base, SIZE_256M), -EINVAL);
	KT_EXPECT_EQ(mtrr_del_page(reg, 0, 0), -EINVAL);
}

KTEST(mtrr, enclosing_two_registers_of_its_type_replaces_neither)
{
	if (!use_intel() || !mtrr_if->have_wrcomb())
		KT_SKIP("no write-combining MTRRs");
	if (free_registers() < 3)
		KT_SKIP("fewer than three free registers");
	const unsigned long base = test_base();
	const int low = mtrr_add_page(base, SIZE_256M / 2, MTRR_TYPE_WRCOMB, true);
	const int high = mtrr_add_page(base + SIZE_256M / 2, SIZE_256M / 2, MTRR_TYPE_WRCOMB, true);
	KT_ASSERT(low >= 0 && high >= 0 && low != high);
	const int both = mtrr_add_page(base, SIZE_256M, MTRR_TYPE_WRCOMB, true);
	KT_EXPECT(both >= 0 && both != low && both != high);
	KT_EXPECT_EQ(reg_of(low).size, SIZE_256M / 2);
	KT_EXPECT_EQ(reg_of(high).size, SIZE_256M / 2);
	KT_EXPECT_EQ(mtrr_del(both, 0, 0), both);
	KT_EXPECT_EQ(mtrr_del(high, 0, 0), high);

	// Enclosing one of its type replaces it, and keeps its references.
	KT_ASSERT_EQ(mtrr_add_page(base + 0x100, 0x100, MTRR_TYPE_WRCOMB, true), low);
	KT_EXPECT_EQ(usage(low), 2u);
	const int wide = mtrr_add_page(base, SIZE_256M, MTRR_TYPE_WRCOMB, true);
	KT_ASSERT_EQ(wide, low);
	KT_EXPECT_EQ(reg_of(wide).size, SIZE_256M);
	KT_EXPECT_EQ(usage(wide), 3u);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(mtrr_del(wide, 0, 0), wide);
	KT_EXPECT_EQ(reg_of(wide).size, 0UL);
	KT_EXPECT_EQ(cpus_differing(), 0u);
}

KTEST(mtrr, write_combining_may_cover_an_uncachable_register)
{
	if (!use_intel() || !mtrr_if->have_wrcomb())
		KT_SKIP("no write-combining MTRRs");
	if (free_registers() < 2)
		KT_SKIP("fewer than two free registers");
	const unsigned long base = test_base();
	const int uc = mtrr_add_page(base, SIZE_256M, MTRR_TYPE_UNCACHABLE, true);
	KT_ASSERT(uc >= 0);
	const int wc = mtrr_add_page(base, SIZE_256M, MTRR_TYPE_WRCOMB, true);
	KT_EXPECT(wc >= 0 && wc != uc);
	// UC wins where both cover.
	KT_EXPECT_EQ(mtrr_type_lookup(base << MTRR_PAGE_SHIFT, (base + 1) << MTRR_PAGE_SHIFT),
		     MTRR_TYPE_UNCACHABLE);
	if (wc >= 0)
		KT_EXPECT_EQ(mtrr_del(wc, 0, 0), wc);
	KT_EXPECT_EQ(mtrr_del(uc, 0, 0), uc);
}

KTEST(mtrr, refusals_leave_the_registers_unchanged)
{
	if (!use_intel())
		KT_SKIP("no MTRRs");
	const unsigned int free_before = free_registers();
	const unsigned long base = test_base();
	struct Case {
		unsigned long base, size;
		unsigned int type;
	} cases[] = {
		{0x1, 0x3, MTRR_TYPE_WRBACK},			     // not a power of two
		{base, SIZE_256M, MTRR_NUM_TYPES},		     // no such type
		{base, SIZE_256M, 2},				     // reserved type
		{base, 0, MTRR_TYPE_WRBACK},			     // empty
		{~0UL << (64 - MTRR_PAGE_SHIFT - 1), 1, MTRR_TYPE_WRBACK}, // beyond the width
		{base + 1, 2, MTRR_TYPE_WRBACK},		     // not aligned on its size
	};
	for (const Case &c : cases)
		KT_EXPECT_EQ(mtrr_add_page(c.base, c.size, c.type, true), -EINVAL);
	// Bytes that are not whole pages.
	KT_EXPECT_EQ(mtrr_add(0x1800, 0x1000, MTRR_TYPE_WRBACK, true), -EINVAL);
	KT_EXPECT_EQ(mtrr_del(-1, 0x1000, 0x800), -EINVAL);
	// Register numbers beyond the count, or free.
	KT_EXPECT_EQ(mtrr_del_page(static_cast<int>(num_var_ranges), 0, 0), -EINVAL);
	KT_EXPECT_EQ(mtrr_del_page(-1, base, SIZE_256M), -EINVAL);
	KT_EXPECT_EQ(free_registers(), free_before);
	KT_EXPECT_EQ(cpus_differing(), 0u);
}

KTEST(mtrr, write_combining_handles)
{
	KT_EXPECT_EQ(phys_wc_to_mtrr_index(0), -1);
	KT_EXPECT_EQ(phys_wc_to_mtrr_index(999), -1);
	KT_EXPECT_EQ(phys_wc_to_mtrr_index(1000), 0);
	KT_EXPECT_EQ(phys_wc_to_mtrr_index(1003), 3);
	// With PAT, write-combining needs no register.
	if (pat_enabled) {
		KT_EXPECT_EQ(arch_phys_wc_add(test_base() << MTRR_PAGE_SHIFT, 0x1000000), 0);
		arch_phys_wc_del(0);
	}
}

KTEST(mtrr, write_back_default_leaves_the_clean_up_off)
{
	if (!use_intel())
		KT_SKIP("no MTRRs");
	if (mtrr_state.def_type != MTRR_TYPE_WRBACK)
		KT_SKIP("the firmware's default type is not write-back");
	// The firmware's registers stand as they were read.
	KT_EXPECT(!mtrr_changed_by_cleanup());
	KT_EXPECT_EQ(cpus_differing(), 0u);
}

// A processor started again copies the boot processor's registers, with
// the changes made while it was down, through the rendezvous of a
// processor that is not yet online.
KTEST(mtrr, a_processor_brought_back_copies_the_registers)
{
	const unsigned int cpu = 1;
	if (!use_intel() || !mtrr_if->have_wrcomb())
		KT_SKIP("no write-combining MTRRs");
	if (num_present_cpus() < 2 || !cpu_present(cpu))
		KT_SKIP("needs a second present processor");
	if (free_registers() < 1)
		KT_SKIP("no free register");
	const bool was_online = cpu_online(cpu);
	if (was_online)
		KT_ASSERT_EQ(cpu_down(cpu), 0);
	const int reg = mtrr_add_page(test_base(), SIZE_256M, MTRR_TYPE_WRCOMB, true);
	KT_EXPECT(reg >= 0);
	KT_EXPECT_EQ(cpu_up(cpu), 0);
	KT_EXPECT_EQ(cpus_differing(), 0u);
	if (reg >= 0)
		KT_EXPECT_EQ(mtrr_del(reg, 0, 0), reg);
	KT_EXPECT_EQ(cpus_differing(), 0u);
	if (!was_online)
		KT_EXPECT_EQ(cpu_down(cpu), 0);
}
