// Anonymous reverse mapping: every anonymous page points to an anon_vma,
// whose tree names every mapping that may map the page, across fork.
#pragma once

#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/types.h>
#include <varno/spinlock_types.h>
#include <asm/pgtable_types.h>

struct page;
struct vm_area_struct;

// All anon_vmas forked from one root share the root's rwsem.
struct anon_vma {
	struct anon_vma *root;
	// Used only in the root.
	struct rw_semaphore rwsem;
	// 1 at creation; a non-root anon_vma holds one on its root; lookups
	// from a page take one with increment-unless-zero.
	atomic_t refcount;
	// The anon_vma_chain records of the mappings that may map its pages;
	// root rwsem.
	struct rb_root rb_root;
	// The anon_vmas whose parent this is (a root counts itself), and the
	// mappings whose own anon_vma this is: counted apart, so that an
	// anon_vma is reused by a forked mapping only when no mapping uses it
	// and it has at most one child. Root rwsem.
	unsigned int num_children;
	unsigned int num_active_vmas;
	struct anon_vma *parent;
};

// Links one mapping to one anon_vma.
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	// In the mapping's anon_vma_chain list, newest first; mmap_sem.
	struct list_head same_vma;
	// In the anon_vma's interval tree of page indexes; root rwsem.
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

extern "C" {
void anon_vma_init(void);
int anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);

// Page bookkeeping; the caller holds the page-table lock of the entry.
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);

// The anon_vma interval tree over the page indexes of each chained
// mapping.
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);
}

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}
static inline void page_dup_rmap(struct page *page) { atomic_inc(reinterpret_cast<atomic_t *>(&page->_mapcount)); }
static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

// ---- Reverse-map walks: every mapping of one page ----

struct address_space;
struct mem_cgroup;
struct mm_struct;

// Results of one visit, of a walk and of try_to_unmap.
enum : int {
	RMAP_SUCCESS = 0, // finished (try_to_unmap: the page is mapped no more)
	RMAP_AGAIN = 1,	  // go on / not finished
	RMAP_FAIL = 2,	  // cannot be done now
	RMAP_MLOCK = 3,	  // the page is in a locked mapping
};

// What try_to_unmap does: the low 8 bits hold the action, one bit each.
enum ttu_flags : unsigned int {
	TTU_UNMAP = 1,
	TTU_MIGRATION = 2, // leave migration entries
	TTU_MUNLOCK = 4,   // only look for locked mappings
	TTU_ACTION_MASK = 0xff,
	TTU_IGNORE_MLOCK = 256,
	TTU_IGNORE_ACCESS = 512,   // do not spare recently used mappings
	TTU_IGNORE_HWPOISON = 1024, // unmap a poisoned page like a healthy one
};

struct rmap_walk_control {
	void *arg;
	// Called for each mapping; the walk goes on while it answers RMAP_AGAIN.
	int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg);
	// Checked after each visit; non-zero ends the walk.
	int (*done)(struct page *page);
	// Called once after the linear mappings of a file with nonlinear ones.
	int (*file_nonlinear)(struct page *page, struct address_space *mapping, void *arg);
	// Finds and read-locks the page's anon_vma.
	struct anon_vma *(*anon_lock)(struct page *page);
	// True skips the mapping.
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

struct page_referenced_arg {
	int mapcount;	       // mappings still to visit
	int referenced;	       // mappings that had the accessed bit
	unsigned long vm_flags; // flags of those mappings, plus VMA_LOCKED when one was locked
	struct mem_cgroup *memcg;
};

extern "C" {
int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
// A page's index in its mapping's units of 4,096 bytes: a huge-pool page
// keeps its index in huge pages.
pgoff_t page_to_pgoff(struct page *page);
unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
// The page-table entry mapping page at address, returned with its lock
// held in *ptlp, or null.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
			    int sync);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
int try_to_unmap(struct page *page, enum ttu_flags flags);
int try_to_munlock(struct page *page);
int page_mkclean(struct page *page);
}

static inline pte_t *page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
					spinlock_t **ptlp, int sync)
{
	return __page_check_address(page, mm, address, ptlp, sync);
}
