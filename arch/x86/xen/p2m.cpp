// The physical-to-machine map of a Xen guest, the reverse lookups through
// the hypervisor's machine-to-physical table, foreign frames and the
// override table.
//
// A guest whose physical map the hypervisor translates (feature 2: every
// HVM guest, and the kernel outside Xen) converts nothing and keeps no
// tree. A paravirtual guest builds the tree at start-up over the builder's
// frame list (the tree's rules are in p2m_rules.h, which this file runs on
// the live tree); readers take no lock; run-time stores install missing
// pages by compare-and-exchange; boot-time stores run single-threaded
// with pages from the break area.
//
// Lock: m2p_override_lock (interrupts saved: grant unmapping may run from
// interrupt context) guards the override buckets.
#include "p2m_rules.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/xen.h>
#include <varno/xen/interface/grant_table.h>
#include <varno/xen/page.h>
#include <varno/xen_test.h>

#include "memory_internal.h"

using namespace p2m_rules;


extern "C" {
constinit unsigned long *machine_to_phys_mapping = reinterpret_cast<unsigned long *>(0xffff800000000000ul);
EXPORT_SYMBOL(machine_to_phys_mapping);
constinit unsigned long machine_to_phys_nr;
EXPORT_SYMBOL(machine_to_phys_nr);
constinit unsigned long xen_max_p2m_pfn;
EXPORT_SYMBOL(xen_max_p2m_pfn);
}

namespace {

// The live tree (paravirtual guests only).
constinit p2m_tree p2m;

// The live tree's pages: the break area at boot, the page allocator at
// run time; frames through the live map itself.
struct LiveEnv {
	void *early_page() { return extend_brk(PAGE_SIZE, PAGE_SIZE); }
	void *alloc_page() { return reinterpret_cast<void *>(__get_free_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_REPEAT))); }
	void free_page(void *page) { ::free_page(reinterpret_cast<unsigned long>(page)); }
	void relax() { cpu_relax(); }
	unsigned long frame_of(const void *page) { return virt_to_mfn(page); }
	[[noreturn]] void fatal(const char *what) { panic("xen: %s\n", what); }
	void warn(const char *fmt, ...) __printf(2, 3)
	{
		va_list args;
		va_start(args, fmt);
		vprintk_emit(0, LOGLEVEL_WARNING, nullptr, 0, fmt, args);
		va_end(args);
	}
	void debug(const char *fmt, ...) __printf(2, 3)
	{
		va_list args;
		va_start(args, fmt);
		vprintk_emit(0, LOGLEVEL_DEBUG, nullptr, 0, fmt, args);
		va_end(args);
	}
};

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap) || !xen_pv_domain(); }

// The override buckets (1024 list heads, 16 KiB from the break area).
constinit DEFINE_SPINLOCK(m2p_override_lock);
constinit struct list_head *m2p_overrides; // guarded by m2p_override_lock

} // namespace

extern "C" {

unsigned long get_phys_to_machine(unsigned long pfn)
{
	if (auto_translated() || !p2m.p2m_top)
		return pfn;
	return p2m_lookup(p2m, pfn);
}
EXPORT_SYMBOL(get_phys_to_machine);

unsigned long pfn_to_mfn(unsigned long pfn)
{
	if (auto_translated())
		return pfn;
	return entry_to_mfn(get_phys_to_machine(pfn));
}
EXPORT_SYMBOL(pfn_to_mfn);

// The m2p entry of mfn without overrides: all ones beyond the table or
// when the entry cannot be read (the hypervisor leaves holes unmapped).
static unsigned long m2p_entry(unsigned long mfn)
{
	if (mfn >= machine_to_phys_nr)
		return INVALID_P2M_ENTRY;
	unsigned long pfn;
	if (probe_kernel_read(&pfn, &machine_to_phys_mapping[mfn], sizeof(pfn)))
		return INVALID_P2M_ENTRY;
	return pfn;
}

unsigned long mfn_to_pfn(unsigned long mfn)
{
	if (auto_translated())
		return mfn;
	unsigned long pfn = m2p_entry(mfn);
	// The frame is not ours at that pfn: a foreign frame mapped here has
	// its local page in the override table.
	if (pfn == INVALID_P2M_ENTRY || get_phys_to_machine(pfn) != mfn)
		pfn = m2p_find_override_pfn(mfn, INVALID_P2M_ENTRY);
	// A 1:1 frame (a hole of the physical map) is its own pfn.
	if (pfn == INVALID_P2M_ENTRY && get_phys_to_machine(mfn) == IDENTITY_FRAME(mfn))
		pfn = mfn;
	return pfn;
}
EXPORT_SYMBOL(mfn_to_pfn);

bool xen_mfn_is_local(unsigned long mfn)
{
	if (auto_translated())
		return true;
	const unsigned long pfn = m2p_entry(mfn);
	return pfn != INVALID_P2M_ENTRY && pfn_to_mfn(pfn) == mfn;
}

bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (auto_translated())
		return true;
	LiveEnv env;
	return set_entry(p2m, env, pfn, mfn);
}
EXPORT_SYMBOL(__set_phys_to_machine);

bool set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (auto_translated())
		return true;
	LiveEnv env;
	return p2m_set(p2m, env, pfn, mfn);
}
EXPORT_SYMBOL(set_phys_to_machine);

bool __init early_set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (auto_translated())
		return true;
	LiveEnv env;
	return p2m_early_set(p2m, env, pfn, mfn);
}

unsigned long __init set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e)
{
	if (pfn_s >= MAX_P2M_PFN)
		return 0;
	if (auto_translated())
		return pfn_e - pfn_s;
	LiveEnv env;
	return p2m_set_identity_range(p2m, env, pfn_s, pfn_e);
}

void __init xen_build_dynamic_phys_to_machine(void)
{
	if (auto_translated())
		return;
	LiveEnv env;
	build_tree(p2m, env, reinterpret_cast<unsigned long *>(xen_p2m_start_list()), xen_p2m_start_pages());
	xen_max_p2m_pfn = p2m.xen_max_p2m_pfn;
	m2p_overrides = static_cast<struct list_head *>(
		extend_brk(sizeof(struct list_head) * M2P_OVERRIDE_HASH, sizeof(unsigned long)));
	for (unsigned int i = 0; i < M2P_OVERRIDE_HASH; i++)
		INIT_LIST_HEAD(&m2p_overrides[i]);
}

void xen_build_mfn_list_list(void)
{
	if (auto_translated())
		return;
	LiveEnv env;
	p2m_rules::build_mfn_list_list(p2m, env);
}

void xen_setup_mfn_list_list(void)
{
	if (auto_translated())
		return;
	xen_p2m_publish_frame_list(virt_to_mfn(p2m.p2m_top_mfn), xen_max_p2m_pfn);
}

// Moves the leaves that still live in the builder's list into an area of
// the boot allocator, so that the builder's area can be released. The new
// area, the old list when no area could be had, 0 when nothing had to move.
unsigned long __init xen_revector_p2m_tree(void)
{
	if (auto_translated())
		return 0;
	const unsigned long va_start = xen_p2m_start_list();
	const unsigned long nr_pages = xen_p2m_start_pages();
	const unsigned long va_end = va_start + nr_pages * sizeof(unsigned long);
	// Already in the direct map: nothing to move.
	if (va_start >= PAGE_OFFSET && va_end <= __START_KERNEL_map)
		return 0;
	const unsigned long size = (nr_pages * sizeof(unsigned long) + PAGE_SIZE - 1) & PAGE_MASK;
	auto *mfn_list = static_cast<unsigned long *>(__alloc_bootmem_nopanic(size, PAGE_SIZE, 0));
	if (!mfn_list) {
		pr_warn("Could not allocate space for a new P2M tree!\n");
		return va_start;
	}
	memset(mfn_list, 0xff, size);

	const unsigned long have = size / sizeof(unsigned long);
	unsigned long used = 0;
	for (unsigned long pfn = 0; pfn < MAX_DOMAIN_PAGES; pfn += P2M_PER_PAGE) {
		const unsigned long topidx = p2m_top_index(pfn), mididx = p2m_mid_index(pfn);
		unsigned long **mid = p2m.p2m_top[topidx];
		if (mid == p2m.p2m_mid_missing || mid == p2m.p2m_mid_identity) {
			pfn += P2M_MID_SPAN - P2M_PER_PAGE;
			continue;
		}
		unsigned long *leaf = mid[mididx];
		if (leaf == p2m.p2m_missing || leaf == p2m.p2m_identity)
			continue;
		const auto addr = reinterpret_cast<unsigned long>(leaf);
		if (addr < va_start || addr >= va_end)
			continue;
		if (used + P2M_PER_PAGE > have) {
			pr_warn("Only allocated for %ld pages, but we want %ld!\n", static_cast<long>(have),
				static_cast<long>(used + P2M_PER_PAGE));
			return 0;
		}
		unsigned long *copy = &mfn_list[used];
		memcpy(copy, leaf, PAGE_SIZE);
		used += P2M_PER_PAGE;
		mid[mididx] = copy;
		if (p2m.p2m_top_mfn_p)
			p2m.p2m_top_mfn_p[topidx][mididx] = virt_to_mfn(copy);
	}
	return reinterpret_cast<unsigned long>(mfn_list);
}

// The override table.

// Whether the page's direct-map address is mapped by a 4 KiB entry.
static bool mapped_by_4k(struct page *page)
{
	unsigned int level;
	pte_t *ptep = lookup_address(reinterpret_cast<unsigned long>(page_address(page)), &level);
	return ptep && level == PG_LEVEL_4K;
}

int m2p_add_override(unsigned long mfn, struct page *page, struct gnttab_map_grant_ref *kmap_op)
{
	const unsigned long pfn = page_to_pfn(page);
	if (!mapped_by_4k(page)) {
		pr_warn("m2p_add_override: pfn %lx not mapped", pfn);
		return -EINVAL;
	}
	if (kmap_op)
		xen_queue_grant_map(kmap_op);
	{
		SpinLockIrqSaveGuard guard(m2p_override_lock);
		list_add(&page->lru, &m2p_overrides[m2p_override_bucket(mfn)]);
	}
	// The frame may still be ours somewhere (a grant from this very
	// domain): mark it foreign so that reverse lookups reach the override.
	const unsigned long local = m2p_entry(mfn);
	if (local != INVALID_P2M_ENTRY && get_phys_to_machine(local) == mfn)
		set_phys_to_machine(local, FOREIGN_FRAME(mfn));
	return 0;
}
EXPORT_SYMBOL(m2p_add_override);

int m2p_remove_override(struct page *page, struct gnttab_map_grant_ref *kmap_op, unsigned long mfn)
{
	const unsigned long pfn = page_to_pfn(page);
	if (!mapped_by_4k(page)) {
		pr_warn("m2p_remove_override: pfn %lx not mapped", pfn);
		return -EINVAL;
	}
	{
		SpinLockIrqSaveGuard guard(m2p_override_lock);
		list_del(&page->lru);
	}
	if (kmap_op) {
		if (int error = xen_replace_grant_map(page, kmap_op, mfn))
			return error;
	}
	mfn &= ~FOREIGN_FRAME_BIT;
	const unsigned long local = m2p_entry(mfn);
	if (local != INVALID_P2M_ENTRY && get_phys_to_machine(local) == FOREIGN_FRAME(mfn) && !m2p_find_override(mfn))
		set_phys_to_machine(local, mfn);
	return 0;
}
EXPORT_SYMBOL(m2p_remove_override);

struct page *m2p_find_override(unsigned long mfn)
{
	if (!m2p_overrides)
		return nullptr;
	SpinLockIrqSaveGuard guard(m2p_override_lock);
	struct list_head *bucket = &m2p_overrides[m2p_override_bucket(mfn)];
	for (struct list_head *pos = bucket->next; pos != bucket; pos = pos->next) {
		struct page *page = list_entry(pos, struct page, lru);
		if (page->private_ == mfn)
			return page;
	}
	return nullptr;
}

unsigned long m2p_find_override_pfn(unsigned long mfn, unsigned long pfn)
{
	struct page *page = m2p_find_override(mfn);
	return page ? page_to_pfn(page) : pfn;
}
EXPORT_SYMBOL(m2p_find_override_pfn);

// Foreign mappings made by grant.

// The machine frame a successful map operation placed.
static unsigned long mapped_mfn(const struct gnttab_map_grant_ref &op)
{
	if (op.flags & GNTMAP_contains_pte) {
		// The entry lies in a page-table page of this guest: read it
		// through the direct map of the frame that holds it.
		const unsigned long table_mfn = op.host_addr >> PAGE_SHIFT;
		unsigned long table_pfn = mfn_to_pfn(table_mfn);
		if (table_pfn == INVALID_P2M_ENTRY)
			table_pfn = table_mfn;
		const auto *ptep = reinterpret_cast<const pte_t *>(
			static_cast<char *>(__va(table_pfn << PAGE_SHIFT)) + (op.host_addr & ~PAGE_MASK));
		return (pte_val(*ptep) & PTE_PFN_MASK) >> PAGE_SHIFT;
	}
	return op.dev_bus_addr >> PAGE_SHIFT;
}

// The lazy MMU mode for a scope, when a kernel mapping is to be changed
// and the caller is not in an interrupt or a lazy mode already.
class LazyMmuScope {
public:
	explicit LazyMmuScope(bool wanted)
	    : entered_(wanted && !in_interrupt() && paravirt_get_lazy_mode() == PARAVIRT_LAZY_NONE)
	{
		if (entered_)
			arch_enter_lazy_mmu_mode();
	}
	~LazyMmuScope()
	{
		if (entered_)
			arch_leave_lazy_mmu_mode();
	}
	LazyMmuScope(const LazyMmuScope &) = delete;
	LazyMmuScope &operator=(const LazyMmuScope &) = delete;

private:
	bool entered_;
};

int set_foreign_p2m_mapping(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
			    struct page **pages, unsigned int count)
{
	if (auto_translated())
		return 0;
	LazyMmuScope lazy(kmap_ops != nullptr);
	for (unsigned int i = 0; i < count; i++) {
		if (map_ops[i].status)
			continue;
		const unsigned long mfn = mapped_mfn(map_ops[i]);
		struct page *page = pages[i];
		const unsigned long pfn = page_to_pfn(page);
		WARN_ON(PagePrivate(page));
		SetPagePrivate(page);
		page->private_ = mfn;
		page->index = pfn_to_mfn(pfn);
		if (!set_phys_to_machine(pfn, FOREIGN_FRAME(mfn)))
			return -ENOMEM;
		if (kmap_ops) {
			if (int error = m2p_add_override(mfn, page, &kmap_ops[i]))
				return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(set_foreign_p2m_mapping);

int clear_foreign_p2m_mapping(struct gnttab_unmap_grant_ref *, struct gnttab_map_grant_ref *kmap_ops,
			      struct page **pages, unsigned int count)
{
	if (auto_translated())
		return 0;
	LazyMmuScope lazy(kmap_ops != nullptr);
	for (unsigned int i = 0; i < count; i++) {
		struct page *page = pages[i];
		const unsigned long pfn = page_to_pfn(page);
		const unsigned long mfn = get_phys_to_machine(pfn);
		if (!is_foreign_value(mfn))
			return -EINVAL;
		page->private_ = INVALID_P2M_ENTRY;
		WARN_ON(!PagePrivate(page));
		ClearPagePrivate(page);
		set_phys_to_machine(pfn, page->index);
		if (kmap_ops) {
			if (int error = m2p_remove_override(page, &kmap_ops[i], mfn))
				return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL(clear_foreign_p2m_mapping);

// Addresses.

unsigned long virt_to_mfn(const void *addr) { return pfn_to_mfn(__pa(addr) >> PAGE_SHIFT); }
EXPORT_SYMBOL(virt_to_mfn);

void *mfn_to_virt(unsigned long mfn) { return __va(mfn_to_pfn(mfn) << PAGE_SHIFT); }
EXPORT_SYMBOL(mfn_to_virt);

u64 virt_to_machine(const void *addr) { return phys_to_machine(__pa(addr)); }
EXPORT_SYMBOL(virt_to_machine);

// A frame the other domain shares, mapped uncached. The test mode's
// frames are pages of this kernel's own memory, already mapped.
void *xen_remap(unsigned long phys, unsigned long size)
{
	if (xen_test_mode())
		return __va(phys);
	return const_cast<void *>(static_cast<volatile void *>(ioremap_nocache(phys, size)));
}

void xen_unmap(void *addr)
{
	if (!xen_test_mode())
		iounmap(static_cast<volatile void __iomem *>(addr));
}

} // extern "C"
