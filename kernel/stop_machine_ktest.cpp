// The stoppers: a function sent to one processor's stopper runs there and
// hands back its result; stop_machine runs fn where the mask says with
// interrupts off and returns the last non-zero result; a second
// multi-processor request is refused while one is in progress; two
// processors stopped together both have interrupts off.
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/stop_machine.h>
#include <varno/string.h>

namespace {

struct stop_log {
	int runs[NR_CPUS];
	int irqs_on;
	int stopper_was_current; // the function ran in a stopper thread

	// How many times the function ran, on every processor together.
	int total_runs() const
	{
		int total = 0;
		for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
			total += runs[cpu];
		return total;
	}
};

int log_run(void *arg)
{
	auto *log = static_cast<struct stop_log *>(arg);
	const int cpu = smp_processor_id();
	if (!irqs_disabled())
		__atomic_fetch_add(&log->irqs_on, 1, __ATOMIC_RELAXED);
	if (!strncmp(current->comm, "migration/", 10))
		__atomic_fetch_add(&log->stopper_was_current, 1, __ATOMIC_RELAXED);
	__atomic_fetch_add(&log->runs[cpu], 1, __ATOMIC_RELAXED);
	// Distinct non-zero results tell which processor answered.
	return 100 + cpu;
}

} // namespace

KTEST(stop_machine, stop_one_cpu_runs_on_each_processor_in_its_stopper)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct stop_log log = {};
		KT_EXPECT_EQ(stop_one_cpu(cpu, log_run, &log), static_cast<int>(100 + cpu));
		KT_EXPECT_EQ(log.runs[cpu], 1);
		KT_EXPECT_EQ(log.stopper_was_current, 1);
	}
	// A processor that is not online has no enabled stopper.
	for_each_possible_cpu(cpu) {
		if (cpu_online(cpu))
			continue;
		struct stop_log log = {};
		KT_EXPECT_EQ(stop_one_cpu(cpu, log_run, &log), -ENOENT);
		KT_EXPECT_EQ(log.runs[cpu], 0);
	}
}

KTEST(stop_machine, fn_runs_where_the_mask_says_with_interrupts_off)
{
	const int self = smp_processor_id();
	const int other = ktest_other_online_cpu(self);
	struct cpumask two;
	cpumask_clear(&two);
	cpumask_set_cpu(static_cast<unsigned>(self), &two);
	if (other >= 0)
		cpumask_set_cpu(static_cast<unsigned>(other), &two);
	const int first = static_cast<int>(cpumask_first(cpu_online_mask));
	struct {
		const struct cpumask *mask;
		int runs;
	} cases[] = {
		{nullptr, 1},				   // the first online processor only
		{cpumask_of(static_cast<unsigned>(self)), 1}, // the caller
		{&two, static_cast<int>(cpumask_weight(&two))}, // both; the last result wins
		{cpu_online_mask, static_cast<int>(num_online_cpus())},
	};
	for (auto &c : cases) {
		struct stop_log log = {};
		int ret = stop_machine(log_run, &log, c.mask);
		int last = -1;
		for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			if (log.runs[cpu])
				last = cpu;
		}
		KT_EXPECT_EQ(log.total_runs(), c.runs);
		KT_EXPECT_EQ(log.irqs_on, 0);
		if (!c.mask)
			KT_EXPECT_EQ(log.runs[first], 1);
		// Every run returns non-zero; which one is kept depends on the
		// order they finished, so it is one of them.
		KT_EXPECT(ret >= 100 && ret - 100 < nr_cpu_ids && log.runs[ret - 100] == 1);
		(void)last;
	}
}

namespace {

struct held_request {
	int started;
	int release;
	int ret;
	int done;
};

int hold_until_released(void *arg)
{
	auto *h = static_cast<struct held_request *>(arg);
	__atomic_store_n(&h->started, 1, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&h->release, __ATOMIC_ACQUIRE))
		cpu_relax();
	return 0;
}

int run_stop_cpus(void *arg)
{
	auto *h = static_cast<struct held_request *>(arg);
	h->ret = stop_cpus(cpumask_of(task_cpu(current)), hold_until_released, h);
	__atomic_store_n(&h->done, 1, __ATOMIC_RELEASE);
	return 0;
}

} // namespace

KTEST(stop_machine, try_stop_cpus_is_refused_while_another_request_runs)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	// This task stays where it is while it spins below: on the held
	// processor it would wait for itself.
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int self = static_cast<int>(stay.cpu());
	const int other = ktest_other_online_cpu(self);
	struct held_request h = {};
	// The held request runs on the other processor, whose stopper spins
	// until released; this processor stays free to ask.
	struct task_struct *t = kthread_create(run_stop_cpus, &h, "ktest-stop");
	KT_ASSERT(!IS_ERR(t));
	kthread_bind(t, static_cast<unsigned>(other));
	wake_up_process(t);
	while (!__atomic_load_n(&h.started, __ATOMIC_ACQUIRE))
		cpu_relax();
	struct stop_log log = {};
	KT_EXPECT_EQ(try_stop_cpus(cpumask_of(static_cast<unsigned>(self)), log_run, &log), -EAGAIN);
	KT_EXPECT_EQ(log.runs[self], 0);
	__atomic_store_n(&h.release, 1, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&h.done, __ATOMIC_ACQUIRE))
		schedule();
	KT_EXPECT_EQ(h.ret, 0);
	// Free again.
	KT_EXPECT_EQ(try_stop_cpus(cpumask_of(static_cast<unsigned>(self)), log_run, &log), 100 + self);
}

KTEST(stop_machine, stop_two_cpus_runs_on_the_first_with_both_held)
{
	const int self = smp_processor_id();
	const int other = ktest_other_online_cpu(self);
	if (other < 0)
		KT_SKIP("needs a second online processor");
	struct stop_log log = {};
	KT_EXPECT_EQ(stop_two_cpus(static_cast<unsigned>(other), static_cast<unsigned>(self), log_run, &log),
		     100 + other);
	KT_EXPECT_EQ(log.runs[other], 1);
	KT_EXPECT_EQ(log.runs[self], 0);
	KT_EXPECT_EQ(log.irqs_on, 0);
}

// A request that names no processor runs nothing and comes back at once:
// no work is queued, so nothing would ever complete its record.
KTEST(stop_machine, empty_mask_runs_nowhere_and_returns)
{
	struct cpumask none;
	cpumask_clear(&none);
	struct stop_log log = {};
	KT_EXPECT_EQ(stop_cpus(&none, log_run, &log), -ENOENT);
	KT_EXPECT_EQ(try_stop_cpus(&none, log_run, &log), -ENOENT);
	KT_EXPECT_EQ(log.total_runs(), 0);
	// The request slot was given back.
	const int self = smp_processor_id();
	KT_EXPECT_EQ(stop_cpus(cpumask_of(static_cast<unsigned>(self)), log_run, &log), 100 + self);
}

// A processor that has gone down has a disabled stopper: works sent to it
// are not run and their requesters hear -ENOENT; a pair naming it is
// refused as not active; stop_machine on the processors left still runs
// the function on the first of them with interrupts off.
KTEST(stop_machine, an_offline_processor_runs_no_stopper_work)
{
	if (num_online_cpus() < 2)
		KT_SKIP("needs a second online processor");
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int self = static_cast<int>(stay.cpu());
	const int other = ktest_other_online_cpu(self);
	KT_ASSERT(other >= 0);
	KT_ASSERT_EQ(cpu_down(static_cast<unsigned int>(other)), 0);
	struct stop_log log = {};
	KT_EXPECT_EQ(stop_one_cpu(static_cast<unsigned>(other), log_run, &log), -ENOENT);
	KT_EXPECT_EQ(stop_two_cpus(static_cast<unsigned>(self), static_cast<unsigned>(other), log_run, &log),
		     -ENOENT);
	KT_EXPECT_EQ(stop_two_cpus(static_cast<unsigned>(other), static_cast<unsigned>(self), log_run, &log),
		     -ENOENT);
	KT_EXPECT_EQ(log.total_runs(), 0);
	const int first = static_cast<int>(cpumask_first(cpu_online_mask));
	KT_EXPECT_EQ(stop_machine(log_run, &log, nullptr), 100 + first);
	KT_EXPECT_EQ(log.runs[first], 1);
	KT_EXPECT_EQ(log.runs[other], 0);
	KT_EXPECT_EQ(log.irqs_on, 0);
	KT_ASSERT_EQ(cpu_up(static_cast<unsigned int>(other)), 0);
	// Back up, its stopper takes work again.
	KT_EXPECT_EQ(stop_one_cpu(static_cast<unsigned>(other), log_run, &log), 100 + other);
}

namespace {

int leak_preempt_count(void *)
{
	preempt_disable();
	return 7;
}

} // namespace

// A function that leaves the preemption count raised draws one warning
// per boot; the stopper puts the count back, so its processor goes on
// running stopper work and other tasks.
KTEST(stop_machine, leaked_preempt_count_is_reported_once_and_repaired)
{
	const char *needle = "leaked preempt count";
	const int before = ktest_log_count(needle);
	KT_ASSERT(before >= 0);
	const int self = smp_processor_id();
	KT_EXPECT_EQ(stop_one_cpu(static_cast<unsigned>(self), leak_preempt_count, nullptr), 7);
	KT_EXPECT_EQ(stop_one_cpu(static_cast<unsigned>(self), leak_preempt_count, nullptr), 7);
	KT_EXPECT_EQ(ktest_log_count(needle), before ? before : 1);
	struct stop_log log = {};
	KT_EXPECT_EQ(stop_one_cpu(static_cast<unsigned>(self), log_run, &log), 100 + self);
	// This task was scheduled again after the stopper ran: the count on
	// that processor is balanced.
	KT_EXPECT_EQ(log.runs[self], 1);
}
