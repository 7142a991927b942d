// Pinning of page-table trees in a paravirtual Xen guest: before a tree is
// loaded into CR3 every page of it is mapped read-only and registered with
// the hypervisor under the type of its level; from then on it changes only
// through hypercalls (mmu.cpp). A process's tree is pinned when it is first
// activated or duplicated and unpinned when the address space dies; table
// pages allocated or freed under a pinned tree follow it.
//
// Lock order: the address space's page_table_lock, then a level-1 table's
// split lock. A level-1 table stays locked until the batch that changes
// its protection has been sent: a batch callback releases it.
#include "mmu.h"

#include "mmu_rules.h"
#include "multicalls.h"

#include <asm/fixmap.h>
#include <asm/mmu_context.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <trace/events/xen.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/page.h>

namespace {

constexpr unsigned long USER_HALF_LIMIT = 0x800000000000ul;
// The last address a walk of the kernel's tree may reach: just below the
// fixed map.
constexpr unsigned long WALK_LIMIT_MAX = 0xffffffffff7fefffull;

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

u64 kernel_ro_entry(unsigned long pfn)
{
	return xen_make_pte((static_cast<u64>(pfn) << PAGE_SHIFT) | massage_pgprot(pgprot_t{XEN_PAGE_KERNEL_RO})).pte;
}

u64 kernel_rw_entry(unsigned long pfn)
{
	return xen_make_pte((static_cast<u64>(pfn) << PAGE_SHIFT) | massage_pgprot(pgprot_t{XEN_PAGE_KERNEL})).pte;
}

void queue_update_va_mapping(const void *vaddr, u64 val, unsigned long flags)
{
	struct multicall_space mcs = __xen_mc_entry(0);
	MULTI_update_va_mapping(mcs.mc, reinterpret_cast<unsigned long>(vaddr), val, flags);
}

// A pin or unpin request for the frame of pfn, extended onto the last
// mmuext_op entry of the batch when there is one.
void xen_do_pin(unsigned int level, unsigned long pfn)
{
	struct mmuext_op op = {};
	op.cmd = level;
	op.arg1.mfn = pfn_to_mfn(pfn);
	xen_extend_mmuext_op(&op);
}

// A pin request queued as an entry of its own.
void __pin_pagetable_pfn(unsigned int cmd, unsigned long pfn)
{
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = cmd;
	op->arg1.mfn = pfn_to_mfn(pfn);
	op->arg2.vcpumask = nullptr;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
}

spinlock_t *xen_pte_lock(struct page *page)
{
	spinlock_t *ptl = &page->ptl;
	spin_lock(ptl); // released by xen_pte_unlock, a callback of the batch being built
	return ptl;
}

void xen_pte_unlock(void *ptl)
{
	spin_unlock(static_cast<spinlock_t *>(ptl)); // taken by xen_pte_lock
}

bool test_and_set_pinned(struct page *page) { return test_and_set_bit(PG_pinned, &page->flags); }
bool test_and_clear_pinned(struct page *page) { return test_and_clear_bit(PG_pinned, &page->flags); }

struct page *table_page(const void *table) { return virt_to_page(table); }

void load_kernel_root() { write_cr3(__pa(swapper_pg_dir)); }

} // namespace

extern "C" {

int xen_pin_page(struct mm_struct *, struct page *page, enum pt_level level)
{
	if (test_and_set_pinned(page))
		return 0;
	const unsigned long pfn = page_to_pfn(page);
	void *pt = page_address(page);
	spinlock_t *ptl = level == PT_PTE ? xen_pte_lock(page) : nullptr;
	queue_update_va_mapping(pt, kernel_ro_entry(pfn), level == PT_PGD ? UVMF_TLB_FLUSH : UVMF_NONE);
	if (ptl) {
		xen_do_pin(MMUEXT_PIN_L1_TABLE, pfn);
		xen_mc_callback(xen_pte_unlock, ptl);
	}
	return 0;
}

int xen_unpin_page(struct mm_struct *, struct page *page, enum pt_level level)
{
	if (!test_and_clear_pinned(page))
		return 0;
	const unsigned long pfn = page_to_pfn(page);
	void *pt = page_address(page);
	spinlock_t *ptl = nullptr;
	if (level == PT_PTE) {
		ptl = xen_pte_lock(page);
		xen_do_pin(MMUEXT_UNPIN_TABLE, pfn);
	}
	queue_update_va_mapping(pt, kernel_rw_entry(pfn), level == PT_PGD ? UVMF_TLB_FLUSH : UVMF_NONE);
	if (ptl)
		xen_mc_callback(xen_pte_unlock, ptl);
	return 0;
}

int xen_mark_pinned(struct mm_struct *, struct page *page, enum pt_level)
{
	page_flag<PG_pinned>::set(page);
	return 0;
}

int xen_pgd_walk_tables(struct mm_struct *mm, pgd_t *pgd,
			int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level), unsigned long limit)
{
	using Table = const unsigned long *;
	return xen_mmu_rules::pgd_walk(
		reinterpret_cast<Table>(pgd), limit,
		// Entries are read back through the table's value operation, so a
		// machine frame becomes the pseudo-physical frame of the next table.
		[](unsigned long entry) {
			return static_cast<Table>(__va(pv_mmu_ops.pgd_val(pgd_t{entry}) & PTE_PFN_MASK));
		},
		[&](Table table, xen_mmu_rules::WalkLevel level) {
			return func(mm, table_page(table), static_cast<enum pt_level>(level));
		});
}

int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
		   int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level), unsigned long limit)
{
	BUG_ON(limit - 1 > WALK_LIMIT_MAX);
	if (auto_translated())
		return 0;
	return xen_pgd_walk_tables(mm, pgd, func, limit);
}

namespace {
int walk_mm_tree(struct mm_struct *mm, int (*func)(struct mm_struct *, struct page *, enum pt_level),
		 unsigned long limit)
{
	return __xen_pgd_walk(mm, mm->pgd, func, limit);
}
} // namespace

void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd)
{
	trace_xen_mmu_pgd_pin(mm, pgd);
	xen_mc_batch();
	if (__xen_pgd_walk(mm, pgd, xen_pin_page, USER_HALF_LIMIT)) {
		// Temporary mappings of the tables may still be writable: send what
		// is queued (which flushes the TLB) before pinning the top.
		xen_mc_issue(0);
		xen_mc_batch();
	}
	xen_do_pin(MMUEXT_PIN_L4_TABLE, page_to_pfn(table_page(pgd)));
	if (pgd_t *user = xen_get_user_pgd(pgd)) {
		xen_pin_page(mm, table_page(user), PT_PGD);
		xen_do_pin(MMUEXT_PIN_L4_TABLE, page_to_pfn(table_page(user)));
	}
	xen_mc_issue(0);
}

void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd)
{
	trace_xen_mmu_pgd_unpin(mm, pgd);
	xen_mc_batch();
	xen_do_pin(MMUEXT_UNPIN_TABLE, page_to_pfn(table_page(pgd)));
	if (pgd_t *user = xen_get_user_pgd(pgd)) {
		xen_do_pin(MMUEXT_UNPIN_TABLE, page_to_pfn(table_page(user)));
		xen_unpin_page(mm, table_page(user), PT_PGD);
	}
	__xen_pgd_walk(mm, pgd, xen_unpin_page, USER_HALF_LIMIT);
	xen_mc_issue(0);
}

namespace {
void pin_mm_tree(struct mm_struct *mm) { __xen_pgd_pin(mm, mm->pgd); }
void unpin_mm_tree(struct mm_struct *mm) { __xen_pgd_unpin(mm, mm->pgd); }
} // namespace

void xen_activate_mm(struct mm_struct *, struct mm_struct *next)
{
	SpinLockGuard guard(next->page_table_lock);
	pin_mm_tree(next);
}

void xen_dup_mmap(struct mm_struct *, struct mm_struct *mm)
{
	SpinLockGuard guard(mm->page_table_lock);
	pin_mm_tree(mm);
}

namespace {
// On a CPU that may still hold mm's tables: leave them.
void drop_other_mm_ref(void *info)
{
	auto *mm = static_cast<struct mm_struct *>(info);
	if (this_cpu_read(cpu_tlbstate.active_mm) == mm && this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
	// The root the hypervisor really holds may still be mm's, even after
	// the lazy switch above, while its batch waits.
	if (this_cpu_read(xen_current_cr3) == __pa(mm->pgd))
		load_kernel_root();
}

void force_cpus_off_mm(struct mm_struct *mm)
{
	if (current->active_mm == mm) {
		if (current->mm == mm)
			load_kernel_root();
		else
			leave_mm(smp_processor_id());
	}
	struct cpumask targets;
	cpumask_copy(&targets, mm_cpumask(mm));
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (per_cpu(xen_current_cr3, cpu) == __pa(mm->pgd))
			cpumask_set_cpu(cpu, &targets);
	}
	if (!cpumask_empty(&targets))
		smp_call_function_many(&targets, drop_other_mm_ref, mm, true);
}
} // namespace

void xen_exit_mmap(struct mm_struct *mm)
{
	{
		PreemptDisableGuard preempt;
		force_cpus_off_mm(mm);
	}
	SpinLockGuard guard(mm->page_table_lock);
	// A failed program execution may leave a tree that was never pinned.
	if (page_flag<PG_pinned>::test(table_page(mm->pgd)))
		unpin_mm_tree(mm);
}

void xen_mm_pin_all(void)
{
	SpinLockGuard guard(pgd_lock);
	struct page *page;
	list_for_each_entry(page, &pgd_list, lru)
	{
		if (!page_flag<PG_pinned>::test(page)) {
			__xen_pgd_pin(&init_mm, static_cast<pgd_t *>(page_address(page)));
			page_flag<PG_savepinned>::set(page);
		}
	}
}

void xen_mm_unpin_all(void)
{
	SpinLockGuard guard(pgd_lock);
	struct page *page;
	list_for_each_entry(page, &pgd_list, lru)
	{
		if (page_flag<PG_savepinned>::test(page)) {
			BUG_ON(!page_flag<PG_pinned>::test(page));
			__xen_pgd_unpin(&init_mm, static_cast<pgd_t *>(page_address(page)));
			page_flag<PG_savepinned>::clear(page);
		}
	}
}

// --- Table pages allocated or freed under a tree ----------------------------

namespace {
void follow_new_table_page(struct mm_struct *mm, unsigned long pfn, enum pt_level level)
{
	const bool pinned = page_flag<PG_pinned>::test(table_page(mm->pgd));
	trace_xen_mmu_alloc_ptpage(mm, pfn, static_cast<unsigned>(level), pinned);
	if (!pinned)
		return;
	struct page *page = pfn_to_page(pfn);
	page_flag<PG_pinned>::set(page);
	xen_mc_batch();
	queue_update_va_mapping(page_address(page), kernel_ro_entry(pfn), UVMF_NONE);
	if (level == PT_PTE)
		__pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, pfn);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void follow_freed_table_page(unsigned long pfn, enum pt_level level)
{
	struct page *page = pfn_to_page(pfn);
	const bool pinned = page_flag<PG_pinned>::test(page);
	trace_xen_mmu_release_ptpage(pfn, static_cast<unsigned>(level), pinned);
	if (!pinned)
		return;
	xen_mc_batch();
	// A level-1 table is unpinned before it becomes writable again.
	if (level == PT_PTE)
		__pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn);
	queue_update_va_mapping(page_address(page), kernel_rw_entry(pfn), UVMF_NONE);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	page_flag<PG_pinned>::clear(page);
}
} // namespace

void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn) { follow_new_table_page(mm, pfn, PT_PTE); }
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn) { follow_new_table_page(mm, pfn, PT_PMD); }
void xen_alloc_pud(struct mm_struct *mm, unsigned long pfn) { follow_new_table_page(mm, pfn, PT_PUD); }
void xen_release_pte(unsigned long pfn) { follow_freed_table_page(pfn, PT_PTE); }
void xen_release_pmd(unsigned long pfn) { follow_freed_table_page(pfn, PT_PMD); }
void xen_release_pud(unsigned long pfn) { follow_freed_table_page(pfn, PT_PUD); }

void pin_pagetable_pfn(unsigned int cmd, unsigned long pfn)
{
	struct mmuext_op op = {};
	op.cmd = cmd;
	op.arg1.mfn = pfn_to_mfn(pfn);
	if (HYPERVISOR_mmuext_op(&op, 1, nullptr, DOMID_SELF) < 0)
		BUG();
}

} // extern "C"
