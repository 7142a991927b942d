// Stand-ins for the services the mapping code uses: one pretend task with
// a fake address space, locks that are never contended, page tables that
// are never filled, and counters the tests read and set.
#include "mmap_support.h"

#include <cstdlib>
#include <cstring>

#include "mmap_kernel.h"

namespace mmap_host {
int unmap_calls, free_pgtables_calls, fput_calls;
struct vm_area_struct *collapse_told;
int fail_anon_vma_clone;
bool cap_sys_admin_granted = false;
unsigned long task_limit = 0x7ffffffff000UL;
} // namespace mmap_host

using namespace mmap_host;

namespace {
struct signal_struct test_signal;
struct task_struct test_task;

struct task_struct *make_task()
{
	for (auto &r : test_signal.rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	test_signal.rlim[RLIMIT_STACK].rlim_cur = 8UL << 20;
	test_task.signal = &test_signal;
	std::strcpy(test_task.comm, "mmaptest");
	return &test_task;
}
} // namespace

struct task_struct *current_task = make_task();

extern "C" {
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long totalram_pages;
unsigned long totalreserve_pages;
atomic_long_t nr_swap_pages;
long total_swap_pages;
struct kmem_cache *vm_area_cachep;
struct task_struct init_task;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;

// No mapping of these fixtures holds a memory policy: every vm_policy is
// null, so two policies are equal only as the same null pointer.
void __mpol_put(struct mempolicy *) {}
// No performance event wants mapping records here.
void perf_event_mmap(struct vm_area_struct *) {}
// No user probe is registered here.
int uprobe_mmap(struct vm_area_struct *) { return 0; }
void uprobe_munmap(struct vm_area_struct *, unsigned long, unsigned long) {}
// The fake address spaces have no gate area.
struct vm_area_struct *get_gate_vma(struct mm_struct *) { return nullptr; }
bool __mpol_equal(const struct mempolicy *, const struct mempolicy *) { return false; }
int vma_dup_policy(struct vm_area_struct *src, struct vm_area_struct *dst)
{
	dst->vm_policy = src->vm_policy;
	return 0;
}

// No page of these fixtures is a transparent huge page: nothing to split
// when bounds move.
void __vma_adjust_trans_huge(struct vm_area_struct *, unsigned long, unsigned long, long) {}
int khugepaged_enter_vma_merge(struct vm_area_struct *vma, unsigned long)
{
	collapse_told = vma;
	return 0;
}

// The locks are never contended on the one pretend processor.
void down_read(struct rw_semaphore *) {}
void up_read(struct rw_semaphore *) {}
void down_write(struct rw_semaphore *) {}
void up_write(struct rw_semaphore *) {}
void mutex_lock(struct mutex *) {}
void mutex_unlock(struct mutex *) {}
void _raw_spin_lock(raw_spinlock_t *) {}
void _raw_spin_unlock(raw_spinlock_t *) {}
void __might_sleep(const char *, int, int) {}
// Nobody follows unmapping here.
void profile_munmap(unsigned long) {}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *)
{
	fbc->count = amount;
	return 0;
}
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32)
{
	fbc->count += amount;
}

bool capable(int) { return cap_sys_admin_granted; }
bool has_capability_noaudit(struct task_struct *, int) { return cap_sys_admin_granted; }

// The memory hooks with the capability rules, the one pretend capability
// standing for both system administration and raw I/O.
unsigned long mmap_min_addr = 65536;
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, cap_sys_admin_granted ? 1 : 0);
}
int security_mmap_addr(unsigned long addr)
{
	return addr < mmap_min_addr && !cap_sys_admin_granted ? -EPERM : 0;
}
int security_mmap_file(struct file *, unsigned long, unsigned long) { return 0; }

int register_memory_notifier(struct notifier_block *) { return 0; }

unsigned long vm_commit_limit(void)
{
	unsigned long allowed = sysctl_overcommit_kbytes ? sysctl_overcommit_kbytes >> 2
							  : totalram_pages * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
	return allowed + static_cast<unsigned long>(total_swap_pages);
}

unsigned long task_size_current(void) { return task_limit; }
int shmem_zero_setup(struct vm_area_struct *) { return -ENODEV; }
int __mm_populate(unsigned long, unsigned long, int) { return 0; }
// The page tables stay empty: a locked range counts as faulted in whole.
long __mlock_vma_pages_range(struct vm_area_struct *, unsigned long start, unsigned long end, int *)
{
	return static_cast<long>((end - start) >> PAGE_SHIFT);
}
// Bare metal: the paravirtual exit hook does nothing.
static void no_exit_mmap(struct mm_struct *) {}
struct pv_mmu_ops pv_mmu_ops = {.exit_mmap = no_exit_mmap};
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long, unsigned long)
{
	vma->vm_flags &= ~VMA_LOCKED;
}
int can_do_mlock(void) { return 1; }
// No file in these tests is under mandatory locking.
int locks_mandatory_locked(struct file *) { return 0; }
unsigned long hugetlb_total_pages(void) { return 0; }
// No huge-page pool and no huge-page file exist here.
struct hstate hstates[HUGE_MAX_HSTATE];
unsigned int hugetlb_max_hstate;
unsigned int default_hstate_idx;
bool is_file_hugepages(struct file *) { return false; }
struct hstate *size_to_hstate(unsigned long) { return nullptr; }
struct hstate *hstate_file(struct file *) { return &hstates[0]; }
struct file *hugetlb_file_setup(const char *, size_t, unsigned long, struct user_struct **, int, int)
{
	return ERR_PTR<struct file>(-ENOSYS);
}
void lru_add_drain(void) {}
void __mmu_notifier_release(struct mm_struct *) {}

// anon_vmas: a mapping is attached by one chain record naming the anon_vma
// pointer the test planted, enough for the merge rules.
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	if (fail_anon_vma_clone)
		return -ENOMEM;
	(void)dst;
	(void)src;
	return 0;
}
int anon_vma_prepare(struct vm_area_struct *vma)
{
	static struct anon_vma av;
	av.root = &av;
	if (!vma->anon_vma)
		vma->anon_vma = &av;
	return 0;
}
int anon_vma_fork(struct vm_area_struct *, struct vm_area_struct *) { return 0; }
void unlink_anon_vmas(struct vm_area_struct *vma)
{
	vma->anon_vma = nullptr;
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->start = start;
	tlb->end = end;
}
void tlb_finish_mmu(struct mmu_gather *, unsigned long, unsigned long) {}
void unmap_vmas(struct mmu_gather *, struct vm_area_struct *, unsigned long, unsigned long)
{
	unmap_calls++;
}
void free_pgtables(struct mmu_gather *, struct vm_area_struct *, unsigned long, unsigned long)
{
	free_pgtables_calls++;
}

void fput(struct file *file)
{
	fput_calls++;
	atomic_long_dec(&file->f_count);
}
struct file *fget(unsigned int) { return nullptr; }
// No task here is audited.
int audit_dummy_context(void) { return 1; }
void __audit_mmap_fd(int, int) {}
int mapping_map_writable(struct address_space *mapping)
{
	atomic_inc(&mapping->i_mmap_writable);
	return 0;
}
int deny_write_access(struct file *file)
{
	atomic_dec(&file->f_inode->i_writecount);
	return 0;
}
}

namespace mmap_host {
struct mm_struct *new_mm()
{
	if (!vm_area_cachep)
		vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
						   alignof(struct vm_area_struct), 0, nullptr);
	auto *mm = static_cast<struct mm_struct *>(std::calloc(1, sizeof(struct mm_struct)));
	mm->mm_rb = RB_ROOT;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	mm->get_unmapped_area = arch_get_unmapped_area_host;
	current_task->mm = mm;
	vmacache_flush(current_task);
	current_task->vmacache_seqnum = 0;
	return mm;
}

void free_mm(struct mm_struct *mm)
{
	exit_mmap(mm);
	if (current_task->mm == mm)
		current_task->mm = nullptr;
	std::free(mm);
}

// A plain bottom-up policy over the whole space, for mmap in tests.
unsigned long arch_get_unmapped_area_host(struct file *, unsigned long addr, unsigned long len, unsigned long,
					  unsigned long flags)
{
	if (flags & 0x10)
		return addr;
	if (addr && addr + len <= task_limit && !find_vma_intersection(current_task->mm, addr, addr + len))
		return addr;
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = 0x10000;
	info.high_limit = task_limit;
	return unmapped_area(&info);
}

void reset()
{
	unmap_calls = free_pgtables_calls = fput_calls = 0;
	collapse_told = nullptr;
	fail_anon_vma_clone = 0;
	cap_sys_admin_granted = false;
	task_limit = 0x7ffffffff000UL;
}
} // namespace mmap_host
