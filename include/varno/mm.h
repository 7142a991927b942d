// Page frames: from frame number to page descriptor and back, the zone and
// node of a page, and the boot set-up of the memory map.
#pragma once

#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/string.h>
#include <varno/types.h>
#include <asm/page.h>

struct pgd_t;
struct pud_t;
struct pmd_t;
struct pte_t;

// The virtual memory map: the descriptor of frame f is vmemmap[f].
#ifdef VARNO_HOST_TEST
extern "C" struct page *host_vmemmap;
#define vmemmap host_vmemmap
#else
#define VMEMMAP_BASE 0xffffea0000000000UL
#define vmemmap (reinterpret_cast<struct page *>(VMEMMAP_BASE))
#endif

static inline struct page *pfn_to_page(unsigned long pfn) { return vmemmap + pfn; }
static inline unsigned long page_to_pfn(const struct page *page)
{
	return static_cast<unsigned long>(page - vmemmap);
}

static inline struct page *nth_page(struct page *page, unsigned long n)
{
	return pfn_to_page(page_to_pfn(page) + n);
}

static inline phys_addr_t page_to_phys(const struct page *page)
{
	return static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT;
}

static inline unsigned long offset_in_page(const void *p)
{
	return reinterpret_cast<unsigned long>(p) & ~PAGE_MASK;
}

// The first page of the compound page that holds page (page itself when
// it is not a tail page): where references of its users are counted.
static inline struct page *compound_head(struct page *page)
{
	return PageTail(page) ? page->first_page : page;
}

// The order of a compound page, kept in its second page: read at the head,
// 0 for any other page (a single page or a tail).
static inline unsigned int compound_order(const struct page *page)
{
	return PageHead(page) ? static_cast<unsigned int>(reinterpret_cast<unsigned long>(page[1].lru.prev)) : 0;
}

// Every page has a direct mapping: there is no high memory.
static inline void *page_address(const struct page *page)
{
	return __va(page_to_phys(page));
}

static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}

static inline enum zone_type page_zonenum(const struct page *page)
{
	return static_cast<enum zone_type>((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
	return static_cast<int>((page->flags >> NODES_PGSHIFT) & NODES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
// Node and zone together: pages of different zone ids never merge.
static inline unsigned long page_zone_id(const struct page *page)
{
	return (page->flags >> ZONEID_PGOFF) & ZONEID_MASK;
}

static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags |= (node & NODES_MASK) << NODES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long node, unsigned long)
{
	set_page_zone(page, zone);
	set_page_node(page, node);
}

// The 17-bit last CPU/PID field used by NUMA balancing.
static inline int page_cpupid_last(const struct page *page)
{
	return static_cast<int>((page->flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}
static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

static inline void init_page_count(struct page *page) { atomic_set(&page->_count, 1); }
static inline void page_mapcount_reset(struct page *page) { page->_mapcount = -1; }
// A transparent huge page's tail keeps its pins in its map count until a
// split turns them into its references. The lockless pinning path adds to
// it without the compound lock the other writers take: every change of it
// is one atomic addition, so none is lost.
static inline void tail_pin_count_add(struct page *tail, int n)
{
	__atomic_add_fetch(&tail->_mapcount, n, __ATOMIC_RELAXED);
}
static inline int page_count(const struct page *page) { return atomic_read(&page->_count); }

#define get_pageblock_migratetype(page) \
	get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, (1UL << 3) - 1)

// Boot-time memory map set-up.
enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};

enum mminit_level {
	MMINIT_WARNING,
	MMINIT_VERIFY,
	MMINIT_TRACE,
};

// Large boot hash tables.
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002

extern "C" {
extern int mminit_loglevel;
extern unsigned long max_mapnr;

int page_cpupid_xchg_last(struct page *page, int cpupid);
void set_pageblock_migratetype(struct page *page, int migratetype);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size,
			      enum memmap_context context);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
void mem_init_print_info(const char *str);
// Boot memory goes to the page allocator; the start-up sections and the
// read-only data get their final treatment.
void mem_init(void);
void free_initmem(void);
void mark_rodata_ro(void);

// Returns reserved kernel memory to the allocator; pages freed. A poison
// of 0 to 255 fills the pages first.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void adjust_managed_page_count(struct page *page, long count);
bool is_free_buddy_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void show_free_areas(unsigned int filter);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			    int alloc_flags);
unsigned long nr_free_buffer_pages(void);
void setup_per_zone_wmarks(void);
int init_per_zone_wmark_min(void);
void zone_pcp_update(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
// Gives one reserved page to the allocator for good.
void free_reserved_page(struct page *page);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void mminit_verify_pageflags_layout(void);
void mminit_verify_zonelist(void);
void mminit_dprintk(enum mminit_level level, const char *prefix, const char *fmt, ...) __printf(3, 4);

// Backing of the virtual memory map.
struct page *sparse_mem_map_populate(unsigned long pnum, int nid);
void sparse_mem_maps_populate_node(struct page **map_map, unsigned long pnum_begin,
				   unsigned long pnum_end, unsigned long map_count, int nodeid);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
pgd_t *vmemmap_pgd_populate(unsigned long addr, int node);
pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node);
pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node);
pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node);
// The platform's mapping of the window (large pages where possible).
int vmemmap_populate(unsigned long start, unsigned long end, int node);
void vmemmap_free(unsigned long start, unsigned long end);
void vmemmap_populate_print_last(void);
}

// Flag bits of a mapping (vm_area_struct::vm_flags).
inline constexpr unsigned long VMA_NONE = 0x0;
inline constexpr unsigned long VMA_READ = 0x1;
inline constexpr unsigned long VMA_WRITE = 0x2;
inline constexpr unsigned long VMA_EXEC = 0x4;
inline constexpr unsigned long VMA_SHARED = 0x8;
inline constexpr unsigned long VMA_MAY_READ = 0x10;
inline constexpr unsigned long VMA_MAY_WRITE = 0x20;
inline constexpr unsigned long VMA_MAY_EXEC = 0x40;
inline constexpr unsigned long VMA_MAY_SHARE = 0x80;
inline constexpr unsigned long VMA_GROWS_DOWN = 0x100;
inline constexpr unsigned long VMA_PFN_MAP = 0x400;
inline constexpr unsigned long VMA_DENY_WRITE = 0x800;
inline constexpr unsigned long VMA_LOCKED = 0x2000;
inline constexpr unsigned long VMA_IO = 0x4000;
inline constexpr unsigned long VMA_SEQ_READ = 0x8000;
inline constexpr unsigned long VMA_RAND_READ = 0x10000;
inline constexpr unsigned long VMA_DONT_COPY = 0x20000;
inline constexpr unsigned long VMA_DONT_EXPAND = 0x40000;
inline constexpr unsigned long VMA_ACCOUNT = 0x100000;
inline constexpr unsigned long VMA_NO_RESERVE = 0x200000;
inline constexpr unsigned long VMA_HUGETLB = 0x400000;
inline constexpr unsigned long VMA_NONLINEAR = 0x800000;
inline constexpr unsigned long VMA_ARCH_1 = 0x1000000;
inline constexpr unsigned long VMA_DONT_DUMP = 0x4000000;
inline constexpr unsigned long VMA_SOFT_DIRTY = 0x8000000;
inline constexpr unsigned long VMA_MIXED_MAP = 0x10000000;
inline constexpr unsigned long VMA_HUGEPAGE = 0x20000000;
inline constexpr unsigned long VMA_NO_HUGEPAGE = 0x40000000;
inline constexpr unsigned long VMA_MERGEABLE = 0x80000000;
// Never merged, locked or grown.
inline constexpr unsigned long VMA_SPECIAL = VMA_IO | VMA_DONT_EXPAND | VMA_PFN_MAP | VMA_MIXED_MAP;
static_assert(VMA_SPECIAL == 0x10044400);
// On a grows-down mapping: the temporary stack built by program execution.
inline constexpr unsigned long VMA_STACK_SETUP = VMA_SEQ_READ | VMA_RAND_READ;
static_assert(VMA_STACK_SETUP == 0x18000);

// The user address limit of a 64-bit task.
inline constexpr unsigned long TASK_SIZE_MAX_64 = 0x7ffffffff000UL;

// Commit-accounting modes (vm.overcommit_memory).
inline constexpr int COMMIT_HEURISTIC = 0;
inline constexpr int COMMIT_ALWAYS = 1;
inline constexpr int COMMIT_STRICT = 2;

// The search request of unmapped_area and unmapped_area_topdown.
inline constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

static inline bool is_vma_temporary_stack(const struct vm_area_struct *vma)
{
	return (vma->vm_flags & VMA_GROWS_DOWN) && (vma->vm_flags & VMA_STACK_SETUP) == VMA_STACK_SETUP;
}

// Adds to an address space's own counter, which every reader sees at once
// (a task's faults on its own space gather theirs in the task's tally
// instead: add_mm_counter_fast).
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat.count[member]);
}
static inline long get_mm_counter(struct mm_struct *mm, int member)
{
	const long val = atomic_long_read(&mm->rss_stat.count[member]);
	return val < 0 ? 0 : val;
}
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES));
}

// A large boot hash table of list heads whose empty form is a null first
// pointer (hlist_head, hlist_bl_head): allocated and set empty in one
// fill rather than bucket by bucket (memset's word stores: the compiler's
// own expansion of a fill of unknown size stores byte by byte). Null when
// the table could not be had.
template <typename Head>
Head *alloc_empty_hash_table(const char *tablename, unsigned long numentries, int scale, int flags,
			     unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit = 0,
			     unsigned long high_limit = 0)
{
	static_assert(sizeof(Head) == sizeof(void *), "an empty head is one null pointer");
	auto *table = static_cast<Head *>(alloc_large_system_hash(tablename, sizeof(Head), numentries, scale, flags,
								  hash_shift, hash_mask, low_limit, high_limit));
	if (table)
		memset(static_cast<void *>(table), 0, sizeof(Head) << *hash_shift);
	return table;
}

struct file;
struct notifier_block;

extern "C" {
// The address space of the kernel itself, borrowed by kernel threads.
extern struct mm_struct init_mm;
extern pgprot_t protection_map[16];
extern unsigned long mmap_min_addr;
// The floor the administrator set; mmap_min_addr is never below 65536.
extern unsigned long dac_mmap_min_addr;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int sysctl_max_map_count;
// Per-CPU batch of the committed-memory counter: set from the processor
// count and the memory size at start-up and again as memory comes and goes.
extern int vm_committed_as_batch;
void mm_compute_batch(void);
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int sysctl_legacy_va_layout;

pgprot_t vm_get_page_prot(unsigned long vm_flags);

// The mapping tree (mm/mmap.cpp). Callers hold mmap_sem: shared for the
// lookups, exclusive for changes.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr,
					     unsigned long end_addr);
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
		   struct vm_area_struct **pprev, struct rb_node ***rb_link, struct rb_node **rb_parent);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent);
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     struct rb_node *rb_parent);
void __vma_link_file(struct vm_area_struct *vma);
void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev);
void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root);
void vma_gap_update(struct vm_area_struct *vma);
void unlink_file_vma(struct vm_area_struct *vma);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);

// The per-thread lookup cache.
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
void vmacache_invalidate(struct mm_struct *mm);
// Empties a task's cache: done whenever the task gets another address
// space (fork, exec), whose generation restarts.
void vmacache_flush(struct task_struct *tsk);

// Placing mappings.
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(struct mm_struct *mm);

// Creating mappings.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
int vma_wants_writenotify(struct vm_area_struct *vma);
int may_expand_vm(struct mm_struct *mm, unsigned long npages);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages);

// Merging and splitting.
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, unsigned long pgoff, struct mempolicy *policy);
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
	       struct vm_area_struct *insert);
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);

// Unmapping, heap, stack growth and exit.
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);

// The gate area (arch/x86/mm/init_64.cpp): the vsyscall page, a mapping
// outside every address space's mapping list that 64-bit programs see.
// get_gate_vma gives it, or null for no address space or a 32-bit one.
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
// For callers without an address space: any address in the page.
int in_gate_area_no_mm(unsigned long addr);
void exit_mmap(struct mm_struct *mm);

// Moving and resizing.
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
			       bool need_rmap_locks);

// Commit accounting.
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
unsigned long vm_memory_committed(void);
unsigned long vm_commit_limit(void);
void mmap_init(void);

// The cache of vm_area_struct records (made with the process caches).
extern struct kmem_cache *vm_area_cachep;
extern struct kmem_cache *mm_cachep;
}

struct task_struct;
extern "C" {
// Address-space lifetime (kernel/mm_lifetime.cpp).
struct mm_struct *mm_alloc(void);
void mm_init_owner(struct mm_struct *mm, struct task_struct *p);
// Drops a user; the last one tears the mappings down.
void mmput(struct mm_struct *mm);
// Drops a reference to the record; the last one frees it.
void mmdrop(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
// mm_struct.flags: bit set once prctl replaced the executable file.
inline constexpr unsigned int MMF_EXE_FILE_CHANGED = 18;
// mm_struct.flags: the core-dump filter, bits 2 to 8.
inline constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2;
inline constexpr unsigned int MMF_DUMP_FILTER_BITS = 7;
// The argument block of task, at most buflen bytes (its length).
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
// The id of the thread of task (of any thread of its group, with
// in_group) whose user stack pointer lies in vma, ends included; 0 when
// none (mm/util.cpp).
pid_t vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
// A copy of the current task's address space for the child tsk (fork
// without CLONE_VM); NULL when memory runs out.
struct mm_struct *dup_mm(struct task_struct *tsk);
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
void mm_update_next_owner(struct mm_struct *mm);

// The memory system calls of this file family.
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr);
}

// The page-offset interval a mapping covers in its object.
static inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *v)
{
	return v->vm_pgoff + vma_pages(v) - 1;
}

extern "C" {
// A file's interval tree of linear mappings (mm/interval_tree.cpp); the
// caller holds the mapping's i_mmap_mutex.
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long first,
						   unsigned long last);
// Take a mapping's chain records out of their anon_vma trees and put them
// back (around a change of its bounds); root anon_vma rwsem held.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);
}

#define vma_interval_tree_foreach(vma, root, start, last)                                  \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;                     \
	     vma = vma_interval_tree_iter_next(vma, start, last))

extern "C" {
// Pages held by the huge-page pools.
unsigned long hugetlb_total_pages(void);
// The end of user space for the current task (32-bit tasks have less).
unsigned long task_size_current(void);
// The end of tsk's user space, its 3 GiB limit read from personality.
unsigned long task_size_for(const struct task_struct *tsk, unsigned int personality);
// The memory manager's security hooks (the capability module's rules).
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
int security_mmap_addr(unsigned long addr);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
// Locking and population of ranges (mm/mlock.cpp).
int can_do_mlock(void);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking);
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		unsigned long end, unsigned long newflags);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
struct user_struct;
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
// The two files of a stacked-file mapping (mm/prfile.cpp).
void vma_do_file_update_time(struct vm_area_struct *vma, const char *func, int line);
struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *func, int line);
void vma_do_get_file(struct vm_area_struct *vma, const char *func, int line);
void vma_do_fput(struct vm_area_struct *vma, const char *func, int line);
// Owners of madvise's merge and huge-page advices.
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
int hugepage_madvise(struct vm_area_struct *vma, unsigned long *vm_flags, int advice);
// Flags of a memory-failure report: the caller already holds a page
// reference; the current task consumed the error; users are killed even
// for a clean page; a queued report is a soft offline.
inline constexpr int MF_COUNT_INCREASED = 1 << 0;
inline constexpr int MF_ACTION_REQUIRED = 1 << 1;
inline constexpr int MF_MUST_KILL = 1 << 2;
inline constexpr int MF_SOFT_OFFLINE = 1 << 3;
int memory_failure(unsigned long pfn, int trapno, int flags);
void memory_failure_queue(unsigned long pfn, int trapno, int flags);
int soft_offline_page(struct page *page, int flags);
int unpoison_memory(unsigned long pfn);
int hwpoison_filter(struct page *p);
void shake_page(struct page *p, int access);
extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;
// Frames marked poisoned since boot (a huge page counts all its frames).
extern atomic_long_t num_poisoned_pages;
// The poison filter (for test modules): hwpoison_filter leaves a page alone
// unless it is on the device, has the flags and is in the memory cgroup
// given; all ones (device numbers) or 0 (the others) take any page.
extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;
void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end);
// Residency of file pages for mincore (mm/mincore.cpp).
unsigned char mincore_page(struct address_space *mapping, unsigned long index);
void mincore_unmapped_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
			    unsigned char *vec);
// Nonlinear file mappings: the remap_pages slot of ordinary files.
int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
			     unsigned long pgoff);
}

static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}

// A special mapping: pages the kernel supplies itself.
struct vm_special_mapping {
	const char *name;
	struct page **pages; // null-terminated
};

extern "C" {
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *spec);
// Gives a shared anonymous mapping its memory object.
int shmem_zero_setup(struct vm_area_struct *vma);
}
