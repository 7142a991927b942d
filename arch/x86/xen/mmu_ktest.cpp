// The paravirtual MMU of a Xen guest over the stand-in hypervisor. These
// routines never run as the live kernel's here: each case calls them on
// page-table pages of its own and reads back what the stand-in was asked
// (and what it wrote). The live tables and pv_mmu_ops are never touched.
// On a boot without the stand-in, its page is filled for each case.
#include "mmu.h"

#include "multicalls.h"
#include "standin/standin_mmu.h"
#include "standin/standin_scopes.h"

#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/xen/hypercall.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/page.h>
#include <varno/xen_standin.h>

namespace {

// A zeroed page of the test's own, freed at the end of the case with its
// flags and private word as they were.
class ScratchPage {
public:
	ScratchPage() : addr_(reinterpret_cast<u64 *>(get_zeroed_page(GFP_KERNEL))) {}
	~ScratchPage()
	{
		if (!addr_)
			return;
		struct page *p = page();
		page_flag<PG_pinned>::clear(p);
		page_flag<PG_savepinned>::clear(p);
		p->private_ = 0;
		free_page(reinterpret_cast<unsigned long>(addr_));
	}
	ScratchPage(const ScratchPage &) = delete;
	ScratchPage &operator=(const ScratchPage &) = delete;
	bool ok() const { return addr_ != nullptr; }
	u64 *words() const { return addr_; }
	template <typename T>
	T *as() const
	{
		return reinterpret_cast<T *>(addr_);
	}
	struct page *page() const { return virt_to_page(addr_); }
	unsigned long pfn() const { return page_to_pfn(page()); }
	u64 phys() const { return __pa(addr_); }

private:
	u64 *addr_;
};

struct Requests {
	struct xen_standin_mmu_request r[64];
	unsigned int n;
	unsigned int calls;
	void read()
	{
		n = xen_standin_mmu_requests(r, 64);
		calls = xen_standin_mmu_calls();
	}
};

// The machine address the guest computes for a direct-map address.
u64 machine_of(const void *p) { return arbitrary_virt_to_machine(p); }

} // namespace

KTEST(xen_mmu, entry_write_outside_lazy_mode_is_one_hypercall)
{
	const XenStandinPageScope standin;
	ScratchPage table;
	KT_ASSERT(table.ok());
	xen_standin_mmu_reset();
	xen_set_pte(table.as<pte_t>() + 5, pte_t{0x8000000001234063ull});
	Requests q;
	q.read();
	KT_EXPECT_EQ(q.calls, 1u);
	KT_ASSERT_EQ(q.n, 1u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::mmu_update);
	KT_EXPECT_EQ(q.r[0].count, 1u);
	KT_EXPECT_EQ(q.r[0].a, machine_of(table.words() + 5) | MMU_NORMAL_PT_UPDATE);
	KT_EXPECT_EQ(q.r[0].c, static_cast<u64>(DOMID_SELF));
	KT_EXPECT_EQ(table.words()[5], 0x8000000001234063ull);
}

KTEST(xen_mmu, three_writes_in_lazy_mode_travel_as_one_entry_of_three)
{
	const XenStandinPageScope standin;
	ScratchPage table;
	KT_ASSERT(table.ok());
	xen_standin_mmu_reset();
	unsigned int queued_calls;
	{
		// The lazy mode and its batch belong to this CPU: the section
		// must not move to another one.
		PreemptDisableGuard preempt;
		paravirt_enter_lazy_mmu();
		for (int i = 0; i < 3; i++)
			xen_set_pte(table.as<pte_t>() + i, pte_t{0x1000063ull + (static_cast<u64>(i) << PAGE_SHIFT)});
		queued_calls = xen_standin_mmu_calls();
		xen_leave_lazy_mmu();
	}
	Requests q;
	q.read();
	KT_EXPECT_EQ(queued_calls, 0u);
	KT_EXPECT_EQ(q.calls, 1u);
	KT_ASSERT_EQ(q.n, 3u);
	for (unsigned int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(q.r[i].count, 3u);
		KT_EXPECT_EQ(q.r[i].a, machine_of(table.words() + i));
		KT_EXPECT_EQ(table.words()[i], 0x1000063ull + (static_cast<u64>(i) << PAGE_SHIFT));
	}
}

KTEST(xen_mmu, unpinned_tables_are_stored_directly_pinned_ones_through_the_hypervisor)
{
	const XenStandinPageScope standin;
	ScratchPage pmd, pud;
	KT_ASSERT(pmd.ok() && pud.ok());
	xen_standin_mmu_reset();
	xen_set_pmd(pmd.as<pmd_t>() + 1, pmd_t{0x2000067});
	xen_set_pud(pud.as<pud_t>() + 2, pud_t{0x3000067});
	KT_EXPECT_EQ(xen_standin_mmu_calls(), 0u);
	KT_EXPECT_EQ(pmd.words()[1], 0x2000067ull);
	KT_EXPECT_EQ(pud.words()[2], 0x3000067ull);

	page_flag<PG_pinned>::set(pmd.page());
	page_flag<PG_pinned>::set(pud.page());
	xen_set_pmd(pmd.as<pmd_t>() + 1, pmd_t{0x4000067});
	xen_set_pud(pud.as<pud_t>() + 2, pud_t{0x5000067});
	Requests q;
	q.read();
	KT_EXPECT_EQ(q.calls, 2u);
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT_EQ(q.r[0].a, machine_of(pmd.words() + 1));
	KT_EXPECT_EQ(q.r[1].a, machine_of(pud.words() + 2));
	KT_EXPECT_EQ(pmd.words()[1], 0x4000067ull);
	KT_EXPECT_EQ(pud.words()[2], 0x5000067ull);
}

KTEST(xen_mmu, user_half_entry_of_a_pinned_root_updates_both_roots_in_one_batch)
{
	const XenStandinPageScope standin;
	ScratchPage kernel_root, user_root;
	KT_ASSERT(kernel_root.ok() && user_root.ok());
	kernel_root.page()->private_ = reinterpret_cast<unsigned long>(user_root.words());
	KT_EXPECT(xen_get_user_pgd(kernel_root.as<pgd_t>() + 7) == user_root.as<pgd_t>() + 7);
	KT_EXPECT(xen_get_user_pgd(kernel_root.as<pgd_t>() + 300) == nullptr);

	page_flag<PG_pinned>::set(kernel_root.page());
	xen_standin_mmu_reset();
	xen_set_pgd(kernel_root.as<pgd_t>() + 7, pgd_t{0x6000067});
	Requests q;
	q.read();
	KT_EXPECT_EQ(q.calls, 1u);
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT_EQ(q.r[0].count, 2u);
	KT_EXPECT_EQ(q.r[0].a, machine_of(kernel_root.words() + 7));
	KT_EXPECT_EQ(q.r[1].a, machine_of(user_root.words() + 7));
	KT_EXPECT_EQ(kernel_root.words()[7], 0x6000067ull);
	KT_EXPECT_EQ(user_root.words()[7], 0x6000067ull);

	// The kernel half has no twin.
	xen_standin_mmu_reset();
	xen_set_pgd(kernel_root.as<pgd_t>() + 300, pgd_t{0x7000067});
	q.read();
	KT_EXPECT_EQ(q.n, 1u);
	KT_EXPECT_EQ(user_root.words()[300], 0ull);

	// Unpinned: both stored directly.
	page_flag<PG_pinned>::clear(kernel_root.page());
	xen_standin_mmu_reset();
	xen_set_pgd(kernel_root.as<pgd_t>() + 8, pgd_t{0x8000067});
	KT_EXPECT_EQ(xen_standin_mmu_calls(), 0u);
	KT_EXPECT_EQ(user_root.words()[8], 0x8000067ull);
}

KTEST(xen_mmu, protection_commit_keeps_the_hardware_bits_and_domain_writes_name_the_domain)
{
	const XenStandinPageScope standin;
	ScratchPage table;
	KT_ASSERT(table.ok());
	table.words()[9] = 0x1000063; // accessed and dirty
	const pte_t old = xen_ptep_modify_prot_start(nullptr, 0, table.as<pte_t>() + 9);
	KT_EXPECT_EQ(old.pte, 0x1000063ull);
	KT_EXPECT_EQ(table.words()[9], 0x1000063ull); // not cleared
	xen_standin_mmu_reset();
	xen_ptep_modify_prot_commit(nullptr, 0, table.as<pte_t>() + 9, pte_t{0x1000001});
	xen_set_domain_pte(table.as<pte_t>() + 10, pte_t{0x2000063}, 7);
	Requests q;
	q.read();
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT_EQ(q.r[0].a, machine_of(table.words() + 9) | MMU_PT_UPDATE_PRESERVE_AD);
	KT_EXPECT_EQ(table.words()[9], 0x1000061ull);
	KT_EXPECT_EQ(q.r[1].c, 7ull);
	KT_EXPECT_EQ(table.words()[10], 0x2000063ull);
}

KTEST(xen_mmu, io_entries_above_one_megabyte_stay_machine)
{
	// Over the stand-in's translated map the frames are unchanged; the I/O
	// bit decides what else happens.
	const XenStandinPageScope standin;
	KT_EXPECT_EQ(xen_make_pte(0xfee00473).pte, 0xfee00473ull);
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		KT_EXPECT_EQ(xen_make_pte(0xb8473).pte, 0xb8073ull);
		KT_EXPECT_EQ(xen_make_pte(0x5063).pte, 0x5063ull);
		KT_EXPECT_EQ(xen_pte_val(pte_t{0x5063}), 0x5063ull);
	}
	KT_EXPECT_EQ(xen_make_pte(0x5000).pte, 0x5000ull); // not present
}

KTEST(xen_mmu, pinning_a_level1_table_maps_it_read_only_then_pins_and_twice_is_nothing)
{
	const XenStandinPageScope standin;
	ScratchPage pte;
	KT_ASSERT(pte.ok());
	spin_lock_init(&pte.page()->ptl);
	xen_standin_mmu_reset();
	xen_mc_batch();
	xen_pin_page(&init_mm, pte.page(), PT_PTE);
	xen_mc_issue(0);
	Requests q;
	q.read();
	KT_EXPECT(page_flag<PG_pinned>::test(pte.page()));
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::update_va_mapping);
	KT_EXPECT_EQ(q.r[0].a, reinterpret_cast<u64>(pte.words()));
	KT_EXPECT_EQ(q.r[0].b, xen_make_pte(pte.phys() | (XEN_PAGE_KERNEL_RO & __supported_pte_mask)).pte);
	KT_EXPECT_EQ(q.r[0].c, static_cast<u64>(UVMF_NONE));
	KT_EXPECT(q.r[1].kind == xen_standin_mmu_kind::mmuext_op);
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_PIN_L1_TABLE));
	KT_EXPECT_EQ(q.r[1].b, static_cast<u64>(pfn_to_mfn(pte.pfn())));
	// The batch callback let the split lock go.
	KT_EXPECT(!spin_is_locked(&pte.page()->ptl));

	xen_standin_mmu_reset();
	xen_mc_batch();
	xen_pin_page(&init_mm, pte.page(), PT_PTE);
	xen_mc_issue(0);
	KT_EXPECT_EQ(xen_standin_mmu_calls(), 0u);

	// Unpinning: the unpin request comes before the page is writable again.
	xen_standin_mmu_reset();
	xen_mc_batch();
	xen_unpin_page(&init_mm, pte.page(), PT_PTE);
	xen_mc_issue(0);
	q.read();
	KT_EXPECT(!page_flag<PG_pinned>::test(pte.page()));
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::mmuext_op);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_UNPIN_TABLE));
	KT_EXPECT(q.r[1].kind == xen_standin_mmu_kind::update_va_mapping);
	KT_EXPECT_EQ(q.r[1].b, xen_make_pte(pte.phys() | (XEN_PAGE_KERNEL & __supported_pte_mask)).pte);
	KT_EXPECT(!spin_is_locked(&pte.page()->ptl));
}

namespace {
struct WalkSeen {
	struct page *page[16];
	enum pt_level level[16];
	unsigned int n;
};
constinit WalkSeen walk_seen;

int record_walk(struct mm_struct *, struct page *page, enum pt_level level)
{
	if (walk_seen.n < 16) {
		walk_seen.page[walk_seen.n] = page;
		walk_seen.level[walk_seen.n] = level;
	}
	walk_seen.n++;
	return level == PT_PTE ? 1 : 0;
}
} // namespace

KTEST(xen_mmu, tree_walk_skips_the_hypervisor_slots_and_ends_at_the_top)
{
	const XenStandinPageScope standin;
	ScratchPage pgd, pud, pmd, pte, hole_pud;
	KT_ASSERT(pgd.ok() && pud.ok() && pmd.ok() && pte.ok() && hole_pud.ok());
	pgd.words()[1] = pud.phys() | _PAGE_TABLE;
	pgd.words()[260] = hole_pud.phys() | _PAGE_TABLE;
	pud.words()[4] = pmd.phys() | _PAGE_TABLE;
	pmd.words()[2] = pte.phys() | _PAGE_TABLE;
	walk_seen.n = 0;
	const int flush = xen_pgd_walk_tables(&init_mm, pgd.as<pgd_t>(), record_walk, 0xffffffffff7ff000ul);
	KT_EXPECT_EQ(flush, 1);
	KT_ASSERT_EQ(walk_seen.n, 4u);
	KT_EXPECT(walk_seen.page[0] == pud.page() && walk_seen.level[0] == PT_PUD);
	KT_EXPECT(walk_seen.page[1] == pmd.page() && walk_seen.level[1] == PT_PMD);
	KT_EXPECT(walk_seen.page[2] == pte.page() && walk_seen.level[2] == PT_PTE);
	KT_EXPECT(walk_seen.page[3] == pgd.page() && walk_seen.level[3] == PT_PGD);
}

KTEST(xen_mmu, root_pin_registers_both_roots_and_unpin_undoes_it)
{
	const XenStandinPageScope standin;
	ScratchPage kernel_root, user_root;
	KT_ASSERT(kernel_root.ok() && user_root.ok());
	kernel_root.page()->private_ = reinterpret_cast<unsigned long>(user_root.words());
	xen_standin_mmu_reset();
	__xen_pgd_pin(&init_mm, kernel_root.as<pgd_t>());
	Requests q;
	q.read();
	KT_EXPECT(page_flag<PG_pinned>::test(user_root.page()));
	// The lower levels are only walked without a translated map; the last
	// three requests are the same either way.
	KT_ASSERT(q.n >= 3u);
	const unsigned int last = q.n - 1;
	KT_EXPECT(q.r[last - 2].kind == xen_standin_mmu_kind::mmuext_op);
	KT_EXPECT_EQ(q.r[last - 2].a, static_cast<u64>(MMUEXT_PIN_L4_TABLE));
	KT_EXPECT_EQ(q.r[last - 2].b, static_cast<u64>(pfn_to_mfn(kernel_root.pfn())));
	KT_EXPECT(q.r[last - 1].kind == xen_standin_mmu_kind::update_va_mapping);
	KT_EXPECT_EQ(q.r[last - 1].a, reinterpret_cast<u64>(user_root.words()));
	KT_EXPECT_EQ(q.r[last - 1].c, static_cast<u64>(UVMF_TLB_FLUSH));
	KT_EXPECT_EQ(q.r[last].a, static_cast<u64>(MMUEXT_PIN_L4_TABLE));
	KT_EXPECT_EQ(q.r[last].b, static_cast<u64>(pfn_to_mfn(user_root.pfn())));

	xen_standin_mmu_reset();
	__xen_pgd_unpin(&init_mm, kernel_root.as<pgd_t>());
	q.read();
	KT_EXPECT(!page_flag<PG_pinned>::test(user_root.page()));
	KT_ASSERT(q.n >= 3u);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_UNPIN_TABLE));
	KT_EXPECT_EQ(q.r[0].b, static_cast<u64>(pfn_to_mfn(kernel_root.pfn())));
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_UNPIN_TABLE));
	KT_EXPECT_EQ(q.r[1].b, static_cast<u64>(pfn_to_mfn(user_root.pfn())));
}

KTEST(xen_mmu, table_pages_under_a_pinned_tree_follow_it)
{
	const XenStandinPageScope standin;
	ScratchPage root, pte;
	KT_ASSERT(root.ok() && pte.ok());
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	KT_ASSERT(mm);
	mm->pgd = root.as<pgd_t>();

	// Under an unpinned tree nothing happens.
	xen_standin_mmu_reset();
	xen_alloc_pte(mm, pte.pfn());
	KT_EXPECT_EQ(xen_standin_mmu_calls(), 0u);
	KT_EXPECT(!page_flag<PG_pinned>::test(pte.page()));

	page_flag<PG_pinned>::set(root.page());
	xen_alloc_pte(mm, pte.pfn());
	Requests q;
	q.read();
	KT_EXPECT(page_flag<PG_pinned>::test(pte.page()));
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::update_va_mapping);
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_PIN_L1_TABLE));

	// Release: unpinned before it becomes writable.
	xen_standin_mmu_reset();
	xen_release_pte(pte.pfn());
	q.read();
	KT_EXPECT(!page_flag<PG_pinned>::test(pte.page()));
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::mmuext_op);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_UNPIN_TABLE));
	KT_EXPECT(q.r[1].kind == xen_standin_mmu_kind::update_va_mapping);
	kfree(mm);
}

KTEST(xen_mmu, flushes_on_this_cpu_and_on_others)
{
	const XenStandinPageScope standin;
	xen_standin_mmu_reset();
	xen_flush_tlb();
	xen_flush_tlb_single(0x400123);
	xen_flush_tlb_all();
	Requests q;
	q.read();
	KT_ASSERT_EQ(q.n, 3u);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_TLB_FLUSH_LOCAL));
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_INVLPG_LOCAL));
	KT_EXPECT_EQ(q.r[1].b, 0x400000ull);
	KT_EXPECT_EQ(q.r[2].a, static_cast<u64>(MMUEXT_TLB_FLUSH_ALL));

	// Only this CPU: the request still goes, with an empty mask.
	struct cpumask self;
	cpumask_clear(&self);
	{
		PreemptDisableGuard preempt;
		cpumask_set_cpu(smp_processor_id(), &self);
		xen_standin_mmu_reset();
		xen_flush_tlb_others(&self, nullptr, 0x400000, 0x401000);
		xen_flush_tlb_others(&self, nullptr, 0x400000, 0x401001);
		xen_flush_tlb_others(&self, nullptr, 0, ~0ul);
	}
	q.read();
	KT_ASSERT_EQ(q.n, 3u);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_INVLPG_MULTI));
	KT_EXPECT_EQ(q.r[0].b, 0x400000ull);
	KT_EXPECT_EQ(q.r[0].c, 0ull);
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_TLB_FLUSH_MULTI));
	KT_EXPECT_EQ(q.r[2].a, static_cast<u64>(MMUEXT_TLB_FLUSH_MULTI));

	// An empty set asks nothing.
	struct cpumask none;
	cpumask_clear(&none);
	xen_standin_mmu_reset();
	xen_flush_tlb_others(&none, nullptr, 0, ~0ul);
	KT_EXPECT_EQ(xen_standin_mmu_calls(), 0u);
}

KTEST(xen_mmu, root_written_in_a_context_switch_reads_back_before_it_is_sent)
{
	const XenStandinPageScope standin;
	ScratchPage kernel_root, user_root, thread_root;
	KT_ASSERT(kernel_root.ok() && user_root.ok() && thread_root.ok());
	kernel_root.page()->private_ = reinterpret_cast<unsigned long>(user_root.words());
	PreemptDisableGuard preempt;
	const unsigned long saved_cr3 = this_cpu_read(xen_cr3);
	const unsigned long saved_current = this_cpu_read(xen_current_cr3);
	this_cpu_write(xen_current_cr3, 0ul);

	xen_standin_mmu_reset();
	paravirt_start_context_switch(current);
	xen_write_cr3(kernel_root.phys());
	const unsigned long read_back = xen_read_cr3();
	const unsigned long current_before = this_cpu_read(xen_current_cr3);
	const unsigned int calls_before = xen_standin_mmu_calls();
	xen_mc_flush();
	paravirt_end_context_switch(current);
	Requests q;
	q.read();
	KT_EXPECT_EQ(read_back, kernel_root.phys());
	KT_EXPECT_EQ(current_before, 0ul);
	KT_EXPECT_EQ(calls_before, 0u);
	KT_EXPECT_EQ(this_cpu_read(xen_current_cr3), kernel_root.phys());
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_NEW_BASEPTR));
	KT_EXPECT_EQ(q.r[0].b, static_cast<u64>(pfn_to_mfn(kernel_root.pfn())));
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_NEW_USER_BASEPTR));
	KT_EXPECT_EQ(q.r[1].b, static_cast<u64>(pfn_to_mfn(user_root.pfn())));

	// A kernel thread's address space has no user root: user base 0.
	xen_standin_mmu_reset();
	xen_write_cr3(thread_root.phys());
	q.read();
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT_EQ(q.r[1].a, static_cast<u64>(MMUEXT_NEW_USER_BASEPTR));
	KT_EXPECT_EQ(q.r[1].b, 0ull);

	this_cpu_write(xen_cr3, saved_cr3);
	this_cpu_write(xen_current_cr3, saved_current);
}

KTEST(xen_mmu, user_root_is_made_with_the_vsyscall_link_and_freed)
{
	const XenStandinPageScope standin;
	ScratchPage root;
	KT_ASSERT(root.ok());
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	KT_ASSERT(mm);
	mm->pgd = root.as<pgd_t>();
	KT_ASSERT_EQ(xen_pgd_alloc(mm), 0);
	pgd_t *user = xen_get_user_pgd(root.as<pgd_t>());
	KT_ASSERT(user != nullptr);
	KT_EXPECT_EQ(user[511].pgd, xen_make_pgd(__pa(level3_user_vsyscall) | XEN_PAGE_TABLE_LINK).pgd);
	KT_EXPECT_EQ(user[0].pgd, 0ull);
	xen_pgd_free(mm, root.as<pgd_t>());
	KT_EXPECT_EQ(root.page()->private_, 0ul);
	kfree(mm);
}

KTEST(xen_mmu, single_page_protection_changes_go_through_the_hypervisor)
{
	const XenStandinPageScope standin;
	void *area = vmalloc(PAGE_SIZE);
	KT_ASSERT(area);
	unsigned int level;
	pte_t *pte = lookup_address(reinterpret_cast<unsigned long>(area), &level);
	KT_ASSERT(pte && level == PG_LEVEL_4K);
	KT_EXPECT(pte->pte & _PAGE_RW);
	xen_standin_mmu_reset();
	make_lowmem_page_readonly(area);
	KT_EXPECT(!(pte->pte & _PAGE_RW));
	make_lowmem_page_readwrite(area);
	KT_EXPECT(pte->pte & _PAGE_RW);
	Requests q;
	q.read();
	KT_ASSERT_EQ(q.n, 2u);
	KT_EXPECT(q.r[0].kind == xen_standin_mmu_kind::update_va_mapping);
	KT_EXPECT_EQ(q.r[0].a, reinterpret_cast<u64>(area));
	KT_EXPECT_EQ(q.r[0].c, static_cast<u64>(UVMF_NONE));
	static_cast<char *>(area)[0] = 1; // writable again
	vfree(area);
}

KTEST(xen_mmu, fixed_map_entries_go_through_the_native_setter)
{
	// The paravirtual boot-map slot takes the machine frame as given, so
	// the entry needs no frame conversion: the scratch page shows through
	// the slot, and the native setter counted it.
	const XenStandinPageScope standin;
	ScratchPage page;
	KT_ASSERT(page.ok());
	page.words()[3] = 0x5a5a5a5a5a5a5a5aull;
	const unsigned long vaddr = __fix_to_virt(FIX_PARAVIRT_BOOTMAP);
	const int set_before = fixmaps_set;
	xen_set_fixmap(FIX_PARAVIRT_BOOTMAP, page.phys(), __PAGE_KERNEL);
	const int set_after = fixmaps_set;
	const u64 seen = READ_ONCE(reinterpret_cast<const u64 *>(vaddr)[3]);
	__native_set_fixmap(FIX_PARAVIRT_BOOTMAP, pte_t{0});
	KT_EXPECT_EQ(set_after, set_before + 1);
	KT_EXPECT_EQ(seen, 0x5a5a5a5a5a5a5a5aull);
}

KTEST(xen_mmu, memory_maps_and_assists_of_the_stand_in)
{
	const XenStandinPageScope standin;
	static struct e820entry map[128];
	struct xen_memory_map memmap = {};
	memmap.nr_entries = 128;
	memmap.buffer = reinterpret_cast<u64>(map);
	KT_ASSERT_EQ(HYPERVISOR_memory_op(XENMEM_memory_map, &memmap), 0);
	KT_EXPECT_EQ(memmap.nr_entries, e820_saved.nr_map);
	KT_EXPECT(memmap.nr_entries > 0 && memcmp(map, e820_saved.map, memmap.nr_entries * sizeof(map[0])) == 0);

	// Less room than entries: the room is filled, no more.
	memset(map, 0, sizeof(map));
	memmap.nr_entries = 1;
	KT_ASSERT_EQ(HYPERVISOR_memory_op(XENMEM_memory_map, &memmap), 0);
	KT_EXPECT_EQ(memmap.nr_entries, 1u);
	KT_EXPECT_EQ(map[1].size, 0ull);

	// The machine map is the initial domain's.
	memmap.nr_entries = 128;
	const int machine = HYPERVISOR_memory_op(XENMEM_machine_memory_map, &memmap);
	KT_EXPECT_EQ(machine, xen_standin_initial_domain ? 0 : -EPERM);

	xen_standin_memory_map_enosys(true);
	const int without = HYPERVISOR_memory_op(XENMEM_memory_map, &memmap);
	xen_standin_memory_map_enosys(false);
	KT_EXPECT_EQ(without, -ENOSYS);

	KT_EXPECT_EQ(HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_writable_pagetables), 0);
	KT_EXPECT_EQ(HYPERVISOR_vm_assist(VMASST_CMD_enable, 9), -EINVAL);
}

KTEST(xen_mmu, tree_pin_walks_the_user_half_and_a_second_pin_asks_nothing_more)
{
	const XenStandinPageScope standin;
	if (xen_feature(XENFEAT_auto_translated_physmap))
		KT_SKIP("the hypervisor translates this guest's frames: a tree is never walked");
	ScratchPage pgd, pud, pmd, pte, kernel_pud;
	KT_ASSERT(pgd.ok() && pud.ok() && pmd.ok() && pte.ok() && kernel_pud.ok());
	spin_lock_init(&pte.page()->ptl);
	pgd.words()[0] = pud.phys() | _PAGE_TABLE;
	pgd.words()[300] = kernel_pud.phys() | _PAGE_TABLE; // kernel half: not walked
	pud.words()[1] = pmd.phys() | _PAGE_TABLE;
	pmd.words()[3] = pte.phys() | _PAGE_TABLE;
	xen_standin_mmu_reset();
	__xen_pgd_pin(&init_mm, pgd.as<pgd_t>());
	Requests q;
	q.read();
	KT_EXPECT(page_flag<PG_pinned>::test(pgd.page()));
	KT_EXPECT(page_flag<PG_pinned>::test(pud.page()));
	KT_EXPECT(page_flag<PG_pinned>::test(pmd.page()));
	KT_EXPECT(page_flag<PG_pinned>::test(pte.page()));
	KT_EXPECT(!page_flag<PG_pinned>::test(kernel_pud.page()));
	KT_EXPECT(!spin_is_locked(&pte.page()->ptl));
	// Read-only mappings of the pud, pmd, pte and top pages, the level-1
	// pin and the level-4 pin.
	unsigned int read_only = 0, l1 = 0, l4 = 0;
	for (unsigned int i = 0; i < q.n; i++) {
		if (q.r[i].kind == xen_standin_mmu_kind::update_va_mapping)
			read_only++;
		else if (q.r[i].a == MMUEXT_PIN_L1_TABLE && q.r[i].b == pfn_to_mfn(pte.pfn()))
			l1++;
		else if (q.r[i].a == MMUEXT_PIN_L4_TABLE && q.r[i].b == pfn_to_mfn(pgd.pfn()))
			l4++;
	}
	KT_EXPECT_EQ(read_only, 4u);
	KT_EXPECT_EQ(l1, 1u);
	KT_EXPECT_EQ(l4, 1u);
	KT_EXPECT(q.r[q.n - 1].a == MMUEXT_PIN_L4_TABLE);

	// Every page already carries the mark: only the level-4 pin again.
	xen_standin_mmu_reset();
	__xen_pgd_pin(&init_mm, pgd.as<pgd_t>());
	q.read();
	KT_ASSERT_EQ(q.n, 1u);
	KT_EXPECT_EQ(q.r[0].a, static_cast<u64>(MMUEXT_PIN_L4_TABLE));

	xen_standin_mmu_reset();
	__xen_pgd_unpin(&init_mm, pgd.as<pgd_t>());
	KT_EXPECT(!page_flag<PG_pinned>::test(pud.page()));
	KT_EXPECT(!page_flag<PG_pinned>::test(pte.page()));
	KT_EXPECT(!spin_is_locked(&pte.page()->ptl));
}
