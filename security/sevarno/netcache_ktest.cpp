// The network label caches with the module active: a full port or node
// bucket drops its oldest entry, addresses share the bucket of their first
// octet, an interface index without a device is refused with a warning,
// the loopback interface is cached, an interface going down is forgotten,
// and a policy reset empties all three.
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_printk.h>
#include <varno/ktest_tpair.h>
#include <varno/rtnetlink.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/netcache_rules.h"
#include "include/netif.h"
#include "include/netnode.h"
#include "include/netport.h"

namespace {

// A protocol number no socket uses, so the entries are the test's own.
constexpr u8 test_proto = 253;

KTEST(sevarno_netcache, full_port_bucket_drops_its_oldest)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	const unsigned int bkt = netcache_rules::netport_hashfn(1);
	for (unsigned int i = 0; i < 17; i++) {
		u32 sid = 0;
		KT_ASSERT_EQ(sel_netport_sid(test_proto, static_cast<u16>(1 + 256 * i), &sid), 0);
		KT_EXPECT(sid != 0);
	}
	KT_EXPECT_EQ(sel_netport_bucket_size(bkt), 16);
	KT_EXPECT(!sel_netport_cached(test_proto, 1));
	KT_EXPECT(sel_netport_cached(test_proto, 257));
	KT_EXPECT(sel_netport_cached(test_proto, 1 + 256 * 16));
	// Another protocol with the same port is another entry.
	KT_EXPECT(!sel_netport_cached(test_proto - 1, 257));
}

KTEST(sevarno_netcache, nodes_share_the_bucket_of_their_first_octet)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	const u8 a[4] = {10, 0, 0, 1};
	const u8 b[4] = {10, 9, 9, 9};
	u32 sa = 0, sb = 0;
	KT_ASSERT_EQ(sel_netnode_sid(a, 2, &sa), 0);
	KT_ASSERT_EQ(sel_netnode_sid(b, 2, &sb), 0);
	KT_EXPECT(sel_netnode_cached(a, 2));
	KT_EXPECT(sel_netnode_cached(b, 2));
	KT_EXPECT(sel_netnode_bucket_size(10) >= 2);
	// The same bytes as the start of an IPv6 address are another key.
	u8 v6[16] = {10, 0, 0, 1};
	KT_EXPECT(!sel_netnode_cached(v6, 10));
	// Sixteen more addresses of that bucket push the first two out.
	for (u8 i = 0; i < 16; i++) {
		const u8 c[4] = {10, 200, i, 1};
		u32 sid;
		KT_ASSERT_EQ(sel_netnode_sid(c, 2, &sid), 0);
	}
	KT_EXPECT_EQ(sel_netnode_bucket_size(10), 16u);
	KT_EXPECT(!sel_netnode_cached(a, 2));
	KT_EXPECT(!sel_netnode_cached(b, 2));
}

KTEST(sevarno_netcache, interfaces)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	u32 sid = 0;
	unsigned long long mark = ktest_log_seq();
	KT_EXPECT_EQ(sel_netif_sid(0x7ffffff0, &sid), -ENOENT);
	KT_EXPECT_EQ(ktest_log_records_since(mark, "SEVarno: failure in sel_netif_sid_slow(), invalid network interface"),
		     1);
	// Loopback, index 1, exists in every boot.
	KT_ASSERT_EQ(sel_netif_sid(1, &sid), 0);
	KT_EXPECT(sid != 0);
	KT_EXPECT(sel_netif_cached(1));
}

KTEST(sevarno_netcache, interface_going_down_is_forgotten)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	struct net_device *a;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_sva", "kt_svb");
	}
	KT_ASSERT(a);
	int up;
	{
		RtnlGuard rtnl;
		up = dev_open(a);
	}
	u32 sid = 0;
	const int ifindex = a->ifindex;
	if (!up) {
		KT_EXPECT_EQ(sel_netif_sid(ifindex, &sid), 0);
		KT_EXPECT(sel_netif_cached(ifindex));
		RtnlGuard rtnl;
		dev_close(a);
	}
	KT_EXPECT_EQ(up, 0);
	KT_EXPECT(!sel_netif_cached(ifindex));
	ktest_tpair_delete(a);
}

KTEST(sevarno_netcache, reset_empties_every_cache)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	u32 sid;
	const u8 a[4] = {192, 0, 2, 1};
	KT_ASSERT_EQ(sel_netport_sid(test_proto, 4242, &sid), 0);
	KT_ASSERT_EQ(sel_netnode_sid(a, 2, &sid), 0);
	KT_ASSERT_EQ(sel_netif_sid(1, &sid), 0);
	KT_EXPECT_EQ(avc_ss_reset(avc_policy_seqno()), 0);
	KT_EXPECT(!sel_netport_cached(test_proto, 4242));
	KT_EXPECT(!sel_netnode_cached(a, 2));
	KT_EXPECT(!sel_netif_cached(1));
	KT_EXPECT_EQ(sel_netport_bucket_size(netcache_rules::netport_hashfn(4242)), 0);
	KT_EXPECT_EQ(sel_netnode_bucket_size(192), 0u);
}

} // namespace
