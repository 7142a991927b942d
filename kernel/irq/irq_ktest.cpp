// The interrupt core on the running kernel: a line from allocation to
// release, its handler run through the flow handler as an interrupt, the
// counts, and a tasklet it schedules running at interrupt exit; the owner
// module held while handlers are installed.
#include <asm/irqflags.h>
#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/kernel_stat.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/ktest_module.h>
#include <varno/ktest_kthread.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/irq.h>
#include <varno/completion.h>
#include <trace/events/irq.h>
#include <varno/cpumask.h>
#include <varno/preempt.h>
#include <varno/delay.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "irq_ktest.h"

namespace {

int handler_runs;
int tasklet_runs;
int cookie;

void tasklet_fn(unsigned long)
{
	tasklet_runs++;
	// Tasklets run in softirq context, after the hard interrupt ended.
	if (in_irq() || !in_serving_softirq())
		tasklet_runs = -100;
}

DECLARE_TASKLET(line_tasklet, tasklet_fn, 0);

irqreturn_t line_handler(int, void *dev)
{
	if (dev != &cookie || !in_irq())
		return IRQ_NONE;
	handler_runs++;
	tasklet_schedule(&line_tasklet);
	return IRQ_HANDLED;
}

void fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
	local_irq_restore(flags);
}

} // namespace

KTEST(irq, line_from_request_to_free)
{
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	handler_runs = 0;
	tasklet_runs = 0;

	// Without a chip nothing can be requested.
	KT_EXPECT_EQ(request_irq(n, line_handler, 0, "ktest", &cookie), -ENOSYS);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	KT_EXPECT_EQ(request_irq(n, line_handler, 0, "ktest", &cookie), 0);
	KT_EXPECT(irq_has_action(n));

	{
		// The sum is this processor's: the test stays on it.
		PreemptDisableGuard stay_here;
		unsigned long sum_before = kstat_this_cpu->irqs_sum;
		fire(n);
		fire(n);
		KT_EXPECT(kstat_this_cpu->irqs_sum >= sum_before + 2);
	}
	KT_EXPECT_EQ(handler_runs, 2);
	KT_EXPECT_EQ(tasklet_runs, 2);
	KT_EXPECT_EQ(kstat_irqs(n), 2U);

	disable_irq(n);
	fire(n);
	KT_EXPECT_EQ(handler_runs, 2);
	enable_irq(n);

	free_irq(n, &cookie);
	KT_EXPECT(!irq_has_action(n));
	fire(n);
	KT_EXPECT_EQ(handler_runs, 2);
	irq_free_desc(n);
	KT_EXPECT(irq_to_desc(n) == nullptr);
	KT_EXPECT_EQ(generic_handle_irq(n), -EINVAL);
}

KTEST(irq, legacy_descriptors_exist_from_boot)
{
	for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++)
		KT_EXPECT(irq_to_desc(i) != nullptr);
	KT_EXPECT(nr_irqs >= NR_IRQS_LEGACY);
}

namespace {

int thread_runs;
bool thread_saw_process_context;

irqreturn_t line_thread(int, void *dev)
{
	if (dev == &cookie)
		thread_runs++;
	thread_saw_process_context = !in_interrupt();
	return IRQ_HANDLED;
}

} // namespace

KTEST(irq, threaded_handler_runs_in_its_thread_and_unmasks_one_shot_line)
{
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	thread_runs = 0;
	KT_EXPECT_EQ(request_threaded_irq(n, nullptr, line_thread, IRQH_ONESHOT, "kt", &cookie), 0);
	struct irq_desc *desc = irq_to_desc(n);
	KT_EXPECT(desc->action && desc->action->thread);
	// The thread runs ahead of ordinary tasks: FIFO, priority 50.
	KT_EXPECT_EQ(desc->action->thread->policy, static_cast<decltype(desc->action->thread->policy)>(SCHED_FIFO));
	KT_EXPECT_EQ(desc->action->thread->rt_priority, static_cast<decltype(desc->action->thread->rt_priority)>(50));

	// Woken on another processor, the thread could run before the
	// waiting state is seen: it is kept to this processor, which does
	// not let it in until the checks are done.
	{
		KtestStayOnProcessor stay;
		KT_EXPECT(stay.pinned());
		KT_EXPECT_EQ(set_cpus_allowed_ptr(desc->action->thread, cpumask_of(stay.cpu())), 0);
		PreemptDisableGuard thread_kept_out;
		fire(n);
		// The hard part ran; the line waits masked for its thread.
		KT_EXPECT_EQ(thread_runs, 0);
		KT_EXPECT(irqd_irq_masked(&desc->irq_data));
		KT_EXPECT_EQ(atomic_read(&desc->threads_active), 1);
	}

	synchronize_irq(n);
	KT_EXPECT_EQ(thread_runs, 1);
	KT_EXPECT(thread_saw_process_context);
	KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
	KT_EXPECT_EQ(desc->threads_oneshot, 0UL);

	fire(n);
	free_irq(n, &cookie);
	KT_EXPECT_EQ(thread_runs, 2);
	irq_free_desc(n);
}

namespace {

// Tasks of the line's handler threads still in the task list, zombies
// included.
int handler_threads_of(unsigned int irq)
{
	char prefix[16];
	int len = snprintf(prefix, sizeof(prefix), "irq/%u-", irq);
	int count = 0;
	RcuReadGuard guard;
	struct task_struct *p;
	for_each_process(p) {
		if (!strncmp(p->comm, prefix, static_cast<size_t>(len)))
			count++;
	}
	return count;
}

// Waits (bounded) until the line has no handler thread left; returns how
// many remain.
int wait_for_handler_threads_to_go(unsigned int irq)
{
	int left = 0;
	ktest_wait_bounded([irq, &left] { return (left = handler_threads_of(irq)) == 0; });
	return left;
}

} // namespace

KTEST(irq, freed_threaded_lines_leave_no_task_behind)
{
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	int threads_before = nr_threads;
	thread_runs = 0;
	for (int i = 0; i < 100; i++) {
		KT_ASSERT_EQ(request_threaded_irq(n, nullptr, line_thread, IRQH_ONESHOT, "kt", &cookie), 0);
		struct task_struct *t = irq_to_desc(n)->action->thread;
		KT_ASSERT(t);
		get_task_struct(t);
		// Every fourth thread has had work to do before its stop.
		if (i % 4 == 0)
			fire(n);
		free_irq(n, &cookie);
		// The stop waited for the thread's exit.
		KT_EXPECT(t->flags & PF_EXITING);
		put_task_struct(t);
	}
	KT_EXPECT_EQ(thread_runs, 25);
	// Each thread is released by itself as it exits: no zombie waits for
	// a parent that never asks.
	KT_EXPECT_EQ(wait_for_handler_threads_to_go(n), 0);
	KT_EXPECT(nr_threads <= threads_before);
	if (nr_threads > threads_before)
		pr_err("irq: %d tasks before, %d after\n", threads_before, nr_threads);
	irq_free_desc(n);
}

namespace {

[[noreturn]] irqreturn_t dying_thread(int, void *)
{
	do_exit(0);
}

} // namespace

KTEST(irq, a_handler_thread_that_dies_does_not_hold_its_line)
{
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	KT_ASSERT_EQ(request_threaded_irq(n, nullptr, dying_thread, IRQH_ONESHOT, "kt", &cookie), 0);
	struct irq_desc *desc = irq_to_desc(n);
	struct task_struct *t = desc->action->thread;
	KT_ASSERT(t);
	get_task_struct(t);
	fire(n);
	// The thread's exit finishes its pass: nothing waits for it, and
	// the one-shot line is unmasked. The pass's count drops before the
	// line is unmasked, and on another processor the test can see the
	// one without the other: wait until the exit is past its hooks.
	for (int i = 0; i < 5000 && !READ_ONCE(t->exit_state); i++)
		msleep(2);
	KT_EXPECT(READ_ONCE(t->exit_state) != 0);
	put_task_struct(t);
	KT_EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	KT_EXPECT(!irqd_irq_masked(&desc->irq_data));
	KT_EXPECT_EQ(desc->threads_oneshot, 0UL);
	free_irq(n, &cookie);
	KT_EXPECT_EQ(wait_for_handler_threads_to_go(n), 0);
	irq_free_desc(n);
}

namespace {

int affinity_calls;
struct irq_chip movable_chip;

int accept_affinity(struct irq_data *, const struct cpumask *, bool)
{
	affinity_calls++;
	return IRQ_SET_MASK_OK;
}

struct recording_notify {
	struct irq_affinity_notify notify;
	int notified;
	bool had_cpu0;
	int released;
};

void record_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	auto *r = container_of(notify, struct recording_notify, notify);
	r->notified++;
	r->had_cpu0 = cpumask_test_cpu(0, mask);
}

void record_release(struct kref *ref)
{
	container_of(ref, struct recording_notify, notify.kref)->released++;
}

} // namespace

KTEST(irq, affinity_change_is_told_to_the_notifier_from_work)
{
	int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	unsigned int n = static_cast<unsigned int>(irq);
	movable_chip = dummy_irq_chip;
	movable_chip.name = "ktest-movable";
	movable_chip.irq_set_affinity = accept_affinity;
	irq_set_chip_and_handler(n, &movable_chip, handle_simple_irq);

	struct recording_notify r = {};
	r.notify.notify = record_notify;
	r.notify.release = record_release;
	KT_EXPECT_EQ(irq_set_affinity_notifier(n, &r.notify), 0);
	affinity_calls = 0;
	KT_EXPECT_EQ(irq_set_affinity(n, cpumask_of(0)), 0);
	flush_work(&r.notify.work);
	KT_EXPECT_EQ(r.notified, 1);
	KT_EXPECT(r.had_cpu0);
	// The work's reference is gone; the notifier's own one is dropped
	// when it is removed.
	KT_EXPECT_EQ(r.released, 0);
	KT_EXPECT_EQ(irq_set_affinity_notifier(n, nullptr), 0);
	KT_EXPECT_EQ(r.released, 1);
	KT_EXPECT_EQ(irq_set_affinity_notifier(100000, nullptr), -EINVAL);
	irq_free_desc(n);
}

// A descriptor owned by a module holds a reference to it while a handler
// is installed, and a module on its way out takes no new handler.
KTEST(irq, handlers_hold_the_owner_module)
{
	TestModule owner;
	struct module *mod = owner.get();
	KT_ASSERT(mod);
	const int irq = __irq_alloc_descs(-1, 0, 1, -1, mod);
	KT_ASSERT(irq >= 0);
	const unsigned int n = static_cast<unsigned int>(irq);
	ScopeExit free_desc([n] { irq_free_desc(n); });
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);

	KT_EXPECT_EQ(module_refcount(mod), 0UL);
	KT_ASSERT_EQ(request_irq(n, line_handler, IRQH_SHARED, "ktest", &cookie), 0);
	KT_EXPECT_EQ(module_refcount(mod), 1UL);
	KT_EXPECT_EQ(request_irq(n, line_handler, IRQH_SHARED, "ktest2", &handler_runs), 0);
	KT_EXPECT_EQ(module_refcount(mod), 2UL);
	free_irq(n, &handler_runs);
	free_irq(n, &cookie);
	KT_EXPECT_EQ(module_refcount(mod), 0UL);

	// Going away: refused, and nothing is left counted.
	mod->state = MODULE_STATE_GOING;
	KT_EXPECT_EQ(request_irq(n, line_handler, 0, "ktest", &cookie), -ENODEV);
	KT_EXPECT_EQ(module_refcount(mod), 0UL);
}

namespace {

struct PercpuTraceSeen {
	struct irqaction *action;
	int entries;
	int exits;
	int last_ret;
};

void percpu_entry_probe(void *data, int, struct irqaction *action)
{
	auto *seen = static_cast<PercpuTraceSeen *>(data);
	if (action == seen->action)
		seen->entries++;
}

void percpu_exit_probe(void *data, int, struct irqaction *action, int ret)
{
	auto *seen = static_cast<PercpuTraceSeen *>(data);
	if (action == seen->action) {
		seen->exits++;
		seen->last_ret = ret;
	}
}

int percpu_handler_runs;
int *percpu_cookies;

irqreturn_t percpu_line_handler(int, void *dev)
{
	// The handler gets this processor's instance of the cookie.
	if (dev == this_cpu_ptr(percpu_cookies) && in_irq())
		percpu_handler_runs++;
	return IRQ_HANDLED;
}

} // namespace

// A per-CPU line with per-CPU cookies: its handler is traced like any
// other, and taking the registration off removes its proc directory.
KTEST(irq, percpu_devid_handler_is_traced_and_its_directory_goes_with_it)
{
	KtestIrqLine line;
	KT_ASSERT(line.irq() > 0);
	const unsigned int n = line.irq();
	KT_ASSERT_EQ(irq_set_percpu_devid(n), 0);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_percpu_devid_irq);

	int *cookies = alloc_percpu(int);
	KT_ASSERT(cookies != nullptr);
	ScopeExit free_cookies([cookies] { free_percpu(cookies); });
	percpu_cookies = cookies;
	static struct irqaction act;
	act = {};
	act.handler = percpu_line_handler;
	act.percpu_dev_id = cookies;
	act.flags = IRQH_PERCPU | IRQH_NO_SUSPEND;
	act.name = "ktest-percpu";
	KT_ASSERT_EQ(setup_percpu_irq(n, &act), 0);
	KT_EXPECT(act.dir != nullptr);

	PercpuTraceSeen seen = {&act, 0, 0, -1};
	KT_ASSERT_EQ(trace_irq_handler_entry.register_probe(percpu_entry_probe, &seen), 0);
	KT_ASSERT_EQ(trace_irq_handler_exit.register_probe(percpu_exit_probe, &seen), 0);
	percpu_handler_runs = 0;
	fire(n);
	trace_irq_handler_entry.unregister_probe(percpu_entry_probe, &seen);
	trace_irq_handler_exit.unregister_probe(percpu_exit_probe, &seen);
	// Other processors' interrupts may still be in the probes, which
	// read seen on this stack.
	synchronize_sched();
	KT_EXPECT_EQ(percpu_handler_runs, 1);
	KT_EXPECT_EQ(seen.entries, 1);
	KT_EXPECT_EQ(seen.exits, 1);
	KT_EXPECT_EQ(seen.last_ret, static_cast<int>(IRQ_HANDLED));

	remove_percpu_irq(n, &act);
	KT_EXPECT(!irq_has_action(n));
	KT_EXPECT(act.dir == nullptr);
}

namespace {

struct SyncLine {
	unsigned int irq;
	struct completion thread_entered;
	struct completion release_thread;
	struct completion synchronized;
};
SyncLine sync_line;

// Readies sync_line for a handler thread to be held on line n.
void ready_sync_line(unsigned int n)
{
	sync_line.irq = n;
	init_completion(&sync_line.thread_entered);
	init_completion(&sync_line.release_thread);
	init_completion(&sync_line.synchronized);
}

irqreturn_t held_thread(int, void *)
{
	complete(&sync_line.thread_entered);
	wait_for_completion(&sync_line.release_thread);
	return IRQ_HANDLED;
}

int synchronize_from_thread(void *)
{
	synchronize_irq(sync_line.irq);
	complete(&sync_line.synchronized);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// synchronize_irq waits for a running handler thread asleep, so that a
// caller which outranks the thread cannot keep it from finishing.
KTEST(irq, synchronize_irq_sleeps_until_the_handler_threads_finish)
{
	KtestIrqLine line;
	KT_ASSERT(line.irq() > 0);
	const unsigned int n = line.irq();
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	ready_sync_line(n);
	KT_ASSERT_EQ(request_threaded_irq(n, nullptr, held_thread, IRQH_ONESHOT, "kt-sync", &cookie), 0);
	ScopeExit free_handler([n] { free_irq(n, &cookie); });
	// Runs before free_handler on every way out: free_irq waits for the
	// held thread, which waits for this.
	ScopeExit release([] { complete(&sync_line.release_thread); });
	fire(n);
	wait_for_completion(&sync_line.thread_entered);

	struct task_struct *waiter = kthread_create(synchronize_from_thread, nullptr, "kt-irq-sync");
	KT_ASSERT(!IS_ERR(waiter));
	get_task_struct(waiter);
	wake_up_process(waiter);
	// The waiter reaches its sleep in synchronize_irq; a waiter that only
	// yields stays runnable and never shows the state.
	const bool slept = ktest_wait_bounded([waiter] {
		return __atomic_load_n(&waiter->state, __ATOMIC_ACQUIRE) == TASK_UNINTERRUPTIBLE &&
		       !completion_done(&sync_line.synchronized);
	});
	KT_EXPECT(slept);
	KT_EXPECT(!completion_done(&sync_line.synchronized));
	complete(&sync_line.release_thread);
	wait_for_completion(&sync_line.synchronized);
	kthread_stop(waiter);
	put_task_struct(waiter);
	KT_EXPECT_EQ(atomic_read(&irq_to_desc(n)->threads_active), 0);
}

namespace {

int cookie_after_free;
struct completion line_freed;

int free_line_from_thread(void *)
{
	free_irq(sync_line.irq, &cookie);
	complete(&line_freed);
	ktest_sleep_until_stopped();
	return 0;
}

irqreturn_t idle_handler(int, void *)
{
	return IRQ_NONE;
}

} // namespace

// A free_irq of the last handler sleeps in synchronize_irq while the
// handler thread runs; a new first registration on the line meanwhile
// must keep it queued, or nothing ever wakes it.
KTEST(irq, request_while_free_irq_waits_for_the_thread_keeps_the_waiter)
{
	KtestIrqLine line;
	KT_ASSERT(line.irq() > 0);
	const unsigned int n = line.irq();
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_level_irq);
	struct irq_desc *desc = irq_to_desc(n);
	ready_sync_line(n);
	init_completion(&line_freed);
	KT_ASSERT_EQ(request_threaded_irq(n, nullptr, held_thread, IRQH_ONESHOT, "kt-sync", &cookie), 0);
	bool freed_by_freer = false;
	ScopeExit free_handler([n, &freed_by_freer] {
		if (!freed_by_freer)
			free_irq(n, &cookie);
	});
	// Each release guard runs before what waits for the held thread.
	ScopeExit release_before_free([] { complete(&sync_line.release_thread); });
	fire(n);
	wait_for_completion(&sync_line.thread_entered);

	struct task_struct *freer = kthread_run(free_line_from_thread, nullptr, "kt-irq-free");
	KT_ASSERT(!IS_ERR(freer));
	freed_by_freer = true;
	get_task_struct(freer);
	ScopeExit stop_freer([freer] {
		kthread_stop(freer);
		put_task_struct(freer);
	});
	ScopeExit release_before_stop([] { complete(&sync_line.release_thread); });
	// The freer has taken the handler off the line and sleeps until the
	// thread is done.
	// A loaded host may take long to run the freer: the wait is for the
	// state, with the shared bound.
	const bool queued = ktest_wait_bounded(
		[desc] { return waitqueue_active(&desc->wait_for_threads) && !READ_ONCE(desc->action); });
	KT_ASSERT(queued);

	KT_ASSERT_EQ(request_irq(n, idle_handler, 0, "kt-after-free", &cookie_after_free), 0);
	bool still_queued = waitqueue_active(&desc->wait_for_threads);
	KT_EXPECT(still_queued);

	complete(&sync_line.release_thread);
	// A waiter dropped from the queue is woken by hand, so that a failure
	// ends the test rather than hanging the run.
	while (!completion_done(&line_freed)) {
		if (!still_queued && !atomic_read(&desc->threads_active))
			wake_up_process(freer);
		schedule();
	}
	KT_EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	free_irq(n, &cookie_after_free);
}
