// The scheduler's trace events: each emitter calls an attached probe with
// the values its event records. A probe fills the class's record, as the
// tracing framework's would, and the test reads the record back.
#include <trace/events/sched.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/hung_task.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>

namespace {

template <typename Record>
using capture = ktest_trace_capture<Record>;

// One probe per event, each keeping the records of its class.
template <typename Record>
void probe_task(void *data, struct task_struct *p)
{
	static_cast<capture<Record> *>(data)->add([&](Record &r) { r.assign(p); });
}
template <typename Record, unsigned int N = 32>
void probe_task_int(void *data, struct task_struct *p, int v)
{
	static_cast<ktest_trace_capture<Record, N> *>(data)->add([&](Record &r) { r.assign(p, v); });
}
// The records of one task only, for events that every task of the system
// fires: in a ring of them all, the few looked for could be pushed out by
// others' before the test looks. pid is set once the task exists.
template <typename Record>
struct one_task_capture {
	capture<Record> recs;
	pid_t pid = -1;
	bool wants(const struct task_struct *p) const { return p->pid == __atomic_load_n(&pid, __ATOMIC_ACQUIRE); }
};
template <typename Record>
void probe_one_task(void *data, struct task_struct *p)
{
	auto *c = static_cast<one_task_capture<Record> *>(data);
	if (c->wants(p))
		c->recs.add([&](Record &r) { r.assign(p); });
}
void probe_switch_from(void *data, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	auto *c = static_cast<one_task_capture<sched_switch_record> *>(data);
	if (c->wants(prev))
		c->recs.add([&](sched_switch_record &r) { r.assign(preempt, prev, next); });
}
void probe_stop_ret(void *data, int ret)
{
	static_cast<capture<sched_kthread_stop_ret_record> *>(data)->add(
		[&](sched_kthread_stop_ret_record &r) { r.assign(ret); });
}
void probe_fork(void *data, struct task_struct *parent, struct task_struct *child)
{
	static_cast<capture<sched_process_fork_record> *>(data)->add(
		[&](sched_process_fork_record &r) { r.assign(parent, child); });
}
void probe_wait(void *data, struct pid *pid)
{
	static_cast<capture<sched_process_template_record> *>(data)->add(
		[&](sched_process_template_record &r) { r.assign_wait(current, pid); });
}
void probe_runtime(void *data, struct task_struct *p, u64 runtime, u64 vruntime)
{
	static_cast<capture<sched_stat_runtime_record> *>(data)->add(
		[&](sched_stat_runtime_record &r) { r.assign(p, runtime, vruntime); });
}

// A thread that says it runs, then sleeps uninterruptibly until woken
// once, then waits to be stopped and returns 42.
struct sleeper {
	struct completion running;
	bool woken;
};

int sleep_once_then_wait_for_stop(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	complete(&s->running);
	set_current_state(TASK_UNINTERRUPTIBLE);
	while (!__atomic_load_n(&s->woken, __ATOMIC_ACQUIRE)) {
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	ktest_sleep_until_stopped();
	return 42;
}

bool same_comm(const char *a, const char *b) { return strncmp(a, b, TASK_COMM_LEN) == 0; }

} // namespace

KTEST(sched_trace, thread_life_emits_fork_wakeups_switch_stop_exit_and_free)
{
	capture<sched_process_fork_record> forks;
	capture<sched_wakeup_template_record> wakeups, new_wakeups;
	one_task_capture<sched_switch_record> switches;
	capture<sched_kthread_stop_record> stops;
	capture<sched_kthread_stop_ret_record> stop_rets;
	one_task_capture<sched_process_template_record> exits, frees;
	KtestProbe p1(trace_sched_process_fork, probe_fork, &forks);
	KtestProbe p2(trace_sched_wakeup, probe_task_int<sched_wakeup_template_record>, &wakeups);
	KtestProbe p3(trace_sched_wakeup_new, probe_task_int<sched_wakeup_template_record>, &new_wakeups);
	KtestProbe p4(trace_sched_switch, probe_switch_from, &switches);
	KtestProbe p5(trace_sched_kthread_stop, probe_task<sched_kthread_stop_record>, &stops);
	KtestProbe p6(trace_sched_kthread_stop_ret, probe_stop_ret, &stop_rets);
	KtestProbe p7(trace_sched_process_exit, probe_one_task<sched_process_template_record>, &exits);
	KtestProbe p8(trace_sched_process_free, probe_one_task<sched_process_template_record>, &frees);
	const int results[] = {p1.result(), p2.result(), p3.result(), p4.result(),
			       p5.result(), p6.result(), p7.result(), p8.result()};
	for (int r : results)
		KT_ASSERT_EQ(r, 0);

	struct sleeper s = {};
	init_completion(&s.running);
	struct task_struct *t = kthread_create(sleep_once_then_wait_for_stop, &s, "trace_sleeper");
	KT_ASSERT(!IS_ERR(t));
	get_task_struct(t);
	const pid_t pid = t->pid;
	const int prio = t->prio;
	__atomic_store_n(&switches.pid, pid, __ATOMIC_RELEASE);
	__atomic_store_n(&exits.pid, pid, __ATOMIC_RELEASE);
	__atomic_store_n(&frees.pid, pid, __ATOMIC_RELEASE);

	sched_process_fork_record fork = {};
	KT_EXPECT(forks.find([&](const auto &r) { return r.child_pid == pid; }, &fork));
	KT_EXPECT(fork.parent_pid > 0 && fork.parent_pid != pid);

	sched_wakeup_template_record w = {};
	KT_EXPECT(new_wakeups.find([&](const auto &r) { return r.pid == pid; }, &w));
	KT_EXPECT_EQ(w.success, 1);
	KT_EXPECT_EQ(w.prio, prio);

	wake_up_process(t);
	wait_for_completion(&s.running);
	// Wait until it sleeps: its switch out records the D state under its
	// name. (Its first sleep, before the creator named it, may be
	// recorded meanwhile under the creator's name: not the one looked
	// for.)
	sched_switch_record sw = {};
	KT_ASSERT(ktest_wait_bounded([&] {
		return switches.recs.find(
			[&](const auto &r) { return r.prev_state != 0 && same_comm(r.prev_comm, "trace_sleeper"); }, &sw);
	}, 60 * HZ));
	KT_EXPECT_EQ(sw.prev_state, static_cast<long>(TASK_UNINTERRUPTIBLE));
	KT_EXPECT_EQ(sw.prev_prio, prio);
	KT_EXPECT(sw.next_pid != pid);

	__atomic_store_n(&s.woken, true, __ATOMIC_RELEASE);
	wake_up_process(t);
	KT_EXPECT(wakeups.find([&](const auto &r) { return r.pid == pid; }, &w));
	KT_EXPECT_EQ(w.success, 1);
	KT_EXPECT(same_comm(w.comm, "trace_sleeper"));
	KT_EXPECT(w.target_cpu >= 0 && w.target_cpu < static_cast<int>(nr_cpu_ids));

	KT_EXPECT_EQ(kthread_stop(t), 42);
	sched_kthread_stop_record stop = {};
	KT_EXPECT(stops.find([&](const auto &r) { return r.pid == pid; }, &stop));
	KT_EXPECT(same_comm(stop.comm, "trace_sleeper"));
	sched_kthread_stop_ret_record ret = {};
	KT_EXPECT(stop_rets.find([&](const auto &r) { return r.ret == 42; }, &ret));
	// kthread_stop returns once the thread has let go of its address
	// space, which comes before its exit event: wait for the event.
	sched_process_template_record ex = {};
	KT_EXPECT(ktest_wait_bounded([&] { return exits.recs.find([](const auto &) { return true; }, &ex); }, 60 * HZ));
	KT_EXPECT_EQ(ex.pid, pid);
	KT_EXPECT(same_comm(ex.comm, "trace_sleeper"));

	// The last reference goes after a grace period: the free event then.
	put_task_struct(t);
	KT_EXPECT(ktest_wait_bounded([&] { return frees.recs.find([](const auto &) { return true; }, &ex); }, 60 * HZ));
	KT_EXPECT_EQ(ex.pid, pid);
}

KTEST(sched_trace, preempted_task_records_state_zero)
{
	struct task_struct fake = {};
	fake.state = TASK_UNINTERRUPTIBLE;
	KT_EXPECT_EQ(sched_switch_prev_state(true, &fake), 0L);
	KT_EXPECT_EQ(sched_switch_prev_state(false, &fake), static_cast<long>(TASK_UNINTERRUPTIBLE));
}

namespace {
// Every task's moves are kept, and a busy machine's balancing moves many
// while one is looked for: room for them all (too large for the stack).
constexpr unsigned int MOVES = 512;
constinit ktest_trace_capture<sched_migrate_task_record, MOVES> every_move;
} // namespace

KTEST(sched_trace, migration_and_waiting_for_an_inactive_task)
{
	if (ktest_other_online_cpu() < 0)
		KT_SKIP("one processor online");
	auto &migrations = every_move;
	migrations.count = 0;
	capture<sched_process_template_record> waits;
	KtestProbe p1(trace_sched_migrate_task, probe_task_int<sched_migrate_task_record, MOVES>, &migrations);
	KtestProbe p2(trace_sched_wait_task, probe_task<sched_process_template_record>, &waits);
	KT_ASSERT_EQ(p1.result(), 0);
	KT_ASSERT_EQ(p2.result(), 0);

	struct sleeper s = {};
	init_completion(&s.running);
	struct task_struct *t = kthread_create(sleep_once_then_wait_for_stop, &s, "trace_mover");
	KT_ASSERT(!IS_ERR(t));
	const pid_t pid = t->pid;
	// Until it is off its processor the new thread may still be moved by
	// the balancer; asleep, it stays where it is. Binding waits for that
	// too (the record looked for below); the thread moves when it is
	// woken.
	KT_ASSERT(wait_task_inactive(t, TASK_UNINTERRUPTIBLE) != 0);
	const unsigned int from = task_cpu(t);
	// Any online processor but the thread's (not "this test's other one":
	// the test itself may have moved since it was chosen).
	const int any_other = cpumask_any_but(cpu_online_mask, from);
	KT_ASSERT(any_other >= 0 && any_other < static_cast<int>(nr_cpu_ids));
	const unsigned int to = static_cast<unsigned int>(any_other);
	const unsigned long waits_before = waits.seen();
	kthread_bind(t, to);
	KT_EXPECT(waits.seen() > waits_before);
	sched_process_template_record wt = {};
	KT_EXPECT(waits.find([&](const auto &r) { return r.pid == pid; }, &wt));
	KT_EXPECT(same_comm(wt.comm, "trace_mover"));

	wake_up_process(t);
	wait_for_completion(&s.running);
	sched_migrate_task_record m = {};
	KT_EXPECT(migrations.find([&](const auto &r) { return r.pid == pid && r.dest_cpu == static_cast<int>(to); },
				  &m));
	KT_EXPECT_EQ(m.orig_cpu, static_cast<int>(from));
	KT_EXPECT(same_comm(m.comm, "trace_mover"));
	// Placing a task on the processor it already has (the new thread at
	// fork, before it has its pid) is no move, and records nothing.
	KT_EXPECT(!migrations.find([](const auto &r) { return r.orig_cpu == r.dest_cpu; }, &m));
	__atomic_store_n(&s.woken, true, __ATOMIC_RELEASE);
	wake_up_process(t);
	KT_EXPECT_EQ(kthread_stop(t), 42);
}

namespace {
void exit_at_once(struct ktest *, void *) {}
} // namespace

KTEST(sched_trace, waiting_for_a_child_records_the_waiter_and_pid)
{
	capture<sched_process_template_record> waits;
	KtestProbe p(trace_sched_process_wait, probe_wait, &waits);
	KT_ASSERT_EQ(p.result(), 0);
	ktest_run_in_process(KT_CURRENT, exit_at_once);
	sched_process_template_record w = {};
	KT_ASSERT(waits.find([&](const auto &r) { return same_comm(r.comm, current->comm); }, &w));
	KT_EXPECT(w.pid > 0);
	KT_EXPECT_EQ(w.prio, current->prio);
}

KTEST(sched_trace, running_task_is_charged_its_runtime)
{
	capture<sched_stat_runtime_record> charges;
	KtestProbe p(trace_sched_stat_runtime, probe_runtime, &charges);
	KT_ASSERT_EQ(p.result(), 0);
	if (current->policy != SCHED_NORMAL)
		KT_SKIP("the test runner is not a fair-class task");
	const pid_t pid = current->pid;
	sched_stat_runtime_record r = {};
	// The tick charges the running task; spin until it did.
	const unsigned long end = jiffies + 60 * HZ;
	while (!charges.find([&](const auto &c) { return c.pid == pid; }, &r) && time_before(jiffies, end))
		cpu_relax();
	KT_ASSERT(charges.find([&](const auto &c) { return c.pid == pid; }, &r));
	KT_EXPECT(r.runtime > 0);
	KT_EXPECT(r.vruntime > 0);
	KT_EXPECT(same_comm(r.comm, current->comm));
}

KTEST(sched_trace, hung_task_and_priority_inheritance_events)
{
	capture<sched_process_hang_record> hangs;
	capture<sched_pi_setprio_record> setprios;
	KtestProbe p1(trace_sched_process_hang, probe_task<sched_process_hang_record>, &hangs);
	KtestProbe p2(trace_sched_pi_setprio, probe_task_int<sched_pi_setprio_record>, &setprios);
	KT_ASSERT_EQ(p1.result(), 0);
	KT_ASSERT_EQ(p2.result(), 0);

	struct sleeper s = {};
	init_completion(&s.running);
	struct task_struct *t = kthread_run(sleep_once_then_wait_for_stop, &s, "trace_hung");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&s.running);
	KT_ASSERT(ktest_wait_bounded([&] { return wait_task_inactive(t, TASK_UNINTERRUPTIBLE) != 0; }, 60 * HZ));

	// Unswitched since the last look: hung. No report is printed, the
	// allowance being empty; the event comes first.
	{
		const int saved = sysctl_hung_task_warnings;
		sysctl_hung_task_warnings = 0;
		t->last_switch_count = t->nvcsw + t->nivcsw;
		check_hung_task(t, 120);
		sysctl_hung_task_warnings = saved;
	}
	sched_process_hang_record h = {};
	KT_EXPECT(hangs.find([&](const auto &r) { return r.pid == t->pid; }, &h));
	KT_EXPECT(same_comm(h.comm, "trace_hung"));

	// Setting a task's priority to what it has: old and new recorded.
	{
		RawSpinLockIrqSaveGuard pi(t->pi_lock);
		rt_mutex_setprio(t, t->normal_prio);
	}
	sched_pi_setprio_record sp = {};
	KT_EXPECT(setprios.find([&](const auto &r) { return r.pid == t->pid; }, &sp));
	KT_EXPECT_EQ(sp.oldprio, t->prio);
	KT_EXPECT_EQ(sp.newprio, t->normal_prio);

	__atomic_store_n(&s.woken, true, __ATOMIC_RELEASE);
	wake_up_process(t);
	KT_EXPECT_EQ(kthread_stop(t), 42);
}

KTEST(sched_trace, exec_record_keeps_a_long_file_name_whole)
{
	static char name[201];
	memset(name, 'x', 200);
	name[0] = '/';
	name[200] = 0;
	struct task_struct *p = current;
	alignas(8) static char buf[sizeof(sched_process_exec_record) + 256];
	KT_ASSERT(sched_process_exec_record_size(name) <= sizeof(buf));
	KT_EXPECT_EQ(sched_process_exec_record_size(name), sizeof(sched_process_exec_record) + 201);
	auto *r = reinterpret_cast<sched_process_exec_record *>(buf);
	sched_process_exec_assign(r, name, p, 77);
	KT_EXPECT_EQ(r->filename & 0xffff, 20U);
	KT_EXPECT_EQ(r->filename >> 16, 201U);
	KT_EXPECT_STREQ(buf + 20, name);
	KT_EXPECT_EQ(r->pid, p->pid);
	KT_EXPECT_EQ(r->old_pid, 77);
	sched_process_exec_assign(r, nullptr, p, 1);
	KT_EXPECT_STREQ(buf + 20, "(null)");
	KT_EXPECT_EQ(r->filename >> 16, 7U);
}
