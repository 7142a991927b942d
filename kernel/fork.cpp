// Task creation.
//
// Present form: kernel threads only. A new task gets its own structure,
// kernel stack, stack canary and process number, starts not runnable, and is
// put on the list of all tasks and woken; it shares everything else with the
// kernel (there are no address spaces, files or signal handlers to copy
// yet). Tasks never exit yet, so nothing here is freed after success.
#include <asm/fpu/internal.h>
#include <asm/page.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/pid.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

// Clone flags.
#define CLONE_VM 0x00000100UL
#define CLONE_UNTRACED 0x00800000UL

// Guards the list of all tasks.
static DEFINE_RWLOCK(tasklist_lock);

static struct kmem_cache *task_struct_cachep;

extern "C" int nr_threads;
int nr_threads = 1;

// The kernel stack: THREAD_SIZE bytes aligned to their size, so that the
// stack pointer finds the thread_info at its base. Until the page allocator
// exists it is cut from a kmalloc block with room to align it; *block gets
// what to free.
static void *alloc_thread_stack(void **block)
{
	*block = kmalloc(2 * THREAD_SIZE, GFP_KERNEL);
	if (!*block)
		return nullptr;
	return reinterpret_cast<void *>(ALIGN(reinterpret_cast<unsigned long>(*block), THREAD_SIZE));
}

static struct task_struct *dup_task_struct(struct task_struct *orig, void **stack_block)
{
	auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
	if (!tsk)
		return nullptr;
	// The copy, with its own FPU state area when orig has one.
	if (arch_dup_task_struct(tsk, orig)) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	void *stack = alloc_thread_stack(stack_block);
	if (!stack) {
		free_thread_xstate(tsk);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	tsk->stack = stack;
	auto *ti = static_cast<struct thread_info *>(stack);
	*ti = *task_thread_info(orig);
	ti->task = tsk;
	ti->flags = 0;
	ti->saved_preempt_count = 0;
	get_random_bytes(&tsk->stack_canary, sizeof(tsk->stack_canary));
	atomic_set(&tsk->usage, 2);
	return tsk;
}

// idle_pid: the shared process number 0 of idle tasks, which are neither
// numbered nor listed; null for every other task.
static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					unsigned long stack_size, struct pid *idle_pid)
{
	void *stack_block;
	struct task_struct *p = dup_task_struct(current, &stack_block);
	if (!p)
		return ERR_PTR<struct task_struct>(-ENOMEM);

	rt_mutex_init_task(p);
	p->pending = {};
	INIT_LIST_HEAD(&p->pending.list);
	int ret = sched_fork(clone_flags, p);
	if (!ret)
		ret = copy_thread(clone_flags, stack_start, stack_size, p);
	struct pid *pid = ret ? nullptr : idle_pid ? idle_pid : alloc_pid(&init_pid_ns);
	if (!pid) {
		kfree(stack_block);
		free_thread_xstate(p);
		kmem_cache_free(task_struct_cachep, p);
		return ERR_PTR<struct task_struct>(ret ? ret : -ENOMEM);
	}
	// Completions and the creation node belong to the parent.
	p->vfork_done = nullptr;
	p->pref_node_fork = -1;
	p->pid = idle_pid ? 0 : pid_nr(pid);
	p->tgid = p->pid;
	for (int type = 0; type < PIDTYPE_MAX; type++) {
		INIT_HLIST_NODE(&p->pids[type].node);
		p->pids[type].pid = pid;
	}
	if (idle_pid)
		return p;

	WriteLockIrqGuard guard(tasklist_lock);
	attach_pid(p, PIDTYPE_PID);
	list_add_tail(&p->tasks, &init_task.tasks);
	nr_threads++;
	return p;
}

extern "C" long do_fork(unsigned long clone_flags, unsigned long stack_start,
			unsigned long stack_size, int *, int *)
{
	struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, nullptr);
	if (IS_ERR(p))
		return PTR_ERR(p);
	long nr = pid_nr(task_pid(p));
	wake_up_new_task(p);
	return nr;
}

// Creates a kernel thread running fn(arg); returns its process number or a
// negative error.
extern "C" long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
		       reinterpret_cast<unsigned long>(arg), nullptr, nullptr);
}

// The idle task of another processor: a copy of the current task with
// process number 0, never woken (the processor's start-up runs it).
extern "C" struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task = copy_process(CLONE_VM, 0, 0, &init_struct_pid);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

extern "C" void __init fork_init(unsigned long)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct),
					       alignof(struct task_struct), SLAB_PANIC, nullptr);
	arch_task_cache_init();
}

extern "C" void __init proc_caches_init(void)
{
	// The caches of signal handlers, files, file systems and address
	// spaces come with the structures they hold.
}
