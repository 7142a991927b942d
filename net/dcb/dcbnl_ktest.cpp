// The application-priority table seen from inside: CEE-style set and
// clear, IEEE-style entries per priority, and the events each change
// raises on the DCB event chain.
#include <varno/dcbevent.h>
#include <varno/dcbnl.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>

namespace {

// A device of the test's own, never registered: only its index is read.
constexpr int test_ifindex = 0x7d3b0001;

int app_events; // of the test's device, counted on the atomic chain

int count_app_event(struct notifier_block *, unsigned long event, void *data)
{
	const auto *app = static_cast<const struct dcb_app_type *>(data);
	if (event == DCB_APP_EVENT && app->ifindex == test_ifindex)
		__atomic_add_fetch(&app_events, 1, __ATOMIC_RELAXED);
	return NOTIFY_DONE;
}

struct notifier_block app_listener = {.notifier_call = count_app_event};

} // namespace

KTEST(dcbnl, application_table_entries_are_set_cleared_and_announced)
{
	struct net_device *dev = alloc_netdev(0, "ktdcb%d", ktest_netdev::test_dev_setup);
	KT_ASSERT(dev);
	dev->ifindex = test_ifindex;
	app_events = 0;
	KT_ASSERT_EQ(register_dcbevent_notifier(&app_listener), 0);

	struct dcb_app app = {1, 3, 4420};
	KT_EXPECT_EQ(dcb_setapp(dev, &app), 0);
	struct dcb_app query = {1, 0, 4420};
	KT_EXPECT_EQ(dcb_getapp(dev, &query), 3);
	app.priority = 0;
	KT_EXPECT_EQ(dcb_setapp(dev, &app), 0);
	KT_EXPECT_EQ(dcb_getapp(dev, &query), 0);
	// Clearing what is not there changes nothing but is still announced.
	KT_EXPECT_EQ(dcb_setapp(dev, &app), 0);
	KT_EXPECT_EQ(__atomic_load_n(&app_events, __ATOMIC_RELAXED), 3);

	struct dcb_app ieee = {2, 4, 4420};
	KT_EXPECT_EQ(dcb_ieee_setapp(dev, &ieee), 0);
	KT_EXPECT_EQ(dcb_ieee_setapp(dev, &ieee), -EEXIST);
	ieee.priority = 6;
	KT_EXPECT_EQ(dcb_ieee_setapp(dev, &ieee), 0);
	// New entries go first: the mask shows the one added last.
	struct dcb_app mask_query = {2, 0, 4420};
	KT_EXPECT_EQ(dcb_ieee_getapp_mask(dev, &mask_query), 1u << 6);
	KT_EXPECT_EQ(dcb_ieee_delapp(dev, &ieee), 0);
	KT_EXPECT_EQ(dcb_ieee_delapp(dev, &ieee), -ENOENT);
	KT_EXPECT_EQ(dcb_ieee_getapp_mask(dev, &mask_query), 1u << 4);
	ieee.priority = 4;
	KT_EXPECT_EQ(dcb_ieee_delapp(dev, &ieee), 0);
	KT_EXPECT_EQ(dcb_ieee_getapp_mask(dev, &mask_query), 0u);
	KT_EXPECT_EQ(__atomic_load_n(&app_events, __ATOMIC_RELAXED), 7);

	// A priority past the mask's eight bits, as a request may carry,
	// has no bit of its own.
	const u8 past_the_mask[] = {8, 31, 32, 255};
	for (u8 prio : past_the_mask) {
		struct dcb_app wide = {2, prio, 4421};
		KT_EXPECT_EQ(dcb_ieee_setapp(dev, &wide), 0);
		struct dcb_app wide_query = {2, 0, 4421};
		KT_EXPECT_EQ(dcb_ieee_getapp_mask(dev, &wide_query), 0u);
		KT_EXPECT_EQ(dcb_ieee_delapp(dev, &wide), 0);
	}

	KT_EXPECT_EQ(unregister_dcbevent_notifier(&app_listener), 0);
	free_netdev(dev);
}
