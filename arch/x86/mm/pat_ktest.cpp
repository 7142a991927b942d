// Memory types on the running kernel: the PAT register of every
// processor, reservations of device ranges (shared types, conflicts,
// release), the types of RAM pages, and the /dev/mem protection rule.
#include <asm/devmem.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/mtrr_rules.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pat_rules.h>
#include "pat_ktest.h"
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/smp.h>
#include <uapi/varno/fcntl.h>

namespace {

// Far above the RAM of any test machine, below its physical width: no
// resource and no RAM, so reservations land in the tree.
constexpr u64 DEVICE = 0x8000000000ULL;

void count_programmed_pat(void *arg)
{
	u64 pat;
	rdmsrl(MSR_IA32_CR_PAT, pat);
	if (pat == pat_rules::PAT_VALUE)
		atomic_inc(static_cast<atomic_t *>(arg));
}

} // namespace

KTEST(pat, every_processor_holds_the_table)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	atomic_t programmed = ATOMIC_INIT(0);
	on_each_cpu(count_programmed_pat, &programmed, 1);
	KT_EXPECT_EQ(atomic_read(&programmed), static_cast<int>(num_online_cpus()));
}

KTEST(pat, device_range_types_are_shared_or_refused)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	const u64 s = DEVICE, e = DEVICE + 0x2000;
	unsigned long got = ~0UL;
	KT_ASSERT_EQ(reserve_memtype(s, e, _PAGE_CACHE_UC_MINUS, nullptr), 0);
	KT_EXPECT_EQ(reserve_memtype(s, e, _PAGE_CACHE_UC_MINUS, &got), 0);
	KT_EXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
	// Another type on an overlap: refused unless the caller takes the
	// existing one.
	const int conflicts = ktest_log_count("conflicting memory types");
	KT_EXPECT_EQ(reserve_memtype(s + 0x1000, e + 0x1000, _PAGE_CACHE_WC, nullptr), -EBUSY);
	KT_EXPECT_EQ(ktest_log_count("conflicting memory types"), conflicts + 1);
	KT_EXPECT_EQ(reserve_memtype(s + 0x1000, e + 0x1000, _PAGE_CACHE_WC, &got), 0);
	KT_EXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
	// Only an exact range is released.
	KT_EXPECT_EQ(free_memtype(s, s + 0x1000), -EINVAL);
	KT_EXPECT_EQ(free_memtype(s + 0x1000, e + 0x1000), 0);
	KT_EXPECT_EQ(free_memtype(s, e), 0);
	KT_EXPECT_EQ(free_memtype(s, e), 0);
	KT_EXPECT_EQ(free_memtype(s, e), -EINVAL);
	// Nothing is left: another type is granted as asked.
	KT_EXPECT_EQ(reserve_memtype(s, e, _PAGE_CACHE_WC, nullptr), 0);
	KT_EXPECT_EQ(free_memtype(s, e), 0);
}

KTEST(pat, write_back_for_device_memory_follows_the_mtrrs)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	// An uncachable MTRR over the range (or no MTRRs at all): no MTRR
	// says write-back, so uncached-minus is granted.
	const int reg = mtrr_add(DEVICE, 0x10000000, mtrr_rules::MTRR_TYPE_UNCACHABLE, true);
	KT_ASSERT(reg >= 0 || mtrr_type_lookup(DEVICE, DEVICE + 0x1000) == mtrr_rules::MTRR_TYPE_INVALID);
	unsigned long got = ~0UL;
	const int reserved = reserve_memtype(DEVICE, DEVICE + 0x1000, _PAGE_CACHE_WB, &got);
	KT_EXPECT_EQ(reserved, 0);
	KT_EXPECT_EQ(got, _PAGE_CACHE_UC_MINUS);
	if (reserved == 0)
		KT_EXPECT_EQ(free_memtype(DEVICE, DEVICE + 0x1000), 0);
	if (reg >= 0)
		KT_EXPECT_EQ(mtrr_del(reg, 0, 0), reg);
	// Without it the MTRRs' own answer decides.
	const bool wb = mtrr_type_lookup(DEVICE, DEVICE + 0x1000) == mtrr_rules::MTRR_TYPE_WRBACK;
	KT_ASSERT_EQ(reserve_memtype(DEVICE, DEVICE + 0x1000, _PAGE_CACHE_WB, &got), 0);
	KT_EXPECT_EQ(got, wb ? _PAGE_CACHE_WB : _PAGE_CACHE_UC_MINUS);
	KT_EXPECT_EQ(free_memtype(DEVICE, DEVICE + 0x1000), 0);
}

KTEST(pat, isa_range_is_write_back_and_untracked)
{
	unsigned long got = ~0UL;
	KT_EXPECT_EQ(reserve_memtype(0xa0000, 0xc0000, _PAGE_CACHE_UC_MINUS, &got), 0);
	KT_EXPECT_EQ(got, pat_enabled ? _PAGE_CACHE_WB : _PAGE_CACHE_UC_MINUS);
	// Nothing was recorded, so another type is free to come and freeing
	// asks nothing of the tree.
	KT_EXPECT_EQ(reserve_memtype(0xa0000, 0xc0000, _PAGE_CACHE_WC, nullptr), 0);
	KT_EXPECT_EQ(free_memtype(0xa0000, 0xc0000), 0);
}

KTEST(pat, ram_page_type_lives_in_its_flags)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	struct page *pg = ktest_page_above_first_mb();
	KT_ASSERT(pg != nullptr);
	const u64 s = static_cast<u64>(page_to_pfn(pg)) << PAGE_SHIFT;
	unsigned long got = ~0UL;
	KT_EXPECT_EQ(reserve_memtype(s, s + PAGE_SIZE, _PAGE_CACHE_WC, &got), 0);
	KT_EXPECT_EQ(got, _PAGE_CACHE_WC);
	KT_EXPECT(test_bit(PG_arch_1, &pg->flags) && !test_bit(PG_uncached, &pg->flags));
	// Typed already: refused, told the type in force.
	KT_EXPECT_EQ(reserve_memtype(s, s + PAGE_SIZE, _PAGE_CACHE_WC, &got), -EBUSY);
	KT_EXPECT_EQ(got, _PAGE_CACHE_WC);
	KT_EXPECT_EQ(free_memtype(s, s + PAGE_SIZE), 0);
	KT_EXPECT(!test_bit(PG_arch_1, &pg->flags) && !test_bit(PG_uncached, &pg->flags));
	KT_EXPECT_EQ(reserve_memtype(s, s + PAGE_SIZE, _PAGE_CACHE_UC_MINUS, &got), 0);
	KT_EXPECT(!test_bit(PG_arch_1, &pg->flags) && test_bit(PG_uncached, &pg->flags));
	KT_EXPECT_EQ(free_memtype(s, s + PAGE_SIZE), 0);
	__free_page(pg);
}

KTEST(pat, dev_mem_protection_follows_o_dsync)
{
	struct row {
		unsigned int f_flags;
		pgprotval_t in, out;
	};
	const row rows[] = {
		{O_DSYNC, 0x8000000000000027, 0x8000000000000037},
		{0, 0x8000000000000037, 0x8000000000000027},
		{0, 0x800000000000003f, 0x8000000000000027},
	};
	for (const row &r : rows) {
		struct file f = {};
		f.f_flags = r.f_flags;
		pgprot_t prot = __pgprot(r.in);
		KT_EXPECT_EQ(phys_mem_access_prot_allowed(&f, 0x100, PAGE_SIZE, &prot), 1);
		KT_EXPECT_EQ(pgprot_val(prot), r.out);
	}
	KT_EXPECT_EQ(pgprot_val(pgprot_writecombine(__pgprot(0x27))), pat_enabled ? 0x2fUL : 0x37UL);
}

// Many overlapping reservations of one type, made and released in a
// scrambled order: another type conflicts exactly where one of them
// overlaps, and each is released by its own range.
KTEST(pat, tree_finds_every_overlap)
{
	if (!pat_enabled)
		KT_SKIP("PAT is off");
	constexpr int N = 48;
	constexpr u64 SPAN_PAGES = 256;
	struct range {
		u64 start, end;
	} r[N];
	unsigned long seed = 12345;
	const auto next = [&seed](u64 bound) {
		seed = seed * 6364136223846793005UL + 1442695040888963407UL;
		return (seed >> 33) % bound;
	};
	int made = 0;
	for (; made < N; made++) {
		const u64 first = next(SPAN_PAGES);
		const u64 len = 1 + next(8);
		r[made] = {DEVICE + first * PAGE_SIZE, DEVICE + (first + len) * PAGE_SIZE};
		if (reserve_memtype(r[made].start, r[made].end, _PAGE_CACHE_UC_MINUS, nullptr))
			break;
	}
	KT_EXPECT_EQ(made, N);
	int mismatches = 0;
	for (u64 page = 0; page < SPAN_PAGES + 8; page += 3) {
		const u64 s = DEVICE + page * PAGE_SIZE, e = s + 2 * PAGE_SIZE;
		bool overlap = false;
		for (int i = 0; i < made; i++)
			overlap = overlap || (r[i].start < e && r[i].end > s);
		unsigned long got = ~0UL;
		const int ret = reserve_memtype(s, e, _PAGE_CACHE_WC, &got);
		if (ret || got != (overlap ? _PAGE_CACHE_UC_MINUS : _PAGE_CACHE_WC))
			mismatches++;
		if (!ret)
			free_memtype(s, e);
	}
	KT_EXPECT_EQ(mismatches, 0);
	// Released in a scrambled order, each by its exact range.
	int freed = 0;
	for (int k = 0; k < made; k++) {
		const int i = (k * 29) % made;
		if (free_memtype(r[i].start, r[i].end) == 0)
			freed++;
	}
	KT_EXPECT_EQ(freed, made);
	KT_EXPECT_EQ(reserve_memtype(DEVICE, DEVICE + (SPAN_PAGES + 8) * PAGE_SIZE, _PAGE_CACHE_WC, nullptr), 0);
	KT_EXPECT_EQ(free_memtype(DEVICE, DEVICE + (SPAN_PAGES + 8) * PAGE_SIZE), 0);
}
