// Anonymous reverse mapping: anon_vmas and their chain records, their
// creation at the first anonymous fault and at fork, their reuse and
// release, and the page-level bookkeeping of mappings.
//
// Lock order: mmap_sem -> anon_vma root rwsem -> page_table_lock and the
// page-table locks.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>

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

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
	bool first = atomic_inc_and_test(mapcount_of(page));
	if (first)
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
	if (PageKsm(page))
		return;
	if (first)
		__page_set_anon_rmap(page, vma, address, exclusive);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	do_page_add_anon_rmap(page, vma, address, 0);
}

// New anonymous pages stay off the LRU lists: nothing scans them (there
// is no reclaim), so munlock finds them off every list. Only a page of a
// locked mapping is marked, as unevictable.
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	SetPageSwapBacked(page);
	atomic_set(mapcount_of(page), 0);
	__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
	__page_set_anon_rmap(page, vma, address, 1);
	if ((vma->vm_flags & (VMA_LOCKED | VMA_SPECIAL)) == VMA_LOCKED && !PageMlocked(page)) {
		SetPageMlocked(page);
		__mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
		SetPageUnevictable(page);
	}
}

void page_add_file_rmap(struct page *page)
{
	if (atomic_inc_and_test(mapcount_of(page)))
		__inc_zone_page_state(page, NR_FILE_MAPPED);
}

void page_remove_rmap(struct page *page)
{
	bool anon = PageAnon(page);
	if (!atomic_add_negative(-1, mapcount_of(page)))
		return;
	if (anon)
		__mod_zone_page_state(page_zone(page), NR_ANON_PAGES, -1);
	else
		__dec_zone_page_state(page, NR_FILE_MAPPED);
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
