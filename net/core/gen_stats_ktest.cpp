// Statistics dumps: the nested records, the flat form for old tools, the
// 64-bit rate when the 32-bit one is capped, and no rate for counters
// without an estimator.
#include <varno/gen_stats.h>
#include <varno/ktest.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>

namespace {

// The attribute of type `type` among the len bytes at head, or none.
const struct nlattr *find_attr(const void *head, int len, int type)
{
	return nla_find(static_cast<const struct nlattr *>(head), len, type);
}

} // namespace

KTEST(netdev, stats_dump_writes_nested_and_flat_records)
{
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	KT_ASSERT(skb);
	DEFINE_SPINLOCK(lock);
	struct gnet_stats_basic_packed b = {.bytes = 12345, .packets = 67};
	struct gnet_stats_rate_est64 r = {.bps = 0x100000000ULL + 5, .pps = 9};
	struct gnet_stats_queue q = {.qlen = 1, .backlog = 2, .drops = 3, .requeues = 4, .overlimits = 5};
	const u32 app = 0xABCD;
	struct gnet_dump d;
	KT_ASSERT_EQ(gnet_stats_start_copy_compat(skb, 7, 3, 4, &lock, &d), 0);
	KT_EXPECT_EQ(gnet_stats_copy_basic(&d, &b), 0);
	// No counters given: the rate is written whatever the estimators.
	KT_EXPECT_EQ(gnet_stats_copy_rate_est(&d, nullptr, &r), 0);
	KT_EXPECT_EQ(gnet_stats_copy_queue(&d, &q), 0);
	KT_EXPECT_EQ(gnet_stats_copy_app(&d, &app, sizeof(app)), 0);
	KT_EXPECT_EQ(gnet_stats_finish_copy(&d), 0);

	const struct nlattr *nest = find_attr(skb->data, static_cast<int>(skb->len), 7);
	KT_ASSERT(nest);
	const struct nlattr *basic = nla_find_nested(nest, TCA_STATS_BASIC);
	KT_ASSERT(basic && nla_len(basic) == sizeof(struct gnet_stats_basic));
	const auto sb = nla_get_value<struct gnet_stats_basic>(basic);
	KT_EXPECT_EQ(sb.bytes, 12345U);
	KT_EXPECT_EQ(sb.packets, 67U);
	const struct nlattr *rate = nla_find_nested(nest, TCA_STATS_RATE_EST);
	KT_ASSERT(rate);
	KT_EXPECT_EQ(nla_get_value<struct gnet_stats_rate_est>(rate).bps, 0xFFFFFFFFU);
	const struct nlattr *rate64 = nla_find_nested(nest, TCA_STATS_RATE_EST64);
	KT_ASSERT(rate64);
	KT_EXPECT_EQ(nla_get_value<struct gnet_stats_rate_est64>(rate64).bps, 0x100000005ULL);
	KT_EXPECT(nla_find_nested(nest, TCA_STATS_QUEUE));
	KT_EXPECT(nla_find_nested(nest, TCA_STATS_APP));

	const struct nlattr *flat = find_attr(skb->data, static_cast<int>(skb->len), 3);
	KT_ASSERT(flat && nla_len(flat) == sizeof(struct tc_stats));
	const auto ts = nla_get_value<struct tc_stats>(flat);
	KT_EXPECT_EQ(ts.bytes, 12345U);
	KT_EXPECT_EQ(ts.bps, 0xFFFFFFFFU);
	KT_EXPECT_EQ(ts.pps, 9U);
	KT_EXPECT_EQ(ts.drops, 3U);
	KT_EXPECT_EQ(ts.overlimits, 5U);
	KT_EXPECT_EQ(ts.backlog, 2U);
	const struct nlattr *xstats = find_attr(skb->data, static_cast<int>(skb->len), 4);
	KT_ASSERT(xstats);
	KT_EXPECT_EQ(nla_get_u32(xstats), 0xABCDU);
	kfree_skb(skb);
}

KTEST(netdev, stats_dump_without_nest_writes_only_at_the_end_and_no_rate_without_estimator)
{
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	KT_ASSERT(skb);
	DEFINE_SPINLOCK(lock);
	struct gnet_stats_basic_packed b = {.bytes = 1, .packets = 1};
	struct gnet_stats_rate_est64 r = {.bps = 100, .pps = 1};
	struct gnet_dump d;
	// Whether an estimator exists is asked under the routing-netlink lock.
	RtnlGuard rtnl;
	KT_ASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, 3, 0, &lock, &d), 0);
	KT_EXPECT_EQ(gnet_stats_copy_basic(&d, &b), 0);
	KT_EXPECT_EQ(gnet_stats_copy_rate_est(&d, &b, &r), 0);
	KT_EXPECT_EQ(skb->len, 0U);
	KT_EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
	const struct nlattr *flat = find_attr(skb->data, static_cast<int>(skb->len), 3);
	KT_ASSERT(flat);
	KT_EXPECT_EQ(nla_get_value<struct tc_stats>(flat).bps, 0U);
	KT_EXPECT_EQ(skb->len, static_cast<unsigned int>(nla_total_size(sizeof(struct tc_stats))));

	// A full buffer: -1, the lock let go.
	struct sk_buff *tiny = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(tiny);
	skb_put(tiny, static_cast<unsigned int>(skb_tailroom(tiny)) - 8);
	KT_EXPECT_EQ(gnet_stats_start_copy(tiny, 7, &lock, &d), 0);
	KT_EXPECT_EQ(gnet_stats_copy_basic(&d, &b), -1);
	KT_EXPECT(!spin_is_locked(&lock));
	kfree_skb(tiny);
	kfree_skb(skb);
}
