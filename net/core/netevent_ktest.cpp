// The device core's small registries: the two event chains deliver to
// what is registered and stop after removal, the interface-list registry
// refuses a family past the last one, hardware addresses print as sysfs
// shows them, and the start-up probe walk remembers failed autoprobes.
#include <varno/dcbevent.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/netdevice.h>
#include <varno/netevent.h>
#include <varno/notifier.h>
#include <varno/string.h>

namespace {

struct Seen {
	struct notifier_block nb;
	unsigned long event;
	void *data;
	int calls;
};

Seen seen;

int note_event(struct notifier_block *, unsigned long event, void *data)
{
	seen.event = event;
	seen.data = data;
	seen.calls++;
	return NOTIFY_OK;
}

struct ChainCase {
	const char *name;
	int (*reg)(struct notifier_block *);
	int (*unreg)(struct notifier_block *);
	int (*call)(unsigned long, void *);
};

int list_nothing(struct net_device *, char __user *, int) { return 0; }

int probe_calls;
struct net_device *failing_probe(int)
{
	probe_calls++;
	return static_cast<struct net_device *>(ERR_PTR(-EIO));
}

} // namespace

KTEST(netevent, both_chains_deliver_to_registered_blocks_until_removed)
{
	const ChainCase chains[] = {
		{"netevent", register_netevent_notifier, unregister_netevent_notifier, call_netevent_notifiers},
		{"dcbevent", register_dcbevent_notifier, unregister_dcbevent_notifier, call_dcbevent_notifiers},
	};
	int token = 0;
	for (const ChainCase &c : chains) {
		seen = {};
		seen.nb.notifier_call = note_event;
		KT_ASSERT_EQ(c.reg(&seen.nb), 0);
		KT_EXPECT_EQ(c.call(7, &token) & NOTIFY_OK, NOTIFY_OK);
		KT_EXPECT_EQ(seen.calls, 1);
		KT_EXPECT_EQ(seen.event, 7ul);
		KT_EXPECT(seen.data == &token);
		KT_EXPECT_EQ(c.unreg(&seen.nb), 0);
		c.call(8, &token);
		KT_EXPECT_EQ(seen.calls, 1);
		KT_EXPECT_EQ(c.unreg(&seen.nb), -ENOENT);
	}
}

KTEST(netevent, gifconf_registry_takes_families_0_to_40_only)
{
	KT_EXPECT_EQ(register_gifconf(41, list_nothing), -EINVAL);
	KT_EXPECT_EQ(register_gifconf(0xffffffffu, list_nothing), -EINVAL);
	KT_EXPECT_EQ(register_gifconf(40, list_nothing), 0);
	KT_EXPECT_EQ(register_gifconf(40, nullptr), 0);
}

KTEST(netevent, hardware_address_prints_as_colon_separated_hex)
{
	char buf[64];
	const unsigned char mac[] = {0x02, 0x00, 0xab, 0x0c, 0xfe, 0x01};
	KT_EXPECT_EQ(sysfs_format_mac(buf, mac, 6), 18);
	KT_EXPECT(!strcmp(buf, "02:00:ab:0c:fe:01\n"));
	KT_EXPECT_EQ(sysfs_format_mac(buf, mac, 1), 3);
	KT_EXPECT(!strcmp(buf, "02\n"));
}

KTEST(netevent, probe_walk_skips_a_probe_that_failed_an_autoprobe)
{
	struct devprobe2 table[] = {{failing_probe, 0}, {nullptr, 0}};
	probe_calls = 0;
	KT_EXPECT_EQ(probe_list2(0, table, 1), -ENODEV);
	KT_EXPECT_EQ(table[0].status, -EIO);
	KT_EXPECT_EQ(probe_list2(1, table, 1), -ENODEV);
	KT_EXPECT_EQ(probe_calls, 1);
	// A unit with a set address is probed whatever happened before.
	KT_EXPECT_EQ(probe_list2(2, table, 0), -ENODEV);
	KT_EXPECT_EQ(probe_calls, 2);
}
