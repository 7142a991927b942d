// The neighbour core on a table and a device of the test's own: creation,
// lookup and hash growth; the entry thresholds with forced collection;
// neigh_update's refusals; the resolution queue's byte limit and the
// error report of a failed resolution; a device flush leaving referenced
// entries harmless; a refused address change keeping the router flag;
// delayed proxy packets giving back their device reference; the driver's
// entry hooks and private bytes; a resumed table dump. And destination entries: one still referenced when its
// device goes down discards, and follows loopback when the device goes.
#include <varno/completion.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/jiffies.h>
#include <varno/percpu.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "rtnetlink_internal.h"

namespace {

struct Counters {
	int solicits;
	int error_reports;
};
Counters counters;

void test_solicit(struct neighbour *, struct sk_buff *) { counters.solicits++; }
void test_error_report(struct neighbour *, struct sk_buff *skb)
{
	counters.error_reports++;
	kfree_skb(skb);
}

const struct neigh_ops test_neigh_ops = {
	.family = 250,
	.solicit = test_solicit,
	.error_report = test_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

u32 test_hash(const void *pkey, const struct net_device *dev, u32 *rnd)
{
	u32 key;
	memcpy(&key, pkey, sizeof(key));
	return (key ^ static_cast<u32>(reinterpret_cast<unsigned long>(dev))) * rnd[0];
}

int test_constructor(struct neighbour *n)
{
	n->ops = &test_neigh_ops;
	n->output = n->ops->output;
	return 0;
}

struct neigh_table test_tbl;

// A fresh table with the ARP defaults and the given largest entry count.
void setup_table(int thresh3)
{
	memset(&test_tbl, 0, sizeof(test_tbl));
	test_tbl.family = 250;
	test_tbl.key_len = 4;
	test_tbl.hash = test_hash;
	test_tbl.constructor = test_constructor;
	test_tbl.id = "ktest_cache";
	struct neigh_parms &p = test_tbl.parms;
	p.tbl = &test_tbl;
	neigh_var_init(&p, NEIGH_VAR_MCAST_PROBES, 3);
	neigh_var_init(&p, NEIGH_VAR_UCAST_PROBES, 3);
	neigh_var_init(&p, NEIGH_VAR_RETRANS_TIME, HZ);
	neigh_var_init(&p, NEIGH_VAR_BASE_REACHABLE_TIME, 30 * HZ);
	neigh_var_init(&p, NEIGH_VAR_DELAY_PROBE_TIME, 5 * HZ);
	neigh_var_init(&p, NEIGH_VAR_GC_STALETIME, 60 * HZ);
	neigh_var_init(&p, NEIGH_VAR_QUEUE_LEN_BYTES, 65536);
	neigh_var_init(&p, NEIGH_VAR_PROXY_QLEN, 64);
	test_tbl.gc_interval = 30 * HZ;
	test_tbl.gc_thresh1 = 128;
	test_tbl.gc_thresh2 = thresh3;
	test_tbl.gc_thresh3 = thresh3;
	counters = {};
	neigh_table_init(&test_tbl);
	// Every creation past thresh2 collects, whatever the last run.
	test_tbl.last_flush = jiffies - 10 * HZ;
}

using ktest_netdev::test_dev_setup;

struct net_device *new_device(void (*setup)(struct net_device *) = test_dev_setup)
{
	struct net_device *dev = alloc_netdev(0, "nbt%d", setup);
	if (!dev)
		return nullptr;
	const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x51};
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

using ktest_netdev::remove_device;

u32 key_of(int i) { return 0x0a000000u + static_cast<u32>(i); }

unsigned long unres_discards()
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu_ptr(test_tbl.stats, cpu)->unres_discards;
	return sum;
}

} // namespace

KTEST(neighbour, creation_finds_existing_entries_and_the_ninth_doubles_the_hash)
{
	setup_table(1024);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	struct neighbour *n[9];
	for (int i = 0; i < 9; i++) {
		const u32 key = key_of(i);
		n[i] = __neigh_create(&test_tbl, &key, dev, true);
		KT_ASSERT(!IS_ERR(n[i]));
	}
	KT_EXPECT_EQ(test_tbl.nht->hash_shift, 4u);
	for (int i = 0; i < 9; i++) {
		const u32 key = key_of(i);
		struct neighbour *found = neigh_lookup(&test_tbl, &key, dev);
		KT_EXPECT(found == n[i]);
		if (found)
			neigh_release(found);
		// Creating an existing key gives the entry already there.
		struct neighbour *again = __neigh_create(&test_tbl, &key, dev, true);
		KT_EXPECT(again == n[i]);
		if (!IS_ERR(again))
			neigh_release(again);
	}
	const u32 missing = key_of(99);
	KT_EXPECT(neigh_lookup(&test_tbl, &missing, dev) == nullptr);
	for (struct neighbour *e : n)
		neigh_release(e);
	neigh_ifdown(&test_tbl, dev);
	KT_EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

KTEST(neighbour, full_table_collects_unreferenced_entries_and_refuses_when_all_are_held)
{
	setup_table(4);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	struct neighbour *held[4];
	for (int i = 0; i < 4; i++) {
		const u32 key = key_of(i);
		held[i] = __neigh_create(&test_tbl, &key, dev, true);
		KT_ASSERT(!IS_ERR(held[i]));
	}
	// Every entry is referenced elsewhere: nothing to collect.
	const u32 fifth = key_of(4);
	struct neighbour *n = __neigh_create(&test_tbl, &fifth, dev, true);
	KT_EXPECT(IS_ERR(n) && PTR_ERR(n) == -ENOBUFS);
	// A permanent entry is never collected, even unreferenced.
	KT_EXPECT_EQ(neigh_update(held[0], dev->broadcast, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN), 0);
	neigh_release(held[0]);
	n = __neigh_create(&test_tbl, &fifth, dev, true);
	KT_EXPECT(IS_ERR(n));
	// An unreferenced ordinary entry makes room.
	neigh_release(held[1]);
	n = __neigh_create(&test_tbl, &fifth, dev, true);
	KT_ASSERT(!IS_ERR(n));
	const u32 gone = key_of(1);
	KT_EXPECT(neigh_lookup(&test_tbl, &gone, dev) == nullptr);
	neigh_release(n);
	neigh_release(held[2]);
	neigh_release(held[3]);
	neigh_ifdown(&test_tbl, dev);
	KT_EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

KTEST(neighbour, update_keeps_administrative_states_and_weak_override_only_marks_stale)
{
	setup_table(1024);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	const u32 key = key_of(1);
	struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
	KT_ASSERT(!IS_ERR(n));
	const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 0xa};
	const u8 b[ETH_ALEN] = {2, 0, 0, 0, 0, 0xb};

	// No address for an entry that has none.
	KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, 0), -EINVAL);
	KT_EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, 0), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	// A different address with weak override on a reachable entry: the
	// address stays, the entry becomes stale.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT(memcmp(n->ha, a, ETH_ALEN) == 0);
	// On a stale entry it changes nothing.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT(memcmp(n->ha, a, ETH_ALEN) == 0);
	// Override takes the new address.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT(memcmp(n->ha, b, ETH_ALEN) == 0);
	// Only an administrative change touches a permanent entry.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
	KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_FAILED);

	neigh_release(n);
	neigh_ifdown(&test_tbl, dev);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

KTEST(neighbour, queue_keeps_the_newest_bytes_and_failure_reports_each_packet)
{
	setup_table(1024);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	const u32 key = key_of(2);
	struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
	KT_ASSERT(!IS_ERR(n));
	// A limit below one packet's size still keeps that one packet.
	neigh_var_set(&test_tbl.parms, NEIGH_VAR_QUEUE_LEN_BYTES, 1);

	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_ASSERT(skb);
		skb->dev = dev;
		KT_EXPECT_EQ(neigh_event_send(n, skb), 1);
	}
	KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
	KT_EXPECT(counters.solicits >= 1);
	KT_EXPECT_EQ(unres_discards(), 2ul);

	// The administrative failure of a resolving entry reports what waited.
	KT_EXPECT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(counters.error_reports, 1);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
	KT_EXPECT_EQ(n->arp_queue_len_bytes, 0u);

	neigh_release(n);
	neigh_ifdown(&test_tbl, dev);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

KTEST(neighbour, device_flush_leaves_held_entries_harmless)
{
	setup_table(1024);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	const u32 k1 = key_of(1), k2 = key_of(2);
	struct neighbour *valid = __neigh_create(&test_tbl, &k1, dev, true);
	struct neighbour *none = __neigh_create(&test_tbl, &k2, dev, true);
	KT_ASSERT(!IS_ERR(valid) && !IS_ERR(none));
	KT_EXPECT_EQ(neigh_update(valid, dev->broadcast, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), 0);

	neigh_changeaddr(&test_tbl, dev);
	KT_EXPECT(neigh_lookup(&test_tbl, &k1, dev) == nullptr);
	KT_EXPECT(neigh_lookup(&test_tbl, &k2, dev) == nullptr);
	KT_EXPECT(valid->dead == 1);
	KT_EXPECT(valid->nud_state == NUD_NOARP);
	KT_EXPECT(none->nud_state == NUD_NONE);
	KT_EXPECT(valid->output == neigh_blackhole);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(valid->output(valid, skb), -ENETDOWN);

	neigh_release(valid);
	neigh_release(none);
	KT_EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

KTEST(neighbour, refused_address_change_keeps_the_router_flag)
{
	setup_table(1024);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	const u32 key = key_of(3);
	struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
	KT_ASSERT(!IS_ERR(n));
	const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 0xa};
	const u8 b[ETH_ALEN] = {2, 0, 0, 0, 0, 0xb};
	constexpr u32 as_router = NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER;

	KT_ASSERT_EQ(neigh_update(n, a, NUD_REACHABLE, 0), 0);
	KT_ASSERT_EQ(n->flags & NTF_ROUTER, 0);
	// The weak form: the entry turns stale, but the answer that claimed
	// a router was not believed.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE | as_router), 0);
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT_EQ(n->flags & NTF_ROUTER, 0);
	// The plain refusal leaves it too.
	KT_EXPECT_EQ(neigh_update(n, b, NUD_REACHABLE, as_router), 0);
	KT_EXPECT_EQ(n->flags & NTF_ROUTER, 0);
	// An accepted answer sets it, and clears it again.
	KT_EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, as_router), 0);
	KT_EXPECT_EQ(n->flags & NTF_ROUTER, NTF_ROUTER);
	KT_EXPECT_EQ(neigh_update(n, a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER), 0);
	KT_EXPECT_EQ(n->flags & NTF_ROUTER, 0);

	neigh_release(n);
	neigh_ifdown(&test_tbl, dev);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

// A delayed proxy packet holds a reference on its device; dropping the
// queue, by a device flush or by taking the table down, must give it back
// or the device can never be unregistered.
KTEST(neighbour, dropped_proxy_packets_give_back_their_device_reference)
{
	constexpr bool flush_by_table_clear[] = {false, true};
	for (const bool clear_table : flush_by_table_clear) {
		setup_table(1024);
		// Long enough that the proxy timer does not run first.
		neigh_var_set(&test_tbl.parms, NEIGH_VAR_PROXY_DELAY, 600 * HZ);
		struct net_device *dev = new_device();
		KT_ASSERT(dev);
		const int before = netdev_refcnt_read(dev);
		for (int i = 0; i < 2; i++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			KT_ASSERT(skb);
			skb->dev = dev;
			pneigh_enqueue(&test_tbl, &test_tbl.parms, skb);
		}
		KT_EXPECT_EQ(skb_queue_len(&test_tbl.proxy_queue), 2u);
		KT_EXPECT_EQ(netdev_refcnt_read(dev), before + 2);
		if (!clear_table)
			neigh_ifdown(&test_tbl, dev);
		neigh_table_clear(&test_tbl);
		KT_EXPECT_EQ(skb_queue_len(&test_tbl.proxy_queue), 0u);
		const int leaked = netdev_refcnt_read(dev) - before;
		KT_EXPECT_EQ(leaked, 0);
		// Give back what leaked, so that a failure is reported rather
		// than the unregistration waiting forever.
		for (int i = 0; i < leaked; i++)
			dev_put(dev);
		remove_device(dev);
	}
}

namespace {

// A driver that keeps a marker in each entry's private bytes and refuses
// one key.
constexpr unsigned short TEST_PRIV_LEN = 24;
constexpr u32 REFUSED_KEY = 0x0a0000ffu;
struct DriverCounts {
	int constructed;
	int destroyed;
	int intact;
};
DriverCounts driver_counts;

int driver_neigh_construct(struct neighbour *n)
{
	u32 key;
	memcpy(&key, n->primary_key, sizeof(key));
	if (key == REFUSED_KEY)
		return -EADDRNOTAVAIL;
	driver_counts.constructed++;
	memset(neighbour_priv(n), 0x5a, TEST_PRIV_LEN);
	return 0;
}

void driver_neigh_destroy(struct neighbour *n)
{
	driver_counts.destroyed++;
	const u8 *priv = static_cast<const u8 *>(neighbour_priv(n));
	bool intact = true;
	for (unsigned short i = 0; i < TEST_PRIV_LEN; i++)
		intact = intact && priv[i] == 0x5a;
	driver_counts.intact += intact;
}

const struct net_device_ops driver_neigh_ops = {
	.ndo_start_xmit = ktest_netdev::swallow_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
	.ndo_neigh_construct = driver_neigh_construct,
	.ndo_neigh_destroy = driver_neigh_destroy,
};

void driver_neigh_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &driver_neigh_ops;
	dev->neigh_priv_len = TEST_PRIV_LEN;
}

} // namespace

KTEST(neighbour, driver_hooks_get_private_bytes_behind_the_key_and_may_refuse)
{
	setup_table(1024);
	driver_counts = {};
	struct net_device *dev = new_device(driver_neigh_setup);
	KT_ASSERT(dev);
	const u32 key = key_of(5);
	struct neighbour *n = __neigh_create(&test_tbl, &key, dev, true);
	KT_ASSERT(!IS_ERR(n));
	KT_EXPECT_EQ(driver_counts.constructed, 1);
	// The driver's bytes did not overwrite the key.
	struct neighbour *found = neigh_lookup(&test_tbl, &key, dev);
	KT_EXPECT(found == n);
	if (found)
		neigh_release(found);

	// A refusal is the creation's result, and the half-built entry goes.
	struct neighbour *refused = __neigh_create(&test_tbl, &REFUSED_KEY, dev, true);
	KT_EXPECT(IS_ERR(refused) && PTR_ERR(refused) == -EADDRNOTAVAIL);
	KT_EXPECT(neigh_lookup(&test_tbl, &REFUSED_KEY, dev) == nullptr);
	KT_EXPECT_EQ(atomic_read(&test_tbl.entries), 1);

	neigh_release(n);
	neigh_ifdown(&test_tbl, dev);
	KT_EXPECT_EQ(atomic_read(&test_tbl.entries), 0);
	// Both entries were torn down by the driver; the kept one with its
	// marker intact.
	KT_EXPECT_EQ(driver_counts.destroyed, 2);
	KT_EXPECT_EQ(driver_counts.intact, 1);
	neigh_table_clear(&test_tbl);
	remove_device(dev);
}

// Destination entries.

namespace {

struct completion dst_destroyed;
struct dst_ops test_dst_ops;

void test_dst_destroy(struct dst_entry *) { complete(&dst_destroyed); }
int test_dst_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
int test_dst_output(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

} // namespace

KTEST(dst, held_entry_discards_after_device_down_and_moves_to_loopback_on_unregister)
{
	init_completion(&dst_destroyed);
	memset(&test_dst_ops, 0, sizeof(test_dst_ops));
	test_dst_ops.family = 250;
	test_dst_ops.destroy = test_dst_destroy;
	test_dst_ops.kmem_cachep = kmem_cache_create("ktest_dst", sizeof(struct dst_entry), 0, 0, nullptr);
	KT_ASSERT(test_dst_ops.kmem_cachep);
	KT_ASSERT_EQ(dst_entries_init(&test_dst_ops), 0);

	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_open(dev), 0);
	}
	auto *dst = static_cast<struct dst_entry *>(dst_alloc(&test_dst_ops, dev, 1, 0, 0));
	KT_ASSERT(dst);
	KT_EXPECT_EQ(dst_entries_get_slow(&test_dst_ops), 1);
	dst->input = test_dst_input;
	dst->output = test_dst_output;
	// The table drops it while a socket still holds it.
	__dst_free(dst);
	KT_EXPECT_EQ(dst->obsolete, DST_OBSOLETE_DEAD);

	{
		RtnlGuard rtnl;
		dev_close(dev);
	}
	KT_EXPECT(dst->output == dst_discard_sk);
	KT_EXPECT(dst->input == dst_discard);
	KT_EXPECT(dst->dev == dev);

	// Unregistering waits for the device's references: the entry lets go
	// of it by moving to loopback.
	unregister_netdev(dev);
	KT_EXPECT(dst->dev == init_net.loopback_dev);
	free_netdev(dev);

	// The last reference lets the collection free it.
	dst_release(dst);
	KT_EXPECT(wait_for_completion_timeout(&dst_destroyed, 60 * HZ) != 0);
	KT_EXPECT_EQ(dst_entries_get_slow(&test_dst_ops), 0);
	dst_entries_destroy(&test_dst_ops);
}

// Table dumps through the registered routing-netlink handler.

namespace {

struct TableDumpCounts {
	int tables;          // distinct families seen, in dump order
	int family[4];       // their families
	int messages[4];     // messages of each
};

void count_table_messages(const struct sk_buff *skb, TableDumpCounts &c)
{
	int left = static_cast<int>(skb->len);
	const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
	while (left >= static_cast<int>(NLMSG_HDRLEN) && static_cast<int>(nlh->nlmsg_len) <= left) {
		const int family = static_cast<const struct ndtmsg *>(nlmsg_data(nlh))->ndtm_family;
		int i = 0;
		while (i < c.tables && c.family[i] != family)
			i++;
		if (i == c.tables && i < 4) {
			c.family[i] = family;
			c.tables++;
		}
		if (i < 4)
			c.messages[i]++;
		const int step = static_cast<int>(NLMSG_ALIGN(nlh->nlmsg_len));
		left -= step;
		nlh = reinterpret_cast<const struct nlmsghdr *>(reinterpret_cast<const u8 *>(nlh) + step);
	}
}

// Runs a table dump from the given position to its end, one large buffer
// at a time, counting the messages of each family.
bool walk_table_dump(long table, long set, TableDumpCounts &c)
{
	rtnl_dumpit_func dumpit = rtnl_get_dumpit(PF_UNSPEC, RTM_GETNEIGHTBL);
	if (!dumpit)
		return false;
	struct sk_buff *req = nlmsg_new(sizeof(struct ndtmsg), GFP_KERNEL);
	if (!req)
		return false;
	struct nlmsghdr *nlh = nlmsg_put(req, 0, 1, RTM_GETNEIGHTBL, sizeof(struct ndtmsg), NLM_F_DUMP);
	memset(nlmsg_data(nlh), 0, sizeof(struct ndtmsg));
	req->sk = init_net.rtnl;
	struct netlink_callback cb{};
	cb.skb = req;
	cb.nlh = nlh;
	cb.args[0] = table;
	cb.args[1] = set;
	bool ok = true;
	for (int round = 0; round < 64; round++) {
		struct sk_buff *out = alloc_skb(16384, GFP_KERNEL);
		if (!out) {
			ok = false;
			break;
		}
		out->sk = init_net.rtnl;
		const int len = dumpit(out, &cb);
		count_table_messages(out, c);
		out->sk = nullptr;
		kfree_skb(out);
		if (len <= 0)
			break;
	}
	req->sk = nullptr;
	kfree_skb(req);
	return ok;
}

} // namespace

KTEST(neighbour, resumed_table_dump_starts_every_later_table_at_its_first_set)
{
	TableDumpCounts whole{};
	KT_ASSERT(walk_table_dump(0, 0, whole));
	if (whole.tables < 2 || whole.messages[0] < 2 || whole.messages[1] < 2)
		KT_SKIP("needs two neighbour tables with a device set each");

	// Resume inside the first table, past its first device set: only that
	// table's sets are skipped; the next table is dumped whole.
	TableDumpCounts resumed{};
	KT_ASSERT(walk_table_dump(0, 1, resumed));
	KT_ASSERT_EQ(resumed.tables, whole.tables);
	KT_EXPECT_EQ(resumed.family[0], whole.family[0]);
	KT_EXPECT_EQ(resumed.messages[0], whole.messages[0] - 1);
	for (int i = 1; i < whole.tables && i < 4; i++)
		KT_EXPECT_EQ(resumed.messages[i], whole.messages[i]);
}

namespace {

// A namespace that is only ever compared by address.
struct net other_net;

int refuse_proxy_key(struct pneigh_entry *n)
{
	u32 key;
	memcpy(&key, n->key, sizeof(key));
	return key == REFUSED_KEY ? -EPERM : 0;
}

} // namespace

// A proxy entry without a device answers for every device but is deleted
// only by a delete that names no device; entries on different devices
// share a key and each is found for its own device.
KTEST(neighbour, proxy_entries_match_their_device_or_any_and_delete_exactly)
{
	setup_table(1024);
	test_tbl.pconstructor = refuse_proxy_key;
	struct net_device *d1 = new_device(), *d2 = new_device(), *d3 = new_device();
	KT_ASSERT(d1 && d2 && d3);
	const int refs = netdev_refcnt_read(d1);
	const u32 key = key_of(7), refused = REFUSED_KEY;
	{
		RtnlGuard rtnl;
		struct pneigh_entry *e1 = pneigh_lookup(&test_tbl, &init_net, &key, d1, 1);
		struct pneigh_entry *e2 = pneigh_lookup(&test_tbl, &init_net, &key, d2, 1);
		KT_ASSERT(e1 && e2 && e1 != e2);
		KT_EXPECT_EQ(e1->flags, 0);
		KT_EXPECT_EQ(netdev_refcnt_read(d1), refs + 1);
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d1, 0) == e1);
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d2, 0) == e2);
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d3, 0) == nullptr);
		KT_EXPECT(pneigh_lookup(&test_tbl, &other_net, &key, d1, 0) == nullptr);
		// A refused entry gives back its device reference.
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &refused, d1, 1) == nullptr);
		KT_EXPECT_EQ(netdev_refcnt_read(d1), refs + 1);

		struct pneigh_entry *any = pneigh_lookup(&test_tbl, &init_net, &key, nullptr, 1);
		KT_ASSERT(any && any != e1 && any != e2);
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d3, 0) == any);

		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, d3), -ENOENT);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &other_net, &key, d1), -ENOENT);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, d1), 0);
		KT_EXPECT_EQ(netdev_refcnt_read(d1), refs);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, d1), -ENOENT);
		// The device-less entry still answers for d1, and goes only by name
		// of no device.
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d1, 0) == any);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, nullptr), 0);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, nullptr), -ENOENT);
		KT_EXPECT(pneigh_lookup(&test_tbl, &init_net, &key, d2, 0) == e2);
		KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, d2), 0);
	}
	neigh_table_clear(&test_tbl);
	remove_device(d1);
	remove_device(d2);
	remove_device(d3);
}

// The queue takes one request past its limit (the check is strictly
// greater); each request keeps the proxy timer at the earlier of its own
// time and the time already set.
KTEST(neighbour, proxy_queue_takes_one_past_its_limit_and_answers_at_the_earliest_time)
{
	setup_table(1024);
	// Long enough that the proxy timer does not run first.
	neigh_var_set(&test_tbl.parms, NEIGH_VAR_PROXY_DELAY, 600 * HZ);
	struct net_device *dev = new_device();
	KT_ASSERT(dev);
	const int refs = netdev_refcnt_read(dev);
	// No slack: the timer is armed at exactly the time chosen.
	set_timer_slack(&test_tbl.proxy_timer, 0);
	mod_timer(&test_tbl.proxy_timer, jiffies + 300 * HZ);
	int accepted = 0;
	for (int i = 0; i < 66; i++) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KT_EXPECT(skb);
		// Out of memory: what is queued goes with the table below.
		if (!skb)
			break;
		skb->dev = dev;
		const unsigned long was = test_tbl.proxy_timer.expires;
		const u32 before = skb_queue_len(&test_tbl.proxy_queue);
		pneigh_enqueue(&test_tbl, &test_tbl.parms, skb);
		if (skb_queue_len(&test_tbl.proxy_queue) == before)
			continue;
		accepted++;
		const unsigned long mine = NEIGH_CB(skb)->sched_next;
		KT_EXPECT(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED);
		KT_EXPECT(timer_pending(&test_tbl.proxy_timer));
		KT_EXPECT_EQ(test_tbl.proxy_timer.expires, time_before(mine, was) ? mine : was);
	}
	KT_EXPECT_EQ(accepted, 65);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), refs + 65);
	neigh_table_clear(&test_tbl);
	KT_EXPECT_EQ(netdev_refcnt_read(dev), refs);
	remove_device(dev);
}

// The proxy part of the neighbour files shows the file's namespace only;
// with none of its entries the walk ends past the last bucket.
KTEST(neighbour, proxy_walk_yields_only_the_files_namespace)
{
	setup_table(1024);
	struct Case {
		int mine, others;
	};
	const Case cases[] = {{3, 2}, {0, 2}};
	for (const Case &c : cases) {
		{
			RtnlGuard rtnl;
			for (int i = 0; i < c.mine; i++) {
				const u32 key = key_of(100 + i);
				KT_ASSERT(pneigh_lookup(&test_tbl, &init_net, &key, nullptr, 1));
			}
			for (int i = 0; i < c.others; i++) {
				const u32 key = key_of(200 + i);
				KT_ASSERT(pneigh_lookup(&test_tbl, &other_net, &key, nullptr, 1));
			}
		}
		struct neigh_seq_state state = {};
		state.net = &init_net;
		struct seq_file seq = {};
		seq.private_ = &state;
		loff_t pos = 0;
		int seen = 0, foreign = 0;
		void *v = neigh_seq_start(&seq, &pos, &test_tbl, 0);
		while ((v = neigh_seq_next(&seq, v, &pos)) != nullptr) {
			seen++;
			if (pneigh_net(static_cast<struct pneigh_entry *>(v)) != &init_net)
				foreign++;
		}
		neigh_seq_stop(&seq, nullptr);
		KT_EXPECT_EQ(seen, c.mine);
		KT_EXPECT_EQ(foreign, 0);
		KT_EXPECT(state.flags & NEIGH_SEQ_IS_PNEIGH);
		if (!c.mine)
			KT_EXPECT_EQ(state.bucket, PNEIGH_HASHMASK + 1);
		RtnlGuard rtnl;
		for (int i = 0; i < c.mine; i++) {
			const u32 key = key_of(100 + i);
			KT_EXPECT_EQ(pneigh_delete(&test_tbl, &init_net, &key, nullptr), 0);
		}
		for (int i = 0; i < c.others; i++) {
			const u32 key = key_of(200 + i);
			KT_EXPECT_EQ(pneigh_delete(&test_tbl, &other_net, &key, nullptr), 0);
		}
	}
	neigh_table_clear(&test_tbl);
}
