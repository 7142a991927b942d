// Per-device constraints on devices of the test's own: aggregates and the
// notifiers that hear them, flag queries, the user requests, ancestors,
// the latency tolerance callback, misuse, and what removal leaves.
#include "pm_device_ktest.h"

#include <varno/device.h>
#include <varno/err.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/string.h>

namespace {

// Counts a chain's calls and keeps the last value it was told.
struct ChainRecord {
	struct notifier_block nb;
	int calls;
	long last;
};

int record_value(struct notifier_block *nb, unsigned long value, void *)
{
	auto *r = container_of(nb, ChainRecord, nb);
	r->calls++;
	r->last = static_cast<long>(value);
	return NOTIFY_OK;
}

using namespace pm_ktest;

// A device set up as the device model leaves it; registered when asked.
struct TestDevice {
	struct device dev;
	bool added = false;
	explicit TestDevice(const char *name, struct device *parent = nullptr, bool add = false)
	{
		init_device(&dev, name);
		dev.parent = parent;
		if (add)
			added = device_add(&dev) == 0;
	}
	~TestDevice()
	{
		if (added)
			device_del(&dev);
		else
			dev_pm_qos_constraints_destroy(&dev);
		put_device(&dev);
	}
	TestDevice(const TestDevice &) = delete;
	TestDevice &operator=(const TestDevice &) = delete;
};

} // namespace

KTEST(dev_pm_qos, the_smallest_resume_latency_wins_and_notifiers_hear_changes)
{
	TestDevice t("qos-latency");
	ChainRecord global = {}, own = {};
	global.nb.notifier_call = record_value;
	own.nb.notifier_call = record_value;
	KT_ASSERT_EQ(dev_pm_qos_add_global_notifier(&global.nb), 0);
	KT_ASSERT_EQ(dev_pm_qos_add_notifier(&t.dev, &own.nb), 0);

	struct dev_pm_qos_request a = {}, b = {};
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 0);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &a, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &b, DEV_PM_QOS_RESUME_LATENCY, 50), 1);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 50);
	KT_EXPECT_EQ(global.last, 50);
	KT_EXPECT_EQ(own.last, 50);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&b), 1);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 100);
	KT_EXPECT_EQ(global.last, 100);
	KT_EXPECT_EQ(own.last, 100);
	KT_EXPECT(b.dev == nullptr);

	// The same value again reaches nobody.
	const int global_calls = global.calls, own_calls = own.calls;
	KT_EXPECT_EQ(dev_pm_qos_update_request(&a, 100), 0);
	KT_EXPECT_EQ(global.calls, global_calls);
	KT_EXPECT_EQ(own.calls, own_calls);
	KT_EXPECT_EQ(dev_pm_qos_update_request(&a, 70), 1);
	KT_EXPECT_EQ(global.last, 70);

	KT_EXPECT_EQ(dev_pm_qos_remove_request(&a), 1);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 0);
	KT_EXPECT_EQ(dev_pm_qos_remove_notifier(&t.dev, &own.nb), 0);
	KT_EXPECT_EQ(dev_pm_qos_remove_global_notifier(&global.nb), 0);
}

KTEST(dev_pm_qos, a_negative_resume_latency_forbids_runtime_suspend)
{
	TestDevice t("qos-no-suspend");
	// No callbacks: the rules alone decide.
	t.dev.power.no_callbacks = true;
	pm_runtime_set_active(&t.dev);
	pm_runtime_enable(&t.dev);
	struct dev_pm_qos_request req = {};
	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &req, DEV_PM_QOS_RESUME_LATENCY, -5), 1);
	KT_EXPECT_EQ(pm_runtime_suspend(&t.dev), -EPERM);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
	KT_EXPECT_EQ(pm_runtime_suspend(&t.dev), 0);
	pm_runtime_disable(&t.dev);
}

KTEST(dev_pm_qos, flag_queries_answer_none_some_or_all)
{
	TestDevice t("qos-flags");
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_UNDEFINED);
	struct dev_pm_qos_request one = {}, two = {};
	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &one, DEV_PM_QOS_FLAGS, DEVQOS_FLAG_NO_POWER_OFF), 1);
	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &two, DEV_PM_QOS_FLAGS, DEVQOS_FLAG_REMOTE_WAKEUP), 1);
	KT_EXPECT_EQ(__dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_ALL);
	KT_EXPECT_EQ(__dev_pm_qos_flags(&t.dev, 0x1), PM_QOS_FLAGS_ALL);
	KT_EXPECT_EQ(dev_pm_qos_update_request(&two, DEVQOS_FLAG_REMOTE_WAKEUP), 0);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&two), 1);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_SOME);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x2), PM_QOS_FLAGS_NONE);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&one), 1);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_UNDEFINED);
}

KTEST(dev_pm_qos, misuse_is_refused_with_einval)
{
	TestDevice t("qos-misuse");
	struct dev_pm_qos_request req = {};
	KT_EXPECT_EQ(dev_pm_qos_add_request(nullptr, &req, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, nullptr, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_update_request(nullptr, 1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(nullptr), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_update_request(&req, 1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&req), -EINVAL);
	// Tolerance needs the device's callback.
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &req, DEV_PM_QOS_LATENCY_TOLERANCE, 1), -EINVAL);
	KT_EXPECT(req.dev == nullptr);
	// An unknown kind is refused and leaves the aggregates alone.
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &req, static_cast<enum dev_pm_qos_req_type>(9), 1), -EINVAL);
	KT_EXPECT(req.dev == nullptr);

	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 30), 1);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 3), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 30);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
}

KTEST(dev_pm_qos, ancestor_requests_go_to_the_nearest_suitable_ancestor)
{
	TestDevice top("qos-top");
	TestDevice middle("qos-middle", &top.dev);
	TestDevice leaf("qos-leaf", &middle.dev);

	struct dev_pm_qos_request req = {};
	KT_EXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 10), -ENODEV);
	KT_EXPECT(req.dev == nullptr);
	KT_EXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf.dev, &req, DEV_PM_QOS_FLAGS, 1), -ENODEV);
	KT_EXPECT(req.dev == nullptr);

	top.dev.power.ignore_children = true;
	KT_EXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 10), 1);
	KT_EXPECT(req.dev == &top.dev);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&top.dev), 10);
	// An active request stays where it is when a second add fails.
	KT_EXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 5), -EINVAL);
	KT_EXPECT(req.dev == &top.dev);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
	top.dev.power.ignore_children = false;

	middle.dev.power.set_latency_tolerance = record_tolerance;
	tolerance_calls = 0;
	KT_EXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf.dev, &req, DEV_PM_QOS_LATENCY_TOLERANCE, 25), 1);
	KT_EXPECT(req.dev == &middle.dev);
	KT_EXPECT_EQ(tolerance_calls, 1);
	KT_EXPECT_EQ(tolerance_told, 25);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
	KT_EXPECT_EQ(tolerance_told, -1);
}

KTEST(dev_pm_qos, the_user_latency_tolerance_comes_and_goes)
{
	TestDevice t("qos-tolerance");
	t.dev.power.set_latency_tolerance = record_tolerance;
	tolerance_calls = 0;
	KT_EXPECT_EQ(dev_pm_qos_get_user_latency_tolerance(&t.dev), -1);
	KT_EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(&t.dev, -1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(&t.dev, 30), 1);
	KT_EXPECT_EQ(tolerance_told, 30);
	KT_EXPECT_EQ(dev_pm_qos_get_user_latency_tolerance(&t.dev), 30);
	KT_EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(&t.dev, 40), 1);
	KT_EXPECT_EQ(tolerance_told, 40);
	KT_EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(&t.dev, -1), 0);
	KT_EXPECT_EQ(tolerance_told, -1);
	KT_EXPECT_EQ(dev_pm_qos_get_user_latency_tolerance(&t.dev), -1);
	KT_EXPECT_EQ(tolerance_calls, 3);
	// Left in place, removal frees it.
	KT_EXPECT_EQ(dev_pm_qos_update_user_latency_tolerance(&t.dev, 15), 1);
}

KTEST(dev_pm_qos, exposed_user_requests_are_kept_once)
{
	TestDevice unregistered("qos-unregistered");
	KT_EXPECT_EQ(dev_pm_qos_expose_latency_limit(&unregistered.dev, 10), -EINVAL);

	TestDevice t("qos-exposed", nullptr, true);
	KT_ASSERT(t.added);
	KT_EXPECT_EQ(dev_pm_qos_expose_latency_limit(&t.dev, -1), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_expose_latency_limit(&t.dev, 80), 0);
	KT_EXPECT_EQ(dev_pm_qos_expose_latency_limit(&t.dev, 20), -EEXIST);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 80);
	dev_pm_qos_hide_latency_limit(&t.dev);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 0);
	dev_pm_qos_hide_latency_limit(&t.dev);

	KT_EXPECT_EQ(dev_pm_qos_update_flags(&t.dev, DEVQOS_FLAG_REMOTE_WAKEUP, true), -EINVAL);
	KT_EXPECT_EQ(dev_pm_qos_expose_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF), 0);
	KT_EXPECT_EQ(dev_pm_qos_expose_flags(&t.dev, 0), -EEXIST);
	KT_EXPECT_EQ(dev_pm_qos_update_flags(&t.dev, DEVQOS_FLAG_REMOTE_WAKEUP, true), 1);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_ALL);
	KT_EXPECT_EQ(dev_pm_qos_update_flags(&t.dev, DEVQOS_FLAG_NO_POWER_OFF, false), 1);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_SOME);
	dev_pm_qos_hide_flags(&t.dev);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x3), PM_QOS_FLAGS_UNDEFINED);
	// Exposed again and left: removal drops it.
	KT_EXPECT_EQ(dev_pm_qos_expose_latency_limit(&t.dev, 5), 0);
}

KTEST(dev_pm_qos, a_removed_device_takes_no_requests)
{
	TestDevice t("qos-removed", nullptr, true);
	KT_ASSERT(t.added);
	ChainRecord own = {};
	own.nb.notifier_call = record_value;
	struct dev_pm_qos_request held = {}, flags = {}, late = {};
	KT_ASSERT_EQ(dev_pm_qos_add_notifier(&t.dev, &own.nb), 0);
	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &held, DEV_PM_QOS_RESUME_LATENCY, 60), 1);
	KT_ASSERT_EQ(dev_pm_qos_add_request(&t.dev, &flags, DEV_PM_QOS_FLAGS, 0x1), 1);

	device_del(&t.dev);
	t.added = false;
	KT_EXPECT(IS_ERR(t.dev.power.qos));
	// What the driver held is inactive now; the chain heard the last change.
	KT_EXPECT(held.dev == nullptr);
	KT_EXPECT(flags.dev == nullptr);
	KT_EXPECT_EQ(own.last, 0);
	KT_EXPECT_EQ(dev_pm_qos_read_value(&t.dev), 0);
	KT_EXPECT_EQ(dev_pm_qos_flags(&t.dev, 0x1), PM_QOS_FLAGS_UNDEFINED);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&t.dev, &late, DEV_PM_QOS_RESUME_LATENCY, 1), -ENODEV);
	KT_EXPECT(late.dev == nullptr);
	KT_EXPECT_EQ(dev_pm_qos_add_notifier(&t.dev, &own.nb), -ENODEV);
	KT_EXPECT_EQ(dev_pm_qos_remove_notifier(&t.dev, &own.nb), 0);
	KT_EXPECT_EQ(dev_pm_qos_remove_request(&held), -EINVAL);

	// A device never given a constraint is closed as well.
	TestDevice unused("qos-unused");
	dev_pm_qos_constraints_destroy(&unused.dev);
	KT_EXPECT_EQ(dev_pm_qos_add_request(&unused.dev, &late, DEV_PM_QOS_FLAGS, 1), -ENODEV);
}
