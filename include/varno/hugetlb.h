// Huge-page pools, their reservations and quotas, the page tables of
// huge-page mappings and the face of hugetlbfs that the memory manager
// and System V shared memory use.
#pragma once

#include <varno/compiler.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/nodemask.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>

struct ctl_table;
struct file;
struct inode;
struct mmu_gather;
struct seq_file;
struct user_struct;
struct vm_area_struct;
struct mm_struct;

// Pools: one per huge-page size the processor offers.
inline constexpr int HUGE_MAX_HSTATE = 2;
inline constexpr int HSTATE_NAME_LEN = 32;

struct hstate {
	int next_nid_to_alloc;	 // round-robin cursor of allocation
	int next_nid_to_free;	 // round-robin cursor of freeing
	unsigned int order;	 // 9 for 2 MiB, 18 for 1 GiB
	unsigned long mask;	 // address mask of the page size
	// Every count, list and cursor below: hugetlb_lock.
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_activelist;
	struct list_head hugepage_freelists[MAX_NUMNODES];
	unsigned int nr_huge_pages_node[MAX_NUMNODES];
	unsigned int free_huge_pages_node[MAX_NUMNODES];
	unsigned int surplus_huge_pages_node[MAX_NUMNODES];
	char name[HSTATE_NAME_LEN];
};

// A reservation map: the huge-page indexes of a file (or of a private
// mapping) whose reservation is accounted.
struct file_region {
	struct list_head link;
	long from;
	long to;
};

struct resv_map {
	struct kref refs;
	spinlock_t lock;	  // guards regions
	struct list_head regions; // sorted, disjoint [from, to) ranges
};

// A hugetlbfs mount's quota of huge pages.
struct hugepage_subpool {
	spinlock_t lock; // guards the three counts
	long count;	 // references: the mount's, plus one while pages are charged
	long max_hpages;
	long used_hpages;
};

// The low bits of a private huge-page mapping's vm_private_data.
inline constexpr unsigned long HPAGE_RESV_OWNER = 1UL << 0;
inline constexpr unsigned long HPAGE_RESV_UNMAPPED = 1UL << 1;
inline constexpr unsigned long HPAGE_RESV_MASK = HPAGE_RESV_OWNER | HPAGE_RESV_UNMAPPED;

// hugetlb_file_setup's kinds of unnamed file.
inline constexpr int HUGETLB_SHMFS_INODE = 1;
inline constexpr int HUGETLB_ANONHUGE_INODE = 2;

inline constexpr unsigned long HUGETLBFS_MAGIC = 0x958458f6;

// The superblock data of a hugetlbfs mount.
struct hugetlbfs_sb_info {
	long max_inodes;	 // -1 for no limit
	long free_inodes;	 // inodes still allowed; unused when negative
	spinlock_t stat_lock;	 // guards the inode counts
	struct hstate *hstate;	 // the pool of this mount
	struct hugepage_subpool *spool; // present only with a size limit
};

extern "C" {
extern struct hstate hstates[HUGE_MAX_HSTATE];
extern unsigned int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;
extern const struct vm_operations_struct hugetlb_vm_ops;

// Pools.
struct hstate *size_to_hstate(unsigned long size);
// The pool of a huge page, by its head.
struct hstate *page_hstate(struct page *page);
int PageHuge(struct page *page);
int PageHeadHuge(struct page *page);
unsigned long __basepage_index(struct page *page);
void enqueue_huge_page(struct hstate *h, struct page *page);
struct page *dequeue_huge_page_node(struct hstate *h, int nid);
int alloc_fresh_huge_page(struct hstate *h, nodemask_t *nodes_allowed);
struct page *alloc_buddy_huge_page(struct hstate *h, int nid);
struct page *alloc_huge_page_node(struct hstate *h, int nid);
void free_huge_page(struct page *page);
void update_and_free_page(struct hstate *h, struct page *page);
int free_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus);
void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages);
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, nodemask_t *nodes_allowed);
void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn);
unsigned long hugetlb_total_pages(void);

// Reservations and subpools.
long region_chg(struct resv_map *resv, long f, long t);
long region_add(struct resv_map *resv, long f, long t);
long region_truncate(struct resv_map *resv, long end);
long region_count(struct resv_map *resv, long f, long t);
struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr);
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags);
void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed);
int hugetlb_acct_memory(struct hstate *h, long delta);
struct hugepage_subpool *hugepage_new_subpool(long nr_blocks);
void hugepage_put_subpool(struct hugepage_subpool *spool);
int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);

// Page tables and range operations.
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
// The lock of a huge-page entry: the PMD table's own for 2 MiB pages,
// the address space's page_table_lock for larger ones.
spinlock_t *huge_pte_lockptr(struct hstate *h, struct mm_struct *mm, pte_t *pte);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud);
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages, long i,
			 unsigned int flags);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *ref_page);
void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
				  unsigned long end, struct page *ref_page);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
					pgprot_t newprot);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int flags);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
pgoff_t linear_hugepage_index(const struct vm_area_struct *vma, unsigned long address);
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
bool is_hugepage_active(struct page *page);
int dequeue_hwpoisoned_huge_page(struct page *page);

// Faults.
unsigned int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			   unsigned int flags);

// Controls, reports and start-up.
void hugetlb_report_meminfo(struct seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
void hugetlb_show_meminfo(void);
void hugetlb_add_hstate(unsigned int order);
int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos);
int hugetlb_mempolicy_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
				     loff_t *ppos);
int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
			       loff_t *ppos);

// hugetlbfs.
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log);
bool is_file_hugepages(struct file *file);
// An attachment of a huge-page System V shared memory segment.
bool is_file_shm_hugepages(struct file *file);
struct hstate *hstate_file(struct file *file);
struct hstate *hstate_inode(struct inode *inode);
struct hugepage_subpool *subpool_inode(struct inode *inode);
struct resv_map *inode_resv_map(struct inode *inode);
}

static inline unsigned long huge_page_size(const struct hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const struct hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned int pages_per_huge_page(const struct hstate *h) { return 1U << h->order; }
static inline unsigned int blocks_per_huge_page(const struct hstate *h) { return static_cast<unsigned int>(huge_page_size(h) / 512); }
static inline bool hstate_is_gigantic(const struct hstate *h) { return h->order >= 11; }
static inline struct hstate *default_hstate() { return &hstates[default_hstate_idx]; }
static inline int hstate_index(const struct hstate *h) { return static_cast<int>(h - hstates); }
static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma) { return (vma->vm_flags & VMA_HUGETLB) != 0; }
static inline struct hstate *hstate_vma(const struct vm_area_struct *vma) { return hstate_file(vma->vm_file); }
