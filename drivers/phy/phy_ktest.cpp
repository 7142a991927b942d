// The generic PHY framework with test PHYs: names and identifiers,
// lookup through consumer tables, counted init and power transitions
// (hooks only on the first and last call, failures leaving the counts and
// the run-time usage as they were), managed lookups, and the device-tree
// entry points that report -ENODEV.
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/phy.h>
#include <varno/pm_runtime.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

struct Hooks {
	int inits, exits, ons, offs;
	int init_result, exit_result, on_result, off_result;
} hooks;

int test_init(struct phy *) { return hooks.inits++, hooks.init_result; }
int test_exit(struct phy *) { return hooks.exits++, hooks.exit_result; }
int test_on(struct phy *) { return hooks.ons++, hooks.on_result; }
int test_off(struct phy *) { return hooks.offs++, hooks.off_result; }

const struct phy_ops test_ops = {test_init, test_exit, test_on, test_off, nullptr};
const struct phy_ops no_ops = {nullptr, nullptr, nullptr, nullptr, nullptr};

struct phy_consumer consumers[] = {{"ktest_phy_ctrl", "usb"}, {"ktest_phy_ctrl", "sata"}};
struct phy_init_data init_data = {2, consumers};

// A parent device (named like a controller) for a test's scope.
struct Root {
	struct device *dev;
	explicit Root(const char *name) : dev(root_device_register(name)) {}
	~Root()
	{
		if (!IS_ERR_OR_NULL(dev))
			root_device_unregister(dev);
	}
};

} // namespace

KTEST(phy, a_phy_is_named_after_its_parent_and_its_id_returns)
{
	Root usb0("usb0");
	KT_ASSERT(!IS_ERR(usb0.dev));
	KT_EXPECT_EQ(PTR_ERR(phy_create(nullptr, &test_ops, nullptr)), -EINVAL);
	struct phy *phy = phy_create(usb0.dev, &test_ops, nullptr);
	KT_ASSERT(!IS_ERR(phy));
	char expect[32];
	snprintf(expect, sizeof(expect), "phy-usb0.%d", phy->id);
	KT_EXPECT_STREQ(dev_name(&phy->dev), expect);
	const int id = phy->id;
	phy_destroy(phy);
	struct phy *again = phy_create(usb0.dev, &test_ops, nullptr);
	KT_ASSERT(!IS_ERR(again));
	KT_EXPECT_EQ(again->id, id);
	phy_destroy(again);
}

KTEST(phy, lookup_goes_through_the_consumer_tables)
{
	Root provider("ktest_phy_provider");
	Root ctrl("ktest_phy_ctrl");
	Root other("ktest_phy_other");
	KT_ASSERT(!IS_ERR(provider.dev) && !IS_ERR(ctrl.dev) && !IS_ERR(other.dev));
	struct phy *phy = phy_create(provider.dev, &test_ops, &init_data);
	KT_ASSERT(!IS_ERR(phy));

	struct phy *got = phy_get(ctrl.dev, "sata");
	KT_EXPECT(got == phy);
	phy_put(got);
	KT_EXPECT_EQ(PTR_ERR(phy_get(ctrl.dev, "pcie")), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(phy_get(other.dev, "usb")), -ENODEV);
	KT_EXPECT(phy_optional_get(ctrl.dev, "pcie") == nullptr);
	KT_EXPECT_EQ(PTR_ERR(phy_get(ctrl.dev, nullptr)), -EINVAL);
	phy_put(nullptr);
	phy_put(ERR_PTR<struct phy>(-ENODEV));

	// Managed lookups are put with the consumer's records.
	struct phy *managed = devm_phy_get(ctrl.dev, "usb");
	KT_ASSERT(managed == phy);
	KT_EXPECT_EQ(PTR_ERR(devm_phy_get(ctrl.dev, "pcie")), -ENODEV);
	KT_EXPECT(devm_phy_optional_get(ctrl.dev, "pcie") == nullptr);
	KT_EXPECT_EQ(devres_release_all(ctrl.dev), 1);
	phy_destroy(phy);
}

KTEST(phy, init_and_power_reach_the_driver_on_the_first_and_last_call)
{
	Root parent("ktest_phy_counts");
	KT_ASSERT(!IS_ERR(parent.dev));
	struct phy *phy = phy_create(parent.dev, &test_ops, nullptr);
	KT_ASSERT(!IS_ERR(phy));
	hooks = {};
	KT_EXPECT_EQ(phy_init(phy), 0);
	KT_EXPECT_EQ(phy_init(phy), 0);
	KT_EXPECT_EQ(phy_exit(phy), 0);
	KT_EXPECT_EQ(hooks.inits, 1);
	KT_EXPECT_EQ(hooks.exits, 0);
	KT_EXPECT_EQ(phy_exit(phy), 0);
	KT_EXPECT_EQ(hooks.exits, 1);
	KT_EXPECT_EQ(phy->init_count, 0);

	KT_EXPECT_EQ(phy_power_on(phy), 0);
	KT_EXPECT_EQ(phy_power_on(phy), 0);
	KT_EXPECT_EQ(phy_power_off(phy), 0);
	KT_EXPECT_EQ(hooks.offs, 0);
	KT_EXPECT_EQ(phy_power_off(phy), 0);
	KT_EXPECT_EQ(hooks.ons, 1);
	KT_EXPECT_EQ(hooks.offs, 1);

	// A hook's non-negative result is the caller's.
	hooks.init_result = 1;
	KT_EXPECT_EQ(phy_init(phy), 1);
	KT_EXPECT_EQ(phy_init(phy), 0);
	hooks.exit_result = 2;
	KT_EXPECT_EQ(phy_exit(phy), 0);
	KT_EXPECT_EQ(phy_exit(phy), 2);
	KT_EXPECT_EQ(phy->init_count, 0);
	hooks.exit_result = 0;

	// Failing hooks leave the counts as they were.
	hooks.init_result = -EIO;
	KT_EXPECT_EQ(phy_init(phy), -EIO);
	KT_EXPECT_EQ(phy->init_count, 0);
	hooks.on_result = -ETIMEDOUT;
	KT_EXPECT_EQ(phy_power_on(phy), -ETIMEDOUT);
	KT_EXPECT_EQ(phy->power_count, 0);
	hooks.on_result = 0;
	KT_EXPECT_EQ(phy_power_on(phy), 0);
	hooks.off_result = -EBUSY;
	KT_EXPECT_EQ(phy_power_off(phy), -EBUSY);
	KT_EXPECT_EQ(phy->power_count, 1);
	hooks.off_result = 0;
	KT_EXPECT_EQ(phy_power_off(phy), 0);

	// A null PHY succeeds without action, and hooks may be absent.
	KT_EXPECT_EQ(phy_init(nullptr), 0);
	KT_EXPECT_EQ(phy_power_on(nullptr), 0);
	struct phy *bare = phy_create(parent.dev, &no_ops, nullptr);
	KT_ASSERT(!IS_ERR(bare));
	KT_EXPECT_EQ(phy_init(bare), 0);
	KT_EXPECT_EQ(phy_exit(bare), 0);
	KT_EXPECT_EQ(phy_pm_runtime_get_sync(bare), -ENOTSUPP);
	phy_destroy(bare);
	phy_destroy(phy);
}

KTEST(phy, a_failed_power_on_gives_back_its_runtime_reference)
{
	Root parent("ktest_phy_rpm");
	KT_ASSERT(!IS_ERR(parent.dev));
	pm_runtime_no_callbacks(parent.dev);
	KT_ASSERT_EQ(pm_runtime_set_active(parent.dev), 0);
	pm_runtime_enable(parent.dev);
	struct phy *phy = phy_create(parent.dev, &test_ops, nullptr);
	KT_ASSERT(!IS_ERR(phy));
	KT_EXPECT(pm_runtime_enabled(&phy->dev));
	hooks = {};
	const int usage = atomic_read(&phy->dev.power.usage_count);
	hooks.on_result = -EIO;
	KT_EXPECT_EQ(phy_power_on(phy), -EIO);
	KT_EXPECT_EQ(atomic_read(&phy->dev.power.usage_count), usage);
	hooks.on_result = 0;
	KT_ASSERT_EQ(phy_power_on(phy), 0);
	KT_EXPECT_EQ(atomic_read(&phy->dev.power.usage_count), usage + 1);
	KT_EXPECT_EQ(phy_power_off(phy), 0);
	KT_EXPECT_EQ(atomic_read(&phy->dev.power.usage_count), usage);
	KT_EXPECT_EQ(phy_init(phy), 0);
	KT_EXPECT_EQ(atomic_read(&phy->dev.power.usage_count), usage);
	KT_EXPECT_EQ(phy_exit(phy), 0);
	phy_destroy(phy);
	pm_runtime_disable(parent.dev);
}

KTEST(phy, device_tree_entry_points_report_no_device)
{
	Root parent("ktest_phy_of");
	KT_ASSERT(!IS_ERR(parent.dev));
	KT_EXPECT_EQ(PTR_ERR(of_phy_get(parent.dev, "usb")), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(devm_of_phy_get(parent.dev, "usb")), -ENODEV);
	KT_EXPECT_EQ(PTR_ERR(of_phy_simple_xlate(parent.dev, nullptr)), -ENODEV);
	struct phy_provider *provider = __of_phy_provider_register(parent.dev, nullptr, of_phy_simple_xlate);
	KT_ASSERT(!IS_ERR(provider));
	KT_EXPECT(provider->dev == parent.dev);
	of_phy_provider_unregister(provider);
	of_phy_provider_unregister(ERR_PTR<struct phy_provider>(-ENOMEM));
	struct phy_provider *managed = __devm_of_phy_provider_register(parent.dev, nullptr, of_phy_simple_xlate);
	KT_ASSERT(!IS_ERR(managed));
	devm_of_phy_provider_unregister(parent.dev, managed);
	// The record went without its release: the provider is still ours.
	KT_EXPECT_EQ(devres_release_all(parent.dev), 0);
	of_phy_provider_unregister(managed);
}
