// Creation, exit and waiting, driven from kernel threads: the refused flag
// combinations, threads, wait status encodings, reparenting, group exit
// and PID uniqueness over many forks.
#include <uapi/varno/sched.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/wait.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_module.h>
#include <varno/ktest_tracepoint.h>
#include <varno/module.h>
#include <varno/personality.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/task_work.h>
#include <varno/string.h>
#include <varno/timer.h>

#include "exit.h"

extern "C" bool current_is_single_threaded(void);

namespace {

constexpr unsigned long kSigchld = SIGCHLD;

// A child that ends at once with the exit code it is given.
int exit_with(void *arg)
{
	do_exit(reinterpret_cast<long>(arg));
}

// A child that waits for its completion, then exits with 0.
int wait_then_exit(void *arg)
{
	wait_for_completion(static_cast<struct completion *>(arg));
	do_exit(0);
}

long fork_kernel(int (*fn)(void *), void *arg, unsigned long flags)
{
	return do_fork(flags, reinterpret_cast<unsigned long>(fn), reinterpret_cast<unsigned long>(arg),
		       nullptr, nullptr);
}

// Runs fn(arg) in a fresh kernel thread (a child of the caller, reaped
// here), so that a test's children and reparenting do not touch the
// test runner; returns fn's result.
struct Scenario {
	int (*fn)(void *);
	void *arg;
	int result;
};

int run_scenario(void *p)
{
	auto *s = static_cast<Scenario *>(p);
	s->result = s->fn(s->arg);
	do_exit(0);
}

int in_child(int (*fn)(void *), void *arg)
{
	Scenario s{fn, arg, -1};
	long pid = fork_kernel(run_scenario, &s, kSigchld);
	if (pid <= 0)
		return -1000;
	int status = -1;
	long got = kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr);
	if (got != pid || status != 0)
		return -1001;
	return s.result;
}

} // namespace

// The combinations refused before anything is made, and CLONE_PARENT from
// a namespace's init.
KTEST(fork, refused_flag_combinations_make_no_task)
{
	struct Case {
		unsigned long flags;
		long error;
	};
	static constexpr Case cases[] = {
		{CLONE_NEWNS | CLONE_FS, -EINVAL},
		{CLONE_NEWUSER | CLONE_FS, -EINVAL},
		{CLONE_THREAD | CLONE_VM, -EINVAL},
		{CLONE_SIGHAND, -EINVAL},
		{CLONE_THREAD | CLONE_SIGHAND, -EINVAL},
		{CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID, -EINVAL},
	};
	int threads = nr_threads;
	for (const Case &c : cases)
		KT_EXPECT_EQ(fork_kernel(exit_with, nullptr, c.flags | kSigchld), c.error);
	if (current->signal->flags & SIGNAL_UNKILLABLE)
		KT_EXPECT_EQ(fork_kernel(exit_with, nullptr, CLONE_PARENT | kSigchld), -EINVAL);
	KT_EXPECT_EQ(nr_threads, threads);
}

namespace {

struct ThreadCheck {
	struct completion done;
	struct task_struct *leader;
	bool same_group;
};

int thread_body(void *arg)
{
	auto *t = static_cast<ThreadCheck *>(arg);
	t->same_group = current->tgid == t->leader->tgid && current->group_leader == t->leader &&
			current->signal == t->leader->signal && current->sighand == t->leader->sighand &&
			current->exit_signal == -1 && current->pid != current->tgid;
	complete(&t->done);
	do_exit(0);
}

int make_thread(void *)
{
	ThreadCheck t;
	init_completion(&t.done);
	t.leader = current;
	t.same_group = false;
	long pid = fork_kernel(thread_body, &t, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM);
	if (pid <= 0)
		return 1;
	wait_for_completion(&t.done);
	// The thread is reaped without a wait; its parent sees nothing.
	while (!thread_group_empty(current))
		schedule_timeout_uninterruptible(1);
	int status;
	if (kernel_wait4(-1, &status, WNOHANG | __WALL, nullptr) != -ECHILD)
		return 2;
	return t.same_group ? 0 : 3;
}

} // namespace

// A thread joins its creator's group: same tgid, leader, signal state and
// handlers; it is reaped on exit without a report.
KTEST(fork, thread_joins_the_group_and_is_reaped_silently)
{
	KT_EXPECT_EQ(in_child(make_thread, nullptr), 0);
}

namespace {

struct StatusCase {
	long code;
	int status;
	int why;
	int reported;
};

int check_status_words(void *)
{
	static constexpr StatusCase cases[] = {
		{3 << 8, 0x300, CLD_EXITED, 3},
		{SIGKILL, 9, CLD_KILLED, 9},
		{SIGSEGV | 0x80, 0x8b, CLD_DUMPED, 11},
		{0, 0, CLD_EXITED, 0},
	};
	int failures = 0;
	for (const StatusCase &c : cases) {
		long pid = fork_kernel(exit_with, reinterpret_cast<void *>(c.code), kSigchld);
		if (pid <= 0)
			return 100;
		// waitid with WNOWAIT reports and leaves the zombie...
		siginfo_t info{};
		if (kernel_waitid(P_PID, static_cast<pid_t>(pid), &info, WEXITED | WNOWAIT, nullptr) != 0)
			failures++;
		if (info.si_signo != SIGCHLD || info.si_code != c.why || info.si_status != c.reported ||
		    info.si_pid != pid)
			failures++;
		// ...and wait4 then reaps it with the status word.
		int status = -1;
		if (kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr) != pid || status != c.status)
			failures++;
		// Gone: nothing more to wait for.
		if (kernel_wait4(static_cast<pid_t>(pid), &status, WNOHANG, nullptr) != -ECHILD)
			failures++;
	}
	return failures;
}

} // namespace

// The status word and the waitid record for exits, kills and core dumps.
KTEST(wait, status_encodings_of_exit_kill_and_dump)
{
	KT_EXPECT_EQ(in_child(check_status_words, nullptr), 0);
}

namespace {

int check_nohang(void *)
{
	int failures = 0;
	int status = 0;
	// No children at all.
	if (kernel_wait4(-1, &status, WNOHANG, nullptr) != -ECHILD)
		failures++;
	if (kernel_wait4(-1, &status, 0, nullptr) != -ECHILD)
		failures++;

	struct completion go;
	init_completion(&go);
	long pid = fork_kernel(wait_then_exit, &go, kSigchld);
	if (pid <= 0)
		return 100;
	if (kernel_wait4(-1, &status, WNOHANG, nullptr) != 0)
		failures++;
	siginfo_t info;
	memset(&info, 0x5a, sizeof(info));
	if (kernel_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr) != 0)
		failures++;
	if (info.si_signo || info.si_errno || info.si_code || info.si_pid || info.si_uid || info.si_status)
		failures++;
	// A normal child is invisible to __WCLONE alone.
	if (kernel_wait4(-1, &status, WNOHANG | __WCLONE, nullptr) != -ECHILD)
		failures++;

	// Bad options and selectors.
	if (kernel_wait4(-1, &status, 0x100, nullptr) != -EINVAL)
		failures++;
	if (kernel_waitid(P_ALL, 0, &info, WNOHANG, nullptr) != -EINVAL)
		failures++;
	if (kernel_waitid(P_PID, 0, &info, WEXITED, nullptr) != -EINVAL)
		failures++;
	if (kernel_waitid(7, 1, &info, WEXITED, nullptr) != -EINVAL)
		failures++;

	complete(&go);
	if (kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr) != pid || status != 0)
		failures++;
	return failures;
}

// A clone child (exit signal not SIGCHLD) needs __WCLONE or __WALL.
int check_clone_child(void *)
{
	int failures = 0;
	int status;
	long pid = fork_kernel(exit_with, reinterpret_cast<void *>(7L << 8), 0);
	if (pid <= 0)
		return 100;
	// Even once it is a zombie, a wait without __WCLONE does not see it.
	const bool zombie = ktest_wait_bounded([pid] {
		RcuReadGuard rcu;
		const struct task_struct *child = find_task_by_vpid(static_cast<pid_t>(pid));
		return child && child->exit_state == EXIT_ZOMBIE;
	}, 60 * HZ);
	if (!zombie)
		failures++;
	if (kernel_wait4(-1, &status, WNOHANG, nullptr) != -ECHILD)
		failures++;
	if (kernel_wait4(static_cast<pid_t>(pid), &status, __WCLONE, nullptr) != pid || status != 0x700)
		failures++;
	return failures;
}

} // namespace

KTEST(wait, no_children_nohang_and_bad_options)
{
	KT_EXPECT_EQ(in_child(check_nohang, nullptr), 0);
}

KTEST(wait, clone_children_need_wclone)
{
	KT_EXPECT_EQ(in_child(check_clone_child, nullptr), 0);
}

namespace {

struct Orphan {
	struct completion created;
	struct completion go;
	long pid;
};

// The middle generation: makes the grandchild and exits at once.
int make_orphan(void *arg)
{
	auto *o = static_cast<Orphan *>(arg);
	o->pid = fork_kernel(wait_then_exit, &o->go, kSigchld);
	complete(&o->created);
	do_exit(0);
}

// subreaper: whether the scenario's thread marks itself child subreaper
// before creating the middle generation.
int check_reparenting(void *arg)
{
	bool subreaper = arg != nullptr;
	int failures = 0;
	if (subreaper)
		current->signal->is_child_subreaper = 1;
	// The grandchild may outlive this thread: what it waits on must too.
	static Orphan o;
	init_completion(&o.created);
	init_completion(&o.go);
	long middle = fork_kernel(make_orphan, &o, kSigchld);
	if (middle <= 0)
		return 100;
	wait_for_completion(&o.created);
	int status;
	if (kernel_wait4(static_cast<pid_t>(middle), &status, 0, nullptr) != middle)
		failures++;
	if (o.pid <= 0)
		return failures + 100;

	struct task_struct *expected = subreaper ? current : init_pid_ns.child_reaper;
	struct task_struct *grandchild;
	{
		ReadLockGuard guard(tasklist_lock);
		grandchild = find_task_by_vpid(static_cast<pid_t>(o.pid));
		if (!grandchild || grandchild->real_parent != expected || grandchild->parent != expected)
			failures++;
	}
	if (grandchild)
		get_task_struct(grandchild);
	complete(&o.go);
	if (subreaper) {
		// Adopted: this thread reaps it.
		if (kernel_wait4(static_cast<pid_t>(o.pid), &status, 0, nullptr) != o.pid)
			failures++;
	} else if (grandchild) {
		// The reaper's to reap; wait until it is done with o.
		while (!__atomic_load_n(&grandchild->exit_state, __ATOMIC_ACQUIRE))
			schedule_timeout_uninterruptible(1);
	}
	if (grandchild)
		put_task_struct(grandchild);
	return failures;
}

} // namespace

// An orphan goes to the namespace's child reaper, or to the nearest
// ancestor marked child subreaper.
KTEST(exit, orphans_go_to_the_child_reaper)
{
	KT_EXPECT_EQ(in_child(check_reparenting, nullptr), 0);
}

KTEST(exit, orphans_go_to_the_nearest_subreaper)
{
	KT_EXPECT_EQ(in_child(check_reparenting, reinterpret_cast<void *>(1)), 0);
}

namespace {

int thread_until_killed(void *)
{
	while (!fatal_signal_pending(current))
		schedule_timeout_interruptible(1);
	do_exit(0);
}

int leader_of_four(void *)
{
	for (int i = 0; i < 3; i++)
		if (fork_kernel(thread_until_killed, nullptr, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM) <= 0)
			do_exit(1 << 8);
	do_group_exit(5 << 8);
}

int check_group_exit(void *)
{
	long pid = fork_kernel(leader_of_four, nullptr, kSigchld);
	if (pid <= 0)
		return 100;
	int status = -1;
	if (kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr) != pid)
		return 1;
	return status == (5 << 8) ? 0 : 2;
}

} // namespace

// A group exit from the leader of four threads ends all of them; the
// parent sees one exit with the group's code once all are gone.
KTEST(exit, group_exit_ends_every_thread)
{
	KT_EXPECT_EQ(in_child(check_group_exit, nullptr), 0);
}

namespace {

constexpr int kBatch = 50;
constexpr int kRounds = 20;

struct ForkRound {
	struct completion go;
};

int check_unique_pids(void *)
{
	// A small range, so that 1000 forks wrap around it several times.
	int old_max = pid_max;
	pid_max = init_pid_ns.last_pid + 2 * kBatch + RESERVED_PIDS;
	int failures = 0;
	bool wrapped = false;
	int last = init_pid_ns.last_pid;
	for (int round = 0; round < kRounds && !failures; round++) {
		ForkRound r;
		init_completion(&r.go);
		long pids[kBatch];
		for (auto &pid : pids) {
			pid = fork_kernel(wait_then_exit, &r.go, kSigchld);
			if (pid <= 0)
				failures++;
			else if (pid < last)
				wrapped = true;
			if (pid > 0)
				last = static_cast<int>(pid);
			if (wrapped && pid > 0 && pid < RESERVED_PIDS)
				failures++;
		}
		// The live children's numbers are all different.
		for (int i = 0; i < kBatch; i++)
			for (int j = i + 1; j < kBatch; j++)
				if (pids[i] > 0 && pids[i] == pids[j])
					failures++;
		complete_all(&r.go);
		for (long pid : pids) {
			int status;
			if (pid > 0 && kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr) != pid)
				failures++;
		}
	}
	pid_max = old_max;
	return failures ? failures : (wrapped ? 0 : -1);
}

} // namespace

// 1000 forks: the live ones never share a number, and after the wrap no
// number below 300 comes back.
KTEST(fork, thousand_forks_get_unique_pids_across_the_wrap)
{
	KT_EXPECT_EQ(in_child(check_unique_pids, nullptr), 0);
}

namespace {

// What the works ran, in order.
char work_log[8];
int work_count;

struct Work {
	struct callback_head head;
	char name;
};

void log_work(struct callback_head *head)
{
	auto *w = container_of(head, struct Work, head);
	if (work_count < 7)
		work_log[work_count++] = w->name;
}

int check_exit_refuses_work(void *arg)
{
	// The exit's run leaves the marker: the task takes no more work.
	auto *done = static_cast<struct completion *>(arg);
	wait_for_completion(done);
	do_exit(0);
}

} // namespace

// Work runs in the order it was queued, and a cancelled one never runs.
KTEST(task_work, runs_in_queueing_order_and_cancel_removes)
{
	Work works[4] = {{{}, 'A'}, {{}, 'B'}, {{}, 'C'}, {{}, 'D'}};
	for (auto &w : works)
		init_task_work(&w.head, log_work);
	work_count = 0;
	memset(work_log, 0, sizeof(work_log));
	for (auto &w : works)
		KT_EXPECT_EQ(task_work_add(current, &w.head, false), 0);
	// The newest work with the function goes: D.
	KT_EXPECT(task_work_cancel(current, log_work) == &works[3].head);
	task_work_run();
	KT_EXPECT_STREQ(work_log, "ABC");
	KT_EXPECT(task_work_cancel(current, log_work) == nullptr);
	task_work_run();
	KT_EXPECT_EQ(work_count, 3);
}

// A task that has run its exit work accepts no more.
KTEST(task_work, adding_to_an_exited_task_fails)
{
	struct completion go;
	init_completion(&go);
	long pid = fork_kernel(check_exit_refuses_work, &go, kSigchld);
	KT_ASSERT(pid > 0);
	struct task_struct *child;
	{
		ReadLockGuard guard(tasklist_lock);
		child = find_task_by_vpid(static_cast<pid_t>(pid));
		if (child)
			get_task_struct(child);
	}
	KT_ASSERT(child);
	complete(&go);
	// The zombie stays until reaped: its exit work has run by then.
	while (__atomic_load_n(&child->exit_state, __ATOMIC_ACQUIRE) == 0)
		schedule_timeout_uninterruptible(1);
	Work late{{}, 'Z'};
	init_task_work(&late.head, log_work);
	KT_EXPECT_EQ(task_work_add(child, &late.head, false), -ESRCH);
	int status;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr), pid);
	put_task_struct(child);
}

namespace {

int wait_then_exit_thread(void *arg)
{
	wait_for_completion(static_cast<struct completion *>(arg));
	do_exit(0);
}

int check_single_threaded(void *)
{
	int failures = 0;
	if (!current_is_single_threaded())
		failures++;
	struct completion go;
	init_completion(&go);
	if (fork_kernel(wait_then_exit_thread, &go, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM) <= 0)
		return 100;
	if (current_is_single_threaded())
		failures++;
	complete(&go);
	while (!thread_group_empty(current))
		schedule_timeout_uninterruptible(1);
	if (!current_is_single_threaded())
		failures++;
	return failures;
}

} // namespace

// A second live thread in the group makes the task not single-threaded.
KTEST(fork, a_second_thread_ends_single_threadedness)
{
	KT_EXPECT_EQ(in_child(check_single_threaded, nullptr), 0);
}

// personality: 0xffffffff only asks; the listing of execution domains
// shows the built-in one.
KTEST(exec_domain, personality_query_and_listing)
{
	unsigned int old = current->personality;
	KT_EXPECT_EQ(sys_personality(PER_QUERY), static_cast<long>(old));
	KT_EXPECT_EQ(current->personality, old);
	KT_EXPECT_EQ(sys_personality(old | 0x0040000), static_cast<long>(old));
	KT_EXPECT_EQ(current->personality, old | 0x0040000);
	KT_EXPECT(current_thread_info()->exec_domain == &default_exec_domain);
	KT_EXPECT_EQ(sys_personality(old), static_cast<long>(old | 0x0040000));
	KT_EXPECT_EQ(current->personality, old);

	char buf[128];
	size_t len = exec_domains_show(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "0-0\tVarno           \t[kernel]\n");
	KT_EXPECT_EQ(len, strlen(buf));

	KT_EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
	KT_EXPECT_EQ(register_exec_domain(&default_exec_domain), -EBUSY);
	static struct exec_domain other = {};
	other.name = "other";
	other.pers_low = 5;
	other.pers_high = 6;
	KT_EXPECT_EQ(unregister_exec_domain(&other), -EINVAL);
	KT_EXPECT_EQ(register_exec_domain(&other), 0);
	KT_EXPECT_EQ(register_exec_domain(&other), -EBUSY);
	len = exec_domains_show(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "5-6\tother           \t[kernel]\n0-0\tVarno           \t[kernel]\n");
	KT_EXPECT_EQ(unregister_exec_domain(&other), 0);

	// A domain a module registered names that module.
	static struct module owner;
	strlcpy(owner.name, "pers_mod", sizeof(owner.name));
	other.module = &owner;
	KT_EXPECT_EQ(register_exec_domain(&other), 0);
	len = exec_domains_show(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "5-6\tother           \t[pers_mod]\n0-0\tVarno           \t[kernel]\n");
	KT_EXPECT_EQ(unregister_exec_domain(&other), 0);
	other.module = nullptr;
}

namespace {

// Forks with the execution domain of a module that is being unloaded:
// the child cannot hold that module, so it is not made.
int fork_in_a_going_domain(void *)
{
	static struct module going;
	going.state = MODULE_STATE_GOING;
	static struct exec_domain domain = {};
	domain.name = "going";
	domain.module = &going;
	void *saved = current_thread_info()->exec_domain;
	int threads = nr_threads;
	current_thread_info()->exec_domain = &domain;
	long pid = fork_kernel(exit_with, nullptr, kSigchld);
	current_thread_info()->exec_domain = saved;
	int failures = 0;
	if (pid != -EAGAIN)
		failures++;
	if (pid > 0)
		kernel_wait4(static_cast<pid_t>(pid), nullptr, 0, nullptr);
	if (nr_threads != threads)
		failures += 10;
	// The built-in domain has no module and is always inherited.
	pid = fork_kernel(exit_with, nullptr, kSigchld);
	if (pid <= 0 || kernel_wait4(static_cast<pid_t>(pid), nullptr, 0, nullptr) != pid)
		failures += 100;
	return failures;
}

// Forks with the execution domain of a live module: the child holds the
// module from its making to its exit.
int fork_in_a_module_domain(void *arg)
{
	auto *owner = static_cast<struct module *>(arg);
	static struct exec_domain domain = {};
	domain.name = "held";
	domain.module = owner;
	void *saved = current_thread_info()->exec_domain;
	current_thread_info()->exec_domain = &domain;
	long pid = fork_kernel(exit_with, nullptr, kSigchld);
	current_thread_info()->exec_domain = saved;
	if (pid <= 0)
		return 1;
	// Reaped, the child has been through its whole exit.
	if (kernel_wait4(static_cast<pid_t>(pid), nullptr, 0, nullptr) != pid)
		return 2;
	return module_refcount(owner) == 0 ? 0 : 3;
}

} // namespace

KTEST(fork, a_domain_module_going_away_is_not_inherited)
{
	KT_EXPECT_EQ(in_child(fork_in_a_going_domain, nullptr), 0);
}

KTEST(fork, a_child_holds_its_domain_module_until_it_exits)
{
	TestModule owner;
	KT_ASSERT(owner.get());
	KT_EXPECT_EQ(in_child(fork_in_a_module_domain, owner.get()), 0);
	KT_EXPECT_EQ(module_refcount(owner.get()), 0UL);
}
