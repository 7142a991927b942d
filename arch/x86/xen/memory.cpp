// Memory services of a Xen guest on top of its MMU code: runs of pages
// turned into machine-contiguous memory below an address limit and back
// (for device DMA), frames of another domain mapped into a user range and
// unmapped, the grant mappings of the override table, and the MMU hooks of
// an HVM guest.
//
// Lock: xen_reservation_lock (interrupts saved) serialises every exchange
// and guards discontig_frames. The batches are sent inside it, so no other
// processor sees a range half re-mapped once it is dropped.
#include <asm/io.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/tlbflush.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/crash_dump.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/balloon.h>
#include <varno/xen/interface/grant_table.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/interface/mmu.h>
#include <varno/xen/page.h>

#include "memory_internal.h"
#include "mmu.h"
#include "multicalls.h"

namespace {

// Marks of an area (vm_flags) that maps raw frames of I/O memory.
constexpr unsigned long VM_IO = 0x00004000;
constexpr unsigned long VM_PFNMAP = 0x00000400;

// The largest contiguous region: order 9 (512 pages, 2 MiB).
constexpr unsigned int MAX_CONTIG_ORDER = 9;
// Records of one mmu_update call of a foreign remap.
constexpr unsigned int REMAP_BATCH_SIZE = 16;
// The unmap-and-replace sub-operation of grant_table_op.
constexpr unsigned int GNTTABOP_unmap_and_replace = 7;

struct gnttab_unmap_and_replace {
	u64 host_addr;
	u64 new_addr;
	u32 handle;
	s16 status;
};
static_assert(__builtin_offsetof(gnttab_unmap_and_replace, new_addr) == 8);
static_assert(__builtin_offsetof(gnttab_unmap_and_replace, handle) == 16);
static_assert(sizeof(gnttab_unmap_and_replace) == 24);

constinit DEFINE_SPINLOCK(xen_reservation_lock);
constinit unsigned long discontig_frames[1u << MAX_CONTIG_ORDER]; // guarded by xen_reservation_lock

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap) || !xen_pv_domain(); }

unsigned long virt_to_pfn(const void *vaddr) { return __pa(vaddr) >> PAGE_SHIFT; }

// One update_va_mapping of vaddr to the machine entry pte, queued in the
// open batch section.
void batch_update_va_mapping(unsigned long vaddr, u64 pte, unsigned long flags)
{
	struct multicall_space mcs = __xen_mc_entry(0);
	MULTI_update_va_mapping(mcs.mc, vaddr, pte, flags);
}

} // namespace

extern "C" {

bool xen_exchange_memory(unsigned long extents_in, unsigned int order_in, unsigned long *pfns_in,
			 unsigned long extents_out, unsigned int order_out, unsigned long *mfns_out,
			 unsigned int address_bits)
{
	BUG_ON((extents_in << order_in) != (extents_out << order_out));
	struct xen_memory_exchange exchange = {};
	exchange.in.extent_start = reinterpret_cast<unsigned long>(pfns_in);
	exchange.in.nr_extents = extents_in;
	exchange.in.extent_order = order_in;
	exchange.in.domid = DOMID_SELF;
	exchange.out.extent_start = reinterpret_cast<unsigned long>(mfns_out);
	exchange.out.nr_extents = extents_out;
	exchange.out.extent_order = order_out;
	exchange.out.address_bits = address_bits;
	exchange.out.domid = DOMID_SELF;
	const long rc = HYPERVISOR_memory_op(XENMEM_exchange, &exchange);
	const bool success = exchange.nr_exchanged == extents_in;
	// The hypervisor undoes a failed exchange whole: anything else leaves
	// frames neither side owns.
	BUG_ON(!success && (exchange.nr_exchanged || !rc));
	BUG_ON(success && rc);
	return success;
}

void xen_zap_pfn_range(unsigned long vaddr, unsigned int order, unsigned long *in_frames, unsigned long *out_frames)
{
	xen_mc_batch();
	for (unsigned long i = 0; i < (1ul << order); i++, vaddr += PAGE_SIZE) {
		const void *va = reinterpret_cast<const void *>(vaddr);
		if (in_frames)
			in_frames[i] = virt_to_mfn(va);
		batch_update_va_mapping(vaddr, 0, UVMF_NONE);
		__set_phys_to_machine(virt_to_pfn(va), INVALID_P2M_ENTRY);
		if (out_frames)
			out_frames[i] = virt_to_pfn(va);
	}
	xen_mc_issue(0);
}

void xen_remap_exchanged_ptes(unsigned long vaddr, unsigned int order, const unsigned long *mfns,
			      unsigned long first_mfn)
{
	const unsigned long limit = 1ul << order;
	const u64 prot = __PAGE_KERNEL & __supported_pte_mask;
	xen_mc_batch();
	for (unsigned long i = 0; i < limit; i++, vaddr += PAGE_SIZE) {
		const unsigned long mfn = mfns ? mfns[i] : first_mfn + i;
		unsigned long flags = UVMF_NONE;
		if (i == limit - 1)
			flags = order == 0 ? UVMF_INVLPG | UVMF_ALL : UVMF_TLB_FLUSH | UVMF_ALL;
		batch_update_va_mapping(vaddr, (static_cast<u64>(mfn) << PAGE_SHIFT) | prot, flags);
		set_phys_to_machine(virt_to_pfn(reinterpret_cast<const void *>(vaddr)), mfn);
	}
	xen_mc_issue(0);
}

int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order, unsigned int address_bits,
				 dma_addr_t *dma_handle)
{
	if (auto_translated())
		return 0;
	if (order > MAX_CONTIG_ORDER)
		return -ENOMEM;
	const auto vstart = reinterpret_cast<unsigned long>(__va(pstart));
	memset(reinterpret_cast<void *>(vstart), 0, PAGE_SIZE << order);
	bool success;
	{
		SpinLockIrqSaveGuard guard(xen_reservation_lock);
		xen_zap_pfn_range(vstart, order, discontig_frames, nullptr);
		unsigned long out_frame = virt_to_pfn(reinterpret_cast<const void *>(vstart));
		success = xen_exchange_memory(1ul << order, 0, discontig_frames, 1, order, &out_frame, address_bits);
		if (success)
			xen_remap_exchanged_ptes(vstart, order, nullptr, out_frame);
		else
			xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
	}
	*dma_handle = virt_to_machine(reinterpret_cast<const void *>(vstart));
	return success ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(xen_create_contiguous_region);

void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order)
{
	if (auto_translated() || order > MAX_CONTIG_ORDER)
		return;
	const auto vstart = reinterpret_cast<unsigned long>(__va(pstart));
	memset(reinterpret_cast<void *>(vstart), 0, PAGE_SIZE << order);
	SpinLockIrqSaveGuard guard(xen_reservation_lock);
	unsigned long in_frame = virt_to_mfn(reinterpret_cast<const void *>(vstart));
	xen_zap_pfn_range(vstart, order, nullptr, discontig_frames);
	if (xen_exchange_memory(1, order, &in_frame, 1ul << order, 0, discontig_frames, 0))
		xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
	else
		xen_remap_exchanged_ptes(vstart, order, nullptr, in_frame);
}
EXPORT_SYMBOL(xen_destroy_contiguous_region);

} // extern "C"

// Foreign frames in a user range.

namespace {

struct remap_data {
	unsigned long mfn;
	pgprot_t prot;
	struct mmu_update *mmu_update;
};

int remap_area_mfn_pte_fn(pte_t *ptep, struct page *, unsigned long, void *data)
{
	auto *rmd = static_cast<remap_data *>(data);
	u64 val = (static_cast<u64>(rmd->mfn++) << PAGE_SHIFT) | pgprot_val(rmd->prot) | _PAGE_SPECIAL;
	if (pgprot_val(rmd->prot) & _PAGE_PRESENT)
		val &= __supported_pte_mask | PTE_PFN_MASK;
	rmd->mmu_update->ptr = virt_to_machine(ptep);
	rmd->mmu_update->val = val;
	rmd->mmu_update++;
	return 0;
}

struct xlate_remap_data {
	unsigned long fgfn; // the foreign frame; it does not advance
	pgprot_t prot;
	domid_t domid;
	int index;
	struct page **pages;
};

int xlate_map_pte_fn(pte_t *ptep, struct page *, unsigned long, void *data)
{
	auto *info = static_cast<xlate_remap_data *>(data);
	struct page *page = info->pages[info->index++];
	const unsigned long pfn = page_to_pfn(page);
	u64 idx = info->fgfn, gpfn = pfn;
	int err = 0;
	struct xen_add_to_physmap_range xatp = {};
	xatp.domid = DOMID_SELF;
	xatp.space = XENMAPSPACE_gmfn_foreign;
	xatp.size = 1;
	xatp.foreign_domid = info->domid;
	xatp.idxs = reinterpret_cast<unsigned long>(&idx);
	xatp.gpfns = reinterpret_cast<unsigned long>(&gpfn);
	xatp.errs = reinterpret_cast<unsigned long>(&err);
	const long rc = HYPERVISOR_memory_op(XENMEM_add_to_physmap_range, &xatp);
	if (rc < 0)
		return static_cast<int>(rc);
	if (err < 0)
		return err;
	*ptep = pte_mkspecial(pfn_pte(pfn, info->prot));
	return 0;
}

} // namespace

extern "C" {

int xen_remap_domain_mfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long mfn, int nr,
			       pgprot_t prot, unsigned int domid, struct page **pages)
{
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_IO)) != (VM_PFNMAP | VM_IO));
	int err = 0;
	if (auto_translated()) {
		BUG_ON(!pages);
		xlate_remap_data data = {mfn, prot, static_cast<domid_t>(domid), 0, pages};
		err = apply_to_page_range(vma->vm_mm, addr, static_cast<unsigned long>(nr) << PAGE_SHIFT,
					  xlate_map_pte_fn, &data);
		flush_tlb_all();
		return err;
	}
	struct mmu_update mmu_update[REMAP_BATCH_SIZE];
	remap_data rmd = {mfn, prot, nullptr};
	while (nr > 0) {
		const int batch = nr < static_cast<int>(REMAP_BATCH_SIZE) ? nr : static_cast<int>(REMAP_BATCH_SIZE);
		const unsigned long range = static_cast<unsigned long>(batch) << PAGE_SHIFT;
		rmd.mmu_update = mmu_update;
		err = apply_to_page_range(vma->vm_mm, addr, range, remap_area_mfn_pte_fn, &rmd);
		if (err)
			break;
		const long rc = HYPERVISOR_mmu_update(mmu_update, batch, nullptr, static_cast<domid_t>(domid));
		if (rc < 0) {
			err = static_cast<int>(rc);
			break;
		}
		nr -= batch;
		addr += range;
	}
	xen_flush_tlb_all();
	return err;
}
EXPORT_SYMBOL(xen_remap_domain_mfn_range);

int xen_unmap_domain_mfn_range(struct vm_area_struct *, int nr, struct page **pages)
{
	if (!pages || !auto_translated())
		return 0;
	while (nr-- > 0) {
		struct xen_remove_from_physmap xrp = {};
		xrp.domid = DOMID_SELF;
		xrp.gpfn = page_to_pfn(pages[nr]);
		// The frame stays the other domain's either way; nothing to undo.
		(void)HYPERVISOR_memory_op(XENMEM_remove_from_physmap, &xrp);
	}
	return 0;
}
EXPORT_SYMBOL(xen_unmap_domain_mfn_range);

// Grant mappings of the override table.

void xen_queue_grant_map(struct gnttab_map_grant_ref *kmap_op)
{
	// The request names the caller's record itself (it outlives the
	// batch), so that the handle and status come back where the unmap
	// looks for them.
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(0);
	MULTI_grant_table_op(mcs.mc, GNTTABOP_map_grant_ref, kmap_op, 1);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

int xen_replace_grant_map(struct page *page, struct gnttab_map_grant_ref *kmap_op, unsigned long mfn)
{
	struct page *scratch = get_balloon_scratch_page();
	const auto scratch_addr = reinterpret_cast<unsigned long>(page_address(scratch));
	// The map may still be queued in this CPU's batch.
	if (kmap_op->handle == ~0u)
		xen_mc_flush();
	if (kmap_op->handle == ~0u) {
		pr_warn("m2p_remove_override: pfn %lx mfn %lx, failed to modify kernel mappings",
			page_to_pfn(page), mfn);
		put_balloon_scratch_page();
		return -1;
	}
	xen_mc_batch();
	struct multicall_space mcs = __xen_mc_entry(sizeof(gnttab_unmap_and_replace));
	auto *unmap = static_cast<gnttab_unmap_and_replace *>(mcs.args);
	unmap->host_addr = kmap_op->host_addr;
	unmap->new_addr = scratch_addr;
	unmap->handle = kmap_op->handle;
	unmap->status = 0;
	MULTI_grant_table_op(mcs.mc, GNTTABOP_unmap_and_replace, unmap, 1);
	const u64 ro = (static_cast<u64>(pfn_to_mfn(page_to_pfn(scratch))) << PAGE_SHIFT) |
		       (__PAGE_KERNEL_RO & __supported_pte_mask);
	batch_update_va_mapping(scratch_addr, ro, UVMF_NONE);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	kmap_op->host_addr = 0;
	put_balloon_scratch_page();
	return 0;
}

// HVM guests.

static void xen_hvm_exit_mmap(struct mm_struct *mm)
{
	struct xen_hvm_pagetable_dying a = {};
	a.domid = DOMID_SELF;
	a.gpa = __pa(mm->pgd);
	const long rc = HYPERVISOR_hvm_op(HVMOP_pagetable_dying, &a);
	WARN_ONCE(rc < 0, "xen_hvm_exit_mmap: pagetable_dying failed (%ld)\n", rc);
}

bool xen_hvm_pagetable_dying_supported(void)
{
	struct xen_hvm_pagetable_dying a = {};
	a.domid = DOMID_SELF;
	a.gpa = 0;
	if (HYPERVISOR_hvm_op(HVMOP_pagetable_dying, &a) < 0) {
		pr_debug("HVMOP_pagetable_dying not supported\n");
		return false;
	}
	return true;
}

int xen_oldmem_pfn_is_ram(unsigned long pfn)
{
	struct xen_hvm_get_mem_type a = {};
	a.domid = DOMID_SELF;
	a.pfn = pfn;
	if (HYPERVISOR_hvm_op(HVMOP_get_mem_type, &a))
		return -ENXIO;
	return a.mem_type != HVMMEM_mmio_dm;
}

void __init xen_hvm_init_mmu_ops(void)
{
	if (xen_hvm_pagetable_dying_supported())
		pv_mmu_ops.exit_mmap = xen_hvm_exit_mmap;
	register_oldmem_pfn_is_ram(xen_oldmem_pfn_is_ram);
}

// Whether exit_mmap is the HVM routine (for the guest's own checks).
bool xen_hvm_exit_mmap_installed(void) { return pv_mmu_ops.exit_mmap == xen_hvm_exit_mmap; }

} // extern "C"
