// The page descriptor: one per page frame, in the virtual memory map.
#pragma once

#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>
#include <varno/uprobes.h>
#include <asm/mmu.h>
#include <asm/pgtable_types.h>
#include <stddef.h>

struct address_space;
struct anon_vma;
struct file;
struct kmem_cache;
struct mempolicy;
struct mm_struct;
struct mmu_notifier_mm;
struct task_struct;
struct vm_area_struct;
struct varno_binfmt;
struct core_state;

struct page {
	// Page flags (bits 0-24), last CPU/PID (39-55), zone (56-57), node (58-63).
	unsigned long flags;
	union {
		// Owning address space; bit 0 set means an anonymous mapping.
		struct address_space *mapping;
		// Slab head page: address of object 0.
		void *s_mem;
	};
	union {
		// While free: the migrate type of the list the page is on.
		unsigned long index;
		void *freelist;
		// A PMD table: the current deposited PTE table of a huge PMD.
		struct page *pmd_huge_pte;
		bool pfmemalloc;
	};
	union {
		// -1 for an unmapped page; -128 marks the head of a free buddy block.
		int _mapcount;
		// Slab head page: objects in use.
		unsigned int active;
	};
	atomic_t _count;
	struct list_head lru;
	union {
		// Order of a free buddy block, in its first page.
		unsigned long private_;
		// A page-table page: the lock of its entries.
		spinlock_t ptl;
		// Tail pages of a compound page point at the head.
		struct page *first_page;
		// Slab head page: the owning cache.
		struct kmem_cache *slab_cache;
	};
};
static_assert(sizeof(struct page) == 56);
static_assert(offsetof(struct page, mapping) == 8 && offsetof(struct page, index) == 16);
static_assert(offsetof(struct page, _mapcount) == 24 && offsetof(struct page, _count) == 28);
static_assert(offsetof(struct page, lru) == 32 && offsetof(struct page, private_) == 48);

// The resident-set counters of an address space, by kind.
enum {
	MM_FILEPAGES = 0, // file-backed pages
	MM_ANONPAGES = 1, // anonymous pages
	MM_SWAPENTS = 2,  // swap entries
	NR_MM_COUNTERS = 3,
};

struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

// Per-task deltas not yet added to the task's own address space.
struct task_rss_stat {
	int events;
	int count[NR_MM_COUNTERS];
};

// Slots of the per-thread lookup cache in front of the mapping tree.
inline constexpr int VMACACHE_BITS = 2;
inline constexpr int VMACACHE_SIZE = 1 << VMACACHE_BITS;
inline constexpr unsigned long VMACACHE_MASK = VMACACHE_SIZE - 1;

// The request handed to the fault slots of a mapping's operations.
struct vm_fault {
	unsigned int flags;
	unsigned long pgoff;
	void __user *virtual_address;
	struct page *page;
	unsigned long max_pgoff;
	pte_t *pte;
};

// Operations of a mapped object; slots in this order.
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	void (*map_pages)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_policy);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr);
	int (*migrate)(struct vm_area_struct *vma, const void *from, const void *to, unsigned long flags);
	int (*remap_pages)(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
			   unsigned long pgoff);
};

// One mapping: the page-aligned range [vm_start, vm_end) of an address
// space. Every field is guarded by the owner's mmap_sem (written only with
// it held exclusively, except vm_start and vm_pgoff of a growing stack,
// which change under a shared mmap_sem plus page_table_lock).
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	// Neighbours in address order; null at the ends.
	struct vm_area_struct *vm_next;
	struct vm_area_struct *vm_prev;
	// Node in mm->mm_rb.
	struct rb_node vm_rb;
	// The largest free gap below a mapping in this node's subtree: a
	// mapping's own gap is its vm_start minus the previous vm_end (or
	// vm_start itself for the lowest).
	unsigned long rb_subtree_gap;
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	// Linear file mappings: node in the file's interval tree (i_mmap);
	// nonlinear ones: link in the file's nonlinear list. Guarded by the
	// file mapping's i_mmap_mutex.
	union {
		struct {
			struct rb_node rb;
			unsigned long rb_subtree_last;
		} linear;
		struct list_head nonlinear;
	} shared;
	// anon_vma_chain records attaching this mapping to anon_vmas.
	struct list_head anon_vma_chain;
	// Receives the mapping's new anonymous pages; null until the first.
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	// Offset of vm_start in the mapped object, in pages.
	unsigned long vm_pgoff;
	// Mapped file (one reference held), null for anonymous memory.
	struct file *vm_file;
	// Second file of a stacked file system (reference held when set).
	struct file *vm_prfile;
	void *vm_private_data;
	struct mempolicy *vm_policy;
};

// An address space. The mapping list and tree and every vm_area_struct
// in them are guarded by mmap_sem; page tables without split locks by
// page_table_lock.
struct mm_struct {
	// Lowest mapping: head of the address-ordered list.
	struct vm_area_struct *mmap;
	struct rb_root mm_rb;
	// Generation of the per-thread lookup caches; bumped whenever a
	// mapping leaves the tree. 64 bits wide so that it never wraps onto
	// a stale cache in practice.
	u64 vmacache_seqnum;
	// The placement policy (bottom-up or top-down).
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base;
	unsigned long mmap_legacy_base;
	unsigned long task_size;
	// vm_end of the highest mapping, 0 when none: the free gap above the
	// tree.
	unsigned long highest_vm_end;
	pgd_t *pgd;
	// Tasks (and temporary users) of the mappings.
	atomic_t mm_users;
	// References to the record; all users together hold one.
	atomic_t mm_count;
	// Page-table pages; 0 when the address space is torn down.
	atomic_long_t nr_ptes;
	int map_count;
	spinlock_t page_table_lock;
	struct rw_semaphore mmap_sem;
	// On the list of address spaces holding swap entries; mmlist_lock.
	struct list_head mmlist;
	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm;
	unsigned long locked_vm;
	unsigned long pinned_vm;
	unsigned long shared_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long def_flags;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[2 * (2 + 20 + 1)];
	struct mm_rss_stat rss_stat;
	struct varno_binfmt *binfmt;
	// Processors that may hold TLB entries of this address space.
	cpumask_t cpu_vm_mask;
	// Dumpable and core-dump filter bits (MMF_*).
	unsigned long flags;
	struct core_state *core_state;
	spinlock_t ioctx_lock;
	void *ioctx_table;
	// The task whose memory control group is charged.
	struct task_struct *owner;
	// The executable file; mmap_sem (writes also hold it exclusively).
	struct file *exe_file;
	struct mmu_notifier_mm *mmu_notifier_mm;
	// Set while a batched page-table change has not yet flushed the TLB.
	bool tlb_flush_pending;
	// NUMA balancing: no task of the space starts a scan before
	// numa_next_scan (jiffies, 0 until the first); the next scan window
	// starts at numa_scan_offset; numa_scan_seq counts completed passes.
	unsigned long numa_next_scan;
	unsigned long numa_scan_offset;
	int numa_scan_seq;
	// The architecture's part: the local descriptor table.
	mm_context_t context;
	// User-space probes: the out-of-line page.
	struct uprobes_state uprobes_state;
};

// A page being filled piece by piece (a task's or a socket's send cache,
// a driver's receive cache): the cache holds one reference on the page.
struct page_frag {
	struct page *page;
	u32 offset;  // first free byte
	u32 size;    // bytes of the page (4,096 << order)
};

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }
