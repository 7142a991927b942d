// Page migration: moving the contents and identity of in-use pages to
// other frames while they stay mapped and cached.
#pragma once

#include <asm/pgtable_types.h>
#include <varno/list.h>
#include <varno/nodemask.h>
#include <varno/types.h>
#include <varno/spinlock_types.h>

struct address_space;
struct buffer_head;
struct mm_struct;
struct page;
struct vm_area_struct;

// How far a migration may block.
enum migrate_mode : int {
	MIGRATE_ASYNC = 0,	// no page-lock or writeback wait, buffers only by try-lock
	MIGRATE_SYNC_LIGHT = 1, // may block on locks, not on writeback
	MIGRATE_SYNC = 2,	// may block on everything and write dirty pages out
};

// Why pages are migrated (reported by the trace event only).
enum migrate_reason : int {
	MR_COMPACTION = 0,
	MR_MEMORY_FAILURE = 1,
	MR_MEMORY_HOTPLUG = 2,
	MR_SYSCALL = 3,
	MR_MEMPOLICY_MBIND = 4,
	MR_NUMA_MISPLACED = 5,
	MR_CMA = 6,
};

// Result of moving one page successfully.
inline constexpr int MIGRATEPAGE_SUCCESS = 0;
// A balloon page moved by its driver.
inline constexpr int MIGRATEPAGE_BALLOON_SUCCESS = 1;

// The target allocation: a new page (referenced) for page, or null. It may
// hand back an int slot through *result, which then receives the target's
// node on success or the page's negative result.
typedef struct page *new_page_t(struct page *page, unsigned long private_, int **result);
// Gives an unused target back.
typedef void free_page_t(struct page *page, unsigned long private_);

extern "C" {
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long private_,
		  enum migrate_mode mode, int reason);
void putback_movable_pages(struct list_head *l);
int migrate_prep(void);
int migrate_prep_local(void);
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, int mode);
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      struct buffer_head *head, enum migrate_mode mode, int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page);
void migrate_page_copy(struct page *newpage, struct page *page);
void remove_migration_ptes(struct page *old, struct page *newpage);
int migrate_vmas(struct mm_struct *mm, const nodemask_t *to, const nodemask_t *from,
		 unsigned long flags);

// A fault met a migration entry: wait until the page it names is unlocked
// (the fault is then retried). The entry's table lock is taken here.
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
// The same for a huge-pool entry of vma.
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte);

// NUMA balancing. The page (the caller's reference handed over) moves to
// node when the node's rate allows and it has room: 1 when it moved.
int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node);
// Whether node has taken its allowance of migrated pages in this window
// (or did so less than a grace time ago).
bool migrate_ratelimited(int node);
// The transparent huge page mapped by *pmd (locked and referenced by the
// caller; entry is the value the fault saw) moves whole to node: 1 when it
// moved. The page is unlocked and the caller's reference dropped either
// way; when it stays, its entry is made an ordinary one again.
int migrate_misplaced_transhuge_page(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, pmd_t entry,
				     unsigned long address, struct page *page, int node);
// Whether the huge page pmd maps is locked for a move, and a wait for it.
bool pmd_trans_migrating(pmd_t pmd);
struct anon_vma;
void wait_migrate_huge_page(struct anon_vma *anon_vma, pmd_t *pmd);
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl);
}
