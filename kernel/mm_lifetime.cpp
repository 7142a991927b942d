// The life cycle of an address space: creation, duplication at fork, the
// two reference counts and what their last drop does, the owner task, the
// executable file, and what a task does as it lets go of its memory.
//
// mm_users counts the tasks (and temporary users) of the mappings; all of
// them together hold one mm_count reference on the record. The mappings
// go when mm_users falls to 0, the record when mm_count does.
#include <varno/uprobes.h>
#include <varno/aio.h>
#include <varno/scope_exit.h>
#include <varno/hugetlb.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/futex.h>
#include <varno/init.h>
#include <varno/ksm.h>
#include <varno/sprintf.h>
#include <varno/memory.h>
#include <varno/mmu_notifier.h>
#include <varno/mempolicy.h>
#include <varno/huge_mm.h>
#include <varno/mm.h>
#include <varno/binfmts.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/rwsem.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>

// The dumpable and core-dump filter bits a new address space inherits.
inline constexpr unsigned long MMF_INIT_MASK = 0x1ff;
// The core-dump filter bits within the flags word.
inline constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x1fc;
// Address spaces registered with huge-page collapse.
inline constexpr unsigned long MMF_VM_HUGEPAGE = 17;
// def_flags bits a child inherits.
inline constexpr unsigned long VM_INIT_DEF_MASK = VMA_NO_HUGEPAGE;

extern "C" {
// The filter of address spaces made without a parent address space,
// shifted into place: the user-visible filter 0x33.
unsigned long default_dump_filter = 0x33UL << MMF_DUMP_FILTER_SHIFT;
// Guards the list of address spaces that hold swap entries.
DEFINE_SPINLOCK(mmlist_lock);
}

static int __init coredump_filter_setup(char *s)
{
	// Any base; parsing stops at the first character that is no digit.
	const unsigned long filter = simple_strtoul(s, nullptr, 0);
	default_dump_filter = (filter << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

static struct mm_struct *allocate_mm()
{
	return static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
}

static void free_mm(struct mm_struct *mm)
{
	kmem_cache_free(mm_cachep, mm);
}

extern "C" void mm_init_owner(struct mm_struct *mm, struct task_struct *p)
{
	mm->owner = p;
}

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->core_state = nullptr;
	atomic_long_set(&mm->nr_ptes, 0);
	for (auto &count : mm->rss_stat.count)
		atomic_long_set(&count, 0);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->ioctx_lock);
	mm->ioctx_table = nullptr;
	mm_init_owner(mm, p);
	mm->tlb_flush_pending = false;
	mm->mmu_notifier_mm = nullptr;
	mm->uprobes_state.xol_area = nullptr;

	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_INIT_DEF_MASK;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}

	mm->pgd = pgd_alloc(mm);
	if (unlikely(!mm->pgd)) {
		free_mm(mm);
		return nullptr;
	}
	if (unlikely(init_new_context(p, mm))) {
		pgd_free(mm, mm->pgd);
		free_mm(mm);
		return nullptr;
	}
	return mm;
}

extern "C" struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm, current);
}

static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		const long x = atomic_long_read(&mm->rss_stat.count[i]);
		if (unlikely(x))
			printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
	}
}

extern "C" void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	destroy_context(mm);
	pgd_free(mm, mm->pgd);
	mmu_notifier_mm_destroy(mm);
	check_mm(mm);
	free_mm(mm);
}

extern "C" void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}

extern "C" void mmput(struct mm_struct *mm)
{
	might_sleep();
	if (!atomic_dec_and_test(&mm->mm_users))
		return;
	uprobe_clear_state(mm);
	exit_aio(mm);
	ksm_exit(mm);
	if (test_bit(MMF_VM_HUGEPAGE, &mm->flags))
		__khugepaged_exit(mm);
	exit_mmap(mm);
	set_mm_exe_file(mm, nullptr);
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	if (!list_empty(&mm->mmlist)) {
		SpinLockGuard guard(mmlist_lock);
		list_del(&mm->mmlist);
	}
	mmdrop(mm);
}

extern "C" void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	if (new_exe_file)
		get_file(new_exe_file);
	if (mm->exe_file)
		fput(mm->exe_file);
	mm->exe_file = new_exe_file;
}

extern "C" struct file *get_mm_exe_file(struct mm_struct *mm)
{
	down_read(&mm->mmap_sem);
	struct file *exe_file = mm->exe_file;
	if (exe_file)
		get_file(exe_file);
	up_read(&mm->mmap_sem);
	return exe_file;
}

static void dup_mm_exe_file(struct mm_struct *oldmm, struct mm_struct *newmm)
{
	newmm->exe_file = get_mm_exe_file(oldmm);
}

extern "C" struct mm_struct *get_task_mm(struct task_struct *task)
{
	struct mm_struct *mm;
	task_lock(task);
	mm = task->mm;
	if (mm) {
		// A kernel thread's mm is borrowed, never handed out.
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			atomic_inc(&mm->mm_users);
	}
	task_unlock(task);
	return mm;
}

extern "C" struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	KillableMutexGuard guard(task->signal->cred_guard_mutex);
	if (guard.error())
		return static_cast<struct mm_struct *>(ERR_PTR(guard.error()));

	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = static_cast<struct mm_struct *>(ERR_PTR(-EACCES));
	}
	return mm;
}

static void complete_vfork_done(struct task_struct *tsk)
{
	task_lock(tsk);
	struct completion *vfork = tsk->vfork_done;
	if (likely(vfork)) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	task_unlock(tsk);
}

extern "C" void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
	// Step and return-probe state name this address space.
	uprobe_free_utask(tsk);
	deactivate_mm(tsk, mm);

	// Tell a waiting thread (pthread_join) that this one is gone, unless
	// the task was killed (the word may be garbage) or nobody else shares
	// the memory.
	if (tsk->clear_child_tid) {
		if (mm && !(tsk->flags & PF_SIGNALED) && atomic_read(&mm->mm_users) > 1) {
			(void)put_user(0, tsk->clear_child_tid);
			sys_futex(reinterpret_cast<u32 __user *>(tsk->clear_child_tid), FUTEX_WAKE, 1, nullptr,
				  nullptr, 0);
		}
		tsk->clear_child_tid = nullptr;
	}

	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

// Copies every mapping of oldmm into mm, with copy-on-write page tables.
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	struct vm_area_struct *mpnt, *tmp = nullptr, *prev = nullptr, **pprev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charge = 0;

	// Released child first; the parent's stale translations go before its
	// lock does, on every path.
	WriteSemGuard old_sem(oldmm->mmap_sem);
	ScopeExit flush_old([&] { flush_tlb_mm(oldmm); });
	WriteSemGuard new_sem(mm->mmap_sem);
	uprobe_dup_mmap(oldmm, mm);
	// A child of a registered address space registers too.
	if (int err = ksm_fork(mm, oldmm))
		return err;
	if (test_bit(MMF_VM_HUGEPAGE, &oldmm->flags) && __khugepaged_enter(mm))
		return -ENOMEM;

	mm->locked_vm = 0;
	mm->mmap = nullptr;
	mm->vmacache_seqnum = 0;
	mm->map_count = 0;
	cpumask_clear(mm_cpumask(mm));
	mm->mm_rb = RB_ROOT;
	mm->highest_vm_end = 0;
	rb_link = &mm->mm_rb.rb_node;
	rb_parent = nullptr;
	pprev = &mm->mmap;

	for (mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VMA_DONT_COPY) {
			vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -static_cast<long>(vma_pages(mpnt)));
			continue;
		}
		charge = 0;
		if (mpnt->vm_flags & VMA_ACCOUNT) {
			const unsigned long len = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, static_cast<long>(len)))
				return -ENOMEM;
			charge = len;
		}
		tmp = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
		if (!tmp) {
			vm_unacct_memory(static_cast<long>(charge));
			return -ENOMEM;
		}
		*tmp = *mpnt;
		INIT_LIST_HEAD(&tmp->anon_vma_chain);
		if (vma_dup_policy(mpnt, tmp)) {
			kmem_cache_free(vm_area_cachep, tmp);
			vm_unacct_memory(static_cast<long>(charge));
			return -ENOMEM;
		}
		tmp->vm_mm = mm;
		if (anon_vma_fork(tmp, mpnt)) {
			mpol_put(tmp->vm_policy);
			kmem_cache_free(vm_area_cachep, tmp);
			vm_unacct_memory(static_cast<long>(charge));
			return -ENOMEM;
		}
		tmp->vm_flags &= ~VMA_LOCKED;
		tmp->vm_next = tmp->vm_prev = nullptr;

		if (struct file *file = tmp->vm_file) {
			struct address_space *mapping = file->f_mapping;
			get_file(file);
			if (tmp->vm_flags & VMA_DENY_WRITE)
				atomic_dec(&file_inode(file)->i_writecount);
			MutexGuard guard(mapping->i_mmap_mutex);
			if (tmp->vm_flags & VMA_SHARED)
				atomic_inc(&mapping->i_mmap_writable);
			// The child's mapping is visited right after the parent's.
			if (unlikely(tmp->vm_flags & VMA_NONLINEAR))
				list_add_tail(&tmp->shared.nonlinear, &mapping->i_mmap_nonlinear);
			else
				vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
		}
		// The child neither owns nor uses the parent's private
		// huge-page reservation.
		if (is_vm_hugetlb_page(tmp))
			reset_vma_resv_huge_pages(tmp);

		// Mappings are copied in address order: each goes at the end of
		// the list and as the right child of the previous one.
		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		__vma_link_rb(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;
		mm->map_count++;

		int retval = copy_page_range(mm, oldmm, mpnt);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			return retval;
	}
	return 0;
}

extern "C" struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk))
		return nullptr;

	// The child's cache still names the parent's mappings.
	vmacache_flush(tsk);
	tsk->vmacache_seqnum = 0;
	dup_mm_exe_file(oldmm, mm);
	// The module reference is taken only once the copy stands, so a
	// failed copy must not give back one it never took.
	struct varno_binfmt *binfmt = mm->binfmt;
	mm->binfmt = nullptr;
	// Registration waits until the mappings are copied, so that its walk
	// sees the child's or the child gets the parent's breakpoints.
	uprobe_start_dup_mmap();
	const int dup_err = dup_mmap(mm, oldmm);
	uprobe_end_dup_mmap();
	if (dup_err) {
		mmput(mm);
		return nullptr;
	}

	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	if (binfmt) {
		if (!try_module_get(binfmt->module)) {
			mmput(mm);
			return nullptr;
		}
		mm->binfmt = binfmt;
	}
	return mm;
}

// An exiting or exec-ing owner hands the address space to another user.
extern "C" void mm_update_next_owner(struct mm_struct *mm)
{
	if (mm->owner != current)
		return;
	// The memory controller, the only reader of the owner, does not exist
	// yet; a last user simply leaves no owner.
	if (atomic_read(&mm->mm_users) <= 1) {
		mm->owner = nullptr;
		return;
	}
	struct task_struct *c = nullptr;
	ReadLockGuard tasklist(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		if (g->flags & PF_KTHREAD)
			continue;
		for_each_thread(g, p) {
			if (p->mm) {
				if (p->mm == mm && p != current)
					c = p;
				break;
			}
		}
		if (c)
			break;
	}
	if (c)
		mm->owner = c;
	else
		mm->owner = nullptr;
}
