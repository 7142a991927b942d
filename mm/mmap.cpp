// Address spaces: the mapping tree and list, placing, creating, merging,
// splitting and removing mappings, the heap, stack growth, the tear-down
// of a whole address space, and commit accounting.
//
// Every mapping of an address space is held twice, in an address-ordered
// list and in a red-black tree whose nodes carry the largest free gap
// below a mapping in their subtree, so that free-range searches skip whole
// subtrees. Both, and every field of every mapping, are guarded by
// mmap_sem (exclusive for changes); stack growth is the one change made
// under a shared mmap_sem, serialised by page_table_lock.
//
// Lock order: mmap_sem -> i_mmap_mutex -> anon_vma root rwsem ->
// page_table_lock and the page-table locks.
#include "internal.h"
#include "vmacache.h"

#include <varno/audit.h>
#include <varno/uprobes.h>
#include <varno/scope_exit.h>
#include <varno/hugetlb.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filelock.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memory.h>
#include <varno/memory_hotplug.h>
#include <varno/mempolicy.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/mmu_gather.h>
#include <varno/mmu_notifier.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu_counter.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rbtree_augmented.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/perf_event.h>
#include <asm/mmu_context.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/personality.h>
#include <uapi/varno/resource.h>

extern "C" {
int sysctl_max_map_count = 65530;
int sysctl_overcommit_memory = COMMIT_HEURISTIC;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
// Pages committed to private writable memory.
struct percpu_counter vm_committed_as;
int vm_committed_as_batch = 32;
}

// Page-table protection by the read, write, execute and shared bits of
// vm_flags. Private writable mappings start read-only: the first write
// faults and copies.
constinit pgprot_t protection_map[16] = {
	__pgprot(0x120), __pgprot(0x8000000000000025UL), __pgprot(0x8000000000000025UL),
	__pgprot(0x8000000000000025UL), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25), __pgprot(0x25),
	__pgprot(0x120), __pgprot(0x8000000000000025UL), __pgprot(0x8000000000000027UL),
	__pgprot(0x8000000000000027UL), __pgprot(0x25), __pgprot(0x25), __pgprot(0x27), __pgprot(0x27),
};

extern "C" pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	return protection_map[vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC | VMA_SHARED)];
}
EXPORT_SYMBOL(vm_get_page_prot);

static unsigned long user_limit()
{
	return task_size_current();
}

static struct vm_area_struct *vma_entry(struct rb_node *rb)
{
	return rb_entry(rb, struct vm_area_struct, vm_rb);
}

// ---------------------------------------------------------------------
// The gap-augmented tree.

static unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
	unsigned long max = vma->vm_start;
	if (vma->vm_prev)
		max -= vma->vm_prev->vm_end;
	if (vma->vm_rb.rb_left) {
		const unsigned long gap = vma_entry(vma->vm_rb.rb_left)->rb_subtree_gap;
		if (gap > max)
			max = gap;
	}
	if (vma->vm_rb.rb_right) {
		const unsigned long gap = vma_entry(vma->vm_rb.rb_right)->rb_subtree_gap;
		if (gap > max)
			max = gap;
	}
	return max;
}

namespace {
struct GapTraits {
	using record = struct vm_area_struct;
	using value = unsigned long;
	static struct rb_node *node(record *v) { return &v->vm_rb; }
	static record *entry(struct rb_node *rb) { return vma_entry(rb); }
	static unsigned long &subtree(record *v) { return v->rb_subtree_gap; }
	static unsigned long compute(record *v) { return vma_compute_subtree_gap(v); }
};
using GapCallbacks = RbAugmentCallbacks<GapTraits>;
} // namespace

extern "C" void vma_gap_update(struct vm_area_struct *vma)
{
	GapCallbacks::propagate(&vma->vm_rb, nullptr);
}

static void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_insert_augmented(&vma->vm_rb, root, &GapCallbacks::ops);
}

extern "C" void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
	// Erasing does not touch the gap of the mapping that followed: the
	// callers fix it once the list is right.
	rb_erase_augmented(&vma->vm_rb, root, &GapCallbacks::ops);
}

// ---------------------------------------------------------------------
// Lookups.

extern "C" struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = vmacache_lookup(mm, addr);
	if (vma)
		return vma;
	struct rb_node *rb = mm->mm_rb.rb_node;
	while (rb) {
		struct vm_area_struct *tmp = vma_entry(rb);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb = rb->rb_left;
		} else {
			rb = rb->rb_right;
		}
	}
	if (vma)
		vmacache_store(addr, vma);
	return vma;
}
EXPORT_SYMBOL(find_vma);

extern "C" struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
						struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		// The highest mapping, if any.
		struct rb_node *rb = mm->mm_rb.rb_node;
		*pprev = nullptr;
		while (rb) {
			*pprev = vma_entry(rb);
			rb = rb->rb_right;
		}
	}
	return vma;
}

extern "C" struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr,
							unsigned long end_addr)
{
	struct vm_area_struct *vma = find_vma(mm, start_addr);
	if (vma && end_addr <= vma->vm_start)
		vma = nullptr;
	return vma;
}

extern "C" int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
			      struct vm_area_struct **pprev, struct rb_node ***rb_link,
			      struct rb_node **rb_parent)
{
	struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr;
	*pprev = nullptr;
	while (*link) {
		parent = *link;
		struct vm_area_struct *tmp = vma_entry(parent);
		if (tmp->vm_end > addr) {
			// Overlaps when it also starts below the end.
			if (tmp->vm_start < end)
				return -ENOMEM;
			link = &parent->rb_left;
		} else {
			*pprev = tmp;
			link = &parent->rb_right;
		}
	}
	*rb_parent = parent;
	*rb_link = link;
	return 0;
}

// ---------------------------------------------------------------------
// Linking and unlinking.

extern "C" void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
				struct rb_node *rb_parent)
{
	struct vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		next = rb_parent ? vma_entry(rb_parent) : nullptr;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

extern "C" void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
			      struct rb_node *rb_parent)
{
	// The successor's gap now ends at this mapping.
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vma->vm_end;
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	vma_gap_update(vma);
	vma_rb_insert(vma, &mm->mm_rb);
}

extern "C" void __vma_link_file(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	if (vma->vm_flags & VMA_DENY_WRITE)
		atomic_dec(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VMA_SHARED)
		atomic_inc(&mapping->i_mmap_writable);
	if (unlikely(vma->vm_flags & VMA_NONLINEAR))
		list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
	else
		vma_interval_tree_insert(vma, &mapping->i_mmap);
}

static void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file,
				      struct address_space *mapping)
{
	if (vma->vm_flags & VMA_DENY_WRITE)
		atomic_inc(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VMA_SHARED)
		mapping_unmap_writable(mapping);
	if (unlikely(vma->vm_flags & VMA_NONLINEAR))
		list_del_init(&vma->shared.nonlinear);
	else
		vma_interval_tree_remove(vma, &mapping->i_mmap);
}

extern "C" void unlink_file_vma(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	if (!file)
		return;
	struct address_space *mapping = file->f_mapping;
	MutexGuard guard(mapping->i_mmap_mutex);
	__remove_shared_vm_struct(vma, file, mapping);
}

static void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		       struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
}

extern "C" void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			 struct rb_node **rb_link, struct rb_node *rb_parent)
{
	auto link = [&] {
		__vma_link(mm, vma, prev, rb_link, rb_parent);
		__vma_link_file(vma);
	};
	if (vma->vm_file) {
		MutexGuard guard(vma->vm_file->f_mapping->i_mmap_mutex);
		link();
	} else {
		link();
	}
	mm->map_count++;
}

// Links a mapping whose range the caller knows to be free.
extern "C" void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	BUG_ON(find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent));
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

extern "C" void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	vma_rb_erase(vma, &mm->mm_rb);
	struct vm_area_struct *next = vma->vm_next;
	prev->vm_next = next;
	if (next)
		next->vm_prev = prev;
	vmacache_invalidate(mm);
}

// ---------------------------------------------------------------------
// Statistics and limits.

extern "C" void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
	mm->total_vm += pages;
	if (file) {
		mm->shared_vm += pages;
		if ((flags & (VMA_EXEC | VMA_WRITE)) == VMA_EXEC)
			mm->exec_vm += pages;
	} else if (flags & VMA_GROWS_DOWN) {
		mm->stack_vm += pages;
	}
}

extern "C" int may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
	const unsigned long limit = rlimit(RLIMIT_AS) >> PAGE_SHIFT;
	return mm->total_vm + npages <= limit;
}

// ---------------------------------------------------------------------
// Commit accounting.

extern "C" void vm_acct_memory(long pages)
{
	__percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch);
}

extern "C" void vm_unacct_memory(long pages)
{
	vm_acct_memory(-pages);
}

extern "C" unsigned long vm_memory_committed(void)
{
	return static_cast<unsigned long>(percpu_counter_read_positive(&vm_committed_as));
}
EXPORT_SYMBOL(vm_memory_committed);

extern "C" int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged first, so that racing charges see each other.
	vm_acct_memory(pages);

	if (sysctl_overcommit_memory == COMMIT_ALWAYS)
		return 0;

	if (sysctl_overcommit_memory == COMMIT_HEURISTIC) {
		unsigned long free = global_page_state(NR_FREE_PAGES);
		free += global_page_state(NR_FILE_PAGES);
		// Shared memory is counted in the file cache but cannot be
		// dropped.
		const unsigned long shmem = global_page_state(NR_SHMEM);
		free = free > shmem ? free - shmem : 0;
		free += get_nr_swap_pages();
		free += global_page_state(NR_SLAB_RECLAIMABLE);
		if (free <= totalreserve_pages)
			goto error;
		free -= totalreserve_pages;
		if (!cap_sys_admin)
			free -= sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10);
		if (static_cast<long>(free) > pages)
			return 0;
		goto error;
	}

	{
		long allowed = static_cast<long>(vm_commit_limit());
		if (!cap_sys_admin)
			allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			const unsigned long reserve = sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10);
			allowed -= static_cast<long>(min(mm->total_vm / 32, reserve));
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}
error:
	vm_unacct_memory(pages);
	return -ENOMEM;
}

static int security_vm_enough_memory(long pages)
{
	return security_vm_enough_memory_mm(current->mm, pages);
}

static unsigned long free_kbytes()
{
	return global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
}

static void init_user_reserve_value()
{
	sysctl_user_reserve_kbytes = min(free_kbytes() / 32, 1UL << 17);
}

static void init_admin_reserve_value()
{
	sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, 1UL << 13);
}

static int __init init_user_reserve(void)
{
	init_user_reserve_value();
	return 0;
}
subsys_initcall(init_user_reserve);

static int __init init_admin_reserve(void)
{
	init_admin_reserve_value();
	return 0;
}
subsys_initcall(init_admin_reserve);

// Memory came online or went offline: resize the reserves that follow
// the free memory. A reserve the administrator set to 0 or that sits at
// its cap is left alone when memory comes.
extern "C" int reserve_mem_notifier(struct notifier_block *, unsigned long action, void *)
{
	switch (action) {
	case MEM_ONLINE:
		if (sysctl_user_reserve_kbytes > 0 && sysctl_user_reserve_kbytes < (1UL << 17))
			init_user_reserve_value();
		if (sysctl_admin_reserve_kbytes > 0 && sysctl_admin_reserve_kbytes < (1UL << 13))
			init_admin_reserve_value();
		break;
	case MEM_OFFLINE: {
		const unsigned long free = free_kbytes();
		if (sysctl_user_reserve_kbytes > free) {
			init_user_reserve_value();
			pr_info("mmap: vm.user_reserve_kbytes reset to %lu\n", sysctl_user_reserve_kbytes);
		}
		if (sysctl_admin_reserve_kbytes > free) {
			init_admin_reserve_value();
			pr_info("mmap: vm.admin_reserve_kbytes reset to %lu\n", sysctl_admin_reserve_kbytes);
		}
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block reserve_mem_nb = {
	.notifier_call = reserve_mem_notifier,
};

static int __init init_reserve_notifier(void)
{
	if (register_memory_notifier(&reserve_mem_nb))
		pr_err("mmap: Failed registering memory add/remove notifier for admin reserve\n");
	return 0;
}
subsys_initcall(init_reserve_notifier);

extern "C" void __init mmap_init(void)
{
	const int ret = percpu_counter_init(&vm_committed_as, 0);
	BUG_ON(ret);
}

// ---------------------------------------------------------------------
// Placing mappings.

namespace {

// A free range between two mappings: from the end of the one below to the
// start of the one above.
struct Gap {
	unsigned long start;
	unsigned long end;
};

Gap gap_below(const struct vm_area_struct *vma)
{
	return {vma->vm_prev ? vma->vm_prev->vm_end : 0, vma->vm_start};
}

// What a search asks of a gap: its length with room to align, and the
// bounds a gap must reach into (its end at or above low_limit, its start
// at or below high_limit) to hold such a length inside the caller's range.
struct GapSearch {
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
};

bool gap_search(const struct vm_unmapped_area_info *info, GapSearch &search)
{
	search.length = info->length + info->align_mask;
	if (search.length < info->length || info->high_limit < search.length)
		return false;
	search.high_limit = info->high_limit - search.length;
	if (info->low_limit > search.high_limit)
		return false;
	search.low_limit = info->low_limit + search.length;
	return true;
}

// The first gap below a mapping that fits the search, walking the mappings
// up from the lowest or, TopDown, down from the highest. The tree keeps in
// each node the largest gap of its subtree, so subtrees with no fitting gap
// are passed over. The gap above the highest mapping is not looked at.
template <bool TopDown>
bool find_gap(struct mm_struct *mm, const GapSearch &search, Gap &found)
{
	// The walk's near side is the one it visits first.
	auto near_child = [](struct vm_area_struct *vma) {
		return TopDown ? vma->vm_rb.rb_right : vma->vm_rb.rb_left;
	};
	auto far_child = [](struct vm_area_struct *vma) {
		return TopDown ? vma->vm_rb.rb_left : vma->vm_rb.rb_right;
	};
	auto may_fit = [&](struct rb_node *child) {
		return child && vma_entry(child)->rb_subtree_gap >= search.length;
	};
	// Reaches into the range from the side the walk comes from.
	auto reaches = [&](const Gap &gap) {
		return TopDown ? gap.start <= search.high_limit : gap.end >= search.low_limit;
	};
	// Lies wholly past the range: so does every gap after it.
	auto past = [&](const Gap &gap) {
		return TopDown ? gap.end < search.low_limit : gap.start > search.high_limit;
	};

	if (!may_fit(mm->mm_rb.rb_node))
		return false;
	struct vm_area_struct *vma = vma_entry(mm->mm_rb.rb_node);
	for (;;) {
		// Go down the near side while a fitting gap may lie there.
		while (reaches(gap_below(vma)) && may_fit(near_child(vma)))
			vma = vma_entry(near_child(vma));
		for (;;) {
			const Gap gap = gap_below(vma);
			if (past(gap))
				return false;
			if (reaches(gap) && gap.end - gap.start >= search.length) {
				found = gap;
				return true;
			}
			if (may_fit(far_child(vma))) {
				vma = vma_entry(far_child(vma));
				break;
			}
			// Climb until the step up comes from a near child: that
			// parent is the next mapping in the walk's order.
			for (;;) {
				struct rb_node *prev = &vma->vm_rb;
				if (!rb_parent(prev))
					return false;
				vma = vma_entry(rb_parent(prev));
				if (prev == near_child(vma))
					break;
			}
		}
	}
}

} // namespace

// The lowest gap of at least info->length bytes (plus room to align) that
// starts at or above low_limit and ends at or below high_limit.
extern "C" unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
	GapSearch search;
	if (!gap_search(info, search))
		return -ENOMEM;
	Gap gap;
	if (!find_gap<false>(current->mm, search, gap)) {
		// Above the highest mapping, last.
		gap = {current->mm->highest_vm_end, ULONG_MAX};
		if (gap.start > search.high_limit)
			return -ENOMEM;
	}
	const unsigned long start = max(gap.start, info->low_limit);
	return start + ((info->align_offset - start) & info->align_mask);
}

// The highest such gap.
extern "C" unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
	GapSearch search;
	if (!gap_search(info, search))
		return -ENOMEM;
	// Above the highest mapping, first.
	Gap gap = {current->mm->highest_vm_end, info->high_limit};
	if (gap.start > search.high_limit && !find_gap<true>(current->mm, search, gap))
		return -ENOMEM;
	const unsigned long end = min(gap.end, info->high_limit) - info->length;
	return end - ((end - info->align_offset) & info->align_mask);
}

extern "C" unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	const unsigned long limit = user_limit();
	if (len > limit)
		return -ENOMEM;

	auto *policy = current->mm->get_unmapped_area;
	if (file && file->f_op && file->f_op->get_unmapped_area)
		policy = file->f_op->get_unmapped_area;
	addr = policy(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;

	if (addr > limit - len)
		return -ENOMEM;
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	const int error = security_mmap_addr(addr);
	return error ? static_cast<unsigned long>(error) : addr;
}
EXPORT_SYMBOL(get_unmapped_area);

// ---------------------------------------------------------------------
// Creating mappings.

static struct vm_area_struct *vm_area_alloc_zeroed()
{
	return static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
}

static void vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vm_area_cachep, vma);
}

extern "C" int vma_wants_writenotify(struct vm_area_struct *vma)
{
	const unsigned long vm_flags = vma->vm_flags;
	if ((vm_flags & (VMA_WRITE | VMA_SHARED)) != (VMA_WRITE | VMA_SHARED))
		return 0;
	if (vma->vm_ops && vma->vm_ops->page_mkwrite)
		return 1;
	// A driver chose its own protection.
	if (pgprot_val(vma->vm_page_prot) != pgprot_val(vm_get_page_prot(vm_flags)))
		return 0;
	if (vm_flags & VMA_PFN_MAP)
		return 0;
	// A backing device that accounts dirty pages must see the first write
	// to each page, so that the page is counted dirty when it becomes so.
	return vma->vm_file && vma->vm_file->f_mapping && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

// The pages of existing mappings inside [addr, end).
static unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
	struct vm_area_struct *vma = find_vma_intersection(mm, addr, end);
	if (!vma)
		return 0;
	unsigned long nr_pages = (min(end, vma->vm_end) - max(addr, vma->vm_start)) >> PAGE_SHIFT;
	for (vma = vma->vm_next; vma; vma = vma->vm_next) {
		if (vma->vm_start > end)
			break;
		nr_pages += (min(end, vma->vm_end) - vma->vm_start) >> PAGE_SHIFT;
	}
	return nr_pages;
}

static bool accountable_mapping(struct file *file, unsigned long vm_flags)
{
	if (file && is_file_hugepages(file))
		return false;
	return (vm_flags & (VMA_NO_RESERVE | VMA_SHARED | VMA_WRITE)) == VMA_WRITE;
}

extern "C" unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long vm_flags, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;

	// The address-space limit, counting the pages a fixed request
	// replaces.
	if (!may_expand_vm(mm, len >> PAGE_SHIFT)) {
		const unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
		if (!may_expand_vm(mm, (len >> PAGE_SHIFT) - nr_pages))
			return -ENOMEM;
	}

	// Clear the range.
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}

	if (accountable_mapping(file, vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory(static_cast<long>(charged)))
			return -ENOMEM;
		vm_flags |= VMA_ACCOUNT;
	}

	// The charge goes back on every failure, the file's own mmap operation
	// failing included.
	ScopeExit unaccount([&] {
		if (charged)
			vm_unacct_memory(static_cast<long>(charged));
	});
	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr);
	if (!vma) {
		vma = vm_area_alloc_zeroed();
		if (!vma)
			return static_cast<unsigned long>(-ENOMEM);
		ScopeExit free_vma([&] { vm_area_free(vma); });
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_flags = vm_flags;
		vma->vm_page_prot = vm_get_page_prot(vm_flags);
		vma->vm_pgoff = pgoff;
		INIT_LIST_HEAD(&vma->anon_vma_chain);

		// What a failure must undo of the file's set-up, newest first.
		bool denied_write = false, made_writable = false, mapped = false;
		ScopeExit undo_file([&] {
			if (mapped) {
				fput(vma->vm_file);
				vma->vm_file = nullptr;
				// Undo whatever the operation mapped.
				unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
			}
			if (made_writable)
				mapping_unmap_writable(file->f_mapping);
			if (denied_write)
				allow_write_access(file);
		});
		if (file) {
			if (vm_flags & VMA_DENY_WRITE) {
				int error = deny_write_access(file);
				if (error)
					return static_cast<unsigned long>(error);
				denied_write = true;
			}
			if (vm_flags & VMA_SHARED) {
				int error = mapping_map_writable(file->f_mapping);
				if (error)
					return static_cast<unsigned long>(error);
				made_writable = true;
			}
			vma->vm_file = get_file(file);
			mapped = true;
			int error = file->f_op->mmap(file, vma);
			if (error)
				return static_cast<unsigned long>(error);
			// The operation may move the start and change the flags.
			WARN_ON_ONCE(addr != vma->vm_start);
			addr = vma->vm_start;
			vm_flags = vma->vm_flags;
		} else if (vm_flags & VMA_SHARED) {
			int error = shmem_zero_setup(vma);
			if (error)
				return static_cast<unsigned long>(error);
		}
		undo_file.release();
		free_vma.release();

		if (vma_wants_writenotify(vma)) {
			const pgprot_t pprot = vma->vm_page_prot;
			// Shared writable pages start read-only so the first write is
			// seen; an uncached memory type chosen by the driver stays.
			vma->vm_page_prot = vm_get_page_prot(vm_flags & ~VMA_SHARED);
			if (pgprot_val(pprot) & _PAGE_PCD)
				vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
		}

		vma_link(mm, vma, prev, rb_link, rb_parent);
		// The linked mapping now holds the writable registration and the
		// write denial; drop the temporary ones.
		if (file) {
			if (vm_flags & VMA_SHARED)
				mapping_unmap_writable(file->f_mapping);
			if (vm_flags & VMA_DENY_WRITE)
				allow_write_access(file);
		}
		file = vma->vm_file;
	}
	unaccount.release();
	perf_event_mmap(vma);
	vm_stat_account(mm, vm_flags, file, static_cast<long>(len >> PAGE_SHIFT));
	// Breakpoints of user probes on the mapped part of the file.
	if (file)
		uprobe_mmap(vma);
	if (vm_flags & VMA_LOCKED) {
		if (!((vm_flags & VMA_SPECIAL) || (vma->vm_flags & VMA_HUGETLB) || vma == get_gate_vma(current->mm)))
			mm->locked_vm += len >> PAGE_SHIFT;
		else
			vma->vm_flags &= ~VMA_LOCKED;
	}
	vma->vm_flags |= VMA_SOFT_DIRTY;
	return addr;
}

static inline unsigned long calc_vm_prot_bits(unsigned long prot)
{
	return prot & (PROTF_READ | PROTF_WRITE | PROTF_EXEC);
}

static inline unsigned long calc_vm_flag_bits(unsigned long flags)
{
	static_assert(MAPF_GROWSDOWN == VMA_GROWS_DOWN && MAPF_DENYWRITE == VMA_DENY_WRITE &&
		      MAPF_LOCKED == VMA_LOCKED);
	return flags & (MAPF_GROWSDOWN | MAPF_DENYWRITE | MAPF_LOCKED);
}

static bool file_on_noexec_mount(struct file *file)
{
	return file->f_path.mnt->mnt_flags & MNT_NOEXEC;
}

extern "C" unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
				       unsigned long prot, unsigned long flags, unsigned long pgoff,
				       unsigned long *populate)
{
	struct mm_struct *mm = current->mm;
	*populate = 0;

	if ((prot & PROTF_READ) && (current->personality & READ_IMPLIES_EXEC))
		if (!(file && file_on_noexec_mount(file)))
			prot |= PROTF_EXEC;

	if (!len)
		return -EINVAL;

	if (!(flags & MAPF_FIXED)) {
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
		addr &= PAGE_MASK;
	}

	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;

	// The offset of the last page must not wrap.
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return -EOVERFLOW;

	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;

	unsigned long vm_flags = calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags |
				 VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;

	if ((flags & MAPF_LOCKED) && !can_do_mlock())
		return -EPERM;

	if (vm_flags & VMA_LOCKED) {
		const unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
		const unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (locked > lock_limit && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	if (file) {
		struct inode *inode = file_inode(file);
		switch (flags & MAPF_TYPE) {
		case MAPF_SHARED:
			if ((prot & PROTF_WRITE) && !(file->f_mode & FMODE_WRITE))
				return -EACCES;
			// An append-only file cannot be written through a mapping.
			if ((inode->i_flags & S_APPEND) && (file->f_mode & FMODE_WRITE))
				return -EACCES;
			if (locks_verify_locked(file))
				return -EAGAIN;
			vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VMA_MAY_WRITE | VMA_SHARED);
			[[fallthrough]];
		case MAPF_PRIVATE:
			if (!(file->f_mode & FMODE_READ))
				return -EACCES;
			if (file_on_noexec_mount(file)) {
				if (vm_flags & VMA_EXEC)
					return -EPERM;
				vm_flags &= ~VMA_MAY_EXEC;
			}
			if (!file->f_op || !file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VMA_GROWS_DOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (flags & MAPF_TYPE) {
		case MAPF_SHARED:
			if (vm_flags & VMA_GROWS_DOWN)
				return -EINVAL;
			pgoff = 0;
			vm_flags |= VMA_SHARED | VMA_MAY_SHARE;
			break;
		case MAPF_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}

	if (flags & MAPF_NORESERVE) {
		if (sysctl_overcommit_memory != COMMIT_STRICT)
			vm_flags |= VMA_NO_RESERVE;
		if (file && is_file_hugepages(file))
			vm_flags |= VMA_NO_RESERVE;
	}

	addr = mmap_region(file, addr, len, vm_flags, pgoff);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VMA_LOCKED) || (flags & (MAPF_POPULATE | MAPF_NONBLOCK)) == MAPF_POPULATE))
		*populate = len;
	return addr;
}

extern "C" unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
				       unsigned long prot, unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	unsigned long ret = static_cast<unsigned long>(security_mmap_file(file, prot, flag));
	if (!ret) {
		down_write(&mm->mmap_sem);
		ret = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate);
		up_write(&mm->mmap_sem);
		if (populate)
			mm_populate(ret, populate);
	}
	return ret;
}

extern "C" unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
				 unsigned long prot, unsigned long flag, unsigned long offset)
{
	if (unlikely(offset + PAGE_ALIGN(len) < offset))
		return -EINVAL;
	if (unlikely(offset & ~PAGE_MASK))
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}
EXPORT_SYMBOL(vm_mmap);

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	if (!(flags & MAPF_ANONYMOUS)) {
		audit_mmap_fd(static_cast<int>(fd), static_cast<int>(flags));
		file = fget(static_cast<unsigned int>(fd));
		if (!file)
			return -EBADF;
		const bool huge = is_file_hugepages(file);
		if (huge)
			len = ALIGN(len, huge_page_size(hstate_file(file)));
		if ((flags & MAPF_HUGETLB) && !huge) {
			fput(file);
			return -EINVAL;
		}
	} else if (flags & MAPF_HUGETLB) {
		const unsigned int size_log = (flags >> MAPF_HUGE_SHIFT) & MAPF_HUGE_MASK;
		struct hstate *hs = size_log ? size_to_hstate(1UL << size_log) : default_hstate();
		if (!hs || !hugetlb_max_hstate)
			return -EINVAL;
		if (len > ~0UL - huge_page_size(hs))
			return -ENOMEM;
		len = ALIGN(len, huge_page_size(hs));
		struct user_struct *user = nullptr;
		// The file reserves nothing: the mapping reserves its own range.
		file = hugetlb_file_setup("anon_hugepage", len, VMA_NO_RESERVE, &user, HUGETLB_ANONHUGE_INODE,
					  static_cast<int>(size_log));
		if (IS_ERR(file))
			return PTR_ERR(file);
	}
	flags &= ~(MAPF_EXECUTABLE | MAPF_DENYWRITE);
	const unsigned long ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return static_cast<long>(ret);
}

extern "C" int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;

	// Anonymous mappings get the offset of a fresh private mapping, so
	// that they can merge.
	if (!vma->vm_file) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VMA_ACCOUNT) && security_vm_enough_memory_mm(mm, static_cast<long>(vma_pages(vma))))
		return -ENOMEM;
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

// Special mappings: pages the kernel supplies itself.
static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf);

static void special_mapping_close(struct vm_area_struct *)
{
}

static const char *special_mapping_name(struct vm_area_struct *vma)
{
	return static_cast<struct vm_special_mapping *>(vma->vm_private_data)->name;
}

static const struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

static const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page **pages;
	if (vma->vm_ops == &legacy_special_mapping_vmops)
		pages = static_cast<struct page **>(vma->vm_private_data);
	else
		pages = static_cast<struct vm_special_mapping *>(vma->vm_private_data)->pages;

	unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
	for (; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return FR_SIGBUS;
}

static struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
							unsigned long len, unsigned long vm_flags,
							const struct vm_operations_struct *ops, void *priv)
{
	struct vm_area_struct *vma = vm_area_alloc_zeroed();
	if (!vma)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VMA_DONT_EXPAND | VMA_SOFT_DIRTY;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;
	const int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return static_cast<struct vm_area_struct *>(ERR_PTR(ret));
	}
	mm->total_vm += len >> PAGE_SHIFT;
	perf_event_mmap(vma);
	return vma;
}

extern "C" struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
							   unsigned long len, unsigned long vm_flags,
							   const struct vm_special_mapping *spec)
{
	return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
					 const_cast<struct vm_special_mapping *>(spec));
}

extern "C" int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
				       unsigned long vm_flags, struct page **pages)
{
	struct vm_area_struct *vma =
		__install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
	return static_cast<int>(PTR_ERR_OR_ZERO(vma));
}

// ---------------------------------------------------------------------
// Merging and splitting.

// What moving vma's end to `end` does to the mapping after it: vma
// swallows next (remove_next 1, or 2 when `end` reaches into the one after
// it; a second pass, `again`, swallows that one too, and `end` becomes
// next's end), or adjust_next pages change hands between them (taken
// from next when positive, given to it when negative), or nothing.
static int plan_neighbour_change(struct vm_area_struct *vma, struct vm_area_struct *next, bool again,
				 unsigned long &end, int &remove_next, long &adjust_next)
{
	struct vm_area_struct *exporter = nullptr;
	struct vm_area_struct *importer = nullptr;
	if (again || end >= next->vm_end) {
		remove_next = 1 + (end > next->vm_end);
		end = next->vm_end;
		exporter = next;
		importer = vma;
	} else if (end > next->vm_start) {
		adjust_next = static_cast<long>((end - next->vm_start) >> PAGE_SHIFT);
		exporter = next;
		importer = vma;
	} else if (end < vma->vm_end) {
		adjust_next = -static_cast<long>((vma->vm_end - end) >> PAGE_SHIFT);
		exporter = vma;
		importer = next;
	}
	// Pages that change hands must stay reachable from the importer's
	// anon_vma chain. The importer takes the exporter's anon_vma before
	// the clone, so that the clone counts it as the one the importer uses
	// (and picks no other); a failed clone leaves the importer without one.
	if (exporter && exporter->anon_vma && !importer->anon_vma) {
		importer->anon_vma = exporter->anon_vma;
		if (anon_vma_clone(importer, exporter))
			return -ENOMEM;
	}
	return 0;
}

// The cut and removed mappings leave their file and anon_vma trees only
// while both locks are held, and are linked into the file before their
// bounds change, so reverse-map walks (which do not take mmap_sem) always
// find every mapping of a page.
extern "C" int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
			  struct vm_area_struct *insert)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma->vm_next;
	struct file *file = vma->vm_file;
	bool again = false;

	for (;;) {
		struct address_space *mapping = nullptr;
		struct rb_root *root = nullptr;
		struct anon_vma *anon_vma = nullptr;
		bool start_changed = false, end_changed = false;
		long adjust_next = 0;
		int remove_next = 0;

		if (next && !insert) {
			if (int err = plan_neighbour_change(vma, next, again, end, remove_next, adjust_next))
				return err;
		}

		MutexGuard i_mmap(defer_lock);
		if (file) {
			mapping = file->f_mapping;
			if (!(vma->vm_flags & VMA_NONLINEAR)) {
				root = &mapping->i_mmap;
				// The old ranges go; the probes of the new ones are
				// installed once the bounds have settled.
				uprobe_munmap(vma, vma->vm_start, vma->vm_end);
				if (adjust_next)
					uprobe_munmap(next, next->vm_start, next->vm_end);
			}
			i_mmap.lock(mapping->i_mmap_mutex);
			if (insert)
				__vma_link_file(insert);
		}

		// Huge pages the new bounds would cut are split first.
		vma_adjust_trans_huge(vma, start, end, adjust_next);

		anon_vma = vma->anon_vma;
		if (!anon_vma && adjust_next)
			anon_vma = next->anon_vma;
		if (anon_vma) {
			anon_vma_lock_write(anon_vma);
			anon_vma_interval_tree_pre_update_vma(vma);
			if (adjust_next)
				anon_vma_interval_tree_pre_update_vma(next);
		}

		if (root) {
			vma_interval_tree_remove(vma, root);
			if (adjust_next)
				vma_interval_tree_remove(next, root);
		}

		if (start != vma->vm_start) {
			vma->vm_start = start;
			start_changed = true;
		}
		if (end != vma->vm_end) {
			vma->vm_end = end;
			end_changed = true;
		}
		vma->vm_pgoff = pgoff;
		if (adjust_next) {
			next->vm_start += static_cast<unsigned long>(adjust_next) << PAGE_SHIFT;
			next->vm_pgoff += static_cast<unsigned long>(adjust_next);
		}

		if (root) {
			if (adjust_next)
				vma_interval_tree_insert(next, root);
			vma_interval_tree_insert(vma, root);
		}

		if (remove_next) {
			__vma_unlink(mm, next, vma);
			if (file)
				__remove_shared_vm_struct(next, file, mapping);
		} else if (insert) {
			// The split-off piece may lie above or below vma.
			__insert_vm_struct(mm, insert);
		} else {
			if (start_changed)
				vma_gap_update(vma);
			if (end_changed) {
				if (!next)
					mm->highest_vm_end = end;
				else if (!adjust_next)
					vma_gap_update(next);
			}
		}

		if (anon_vma) {
			anon_vma_interval_tree_post_update_vma(vma);
			if (adjust_next)
				anon_vma_interval_tree_post_update_vma(next);
			anon_vma_unlock_write(anon_vma);
		}
		if (i_mmap.owns_lock())
			i_mmap.unlock();
		if (root) {
			uprobe_mmap(vma);
			if (adjust_next)
				uprobe_mmap(next);
		}

		if (!remove_next) {
			if (insert && file)
				uprobe_mmap(insert);
			return 0;
		}

		if (file) {
			uprobe_munmap(next, next->vm_start, next->vm_end);
			fput(file);
		}
		if (next->anon_vma)
			unlink_anon_vmas(next);
		mm->map_count--;
		mpol_put(next->vm_policy);
		vm_area_free(next);
		next = vma->vm_next;
		if (remove_next == 2) {
			again = true;
			continue;
		}
		if (next)
			vma_gap_update(next);
		else
			mm->highest_vm_end = end;
		return 0;
	}
}

// Same flags (soft-dirty aside), same file, and no close operation.
static bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
	if ((vma->vm_flags ^ vm_flags) & ~VMA_SOFT_DIRTY)
		return false;
	if (vma->vm_file != file)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	return true;
}

static bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
				  struct vm_area_struct *vma)
{
	// A mapping that shares its anon_vma with forked copies cannot take
	// in pages of another.
	if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
		return true;
	return anon_vma1 == anon_vma2;
}

static bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

static bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
				struct file *file, unsigned long vm_pgoff)
{
	return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

extern "C" struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
					    unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
					    struct file *file, unsigned long pgoff, struct mempolicy *policy)
{
	const unsigned long pglen = (end - addr) >> PAGE_SHIFT;

	if (vm_flags & VMA_SPECIAL)
		return nullptr;

	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct vm_area_struct *area = next;
	if (next && next->vm_end == end)
		next = next->vm_next;

	// Can it merge with the predecessor?
	if (prev && prev->vm_end == addr && mpol_equal(prev->vm_policy, policy) &&
	    can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
		int err;
		// And with the successor too?
		if (next && end == next->vm_start && mpol_equal(policy, next->vm_policy) &&
		    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
			err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
		else
			err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
		if (err)
			return nullptr;
		khugepaged_enter_vma_merge(prev, vm_flags);
		return prev;
	}

	// Can it merge with the successor?
	if (next && end == next->vm_start && mpol_equal(policy, next->vm_policy) &&
	    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
		int err;
		if (prev && addr < prev->vm_end)
			err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
		else
			err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
		if (err)
			return nullptr;
		khugepaged_enter_vma_merge(area, vm_flags);
		return area;
	}
	return nullptr;
}

extern "C" int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	(void)mm;
	// Huge-page mappings are cut only at huge-page boundaries.
	if (is_vm_hugetlb_page(vma) && (addr & ~huge_page_mask(hstate_vma(vma))))
		return -EINVAL;

	struct vm_area_struct *new_vma = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
	if (!new_vma)
		return -ENOMEM;
	*new_vma = *vma;
	INIT_LIST_HEAD(&new_vma->anon_vma_chain);

	if (new_below) {
		new_vma->vm_end = addr;
	} else {
		new_vma->vm_start = addr;
		new_vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}

	// Each step's undo, run newest first when a later step fails.
	ScopeExit free_vma([&] { vm_area_free(new_vma); });
	if (const int err = vma_dup_policy(vma, new_vma))
		return err;
	ScopeExit put_policy([&] { mpol_put(new_vma->vm_policy); });
	if (const int err = anon_vma_clone(new_vma, vma))
		return err;
	ScopeExit unlink_anon([&] { unlink_anon_vmas(new_vma); });
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	ScopeExit close_new([&] {
		if (new_vma->vm_ops && new_vma->vm_ops->close)
			new_vma->vm_ops->close(new_vma);
		if (new_vma->vm_file)
			fput(new_vma->vm_file);
	});

	const int err = new_below ? vma_adjust(vma, addr, vma->vm_end,
					       vma->vm_pgoff + ((addr - new_vma->vm_start) >> PAGE_SHIFT), new_vma)
				  : vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, new_vma);
	if (err)
		return err;
	close_new.release();
	unlink_anon.release();
	put_policy.release();
	free_vma.release();
	return 0;
}

extern "C" int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

// ---------------------------------------------------------------------
// Unmapping.

extern "C" struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;
	might_sleep();
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	mpol_put(vma->vm_policy);
	vm_area_free(vma);
	return next;
}

// Frees the pages and page tables of a detached run of mappings; prev and
// its successor bound the page tables that may go.
extern "C" void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
			     unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	const unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

// Takes [vma, first mapping at or above end) out of the tree and list; the
// run stays linked through vm_next, ending in null.
static void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
				       struct vm_area_struct *prev, unsigned long end)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;

	vma->vm_prev = nullptr;
	do {
		vma_rb_erase(vma, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? prev->vm_end : 0;
	}
	tail_vma->vm_next = nullptr;

	// The detached mappings are freed soon: no cache may keep them.
	vmacache_invalidate(mm);
}

static void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long nr_accounted = 0;

	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	do {
		const long nrpages = static_cast<long>(vma_pages(vma));
		if (vma->vm_flags & VMA_ACCOUNT)
			nr_accounted += static_cast<unsigned long>(nrpages);
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory(static_cast<long>(nr_accounted));
}

extern "C" int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
	const unsigned long limit = user_limit();
	if ((start & ~PAGE_MASK) || start > limit || len > limit - start)
		return -EINVAL;

	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;

	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		return 0;
	struct vm_area_struct *prev = vma->vm_prev;
	const unsigned long end = start + len;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		// Cutting one mapping in three needs room for one more.
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		const int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}

	struct vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		const int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VMA_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
			}
		}
	}

	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

extern "C" int vm_munmap(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	const int ret = do_munmap(mm, start, len);
	up_write(&mm->mmap_sem);
	return ret;
}
EXPORT_SYMBOL(vm_munmap);

extern "C" long sys_munmap(unsigned long addr, size_t len)
{
	profile_munmap(addr);
	return vm_munmap(addr, len);
}

// ---------------------------------------------------------------------
// The heap.

extern "C" unsigned long do_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;

	len = PAGE_ALIGN(len);
	if (!len)
		return addr;

	unsigned long flags = VMA_READ | VMA_WRITE | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC | VMA_ACCOUNT |
			      mm->def_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VMA_EXEC;

	const unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAPF_FIXED);
	if (error & ~PAGE_MASK)
		return error;

	if (mm->def_flags & VMA_LOCKED) {
		const unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
		const unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (locked > lock_limit && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}

	if (!may_expand_vm(mm, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory(static_cast<long>(len >> PAGE_SHIFT)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT, nullptr);
	if (!vma) {
		vma = vm_area_alloc_zeroed();
		if (!vma) {
			vm_unacct_memory(static_cast<long>(len >> PAGE_SHIFT));
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&vma->anon_vma_chain);
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = addr >> PAGE_SHIFT;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	perf_event_mmap(vma);
	mm->total_vm += len >> PAGE_SHIFT;
	if (flags & VMA_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	vma->vm_flags |= VMA_SOFT_DIRTY;
	return addr;
}

extern "C" unsigned long vm_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	const unsigned long ret = do_brk(addr, len);
	const bool populate = (mm->def_flags & VMA_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(addr, len);
	return ret;
}
EXPORT_SYMBOL(vm_brk);

// Never fails with an error: the result is the break now in force.
extern "C" long sys_brk(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	unsigned long retval;
	bool populate = false;
	unsigned long newbrk, oldbrk;

	down_write(&mm->mmap_sem);
	if (brk < mm->start_brk)
		goto out;

	{
		const unsigned long rlim = rlimit(RLIMIT_DATA);
		if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
			goto out;
	}

	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk)
		goto set_brk;

	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}

	// One free page must stay between the heap and the next mapping.
	if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SIZE))
		goto out;
	if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
		goto out;

set_brk:
	mm->brk = brk;
	populate = newbrk > oldbrk && (mm->def_flags & VMA_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return static_cast<long>(brk);

out:
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return static_cast<long>(retval);
}

// ---------------------------------------------------------------------
// Stack growth, with mmap_sem held at least shared.

// Whether the stack may grow by grow pages to size bytes.
static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;

	if (!may_expand_vm(mm, grow))
		return -ENOMEM;

	// The guard page is not counted.
	const unsigned long actual_size = (vma->vm_flags & VMA_GROWS_DOWN) ? size - PAGE_SIZE : size;
	if (actual_size > rlimit(RLIMIT_STACK))
		return -ENOMEM;

	if (vma->vm_flags & VMA_LOCKED) {
		const unsigned long locked = mm->locked_vm + grow;
		const unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
		if (locked > limit && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}

	if (security_vm_enough_memory_mm(mm, static_cast<long>(grow)))
		return -ENOMEM;

	if (vma->vm_flags & VMA_LOCKED)
		mm->locked_vm += grow;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, static_cast<long>(grow));
	return 0;
}

extern "C" int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	// The anon_vma lock orders growths of stacks that share it.
	if (unlikely(anon_vma_prepare(vma)))
		return -ENOMEM;

	address &= PAGE_MASK;
	int error = security_mmap_addr(address);
	if (error)
		return error;

	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		const unsigned long size = vma->vm_end - address;
		const unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				struct mm_struct *mm = vma->vm_mm;
				{
					// Growing stacks hold mmap_sem only shared: the
					// start and the gaps change under page_table_lock.
					SpinLockGuard guard(mm->page_table_lock);
					anon_vma_interval_tree_pre_update_vma(vma);
					vma->vm_start = address;
					vma->vm_pgoff -= grow;
					anon_vma_interval_tree_post_update_vma(vma);
					vma_gap_update(vma);
				}
				perf_event_mmap(vma);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	khugepaged_enter_vma_merge(vma, vma->vm_flags);
	return error;
}

extern "C" int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	// A stack never grows into the mapping right below it.
	struct vm_area_struct *prev = vma->vm_prev;
	if (prev && prev->vm_end == address && !(prev->vm_flags & VMA_GROWS_DOWN))
		return -ENOMEM;
	return expand_downwards(vma, address);
}

extern "C" struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VMA_GROWS_DOWN))
		return nullptr;
	const unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	// The caller holds mmap_sem: the new part is faulted in and locked
	// here, without the population loop that takes mmap_sem itself.
	if (vma->vm_flags & VMA_LOCKED)
		(void)__mlock_vma_pages_range(vma, addr, start, nullptr);
	return vma;
}

// ---------------------------------------------------------------------
// Tearing a whole address space down, when its last user has gone.

extern "C" void exit_mmap(struct mm_struct *mm)
{
	struct vm_area_struct *vma;

	mmu_notifier_release(mm);
	if (mm->locked_vm) {
		for (vma = mm->mmap; vma; vma = vma->vm_next)
			if (vma->vm_flags & VMA_LOCKED)
				munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
	}
	arch_exit_mmap(mm);

	vma = mm->mmap;
	// Possible after a fork that ran out of memory.
	if (!vma)
		return;

	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, 0, ~0UL);
	unmap_vmas(&tlb, vma, 0, ~0UL);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0UL);

	unsigned long nr_accounted = 0;
	while (vma) {
		if (vma->vm_flags & VMA_ACCOUNT)
			nr_accounted += vma_pages(vma);
		vma = remove_vma(vma);
	}
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	mm->highest_vm_end = 0;
	vm_unacct_memory(static_cast<long>(nr_accounted));

	WARN_ON(atomic_long_read(&mm->nr_ptes) != 0);
}
