// The paravirtual MMU of a Xen guest: page-table entry values in machine
// numbering, entry writes through the hypervisor once a table is pinned,
// the fixed map, the user root of 64-bit processes, TLB flushes and
// page-table roots, and the operation table the paravirtual start
// installs.
//
// Hardware page tables of a paravirtual guest hold machine frames and are
// read-only to it once registered (pinned, mmu_pin.cpp); the rest of the
// kernel works with pseudo-physical entries, converted here. Requests are
// queued in this CPU's multicall batch and sent when the lazy mode they
// were made in ends (multicalls.cpp). A hardware-virtual guest keeps the
// native operations.
#include "mmu.h"

#include "mmu_rules.h"
#include "multicalls.h"

#include <asm/fixmap.h>
#include <asm/paravirt.h>
#include <asm/paravirt_callee_save.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>
#include <asm/xen/hypercall.h>
#include <trace/events/xen.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/page.h>

extern "C" {
// The user-root table that makes the vsyscall page visible to user mode:
// entry 511 of every user root points at it.
pud_t level3_user_vsyscall[PTRS_PER_PUD] __aligned(PAGE_SIZE);

// The root this CPU asked the hypervisor for (what read_cr3 answers), and
// the root the hypervisor has really been given: the second moves only
// once the batch holding the switch has been sent, and other CPUs read it
// when an address space dies.
DEFINE_PER_CPU(unsigned long, xen_cr3);
DEFINE_PER_CPU(unsigned long, xen_current_cr3);
}

namespace {

using namespace xen_mmu_rules;

// The page every local-APIC and I/O-APIC fixed-map slot shows: a guest
// has no such hardware, and reads of it see all ones.
constinit u8 dummy_mapping[PAGE_SIZE] __aligned(PAGE_SIZE);

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

bool page_pinned(const void *table) { return page_flag<PG_pinned>::test(virt_to_page(table)); }

u64 machine_of_entry(const void *ptr) { return arbitrary_virt_to_machine(ptr); }

void queue_mmu_update(const void *ptr, u64 val, u64 cmd = MMU_NORMAL_PT_UPDATE)
{
	const struct mmu_update u = {machine_of_entry(ptr) | cmd, val};
	xen_extend_mmu_update(&u);
}

bool in_lazy_mmu() { return paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU; }

// One TLB request of the local CPU, queued as its own entry.
void queue_mmuext(u32 cmd, u64 arg1)
{
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = cmd;
	op->arg1.linear_addr = arg1;
	op->arg2.vcpumask = nullptr;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
}

} // namespace

extern "C" {

// --- Entry values -----------------------------------------------------------

pteval_t pte_pfn_to_mfn(pteval_t val)
{
	return xen_mmu_rules::pte_pfn_to_mfn(val, auto_translated(),
					     [](u64 pfn) { return get_phys_to_machine(static_cast<unsigned long>(pfn)); });
}

pteval_t pte_mfn_to_pfn(pteval_t val)
{
	return xen_mmu_rules::pte_mfn_to_pfn(val, auto_translated(),
					     [](u64 mfn) { return mfn_to_pfn(static_cast<unsigned long>(mfn)); });
}

pte_t xen_make_pte(pteval_t pte)
{
	if (make_pte_keeps_machine(pte, xen_initial_domain()))
		return pte_t{pte};
	return pte_t{pte_pfn_to_mfn(pte & ~IOMAP)};
}

pteval_t xen_pte_val(pte_t pte)
{
	if (pte_val_keeps_machine(pte.pte, xen_initial_domain()))
		return pte.pte;
	return pte_mfn_to_pfn(pte.pte);
}

pmd_t xen_make_pmd(pmdval_t pmd) { return pmd_t{pte_pfn_to_mfn(pmd)}; }
pmdval_t xen_pmd_val(pmd_t pmd) { return pte_mfn_to_pfn(pmd.pmd); }
pud_t xen_make_pud(pudval_t pud) { return pud_t{pte_pfn_to_mfn(pud)}; }
pudval_t xen_pud_val(pud_t pud) { return pte_mfn_to_pfn(pud.pud); }
pgd_t xen_make_pgd(pgdval_t pgd) { return pgd_t{pte_pfn_to_mfn(pgd)}; }
pgdval_t xen_pgd_val(pgd_t pgd) { return pte_mfn_to_pfn(pgd.pgd); }

// --- Machine addresses and single pages -------------------------------------

u64 arbitrary_virt_to_machine(const void *vaddr)
{
	const auto address = reinterpret_cast<unsigned long>(vaddr);
	const unsigned long offset = address & ~PAGE_MASK;
	// The direct map and the kernel image translate through the p2m.
	const bool direct_map = address >= PAGE_OFFSET && address < PAGE_OFFSET + MAXMEM;
	const bool kernel_image = address >= __START_KERNEL_map && address < __START_KERNEL_map + KERNEL_IMAGE_SIZE;
	if (direct_map || kernel_image) {
		const u64 phys = __pa(vaddr);
		if (auto_translated())
			return phys;
		return (static_cast<u64>(pfn_to_mfn(static_cast<unsigned long>(phys >> PAGE_SHIFT))) << PAGE_SHIFT) |
		       offset;
	}
	unsigned int level;
	pte_t *pte = lookup_address(address, &level);
	BUG_ON(!pte);
	return (pte->pte & PTE_PFN_MASK) | offset;
}
EXPORT_SYMBOL_GPL(arbitrary_virt_to_machine);

unsigned long arbitrary_virt_to_mfn(const void *vaddr)
{
	return static_cast<unsigned long>(arbitrary_virt_to_machine(vaddr) >> PAGE_SHIFT);
}
EXPORT_SYMBOL_GPL(arbitrary_virt_to_mfn);

namespace {
void change_lowmem_page(void *vaddr, bool writable)
{
	const auto address = reinterpret_cast<unsigned long>(vaddr);
	unsigned int level;
	pte_t *pte = lookup_address(address, &level);
	if (!pte)
		return;
	const pteval_t val = writable ? pte->pte | _PAGE_RW : pte->pte & ~_PAGE_RW;
	if (HYPERVISOR_update_va_mapping(address, val, UVMF_NONE))
		BUG();
}
} // namespace

void make_lowmem_page_readonly(void *vaddr) { change_lowmem_page(vaddr, false); }
void make_lowmem_page_readwrite(void *vaddr) { change_lowmem_page(vaddr, true); }

// --- Entry writes -----------------------------------------------------------

void xen_set_pte(pte_t *ptep, pte_t pte)
{
	trace_xen_mmu_set_pte(ptep, pte);
	if (in_lazy_mmu()) {
		xen_mc_batch();
		queue_mmu_update(ptep, pte.pte);
		xen_mc_issue(PARAVIRT_LAZY_MMU);
		return;
	}
	struct mmu_update u = {machine_of_entry(ptep) | MMU_NORMAL_PT_UPDATE, pte.pte};
	(void)HYPERVISOR_mmu_update(&u, 1, nullptr, DOMID_SELF);
}

void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	trace_xen_mmu_set_pte_at(mm, addr, ptep, pte);
	xen_set_pte(ptep, pte);
}

void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val)
{
	xen_mc_batch();
	queue_mmu_update(ptr, val.pmd);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_set_pmd(pmd_t *ptr, pmd_t val)
{
	trace_xen_mmu_set_pmd(ptr, val);
	if (!page_pinned(ptr)) {
		native_set_pmd(ptr, val);
		return;
	}
	xen_set_pmd_hyper(ptr, val);
}

void xen_set_pud_hyper(pud_t *ptr, pud_t val)
{
	xen_mc_batch();
	queue_mmu_update(ptr, val.pud);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_set_pud(pud_t *ptr, pud_t val)
{
	trace_xen_mmu_set_pud(ptr, val);
	if (!page_pinned(ptr)) {
		native_set_pud(ptr, val);
		return;
	}
	xen_set_pud_hyper(ptr, val);
}

pgd_t *xen_get_user_pgd(pgd_t *pgd)
{
	const int index = user_pgd_index(reinterpret_cast<unsigned long>(pgd));
	if (index < 0)
		return nullptr;
	auto *page_start = reinterpret_cast<pgd_t *>(reinterpret_cast<unsigned long>(pgd) & PAGE_MASK);
	auto *user = reinterpret_cast<pgd_t *>(virt_to_page(page_start)->private_);
	return user ? user + index : nullptr;
}

void __xen_set_pgd_hyper(pgd_t *ptr, pgd_t val) { queue_mmu_update(ptr, val.pgd); }

void xen_set_pgd_hyper(pgd_t *ptr, pgd_t val)
{
	xen_mc_batch();
	__xen_set_pgd_hyper(ptr, val);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_set_pgd(pgd_t *ptr, pgd_t val)
{
	pgd_t *user = xen_get_user_pgd(ptr);
	trace_xen_mmu_set_pgd(ptr, user, val);
	if (!page_pinned(ptr)) {
		native_set_pgd(ptr, val);
		if (user) {
			WARN_ON(page_pinned(user));
			native_set_pgd(user, val);
		}
		return;
	}
	// Both roots change in one batch, so no CPU sees one without the other.
	xen_mc_batch();
	__xen_set_pgd_hyper(ptr, val);
	if (user)
		__xen_set_pgd_hyper(user, val);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	// The hypervisor keeps the hardware's accessed and dirty bits on the
	// commit, so the entry need not be cleared here.
	trace_xen_mmu_ptep_modify_prot_start(mm, addr, ptep, *ptep);
	return *ptep;
}

void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	trace_xen_mmu_ptep_modify_prot_commit(mm, addr, ptep, pte);
	xen_mc_batch();
	queue_mmu_update(ptep, pte.pte, MMU_PT_UPDATE_PRESERVE_AD);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned int domid)
{
	trace_xen_mmu_set_domain_pte(ptep, pteval, domid);
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmu_update));
	auto *u = static_cast<struct mmu_update *>(mcs.args);
	u->ptr = machine_of_entry(ptep) | MMU_NORMAL_PT_UPDATE;
	u->val = pteval.pte;
	MULTI_mmu_update(mcs.mc, u, 1, nullptr, static_cast<domid_t>(domid));
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}
EXPORT_SYMBOL_GPL(xen_set_domain_pte);

void set_pte_mfn(unsigned long vaddr, unsigned long mfn, u64 flags)
{
	set_pte_vaddr(vaddr, pte_t{(static_cast<u64>(mfn) << PAGE_SHIFT) | massage_pgprot(pgprot_t{flags})});
}

void xen_set_fixmap(unsigned int idx, phys_addr_t phys, unsigned long prot)
{
	static constexpr FixmapSlots slots = {VSYSCALL_PAGE,	   FIX_APIC_BASE,  FIX_IO_APIC_BASE_0,
					      FIX_IO_APIC_BASE_END, FIX_RO_IDT,	    FIX_PARAVIRT_BOOTMAP,
					      FIX_TEXT_POKE1,	   FIX_TEXT_POKE0, FIX_BTMAP_END,
					      FIX_BTMAP_BEGIN};
	const u64 frame = phys & PTE_PFN_MASK;
	pte_t pte;
	switch (fixmap_entry(idx, slots)) {
	case FixmapEntry::local:
		pte = xen_make_pte(frame | prot);
		break;
	case FixmapEntry::dummy:
		pte = pte_t{__pa(dummy_mapping) | massage_pgprot(pgprot_t{__PAGE_KERNEL})};
		pte = xen_make_pte(pte.pte);
		break;
	case FixmapEntry::machine:
		pte = pte_t{frame | prot};
		break;
	case FixmapEntry::io:
	default:
		pte = pte_t{frame | prot | IOMAP};
		break;
	}
	// The native setter refuses an index beyond the table and counts the
	// slots set.
	__native_set_fixmap(static_cast<enum fixed_addresses>(idx), pte);
	// The user root sees the vsyscall page through its own table.
	if (idx == VSYSCALL_PAGE)
		set_pte_vaddr_pud(level3_user_vsyscall, __fix_to_virt(idx), pte);
}

void xen_set_pat(u64 pat)
{
	// The hypervisor fixes the attribute table; this layout is the one it
	// installs.
	WARN_ON(pat != 0x0007010600070106ull);
}

unsigned long xen_read_cr2(void) { return this_cpu_read(xen_vcpu)->arch.cr2; }
void xen_write_cr2(unsigned long value) { this_cpu_read(xen_vcpu)->arch.cr2 = value; }

void xen_leave_lazy_mmu(void)
{
	PreemptDisableGuard preempt;
	xen_mc_flush();
	paravirt_leave_lazy_mmu();
}

// --- The user root ----------------------------------------------------------

int xen_pgd_alloc(struct mm_struct *mm)
{
	pgd_t *pgd = mm->pgd;
	struct page *page = virt_to_page(pgd);
	BUG_ON(page_flag<PG_pinned>::test(page));
	BUG_ON(page->private_ != 0);
	auto *user = reinterpret_cast<pgd_t *>(get_zeroed_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_REPEAT)));
	if (!user)
		return -ENOMEM;
	page->private_ = reinterpret_cast<unsigned long>(user);
	user[PTRS_PER_PGD - 1] = xen_make_pgd(__pa(level3_user_vsyscall) | XEN_PAGE_TABLE_LINK);
	BUG_ON(page_pinned(user));
	return 0;
}

void xen_pgd_free(struct mm_struct *, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);
	if (page->private_) {
		free_page(page->private_);
		page->private_ = 0;
	}
}

// --- TLB flushes and roots --------------------------------------------------

void xen_flush_tlb(void)
{
	trace_xen_mmu_flush_tlb(0);
	PreemptDisableGuard preempt;
	xen_mc_batch();
	queue_mmuext(MMUEXT_TLB_FLUSH_LOCAL, 0);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_flush_tlb_single(unsigned long addr)
{
	trace_xen_mmu_flush_tlb_single(addr);
	PreemptDisableGuard preempt;
	xen_mc_batch();
	queue_mmuext(MMUEXT_INVLPG_LOCAL, addr & PAGE_MASK);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_flush_tlb_all(void)
{
	trace_xen_mmu_flush_tlb_all(0);
	PreemptDisableGuard preempt;
	xen_mc_batch();
	queue_mmuext(MMUEXT_TLB_FLUSH_ALL, 0);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	trace_xen_mmu_flush_tlb_others(cpus, mm, start, end);
	if (cpumask_empty(cpus))
		return;
	// The mask has room for the CPUs there are; it is built in a scratch
	// mask and only that many bytes are copied into the batch.
	const unsigned long mask_bytes = flush_mask_bytes(nr_cpu_ids);
	struct cpumask scratch;
	cpumask_and(&scratch, cpus, cpu_online_mask);
	xen_mc_batch();
	cpumask_clear_cpu(smp_processor_id(), &scratch);
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op) + mask_bytes);
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	void *mask = static_cast<u8 *>(mcs.args) + sizeof(struct mmuext_op);
	memcpy(mask, cpumask_bits(&scratch), mask_bytes);
	if (flush_others_single_page(start, end)) {
		op->cmd = MMUEXT_INVLPG_MULTI;
		op->arg1.linear_addr = start;
	} else {
		op->cmd = MMUEXT_TLB_FLUSH_MULTI;
		op->arg1.linear_addr = 0;
	}
	op->arg2.vcpumask = mask;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

unsigned long xen_read_cr3(void) { return this_cpu_read(xen_cr3); }

namespace {
void set_current_cr3(void *value)
{
	this_cpu_write(xen_current_cr3, reinterpret_cast<unsigned long>(value));
}
} // namespace

void __xen_write_cr3(bool kernel, unsigned long cr3)
{
	trace_xen_mmu_write_cr3(kernel, cr3);
	unsigned long mfn = 0;
	if (cr3)
		mfn = pfn_to_mfn(static_cast<unsigned long>(cr3 >> PAGE_SHIFT));
	WARN_ON(mfn == 0 && kernel);
	struct mmuext_op op = {};
	op.cmd = kernel ? MMUEXT_NEW_BASEPTR : MMUEXT_NEW_USER_BASEPTR;
	op.arg1.mfn = mfn;
	xen_extend_mmuext_op(&op);
	if (kernel) {
		this_cpu_write(xen_cr3, cr3);
		// Other CPUs may look at the root only once it has been sent.
		xen_mc_callback(set_current_cr3, reinterpret_cast<void *>(cr3));
	}
}

void xen_write_cr3(unsigned long cr3)
{
	PreemptDisableGuard preempt;
	// Interrupts stay off through the batch, so the switch is atomic with
	// respect to cross-CPU calls.
	xen_mc_batch();
	this_cpu_write(xen_cr3, cr3);
	__xen_write_cr3(true, cr3);
	pgd_t *user = xen_get_user_pgd(static_cast<pgd_t *>(__va(cr3)));
	__xen_write_cr3(false, user ? __pa(user) : 0);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_write_cr3_init(unsigned long cr3)
{
	PreemptDisableGuard preempt;
	xen_mc_batch();
	this_cpu_write(xen_cr3, cr3);
	__xen_write_cr3(true, cr3);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

// --- The operation table ----------------------------------------------------

namespace {
pte_t generic_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	const pte_t old = native_ptep_get_and_clear(ptep);
	pv_mmu_ops.pte_update(mm, addr, ptep);
	return old;
}

void generic_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	pv_mmu_ops.set_pte_at(mm, addr, ptep, pte);
}

void xen_pte_update(struct mm_struct *, unsigned long, pte_t *) {}
} // namespace

void xen_init_mmu_ops(void)
{
	memset(dummy_mapping, 0xff, sizeof(dummy_mapping));
	x86_init.paging.pagetable_init = xen_pagetable_init;

	// A PVH guest runs on its own tables and only needs the flushes of
	// other CPUs done by the hypervisor.
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		pv_mmu_ops.flush_tlb_others = xen_flush_tlb_others;
		return;
	}

	struct pv_mmu_ops ops = {};
	ops.read_cr2 = xen_read_cr2;
	ops.write_cr2 = xen_write_cr2;
	ops.read_cr3 = xen_read_cr3;
	ops.write_cr3 = xen_write_cr3_init;
	ops.activate_mm = xen_activate_mm;
	ops.dup_mmap = xen_dup_mmap;
	ops.exit_mmap = xen_exit_mmap;
	ops.flush_tlb_user = xen_flush_tlb;
	ops.flush_tlb_kernel = xen_flush_tlb;
	ops.flush_tlb_single = xen_flush_tlb_single;
	ops.flush_tlb_others = xen_flush_tlb_others;
	ops.pgd_alloc = xen_pgd_alloc;
	ops.pgd_free = xen_pgd_free;
	ops.alloc_pte = xen_alloc_pte_init;
	ops.alloc_pmd = xen_alloc_pmd_init;
	ops.alloc_pud = xen_alloc_pmd_init;
	ops.release_pte = xen_release_pte_init;
	ops.release_pmd = xen_release_pmd_init;
	ops.release_pud = xen_release_pmd_init;
	ops.set_pte = xen_set_pte_init;
	ops.set_pte_at = xen_set_pte_at;
	ops.set_pmd = xen_set_pmd_hyper;
	ops.pte_update = xen_pte_update;
	ops.pte_update_defer = xen_pte_update;
	ops.ptep_modify_prot_start = generic_ptep_modify_prot_start;
	ops.ptep_modify_prot_commit = generic_ptep_modify_prot_commit;
	ops.pte_val = pv_callee_save<xen_pte_val>::thunk;
	ops.make_pte = pv_callee_save<xen_make_pte>::thunk;
	ops.pgd_val = pv_callee_save<xen_pgd_val>::thunk;
	ops.make_pgd = pv_callee_save<xen_make_pgd>::thunk;
	ops.pmd_val = pv_callee_save<xen_pmd_val>::thunk;
	ops.make_pmd = pv_callee_save<xen_make_pmd>::thunk;
	ops.pud_val = pv_callee_save<xen_pud_val>::thunk;
	ops.make_pud = pv_callee_save<xen_make_pud>::thunk;
	ops.set_pud = xen_set_pud_hyper;
	ops.set_pgd = xen_set_pgd_hyper;
	ops.lazy_mode.enter = paravirt_enter_lazy_mmu;
	ops.lazy_mode.leave = xen_leave_lazy_mmu;
	ops.lazy_mode.flush = paravirt_flush_lazy_mmu;
	ops.set_fixmap = xen_set_fixmap;
	// The hypervisor keeps the accessed and dirty bits of an entry it
	// rewrites: the change of protection needs no clearing first.
	if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
		ops.ptep_modify_prot_start = xen_ptep_modify_prot_start;
		ops.ptep_modify_prot_commit = xen_ptep_modify_prot_commit;
	}
	pv_mmu_ops = ops;
}

} // extern "C"
