// Same-page merging: the thread ksmd walks the mappings that asked for it
// and replaces anonymous pages of identical contents by one write-protected
// page shared by all of them. A write to any mapping of that page breaks
// the share through the ordinary copy-on-write fault.
//
// Two kinds of search tree, both sorted by page contents: the stable trees
// hold the merged pages (one stable node each) and live across scans; the
// unstable trees hold pages seen unchanged for a scan and are rebuilt from
// empty at the start of every full scan.
//
// Lock order: ksm_thread_mutex, then an address space's mmap_sem (never
// two at once), then a page lock, then ksm_mmlist_lock.
#include <asm/tlbflush.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/hash.h>
#include <varno/huge_mm.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kobject.h>
#include <varno/ksm.h>
#include <varno/ksm_rules.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/memblock.h>
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/oom.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/sysfs.h>
#include <varno/timer.h>
#include <varno/wait.h>

#include "ksm_internal.h"
#include "madvise_advice.h"

// Mappings that can never be merged: the advice leaves them alone.
constexpr unsigned long KSM_REFUSED = VMA_MERGEABLE | VMA_SHARED | VMA_MAY_SHARE | VMA_PFN_MAP | VMA_IO |
				      VMA_DONT_EXPAND | VMA_HUGETLB | VMA_NONLINEAR | VMA_MIXED_MAP;
static_assert(KSM_REFUSED == 0x90c44488);

namespace {

struct stable_node;

// One registered address space.
struct mm_slot {
	struct hlist_node link;     // in mm_slots_hash; ksm_mmlist_lock
	struct list_head mm_list;   // in the scan list; ksm_mmlist_lock
	struct rmap_item *rmap_list; // in address order; ksm_thread_mutex
	struct mm_struct *mm;       // holds a reference on its mm_count
};
static_assert(sizeof(struct mm_slot) == 48);

// One scanned virtual page.
struct rmap_item {
	struct rmap_item *rmap_list;
	union {
		struct anon_vma *anon_vma; // in a stable tree: referenced
		int nid;                   // in an unstable tree: whose
	};
	struct mm_struct *mm;
	unsigned long address; // page address with the state bits below
	unsigned int oldchecksum;
	union {
		struct rb_node node; // in an unstable tree
		struct {
			struct stable_node *head;
			struct hlist_node hlist;
		};
	};
};
static_assert(sizeof(struct rmap_item) == 64);

// One merged page.
struct stable_node {
	union {
		struct rb_node node; // in a stable tree
		struct {
			struct list_head *head; // &migrate_nodes while on that list
			struct list_head list;
		};
	};
	struct hlist_head hlist; // the items mapping the page; its page lock
	unsigned long kpfn;
	int nid;
};
static_assert(sizeof(struct stable_node) == 48);

// The scan cursor.
struct ksm_scan {
	struct mm_slot *mm_slot;
	unsigned long address;
	struct rmap_item **rmap_list;
	unsigned long seqnr;
};

using ksm_rules::STABLE_FLAG;
using ksm_rules::UNSTABLE_FLAG;

// The mapping word of a merged page: its node with both low bits set.
constexpr unsigned long PAGE_MAPPING_KSM = 3;

constexpr unsigned int MM_SLOTS_HASH_BITS = 10;

struct hlist_head mm_slots_hash[1U << MM_SLOTS_HASH_BITS];
struct mm_slot ksm_mm_head = {{}, LIST_HEAD_INIT(ksm_mm_head.mm_list), nullptr, nullptr};
struct ksm_scan ksm_scan = {&ksm_mm_head, 0, nullptr, 0};

struct kmem_cache *rmap_item_cache;
struct kmem_cache *stable_node_cache;
struct kmem_cache *ksm_mm_slot_cache;

struct rb_root one_stable_tree[1] = {RB_ROOT};
struct rb_root one_unstable_tree[1] = {RB_ROOT};
struct rb_root *root_stable_tree = one_stable_tree;
struct rb_root *root_unstable_tree = one_unstable_tree;
// The number of trees in use: 1, or one per node id.
int ksm_nr_node_ids = 1;

LIST_HEAD(migrate_nodes);

DEFINE_MUTEX(ksm_thread_mutex);
DEFINE_SPINLOCK(ksm_mmlist_lock);
DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
struct task_struct *ksm_thread;

} // namespace

extern "C" {
unsigned long ksm_run = KSM_RUN_STOP;
unsigned long ksm_pages_shared;
unsigned long ksm_pages_sharing;
unsigned long ksm_pages_unshared;
unsigned long ksm_rmap_items;
unsigned int ksm_thread_pages_to_scan = 100;
unsigned int ksm_thread_sleep_millisecs = 20;
unsigned int ksm_merge_across_nodes = 1;
} // extern "C"

namespace {

constexpr int KSM_RUN_OFFLINE_BIT = 2;
static_assert((1UL << KSM_RUN_OFFLINE_BIT) == KSM_RUN_OFFLINE);

bool get_page_unless_zero(struct page *page) { return atomic_inc_not_zero(&page->_count); }

int get_kpfn_nid(unsigned long kpfn)
{
	return ksm_merge_across_nodes ? 0 : page_to_nid(pfn_to_page(kpfn));
}

struct stable_node *page_stable_node(struct page *page)
{
	return PageKsm(page) ? reinterpret_cast<struct stable_node *>(reinterpret_cast<unsigned long>(page->mapping) &
								      ~PAGE_MAPPING_KSM)
			     : nullptr;
}

void set_page_stable_node(struct page *page, struct stable_node *node)
{
	page->mapping = reinterpret_cast<struct address_space *>(reinterpret_cast<unsigned long>(node) |
								 PAGE_MAPPING_KSM);
}

bool ksm_test_exit(struct mm_struct *mm) { return atomic_read(&mm->mm_users) == 0; }

unsigned int mm_slot_hash(const struct mm_struct *mm)
{
	return static_cast<unsigned int>(hash_ptr(mm, MM_SLOTS_HASH_BITS));
}

struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;
	hlist_for_each_entry(slot, &mm_slots_hash[mm_slot_hash(mm)], link)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

struct rmap_item *alloc_rmap_item()
{
	auto *item = static_cast<struct rmap_item *>(kmem_cache_zalloc(rmap_item_cache, GFP_KERNEL));
	if (item)
		ksm_rmap_items++;
	return item;
}

void free_rmap_item(struct rmap_item *item)
{
	ksm_rmap_items--;
	item->mm = nullptr;
	kmem_cache_free(rmap_item_cache, item);
}

void free_stable_node(struct stable_node *node) { kmem_cache_free(stable_node_cache, node); }

bool on_migrate_list(const struct stable_node *node) { return node->head == &migrate_nodes; }

int memcmp_pages(struct page *a, struct page *b)
{
	return ksm_rules::page_order(page_address(a), page_address(b), PAGE_SIZE);
}

bool pages_identical(struct page *a, struct page *b) { return !memcmp_pages(a, b); }

unsigned int calc_checksum(struct page *page)
{
	return ksm_rules::page_checksum(static_cast<const u32 *>(page_address(page)), PAGE_SIZE / 4);
}

// The mapping of item's address when it is still one to merge in.
struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
	if (ksm_test_exit(mm))
		return nullptr;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return nullptr;
	if (!(vma->vm_flags & VMA_MERGEABLE) || !vma->anon_vma)
		return nullptr;
	return vma;
}

// The page mapped at addr, referenced, or null (an error pointer counts
// as none).
struct page *lookup_page(struct vm_area_struct *vma, unsigned long addr, unsigned int flags)
{
	unsigned int mask;
	struct page *page = follow_page_mask(vma, addr, flags | GUP_GET, &mask);
	return IS_ERR_OR_NULL(page) ? nullptr : page;
}

bool anon_or_anon_huge(struct page *page)
{
	return PageAnon(page) || (PageTail(page) && PageAnon(compound_head(page)));
}

} // namespace

// Removes the node whose page is gone (or must go): each item on it is
// cleaned of its stable state.
static void remove_node_from_stable_tree(struct stable_node *node)
{
	struct rmap_item *item;
	hlist_for_each_entry(item, &node->hlist, hlist) {
		if (item->hlist.next)
			ksm_pages_sharing--;
		else
			ksm_pages_shared--;
		put_anon_vma(item->anon_vma);
		item->address &= PAGE_MASK;
		cond_resched();
	}
	if (on_migrate_list(node))
		list_del(&node->list);
	else
		rb_erase(&node->node, root_stable_tree + node->nid);
	free_stable_node(node);
}

// The merged page of a node, referenced (and locked with lock_it), or
// null after removing the node when its page was freed or reused.
static struct page *get_ksm_page(struct stable_node *node, bool lock_it)
{
	void *expected = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | PAGE_MAPPING_KSM);
	for (;;) {
		const unsigned long kpfn = READ_ONCE(node->kpfn);
		struct page *page = pfn_to_page(kpfn);
		auto mapping_now = [&] { return static_cast<void *>(READ_ONCE(page->mapping)); };
		bool stale = mapping_now() != expected;
		if (!stale) {
			// A count of 0 with the page still in the swap cache is a
			// freeze by swap-cache removal or migration: brief.
			while (!get_page_unless_zero(page)) {
				if (!PageSwapCache(page)) {
					stale = true;
					break;
				}
				cpu_relax();
			}
		}
		if (!stale && mapping_now() != expected) {
			put_page(page);
			stale = true;
		}
		if (!stale && lock_it) {
			lock_page(page);
			if (mapping_now() != expected) {
				unlock_page(page);
				put_page(page);
				stale = true;
			}
		}
		if (!stale)
			return page;
		// Migration writes kpfn before it retires the old page's word:
		// a changed kpfn means the page moved, not that it went.
		smp_rmb();
		if (READ_ONCE(node->kpfn) != kpfn)
			continue;
		remove_node_from_stable_tree(node);
		return nullptr;
	}
}

// Takes an item out of whichever tree holds it.
static void remove_rmap_item_from_tree(struct rmap_item *item)
{
	if (item->address & STABLE_FLAG) {
		struct stable_node *node = item->head;
		struct page *page = get_ksm_page(node, true);
		if (page) {
			hlist_del(&item->hlist);
			unlock_page(page);
			put_page(page);
			if (!hlist_empty(&node->hlist))
				ksm_pages_sharing--;
			else
				ksm_pages_shared--;
			put_anon_vma(item->anon_vma);
			item->address &= PAGE_MASK;
		}
	} else if (item->address & UNSTABLE_FLAG) {
		// Inserted during this pass: still linked. One pass older: its
		// tree was emptied when this pass began.
		const unsigned char age = ksm_rules::unstable_age(ksm_scan.seqnr, item->address);
		BUG_ON(age > 1);
		if (!age)
			rb_erase(&item->node, root_unstable_tree + item->nid);
		ksm_pages_unshared--;
		item->address &= PAGE_MASK;
	}
	cond_resched();
}

static void stable_tree_append(struct rmap_item *item, struct stable_node *node)
{
	item->head = node;
	item->address |= STABLE_FLAG;
	const bool had_items = !hlist_empty(&node->hlist);
	hlist_add_head(&item->hlist, &node->hlist);
	if (had_items)
		ksm_pages_sharing++;
	else
		ksm_pages_shared++;
}

// Drops a node whose page is no longer mapped; -EBUSY while it is.
static int remove_stable_node(struct stable_node *node)
{
	struct page *page = get_ksm_page(node, true);
	if (!page)
		return 0;
	int err = -EBUSY;
	if (page_mapped(page)) {
		WARN_ON_ONCE(1);
	} else {
		// The page stays a merged page without a node until it is freed.
		set_page_stable_node(page, nullptr);
		remove_node_from_stable_tree(node);
		err = 0;
	}
	unlock_page(page);
	put_page(page);
	return err;
}

static int remove_all_stable_nodes()
{
	int err = 0;
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		while (root_stable_tree[nid].rb_node) {
			auto *node = rb_entry(root_stable_tree[nid].rb_node, struct stable_node, node);
			if (remove_stable_node(node)) {
				err = -EBUSY;
				break;
			}
			cond_resched();
		}
	}
	struct stable_node *node, *next;
	list_for_each_entry_safe(node, next, &migrate_nodes, list) {
		if (remove_stable_node(node))
			err = -EBUSY;
		cond_resched();
	}
	return err;
}

// Faults a write on addr until the page there is no merged page.
static int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
	unsigned int ret = 0;
	do {
		cond_resched();
		struct page *page = lookup_page(vma, addr, GUP_MIGRATION);
		if (!page)
			break;
		if (PageKsm(page))
			ret = handle_mm_fault(vma->vm_mm, vma, addr, FLT_WRITE);
		else
			ret = FR_WRITE;
		put_page(page);
	} while (!(ret & (FR_WRITE | FR_SIGBUS | FR_SIGSEGV | FR_OOM)));
	return (ret & FR_OOM) ? -ENOMEM : 0;
}

// Unmerges the page of an item whose merge could not be completed.
static void break_cow(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	const unsigned long addr = item->address & PAGE_MASK;
	// The item is in no tree: its anon_vma reference goes now.
	put_anon_vma(item->anon_vma);
	ReadSemGuard guard(mm->mmap_sem);
	if (struct vm_area_struct *vma = find_mergeable_vma(mm, addr))
		break_ksm(vma, addr);
}

// The anonymous page an item maps now, referenced, or null.
static struct page *get_mergeable_page(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	const unsigned long addr = item->address & PAGE_MASK;
	ReadSemGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_mergeable_vma(mm, addr);
	if (!vma)
		return nullptr;
	struct page *page = lookup_page(vma, addr, 0);
	if (!page)
		return nullptr;
	if (anon_or_anon_huge(page))
		return page;
	put_page(page);
	return nullptr;
}

extern "C" int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (ksm_test_exit(vma->vm_mm))
			return 0;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (int err = break_ksm(vma, addr))
			return err;
	}
	return 0;
}

// Makes the page's entry in vma read-only and clean. orig_pte gets the
// entry as it then is. -EFAULT when the page is pinned by someone
// outside the page tables (direct I/O) or not found.
static int write_protect_page(struct vm_area_struct *vma, struct page *page, pte_t *orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long addr = page_address_in_vma(page, vma);
	if (addr == static_cast<unsigned long>(-EFAULT))
		return -EFAULT;
	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	int err = -EFAULT;
	spinlock_t *ptl;
	if (pte_t *ptep = page_check_address(page, mm, addr, &ptl, 0)) {
		bool ok = true;
		if (pte_write(*ptep) || pte_dirty(*ptep)) {
			const int swapped = PageSwapCache(page) ? 1 : 0;
			// Cleared first so that no CPU can dirty it behind the
			// count check (a racing fast pin takes its reference
			// before it looks at the entry).
			pte_t entry = ptep_clear_flush(vma, addr, ptep);
			if (page_mapcount(page) + 1 + swapped != page_count(page)) {
				set_pte_at(mm, addr, ptep, entry);
				ok = false;
			} else {
				if (pte_dirty(entry))
					set_page_dirty(page);
				entry = pte_mkclean(pte_wrprotect(entry));
				mmu_notifier_change_pte(mm, addr, entry);
				set_pte_at(mm, addr, ptep, entry);
			}
		}
		if (ok) {
			*orig_pte = *ptep;
			err = 0;
		}
		pte_unmap_unlock(ptep, ptl);
	}
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

// Maps kpage where page was (the entry still orig_pte) and lets page go.
static int replace_page(struct vm_area_struct *vma, struct page *page, struct page *kpage, pte_t orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long addr = page_address_in_vma(page, vma);
	if (addr == static_cast<unsigned long>(-EFAULT))
		return -EFAULT;
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return -EFAULT;
	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	int err = -EFAULT;
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (pte_val(*ptep) == pte_val(orig_pte)) {
		get_page(kpage);
		page_add_anon_rmap(kpage, vma, addr);
		ptep_clear_flush(vma, addr, ptep);
		const pte_t entry = pfn_pte(page_to_pfn(kpage), vma->vm_page_prot);
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte_at(mm, addr, ptep, entry);
		page_remove_rmap(page);
		if (!page_mapped(page))
			try_to_free_swap(page);
		put_page(page);
		err = 0;
	}
	pte_unmap_unlock(ptep, ptl);
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

// Splits the huge page that page is part of while it is anonymous.
static int page_trans_compound_anon_split(struct page *page)
{
	struct page *head = compound_head(page);
	if (!get_page_unless_zero(head))
		return 1;
	int ret = 1;
	if (PageAnon(head) && PageHead(head))
		ret = split_huge_page(head);
	put_page(head);
	return ret;
}

// Without kpage, turns page into a merged page without a node; with
// kpage, maps kpage in page's place when the contents match.
static int try_to_merge_one_page(struct vm_area_struct *vma, struct page *page, struct page *kpage)
{
	if (page == kpage)
		return 0;
	if (!(vma->vm_flags & VMA_MERGEABLE))
		return -EFAULT;
	if ((PageHead(page) || PageTail(page)) && page_trans_compound_anon_split(page))
		return -EFAULT;
	if (!PageAnon(page))
		return -EFAULT;
	// A page locked by someone else is tried again at a later pass.
	if (!trylock_page(page))
		return -EFAULT;
	int err = -EFAULT;
	pte_t orig_pte = __pte(0);
	if (write_protect_page(vma, page, &orig_pte) == 0) {
		if (!kpage) {
			set_page_stable_node(page, nullptr);
			mark_page_accessed(page);
			err = 0;
		} else if (pages_identical(page, kpage)) {
			err = replace_page(vma, page, kpage, orig_pte);
		}
	}
	if ((vma->vm_flags & VMA_LOCKED) && kpage && !err) {
		munlock_vma_page(page);
		if (!PageMlocked(kpage)) {
			unlock_page(page);
			lock_page(kpage);
			mlock_vma_page(kpage);
			page = kpage;
		}
	}
	unlock_page(page);
	return err;
}

static int try_to_merge_with_ksm_page(struct rmap_item *item, struct page *page, struct page *kpage)
{
	struct mm_struct *mm = item->mm;
	ReadSemGuard guard(mm->mmap_sem);
	if (ksm_test_exit(mm))
		return -EFAULT;
	struct vm_area_struct *vma = find_vma(mm, item->address);
	if (!vma || vma->vm_start > item->address)
		return -EFAULT;
	int err = try_to_merge_one_page(vma, page, kpage);
	if (err)
		return err;
	remove_rmap_item_from_tree(item);
	item->anon_vma = vma->anon_vma;
	get_anon_vma(vma->anon_vma);
	return 0;
}

// Merges two identical pages into page; page on success, else null.
static struct page *try_to_merge_two_pages(struct rmap_item *item, struct page *page,
					   struct rmap_item *tree_item, struct page *tree_page)
{
	if (try_to_merge_with_ksm_page(item, page, nullptr))
		return nullptr;
	if (try_to_merge_with_ksm_page(tree_item, tree_page, page)) {
		break_cow(item);
		return nullptr;
	}
	return page;
}

// One step of a walk down a stable tree for `page`: the page of the node
// at *link (which becomes *parent, the node *node) is compared with it,
// and *link moves to the side where `page` belongs (moved), or the walk
// stops at an equal page (equal) or at a node whose page has gone (gone).
enum class stable_step { moved, equal, gone };

static stable_step stable_tree_step(struct page *page, struct rb_node **&link, struct rb_node *&parent,
				    struct stable_node *&node)
{
	cond_resched();
	node = rb_entry(*link, struct stable_node, node);
	struct page *tree_page = get_ksm_page(node, false);
	if (!tree_page)
		return stable_step::gone;
	const int ret = memcmp_pages(page, tree_page);
	put_page(tree_page);
	parent = *link;
	if (ret < 0)
		link = &parent->rb_left;
	else if (ret > 0)
		link = &parent->rb_right;
	else
		return stable_step::equal;
	return stable_step::moved;
}

// A merged page of the same contents as page, referenced, or null.
static struct page *stable_tree_search(struct page *page)
{
	struct stable_node *page_node = page_stable_node(page);
	if (page_node && !on_migrate_list(page_node)) {
		// A merged page forked into another mapping.
		get_page(page);
		return page;
	}
	const int nid = get_kpfn_nid(page_to_pfn(page));
	struct rb_root *root = root_stable_tree + nid;
again:
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		struct stable_node *node;
		const stable_step step = stable_tree_step(page, link, parent, node);
		if (step == stable_step::gone)
			return nullptr;
		if (step == stable_step::moved)
			continue;
		// Equal: take it locked once so that a migration in progress
		// has finished, then look where it lives.
		struct page *tree_page = get_ksm_page(node, true);
		if (!tree_page) {
			if (page_node)
				goto again;
			return nullptr;
		}
		unlock_page(tree_page);
		if (get_kpfn_nid(node->kpfn) == node->nid)
			return tree_page;
		put_page(tree_page);
		// The page moved to another node: its node leaves this tree for
		// the migrate list, replaced by ours when we have one.
		struct page *found = nullptr;
		if (page_node) {
			list_del(&page_node->list);
			page_node->nid = nid;
			rb_replace_node(&node->node, &page_node->node, root);
			get_page(page);
			found = page;
		} else {
			rb_erase(&node->node, root);
		}
		node->head = &migrate_nodes;
		list_add(&node->list, &migrate_nodes);
		return found;
	}
	if (!page_node)
		return nullptr;
	list_del(&page_node->list);
	page_node->nid = nid;
	rb_link_node(&page_node->node, parent, link);
	rb_insert_color(&page_node->node, root);
	get_page(page);
	return page;
}

// Inserts a node for kpage (locked, just merged) into its stable tree;
// null when no node can be had or an equal page is there already.
static struct stable_node *stable_tree_insert(struct page *kpage)
{
	const unsigned long kpfn = page_to_pfn(kpage);
	const int nid = get_kpfn_nid(kpfn);
	struct rb_root *root = root_stable_tree + nid;
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		struct stable_node *node;
		// A page gone, or an equal one: the tree changed between the
		// search and the protection.
		if (stable_tree_step(kpage, link, parent, node) != stable_step::moved)
			return nullptr;
	}
	auto *node = static_cast<struct stable_node *>(kmem_cache_alloc(stable_node_cache, GFP_KERNEL));
	if (!node)
		return nullptr;
	INIT_HLIST_HEAD(&node->hlist);
	node->kpfn = kpfn;
	node->nid = nid;
	set_page_stable_node(kpage, node);
	rb_link_node(&node->node, parent, link);
	rb_insert_color(&node->node, root);
	return node;
}

// Finds an item with a page identical to page in the unstable tree (its
// page referenced in *tree_pagep), or inserts item there.
static struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, struct page *page,
						     struct page **tree_pagep)
{
	const int nid = get_kpfn_nid(page_to_pfn(page));
	struct rb_root *root = root_unstable_tree + nid;
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	while (*link) {
		cond_resched();
		auto *tree_item = rb_entry(*link, struct rmap_item, node);
		struct page *tree_page = get_mergeable_page(tree_item);
		if (!tree_page)
			return nullptr;
		if (page == tree_page) {
			put_page(tree_page);
			return nullptr;
		}
		const int ret = memcmp_pages(page, tree_page);
		parent = *link;
		if (ret < 0) {
			put_page(tree_page);
			link = &parent->rb_left;
		} else if (ret > 0) {
			put_page(tree_page);
			link = &parent->rb_right;
		} else if (!ksm_merge_across_nodes && page_to_nid(tree_page) != nid) {
			put_page(tree_page);
			return nullptr;
		} else {
			*tree_pagep = tree_page;
			return tree_item;
		}
	}
	item->address = ksm_rules::unstable_address(item->address, ksm_scan.seqnr);
	item->nid = nid;
	rb_link_node(&item->node, parent, link);
	rb_insert_color(&item->node, root);
	ksm_pages_unshared++;
	return nullptr;
}

// One scanned page: merge it into a stable page, or with an unstable
// twin, or record it.
static void cmp_and_merge_page(struct page *page, struct rmap_item *item)
{
	struct stable_node *node = page_stable_node(page);
	if (node) {
		if (node->head != &migrate_nodes && get_kpfn_nid(node->kpfn) != node->nid) {
			rb_erase(&node->node, root_stable_tree + node->nid);
			node->head = &migrate_nodes;
			list_add(&node->list, &migrate_nodes);
		}
		if (node->head != &migrate_nodes && item->head == node && (item->address & STABLE_FLAG))
			return;
	}
	struct page *kpage = stable_tree_search(page);
	if (kpage == page && item->head == node && (item->address & STABLE_FLAG)) {
		put_page(kpage);
		return;
	}
	remove_rmap_item_from_tree(item);
	if (kpage) {
		if (!try_to_merge_with_ksm_page(item, page, kpage)) {
			lock_page(kpage);
			if (struct stable_node *kn = page_stable_node(kpage))
				stable_tree_append(item, kn);
			unlock_page(kpage);
		}
		put_page(kpage);
		return;
	}
	// A page that changed since the last pass is not worth comparing.
	const unsigned int checksum = calc_checksum(page);
	if (item->oldchecksum != checksum) {
		item->oldchecksum = checksum;
		return;
	}
	struct page *tree_page = nullptr;
	struct rmap_item *tree_item = unstable_tree_search_insert(item, page, &tree_page);
	if (!tree_item)
		return;
	kpage = try_to_merge_two_pages(item, page, tree_item, tree_page);
	put_page(tree_page);
	if (!kpage)
		return;
	lock_page(kpage);
	struct stable_node *stable = stable_tree_insert(kpage);
	if (stable) {
		stable_tree_append(tree_item, stable);
		stable_tree_append(item, stable);
	}
	unlock_page(kpage);
	// No node could be made: both are unmerged again.
	if (!stable) {
		break_cow(tree_item);
		break_cow(item);
	}
}

// The item for address in the slot's list at *position, made when absent;
// items for addresses passed over are dropped.
static struct rmap_item *get_next_rmap_item(struct mm_slot *slot, struct rmap_item **position, unsigned long addr)
{
	while (*position) {
		struct rmap_item *item = *position;
		if ((item->address & PAGE_MASK) == addr)
			return item;
		if (item->address > addr)
			break;
		*position = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
	struct rmap_item *item = alloc_rmap_item();
	if (item) {
		item->mm = slot->mm;
		item->address = addr;
		item->rmap_list = *position;
		*position = item;
	}
	return item;
}

static void remove_trailing_rmap_items(struct rmap_item **position)
{
	while (*position) {
		struct rmap_item *item = *position;
		*position = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
}

// Unhashes and frees a slot whose address space is done with merging.
// ksm_mmlist_lock is held; the freeing is done by the caller after it.
static void unlink_mm_slot_locked(struct mm_slot *slot)
{
	lockdep_assert_held(&ksm_mmlist_lock);
	hlist_del(&slot->link);
	list_del(&slot->mm_list);
}

static void release_mm_slot(struct mm_slot *slot, struct mm_struct *mm)
{
	kmem_cache_free(ksm_mm_slot_cache, slot);
	clear_bit(MMF_VM_MERGEABLE, &mm->flags);
}

// Moves the scan on to the slot after this one and lets go of mm's
// mmap_sem, which the caller holds for reading. When done, asked under the
// list lock, says the address space is finished with merging, its slot
// leaves the list and is freed, and the reference it kept on mm dropped.
template <typename Done> static void leave_mm_slot(struct mm_slot *slot, struct mm_struct *mm, Done done)
{
	bool release = false;
	{
		SpinLockGuard guard(ksm_mmlist_lock);
		ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		if (done()) {
			unlink_mm_slot_locked(slot);
			release = true;
		}
	}
	if (release)
		release_mm_slot(slot, mm);
	up_read(&mm->mmap_sem);
	if (release)
		mmdrop(mm);
}

// The next page to look at with its item, or null at the end of a pass
// (or with nothing to scan).
static struct rmap_item *scan_get_next_rmap_item(struct page **page)
{
	if (list_empty(&ksm_mm_head.mm_list))
		return nullptr;
	struct mm_slot *slot = ksm_scan.mm_slot;
	if (slot == &ksm_mm_head) {
		// A new full pass: pages held in the per-CPU batches would look
		// pinned to the protection check.
		lru_add_drain_all();
		if (!ksm_merge_across_nodes) {
			struct stable_node *node, *next;
			list_for_each_entry_safe(node, next, &migrate_nodes, list) {
				if (struct page *p = get_ksm_page(node, false))
					put_page(p);
				cond_resched();
			}
		}
		for (int nid = 0; nid < ksm_nr_node_ids; nid++)
			root_unstable_tree[nid] = RB_ROOT;
		{
			SpinLockGuard guard(ksm_mmlist_lock);
			slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
			ksm_scan.mm_slot = slot;
		}
		if (slot == &ksm_mm_head)
			return nullptr;
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}
	for (;;) {
		struct mm_struct *mm = slot->mm;
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = ksm_test_exit(mm) ? nullptr : find_vma(mm, ksm_scan.address);
		for (; vma; vma = vma->vm_next) {
			if (!(vma->vm_flags & VMA_MERGEABLE))
				continue;
			if (ksm_scan.address < vma->vm_start)
				ksm_scan.address = vma->vm_start;
			if (!vma->anon_vma) {
				ksm_scan.address = vma->vm_end;
				continue;
			}
			while (ksm_scan.address < vma->vm_end) {
				if (ksm_test_exit(mm))
					break;
				*page = lookup_page(vma, ksm_scan.address, 0);
				if (*page && anon_or_anon_huge(*page)) {
					struct rmap_item *item =
						get_next_rmap_item(slot, ksm_scan.rmap_list, ksm_scan.address);
					if (item) {
						ksm_scan.rmap_list = &item->rmap_list;
						ksm_scan.address += PAGE_SIZE;
					} else {
						put_page(*page);
					}
					up_read(&mm->mmap_sem);
					return item;
				}
				if (*page)
					put_page(*page);
				ksm_scan.address += PAGE_SIZE;
				cond_resched();
			}
		}
		if (ksm_test_exit(mm)) {
			ksm_scan.address = 0;
			ksm_scan.rmap_list = &slot->rmap_list;
		}
		// Items beyond the last mergeable page seen are for pages gone.
		remove_trailing_rmap_items(ksm_scan.rmap_list);
		// Nothing mergeable left, or exiting: the address space leaves
		// the list.
		leave_mm_slot(slot, mm, [] { return ksm_scan.address == 0; });
		slot = ksm_scan.mm_slot;
		if (slot == &ksm_mm_head) {
			ksm_scan.seqnr++;
			return nullptr;
		}
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}
}

static void ksm_do_scan(unsigned int scan_npages)
{
	while (scan_npages-- && likely(!freezing(current))) {
		cond_resched();
		struct page *page = nullptr;
		struct rmap_item *item = scan_get_next_rmap_item(&page);
		if (!item)
			return;
		cmp_and_merge_page(page, item);
		put_page(page);
	}
}

static bool ksmd_should_run() { return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head.mm_list); }

static int ksm_run_offline_action(void *)
{
	schedule();
	return 0;
}

// Waits, with the mutex dropped, while memory goes offline.
static void wait_while_offlining()
{
	lockdep_assert_held(&ksm_thread_mutex);
	while (READ_ONCE(ksm_run) & KSM_RUN_OFFLINE) {
		mutex_unlock(&ksm_thread_mutex);
		wait_on_bit(&ksm_run, KSM_RUN_OFFLINE_BIT, ksm_run_offline_action, TASK_UNINTERRUPTIBLE);
		mutex_lock(&ksm_thread_mutex);
	}
}

extern "C" void ksm_scan_pages(unsigned int pages)
{
	MutexGuard guard(ksm_thread_mutex);
	wait_while_offlining();
	ksm_do_scan(pages);
}

static int ksm_scan_thread(void *)
{
	set_freezable();
	set_user_nice(current, 5);
	while (!kthread_should_stop()) {
		{
			MutexGuard guard(ksm_thread_mutex);
			wait_while_offlining();
			if (ksmd_should_run())
				ksm_do_scan(READ_ONCE(ksm_thread_pages_to_scan));
		}
		try_to_freeze();
		if (ksmd_should_run()) {
			schedule_timeout_interruptible(
				static_cast<long>(msecs_to_jiffies(READ_ONCE(ksm_thread_sleep_millisecs))));
		} else {
			(void)wait_event_freezable(ksm_thread_wait, ksmd_should_run() || kthread_should_stop());
		}
	}
	return 0;
}

extern "C" int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
			   unsigned long *vm_flags)
{
	switch (advice) {
	case ADV_MERGEABLE:
		if (*vm_flags & KSM_REFUSED)
			return 0;
		if (!test_bit(MMF_VM_MERGEABLE, &vma->vm_mm->flags)) {
			if (int err = __ksm_enter(vma->vm_mm))
				return err;
		}
		*vm_flags |= VMA_MERGEABLE;
		return 0;
	case ADV_UNMERGEABLE:
		if (!(*vm_flags & VMA_MERGEABLE))
			return 0;
		if (vma->anon_vma) {
			if (int err = unmerge_ksm_pages(vma, start, end))
				return err;
		}
		*vm_flags &= ~VMA_MERGEABLE;
		return 0;
	default:
		return 0;
	}
}

extern "C" int __ksm_enter(struct mm_struct *mm)
{
	if (!ksm_mm_slot_cache)
		return -ENOMEM;
	auto *slot = static_cast<struct mm_slot *>(kmem_cache_zalloc(ksm_mm_slot_cache, GFP_KERNEL));
	if (!slot)
		return -ENOMEM;
	const bool needs_wakeup = list_empty(&ksm_mm_head.mm_list);
	{
		SpinLockGuard guard(ksm_mmlist_lock);
		slot->mm = mm;
		hlist_add_head(&slot->link, &mm_slots_hash[mm_slot_hash(mm)]);
		// Just behind the cursor, so that it is reached only after a
		// whole round; at the end while unmerging, so that the unmerge
		// does not miss it.
		if (ksm_run & KSM_RUN_UNMERGE)
			list_add_tail(&slot->mm_list, &ksm_mm_head.mm_list);
		else
			list_add_tail(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
	}
	set_bit(MMF_VM_MERGEABLE, &mm->flags);
	atomic_inc(&mm->mm_count);
	if (needs_wakeup)
		wake_up_interruptible(&ksm_thread_wait);
	return 0;
}

extern "C" void __ksm_exit(struct mm_struct *mm)
{
	bool easy_to_free = false;
	struct mm_slot *slot;
	{
		SpinLockGuard guard(ksm_mmlist_lock);
		slot = get_mm_slot(mm);
		if (slot && ksm_scan.mm_slot != slot) {
			if (!slot->rmap_list) {
				unlink_mm_slot_locked(slot);
				easy_to_free = true;
			} else {
				// ksmd frees its items next and then the slot.
				list_move(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
			}
		}
	}
	if (easy_to_free) {
		release_mm_slot(slot, mm);
		mmdrop(mm);
	} else if (slot) {
		// A break_cow in progress finishes before the tables go.
		WriteSemGuard guard(mm->mmap_sem);
	}
}

extern "C" int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
	struct stable_node *node = page_stable_node(page);
	if (!node)
		return RMAP_AGAIN;
	// The first pass visits the merging address spaces, the second the
	// ones forked from them since.
	for (int search_new_forks = 0; search_new_forks < 2; search_new_forks++) {
		struct rmap_item *item;
		hlist_for_each_entry(item, &node->hlist, hlist) {
			struct anon_vma *anon_vma = item->anon_vma;
			const unsigned long addr = item->address & PAGE_MASK;
			anon_vma_lock_read(anon_vma);
			struct anon_vma_chain *avc;
			for (avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, 0, ~0UL); avc;
			     avc = anon_vma_interval_tree_iter_next(avc, 0, ~0UL)) {
				cond_resched();
				struct vm_area_struct *vma = avc->vma;
				if (addr < vma->vm_start || addr >= vma->vm_end)
					continue;
				if ((item->mm == vma->vm_mm) == static_cast<bool>(search_new_forks))
					continue;
				if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
					continue;
				const int ret = rwc->rmap_one(page, vma, addr, rwc->arg);
				if (ret != RMAP_AGAIN || (rwc->done && rwc->done(page))) {
					anon_vma_unlock_read(anon_vma);
					return ret;
				}
			}
			anon_vma_unlock_read(anon_vma);
		}
	}
	return RMAP_AGAIN;
}

extern "C" struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	if (PageKsm(page)) {
		if (page_stable_node(page) && !(ksm_run & KSM_RUN_UNMERGE))
			return page;
	} else {
		auto *anon_vma = reinterpret_cast<struct anon_vma *>(reinterpret_cast<unsigned long>(page->mapping) & ~3UL);
		if (!anon_vma)
			return page;
		if (vma->anon_vma && anon_vma->root == vma->anon_vma->root &&
		    page->index == linear_page_index(vma, address))
			return page;
	}
	if (!PageUptodate(page))
		return page;
	struct page *new_page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, address, NUMA_NO_NODE);
	if (new_page) {
		copy_page(page_address(new_page), page_address(page));
		SetPageDirty(new_page);
		__SetPageUptodate(new_page);
		SetPageLocked(new_page);
	}
	return new_page;
}

// Both pages are locked by the migration.
extern "C" void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
	if (struct stable_node *node = page_stable_node(newpage)) {
		node->kpfn = page_to_pfn(newpage);
		// get_ksm_page reads the word, then kpfn: kpfn first here.
		smp_wmb();
		set_page_stable_node(oldpage, nullptr);
	}
}

extern "C" unsigned long ksm_full_scans(void) { return READ_ONCE(ksm_scan.seqnr); }

// Unmerges every page of every registered address space and frees the
// items; run with ksm_thread_mutex held and ksm_run 2.
static int unmerge_and_remove_all_rmap_items()
{
	struct mm_slot *slot;
	{
		SpinLockGuard guard(ksm_mmlist_lock);
		slot = list_entry(ksm_mm_head.mm_list.next, struct mm_slot, mm_list);
		ksm_scan.mm_slot = slot;
	}
	int err = 0;
	for (; ksm_scan.mm_slot != &ksm_mm_head; slot = ksm_scan.mm_slot) {
		struct mm_struct *mm = slot->mm;
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (ksm_test_exit(mm))
				break;
			if (!(vma->vm_flags & VMA_MERGEABLE) || !vma->anon_vma)
				continue;
			err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
			if (err)
				break;
		}
		if (err) {
			up_read(&mm->mmap_sem);
			SpinLockGuard guard(ksm_mmlist_lock);
			ksm_scan.mm_slot = &ksm_mm_head;
			return err;
		}
		remove_trailing_rmap_items(&slot->rmap_list);
		leave_mm_slot(slot, mm, [mm] { return ksm_test_exit(mm); });
	}
	(void)remove_all_stable_nodes();
	ksm_scan.seqnr = 0;
	return 0;
}

extern "C" int ksm_set_run(unsigned long flags)
{
	if (flags > KSM_RUN_UNMERGE)
		return -EINVAL;
	int err = 0;
	{
		MutexGuard guard(ksm_thread_mutex);
		wait_while_offlining();
		if (ksm_run != flags) {
			ksm_run = flags;
			if (flags & KSM_RUN_UNMERGE) {
				// The unmerge allocates a page per merged page: if
				// memory runs out, this task is the one to go.
				set_current_oom_origin();
				err = unmerge_and_remove_all_rmap_items();
				clear_current_oom_origin();
				if (err)
					ksm_run = KSM_RUN_STOP;
			}
		}
	}
	if (flags & KSM_RUN_MERGE)
		wake_up_interruptible(&ksm_thread_wait);
	return err;
}

extern "C" int ksm_set_merge_across_nodes(unsigned long knob)
{
	if (knob > 1)
		return -EINVAL;
	MutexGuard guard(ksm_thread_mutex);
	wait_while_offlining();
	if (ksm_merge_across_nodes == knob)
		return 0;
	if (ksm_pages_shared || remove_all_stable_nodes())
		return -EBUSY;
	if (root_stable_tree == one_stable_tree) {
		// Never freed: switching back uses root 0 of the array.
		auto *roots = static_cast<struct rb_root *>(
			kcalloc(2 * static_cast<size_t>(nr_node_ids), sizeof(struct rb_root), GFP_KERNEL));
		if (!roots)
			return -ENOMEM;
		root_stable_tree = roots;
		root_unstable_tree = roots + nr_node_ids;
		root_unstable_tree[0] = one_unstable_tree[0];
	}
	ksm_merge_across_nodes = static_cast<unsigned int>(knob);
	ksm_nr_node_ids = knob ? 1 : nr_node_ids;
	return 0;
}

// Control files under /sys/kernel/mm/ksm.
namespace {

ssize_t uint_store(const char *buf, size_t count, unsigned int *var)
{
	unsigned long value;
	if (kstrtoul(buf, 10, &value) || value > 0xffffffffUL)
		return -EINVAL;
	WRITE_ONCE(*var, static_cast<unsigned int>(value));
	return static_cast<ssize_t>(count);
}

ssize_t sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(ksm_thread_sleep_millisecs));
}

ssize_t sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return uint_store(buf, count, &ksm_thread_sleep_millisecs);
}

ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(ksm_thread_pages_to_scan));
}

ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return uint_store(buf, count, &ksm_thread_pages_to_scan);
}

ssize_t run_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_run));
}

ssize_t run_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long flags;
	if (kstrtoul(buf, 10, &flags))
		return -EINVAL;
	const int err = ksm_set_run(flags);
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t merge_across_nodes_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", READ_ONCE(ksm_merge_across_nodes));
}

ssize_t merge_across_nodes_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long knob;
	if (int err = kstrtoul(buf, 10, &knob))
		return err;
	const int err = ksm_set_merge_across_nodes(knob);
	return err ? err : static_cast<ssize_t>(count);
}

ssize_t pages_shared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_pages_shared));
}

ssize_t pages_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_pages_sharing));
}

ssize_t pages_unshared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_pages_unshared));
}

ssize_t pages_volatile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	long volatile_pages = static_cast<long>(READ_ONCE(ksm_rmap_items) - READ_ONCE(ksm_pages_shared) -
						READ_ONCE(ksm_pages_sharing) - READ_ONCE(ksm_pages_unshared));
	// The counters are read without the lock: a passing moment may
	// show them out of step.
	if (volatile_pages < 0)
		volatile_pages = 0;
	return sprintf(buf, "%ld\n", volatile_pages);
}

ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", READ_ONCE(ksm_scan.seqnr));
}

struct kobj_attribute sleep_millisecs_attr = {{"sleep_millisecs", 0644}, sleep_millisecs_show, sleep_millisecs_store};
struct kobj_attribute pages_to_scan_attr = {{"pages_to_scan", 0644}, pages_to_scan_show, pages_to_scan_store};
struct kobj_attribute run_attr = {{"run", 0644}, run_show, run_store};
struct kobj_attribute pages_shared_attr = {{"pages_shared", 0444}, pages_shared_show, nullptr};
struct kobj_attribute pages_sharing_attr = {{"pages_sharing", 0444}, pages_sharing_show, nullptr};
struct kobj_attribute pages_unshared_attr = {{"pages_unshared", 0444}, pages_unshared_show, nullptr};
struct kobj_attribute pages_volatile_attr = {{"pages_volatile", 0444}, pages_volatile_show, nullptr};
struct kobj_attribute full_scans_attr = {{"full_scans", 0444}, full_scans_show, nullptr};
struct kobj_attribute merge_across_nodes_attr = {
	{"merge_across_nodes", 0644}, merge_across_nodes_show, merge_across_nodes_store};

struct attribute *ksm_attrs[] = {
	&sleep_millisecs_attr.attr, &pages_to_scan_attr.attr,  &run_attr.attr,
	&pages_shared_attr.attr,    &pages_sharing_attr.attr,  &pages_unshared_attr.attr,
	&pages_volatile_attr.attr,  &full_scans_attr.attr,     &merge_across_nodes_attr.attr,
	nullptr,
};

constinit const struct attribute_group ksm_attr_group = {
	.name = "ksm",
	.attrs = ksm_attrs,
};

// Removes the nodes of pages in [start, end) of a block gone offline;
// the pages themselves are not touched.
void ksm_check_stable_tree(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		struct rb_node *rb = rb_first(root_stable_tree + nid);
		while (rb) {
			auto *node = rb_entry(rb, struct stable_node, node);
			if (node->kpfn >= start_pfn && node->kpfn < end_pfn) {
				remove_node_from_stable_tree(node);
				rb = rb_first(root_stable_tree + nid);
			} else {
				rb = rb_next(rb);
			}
			cond_resched();
		}
	}
	struct stable_node *node, *next;
	list_for_each_entry_safe(node, next, &migrate_nodes, list) {
		if (node->kpfn >= start_pfn && node->kpfn < end_pfn)
			remove_node_from_stable_tree(node);
		cond_resched();
	}
}

int ksm_memory_callback(struct notifier_block *, unsigned long action, void *arg)
{
	auto *mn = static_cast<struct memory_notify *>(arg);
	switch (action) {
	case MEM_GOING_OFFLINE: {
		MutexGuard guard(ksm_thread_mutex);
		ksm_run |= KSM_RUN_OFFLINE;
		break;
	}
	case MEM_OFFLINE:
		ksm_check_stable_tree(mn->start_pfn, mn->start_pfn + mn->nr_pages);
		[[fallthrough]];
	case MEM_CANCEL_OFFLINE: {
		{
			MutexGuard guard(ksm_thread_mutex);
			ksm_run &= ~KSM_RUN_OFFLINE;
		}
		smp_mb();
		wake_up_bit(&ksm_run, KSM_RUN_OFFLINE_BIT);
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block ksm_memory_nb = {ksm_memory_callback, nullptr, 100};

int __init ksm_init()
{
	rmap_item_cache = kmem_cache_create("ksm_rmap_item", sizeof(struct rmap_item), 8, 0, nullptr);
	if (!rmap_item_cache)
		return -ENOMEM;
	stable_node_cache = kmem_cache_create("ksm_stable_node", sizeof(struct stable_node), 8, 0, nullptr);
	ksm_mm_slot_cache = stable_node_cache
				? kmem_cache_create("ksm_mm_slot", sizeof(struct mm_slot), 8, 0, nullptr)
				: nullptr;
	auto destroy_caches = [] {
		if (ksm_mm_slot_cache)
			kmem_cache_destroy(ksm_mm_slot_cache);
		if (stable_node_cache)
			kmem_cache_destroy(stable_node_cache);
		kmem_cache_destroy(rmap_item_cache);
		ksm_mm_slot_cache = stable_node_cache = rmap_item_cache = nullptr;
	};
	if (!ksm_mm_slot_cache) {
		destroy_caches();
		return -ENOMEM;
	}
	struct task_struct *thread = kthread_run(ksm_scan_thread, nullptr, "ksmd");
	if (IS_ERR(thread)) {
		pr_err("ksm: creating kthread failed\n");
		destroy_caches();
		return static_cast<int>(PTR_ERR(thread));
	}
	if (int err = sysfs_create_group(mm_kobj, &ksm_attr_group)) {
		pr_err("ksm: register sysfs failed\n");
		kthread_stop(thread);
		destroy_caches();
		return err;
	}
	ksm_thread = thread;
	register_memory_notifier(&ksm_memory_nb);
	return 0;
}

} // namespace

subsys_initcall(ksm_init);
