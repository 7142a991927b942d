// The hung-task detector: "khungtaskd" wakes once a period and reports
// the threads that stayed in uninterruptible sleep, without being switched
// in, since the previous walk found them asleep.
#include <asm/apic.h>
#include <trace/events/sched.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hung_task.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/utsname.h>

extern "C" {
int sysctl_hung_task_panic;
// As many threads as there can be process identifiers.
int sysctl_hung_task_check_count = 4194304;
unsigned long sysctl_hung_task_timeout_secs = 120;
int sysctl_hung_task_warnings = 10;
const unsigned long hung_task_timeout_max = HUNG_TASK_TIMEOUT_MAX;
}

namespace {

// Threads visited between two pauses of the walk.
constexpr int HUNG_TASK_BATCHING = 1024;

// "khungtaskd"; NULL when it could not be created.
struct task_struct *watchdog_task;
// Set once a panic has begun: no walk after that.
int did_panic;
// Set by reset_hung_task_detector: the next walk is skipped.
atomic_t reset_hung_task = ATOMIC_INIT(0);

int hung_task_panic(struct notifier_block *, unsigned long, void *)
{
	__atomic_store_n(&did_panic, 1, __ATOMIC_RELAXED);
	return NOTIFY_DONE;
}

struct notifier_block panic_block = {hung_task_panic, nullptr, 0};

extern "C" void check_hung_task(struct task_struct *t, unsigned long timeout)
{
	unsigned long switch_count = t->nvcsw + t->nivcsw;
	if (hung_task_examine(READ_ONCE(t->state), t->flags, switch_count, &t->last_switch_count) !=
	    hung_task_verdict::hung)
		return;
	trace_sched_process_hang(t);
	if (!hung_task_take_warning(&sysctl_hung_task_warnings))
		return;

	const char *version = init_uts_ns.name.version;
	pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
	       static_cast<long>(timeout));
	pr_err("      %s %s %.*s\n", print_tainted(), init_uts_ns.name.release,
	       static_cast<int>(strcspn(version, " ")), version);
	pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
	// Prints the task's line and its stack both.
	sched_show_task(t);
	// Printing may have kept this processor busy for long.
	touch_nmi_watchdog();

	if (sysctl_hung_task_panic) {
		arch_trigger_all_cpu_backtrace(true);
		panic("hung_task: blocked tasks");
	}
}

// Leaves the read-side section for a moment, keeping both cursors alive;
// false when either has gone and the walk must end.
bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
	get_task_struct(g);
	get_task_struct(t);
	rcu_read_unlock();
	_cond_resched();
	rcu_read_lock();
	bool can_cont = pid_alive(g) && pid_alive(t);
	put_task_struct(t);
	put_task_struct(g);
	return can_cont;
}

} // namespace

extern "C" void check_hung_uninterruptible_tasks(unsigned long timeout)
{
	int max_count = sysctl_hung_task_check_count;
	int batch_count = HUNG_TASK_BATCHING;
	if (test_taint(TAINT_DIE) || __atomic_load_n(&did_panic, __ATOMIC_RELAXED))
		return;

	RcuReadGuard rcu;
	struct task_struct *g, *t;
	for_each_process(g) {
		t = g;
		do {
			if (!max_count--)
				return;
			if (!--batch_count) {
				batch_count = HUNG_TASK_BATCHING;
				if (!rcu_lock_break(g, t))
					return;
			}
			check_hung_task(t, timeout);
		} while_each_thread(g, t);
	}
}

namespace {

int watchdog(void *)
{
	set_user_nice(current, 0);
	for (;;) {
		unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		// Woken early by a write of the timeout: a whole new period.
		while (schedule_timeout_interruptible(hung_task_sleep_jiffies(timeout)))
			timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
		if (atomic_xchg(&reset_hung_task, 0))
			continue;
		check_hung_uninterruptible_tasks(timeout);
	}
	return 0;
}

int __init hung_task_panic_setup(char *str)
{
	unsigned int value;
	int rc = kstrtouint(str, 0, &value);
	if (rc)
		return rc;
	sysctl_hung_task_panic = static_cast<int>(value);
	return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

} // namespace

// The timeout's sysctl: values above hung_task_timeout_max, negative ones
// and text that is no number are refused with -EINVAL and leave the
// setting as it was; a value taken wakes the thread so that it starts a
// new period with it at once.
extern "C" int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
					     loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (watchdog_task)
		wake_up_process(watchdog_task);
	return 0;
}

extern "C" void reset_hung_task_detector(void)
{
	atomic_set(&reset_hung_task, 1);
}
EXPORT_SYMBOL_GPL(reset_hung_task_detector);

static int __init hung_task_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
	struct task_struct *task = kthread_run(watchdog, nullptr, "khungtaskd");
	if (!IS_ERR(task))
		watchdog_task = task;
	return 0;
}
subsys_initcall(hung_task_init);
