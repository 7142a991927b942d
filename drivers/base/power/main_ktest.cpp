// System-sleep phases over a tree of the test's own devices, taken off
// dpm_list and walked as a list set of their own so that no device of the
// machine is suspended: callback order, list moves, the parent and child
// rules of asynchronous devices, the unwind after an error in each phase
// with its statistics, wake-up aborts, devices left runtime-suspended, and
// the "async" file while a transition holds the devices.
#include "../sysfs_mount_ktest.h"
#include "pm_device_ktest.h"
#include "power.h"

#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/device.h>
#include <varno/ktest.h>
#include <trace/events/power.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_wait.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/scope_exit.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/suspend.h>

namespace {

enum class Phase : int { prepare, suspend, late, noirq, resume_noirq, resume_early, resume, complete, count };
constexpr int phase_count = static_cast<int>(Phase::count);

// The tree: P has children A (asynchronous) and B; A has A1
// (asynchronous), B has B1. Registration order P, A, A1, B, B1.
enum Node : int { P, A, A1, B, B1, node_count };
constexpr const char *node_names[node_count] = {"dpm-test-p", "dpm-test-a", "dpm-test-a1", "dpm-test-b",
						"dpm-test-b1"};
constexpr int parent_of[node_count] = {-1, P, A, P, B};
constexpr bool node_async[node_count] = {false, true, true, false, false};

struct SleepTestDev {
	struct device dev;
	int node;
	int fail[phase_count];	   // the result each callback gives
	int calls[phase_count];	   // calls of each callback
	int successes[phase_count]; // calls that returned 0
	int prepare_result;	   // prepare's answer when it does not fail
	void (*on_suspend)();	   // run inside the suspend callback
	void (*on_resume)(struct device *dev); // run inside the resume callback
};

SleepTestDev *to_test(struct device *dev) { return container_of(dev, SleepTestDev, dev); }

// The order callbacks ran in, appended atomically: node and phase, and
// whether the callback ran on an asynchronous worker and with the list
// mutex held by its own task.
constexpr int log_size = 256;
struct LogEntry {
	int node;
	Phase phase;
	bool in_worker;
	bool under_list_mutex;
};
LogEntry call_log[log_size];
atomic_t log_next;

int record(struct device *dev, Phase phase)
{
	SleepTestDev *t = to_test(dev);
	const int i = atomic_inc_return(&log_next) - 1;
	if (i < log_size)
		call_log[i] = {t->node, phase, current_is_async(), READ_ONCE(dpm_list_mtx.owner) == current};
	const int k = static_cast<int>(phase);
	t->calls[k]++;
	const int result = t->fail[k];
	if (!result)
		t->successes[k]++;
	return result;
}

int cb_prepare(struct device *dev)
{
	const int r = record(dev, Phase::prepare);
	return r ? r : to_test(dev)->prepare_result;
}
void cb_complete(struct device *dev) { (void)record(dev, Phase::complete); }
int cb_suspend(struct device *dev)
{
	if (void (*hook)() = to_test(dev)->on_suspend)
		hook();
	return record(dev, Phase::suspend);
}
int cb_resume(struct device *dev)
{
	if (void (*hook)(struct device *) = to_test(dev)->on_resume)
		hook(dev);
	return record(dev, Phase::resume);
}
int cb_suspend_late(struct device *dev) { return record(dev, Phase::late); }
int cb_resume_early(struct device *dev) { return record(dev, Phase::resume_early); }
int cb_suspend_noirq(struct device *dev) { return record(dev, Phase::noirq); }
int cb_resume_noirq(struct device *dev) { return record(dev, Phase::resume_noirq); }

constexpr struct dev_pm_ops sleep_test_ops = {
	.prepare = cb_prepare,
	.complete = cb_complete,
	.suspend = cb_suspend,
	.resume = cb_resume,
	.suspend_late = cb_suspend_late,
	.resume_early = cb_resume_early,
	.suspend_noirq = cb_suspend_noirq,
	.resume_noirq = cb_resume_noirq,
};
const struct device_type sleep_test_type = {.name = "dpm-test", .pm = &sleep_test_ops};

// A prepare that asks to be retried once: it clears its own failure.
int cb_prepare_retry(struct device *dev)
{
	const int r = cb_prepare(dev);
	to_test(dev)->fail[static_cast<int>(Phase::prepare)] = 0;
	return r;
}
constexpr struct dev_pm_ops retry_ops = [] {
	struct dev_pm_ops ops = sleep_test_ops;
	ops.prepare = cb_prepare_retry;
	return ops;
}();
const struct device_type retry_type = {.name = "dpm-test-retry", .pm = &retry_ops};

using pm_ktest::release_nothing;

// The tree registered, moved off dpm_list onto lists of its own, and
// walked by the phases until it goes. Too large for a test's stack: the
// holder below allocates it.
struct SleepTree {
	SleepTestDev nodes[node_count];
	struct list_head registered, prepared, suspended, late_early, noirq;
	dpm_phase_lists lists;
	const dpm_phase_lists *before;
	int added;
	int initial_depth[node_count];

	void init()
	{
		INIT_LIST_HEAD(&registered);
		INIT_LIST_HEAD(&prepared);
		INIT_LIST_HEAD(&suspended);
		INIT_LIST_HEAD(&late_early);
		INIT_LIST_HEAD(&noirq);
		lists = {&registered, &prepared, &suspended, &late_early, &noirq};
		atomic_set(&log_next, 0);
		for (int i = 0; i < node_count; i++) {
			SleepTestDev &t = nodes[i];
			memset(&t, 0, sizeof(t));
			t.node = i;
			pm_ktest::init_device(&t.dev, node_names[i]);
			t.dev.type = &sleep_test_type;
			t.dev.parent = parent_of[i] >= 0 ? &nodes[parent_of[i]].dev : nullptr;
			t.dev.power.async_suspend = node_async[i];
			if (device_add(&t.dev) != 0)
				return;
			added++;
			initial_depth[i] = t.dev.power.disable_depth;
		}
		MutexGuard guard(dpm_list_mtx);
		for (SleepTestDev &t : nodes)
			list_move_tail(&t.dev.power.entry, &registered);
		guard.unlock();
		before = dpm_walk_lists(&lists);
	}
	void finish()
	{
		if (added == node_count)
			(void)dpm_walk_lists(before);
		// Children first; removal takes each off whichever list holds it.
		for (int i = added - 1; i >= 0; i--)
			device_del(&nodes[i].dev);
		for (int i = node_count - 1; i >= 0; i--)
			put_device(&nodes[i].dev);
	}
	bool ready() const { return added == node_count; }
	struct device *dev(int n) { return &nodes[n].dev; }
	// Node n runtime-suspended and enabled, and asking at prepare to be
	// left suspended through the cycle; the error of marking it suspended.
	int suspended_asking_to_stay(int n)
	{
		if (const int error = pm_runtime_set_suspended(dev(n)))
			return error;
		pm_runtime_enable(dev(n));
		initial_depth[n] = 0;
		nodes[n].prepare_result = 1;
		return 0;
	}

	// The nodes on one list, in order, as a string of indexes ("01234").
	void order_of(struct list_head *head, char *out)
	{
		MutexGuard guard(dpm_list_mtx);
		int n = 0;
		struct list_head *pos;
		list_for_each(pos, head)
		{
			struct device *d = container_of(pos, struct device, power.entry);
			out[n++] = static_cast<char>('0' + to_test(d)->node);
		}
		out[n] = '\0';
	}

	// Where the node's call of phase stands in the log; -1 when none.
	int position(int node, Phase phase)
	{
		const int n = atomic_read(&log_next);
		for (int i = 0; i < n && i < log_size; i++)
			if (call_log[i].node == node && call_log[i].phase == phase)
				return i;
		return -1;
	}
};

class SleepTreeHolder {
public:
	SleepTreeHolder() : tree_(static_cast<SleepTree *>(kzalloc(sizeof(SleepTree), GFP_KERNEL)))
	{
		if (tree_)
			tree_->init();
	}
	~SleepTreeHolder()
	{
		if (tree_) {
			tree_->finish();
			kfree(tree_);
		}
	}
	SleepTreeHolder(const SleepTreeHolder &) = delete;
	SleepTreeHolder &operator=(const SleepTreeHolder &) = delete;
	bool ready() const { return tree_ && tree_->ready(); }
	SleepTree &operator*() { return *tree_; }

private:
	SleepTree *tree_;
};

bool list_is(SleepTree &tree, struct list_head *head, const char *want)
{
	char got[node_count + 1];
	tree.order_of(head, got);
	if (strcmp(got, want) != 0) {
		printk(KERN_INFO "dpm test: list holds \"%s\", not \"%s\"\n", got, want);
		return false;
	}
	return true;
}

constexpr pm_message_t pmsg_suspend = {PMEV_SUSPEND};
constexpr pm_message_t pmsg_resume = {PMEV_RESUME};

// Suspend and resume as the sleep core does: what a suspend entry point
// could not finish is resumed by the resume entry points after it.
struct CycleResult {
	int start;
	int end;
};
CycleResult run_cycle()
{
	CycleResult r = {dpm_suspend_start(pmsg_suspend), 0};
	if (r.start == 0) {
		r.end = dpm_suspend_end(pmsg_suspend);
		if (r.end == 0)
			dpm_resume_start(pmsg_resume);
	}
	dpm_resume_end(pmsg_resume);
	return r;
}

// After any cycle: each callback that succeeded was undone once by its
// resume, the prepared ones completed, flags clear, runtime PM as it
// was, and the tree back on its list in registration order.
void expect_undone(struct ktest *__kt, SleepTree &tree)
{
	constexpr struct {
		Phase done, undo;
	} pairs[] = {{Phase::suspend, Phase::resume},
		     {Phase::late, Phase::resume_early},
		     {Phase::noirq, Phase::resume_noirq},
		     {Phase::prepare, Phase::complete}};
	for (int i = 0; i < node_count; i++) {
		SleepTestDev &t = tree.nodes[i];
		for (const auto &p : pairs) {
			if (t.successes[static_cast<int>(p.done)] != t.calls[static_cast<int>(p.undo)])
				printk(KERN_INFO "dpm test: %s phase %d ran %d, undone %d\n", node_names[i],
				       static_cast<int>(p.done), t.successes[static_cast<int>(p.done)],
				       t.calls[static_cast<int>(p.undo)]);
			KT_EXPECT_EQ(t.successes[static_cast<int>(p.done)], t.calls[static_cast<int>(p.undo)]);
		}
		KT_EXPECT(!t.dev.power.is_prepared);
		KT_EXPECT(!t.dev.power.is_suspended);
		KT_EXPECT(!t.dev.power.is_late_suspended);
		KT_EXPECT(!t.dev.power.is_noirq_suspended);
		KT_EXPECT_EQ(static_cast<int>(t.dev.power.disable_depth), tree.initial_depth[i]);
	}
	KT_EXPECT(list_is(tree, &tree.registered, "01234"));
	KT_EXPECT(list_empty(&tree.prepared) && list_empty(&tree.suspended) && list_empty(&tree.late_early) &&
		  list_empty(&tree.noirq));
}

// Every suspend-direction call of a child came before its parent's, and
// every resume-direction call of a parent before its child's.
void expect_tree_order(struct ktest *__kt, SleepTree &tree)
{
	constexpr Phase child_first[] = {Phase::suspend, Phase::late, Phase::noirq, Phase::complete};
	constexpr Phase parent_first[] = {Phase::prepare, Phase::resume_noirq, Phase::resume_early, Phase::resume};
	for (int child = 0; child < node_count; child++) {
		const int parent = parent_of[child];
		if (parent < 0)
			continue;
		for (Phase ph : child_first)
			KT_EXPECT(tree.position(child, ph) < tree.position(parent, ph));
		for (Phase ph : parent_first)
			KT_EXPECT(tree.position(parent, ph) < tree.position(child, ph));
	}
}

struct suspend_stats stats_before() { return suspend_stats; }

} // namespace

KTEST(pm_sleep, a_full_cycle_runs_every_phase_in_tree_order_and_moves_the_lists)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	KT_ASSERT(list_is(tree, &tree.registered, "01234"));

	KT_ASSERT_EQ(dpm_prepare(pmsg_suspend), 0);
	KT_EXPECT(list_is(tree, &tree.prepared, "01234"));
	KT_EXPECT(list_empty(&tree.registered));
	for (SleepTestDev &t : tree.nodes)
		KT_EXPECT(t.dev.power.is_prepared);
	KT_ASSERT_EQ(dpm_suspend(pmsg_suspend), 0);
	KT_EXPECT(list_empty(&tree.prepared));
	for (SleepTestDev &t : tree.nodes)
		KT_EXPECT(t.dev.power.is_suspended);
	// Children first from the tail, each to the head: registration order
	// again, whatever order the asynchronous ones finished in.
	KT_EXPECT(list_is(tree, &tree.suspended, "01234"));

	KT_ASSERT_EQ(dpm_suspend_end(pmsg_suspend), 0);
	KT_EXPECT(list_is(tree, &tree.noirq, "01234"));
	for (SleepTestDev &t : tree.nodes) {
		KT_EXPECT(t.dev.power.is_late_suspended);
		KT_EXPECT(t.dev.power.is_noirq_suspended);
		KT_EXPECT(!pm_runtime_enabled(&t.dev));
	}

	dpm_resume_start(pmsg_resume);
	KT_EXPECT(list_is(tree, &tree.suspended, "01234"));
	dpm_resume(pmsg_resume);
	KT_EXPECT(list_is(tree, &tree.prepared, "01234"));
	for (SleepTestDev &t : tree.nodes)
		KT_EXPECT(!t.dev.power.is_prepared); // children may be added again
	dpm_complete(pmsg_resume);

	for (SleepTestDev &t : tree.nodes)
		for (int k = 0; k < phase_count; k++)
			KT_EXPECT_EQ(t.calls[k], 1);
	// Each phase ended before the next began.
	const int n = atomic_read(&log_next);
	KT_ASSERT_EQ(n, node_count * phase_count);
	for (int i = 1; i < n; i++)
		KT_EXPECT(static_cast<int>(call_log[i - 1].phase) <= static_cast<int>(call_log[i].phase));
	expect_tree_order(__kt, tree);
	expect_undone(__kt, tree);
}

KTEST(pm_sleep, an_error_in_each_phase_unwinds_what_ran_and_is_counted)
{
	struct Case {
		const char *what;
		int node;
		Phase phase;
		int error;
		int start, end;	      // what the suspend entry points return
		int suspend_stats::*counter;
		enum suspend_stat_step step;
		bool names_device;
	};
	static const Case cases[] = {
		{"prepare of B", B, Phase::prepare, -EIO, -EIO, 0, &suspend_stats::failed_prepare, SUSPEND_PREPARE, false},
		{"suspend of B", B, Phase::suspend, -EIO, -EIO, 0, &suspend_stats::failed_suspend, SUSPEND_SUSPEND, true},
		{"suspend of async A1", A1, Phase::suspend, -ENODEV, -ENODEV, 0, &suspend_stats::failed_suspend,
		 SUSPEND_SUSPEND, true},
		{"late suspend of B", B, Phase::late, -EIO, 0, -EIO, &suspend_stats::failed_suspend_late,
		 SUSPEND_SUSPEND_LATE, true},
		{"late suspend of async A", A, Phase::late, -EIO, 0, -EIO, &suspend_stats::failed_suspend_late,
		 SUSPEND_SUSPEND_LATE, true},
		{"noirq suspend of B1", B1, Phase::noirq, -EIO, 0, -EIO, &suspend_stats::failed_suspend_noirq,
		 SUSPEND_SUSPEND_NOIRQ, true},
		{"noirq resume of P", P, Phase::resume_noirq, -EIO, 0, 0, &suspend_stats::failed_resume_noirq,
		 SUSPEND_RESUME_NOIRQ, true},
		{"early resume of B", B, Phase::resume_early, -EIO, 0, 0, &suspend_stats::failed_resume_early,
		 SUSPEND_RESUME_EARLY, true},
		{"resume of B1", B1, Phase::resume, -EIO, 0, 0, &suspend_stats::failed_resume, SUSPEND_RESUME, true},
	};
	for (const Case &c : cases) {
		SleepTreeHolder holder;
		KT_ASSERT(holder.ready());
		SleepTree &tree = *holder;
		tree.nodes[c.node].fail[static_cast<int>(c.phase)] = c.error;
		const struct suspend_stats before = stats_before();
		const unsigned long long seq = ktest_log_seq();
		const CycleResult r = run_cycle();
		// The failure is reported once under the device's name.
		char prefix[64];
		snprintf(prefix, sizeof(prefix), c.phase == Phase::prepare ? "PM: Device %s not prepared" : "PM: Device %s failed to",
			 node_names[c.node]);
		KT_EXPECT_EQ(ktest_log_records_since(seq, prefix), 1);
		if (r.start != c.start || r.end != c.end)
			printk(KERN_INFO "dpm test: case \"%s\" gave %d, %d\n", c.what, r.start, r.end);
		KT_EXPECT_EQ(r.start, c.start);
		KT_EXPECT_EQ(r.end, c.end);
		KT_EXPECT_EQ(suspend_stats.*c.counter, before.*c.counter + 1);
		const int last_step = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
		KT_EXPECT_EQ(static_cast<int>(suspend_stats.failed_steps[last_step]), static_cast<int>(c.step));
		if (c.names_device) {
			const int last_dev = (suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
			KT_EXPECT_STREQ(suspend_stats.failed_devs[last_dev], node_names[c.node]);
		}
		// Resume-direction failures stop nothing: every device went
		// through every phase.
		if (c.phase >= Phase::resume_noirq)
			for (SleepTestDev &t : tree.nodes)
				for (int k = 0; k < phase_count; k++)
					KT_EXPECT_EQ(t.calls[k], 1);
		// A synchronous failure stops the phase at once: nothing above the
		// failed device ran it.
		if (c.node == B && c.phase <= Phase::noirq)
			KT_EXPECT_EQ(tree.nodes[P].calls[static_cast<int>(c.phase)], c.phase == Phase::prepare ? 1 : 0);
		expect_undone(__kt, tree);
	}
}

KTEST(pm_sleep, a_wakeup_event_while_devices_suspend_aborts_with_ebusy)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	static struct wakeup_source *ws;
	ws = wakeup_source_register("dpm_test_ws");
	KT_ASSERT(ws != nullptr);
	// B1 suspends first; its callback signals the event, and B finds it.
	tree.nodes[B1].on_suspend = [] { __pm_wakeup_event(ws, 0); };
	KT_ASSERT(ktest_wait_bounded([] {
		unsigned int count;
		pm_get_wakeup_count(&count, false);
		return pm_save_wakeup_count(count);
	}));
	const struct suspend_stats before = stats_before();
	const CycleResult r = run_cycle();
	events_check_enabled = false;
	wakeup_source_unregister(ws);
	KT_EXPECT_EQ(r.start, -EBUSY);
	KT_EXPECT_EQ(suspend_stats.failed_suspend, before.failed_suspend + 1);
	const int last_step = (suspend_stats.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	KT_EXPECT_EQ(static_cast<int>(suspend_stats.failed_steps[last_step]), static_cast<int>(SUSPEND_SUSPEND));
	KT_EXPECT_EQ(tree.nodes[B1].successes[static_cast<int>(Phase::suspend)], 1);
	KT_EXPECT_EQ(tree.nodes[B].calls[static_cast<int>(Phase::suspend)], 0);
	KT_EXPECT_EQ(tree.nodes[P].calls[static_cast<int>(Phase::suspend)], 0);
	expect_undone(__kt, tree);
}

KTEST(pm_sleep, a_runtime_suspended_device_that_asks_stays_suspended_through_the_cycle)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	// B1 asks to be left alone and is runtime-suspended; P asks too, but
	// its children suspend normally.
	struct device *b1 = tree.dev(B1);
	KT_ASSERT_EQ(tree.suspended_asking_to_stay(B1), 0);
	tree.nodes[P].prepare_result = 1;

	KT_ASSERT_EQ(dpm_suspend_start(pmsg_suspend), 0);
	KT_EXPECT(b1->power.direct_complete);
	KT_EXPECT(!tree.dev(P)->power.direct_complete);
	KT_EXPECT(!pm_runtime_enabled(b1));
	KT_ASSERT_EQ(dpm_suspend_end(pmsg_suspend), 0);
	dpm_resume_start(pmsg_resume);
	dpm_resume_end(pmsg_resume);

	constexpr Phase skipped[] = {Phase::suspend,	  Phase::late,	 Phase::noirq,
				     Phase::resume_noirq, Phase::resume_early, Phase::resume};
	for (Phase ph : skipped)
		KT_EXPECT_EQ(tree.nodes[B1].calls[static_cast<int>(ph)], 0);
	KT_EXPECT_EQ(tree.nodes[B1].calls[static_cast<int>(Phase::complete)], 1);
	KT_EXPECT_EQ(tree.nodes[P].calls[static_cast<int>(Phase::suspend)], 1);
	KT_EXPECT_EQ(tree.nodes[P].calls[static_cast<int>(Phase::resume)], 1);
	KT_EXPECT(pm_runtime_enabled(b1));
	KT_EXPECT(pm_runtime_status_suspended(b1));
	expect_undone(__kt, tree);
}

KTEST(pm_sleep, a_prepare_asking_to_retry_is_prepared_again)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	static SleepTestDev *retried;
	retried = &tree.nodes[A];
	retried->fail[static_cast<int>(Phase::prepare)] = -EAGAIN;
	tree.dev(A)->type = &retry_type;
	KT_ASSERT_EQ(dpm_prepare(pmsg_suspend), 0);
	KT_EXPECT_EQ(retried->calls[static_cast<int>(Phase::prepare)], 2);
	KT_EXPECT(list_is(tree, &tree.prepared, "01234"));
	dpm_complete(pmsg_resume);
	KT_EXPECT(list_is(tree, &tree.registered, "01234"));
}

KTEST(pm_sleep, the_async_file_holds_still_while_a_transition_prepared_the_device)
{
	ktest_sysfs::SysfsMount sys;
	KT_ASSERT(sys.ready());
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	char path[64];
	snprintf(path, sizeof(path), "devices/%s/power/async", node_names[P]);
	KT_ASSERT_EQ(dpm_prepare(pmsg_suspend), 0);
	KT_EXPECT_EQ(sys.write(path, "enabled"), 7);
	KT_EXPECT(!tree.dev(P)->power.async_suspend);
	dpm_complete(pmsg_resume);
	KT_EXPECT_EQ(sys.write(path, "enabled"), 7);
	KT_EXPECT(tree.dev(P)->power.async_suspend);
}

KTEST(pm_sleep, added_devices_join_the_list_and_moves_reorder_it)
{
	// Three devices and a child, allocated: four are too large for the
	// stack.
	struct device *devs = static_cast<struct device *>(kzalloc(4 * sizeof(struct device), GFP_KERNEL));
	KT_ASSERT(devs != nullptr);
	ScopeExit free_devs([&] { kfree(devs); });
	const char *names[3] = {"dpm-move-x", "dpm-move-y", "dpm-move-z"};
	for (int i = 0; i < 3; i++) {
		pm_ktest::init_device(&devs[i], names[i]);
		device_pm_add(&devs[i]);
	}
	// The order of the three among all registered devices.
	struct Seen {
		struct device *devs;
		char order[4];
		int n;
	};
	auto order = [&](Seen &seen) {
		seen = {devs, {}, 0};
		dpm_for_each_dev(&seen, [](struct device *dev, void *data) {
			Seen *s = static_cast<Seen *>(data);
			for (int i = 0; i < 3; i++)
				if (dev == &s->devs[i] && s->n < 3)
					s->order[s->n++] = static_cast<char>('x' + i);
		});
		return seen.order;
	};
	Seen seen;
	KT_EXPECT_STREQ(order(seen), "xyz");
	dpm_for_each_dev(nullptr, nullptr); // no function: nothing
	device_pm_lock();
	device_pm_move_before(&devs[2], &devs[0]);
	device_pm_unlock();
	KT_EXPECT_STREQ(order(seen), "zxy");
	device_pm_lock();
	device_pm_move_after(&devs[2], &devs[1]);
	device_pm_unlock();
	KT_EXPECT_STREQ(order(seen), "xyz");
	device_pm_lock();
	device_pm_move_last(&devs[0]);
	device_pm_unlock();
	KT_EXPECT_STREQ(order(seen), "yzx");
	// x at the tail of dpm_list.
	{
		MutexGuard guard(dpm_list_mtx);
		KT_EXPECT(dpm_list.prev == &devs[0].power.entry);
	}

	// A child of a prepared parent is warned about and added anyway.
	struct device &child = devs[3];
	pm_ktest::init_device(&child, "dpm-move-child");
	child.parent = &devs[1];
	devs[1].power.is_prepared = true;
	device_pm_add(&child);
	devs[1].power.is_prepared = false;
	KT_EXPECT(!list_empty(&child.power.entry));

	// Removal unlinks and releases waiters, and is safe twice.
	reinit_completion(&child.power.completion);
	device_pm_remove(&child);
	KT_EXPECT(list_empty(&child.power.entry));
	KT_EXPECT(completion_done(&child.power.completion));
	put_device(&child);
	for (int i = 0; i < 3; i++) {
		device_pm_remove(&devs[i]);
		KT_EXPECT(list_empty(&devs[i].power.entry));
		put_device(&devs[i]);
	}
	KT_EXPECT_STREQ(order(seen), "");
}

KTEST(pm_sleep, a_new_device_starts_with_nothing_run_and_its_completion_done)
{
	struct device dev;
	memset(&dev, 0, sizeof(dev));
	dev.power.is_prepared = true;
	dev.power.is_suspended = true;
	dev.power.is_late_suspended = true;
	dev.power.is_noirq_suspended = true;
	device_initialize(&dev);
	dev_set_name(&dev, "dpm-new");
	dev.release = release_nothing;
	KT_EXPECT(!dev.power.is_prepared && !dev.power.is_suspended && !dev.power.is_late_suspended &&
		  !dev.power.is_noirq_suspended);
	KT_EXPECT(list_empty(&dev.power.entry));
	KT_EXPECT(dev.power.wakeup == nullptr);
	KT_EXPECT(completion_done(&dev.power.completion));
	// A device that finished its phase is not waited for.
	dev.power.async_suspend = true;
	KT_EXPECT_EQ(device_pm_wait_for_dev(&dev, &dev), 0);
	put_device(&dev);
}

// Every device of the machine through a whole cycle: run only when named,
// in a boot of its own, whose console must still work afterwards.
KTEST_MANUAL(pm_sleep_system, every_registered_device_sleeps_and_wakes_in_place)
{
	struct Snapshot {
		struct device **devs;
		int n, max;
		bool same;
	};
	constexpr int max_devs = 1024;
	auto **before = static_cast<struct device **>(kcalloc(max_devs, sizeof(struct device *), GFP_KERNEL));
	KT_ASSERT(before != nullptr);
	ScopeExit free_before([&] { kfree(before); });
	Snapshot snap = {before, 0, max_devs, true};
	dpm_for_each_dev(&snap, [](struct device *dev, void *data) {
		Snapshot *s = static_cast<Snapshot *>(data);
		if (s->n < s->max)
			s->devs[s->n] = get_device(dev);
		s->n++;
	});
	KT_ASSERT(snap.n > 0 && snap.n <= max_devs);
	ScopeExit put_all([&] {
		for (int i = 0; i < snap.n; i++)
			put_device(before[i]);
	});

	const CycleResult r = run_cycle();
	KT_EXPECT_EQ(r.start, 0);
	KT_EXPECT_EQ(r.end, 0);

	// Back on dpm_list in the order they were registered, nothing left
	// marked as prepared or suspended.
	Snapshot after = {before, 0, snap.n, true};
	dpm_for_each_dev(&after, [](struct device *dev, void *data) {
		Snapshot *s = static_cast<Snapshot *>(data);
		if (s->n >= s->max || s->devs[s->n] != dev)
			s->same = false;
		s->n++;
		if (dev->power.is_prepared || dev->power.is_suspended || dev->power.is_late_suspended ||
		    dev->power.is_noirq_suspended)
			s->same = false;
	});
	KT_EXPECT_EQ(after.n, snap.n);
	KT_EXPECT(after.same);
	printk(KERN_INFO "pm_sleep_system: %d devices slept and woke; the console still writes\n", snap.n);
}

namespace {

struct PhaseMark {
	const char *name;
	int event;
	bool start;
};
void capture_phase(void *data, const char *name, int event, bool start)
{
	static_cast<ktest_trace_capture<PhaseMark, 64> *>(data)->add([&](PhaseMark &m) { m = {name, event, start}; });
}

struct CallbackMark {
	struct device *dev;
	const char *info;
	int event;
};
void capture_callback(void *data, struct device *dev, const char *info, int event)
{
	static_cast<ktest_trace_capture<CallbackMark, 64> *>(data)->add(
		[&](CallbackMark &m) { m = {dev, info, event}; });
}

} // namespace

KTEST(pm_sleep, every_phase_marks_its_beginning_and_end_and_each_callback_its_source)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	ktest_trace_capture<PhaseMark, 64> phases;
	ktest_trace_capture<CallbackMark, 64> callbacks;
	{
		KtestProbe phase_probe(trace_suspend_resume, capture_phase, &phases);
		KT_ASSERT_EQ(phase_probe.result(), 0);
		KtestProbe callback_probe(trace_device_pm_callback_start, capture_callback, &callbacks);
		KT_ASSERT_EQ(callback_probe.result(), 0);
		const CycleResult r = run_cycle();
		KT_EXPECT_EQ(r.start, 0);
		KT_EXPECT_EQ(r.end, 0);
	}
	constexpr const char *names[] = {"dpm_prepare",	     "dpm_suspend",	 "dpm_suspend_late", "dpm_suspend_noirq",
					 "dpm_resume_noirq", "dpm_resume_early", "dpm_resume",	     "dpm_complete"};
	constexpr int count = 2 * static_cast<int>(sizeof(names) / sizeof(names[0]));
	KT_ASSERT_EQ(phases.seen(), static_cast<unsigned long>(count));
	for (int i = 0; i < count; i++) {
		const PhaseMark &m = phases.recs[i];
		if (strcmp(m.name, names[i / 2]) != 0)
			printk(KERN_INFO "dpm test: mark %d is %s\n", i, m.name);
		KT_EXPECT_STREQ(m.name, names[i / 2]);
		KT_EXPECT_EQ(m.start, i % 2 == 0);
		KT_EXPECT_EQ(m.event, i < count / 2 ? PMEV_SUSPEND : PMEV_RESUME);
	}
	// The type's table supplies every callback, and its label says so.
	struct device *p = tree.dev(P);
	constexpr const char *labels[] = {"preparing type ", "type ", "late type ", "noirq type ", "early type ",
					  "completing type "};
	for (const char *label : labels) {
		CallbackMark m;
		const bool seen =
			callbacks.find([&](const CallbackMark &c) { return c.dev == p && !strcmp(c.info, label); }, &m);
		if (!seen)
			printk(KERN_INFO "dpm test: no callback labelled \"%s\"\n", label);
		KT_EXPECT(seen);
	}
}

KTEST(pm_sleep, a_driver_ordering_holds_an_asynchronous_resume_until_its_device_resumed)
{
	// A1's driver makes its resume wait for B. With pm_async on, A1
	// resumes asynchronously and would start before B, which resumes in
	// line after it: B comes first. With it off, A1 resumes in line
	// before B, and must not wait for what comes after it.
	static const struct {
		int pm_async;
		bool b_first;
	} cases[] = {{1, true}, {0, false}};
	const int was = pm_async_enabled;
	ScopeExit restore([&] { pm_async_enabled = was; });
	for (const auto &c : cases) {
		SleepTreeHolder holder;
		KT_ASSERT(holder.ready());
		SleepTree &tree = *holder;
		pm_async_enabled = c.pm_async;
		static struct device *wait_for;
		wait_for = tree.dev(B);
		tree.nodes[A1].on_resume = [](struct device *dev) { (void)device_pm_wait_for_dev(dev, wait_for); };
		const CycleResult r = run_cycle();
		KT_EXPECT_EQ(r.start, 0);
		KT_EXPECT_EQ(r.end, 0);
		KT_EXPECT(tree.position(B, Phase::resume) >= 0);
		KT_EXPECT(tree.position(A1, Phase::resume) >= 0);
		KT_EXPECT_EQ(tree.position(B, Phase::resume) < tree.position(A1, Phase::resume), c.b_first);
		expect_undone(__kt, tree);
	}
}

KTEST(pm_sleep, print_times_logs_each_callback_and_every_phase_its_duration)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	const bool was = pm_print_times_enabled;
	ScopeExit restore([&] { pm_print_times_enabled = was; });
	KT_ASSERT_EQ(dpm_prepare(pmsg_suspend), 0);
	pm_print_times_enabled = true;
	unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(dpm_suspend(pmsg_suspend), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "calling  dpm-test-"), node_count);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "call dpm-test-"), node_count);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PM: suspend of devices complete after "), 1);
	pm_print_times_enabled = false;
	seq = ktest_log_seq();
	dpm_resume_end(pmsg_resume);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "calling  dpm-test-"), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "PM: resume of devices complete after "), 1);
}

// Whether the node's call of phase ran on an asynchronous worker; false
// when it did not run.
bool ran_in_worker(SleepTree &tree, int node, Phase phase)
{
	const int i = tree.position(node, phase);
	return i >= 0 && call_log[i].in_worker;
}

// The phases whose callbacks asynchronous devices run on workers.
constexpr Phase worker_phases[] = {Phase::suspend,	Phase::late,	     Phase::noirq,
				   Phase::resume_noirq, Phase::resume_early, Phase::resume};

KTEST(pm_sleep, with_pm_async_off_every_device_runs_in_line_in_list_order)
{
	const int was = pm_async_enabled;
	ScopeExit restore([&] { pm_async_enabled = was; });
	{
		// With it on, the tree's asynchronous devices run on workers.
		SleepTreeHolder holder;
		KT_ASSERT(holder.ready());
		SleepTree &tree = *holder;
		pm_async_enabled = 1;
		const CycleResult r = run_cycle();
		KT_EXPECT_EQ(r.start, 0);
		KT_EXPECT_EQ(r.end, 0);
		constexpr int async_nodes[] = {A, A1};
		for (int node : async_nodes)
			for (Phase ph : worker_phases)
				KT_EXPECT(ran_in_worker(tree, node, ph));
		expect_undone(__kt, tree);
	}
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	pm_async_enabled = 0;
	const CycleResult r = run_cycle();
	KT_EXPECT_EQ(r.start, 0);
	KT_EXPECT_EQ(r.end, 0);
	// Every callback in the transition's own thread, none on a worker.
	const int n = atomic_read(&log_next);
	KT_ASSERT_EQ(n, node_count * phase_count);
	for (int i = 0; i < n; i++)
		KT_EXPECT(!call_log[i].in_worker);
	// Suspend from the tail, resume from the head, one device at a time.
	constexpr int tail_first[] = {B1, B, A1, A, P};
	for (int i = 1; i < node_count; i++) {
		KT_EXPECT(tree.position(tail_first[i - 1], Phase::suspend) < tree.position(tail_first[i], Phase::suspend));
		KT_EXPECT(tree.position(i - 1, Phase::resume) < tree.position(i, Phase::resume));
	}
	expect_undone(__kt, tree);
}

KTEST(pm_sleep, pm_async_turned_on_during_a_phase_takes_effect_in_the_next_one)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	const int was = pm_async_enabled;
	ScopeExit restore([&] { pm_async_enabled = was; });
	pm_async_enabled = 0;
	// P resumes first; the devices after it were not started as
	// asynchronous when the phase began, and must still be resumed, in
	// line. Were the switch read afresh, they would count as started and
	// never resume.
	tree.nodes[P].on_resume = [](struct device *) { pm_async_enabled = 1; };
	const CycleResult r = run_cycle();
	KT_EXPECT_EQ(r.start, 0);
	KT_EXPECT_EQ(r.end, 0);
	for (int node = 0; node < node_count; node++) {
		KT_EXPECT_EQ(tree.nodes[node].calls[static_cast<int>(Phase::resume)], 1);
		KT_EXPECT(!ran_in_worker(tree, node, Phase::resume));
	}
	expect_undone(__kt, tree);
}

namespace {

// A1's failing suspend, held until its asynchronous parent has been
// handed to a worker (its completion then starts over), so that the
// parent meets the phase's error.
struct device *held_parent;
int cb_suspend_after_parent_started(struct device *dev)
{
	(void)ktest_wait_bounded([] { return !completion_done(&held_parent->power.completion); });
	return record(dev, Phase::suspend);
}
constexpr struct dev_pm_ops held_ops = [] {
	struct dev_pm_ops ops = sleep_test_ops;
	ops.suspend = cb_suspend_after_parent_started;
	return ops;
}();
const struct device_type held_type = {.name = "dpm-test-held", .pm = &held_ops};

} // namespace

KTEST(pm_sleep, a_device_left_suspended_that_an_abort_skips_is_not_enabled_on_resume)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	// A is runtime-suspended and asks to be left so; its child A1 fails.
	struct device *a = tree.dev(A);
	KT_ASSERT_EQ(tree.suspended_asking_to_stay(A), 0);
	held_parent = a;
	tree.dev(A1)->type = &held_type;
	tree.nodes[A1].fail[static_cast<int>(Phase::suspend)] = -EIO;

	const unsigned long long seq = ktest_log_seq();
	const CycleResult r = run_cycle();
	KT_EXPECT_EQ(r.start, -EIO);
	KT_EXPECT_EQ(tree.nodes[A].calls[static_cast<int>(Phase::suspend)], 0);
	KT_EXPECT(!a->power.direct_complete);
	KT_EXPECT(pm_runtime_enabled(a));
	KT_EXPECT_EQ(ktest_log_records_since(seq, " dpm-test-a: Unbalanced"), 0);
	expect_undone(__kt, tree);
}

KTEST(pm_sleep, when_no_async_call_can_be_queued_every_phase_still_runs_in_tree_order)
{
	SleepTreeHolder holder;
	KT_ASSERT(holder.ready());
	SleepTree &tree = *holder;
	// Every asynchronous device then runs in the phase's own thread: in
	// a resume phase it must not wait there for a synchronous parent the
	// thread has yet to resume, nor run with the list mutex held.
	async_fail_queueing = true;
	ScopeExit restore([] { async_fail_queueing = false; });
	const CycleResult r = run_cycle();
	KT_EXPECT_EQ(r.start, 0);
	KT_EXPECT_EQ(r.end, 0);
	const int n = atomic_read(&log_next);
	KT_ASSERT_EQ(n, node_count * phase_count);
	for (int i = 0; i < n; i++) {
		KT_EXPECT(!call_log[i].in_worker);
		KT_EXPECT(!call_log[i].under_list_mutex);
	}
	expect_tree_order(__kt, tree);
	expect_undone(__kt, tree);
}
