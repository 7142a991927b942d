// Tracepoints: attach order, refusals, detaching one of several probes,
// the key and unregfunc following the first and last probe, the list of
// modules with tracepoints and its subscribers, and the system-call
// tracepoints with the marks they put on every thread; the table of the
// kernel's own tracepoints; the tests' probe guard outliving the calls of
// its probe in progress.
#include <varno/errno.h>
#include <varno/ftrace_event.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_tracepoint.h>
#include <varno/tracepoint.h>
#include <varno/module.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/ptrace.h>
#include <asm/user_runner.h>
#include <trace/events/syscalls.h>

namespace {

int regfunc_calls;
int unregfunc_calls;
void count_regfunc() { regfunc_calls++; }
void count_unregfunc() { unregfunc_calls++; }

constinit struct tracepoint ktest_tp = tracepoint_init("ktest_tp", count_regfunc, count_unregfunc);
constexpr tracepoint_event<ktest_tp, int> trace_ktest_tp;

// Each call appends (probe tag, data tag, argument) to the log.
struct call_log {
	int entries[8][3];
	int n;
};
constinit call_log log;

void record(int tag, void *data, int arg)
{
	if (log.n < 8) {
		int *e = log.entries[log.n++];
		e[0] = tag;
		e[1] = *static_cast<int *>(data);
		e[2] = arg;
	}
}
void probe_a(void *data, int arg) { record('a', data, arg); }
void probe_b(void *data, int arg) { record('b', data, arg); }

} // namespace

KTEST(tracepoint, probes_run_in_attach_order_and_detach_one_at_a_time)
{
	int one = 1, two = 2;
	regfunc_calls = unregfunc_calls = 0;
	log = {};
	trace_ktest_tp(5);
	KT_EXPECT_EQ(log.n, 0);
	KT_EXPECT(!static_key_enabled(&ktest_tp.key));
	// A refused first attachment does not call regfunc.
	KT_EXPECT_EQ(tracepoint_probe_register(&ktest_tp, nullptr, &one), -EINVAL);
	KT_EXPECT_EQ(regfunc_calls, 0);

	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_a, &one), 0);
	KT_EXPECT_EQ(regfunc_calls, 1);
	KT_EXPECT(static_key_enabled(&ktest_tp.key));
	// The same probe with other data is a second attachment.
	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_a, &two), 0);
	KT_ASSERT_EQ(trace_ktest_tp.register_probe(probe_b, &one), 0);
	KT_EXPECT_EQ(regfunc_calls, 1);
	// The same probe with the same data is refused.
	KT_EXPECT_EQ(trace_ktest_tp.register_probe(probe_a, &one), -EEXIST);
	KT_EXPECT_EQ(tracepoint_probe_register(&ktest_tp, nullptr, &one), -EINVAL);

	trace_ktest_tp(7);
	KT_ASSERT_EQ(log.n, 3);
	const int expected[3][3] = {{'a', 1, 7}, {'a', 2, 7}, {'b', 1, 7}};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(log.entries[i][0], expected[i][0]);
		KT_EXPECT_EQ(log.entries[i][1], expected[i][1]);
		KT_EXPECT_EQ(log.entries[i][2], expected[i][2]);
	}

	// Detaching a probe that is not attached leaves the others.
	int three = 3;
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_b, &three), 0);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &one), 0);
	log = {};
	trace_ktest_tp(9);
	KT_ASSERT_EQ(log.n, 2);
	KT_EXPECT_EQ(log.entries[0][0], 'a');
	KT_EXPECT_EQ(log.entries[0][1], 2);
	KT_EXPECT_EQ(log.entries[1][0], 'b');
	KT_EXPECT(static_key_enabled(&ktest_tp.key));
	KT_EXPECT_EQ(unregfunc_calls, 0);

	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &two), 0);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_b, &one), 0);
	// The last probe gone: the key is off and unregfunc ran once.
	KT_EXPECT(!static_key_enabled(&ktest_tp.key));
	KT_EXPECT_EQ(unregfunc_calls, 1);
	KT_EXPECT(ktest_tp.funcs == nullptr);
	KT_EXPECT_EQ(trace_ktest_tp.unregister_probe(probe_a, &two), -ENOENT);
	log = {};
	trace_ktest_tp(11);
	KT_EXPECT_EQ(log.n, 0);
}

// ---- Modules with tracepoints -------------------------------------------------

namespace {

constinit struct tracepoint ktest_module_tp = tracepoint_init("ktest_module_tp");
void *const ktest_module_tps[] = {&ktest_module_tp};

struct module_seen {
	int coming;
	int going;
};
// Indexed like the test's pretend modules; other modules are ignored.
module_seen seen[3];
struct module *pretend[3];

int count_module_events(struct notifier_block *, unsigned long val, void *data)
{
	auto *tp_mod = static_cast<struct tp_module *>(data);
	for (int i = 0; i < 3; i++) {
		if (tp_mod->mod != pretend[i])
			continue;
		if (val == MODULE_STATE_COMING)
			seen[i].coming++;
		else if (val == MODULE_STATE_GOING)
			seen[i].going++;
	}
	return 0;
}

struct module *make_pretend_module(unsigned taints, unsigned num_tracepoints)
{
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	if (mod) {
		mod->taints = taints;
		mod->num_tracepoints = num_tracepoints;
		mod->tracepoints_ptrs = ktest_module_tps;
	}
	return mod;
}

// Tells the subscribers that every pretend module is in state (the call
// answers 0 for each), then checks how often each module was heard of in
// that state so far: first times for the first, never for the others. A
// failure names the state.
void notify_pretend_modules(struct ktest *t, unsigned long state, int module_seen::*count, int first)
{
	const char *what = state == MODULE_STATE_COMING ? "modules coming" : "modules going";
	for (struct module *m : pretend) {
		const int ret = tracepoint_module_notify(nullptr, state, m);
		if (ret != 0)
			ktest_fail_values(t, __FILE__, __LINE__, what, ret, 0);
	}
	const int want[3] = {first, 0, 0};
	for (int i = 0; i < 3; i++) {
		if (seen[i].*count != want[i])
			ktest_fail_values(t, __FILE__, __LINE__, what, seen[i].*count, want[i]);
	}
}

} // namespace

namespace {

// A probe call that another processor is still running when the probe's
// guard goes out of scope, and the order in which the two ended.
struct slow_call {
	bool attached, entered, leaving, release;
	int seq;
	int call_ended, guard_ended; // places in the order of ending, from 1
};

void probe_until_released(void *data, int)
{
	auto *c = static_cast<slow_call *>(data);
	__atomic_store_n(&c->entered, true, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&c->release, __ATOMIC_ACQUIRE))
		cpu_relax();
	__atomic_store_n(&c->call_ended, __atomic_add_fetch(&c->seq, 1, __ATOMIC_ACQ_REL), __ATOMIC_RELEASE);
}

int fire_once_attached(void *data)
{
	auto *c = static_cast<slow_call *>(data);
	ktest_wait_until([c] { return __atomic_load_n(&c->attached, __ATOMIC_ACQUIRE); });
	trace_ktest_tp(0);
	ktest_sleep_until_stopped();
	return 0;
}

int hold_guard_through_a_call(void *data)
{
	auto *c = static_cast<slow_call *>(data);
	{
		KtestProbe probe(trace_ktest_tp, probe_until_released, c);
		if (probe.result() == 0) {
			__atomic_store_n(&c->attached, true, __ATOMIC_RELEASE);
			ktest_wait_until([c] { return __atomic_load_n(&c->entered, __ATOMIC_ACQUIRE); });
		}
		__atomic_store_n(&c->leaving, true, __ATOMIC_RELEASE);
	}
	__atomic_store_n(&c->guard_ended, __atomic_add_fetch(&c->seq, 1, __ATOMIC_ACQ_REL), __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

// Detaching stops new calls only; the guard must also wait out a call in
// progress on another processor, whose data would otherwise be written
// after the guard's scope (a test's stack) is gone.
KTEST(tracepoint, probe_guard_ends_after_the_calls_in_progress)
{
	KtestStayOnProcessor here;
	KT_ASSERT(here.pinned());
	const int other = ktest_other_online_cpu(static_cast<int>(here.cpu()));
	if (other < 0)
		KT_SKIP("one processor online");
	static slow_call c;
	c = {};
	struct task_struct *holder = ktest_start_bound_thread(hold_guard_through_a_call, &c, "tp_holder", here.cpu());
	KT_ASSERT(!IS_ERR(holder));
	struct task_struct *caller =
		ktest_start_bound_thread(fire_once_attached, &c, "tp_caller", static_cast<unsigned int>(other));
	if (IS_ERR(caller)) {
		// Nothing will call the probe: let the holder end.
		__atomic_store_n(&c.entered, true, __ATOMIC_RELEASE);
		kthread_stop(holder);
		put_task_struct(holder);
		KT_ASSERT(!IS_ERR(caller));
	}
	// The call is running; let it go once the holder's guard has ended
	// or the holder sleeps in the guard's end, waiting for the call.
	ktest_wait_until([&] {
		return __atomic_load_n(&c.guard_ended, __ATOMIC_ACQUIRE) != 0 ||
		       (__atomic_load_n(&c.leaving, __ATOMIC_ACQUIRE) &&
			wait_task_inactive(holder, TASK_UNINTERRUPTIBLE) != 0);
	});
	__atomic_store_n(&c.release, true, __ATOMIC_RELEASE);
	ktest_wait_until([&] { return __atomic_load_n(&c.guard_ended, __ATOMIC_ACQUIRE) != 0; });
	KT_EXPECT_EQ(c.call_ended, 1);
	KT_EXPECT_EQ(c.guard_ended, 2);
	kthread_stop(caller);
	put_task_struct(caller);
	kthread_stop(holder);
	put_task_struct(holder);
}

KTEST(tracepoint, modules_with_tracepoints_reach_early_and_late_subscribers)
{
	// Staging, out-of-tree and unsigned code is accepted; other taint
	// (here: a proprietary licence, bit 0) is not; a module without
	// tracepoints is never recorded.
	pretend[0] = make_pretend_module((1U << TAINT_CRAP) | (1U << TAINT_OOT_MODULE) | (1U << TAINT_UNSIGNED_MODULE), 1);
	pretend[1] = make_pretend_module(1U << 0, 1);
	pretend[2] = make_pretend_module(0, 0);
	for (struct module *m : pretend)
		KT_ASSERT(m);
	KT_EXPECT(!trace_module_has_bad_taint(pretend[0]));
	KT_EXPECT(trace_module_has_bad_taint(pretend[1]));

	struct notifier_block early = {count_module_events, nullptr, 0};
	struct notifier_block late = {count_module_events, nullptr, 0};
	for (auto &s : seen)
		s = {};
	KT_ASSERT_EQ(register_tracepoint_module_notifier(&early), 0);
	notify_pretend_modules(__kt, MODULE_STATE_COMING, &module_seen::coming, 1);

	// A late subscriber hears of the module already recorded.
	KT_ASSERT_EQ(register_tracepoint_module_notifier(&late), 0);
	KT_EXPECT_EQ(seen[0].coming, 2);
	KT_EXPECT_EQ(unregister_tracepoint_module_notifier(&late), 0);
	KT_EXPECT_EQ(seen[0].going, 1);

	notify_pretend_modules(__kt, MODULE_STATE_GOING, &module_seen::going, 2);
	KT_EXPECT_EQ(unregister_tracepoint_module_notifier(&early), 0);
	// Gone from the list: a new subscriber hears nothing of it.
	KT_ASSERT_EQ(register_tracepoint_module_notifier(&late), 0);
	KT_EXPECT_EQ(seen[0].coming, 2);
	KT_EXPECT_EQ(unregister_tracepoint_module_notifier(&late), 0);
	for (struct module *&m : pretend) {
		kfree(m);
		m = nullptr;
	}
}

// ---- The system-call tracepoints ---------------------------------------------

extern "C" const char blob_tracepoint_getpid[], blob_tracepoint_getpid_end[];

namespace {

constexpr unsigned long SYSCALL_MARK = 0x5eed;
constexpr long NR_GETPID = 39;

struct syscall_seen {
	int enters;
	int exits;
	long result;
};

void on_sys_enter(void *data, struct pt_regs *regs, long id)
{
	auto *s = static_cast<struct syscall_seen *>(data);
	if (id == NR_GETPID && regs->di == SYSCALL_MARK)
		__atomic_fetch_add(&s->enters, 1, __ATOMIC_RELAXED);
}

void on_sys_exit(void *data, struct pt_regs *regs, long ret)
{
	auto *s = static_cast<struct syscall_seen *>(data);
	if (static_cast<long>(regs->orig_ax) == NR_GETPID && regs->di == SYSCALL_MARK) {
		s->result = ret;
		__atomic_fetch_add(&s->exits, 1, __ATOMIC_RELAXED);
	}
}

} // namespace

KTEST(tracepoint, system_call_tracepoints_mark_every_thread_and_fire)
{
	struct syscall_seen s = {};
	KT_EXPECT(!test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT));
	KT_ASSERT_EQ(trace_sys_enter.register_probe(on_sys_enter, &s), 0);
	KT_EXPECT(test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT));
	KT_ASSERT_EQ(trace_sys_exit.register_probe(on_sys_exit, &s), 0);

	// The user task is made after the marks: it inherits its own.
	unsigned char data[4096];
	struct user_run run = user_run_blob(blob_tracepoint_getpid, blob_tracepoint_getpid_end, data);
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(s.enters, 1);
	KT_EXPECT_EQ(s.exits, 1);
	KT_EXPECT(s.result > 0);

	KT_EXPECT_EQ(trace_sys_enter.unregister_probe(on_sys_enter, &s), 0);
	// One tracepoint still has its probe: the marks stay.
	KT_EXPECT(test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT));
	KT_EXPECT_EQ(trace_sys_exit.unregister_probe(on_sys_exit, &s), 0);
	KT_EXPECT(!test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT));
}

// ---- The kernel's table of its tracepoints -------------------------------------------

extern "C" struct ftrace_event_call *const __start_ftrace_events[];
extern "C" struct ftrace_event_call *const __stop_ftrace_events[];

namespace {

struct tracepoint_walk {
	struct tracepoint **seen;
	size_t capacity;
	size_t count;
};

void note_tracepoint(struct tracepoint *tp, void *priv)
{
	auto *walk = static_cast<tracepoint_walk *>(priv);
	if (walk->count < walk->capacity)
		walk->seen[walk->count] = tp;
	walk->count++;
}

bool walk_holds(const tracepoint_walk &walk, const struct tracepoint *tp)
{
	for (size_t i = 0; i < walk.count; i++)
		if (walk.seen[i] == tp)
			return true;
	return false;
}

const struct tracepoint *walk_find(const tracepoint_walk &walk, const char *name)
{
	for (size_t i = 0; i < walk.count; i++)
		if (!strcmp(walk.seen[i]->name, name))
			return walk.seen[i];
	return nullptr;
}

} // namespace

KTEST(tracepoint, kernel_table_holds_every_built_in_tracepoint_once)
{
	tracepoint_walk count_only = {nullptr, 0, 0};
	for_each_kernel_tracepoint(note_tracepoint, &count_only);
	KT_ASSERT(count_only.count > 0);

	tracepoint_walk walk = {static_cast<struct tracepoint **>(kcalloc(count_only.count, sizeof(void *), GFP_KERNEL)),
				count_only.count, 0};
	KT_ASSERT(walk.seen != nullptr);
	for_each_kernel_tracepoint(note_tracepoint, &walk);
	KT_ASSERT_EQ(walk.count, count_only.count);

	// Each entry is a named tracepoint, listed once.
	for (size_t i = 0; i < walk.count; i++) {
		KT_EXPECT(walk.seen[i] != nullptr && walk.seen[i]->name != nullptr);
		for (size_t j = i + 1; j < walk.count; j++)
			KT_EXPECT(walk.seen[i] != walk.seen[j]);
	}
	// Every built-in trace event over a tracepoint finds it in the table.
	for (struct ftrace_event_call *const *call = __start_ftrace_events; call < __stop_ftrace_events; call++)
		if ((*call)->flags & TRACE_EVENT_FL_TRACEPOINT)
			KT_EXPECT(walk_holds(walk, (*call)->tp));
	// A table of tracepoints of several subsystems, found by name.
	static const char *const names[] = {"sched_switch", "timer_start", "hrtimer_expire_entry",
					    "itimer_expire", "tick_stop", "mm_filemap_add_to_page_cache",
					    "mm_lru_insertion", "block_rq_issue", "sys_enter", "task_rename"};
	for (const char *name : names)
		KT_EXPECT(walk_find(walk, name) != nullptr);
	KT_EXPECT(walk_find(walk, "ktest_tp") == nullptr);
	kfree(walk.seen);
}
