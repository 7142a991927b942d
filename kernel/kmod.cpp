// User-mode helpers and module requests.
//
// Every helper is started from the one ordered work queue "khelper". For
// the no-wait and wait-for-exec modes the worker forks the helper task
// with CLONE_VFORK and so stays blocked until the task has executed its
// program (or failed): the task still reads the record until then. For
// the wait-for-exit mode an intermediate kernel thread forks the helper
// task and waits for its exit, so that the worker is free again at once.
#include <trace/events/module.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/wait.h>
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/kmod_name.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

#include "exit.h"

extern "C" {
extern int max_threads;

char modprobe_path[256] = "/sbin/modprobe";
// Every capability until the administrator removes some. umh_sysctl_lock.
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
}

namespace {

// Created by usermodehelper_init; NULL until then.
struct workqueue_struct *khelper_wq;

// Whether new helpers may start; written under umhelper_sem held for
// writing, read without it by call_usermodehelper_exec.
enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

// Requests inside call_usermodehelper_exec; disabling waits for 0.
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// The helper task the "khelper" worker is blocked on until it execs: a
// waiting request from that task would wait for itself.
struct task_struct *kmod_thread_locker;

// Guards usermodehelper_bset and usermodehelper_inheritable.
DEFINE_SPINLOCK(umh_sysctl_lock);

atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;

// How long disabling waits for running helpers: 5 seconds.
constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

// Clone flags of the two helper paths: the wait-for-exit thread shares
// the file-system context and descriptor table; the helper task of the
// other modes keeps its parent blocked until it has executed.
constexpr unsigned long WAIT_THREAD_FLAGS = CLONE_FS | CLONE_FILES | SIGCHLD;
constexpr unsigned long HELPER_TASK_FLAGS = CLONE_VFORK | SIGCHLD;
static_assert(WAIT_THREAD_FLAGS == 0x611 && HELPER_TASK_FLAGS == 0x4011);

// The helper body, in the new task: a clean signal state, every
// processor, default priority, the kernel's credentials cut down by the
// two masks, then the program. Returns 0 into the program; otherwise the
// error is in retval and the task exits.
int call_usermodehelper_body(void *data)
{
	auto *sub_info = static_cast<struct subprocess_info *>(data);
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		flush_signal_handlers(current, 1);
	}
	set_cpus_allowed_ptr(current, cpu_all_mask);
	set_user_nice(current, 0);

	int retval = -ENOMEM;
	if (struct cred *new_cred = prepare_kernel_cred(nullptr)) {
		{
			SpinLockGuard guard(umh_sysctl_lock);
			new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
			new_cred->cap_inheritable =
				cap_intersect(usermodehelper_inheritable, new_cred->cap_inheritable);
		}
		retval = sub_info->init ? sub_info->init(sub_info, new_cred) : 0;
		if (retval) {
			abort_creds(new_cred);
		} else {
			commit_creds(new_cred);
			retval = kernel_execve(sub_info->path, sub_info->argv, sub_info->envp);
			if (!retval)
				return 0;
		}
	}
	sub_info->retval = retval;
	// Past the point of no return a failed exec leaves a fatal signal.
	do_exit(0);
}

// Finishes a request the caller may still wait for. Whoever takes the
// completion pointer first decides: the caller still waiting is woken and
// frees the record; a caller that gave up left NULL, and the record is
// freed here.
void umh_complete(struct subprocess_info *sub_info)
{
	struct completion *comp = __atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL);
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(sub_info);
}

// The wait-for-exit path: forks the helper task as its own child and
// reaps it, so that the status reaches retval.
int wait_for_helper(void *data)
{
	auto *sub_info = static_cast<struct subprocess_info *>(data);
	// The worker ignores SIGCHLD, and this thread inherited that: with it
	// ignored the child would be reaped before the wait saw its status.
	kernel_sigaction(SIGCHLD, SIG_DFL);
	long pid = kernel_thread(call_usermodehelper_body, sub_info, SIGCHLD);
	if (pid < 0) {
		sub_info->retval = static_cast<int>(pid);
	} else {
		int status = -ECHILD;
		KernelAddrLimitGuard ds;
		kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr);
		// A zero status leaves what the helper body stored (an exec or
		// init failure exits with 0).
		if (status)
			sub_info->retval = status;
	}
	umh_complete(sub_info);
	do_exit(0);
}

// The helper task of the no-wait and wait-for-exec modes.
int call_helper(void *data)
{
	kmod_thread_locker = current;
	return call_usermodehelper_body(data);
}

void __call_usermodehelper(struct work_struct *work)
{
	auto *sub_info = container_of(work, struct subprocess_info, work);
	int wait = sub_info->wait & ~UMH_KILLABLE;
	// Helper tasks are children of this worker: with SIGCHLD ignored
	// they are reaped when they exit instead of staying zombies.
	kernel_sigaction(SIGCHLD, SIG_IGN);

	if (wait == UMH_WAIT_PROC) {
		long pid = kernel_thread(wait_for_helper, sub_info, WAIT_THREAD_FLAGS);
		if (pid < 0) {
			sub_info->retval = static_cast<int>(pid);
			umh_complete(sub_info);
		}
		return;
	}
	long pid = kernel_thread(call_helper, sub_info, HELPER_TASK_FLAGS);
	kmod_thread_locker = nullptr;
	if (wait == UMH_NO_WAIT) {
		call_usermodehelper_freeinfo(sub_info);
		return;
	}
	if (pid < 0)
		sub_info->retval = static_cast<int>(pid);
	umh_complete(sub_info);
}

void helper_lock()
{
	atomic_inc(&running_helpers);
	smp_mb__after_atomic();
}

void helper_unlock()
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

// The module loader's argument vector: its own name copy and the vector
// go with the record.
void free_modprobe_argv(struct subprocess_info *info)
{
	kfree(info->argv[3]);
	kfree(info->argv);
}

char *modprobe_envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("TERM=varno"),
			 const_cast<char *>("PATH=/sbin:/usr/sbin:/bin:/usr/bin"), nullptr};

// Runs the module loader for module_name, which must already have passed
// module_request_name_check. The name is a single argument after "--":
// no shell ever sees it, and the loader takes nothing in it for an option.
int call_modprobe(const char *module_name, int wait)
{
	auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
	if (!argv)
		return -ENOMEM;
	char *name = kstrdup(module_name, GFP_KERNEL);
	if (!name) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_path;
	argv[1] = const_cast<char *>("-q");
	argv[2] = const_cast<char *>("--");
	argv[3] = name;
	argv[4] = nullptr;
	struct subprocess_info *info = call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL,
								 nullptr, free_modprobe_argv, nullptr);
	if (!info) {
		kfree(name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

} // namespace

extern "C" struct subprocess_info *
call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
			  int (*init)(struct subprocess_info *info, struct cred *new_cred),
			  void (*cleanup)(struct subprocess_info *info), void *data)
{
	auto *sub_info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
	if (!sub_info)
		return nullptr;
	INIT_WORK(&sub_info->work, __call_usermodehelper);
	sub_info->path = path;
	sub_info->argv = argv;
	sub_info->envp = envp;
	sub_info->init = init;
	sub_info->cleanup = cleanup;
	sub_info->data = data;
	return sub_info;
}
EXPORT_SYMBOL(call_usermodehelper_setup);

extern "C" void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
	if (info->cleanup)
		info->cleanup(info);
	kfree(info);
}
EXPORT_SYMBOL(call_usermodehelper_freeinfo);

extern "C" int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
	if (!sub_info->path) {
		call_usermodehelper_freeinfo(sub_info);
		return -EINVAL;
	}
	helper_lock();
	int retval;
	if (!khelper_wq || __atomic_load_n(&usermodehelper_disabled, __ATOMIC_ACQUIRE) != UMH_ENABLED) {
		retval = -EBUSY;
	} else if (wait != UMH_NO_WAIT && current == kmod_thread_locker) {
		// The worker is blocked on this very task until it execs.
		retval = -EBUSY;
	} else {
		struct completion done;
		init_completion(&done);
		sub_info->complete = wait == UMH_NO_WAIT ? nullptr : &done;
		sub_info->wait = wait;
		queue_work(khelper_wq, &sub_info->work);
		if (wait == UMH_NO_WAIT) {
			// The record belongs to the worker now.
			helper_unlock();
			return 0;
		}
		if (wait & UMH_KILLABLE) {
			retval = wait_for_completion_killable(&done);
			if (retval) {
				// Whoever takes the pointer first frees the
				// record: the helper side when it finds NULL.
				if (__atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL)) {
					helper_unlock();
					return retval;
				}
				// The helper side finished first and completes
				// (or has completed) the completion on this stack.
				wait_for_completion(&done);
			}
		} else {
			wait_for_completion(&done);
		}
		retval = sub_info->retval;
	}
	call_usermodehelper_freeinfo(sub_info);
	helper_unlock();
	return retval;
}
EXPORT_SYMBOL(call_usermodehelper_exec);

extern "C" int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
	struct subprocess_info *info =
		call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}
EXPORT_SYMBOL(call_usermodehelper);

// ------------------------------------------------------------ disabling

extern "C" int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;
	// The semaphore stays held for reading on success: the caller
	// releases it with usermodehelper_read_unlock.
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		// UMH_FREEZING: wait for the state to change, and freeze
		// meanwhile when the system freezes tasks: the freezer's wake-up
		// ends this sleep, and going back to it would fail the freeze.
		schedule();
		try_to_freeze();
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_trylock);

extern "C" long usermodehelper_read_lock_wait(long timeout)
{
	DEFINE_WAIT(wait);
	if (timeout < 0)
		return -EINVAL;
	// Held for reading on a non-zero result, as above.
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_lock_wait);

extern "C" void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}
EXPORT_SYMBOL_GPL(usermodehelper_read_unlock);

extern "C" void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	{
		WriteSemGuard guard(umhelper_sem);
		__atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
	}
	wake_up(&usermodehelper_disabled_waitq);
}

extern "C" int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;
	{
		WriteSemGuard guard(umhelper_sem);
		__atomic_store_n(&usermodehelper_disabled, depth, __ATOMIC_RELEASE);
	}
	// No new helper starts from here on, so running_helpers needs to be
	// seen at 0 only once.
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       RUNNING_HELPERS_TIMEOUT);
	if (left)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

// ------------------------------------------------------------ module requests

extern "C" int __request_module(bool wait, const char *fmt, ...)
{
	// Waiting from an asynchronous start-up call could deadlock the
	// asynchronous-call machinery that the loader may wait for.
	WARN_ON_ONCE(wait && current_is_async());

	if (!modprobe_path[0])
		return 0;

	char module_name[MODULE_NAME_LEN];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	int ret = module_request_name_check(module_name, len < 0 ? 0 : static_cast<size_t>(len));
	if (ret)
		return ret;

	ret = security_kernel_module_request(module_name);
	if (ret)
		return ret;

	int limit = module_request_limit(max_threads);
	if (atomic_inc_return(&kmod_concurrent) > limit) {
		if (kmod_loop_msg < 5) {
			kmod_loop_msg++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
		}
		atomic_dec(&kmod_concurrent);
		return -ENOMEM;
	}
	trace_module_request(module_name, wait, _RET_IP_);
	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	atomic_dec(&kmod_concurrent);
	return ret;
}
EXPORT_SYMBOL(__request_module);

// ------------------------------------------------------------ capability sysctls

// "bset" and "inheritable" under kernel/usermodehelper (their data is the
// set they show):
// shown and written as two unsigned longs; a write can only remove
// capabilities.
extern "C" int proc_cap_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				loff_t *ppos)
{
	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	auto *cap = static_cast<kernel_cap_t *>(table->data);
	if (cap != &usermodehelper_bset && cap != &usermodehelper_inheritable)
		return -EINVAL;

	unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
	{
		SpinLockGuard guard(umh_sysctl_lock);
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			cap_array[i] = cap->cap[i];
	}
	struct ctl_table t = *table;
	t.data = cap_array;
	t.maxlen = sizeof(cap_array);
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		SpinLockGuard guard(umh_sysctl_lock);
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			cap->cap[i] &= static_cast<u32>(cap_array[i]);
	}
	return 0;
}

// ------------------------------------------------------------ start-up

extern "C" void __init usermodehelper_init(void)
{
	khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
	// Without it no module request, hot-plug event or orderly power-off
	// could ever run: not a system worth booting.
	BUG_ON(!khelper_wq);
}
