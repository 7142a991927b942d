// Anonymous reverse mapping: anon_vmas and their chain records, their
// creation at the first anonymous fault and at fork, their reuse and
// release, and the page-level bookkeeping of mappings. Then the walks over
// every mapping of one page that reclaim, writeback and munlock use.
//
// Lock order: mmap_sem -> page lock -> a file's i_mmap_mutex -> anon_vma
// root rwsem -> page_table_lock and the page-table locks. A walk holds a
// reverse-map lock, so it only ever tries mmap_sem.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/ksm.h>
#include <varno/memcontrol.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/huge_mm.h>
#include <varno/hugetlb.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/swapops.h>
#include <varno/vmstat.h>
#include "internal.h"
#include "mm_inline.h"

namespace {

constinit struct kmem_cache *anon_vma_cachep;
constinit struct kmem_cache *anon_vma_chain_cachep;

atomic_t *mapcount_of(struct page *page) { return reinterpret_cast<atomic_t *>(&page->_mapcount); }
static_assert(sizeof(atomic_t) == sizeof(int));

void anon_vma_ctor(void *data)
{
	auto *anon_vma = static_cast<struct anon_vma *>(data);
	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT;
}

struct anon_vma *anon_vma_alloc()
{
	auto *anon_vma = static_cast<struct anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
	if (anon_vma) {
		atomic_set(&anon_vma->refcount, 1);
		anon_vma->num_children = 0;
		anon_vma->num_active_vmas = 0;
		anon_vma->parent = anon_vma;
		anon_vma->root = anon_vma;
	}
	return anon_vma;
}

// A reader that found this anon_vma through a page and still holds the
// root's rwsem must finish before the object can be reused.
void anon_vma_free(struct anon_vma *anon_vma)
{
	might_sleep();
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		anon_vma_lock_write(anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return static_cast<struct anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

// Every anon_vma of one mapping shares one root, so the root locked here
// normally stays the same across a walk.
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
	struct anon_vma *new_root = anon_vma->root;
	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

// Neighbours a and b (in address order) could share an anon_vma.
bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
	return a->vm_end == b->vm_start && a->vm_policy == b->vm_policy && a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~(VMA_READ | VMA_WRITE | VMA_EXEC | VMA_SOFT_DIRTY)) &&
	       b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

// old's anon_vma, when old was never forked (exactly one chain record).
struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
				   struct vm_area_struct *b)
{
	if (!anon_vma_compatible(a, b))
		return nullptr;
	struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
	if (anon_vma && list_is_singular(&old->anon_vma_chain))
		return anon_vma;
	return nullptr;
}

void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	BUG_ON(!anon_vma);
	if (PageAnon(page))
		return;
	if (!exclusive)
		anon_vma = anon_vma->root;
	page->mapping = reinterpret_cast<struct address_space *>(reinterpret_cast<unsigned long>(anon_vma) + 1);
	page->index = linear_page_index(vma, address);
}

} // namespace

extern "C" {

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 8,
						  SLAB_PANIC, nullptr);
}

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;
	if (vma->vm_next) {
		anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
		if (anon_vma)
			return anon_vma;
	}
	if (vma->vm_prev)
		anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
	return anon_vma;
}

int anon_vma_prepare(struct vm_area_struct *vma)
{
	might_sleep();
	if (vma->anon_vma)
		return 0;

	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *allocated = nullptr;
	struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
	if (!anon_vma) {
		anon_vma = anon_vma_alloc();
		if (!anon_vma) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = anon_vma;
	}

	anon_vma_lock_write(anon_vma);
	{
		// Threads of one process may race to here.
		SpinLockGuard guard(mm->page_table_lock);
		if (!vma->anon_vma) {
			vma->anon_vma = anon_vma;
			anon_vma_chain_link(vma, avc, anon_vma);
			anon_vma->num_active_vmas++;
			// A new root is its own child.
			if (allocated)
				anon_vma->num_children++;
			allocated = nullptr;
			avc = nullptr;
		}
	}
	anon_vma_unlock_write(anon_vma);

	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}
EXPORT_SYMBOL(anon_vma_prepare);

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;

	// Oldest first: the list runs newest first.
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(gfp_t(GFP_NOWAIT) | gfp_t(GFP_NOWARN));
		if (!avc) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);

		// An anon_vma that no mapping uses and that has at most one
		// child serves dst instead of a new one; src's own never does.
		if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->num_active_vmas == 0 &&
		    anon_vma->num_children < 2)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->num_active_vmas++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	// Not counted yet: unlink_anon_vmas must not uncount it.
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;

	// The child's copy of the parent's pointer is not a use of it.
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;

	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc) {
			put_anon_vma(anon_vma);
			goto out_error;
		}
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		get_anon_vma(anon_vma->root);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->num_active_vmas++;
		anon_vma->parent->num_children++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;

out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = nullptr;

	// First unlink each record from its anon_vma's tree under the root
	// lock; records whose anon_vma is left empty stay for the release
	// below, which may itself need the lock.
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
		if (RB_EMPTY_ROOT(&anon_vma->rb_root)) {
			anon_vma->parent->num_children--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma)
		vma->anon_vma->num_active_vmas--;
	unlock_anon_vma_root(root);

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		BUG_ON(anon_vma->num_children || anon_vma->num_active_vmas);
		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
	struct anon_vma *anon_vma = nullptr;
	rcu_read_lock();
	unsigned long mapping = reinterpret_cast<unsigned long>(READ_ONCE(page->mapping));
	if ((mapping & 3) == 1 && page_mapped(page)) {
		anon_vma = reinterpret_cast<struct anon_vma *>(mapping - 1);
		if (!atomic_inc_not_zero(&anon_vma->refcount)) {
			anon_vma = nullptr;
		} else if (!page_mapped(page)) {
			// The page left; the anon_vma may be freed any time.
			rcu_read_unlock();
			put_anon_vma(anon_vma);
			return nullptr;
		}
	}
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
	rcu_read_lock();
	unsigned long mapping = reinterpret_cast<unsigned long>(READ_ONCE(page->mapping));
	if ((mapping & 3) != 1 || !page_mapped(page)) {
		rcu_read_unlock();
		return nullptr;
	}
	auto *anon_vma = reinterpret_cast<struct anon_vma *>(mapping - 1);
	struct anon_vma *root = READ_ONCE(anon_vma->root);
	if (down_read_trylock(&root->rwsem)) {
		if (!page_mapped(page)) {
			up_read(&root->rwsem);
			anon_vma = nullptr;
		}
		rcu_read_unlock();
		return anon_vma;
	}
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		rcu_read_unlock();
		return nullptr;
	}
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
	rcu_read_unlock();
	anon_vma_lock_read(anon_vma);
	if (atomic_dec_and_test(&anon_vma->refcount)) {
		// The last reference: nothing else keeps the object alive.
		anon_vma_unlock_read(anon_vma);
		__put_anon_vma(anon_vma);
		return nullptr;
	}
	return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma)
{
	anon_vma_unlock_read(anon_vma);
}

// The first mapping of an anonymous page comes or its last goes: a
// transparent huge page counts as one huge page and 512 anonymous pages.
static void account_anon_mapping(struct page *page, int sign)
{
	if (PageTransHuge(page)) {
		__mod_zone_page_state(page_zone(page), NR_ANON_TRANSPARENT_HUGEPAGES, sign);
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, sign * static_cast<int>(HPAGE_PMD_NR));
		return;
	}
	__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, sign);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
	bool first = atomic_inc_and_test(mapcount_of(page));
	if (first)
		account_anon_mapping(page, 1);
	if (PageKsm(page))
		return;
	if (first)
		__page_set_anon_rmap(page, vma, address, exclusive);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	do_page_add_anon_rmap(page, vma, address, 0);
}

// A new page joins the active anonymous list; a page of a locked mapping
// is marked locked and goes to the unevictable list.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	SetPageSwapBacked(page);
	atomic_set(mapcount_of(page), 0);
	account_anon_mapping(page, 1);
	__page_set_anon_rmap(page, vma, address, 1);
	if ((vma->vm_flags & (VMA_LOCKED | VMA_SPECIAL)) != VMA_LOCKED) {
		SetPageActive(page);
		lru_cache_add(page);
		return;
	}
	// Counted in pages, as munlock and the last unmap take it back: 512
	// for a transparent huge page.
	if (!test_and_set_bit(PG_mlocked, &page->flags)) {
		__mod_zone_page_state(page_zone(page), NR_MLOCK, static_cast<int>(page_size_in_pages(page)));
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
	add_page_to_unevictable_list(page);
}

void page_add_file_rmap(struct page *page)
{
	MemcgPageStatUpdate stat(page);
	if (atomic_inc_and_test(mapcount_of(page))) {
		__inc_zone_page_state(page, NR_FILE_MAPPED);
		mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED, 1);
	}
}

void page_remove_rmap(struct page *page)
{
	// Huge-page pool pages count in no mapped-page statistic.
	if (unlikely(PageHuge(page))) {
		atomic_add_negative(-1, mapcount_of(page));
		return;
	}
	bool anon = PageAnon(page);
	if (anon) {
		if (!atomic_add_negative(-1, mapcount_of(page)))
			return;
		account_anon_mapping(page, -1);
		// The last mapping went: the charge goes unless the swap cache
		// still holds the page.
		mem_cgroup_uncharge_page(page);
	} else {
		MemcgPageStatUpdate stat(page);
		if (!atomic_add_negative(-1, mapcount_of(page)))
			return;
		__dec_zone_page_state(page, NR_FILE_MAPPED);
		mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED, -1);
	}
	// The page's last mapping is gone: it is no longer locked.
	if (PageMlocked(page))
		clear_page_mlock(page);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long)
{
	BUG_ON(!vma->anon_vma);
	page->mapping = reinterpret_cast<struct address_space *>(reinterpret_cast<unsigned long>(vma->anon_vma) + 1);
}

void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(!PageLocked(page) || !vma->anon_vma);
	if (atomic_inc_and_test(mapcount_of(page)))
		__page_set_anon_rmap(page, vma, address, 0);
}

void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	atomic_set(mapcount_of(page), 0);
	__page_set_anon_rmap(page, vma, address, 1);
}

} // extern "C"

// ---- Reverse-map walks ----

namespace {

// Entries present for the walkers: present, protection-none or NUMA-hinting.
constexpr pteval_t PTE_PRESENT_FOR_WALK = _PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_NUMA;
static_assert(PTE_PRESENT_FOR_WALK == 0x301);
constexpr pmdval_t PMD_PRESENT_FOR_WALK = _PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_PSE | _PAGE_NUMA;
static_assert(PMD_PRESENT_FOR_WALK == 0x381);

swp_entry_t migration_entry_for(struct page *page, bool write)
{
	BUG_ON(!PageLocked(page));
	return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}

swp_entry_t hwpoison_entry_for(struct page *page)
{
	BUG_ON(!PageLocked(page));
	return swp_entry(SWP_HWPOISON, page_to_pfn(page));
}

void update_hiwater_rss(struct mm_struct *mm)
{
	const unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}

// Visits the mappings of an anonymous page that cover its index.
int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma;
	if (rwc->anon_lock) {
		anon_vma = rwc->anon_lock(page);
	} else {
		anon_vma = reinterpret_cast<struct anon_vma *>(reinterpret_cast<unsigned long>(page->mapping) - 1);
		anon_vma_lock_read(anon_vma);
	}
	if (!anon_vma)
		return RMAP_AGAIN;
	const pgoff_t pgoff = page_to_pgoff(page);
	int ret = RMAP_AGAIN;
	struct anon_vma_chain *avc;
	for (avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, pgoff, pgoff); avc;
	     avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
		struct vm_area_struct *vma = avc->vma;
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
		if (ret != RMAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	anon_vma_unlock_read(anon_vma);
	return ret;
}

// Visits the linear mappings of a file page, then its nonlinear ones.
// The caller holds the page lock, which keeps page->mapping valid.
int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc)
{
	struct address_space *mapping = page->mapping;
	if (!mapping)
		return RMAP_AGAIN;
	const pgoff_t pgoff = page_to_pgoff(page);
	int ret = RMAP_AGAIN;
	MutexGuard guard(mapping->i_mmap_mutex);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
		if (ret != RMAP_AGAIN)
			return ret;
		if (rwc->done && rwc->done(page))
			return ret;
	}
	if (rwc->file_nonlinear && !list_empty(&mapping->i_mmap_nonlinear))
		ret = rwc->file_nonlinear(page, mapping, rwc->arg);
	return ret;
}

int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	auto *pra = static_cast<struct page_referenced_arg *>(arg);
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	bool referenced;
	if (unlikely(PageTransHuge(page))) {
		// A transparent huge page is mapped by one PMD entry here.
		pmd_t *pmd = page_check_address_pmd(page, mm, address, PAGE_CHECK_ADDRESS_PMD_FLAG, &ptl);
		if (!pmd)
			return RMAP_AGAIN;
		// page_check_address_pmd returned with ptl held.
		if (vma->vm_flags & VMA_LOCKED) {
			spin_unlock(ptl);
			pra->vm_flags |= VMA_LOCKED;
			return RMAP_FAIL;
		}
		referenced = pmdp_clear_flush_young(vma, address, pmd) != 0;
		referenced |= mmu_notifier_clear_flush_young(mm, address) != 0;
		spin_unlock(ptl);
	} else {
		pte_t *pte = page_check_address(page, mm, address, &ptl, 0);
		if (!pte)
			return RMAP_AGAIN;
		if (vma->vm_flags & VMA_LOCKED) {
			pte_unmap_unlock(pte, ptl);
			pra->vm_flags |= VMA_LOCKED;
			return RMAP_FAIL;
		}
		bool young = ptep_clear_flush_young(vma, address, pte) != 0;
		young |= mmu_notifier_clear_flush_young(mm, address) != 0;
		pte_unmap_unlock(pte, ptl);
		// A sequential reader's use of a small page says nothing about
		// its future; the accessed bit is cleared all the same.
		referenced = young && !(vma->vm_flags & VMA_SEQ_READ);
	}
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	if (--pra->mapcount == 0)
		return RMAP_SUCCESS;
	return RMAP_AGAIN;
}

// Skips address spaces whose owner is outside the group being reclaimed.
bool invalid_page_referenced_vma(struct vm_area_struct *vma, void *arg)
{
	auto *pra = static_cast<struct page_referenced_arg *>(arg);
	return !mm_match_cgroup(vma->vm_mm, pra->memcg);
}

// The unmapping walks take pages out of whatever address space maps them,
// the reclaiming task's own included, so their counts go straight into
// that address space (add_mm_counter, not the task's tally, which is
// folded in only at its faults, exit and exec): a program reclaiming for
// itself would otherwise show the OOM killer fewer swap entries and more
// resident pages than its page tables hold.
int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	const unsigned int flags = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	const unsigned int action = flags & TTU_ACTION_MASK;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(page, mm, address, &ptl, 0);
	if (!pte)
		return RMAP_AGAIN;

	if (!(flags & TTU_IGNORE_MLOCK)) {
		if (vma->vm_flags & VMA_LOCKED) {
			pte_unmap_unlock(pte, ptl);
			int ret = RMAP_AGAIN;
			// mmap_sem ranks above the reverse-map locks: only try it.
			if (down_read_trylock(&mm->mmap_sem)) {
				if (vma->vm_flags & VMA_LOCKED) {
					mlock_vma_page(page);
					ret = RMAP_MLOCK;
				}
				up_read(&mm->mmap_sem);
			}
			return ret;
		}
		if (action == TTU_MUNLOCK) {
			pte_unmap_unlock(pte, ptl);
			return RMAP_AGAIN;
		}
	}
	if (!(flags & TTU_IGNORE_ACCESS)) {
		bool young = ptep_clear_flush_young(vma, address, pte) != 0;
		young |= mmu_notifier_clear_flush_young(mm, address) != 0;
		if (young) {
			pte_unmap_unlock(pte, ptl);
			return RMAP_FAIL;
		}
	}

	const pte_t pteval = ptep_clear_flush(vma, address, pte);
	if (pte_dirty(pteval))
		set_page_dirty(page);
	update_hiwater_rss(mm);

	if (PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON)) {
		// Huge-pool pages are not counted in the resident pages.
		if (!PageHuge(page))
			add_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES, -1);
		set_pte_at(mm, address, pte, swp_entry_to_pte(hwpoison_entry_for(page)));
	} else if (PageAnon(page)) {
		swp_entry_t entry;
		if (PageSwapCache(page)) {
			entry = swp_entry_t{page->private_};
			if (swap_duplicate(entry) < 0) {
				set_pte_at(mm, address, pte, pteval);
				pte_unmap_unlock(pte, ptl);
				return RMAP_FAIL;
			}
			if (list_empty(&mm->mmlist)) {
				SpinLockGuard guard(mmlist_lock);
				if (list_empty(&mm->mmlist))
					list_add(&mm->mmlist, &init_mm.mmlist);
			}
			add_mm_counter(mm, MM_ANONPAGES, -1);
			add_mm_counter(mm, MM_SWAPENTS, 1);
		} else {
			// Only migration may unmap an anonymous page that has no
			// swap slot to record in its place.
			BUG_ON(action != TTU_MIGRATION);
			entry = migration_entry_for(page, pte_write(pteval));
		}
		pte_t swp_pte = swp_entry_to_pte(entry);
		if (pte_soft_dirty(pteval))
			swp_pte = pte_swp_mksoft_dirty(swp_pte);
		set_pte_at(mm, address, pte, swp_pte);
		BUG_ON(pte_val(swp_pte) & PTE_SWP_FILE_BIT);
	} else if (action == TTU_MIGRATION) {
		set_pte_at(mm, address, pte, swp_entry_to_pte(migration_entry_for(page, pte_write(pteval))));
	} else {
		add_mm_counter(mm, MM_FILEPAGES, -1);
	}

	page_remove_rmap(page);
	put_page(page);
	pte_unmap_unlock(pte, ptl);
	if (action != TTU_MUNLOCK)
		mmu_notifier_invalidate_page(mm, address);
	return RMAP_AGAIN;
}

// Nonlinear mappings cannot be searched by index: they are scanned in
// clusters of 32 pages from a per-mapping cursor in vm_private_data.
constexpr unsigned long CLUSTER_SIZE = 32 * PAGE_SIZE;
constexpr unsigned long CLUSTER_MASK = ~(CLUSTER_SIZE - 1);
// A file entry keeps the page index above the flag bits; this bit is its
// soft-dirty mark.
constexpr pteval_t PTE_FILE_SOFT_DIRTY = 0x800;

int try_to_unmap_cluster(unsigned long cursor, unsigned int *mapcount, struct vm_area_struct *vma,
			 struct page *check_page)
{
	struct mm_struct *mm = vma->vm_mm;
	int ret = RMAP_AGAIN;
	unsigned long address = (vma->vm_start + cursor) & CLUSTER_MASK;
	unsigned long end = address + CLUSTER_SIZE;
	if (address < vma->vm_start)
		address = vma->vm_start;
	if (end > vma->vm_end)
		end = vma->vm_end;
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return ret;

	const unsigned long mmun_start = address;
	const unsigned long mmun_end = end;
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	// Kept only while the mapping is locked: it keeps that state still.
	bool locked_vma = false;
	if (down_read_trylock(&mm->mmap_sem)) {
		locked_vma = (vma->vm_flags & VMA_LOCKED) != 0;
		if (!locked_vma)
			up_read(&mm->mmap_sem);
	}
	{
		spinlock_t *ptl;
		pte_t *start = pte_offset_map_lock(mm, pmd, address, &ptl);
		update_hiwater_rss(mm);
		for (pte_t *pte = start; address < end; pte++, address += PAGE_SIZE) {
			if (!pte_present(*pte))
				continue;
			struct page *page = vm_normal_page(vma, address, *pte);
			BUG_ON(!page || PageAnon(page));
			if (locked_vma) {
				if (page == check_page) {
					mlock_vma_page(page);
					ret = RMAP_MLOCK;
				} else if (trylock_page(page)) {
					mlock_vma_page(page);
					unlock_page(page);
				}
				continue;
			}
			bool young = ptep_clear_flush_young(vma, address, pte) != 0;
			young |= mmu_notifier_clear_flush_young(mm, address) != 0;
			if (young)
				continue;
			pte_t pteval = ptep_clear_flush(vma, address, pte);
			if (page->index != linear_page_index(vma, address)) {
				pteval_t file_pte = (static_cast<pteval_t>(page->index) << PAGE_SHIFT) | PTE_FILE;
				if (pte_soft_dirty(pteval))
					file_pte |= PTE_FILE_SOFT_DIRTY;
				set_pte_at(mm, address, pte, __pte(file_pte));
			}
			if (pte_dirty(pteval))
				set_page_dirty(page);
			page_remove_rmap(page);
			put_page(page);
			add_mm_counter(mm, MM_FILEPAGES, -1);
			(*mapcount)--;
		}
		pte_unmap_unlock(start, ptl);
	}
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	if (locked_vma)
		up_read(&mm->mmap_sem);
	return ret;
}

// Called with the mapping's i_mmap_mutex held, which guards the cursors.
int try_to_unmap_nonlinear(struct page *page, struct address_space *mapping, void *)
{
	unsigned long max_nl_cursor = 0;
	unsigned long max_nl_size = 0;
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
		const unsigned long cursor = reinterpret_cast<unsigned long>(vma->vm_private_data);
		if (cursor > max_nl_cursor)
			max_nl_cursor = cursor;
		const unsigned long size = vma->vm_end - vma->vm_start;
		if (size > max_nl_size)
			max_nl_size = size;
	}
	if (max_nl_size == 0)
		return RMAP_FAIL;

	int ret = RMAP_AGAIN;
	if (page->_mapcount < 0)
		return ret;
	unsigned int mapcount = static_cast<unsigned int>(page->_mapcount + 1);
	cond_resched();

	max_nl_size = (max_nl_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
	if (max_nl_cursor == 0)
		max_nl_cursor = CLUSTER_SIZE;
	do {
		list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
			unsigned long cursor = reinterpret_cast<unsigned long>(vma->vm_private_data);
			while (cursor < max_nl_cursor && cursor < vma->vm_end - vma->vm_start) {
				if (try_to_unmap_cluster(cursor, &mapcount, vma, page) == RMAP_MLOCK)
					ret = RMAP_MLOCK;
				cursor += CLUSTER_SIZE;
				vma->vm_private_data = reinterpret_cast<void *>(cursor);
				if (static_cast<int>(mapcount) <= 0)
					return ret;
			}
			vma->vm_private_data = reinterpret_cast<void *>(max_nl_cursor);
		}
		cond_resched();
		max_nl_cursor += CLUSTER_SIZE;
	} while (max_nl_cursor <= max_nl_size);

	// Every page has been looked at once: start afresh next time.
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear)
		vma->vm_private_data = nullptr;
	return ret;
}

int page_not_mapped(struct page *page)
{
	return !page_mapped(page);
}

bool invalid_migration_vma(struct vm_area_struct *vma, void *)
{
	return is_vma_temporary_stack(vma);
}

int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
	struct mm_struct *mm = vma->vm_mm;
	int *cleaned = static_cast<int *>(arg);
	spinlock_t *ptl;
	pte_t *pte = page_check_address(page, mm, address, &ptl, 1);
	if (!pte)
		return RMAP_AGAIN;
	bool ret = false;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		pte_t entry = ptep_clear_flush(vma, address, pte);
		entry = pte_wrprotect(entry);
		entry = pte_mkclean(entry);
		set_pte_at(mm, address, pte, entry);
		ret = true;
	}
	pte_unmap_unlock(pte, ptl);
	if (ret) {
		mmu_notifier_invalidate_page(mm, address);
		(*cleaned)++;
	}
	return RMAP_AGAIN;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *)
{
	return !(vma->vm_flags & VMA_SHARED);
}

} // namespace

extern "C" {

pgoff_t page_to_pgoff(struct page *page)
{
	if (unlikely(PageHeadHuge(page)))
		return page->index << huge_page_order(page_hstate(page));
	return page->index;
}

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
	return vma->vm_start + ((page_to_pgoff(page) - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	const unsigned long efault = static_cast<unsigned long>(-EFAULT);
	if (PageAnon(page)) {
		if (PageKsm(page) || !vma->anon_vma)
			return efault;
		auto *page_anon_vma =
			reinterpret_cast<struct anon_vma *>(reinterpret_cast<unsigned long>(page->mapping) - 1);
		if (!page->mapping || vma->anon_vma->root != page_anon_vma->root)
			return efault;
	} else if (page->mapping && !(vma->vm_flags & VMA_NONLINEAR)) {
		if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
			return efault;
	} else {
		return efault;
	}
	const unsigned long address = vma_address(page, vma);
	if (address < vma->vm_start || address >= vma->vm_end)
		return efault;
	return address;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pmd_t *pmd = mm_pmd_offset(mm, address);
	if (!pmd)
		return nullptr;
	const pmd_t pmde{READ_ONCE(pmd->pmd)};
	if (!(pmd_val(pmde) & PMD_PRESENT_FOR_WALK) || pmd_trans_huge(pmde))
		return nullptr;
	return pmd;
}

pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
			    int sync)
{
	// A huge-pool page is mapped by one huge entry, which mm_find_pmd
	// does not hand out.
	if (unlikely(PageHuge(page))) {
		pte_t *pte = huge_pte_offset(mm, address);
		if (!pte)
			return nullptr;
		spinlock_t *ptl = huge_pte_lockptr(page_hstate(page), mm, pte);
		SpinLockGuard guard(*ptl);
		if (!pte_present(*pte) || page_to_pfn(page) != pte_pfn(*pte))
			return nullptr;
		// Found: the caller lets the lock go with pte_unmap_unlock.
		guard.disown();
		*ptlp = ptl;
		return pte;
	}
	pmd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return nullptr;
	// Without sync a glance saves the lock when nothing can be there.
	if (!sync && !(pte_val(*pte_offset_map(pmd, address)) & PTE_PRESENT_FOR_WALK))
		return nullptr;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	pte_unmap_unlock(pte, ptl);
	return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
	const unsigned long address = vma_address(page, vma);
	if (address < vma->vm_start || address >= vma->vm_end)
		return 0;
	spinlock_t *ptl;
	pte_t *pte = page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return 0;
	pte_unmap_unlock(pte, ptl);
	return 1;
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
	if (PageKsm(page))
		return rmap_walk_ksm(page, rwc);
	if (PageAnon(page))
		return rmap_walk_anon(page, rwc);
	return rmap_walk_file(page, rwc);
}

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
	*vm_flags = 0;
	if (!page_mapped(page))
		return 0;
	if (!(reinterpret_cast<unsigned long>(page->mapping) & ~3UL))
		return 0;
	bool we_locked = false;
	if (!is_locked && (!PageAnon(page) || PageKsm(page))) {
		if (!trylock_page(page))
			return 1;
		we_locked = true;
	}
	struct page_referenced_arg pra = {
		.mapcount = page->_mapcount + 1,
		.referenced = 0,
		.vm_flags = 0,
		.memcg = memcg,
	};
	struct rmap_walk_control rwc = {
		.arg = &pra,
		.rmap_one = page_referenced_one,
		.done = nullptr,
		.file_nonlinear = nullptr,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = memcg ? invalid_page_referenced_vma : nullptr,
	};
	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return pra.referenced;
}

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
	struct rmap_walk_control rwc = {
		.arg = reinterpret_cast<void *>(static_cast<unsigned long>(flags)),
		.rmap_one = try_to_unmap_one,
		.done = page_not_mapped,
		.file_nonlinear = try_to_unmap_nonlinear,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};
	// A temporary stack of exec is being moved: its entries must not turn
	// into migration entries that the move cannot follow.
	if ((flags & TTU_MIGRATION) && !PageKsm(page) && PageAnon(page))
		rwc.invalid_vma = invalid_migration_vma;
	const int ret = rmap_walk(page, &rwc);
	if (ret != RMAP_MLOCK && !page_mapped(page))
		return RMAP_SUCCESS;
	return ret;
}

int try_to_munlock(struct page *page)
{
	BUG_ON(!PageLocked(page) || PageLRU(page));
	struct rmap_walk_control rwc = {
		.arg = reinterpret_cast<void *>(static_cast<unsigned long>(TTU_MUNLOCK)),
		.rmap_one = try_to_unmap_one,
		.done = page_not_mapped,
		.file_nonlinear = nullptr,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};
	return rmap_walk(page, &rwc);
}

int page_mkclean(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_mapped(page))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 0;
	int cleaned = 0;
	struct rmap_walk_control rwc = {
		.arg = &cleaned,
		.rmap_one = page_mkclean_one,
		.done = nullptr,
		.file_nonlinear = nullptr,
		.anon_lock = nullptr,
		.invalid_vma = invalid_mkclean_vma,
	};
	rmap_walk(page, &rwc);
	return cleaned;
}
EXPORT_SYMBOL_GPL(page_mkclean);

} // extern "C"
