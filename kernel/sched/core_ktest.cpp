// The scheduler on the running machine: weights share the processor under
// the tick, the real-time class runs before the fair class, wake-ups and
// switches keep their counts, and sleeping where it must not is reported.
#include <asm/processor.h>
#include <varno/bottom_half.h>
#include <varno/hardirq.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/err.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/scope_exit.h>
#include <varno/mm.h>
#include <varno/mmu_context.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/stop_machine.h>
#include <varno/sprintf.h>

#include "sched.h"
#include "cpuacct.h"
#include "sync_ktest.h"

namespace {

void sleep_ticks(long ticks);

// Real-time tasks here run as long as the test needs, which the budget of
// sched_rt_runtime_us would cut short; a queue throttled by earlier tests
// would hold them back too. The limit is lifted, as writing -1 does, until
// the guard ends; the period timer then pays back every queue's debt.
class RtLimitLifted {
public:
	RtLimitLifted() : saved_(sysctl_sched_rt_runtime) { sched_rt_set_runtime(-1); }
	~RtLimitLifted() { sched_rt_set_runtime(saved_); }
	RtLimitLifted(const RtLimitLifted &) = delete;
	RtLimitLifted &operator=(const RtLimitLifted &) = delete;
	// Whether this processor's real-time queue runs again within a few
	// periods.
	bool unthrottled_here() const
	{
		unsigned long end = jiffies + 3 * HZ;
		while (READ_ONCE(this_rq()->rt.rt_throttled) && time_before(jiffies, end))
			sleep_ticks(1);
		return !READ_ONCE(this_rq()->rt.rt_throttled);
	}

private:
	int saved_;
};

// Sleeps a number of ticks without a wait queue.
void sleep_ticks(long ticks)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_timeout(ticks);
}

// A busy thread that counts and offers the processor at every round, until
// told to stop.
struct spinner {
	unsigned int cpu; // the processor it is held to
	volatile bool stop;
	volatile unsigned long rounds;
	struct task_struct *task;
	struct completion started;
	struct completion done;
};

int spin(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	set_cpus_allowed_ptr(current, cpumask_of(s->cpu));
	s->task = current;
	complete(&s->started);
	while (!s->stop) {
		s->rounds = s->rounds + 1;
		cond_resched();
	}
	complete(&s->done);
	do_exit(0);
}

void start_spinner(struct spinner *s, unsigned int cpu)
{
	s->cpu = cpu;
	s->stop = false;
	s->rounds = 0;
	s->task = nullptr;
	init_completion(&s->started);
	init_completion(&s->done);
	kernel_thread(spin, s, 0);
	wait_for_completion(&s->started);
}

void stop_spinner(struct spinner *s)
{
	s->stop = true;
	wait_for_completion(&s->done);
}

} // namespace

// Two busy threads of nice 0 and nice 5 share the processor by their
// weights, 1024 to 335, under the tick: about three to one.
//
// A loaded host stops the emulated processor for long stretches and the
// whole stretch is charged to whichever thread was running, so a single
// window can land far off. The share is measured over up to five windows
// and one of them must fall in the band; equal weights (one to one) never
// do.
KTEST(sched, nice_levels_share_by_weight)
{
	KtestStayOnProcessor here;
	static struct spinner a, b;
	start_spinner(&a, here.cpu());
	start_spinner(&b, here.cpu());
	set_user_nice(b.task, 5);
	KT_EXPECT_EQ(task_nice(b.task), 5);
	KT_EXPECT_EQ(b.task->se.load.weight, 335UL);

	bool in_band = false;
	for (int window = 0; window < 5 && !in_band; window++) {
		u64 a0 = a.task->se.sum_exec_runtime, b0 = b.task->se.sum_exec_runtime;
		sleep_ticks(HZ);
		u64 ran_a = a.task->se.sum_exec_runtime - a0;
		u64 ran_b = b.task->se.sum_exec_runtime - b0;
		printk(KERN_INFO "ktest: nice 0 ran %llu ns, nice 5 ran %llu ns\n",
		       static_cast<unsigned long long>(ran_a), static_cast<unsigned long long>(ran_b));
		// 3.06 expected; the tick's granularity and the emulator's
		// uneven pace allow a wide band.
		in_band = ran_b > 0 && ran_a * 10 >= ran_b * 20 && ran_a * 10 <= ran_b * 45;
	}
	stop_spinner(&a);
	stop_spinner(&b);
	KT_EXPECT(in_band);
}

namespace {

struct rt_probe {
	unsigned int cpu; // shared with the fair spinner
	struct spinner *fair;
	unsigned long fair_rounds_seen;
	volatile int ran;
	struct completion done;
};

// Runs as a real-time task: busy for a while, offering the processor all
// along; the fair spinner must make no progress meanwhile.
int rt_busy(void *arg)
{
	auto *probe = static_cast<struct rt_probe *>(arg);
	set_cpus_allowed_ptr(current, cpumask_of(probe->cpu));
	struct sched_param param = {50};
	sched_setscheduler_nocheck(current, SCHED_FIFO, &param);
	unsigned long before = probe->fair->rounds;
	unsigned long end = jiffies + HZ / 10;
	while (time_before(jiffies, end))
		cond_resched();
	probe->fair_rounds_seen = probe->fair->rounds - before;
	probe->ran = 1;
	complete(&probe->done);
	do_exit(0);
}

} // namespace

// A real-time task that offers the processor at every step keeps it while
// a fair task is runnable.
KTEST(sched, realtime_runs_before_fair)
{
	KtestStayOnProcessor here;
	RtLimitLifted unlimited;
	KT_ASSERT(unlimited.unthrottled_here());
	static struct spinner fair;
	static struct rt_probe probe;
	start_spinner(&fair, here.cpu());
	probe.cpu = here.cpu();
	probe.fair = &fair;
	probe.ran = 0;
	init_completion(&probe.done);
	kernel_thread(rt_busy, &probe, 0);
	wait_for_completion(&probe.done);
	stop_spinner(&fair);
	KT_EXPECT_EQ(probe.ran, 1);
	KT_EXPECT_EQ(probe.fair_rounds_seen, 0UL);
}

namespace {

struct sleeper {
	unsigned int cpu; // the waker's
	struct task_struct *task;
	volatile bool go;
	volatile int ran;
};

// Sleeps until told to go, then marks that it ran.
int sleep_then_mark(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	set_cpus_allowed_ptr(current, cpumask_of(s->cpu));
	s->task = current;
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (s->go)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	s->ran = 1;
	do_exit(0);
}

} // namespace

// Waking a real-time task from a fair one marks the fair one for
// rescheduling, and the next preemption point runs the real-time task.
KTEST(sched, woken_realtime_task_preempts_at_the_next_point)
{
	KtestStayOnProcessor here;
	RtLimitLifted unlimited;
	KT_ASSERT(unlimited.unthrottled_here());
	static struct sleeper s;
	s = {here.cpu(), nullptr, false, 0};
	long pid = kernel_thread(sleep_then_mark, &s, 0);
	KT_ASSERT(pid > 0);
	// A new fair thread waits for this one's slice: bounded by time.
	for (unsigned long end = jiffies + HZ;
	     !(s.task && s.task->state == TASK_UNINTERRUPTIBLE && !s.task->on_rq) &&
	     time_before(jiffies, end);)
		schedule();
	KT_ASSERT(s.task != nullptr);
	KT_ASSERT(!s.task->on_rq);

	struct sched_param param = {10};
	KT_EXPECT_EQ(sched_setscheduler_nocheck(s.task, SCHED_FIFO, &param), 0);
	KT_EXPECT_EQ(s.task->prio, MAX_RT_PRIO - 1 - 10);
	KT_EXPECT(s.task->sched_class == &rt_sched_class);

	s.go = true;
	{
		// Nothing may switch between the wake-up and the check.
		IrqSaveGuard irqs_off;
		KT_EXPECT_EQ(wake_up_process(s.task), 1);
		KT_EXPECT(need_resched());
		KT_EXPECT_EQ(s.ran, 0);
	}
	cond_resched();
	KT_EXPECT_EQ(s.ran, 1);
}

// The preemption count: a disabled section counts and is seen as atomic;
// get_cpu and put_cpu pair.
KTEST(sched, preemption_disable_is_counted)
{
	int before = preempt_count_nesting();
	preempt_disable();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 1);
	KT_EXPECT(in_atomic());
	// A voluntary preemption point does nothing inside the section.
	set_tsk_need_resched(current);
	KT_EXPECT_EQ(_cond_resched(), 0);
	preempt_enable();
	int cpu = get_cpu();
	KT_EXPECT_EQ(cpu, smp_processor_id());
	KT_EXPECT_EQ(preempt_count_nesting(), before + 1);
	put_cpu();
	KT_EXPECT_EQ(preempt_count_nesting(), before);
	// And outside it, the pending reschedule is taken. The count itself
	// does not show a pending reschedule.
	int count = preempt_count();
	set_preempt_need_resched();
	KT_EXPECT_EQ(preempt_count(), count);
	KT_EXPECT(test_preempt_need_resched());
	// The flag is not looked at afterwards: on a busy host a tick that
	// comes at once after the switch may ask again.
	unsigned long switches = current->nivcsw + current->nvcsw;
	KT_EXPECT_EQ(_cond_resched(), 1);
	KT_EXPECT(current->nivcsw + current->nvcsw >= switches);
}

// A task that sets a sleep state and is woken before it calls schedule()
// stays queued and runs on.
KTEST(sched, wake_before_schedule_is_not_lost)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	KT_EXPECT_EQ(wake_up_process(current), 1);
	KT_EXPECT_EQ(current->state, static_cast<long>(TASK_RUNNING));
	schedule();
	// A second wake-up finds nothing asleep.
	KT_EXPECT_EQ(wake_up_process(current), 0);
	// A mask that does not match wakes nothing.
	set_current_state(TASK_INTERRUPTIBLE);
	KT_EXPECT_EQ(wake_up_state(current, TASK_UNINTERRUPTIBLE), 0);
	__set_current_state(TASK_RUNNING);
}

// Scheduling with preemption disabled is reported, the kernel is tainted,
// and the switch still happens; the count is the task's own again after.
// Manual: it taints the kernel; the boot test reads the report.
KTEST_MANUAL(sched, scheduling_while_atomic_is_reported)
{
	int before = preempt_count_nesting();
	preempt_disable();
	schedule();
	KT_EXPECT_EQ(preempt_count_nesting(), before + 1);
	preempt_enable();
	KT_EXPECT(test_taint(TAINT_WARN));
	pr_info("ktest: scheduling while atomic survived\n");
}

KTEST_MANUAL(sched, sleeping_call_in_atomic_context_is_reported)
{
	preempt_disable();
	might_sleep();
	preempt_enable();
	// Interrupts off is invalid too; the report is limited to one a
	// second, so only the first is printed.
	KT_EXPECT(test_taint(TAINT_WARN));
	pr_info("ktest: sleeping call in atomic context survived\n");
}

namespace {

struct waiter {
	struct completion go;
	struct completion started;
	struct task_struct *task;
};

int wait_for_go(void *arg)
{
	auto *w = static_cast<struct waiter *>(arg);
	w->task = current;
	complete(&w->started);
	wait_for_completion(&w->go);
	do_exit(0);
}

} // namespace

// A sleeping task's wait channel lies outside the scheduler's functions;
// a running one has none.
KTEST(sched, wait_channel_skips_the_scheduler)
{
	static struct waiter w;
	init_completion(&w.go);
	init_completion(&w.started);
	KT_ASSERT(kernel_thread(wait_for_go, &w, 0) > 0);
	wait_for_completion(&w.started);
	// Asleep and switched out: its saved stack pointer is only written
	// by the switch, which ends after it left the queue.
	while (READ_ONCE(w.task->on_rq) || __atomic_load_n(&w.task->on_cpu, __ATOMIC_ACQUIRE))
		schedule();
	unsigned long wchan = get_wchan(w.task);
	KT_EXPECT(wchan != 0);
	KT_EXPECT(!in_sched_functions(wchan));
	KT_EXPECT(in_sched_functions(reinterpret_cast<unsigned long>(schedule)));
	KT_EXPECT_EQ(get_wchan(current), 0UL);
	complete(&w.go);
}

namespace {

int sleep_in_d(void *arg)
{
	complete(static_cast<struct completion *>(arg));
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

} // namespace

// A task dump shows the tasks whose state the filter names, every task
// for 0; a processor's dump shows the task it runs.
KTEST(sched, task_dumps_follow_the_state_filter)
{
	static struct completion started;
	init_completion(&started);
	struct task_struct *t = kthread_run(sleep_in_d, &started, "ktest_dump_d");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wait_for_completion(&started);
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_UNINTERRUPTIBLE)
		schedule_timeout_uninterruptible(1);

	// Counted on a console as they are printed: a dump of every task,
	// stacks and run queues included, is longer than the log keeps.
	static const char line[] = "ktest_dump_d    D";
	static const char summary[] = "Sched Debug Version: v0.11";
	static const struct {
		unsigned long filter;
		int dumped;
		int summaries;
	} cases[] = {
		{TASK_INTERRUPTIBLE, 0, 0},
		{TASK_UNINTERRUPTIBLE, 1, 0},
		{TASK_STOPPED | TASK_UNINTERRUPTIBLE, 1, 0},
		{0, 1, 1},
	};
	for (const auto &c : cases) {
		ktest_console_count_start(line);
		show_state_filter(c.filter);
		KT_EXPECT_EQ(ktest_console_count_stop(), c.dumped);
		// Only a dump of every task ends with the run queues.
		ktest_console_count_start(summary);
		show_state_filter(c.filter);
		KT_EXPECT_EQ(ktest_console_count_stop(), c.summaries);
	}
	// A dumped task's line is followed by its stack.
	ktest_console_count_start("Call Trace:");
	show_state_filter(TASK_UNINTERRUPTIBLE);
	KT_EXPECT(ktest_console_count_stop() >= 1);

	// The header names the processor: the test stays where it counted.
	KtestStayOnProcessor here;
	char header[32], running[40];
	snprintf(header, sizeof(header), "Task dump for CPU %u:", here.cpu());
	snprintf(running, sizeof(running), "%-15.15s R  running task", current->comm);
	int headers = ktest_log_count(header), runs = ktest_log_count(running);
	{
		PreemptDisableGuard pinned;
		dump_cpu_task(smp_processor_id());
	}
	KT_EXPECT_EQ(ktest_log_count(header), headers + 1);
	KT_EXPECT_EQ(ktest_log_count(running), runs + 1);

	kthread_stop(t);
	put_task_struct(t);
}

namespace {

// A thread that takes a policy (and an address space, unless it plays a
// kernel thread), then either sleeps until stopped or, as the caller,
// normalizes every task while it runs real-time itself.
// A small deadline reservation: 1 ms every 100 ms.
constexpr u64 dl_test_runtime = 1000000;
constexpr u64 dl_test_period = 100000000;

struct policy_holder {
	int set_result;
	int policy;
	int rt_prio;
	int nice;
	bool has_mm;
	bool caller;
	struct mm_struct *mm;
	struct task_struct *task;
	struct completion ready;
};

u64 admitted_deadline_bandwidth()
{
	PreemptDisableGuard domains_held;
	struct dl_bw *dl_b = dl_bw_of(smp_processor_id());
	RawSpinLockIrqSaveGuard guard(dl_b->lock);
	return dl_b->total_bw;
}

int hold_policy(void *arg)
{
	auto *h = static_cast<struct policy_holder *>(arg);
	if (h->has_mm)
		use_mm(h->mm);
	if (h->policy == SCHED_NORMAL) {
		set_user_nice(current, h->nice);
	} else if (h->policy == SCHED_DEADLINE) {
		struct sched_attr attr = sync_ktest::deadline_attr(dl_test_runtime, dl_test_period);
		h->set_result = sched_setattr(current, &attr);
	} else {
		struct sched_param param = {h->rt_prio};
		sched_setscheduler_nocheck(current, h->policy, &param);
	}
	if (h->caller)
		normalize_rt_tasks();
	complete(&h->ready);
	ktest_sleep_until_stopped();
	if (h->has_mm)
		unuse_mm(h->mm);
	return 0;
}

} // namespace

// Threads with an address space become fair tasks of nice 0 (a fair one
// only loses a negative nice value), the caller too while it runs;
// kernel threads keep their policy.
KTEST(sched, normalizing_makes_user_threads_fair_and_leaves_kernel_threads)
{
	struct row {
		int policy, rt_prio, nice;
		bool has_mm;
		int want_policy, want_prio;
	};
	static const struct row rows[] = {
		{SCHED_FIFO, 10, 0, true, SCHED_NORMAL, 120},
		{SCHED_RR, 50, 0, true, SCHED_NORMAL, 120},
		{SCHED_NORMAL, 0, -5, true, SCHED_NORMAL, 120},
		{SCHED_NORMAL, 0, 5, true, SCHED_NORMAL, 125},
		{SCHED_FIFO, 10, 0, false, SCHED_FIFO, 89},
		{SCHED_DEADLINE, 0, 0, true, SCHED_NORMAL, 120},
		{SCHED_DEADLINE, 0, 0, false, SCHED_DEADLINE, MAX_DL_PRIO - 1},
	};
	constexpr int n = sizeof(rows) / sizeof(rows[0]);
	static struct policy_holder holders[n + 1];
	for (int i = 0; i <= n; i++) {
		struct policy_holder *h = &holders[i];
		// The last one is the caller: real-time with an address space.
		const struct row &r = i < n ? rows[i] : rows[0];
		*h = {};
		h->policy = r.policy;
		h->rt_prio = r.rt_prio;
		h->nice = r.nice;
		h->has_mm = r.has_mm;
		h->caller = i == n;
		init_completion(&h->ready);
		h->mm = r.has_mm ? mm_alloc() : nullptr;
		KT_ASSERT(!r.has_mm || h->mm);
	}
	// Deadline bandwidth admitted before: the user thread's reservation
	// is given back, the kernel thread's kept until it ends.
	const u64 total_bw_before = admitted_deadline_bandwidth();
	// The sleepers first, so that the caller finds them in their policies.
	for (int i = 0; i <= n; i++) {
		struct policy_holder *h = &holders[i];
		h->task = kthread_run(hold_policy, h, "ktest_norm%d", i);
		KT_ASSERT(!IS_ERR(h->task));
		get_task_struct(h->task);
		wait_for_completion(&h->ready);
	}
	for (int i = 0; i <= n; i++) {
		struct task_struct *t = holders[i].task;
		const struct row &r = i < n ? rows[i] : rows[0];
		KT_EXPECT_EQ(holders[i].set_result, 0);
		KT_EXPECT_EQ(static_cast<int>(t->policy), r.want_policy);
		KT_EXPECT_EQ(t->prio, r.want_prio);
		KT_EXPECT_EQ(t->normal_prio, r.want_prio);
		KT_EXPECT_EQ(t->rt_priority, r.want_policy == SCHED_NORMAL ? 0u : static_cast<unsigned>(r.rt_prio));
		const struct sched_class *want_class = r.want_policy == SCHED_NORMAL	  ? &fair_sched_class
							: r.want_policy == SCHED_DEADLINE ? &dl_sched_class
											  : &rt_sched_class;
		KT_EXPECT(t->sched_class == want_class);
	}
	KT_EXPECT_EQ(admitted_deadline_bandwidth(), total_bw_before + to_ratio(dl_test_period, dl_test_runtime));
	for (int i = 0; i <= n; i++) {
		kthread_stop(holders[i].task);
		put_task_struct(holders[i].task);
		if (holders[i].mm)
			mmput(holders[i].mm);
	}
	// The kernel thread's reservation goes back at its last switch, which
	// may come after kthread_stop has returned.
	while (admitted_deadline_bandwidth() != total_bw_before)
		cond_resched();
}

// A sleeper sets its state and then looks at its condition; a waker
// changes the condition and then looks at the state. Were the sleeper's
// look taken before its store was seen, both could miss each other and a
// wake-up would be lost. Each round starts the two at once on two
// processors; in no round may both have missed.
namespace {

constexpr int state_order_rounds = 50000;
// Every so many rounds both sides let others run: on a loaded host a round
// waits for both virtual processors to be running, and the whole can last
// long enough to look like a lock-up.
constexpr int state_order_rounds_between_yields = 1000;

struct StateOrder {
	struct task_struct *sleeper;
	volatile int go;
	volatile int condition;
	volatile int waker_looked;
	volatile int sleeper_done;
	volatile bool sleeper_saw;
};

int sleeper_side(void *arg)
{
	auto *o = static_cast<StateOrder *>(arg);
	for (int round = 1; round <= state_order_rounds; round++) {
		if (round % state_order_rounds_between_yields == 0)
			cond_resched();
		// A bare loop: a pause would let the emulator leave its
		// translated code and start the two sides far apart.
		while (o->go != round) {
		}
		set_current_state(TASK_UNINTERRUPTIBLE);
		o->sleeper_saw = o->condition == round;
		// The sleep state stands until the waker has looked at it.
		while (o->waker_looked != round)
			cpu_relax();
		__set_current_state(TASK_RUNNING);
		o->sleeper_done = round;
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

KTEST(sched, a_sleep_state_is_seen_before_the_sleeper_looks_at_its_condition)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two online processors");
	KtestStayOnProcessor here;
	const unsigned int other = cpumask_any_but(cpu_online_mask, here.cpu());
	static StateOrder o;
	o = {};
	o.sleeper = ktest_start_bound_thread(sleeper_side, &o, "ktest_state_order", other);
	KT_ASSERT(!IS_ERR(o.sleeper));
	int both_missed = 0;
	for (int round = 1; round <= state_order_rounds; round++) {
		if (round % state_order_rounds_between_yields == 0)
			cond_resched();
		o.go = round;
		// The sleeper sets off some time after it is told to: a delay
		// that changes from round to round sweeps the two sides past
		// each other.
		for (int spin = round % 128; spin > 0; spin--)
			(void)o.go;
		o.condition = round;
		smp_mb();
		const bool waker_saw_sleep = o.sleeper->state != TASK_RUNNING;
		o.waker_looked = round;
		while (o.sleeper_done != round)
			cpu_relax();
		if (!waker_saw_sleep && !o.sleeper_saw)
			both_missed++;
	}
	kthread_stop(o.sleeper);
	put_task_struct(o.sleeper);
	KT_EXPECT_EQ(both_missed, 0);
}

namespace {

// A sleeper preempted between setting its sleeping state and its call to
// schedule(), and the task that preempted it.
struct PreemptedSleeper {
	struct task_struct *waiter;
	volatile int sleeper_ready;
	volatile int sleeper_go;
	volatile int holder_running;
	volatile int waiter_returned;
};

int preempted_sleeper(void *arg)
{
	auto *o = static_cast<PreemptedSleeper *>(arg);
	set_current_state(TASK_UNINTERRUPTIBLE);
	o->sleeper_ready = 1;
	// Preempted in here, it stays on its run queue in the sleeping state.
	while (!o->sleeper_go)
		cond_resched();
	schedule();
	__set_current_state(TASK_RUNNING);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

// Real-time: keeps the sleeper's processor until the waiter has gone to
// sleep itself (or has returned).
int processor_holder(void *arg)
{
	auto *o = static_cast<PreemptedSleeper *>(arg);
	o->holder_running = 1;
	for (;;) {
		struct task_struct *w = o->waiter;
		if (o->waiter_returned || (w->state == TASK_UNINTERRUPTIBLE && !w->on_rq))
			break;
		cpu_relax();
	}
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

// A task preempted with its sleeping state set is off its processor but
// still queued: waiting for it to be inactive waits until it has left its
// run queue, so that what the caller does next (binding it to another
// processor) is seen by the wake-up that follows.
KTEST(sched, waiting_for_an_inactive_task_waits_until_it_leaves_its_queue)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two online processors");
	KtestStayOnProcessor here;
	RtLimitLifted unlimited;
	const unsigned int other = cpumask_any_but(cpu_online_mask, here.cpu());
	static PreemptedSleeper o;
	o = {};
	o.waiter = current;
	struct task_struct *sleeper = ktest_start_bound_thread(preempted_sleeper, &o, "ktest_preempted", other);
	KT_ASSERT(!IS_ERR(sleeper));
	while (!o.sleeper_ready)
		cpu_relax();

	// Real-time before it first runs: it takes the processor from the
	// sleeper at once.
	struct task_struct *holder = kthread_create(processor_holder, &o, "ktest_holder");
	KT_ASSERT(!IS_ERR(holder));
	get_task_struct(holder);
	kthread_bind(holder, other);
	struct sched_param param = {50};
	KT_EXPECT_EQ(sched_setscheduler_nocheck(holder, SCHED_FIFO, &param), 0);
	wake_up_process(holder);
	while (!o.holder_running)
		cpu_relax();
	// The sleeper is queued behind the holder, in its sleeping state.
	KT_EXPECT_EQ(sleeper->state, static_cast<long>(TASK_UNINTERRUPTIBLE));
	KT_EXPECT(task_on_rq_queued(sleeper));

	o.sleeper_go = 1;
	const unsigned long ncsw = wait_task_inactive(sleeper, TASK_UNINTERRUPTIBLE);
	const bool still_queued = task_on_rq_queued(sleeper);
	o.waiter_returned = 1;
	KT_EXPECT(ncsw != 0);
	KT_EXPECT(!still_queued);
	KT_EXPECT_EQ(sleeper->state, static_cast<long>(TASK_UNINTERRUPTIBLE));

	kthread_stop(holder);
	kthread_stop(sleeper);
	put_task_struct(holder);
	put_task_struct(sleeper);
}

namespace {

// Sleeps until stopped, without running in between unless woken.
int wait_for_stop(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

// Real-time: keeps its processor, never offering it, until told to stop;
// so nothing clears its need-resched flag meanwhile.
struct ProcessorHog {
	volatile int running;
	volatile int stop;
};

int hog_processor(void *arg)
{
	auto *h = static_cast<ProcessorHog *>(arg);
	h->running = 1;
	while (!h->stop)
		cpu_relax();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

// Yielding to a fair task queued on another processor favours it there,
// under that processor's run-queue lock, and asks that processor's current
// task to reschedule so that the favoured one runs.
KTEST(sched, yield_to_a_task_queued_elsewhere_reschedules_its_processor)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two online processors");
	if (current->sched_class != &fair_sched_class)
		KT_SKIP("the test runner is not a fair-class task");
	KtestStayOnProcessor here;
	RtLimitLifted unlimited;
	const unsigned int other = cpumask_any_but(cpu_online_mask, here.cpu());
	// Made before the hog holds the other processor, so that making it
	// needs nothing from there.
	struct task_struct *favoured = kthread_create(wait_for_stop, nullptr, "ktest_favoured");
	KT_ASSERT(!IS_ERR(favoured));
	get_task_struct(favoured);
	kthread_bind(favoured, other);

	static ProcessorHog h;
	h = {};
	struct task_struct *hog = kthread_create(hog_processor, &h, "ktest_hog");
	KT_ASSERT(!IS_ERR(hog));
	get_task_struct(hog);
	kthread_bind(hog, other);
	struct sched_param param = {50};
	KT_EXPECT_EQ(sched_setscheduler_nocheck(hog, SCHED_FIFO, &param), 0);
	wake_up_process(hog);
	while (!h.running)
		cpu_relax();

	// Queued behind the hog, runnable and not running.
	wake_up_process(favoured);
	while (!(task_on_rq_queued(favoured) && favoured->state == TASK_RUNNING))
		cpu_relax();
	KT_EXPECT(!favoured->on_cpu);
	const bool asked_before = test_tsk_need_resched(hog);
	const int yielded = yield_to(favoured, true);
	const bool asked_after = test_tsk_need_resched(hog);
	h.stop = 1;
	kthread_stop(hog);
	kthread_stop(favoured);
	put_task_struct(hog);
	put_task_struct(favoured);
	if (asked_before)
		KT_SKIP("something else asked the hog to reschedule first");
	KT_EXPECT_EQ(yielded, 1);
	KT_EXPECT(asked_after);
}

namespace {

struct RunOnce {
	volatile int ran;
};

int run_once(void *arg)
{
	static_cast<RunOnce *>(arg)->ran = 1;
	return wait_for_stop(nullptr);
}

} // namespace

// With delay accounting on, every switch to a task counts an arrival and
// adds the time it waited on the run queue; a task that left the queue
// is no longer counted as waiting.
KTEST(sched, switches_count_arrivals_and_run_queue_waits)
{
	if (!delayacct_on)
		KT_SKIP("delay accounting is off");
	KtestStayOnProcessor here;
	static RunOnce r;
	r = {};
	struct task_struct *t = kthread_create(run_once, &r, "ktest_arrivals");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	kthread_bind(t, here.cpu());
	const unsigned long arrivals = t->sched_info.pcount;
	const unsigned long long waited = t->sched_info.run_delay;
	// Queued here behind this task, and kept waiting until this
	// processor's run-queue clock has passed the wake-up's stamp (its own
	// tick moves it): a switch right after the wake-up may skip the
	// clock's update and measure no wait.
	preempt_disable();
	wake_up_process(t);
	struct rq *rq = cpu_rq(here.cpu());
	while (READ_ONCE(rq->clock) <= READ_ONCE(t->sched_info.last_queued)) {
		// A wake-up that asked this task to give way also stops the
		// tick's clock updates until the switch it expects, which this
		// loop holds off: bring the clock up to date by hand then.
		if (READ_ONCE(rq->skip_clock_update) > 0) {
			TaskRqGuard guard(t);
			rq->skip_clock_update = 0;
			update_rq_clock(rq);
		}
		cpu_relax();
	}
	preempt_enable();
	while (!(r.ran && t->state == TASK_INTERRUPTIBLE && !t->on_rq))
		schedule();
	KT_EXPECT(t->sched_info.pcount > arrivals);
	KT_EXPECT(t->sched_info.run_delay > waited);
	KT_EXPECT(t->sched_info.last_arrival != 0);
	KT_EXPECT_EQ(t->sched_info.last_queued, 0ULL);
	kthread_stop(t);
	put_task_struct(t);
}

// A task's dump line ends with its pid, its parent's pid and its flags.
KTEST(sched, task_dump_names_the_parent)
{
	static struct completion started;
	init_completion(&started);
	struct task_struct *t = kthread_run(sleep_in_d, &started, "ktest_dump_pp");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	wait_for_completion(&started);
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_UNINTERRUPTIBLE)
		schedule_timeout_uninterruptible(1);
	pid_t parent;
	{
		RcuReadGuard rcu;
		parent = task_pid_nr(t->real_parent);
	}
	KT_ASSERT(parent > 0);
	char ids[48];
	snprintf(ids, sizeof(ids), "%5lu %5d %6d 0x", 0UL, t->pid, parent);
	const int seen = ktest_log_count(ids);
	sched_show_task(t);
	KT_EXPECT_EQ(ktest_log_count(ids), seen + 1);
	kthread_stop(t);
	put_task_struct(t);
}

// resched_cpu marks a processor's current task only when that run queue's
// lock is free at once; held elsewhere, the call does nothing.
namespace {

int spin_until_stopped_resched(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

} // namespace

KTEST(sched, resched_cpu_gives_up_on_a_busy_run_queue)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs two online processors");
	KtestStayOnProcessor here;
	const unsigned int other = cpumask_any_but(cpu_online_mask, here.cpu());
	// A task of this test's own runs there: an idle task can be marked
	// without its run queue's lock (an idle processor's kick), a spinner
	// only through its lock.
	struct task_struct *spinner = ktest_start_bound_thread(spin_until_stopped_resched, nullptr, "ktest_resched", other);
	KT_ASSERT(!IS_ERR(spinner));
	ScopeExit stop_spinner([spinner] {
		kthread_stop(spinner);
		put_task_struct(spinner);
	});
	bool asked_before = false, asked_after = false;
	for (bool looked = false; !looked;) {
		// Held here, the other processor cannot switch: its current
		// task stays the one looked at.
		IrqSaveGuard irqs_off;
		RawSpinLockGuard held(cpu_rq(other)->lock);
		if (cpu_curr(other) != spinner)
			continue;
		asked_before = test_tsk_need_resched(spinner);
		resched_cpu(static_cast<int>(other));
		asked_after = test_tsk_need_resched(spinner);
		looked = true;
	}
	{
		IrqSaveGuard irqs_off;
		resched_cpu(static_cast<int>(here.cpu()));
		KT_EXPECT(need_resched());
	}
	cond_resched();
	if (asked_before)
		KT_SKIP("the spinner was asked to reschedule already");
	KT_EXPECT(!asked_after);
}

// With softirqs disabled once, the plain preemption point does not switch
// even when a reschedule is due, and the softirq form does.
KTEST(sched, softirq_disabled_section_reschedules_only_through_its_own_point)
{
	local_bh_disable();
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	const int plain = _cond_resched();
	const int softirq = __cond_resched_softirq();
	const bool still_disabled = in_softirq();
	local_bh_enable();
	KT_EXPECT_EQ(plain, 0);
	KT_EXPECT_EQ(softirq, 1);
	KT_EXPECT(still_disabled);
}

namespace {

struct stopper_charge {
	struct task_struct *stopper;
	u64 usage_before;
	u64 runtime_before;
};

u64 group_usage_on(struct task_struct *p, unsigned int cpu)
{
	RcuReadGuard rcu;
	return *per_cpu_ptr(task_ca(p)->cpuusage, cpu);
}

int run_and_note_usage(void *arg)
{
	auto *c = static_cast<struct stopper_charge *>(arg);
	const unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	c->stopper = current;
	c->usage_before = group_usage_on(current, cpu);
	c->runtime_before = current->se.sum_exec_runtime;
	// Run long enough that the charge stands out of any other task's:
	// nothing else runs on this processor meanwhile, so this waits for
	// no one.
	const u64 start = local_clock();
	while (local_clock() - start < 2000000)
		cpu_relax();
	return 0;
}

} // namespace

// A stopper's run time is charged to its accounting group when it leaves
// the processor, as every class charges its tasks.
KTEST(sched, stopper_run_time_is_charged_to_its_accounting_group)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	static struct stopper_charge c;
	c = {};
	KT_ASSERT_EQ(stop_one_cpu(here.cpu(), run_and_note_usage, &c), 0);
	// The stopper left the processor for this task, which stays here:
	// its charge is made.
	const u64 usage_after = group_usage_on(c.stopper, here.cpu());
	const u64 ran = c.stopper->se.sum_exec_runtime - c.runtime_before;
	KT_EXPECT(ran >= 2000000);
	KT_EXPECT(usage_after - c.usage_before >= ran);
}

// The console form of the run-queue summary shows the header once and each
// online processor's root fair queue once, whether or not it is on the
// leaf list.
KTEST(sched, run_queue_summary_on_the_console_shows_each_root_once)
{
	ktest_console_count_start("Sched Debug Version: v0.11");
	sysrq_sched_debug_show();
	KT_EXPECT_EQ(ktest_console_count_stop(), 1);
	static char root[24];
	int cpu;
	for_each_online_cpu(cpu) {
		snprintf(root, sizeof(root), "cfs_rq[%d]:/\n", cpu);
		ktest_console_count_start(root);
		sysrq_sched_debug_show();
		KT_EXPECT_EQ(ktest_console_count_stop(), 1);
	}
}
