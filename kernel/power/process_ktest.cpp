// The system-wide freezer: a freezable kernel thread freezes and thaws, a
// thread asleep in freezable_schedule counts as done without freezing, and
// a thread that never reaches a freezing point fails the freeze with a
// "failed" report that dumps it, or an "aborted" one without a dump when a
// wake-up event is pending. They freeze every freezable task of the
// machine, so they run only when named (boot.ktest_system_freezer).
#include <trace/events/power.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/kmod.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/pm_wakeup.h>
#include <varno/sched.h>

namespace {

enum class Kind { freezable_loop, freezable_sleeper, refuser, helper_reader };

struct subject {
	Kind kind;
	struct completion started;
	struct completion release; // lets the refuser go on
	int thawed; // rounds that came back from the refrigerator
	int read_lock; // helper_reader: what usermodehelper_read_trylock gave
};

int subject_thread(void *arg)
{
	auto *s = static_cast<struct subject *>(arg);
	set_freezable();
	complete(&s->started);
	switch (s->kind) {
	case Kind::freezable_loop:
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (kthread_should_stop())
				break;
			schedule();
			__set_current_state(TASK_RUNNING);
			bool was_frozen = false;
			if (kthread_freezable_should_stop(&was_frozen))
				break;
			if (was_frozen)
				__atomic_add_fetch(&s->thawed, 1, __ATOMIC_RELEASE);
		}
		__set_current_state(TASK_RUNNING);
		break;
	case Kind::freezable_sleeper:
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (kthread_should_stop())
				break;
			freezable_schedule();
		}
		__set_current_state(TASK_RUNNING);
		break;
	case Kind::helper_reader:
		// Waits for helpers to leave their freezing state.
		s->read_lock = usermodehelper_read_trylock();
		if (!s->read_lock)
			usermodehelper_read_unlock();
		__atomic_store_n(&s->thawed, 1, __ATOMIC_RELEASE);
		ktest_sleep_until_stopped();
		break;
	case Kind::refuser:
		// An uninterruptible wait: the freezer's wake-up never reaches
		// it, and it has no freezing point.
		wait_for_completion(&s->release);
		ktest_sleep_until_stopped();
		break;
	}
	return 0;
}

struct task_struct *start(struct subject *s, Kind kind, const char *name)
{
	s->kind = kind;
	init_completion(&s->started);
	init_completion(&s->release);
	s->thawed = 0;
	s->read_lock = 1;
	struct task_struct *t = kthread_run(subject_thread, s, "%s", name);
	if (!IS_ERR(t))
		wait_for_completion(&s->started);
	return t;
}

// Waits until the task sleeps in the given state.
void wait_asleep(struct task_struct *t, long state, bool skip_flag)
{
	while (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != state ||
	       (skip_flag && !freezer_should_skip(t)))
		schedule_timeout_uninterruptible(1);
}

struct transition_mark {
	const char *action;
	int val;
	bool start;
};

void capture_suspend_resume(void *data, const char *action, int val, bool start)
{
	static_cast<ktest_trace_capture<transition_mark, 8> *>(data)->add([&](transition_mark &r) {
		r.action = action;
		r.val = val;
		r.start = start;
	});
}

} // namespace

KTEST_MANUAL(freezer, freezable_thread_freezes_and_a_freezable_sleeper_counts_as_done)
{
	ktest_trace_capture<transition_mark, 8> marks;
	KtestProbe probe(trace_suspend_resume, capture_suspend_resume, &marks);
	KT_ASSERT_EQ(probe.result(), 0);
	struct subject loop, sleeper;
	struct task_struct *a = start(&loop, Kind::freezable_loop, "ktest_frz_loop");
	KT_ASSERT(!IS_ERR(a));
	struct task_struct *b = start(&sleeper, Kind::freezable_sleeper, "ktest_frz_sleep");
	KT_ASSERT(!IS_ERR(b));
	wait_asleep(b, TASK_INTERRUPTIBLE, true);
	int counted = atomic_read(&system_freezing_cnt);
	int done = ktest_log_count("Freezing remaining freezable tasks ... (elapsed");

	KT_EXPECT_EQ(freeze_processes(), 0);
	KT_EXPECT(pm_freezing);
	// A kernel thread is not part of freezing user space.
	KT_EXPECT(!frozen(a));
	int ret = freeze_kernel_threads();
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(frozen(a));
	KT_EXPECT(!frozen(b));
	KT_EXPECT(freezer_should_skip(b));
	KT_EXPECT(!frozen(current));
	KT_EXPECT_EQ(atomic_read(&system_freezing_cnt), counted + 1);
	KT_EXPECT(ktest_log_count("Freezing remaining freezable tasks ... (elapsed") > done);
	thaw_processes();
	KT_EXPECT_EQ(atomic_read(&system_freezing_cnt), counted);
	KT_EXPECT(!(current->flags & PF_SUSPEND_TASK));
	// The thaw marks its beginning and its end, in that order.
	KT_EXPECT_EQ(marks.seen(), 2UL);
	KT_EXPECT(!strcmp(marks.recs[0].action, "thaw_processes") && marks.recs[0].val == 0 && marks.recs[0].start);
	KT_EXPECT(!strcmp(marks.recs[1].action, "thaw_processes") && marks.recs[1].val == 0 && !marks.recs[1].start);
	if (!ret) {
		while (!__atomic_load_n(&loop.thawed, __ATOMIC_ACQUIRE))
			schedule_timeout_uninterruptible(1);
	}
	KT_EXPECT(!frozen(a));
	kthread_stop(a);
	kthread_stop(b);
}

KTEST_MANUAL(freezer, a_refusing_thread_fails_the_freeze_or_a_wakeup_aborts_it)
{
	struct {
		bool wakeup_pending;
		unsigned int timeout_msecs;
		const char *verdict;
		bool dumped;
	} cases[] = {
		{false, 10, "Freezing of tasks failed after", true},
		// The wake-up stops the first pass: the long timeout never runs.
		{true, 20000, "Freezing of tasks aborted after", false},
	};
	for (auto &k : cases) {
		struct subject refuser;
		struct task_struct *t = start(&refuser, Kind::refuser, "ktest_frz_refuse");
		KT_ASSERT(!IS_ERR(t));
		wait_asleep(t, TASK_UNINTERRUPTIBLE, false);
		unsigned int saved_timeout = freeze_timeout_msecs;
		freeze_timeout_msecs = k.timeout_msecs;
		int verdicts = ktest_log_count(k.verdict);
		int dumps = ktest_log_count("ktest_frz_refus");
		int refusals = ktest_log_count(" tasks refusing to freeze");

		KT_EXPECT_EQ(freeze_processes(), 0);
		// The event arrives after user space is frozen.
		struct wakeup_source *ws = nullptr;
		if (k.wakeup_pending) {
			ws = wakeup_source_register("ktest_freezer");
			KT_EXPECT(ws);
			KT_EXPECT(pm_save_wakeup_count(pm_wakeup_combined_count() >> 16));
			__pm_stay_awake(ws);
		}
		KT_EXPECT_EQ(freeze_kernel_threads(), -EBUSY);
		// Only the kernel threads were thawed again.
		KT_EXPECT(!pm_nosig_freezing);
		KT_EXPECT(pm_freezing);
		KT_EXPECT(ktest_log_count(k.verdict) > verdicts);
		// The refuser is among those counted; on a loaded machine another
		// freezable thread may not have got to the freezer within the
		// short time-out of the first case.
		KT_EXPECT(ktest_log_count(" tasks refusing to freeze") > refusals);
		KT_EXPECT_EQ(ktest_log_count("ktest_frz_refus") > dumps, k.dumped);
		thaw_processes();

		freeze_timeout_msecs = saved_timeout;
		events_check_enabled = false;
		__pm_relax(ws);
		wakeup_source_unregister(ws);
		complete(&refuser.release);
		kthread_stop(t);
	}
}

// A task that waits in usermodehelper_read_trylock for helpers to leave
// their freezing state freezes when asked, and gets the lock once helpers
// are enabled again.
KTEST_MANUAL(freezer, a_task_waiting_for_user_mode_helpers_freezes)
{
	KT_ASSERT_EQ(freeze_processes(), 0);
	// The state of the freezing window, held while kernel threads freeze.
	__usermodehelper_set_disable_depth(UMH_FREEZING);
	struct subject reader;
	struct task_struct *t = start(&reader, Kind::helper_reader, "ktest_frz_umh");
	KT_ASSERT(!IS_ERR(t));
	wait_asleep(t, TASK_INTERRUPTIBLE, false);
	int ret = freeze_kernel_threads();
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT(frozen(t));
	KT_EXPECT(!__atomic_load_n(&reader.thawed, __ATOMIC_ACQUIRE));
	thaw_processes();
	while (!__atomic_load_n(&reader.thawed, __ATOMIC_ACQUIRE))
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(reader.read_lock, 0);
	kthread_stop(t);
}
