// Test-only: runs a code blob in user mode (see asm/user_runner.h).
//
// The user task gets an address space of its own: the blob and the stack
// are private anonymous mappings placed at fixed addresses, filled on
// demand like any program's, which fork copies copy-on-write. The data
// pages are the runner's own, mapped shared: every task the blob makes
// sees the same pages, and the runner reads them back once all of those
// tasks have ended.
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

namespace {

struct runner {
	struct user_run *run;
	struct completion done;
	struct page *data[USER_RUN_MAX_DATA_PAGES + 1];
	struct task_struct *task;
	// Marks the user task and every task it makes.
	unsigned long family;
	int error;
};

unsigned long next_family = 1;

// The current task (a kernel thread) takes mm as its own, as an exec
// would: the borrowed address space it ran on goes.
void take_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(active_mm, mm);
	task_unlock(tsk);
	if (active_mm)
		mmdrop(active_mm);
}

bool mapped_at(unsigned long got, unsigned long want)
{
	return !IS_ERR_VALUE(got) && got == want;
}

// Maps the blob, the data pages and the stack into the current task's
// address space.
int build(runner *r)
{
	const struct user_run *run = r->run;
	constexpr unsigned long anon_fixed = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;
	unsigned long code_len = PAGE_ALIGN(run->code_len);
	if (!mapped_at(vm_mmap(nullptr, USER_RUN_CODE, code_len, PROTF_READ | PROTF_WRITE, anon_fixed, 0),
		       USER_RUN_CODE))
		return -ENOMEM;
	if (copy_to_user(reinterpret_cast<void __user *>(USER_RUN_CODE), run->code, run->code_len))
		return -EFAULT;
	if (sys_mprotect(USER_RUN_CODE, code_len, PROTF_READ | PROTF_EXEC))
		return -ENOMEM;
	if (run->data_pages) {
		struct mm_struct *mm = current->mm;
		constexpr unsigned long shared_rw = VMA_READ | VMA_WRITE | VMA_SHARED | VMA_MAY_READ |
						    VMA_MAY_WRITE | VMA_MAY_SHARE;
		down_write(&mm->mmap_sem);
		int err = install_special_mapping(mm, USER_RUN_DATA, run->data_pages * PAGE_SIZE, shared_rw,
						  r->data);
		up_write(&mm->mmap_sem);
		if (err)
			return err;
	}
	const unsigned long stack = USER_RUN_STACK_TOP - USER_RUN_STACK_PAGES * PAGE_SIZE;
	if (!mapped_at(vm_mmap(nullptr, stack, USER_RUN_STACK_PAGES * PAGE_SIZE, PROTF_READ | PROTF_WRITE,
			       anon_fixed, 0),
		       stack))
		return -ENOMEM;
	return 0;
}

// The user task: its first run is this kernel function; returning enters
// the user program that start_thread set up.
int user_task(void *arg)
{
	auto *r = static_cast<runner *>(arg);
	struct task_struct *me = current;
	// Whoever waits for this task is told when it exits.
	get_task_struct(me);
	r->task = me;
	me->thread.runner_family = r->family;
	me->vfork_done = &r->done;
	struct mm_struct *mm = mm_alloc();
	if (!mm) {
		r->error = -ENOMEM;
		do_exit(0);
	}
	arch_pick_mmap_layout(mm);
	take_mm(mm);
	// From here a user task, with the user frame it will enter and the
	// user address limit, whatever its creator had.
	me->flags &= ~PF_KTHREAD;
	set_fs(USER_ADDR_LIMIT);
	if (int err = build(r)) {
		r->error = err;
		do_exit(0);
	}
	struct pt_regs *regs = current_pt_regs();
	memset(regs, 0, sizeof(*regs));
	regs->orig_ax = static_cast<unsigned long>(-1);
	start_thread(regs, USER_RUN_CODE, USER_RUN_STACK_TOP);
	regs->di = r->run->arg;
	regs->si = USER_RUN_DATA;
	if (r->run->before_user) {
		r->run->before_user_result = r->run->before_user(r->run);
		if (r->run->before_user_result)
			do_exit(0);
	}
	return 0;
}

// Tasks of the family still alive; forked children and threads carry the
// mark of the task they came from.
unsigned int family_alive(unsigned long family, bool kill)
{
	unsigned int alive = 0;
	ReadLockGuard guard(tasklist_lock);
	struct task_struct *g, *p;
	for_each_process(g) {
		for_each_thread(g, p) {
			if (p->thread.runner_family != family || p->exit_state)
				continue;
			if (kill)
				send_sig(SIGKILL, p, 1);
			alive++;
		}
	}
	return alive;
}

// Ticks the children of a blob get to end by themselves, then SIGKILL.
constexpr long children_grace_ticks = 2500;

void wait_for_family(unsigned long family)
{
	for (long waited = 0; family_alive(family, waited == children_grace_ticks); waited++)
		schedule_timeout_uninterruptible(1);
}

} // namespace

extern "C" int run_user_blob(struct user_run *run)
{
	if (!run->code || !run->code_len || run->code_len > USER_RUN_MAX_CODE_PAGES * PAGE_SIZE ||
	    run->data_pages > USER_RUN_MAX_DATA_PAGES)
		return -EINVAL;
	auto *r = static_cast<runner *>(kzalloc(sizeof(runner), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->run = run;
	r->family = __atomic_fetch_add(&next_family, 1, __ATOMIC_RELAXED);
	init_completion(&r->done);
	int err = 0;
	for (unsigned int i = 0; i < run->data_pages; i++) {
		r->data[i] = alloc_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_ZERO));
		if (!r->data[i])
			err = -ENOMEM;
	}
	long pid = err ? err : kernel_thread(user_task, r, 0);
	if (pid < 0) {
		err = static_cast<int>(pid);
	} else {
		wait_for_completion(&r->done);
		struct task_struct *t = r->task;
		run->exit_code = t->exit_code;
		put_task_struct(t);
		wait_for_family(r->family);
		err = r->error;
	}
	for (unsigned int i = 0; i < run->data_pages; i++) {
		if (!r->data[i])
			continue;
		if (!err && run->data_out)
			memcpy(static_cast<char *>(run->data_out) + i * PAGE_SIZE, page_address(r->data[i]),
			       PAGE_SIZE);
		put_page(r->data[i]);
	}
	kfree(r);
	return err;
}

// Every user task of the runner has an address space of its own now.
extern "C" int user_run_take_address_space(void)
{
	return current->mm ? 0 : -ENOMEM;
}
