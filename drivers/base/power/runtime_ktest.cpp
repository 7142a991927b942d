// Runtime power management on devices of the test's own: a parent and a
// child whose callbacks count their calls and answer as the test says.
#include "pm_device_ktest.h"

#include <trace/events/rpm.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/printk.h>
#include <varno/pm_runtime.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

struct rpm_test_dev {
	struct device dev;
	atomic_t suspends;
	atomic_t resumes;
	atomic_t idles;
	int suspend_result;
	int resume_result;
	int idle_result;
	// A suspend callback that waits: entered is signalled, then it waits
	// for release.
	bool hold_suspend;
	struct completion entered;
	struct completion release;
};

rpm_test_dev *to_test_dev(struct device *dev) { return container_of(dev, rpm_test_dev, dev); }

int test_runtime_suspend(struct device *dev)
{
	rpm_test_dev *t = to_test_dev(dev);
	atomic_inc(&t->suspends);
	if (t->hold_suspend) {
		complete(&t->entered);
		wait_for_completion(&t->release);
	}
	return t->suspend_result;
}
int test_runtime_resume(struct device *dev)
{
	rpm_test_dev *t = to_test_dev(dev);
	atomic_inc(&t->resumes);
	return t->resume_result;
}
int test_runtime_idle(struct device *dev)
{
	rpm_test_dev *t = to_test_dev(dev);
	atomic_inc(&t->idles);
	return t->idle_result;
}

constexpr struct dev_pm_ops test_pm_ops = {
	.runtime_suspend = test_runtime_suspend,
	.runtime_resume = test_runtime_resume,
	.runtime_idle = test_runtime_idle,
};
const struct device_type test_type = {.name = "rpm-test", .pm = &test_pm_ops};
const struct device_type bare_type = {.name = "rpm-bare"};

// Set up as a driver would: active and enabled.
void init_test_dev(rpm_test_dev &t, const char *name, struct device *parent, const struct device_type *type = &test_type)
{
	memset(&t, 0, sizeof(t));
	init_completion(&t.entered);
	init_completion(&t.release);
	pm_ktest::init_device(&t.dev, name);
	t.dev.parent = parent;
	t.dev.type = type;
	pm_runtime_set_active(&t.dev);
	pm_runtime_enable(&t.dev);
}

void finish_test_dev(rpm_test_dev &t)
{
	pm_runtime_remove(&t.dev);
	put_device(&t.dev);
}

struct Family {
	rpm_test_dev parent;
	rpm_test_dev child;
	Family()
	{
		init_test_dev(parent, "rpm-parent", nullptr);
		init_test_dev(child, "rpm-child", &parent.dev);
	}
	~Family()
	{
		finish_test_dev(child);
		flush_workqueue(pm_wq);
		finish_test_dev(parent);
	}
};

enum rpm_status status_of(rpm_test_dev &t) { return READ_ONCE(t.dev.power.runtime_status); }

} // namespace

KTEST(pm_runtime, suspend_and_resume_follow_the_tree)
{
	Family f;
	// Setting the child active counted it on the parent.
	KT_EXPECT_EQ(atomic_read(&f.parent.dev.power.child_count), 1);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.parent.dev), -EBUSY);

	KT_ASSERT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDED);
	KT_EXPECT_EQ(atomic_read(&f.child.suspends), 1);
	KT_EXPECT_EQ(atomic_read(&f.parent.dev.power.child_count), 0);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), 1); // already there

	// The parent's idle check was queued; it suspends the parent.
	flush_workqueue(pm_wq);
	KT_EXPECT_EQ(status_of(f.parent), RPM_SUSPENDED);
	KT_EXPECT_EQ(atomic_read(&f.parent.idles), 1);

	// Resuming the child resumes the parent first.
	KT_ASSERT_EQ(pm_runtime_get_sync(&f.child.dev), 0);
	KT_EXPECT_EQ(status_of(f.parent), RPM_ACTIVE);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT_EQ(atomic_read(&f.parent.resumes), 1);
	KT_EXPECT_EQ(atomic_read(&f.child.resumes), 1);
	KT_EXPECT_EQ(atomic_read(&f.parent.dev.power.child_count), 1);
	KT_EXPECT_EQ(pm_runtime_resume(&f.child.dev), 1);

	// The last put idles the child through pm_wq.
	KT_EXPECT_EQ(pm_runtime_put(&f.child.dev), 0);
	flush_workqueue(pm_wq);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDED);
	flush_workqueue(pm_wq);
	KT_EXPECT_EQ(status_of(f.parent), RPM_SUSPENDED);
}

KTEST(pm_runtime, suspend_is_refused_for_each_reason)
{
	struct Case {
		const char *what;
		void (*set)(rpm_test_dev &parent, rpm_test_dev &child);
		int parent_result;
	};
	static const Case cases[] = {
		{"an earlier failure", [](rpm_test_dev &p, rpm_test_dev &) { p.dev.power.runtime_error = -EIO; }, -EINVAL},
		{"disabled", [](rpm_test_dev &p, rpm_test_dev &) { pm_runtime_disable(&p.dev); }, -EACCES},
		{"a usage reference", [](rpm_test_dev &p, rpm_test_dev &) { pm_runtime_get_noresume(&p.dev); }, -EAGAIN},
		{"an active child", [](rpm_test_dev &, rpm_test_dev &) {}, -EBUSY},
		{"an active child, ignored",
		 [](rpm_test_dev &p, rpm_test_dev &) { p.dev.power.ignore_children = true; }, 0},
		{"a pending resume",
		 [](rpm_test_dev &p, rpm_test_dev &) {
			 // Only the pending resume stands in the way.
			 p.dev.power.ignore_children = true;
			 p.dev.power.request_pending = true;
			 p.dev.power.request = RPM_REQ_RESUME;
		 },
		 -EAGAIN},
	};
	for (const Case &c : cases) {
		Family f;
		c.set(f.parent, f.child);
		int r = pm_runtime_suspend(&f.parent.dev);
		if (r != c.parent_result)
			printk("pm_runtime: case \"%s\"\n", c.what);
		KT_EXPECT_EQ(r, c.parent_result);
		f.parent.dev.power.runtime_error = 0;
		f.parent.dev.power.request_pending = false;
		f.parent.dev.power.request = RPM_REQ_NONE;
		if (f.parent.dev.power.disable_depth)
			pm_runtime_enable(&f.parent.dev);
		pm_runtime_put_noidle(&f.parent.dev);
	}
}

KTEST(pm_runtime, a_missing_callback_leaves_an_error_until_the_status_is_set)
{
	rpm_test_dev t;
	init_test_dev(t, "rpm-bare", nullptr, &bare_type);
	KT_EXPECT_EQ(pm_runtime_suspend(&t.dev), -ENOSYS);
	KT_EXPECT_EQ(status_of(t), RPM_ACTIVE);
	KT_EXPECT_EQ(t.dev.power.runtime_error, -ENOSYS);
	KT_EXPECT_EQ(pm_runtime_suspend(&t.dev), -EINVAL);
	KT_EXPECT_EQ(pm_runtime_resume(&t.dev), -EINVAL);
	// Setting the status by hand is allowed while the error stands, and
	// clears it.
	KT_EXPECT_EQ(pm_runtime_set_suspended(&t.dev), 0);
	KT_EXPECT_EQ(t.dev.power.runtime_error, 0);
	KT_EXPECT_EQ(pm_runtime_set_active(&t.dev), -EAGAIN); // enabled, no error
	// No callbacks at all: the rules alone decide.
	pm_runtime_no_callbacks(&t.dev);
	KT_EXPECT_EQ(pm_runtime_get_sync(&t.dev), 0);
	KT_EXPECT_EQ(status_of(t), RPM_ACTIVE);
	// The last reference's idle check suspends it, again by the rules.
	KT_EXPECT_EQ(pm_runtime_put_sync(&t.dev), 0);
	KT_EXPECT_EQ(status_of(t), RPM_SUSPENDED);
	finish_test_dev(t);
}

KTEST(pm_runtime, callback_results_and_their_effects)
{
	Family f;
	// -EACCES from a callback reaches the caller as -EIO.
	f.child.suspend_result = -EACCES;
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), -EIO);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT_EQ(pm_runtime_set_active(&f.child.dev), 0);
	// -EBUSY leaves no error behind.
	f.child.suspend_result = -EBUSY;
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), -EBUSY);
	KT_EXPECT_EQ(f.child.dev.power.runtime_error, 0);
	// An idle callback that declines stops the suspend.
	f.child.suspend_result = 0;
	f.child.idle_result = -EBUSY;
	KT_EXPECT_EQ(pm_runtime_idle(&f.child.dev), -EBUSY);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	f.child.idle_result = 0;
	KT_EXPECT_EQ(pm_runtime_idle(&f.child.dev), 0);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDED);
	// A failed resume goes back to suspended.
	f.child.resume_result = -EIO;
	KT_EXPECT_EQ(pm_runtime_resume(&f.child.dev), -EIO);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDED);
	KT_EXPECT_EQ(pm_runtime_set_active(&f.child.dev), 0);
}

namespace {
struct SuspendCall {
	struct device *dev;
	int result;
	struct completion done;
};
int suspend_thread(void *data)
{
	auto *call = static_cast<SuspendCall *>(data);
	call->result = pm_runtime_suspend(call->dev);
	complete(&call->done);
	return 0;
}
} // namespace

KTEST(pm_runtime, a_resume_asked_for_while_suspending_runs_after_it)
{
	Family f;
	f.child.hold_suspend = true;
	SuspendCall call{&f.child.dev, 0, {}};
	init_completion(&call.done);
	struct task_struct *task = kthread_run(suspend_thread, &call, "rpm-suspend");
	KT_ASSERT(!IS_ERR(task));
	wait_for_completion(&f.child.entered);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDING);
	// Asynchronous, and not waiting: deferred to the end of the suspend.
	KT_EXPECT_EQ(pm_request_resume(&f.child.dev), 0);
	KT_EXPECT(f.child.dev.power.deferred_resume);
	// A suspend asked for meanwhile meets the pending resume.
	KT_EXPECT_EQ(__pm_runtime_suspend(&f.child.dev, RPMF_NOWAIT), -EAGAIN);
	// Held, so that the idle check after the resume leaves it up.
	pm_runtime_get_noresume(&f.child.dev);
	f.child.hold_suspend = false;
	complete(&f.child.release);
	wait_for_completion(&call.done);
	KT_EXPECT_EQ(call.result, -EAGAIN);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT_EQ(atomic_read(&f.child.resumes), 1);
	KT_EXPECT(!f.child.dev.power.deferred_resume);
	pm_runtime_put_noidle(&f.child.dev);
}

KTEST(pm_runtime, autosuspend_waits_for_the_delay)
{
	Family f;
	f.parent.dev.power.ignore_children = true;
	pm_runtime_get_noresume(&f.child.dev);
	pm_runtime_set_autosuspend_delay(&f.child.dev, 20);
	pm_runtime_use_autosuspend(&f.child.dev);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	pm_runtime_mark_last_busy(&f.child.dev);
	KT_EXPECT_EQ(pm_runtime_put_autosuspend(&f.child.dev), 0);
	// Either the timer is armed or, on a slow machine, the delay ran out
	// already; in both cases the suspend comes.
	ktest_wait_until([&] { return status_of(f.child) == RPM_SUSPENDED; });
	KT_EXPECT_EQ(atomic_read(&f.child.suspends), 1);
	KT_EXPECT_EQ(f.child.dev.power.timer_expires, 0UL);

	// A negative delay holds a usage reference and keeps the device up.
	pm_runtime_set_autosuspend_delay(&f.child.dev, -1);
	KT_EXPECT_EQ(atomic_read(&f.child.dev.power.usage_count), 1);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), -EAGAIN);
	// Back to a delay: the reference goes and the device may idle.
	pm_runtime_set_autosuspend_delay(&f.child.dev, 0);
	KT_EXPECT_EQ(atomic_read(&f.child.dev.power.usage_count), 0);
	ktest_wait_until([&] {
		flush_workqueue(pm_wq);
		return status_of(f.child) == RPM_SUSPENDED;
	});
	pm_runtime_dont_use_autosuspend(&f.child.dev);
	KT_EXPECT_EQ(pm_runtime_autosuspend_expiration(&f.child.dev), 0UL);
}

KTEST(pm_runtime, forbid_allow_disable_and_barrier)
{
	Family f;
	f.parent.dev.power.ignore_children = true;
	KT_ASSERT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	pm_runtime_forbid(&f.child.dev);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT_EQ(atomic_read(&f.child.dev.power.usage_count), 1);
	pm_runtime_forbid(&f.child.dev); // once only
	KT_EXPECT_EQ(atomic_read(&f.child.dev.power.usage_count), 1);
	pm_runtime_allow(&f.child.dev);
	KT_EXPECT_EQ(atomic_read(&f.child.dev.power.usage_count), 0);
	KT_EXPECT_EQ(status_of(f.child), RPM_SUSPENDED);

	// A queued resume is carried out by the barrier.
	KT_EXPECT_EQ(pm_request_resume(&f.child.dev), 0);
	KT_EXPECT_EQ(pm_runtime_barrier(&f.child.dev), 1);
	KT_EXPECT_EQ(status_of(f.child), RPM_ACTIVE);
	KT_EXPECT(!f.child.dev.power.request_pending);

	// Disables nest; enable undoes one each.
	pm_runtime_disable(&f.child.dev);
	pm_runtime_disable(&f.child.dev);
	KT_EXPECT_EQ(f.child.dev.power.disable_depth, 2u);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), -EACCES);
	pm_runtime_enable(&f.child.dev);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), -EACCES);
	pm_runtime_enable(&f.child.dev);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	// A status set by hand under an enabled, suspended parent that
	// minds its children is refused.
	// (The parent, ignoring its children until now, may be suspended
	// already.)
	f.parent.dev.power.ignore_children = false;
	int r = pm_runtime_suspend(&f.parent.dev);
	KT_ASSERT(r == 0 || r == 1);
	pm_runtime_disable(&f.child.dev);
	KT_EXPECT_EQ(pm_runtime_set_active(&f.child.dev), -EBUSY);
	pm_runtime_enable(&f.child.dev);
}

KTEST(pm_runtime, an_interrupt_safe_child_keeps_its_parent_up)
{
	Family f;
	KT_ASSERT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	flush_workqueue(pm_wq);
	KT_ASSERT_EQ(status_of(f.parent), RPM_SUSPENDED);
	pm_runtime_irq_safe(&f.child.dev);
	KT_EXPECT_EQ(status_of(f.parent), RPM_ACTIVE);
	KT_EXPECT_EQ(atomic_read(&f.parent.dev.power.usage_count), 1);
	KT_EXPECT_EQ(pm_runtime_resume(&f.child.dev), 0);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	flush_workqueue(pm_wq);
	KT_EXPECT_EQ(status_of(f.parent), RPM_ACTIVE);
	// Removal lets the parent go.
	pm_runtime_remove(&f.child.dev);
	f.child.dev.power.irq_safe = false;
	KT_EXPECT_EQ(atomic_read(&f.parent.dev.power.usage_count), 0);
	flush_workqueue(pm_wq);
	KT_EXPECT_EQ(status_of(f.parent), RPM_SUSPENDED);
}

namespace {
struct RpmSeen {
	struct device *dev;
	int suspends;
	int flags;
	int returns;
	int last_ret;
};
void on_rpm_suspend(void *data, struct device *dev, int flags)
{
	auto *seen = static_cast<RpmSeen *>(data);
	if (dev != seen->dev)
		return;
	seen->suspends++;
	seen->flags = flags;
}
void on_rpm_return(void *data, struct device *dev, unsigned long, int ret)
{
	auto *seen = static_cast<RpmSeen *>(data);
	if (dev != seen->dev)
		return;
	seen->returns++;
	seen->last_ret = ret;
}
} // namespace

KTEST(pm_runtime, requests_and_results_are_traced)
{
	Family f;
	RpmSeen seen{&f.child.dev, 0, 0, 0, 0};
	KT_ASSERT_EQ(trace_rpm_suspend.register_probe(on_rpm_suspend, &seen), 0);
	KT_ASSERT_EQ(trace_rpm_return_int.register_probe(on_rpm_return, &seen), 0);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), 0);
	KT_EXPECT_EQ(pm_runtime_suspend(&f.child.dev), 1);
	trace_rpm_return_int.unregister_probe(on_rpm_return, &seen);
	trace_rpm_suspend.unregister_probe(on_rpm_suspend, &seen);
	KT_EXPECT_EQ(seen.suspends, 2);
	KT_EXPECT_EQ(seen.flags, 0);
	KT_EXPECT_EQ(seen.returns, 2);
	KT_EXPECT_EQ(seen.last_ret, 1);
}
