// Poll contexts and receive aggregation: the receive softirq's order of
// polls under the weight and the budget, a pending disable, the identifier
// hash, and the engine that holds, merges and passes up TCP segments of
// one flow. The aggregation fixture is a dummy device whose receive hook
// takes every buffer passed up, so what the engine delivers is counted
// exactly and the protocol layers above see nothing.
#include <asm/timex.h>
#include <varno/bottom_half.h>
#include <varno/checksum.h>
#include <varno/etherdevice.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/ktest.h>
#include <varno/ktest_gro.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tcp.h>
#include <varno/timer.h>

#include "dev_internal.h"

namespace {

// ---- polling order ----

constexpr int MAX_POLLS = 32;

// A context whose poll does its full weight `full_polls` times, then less,
// completing itself; every call is logged by the context's letter.
struct test_napi {
	struct napi_struct napi;
	char letter;
	int full_polls;
	int calls;
};

struct poll_log {
	char order[MAX_POLLS + 1];
	int n;
};

constinit poll_log polls;

int test_poll(struct napi_struct *napi, int budget)
{
	auto *t = container_of(napi, struct test_napi, napi);
	if (polls.n < MAX_POLLS)
		polls.order[polls.n++] = t->letter;
	if (t->calls++ < t->full_polls)
		return budget;
	napi_complete(napi);
	return 0;
}

// A dummy device that only carries contexts, freed with its contexts.
struct napi_fixture {
	struct net_device *dev;
	struct test_napi ctx[3];

	napi_fixture()
	{
		dev = static_cast<struct net_device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
		if (!dev)
			return;
		init_dummy_netdev(dev);
		memcpy(dev->name, "napitest", 9);
		for (int i = 0; i < 3; i++) {
			ctx[i] = {};
			ctx[i].letter = static_cast<char>('A' + i);
			netif_napi_add(dev, &ctx[i].napi, test_poll, 64);
		}
	}
	~napi_fixture()
	{
		if (!dev)
			return;
		struct napi_struct *napi, *next;
		list_for_each_entry_safe(napi, next, &dev->napi_list, dev_list)
			netif_napi_del(napi);
		kfree(dev);
	}
	napi_fixture(const napi_fixture &) = delete;
	napi_fixture &operator=(const napi_fixture &) = delete;

	bool idle(int n) const
	{
		for (int i = 0; i < n; i++)
			if (test_bit(NAPI_STATE_SCHED, &ctx[i].napi.state))
				return false;
		return true;
	}
	// The softirq runs when bottom halves come back on, or later in the
	// softirq thread: wait for the first n contexts (those enabled), not
	// for a time.
	void wait_idle(int n) const
	{
		while (!idle(n))
			msleep(1);
	}
};

KTEST(napi, full_weight_polls_again_after_the_others_and_short_polls_complete)
{
	napi_fixture f;
	KT_ASSERT(f.dev);
	polls = {};
	f.ctx[0].full_polls = 2;
	f.ctx[1].full_polls = 0;
	f.ctx[2].full_polls = 1;
	for (auto &c : f.ctx)
		napi_enable(&c.napi);
	{
		BottomHalvesOff bh;
		for (auto &c : f.ctx) {
			KT_ASSERT(napi_schedule_prep(&c.napi));
			__napi_schedule(&c.napi);
		}
		// Already scheduled: a second schedule is refused.
		KT_EXPECT(!napi_schedule_prep(&f.ctx[0].napi));
	}
	f.wait_idle(3);
	KT_EXPECT_STREQ(polls.order, "ABCACA");
	for (auto &c : f.ctx)
		KT_EXPECT(list_empty(&c.napi.poll_list));
}

KTEST(napi, exhausted_budget_leaves_the_rest_scheduled_and_counts_a_squeeze)
{
	napi_fixture f;
	KT_ASSERT(f.dev);
	polls = {};
	// Weight 64 against a budget of 300: B completes on its first turn,
	// and A's fourth full poll in a row uses up the round's budget. The
	// rest of A's polls come in later rounds, in the same order.
	f.ctx[0].full_polls = 6;
	f.ctx[1].full_polls = 0;
	napi_enable(&f.ctx[0].napi);
	napi_enable(&f.ctx[1].napi);
	KT_ASSERT_EQ(netdev_budget, 300);
	int cpu;
	unsigned int squeezed;
	{
		BottomHalvesOff bh;
		cpu = smp_processor_id();
		squeezed = softnet_data_of(cpu)->time_squeeze;
		napi_schedule(&f.ctx[0].napi);
		napi_schedule(&f.ctx[1].napi);
	}
	// The contexts stay on the processor that scheduled them.
	f.wait_idle(2);
	KT_EXPECT_STREQ(polls.order, "ABAAAAAA");
	// Counted on the processor the contexts were polled on; other rounds
	// there can only add to it.
	KT_EXPECT(softnet_data_of(cpu)->time_squeeze >= squeezed + 1);
}

KTEST(napi, pending_disable_completes_a_full_weight_poll)
{
	napi_fixture f;
	KT_ASSERT(f.dev);
	polls = {};
	f.ctx[0].full_polls = 100;
	napi_enable(&f.ctx[0].napi);
	{
		BottomHalvesOff bh;
		napi_schedule(&f.ctx[0].napi);
		set_bit(NAPI_STATE_DISABLE, &f.ctx[0].napi.state);
	}
	f.wait_idle(1);
	KT_EXPECT_STREQ(polls.order, "A");
	clear_bit(NAPI_STATE_DISABLE, &f.ctx[0].napi.state);
	// napi_disable takes the idle context and keeps it.
	napi_disable(&f.ctx[0].napi);
	KT_EXPECT(test_bit(NAPI_STATE_SCHED, &f.ctx[0].napi.state));
	KT_EXPECT(!napi_schedule_prep(&f.ctx[0].napi));
}

KTEST(napi, new_context_is_disabled_until_enabled)
{
	napi_fixture f;
	KT_ASSERT(f.dev);
	KT_EXPECT(!napi_schedule_prep(&f.ctx[0].napi));
	KT_EXPECT_EQ(f.ctx[0].napi.poll_owner, -1);
	KT_EXPECT_EQ(f.ctx[0].napi.gro_count, 0u);
	// Added at the head of the device's list.
	KT_EXPECT(list_first_entry(&f.dev->napi_list, struct napi_struct, dev_list) == &f.ctx[2].napi);
	napi_enable(&f.ctx[0].napi);
	KT_EXPECT(napi_schedule_prep(&f.ctx[0].napi));
	// Give back the bit won: the context was never listed.
	clear_bit(NAPI_STATE_SCHED, &f.ctx[0].napi.state);
}

KTEST(napi, identifiers_are_unique_nonzero_and_found_until_removed)
{
	napi_fixture f;
	KT_ASSERT(f.dev);
	for (auto &c : f.ctx)
		napi_hash_add(&c.napi);
	const unsigned int first = f.ctx[0].napi.napi_id;
	// A second add keeps the identifier.
	napi_hash_add(&f.ctx[0].napi);
	KT_EXPECT_EQ(f.ctx[0].napi.napi_id, first);
	for (auto &c : f.ctx) {
		KT_EXPECT(c.napi.napi_id != 0);
		RcuReadGuard rcu;
		KT_EXPECT(napi_by_id(c.napi.napi_id) == &c.napi);
	}
	KT_EXPECT(f.ctx[0].napi.napi_id != f.ctx[1].napi.napi_id);
	KT_EXPECT(f.ctx[1].napi.napi_id != f.ctx[2].napi.napi_id);
	for (auto &c : f.ctx)
		napi_hash_del(&c.napi);
	synchronize_rcu();
	RcuReadGuard rcu;
	KT_EXPECT(napi_by_id(first) == nullptr);
}

// ---- aggregation ----

constexpr u32 SADDR = 0x0A0B0001; // host order
constexpr u32 DADDR = 0x0A0B0002;
constexpr u16 DPORT = 41873;
constexpr unsigned int MSS = 100;

// What the dummy device's receive hook saw, one entry a buffer passed up.
struct delivered {
	unsigned int len;
	u16 gso_size;
	u16 gso_segs;
	u16 sport;
};

constexpr int MAX_DELIVERED = 32;
constinit delivered seen[MAX_DELIVERED];
constinit int seen_n;

rx_handler_result_t record_rx(struct sk_buff **pskb)
{
	struct sk_buff *skb = *pskb;
	if (seen_n < MAX_DELIVERED) {
		delivered &d = seen[seen_n++];
		d.len = skb->len;
		d.gso_size = skb_shinfo(skb)->gso_size;
		d.gso_segs = skb_shinfo(skb)->gso_segs;
		u16 sport = 0;
		if (skb->len >= sizeof(struct iphdr) + 2)
			skb_copy_bits(skb, sizeof(struct iphdr), &sport, sizeof(sport));
		d.sport = ntohs(sport);
	}
	kfree_skb(skb);
	return RX_HANDLER_CONSUMED;
}

// One Ethernet frame of a TCP segment of flow sport (to DPORT), addressed
// to dst from dev: payload bytes from sequence seq, IP identification id,
// the flags given (ACK at least), every checksum right.
struct sk_buff *tcp_frame(struct net_device *dev, const u8 *dst, u16 sport, u32 seq, u16 id,
			  unsigned int payload, u8 flags)
{
	const unsigned int len = ETH_HLEN + sizeof(struct iphdr) + sizeof(struct tcphdr) + payload;
	struct sk_buff *skb = __netdev_alloc_skb(dev, len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *p = static_cast<u8 *>(skb_put(skb, len));
	memset(p, 0, len);
	auto *eth = reinterpret_cast<struct ethhdr *>(p);
	memcpy(eth->h_dest, dst, ETH_ALEN);
	for (int i = 0; i < ETH_ALEN; i++)
		eth->h_source[i] = static_cast<u8>(0x12 + i);
	eth->h_proto = htons(ETH_P_IP);
	struct tcphdr *th = ktest_put_tcp4_headers(
		p + ETH_HLEN, {SADDR, DADDR, sport, DPORT, seq, 1, id, flags, 1000, 0, payload});
	u8 *data = reinterpret_cast<u8 *>(th + 1);
	for (unsigned int i = 0; i < payload; i++)
		data[i] = static_cast<u8>(seq + i);
	ktest_tcp4_checksum(p + ETH_HLEN);
	skb->dev = dev;
	return skb;
}

struct gro_fixture {
	struct net_device *dev = nullptr;
	struct napi_struct napi = {};
	bool hooked = false;
	// The frames' destination, so they arrive as this host's.
	u8 addr[ETH_ALEN] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

	explicit gro_fixture(bool gro)
	{
		dev = static_cast<struct net_device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
		if (!dev)
			return;
		init_dummy_netdev(dev);
		memcpy(dev->name, "grotest", 8);
		dev->hard_header_len = ETH_HLEN;
		dev->addr_len = ETH_ALEN;
		dev->dev_addr = addr;
		dev->features = gro ? NETIF_F_GRO : 0;
		netif_napi_add(dev, &napi, nullptr, 64);
		rtnl_lock();
		hooked = netdev_rx_handler_register(dev, record_rx, nullptr) == 0;
		rtnl_unlock();
		seen_n = 0;
	}
	~gro_fixture()
	{
		if (!dev)
			return;
		netif_napi_del(&napi);
		if (hooked) {
			rtnl_lock();
			netdev_rx_handler_unregister(dev);
			rtnl_unlock();
		}
		kfree(dev);
	}
	gro_fixture(const gro_fixture &) = delete;
	gro_fixture &operator=(const gro_fixture &) = delete;

	struct sk_buff *segment(u16 sport, u32 seq, u16 id, unsigned int payload, u8 flags = 0x10)
	{
		struct sk_buff *skb = tcp_frame(dev, addr, sport, seq, id, payload, flags);
		if (!skb)
			return nullptr;
		skb->protocol = eth_type_trans(skb, dev);
		// Each flow its own hash, as a device's receive hash would be.
		skb->hash = sport;
		return skb;
	}

	gro_result_t receive(struct sk_buff *skb)
	{
		BottomHalvesOff bh;
		return napi_gro_receive(&napi, skb);
	}
	void flush(bool flush_old)
	{
		BottomHalvesOff bh;
		napi_gro_flush(&napi, flush_old);
	}
};

constexpr unsigned int HDRS = sizeof(struct iphdr) + sizeof(struct tcphdr);

KTEST(gro, segments_of_one_flow_go_up_as_one_larger_buffer)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	struct sk_buff *s;
	KT_ASSERT((s = f.segment(5000, 1000, 1, MSS)));
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	for (unsigned int i = 1; i < 4; i++) {
		KT_ASSERT((s = f.segment(5000, 1000 + i * MSS, static_cast<u16>(1 + i), MSS)));
		const gro_result_t r = f.receive(s);
		KT_EXPECT(r == GRO_MERGED || r == GRO_MERGED_FREE);
	}
	KT_EXPECT_EQ(f.napi.gro_count, 1u);
	KT_EXPECT_EQ(seen_n, 0);
	f.flush(false);
	KT_ASSERT_EQ(seen_n, 1);
	KT_EXPECT_EQ(seen[0].len, HDRS + 4 * MSS);
	KT_EXPECT_EQ(seen[0].gso_size, MSS);
	KT_EXPECT_EQ(seen[0].gso_segs, 4);
	KT_EXPECT(f.napi.gro_list == nullptr);
	KT_EXPECT_EQ(f.napi.gro_count, 0u);
}

KTEST(gro, lone_held_segment_goes_up_without_a_segment_size)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	struct sk_buff *s = f.segment(5001, 1, 1, MSS);
	KT_ASSERT(s);
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	f.flush(false);
	KT_ASSERT_EQ(seen_n, 1);
	KT_EXPECT_EQ(seen[0].len, HDRS + MSS);
	KT_EXPECT_EQ(seen[0].gso_size, 0);
}

KTEST(gro, ninth_flow_sends_the_oldest_held_buffer_up_first)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	for (u16 flow = 0; flow < MAX_GRO_SKBS; flow++) {
		struct sk_buff *s = f.segment(static_cast<u16>(6000 + flow), 1, 1, MSS);
		KT_ASSERT(s);
		KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	}
	KT_EXPECT_EQ(f.napi.gro_count, MAX_GRO_SKBS);
	KT_EXPECT_EQ(seen_n, 0);
	struct sk_buff *s = f.segment(6100, 1, 1, MSS);
	KT_ASSERT(s);
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	KT_ASSERT_EQ(seen_n, 1);
	KT_EXPECT_EQ(seen[0].sport, 6000);
	KT_EXPECT_EQ(f.napi.gro_count, MAX_GRO_SKBS);
	f.flush(false);
	KT_ASSERT_EQ(seen_n, 1 + static_cast<int>(MAX_GRO_SKBS));
	// Oldest first.
	for (int i = 1; i < static_cast<int>(MAX_GRO_SKBS); i++)
		KT_EXPECT_EQ(seen[i].sport, 6000 + i);
	KT_EXPECT_EQ(seen[MAX_GRO_SKBS].sport, 6100);
}

KTEST(gro, flush_of_old_buffers_stops_at_those_held_this_tick)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	struct sk_buff *s = f.segment(7000, 1, 1, MSS);
	KT_ASSERT(s);
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	// Held since a past tick.
	NAPI_GRO_CB(f.napi.gro_list)->age = jiffies - 5;
	KT_ASSERT((s = f.segment(7001, 1, 1, MSS)));
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	// The flush compares with the current tick: the newest one's age is
	// made the tick right before it.
	{
		BottomHalvesOff bh;
		NAPI_GRO_CB(f.napi.gro_list)->age = jiffies;
		napi_gro_flush(&f.napi, true);
		// A tick may have passed between the two lines; then both went.
	}
	KT_ASSERT(seen_n >= 1);
	KT_EXPECT_EQ(seen[0].sport, 7000);
	if (seen_n == 1) {
		KT_EXPECT_EQ(f.napi.gro_count, 1u);
		KT_EXPECT(f.napi.gro_list && !f.napi.gro_list->next);
	}
	f.flush(false);
	KT_EXPECT_EQ(seen_n, 2);
	KT_EXPECT(f.napi.gro_list == nullptr);
}

KTEST(gro, pushed_segment_ends_the_flow_and_goes_up_merged)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	struct sk_buff *s = f.segment(7100, 1, 1, MSS);
	KT_ASSERT(s);
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	// PSH: merged, and the merged buffer goes up at once.
	KT_ASSERT((s = f.segment(7100, 1 + MSS, 2, MSS, 0x18)));
	const gro_result_t r = f.receive(s);
	KT_EXPECT(r == GRO_MERGED || r == GRO_MERGED_FREE);
	KT_ASSERT_EQ(seen_n, 1);
	KT_EXPECT_EQ(seen[0].len, HDRS + 2 * MSS);
	KT_EXPECT_EQ(f.napi.gro_count, 0u);
	// A segment out of sequence is not merged: the held one goes up first.
	KT_ASSERT((s = f.segment(7101, 1, 1, MSS)));
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	KT_ASSERT((s = f.segment(7101, 1 + 3 * MSS, 2, MSS)));
	KT_EXPECT_EQ(f.receive(s), GRO_HELD);
	KT_ASSERT_EQ(seen_n, 2);
	KT_EXPECT_EQ(seen[1].len, HDRS + MSS);
	f.flush(false);
	KT_EXPECT_EQ(seen_n, 3);
}

KTEST(gro, device_without_aggregation_passes_each_segment_up)
{
	gro_fixture f(false);
	KT_ASSERT(f.dev && f.hooked);
	for (u32 i = 0; i < 3; i++) {
		struct sk_buff *s = f.segment(7200, 1 + i * MSS, static_cast<u16>(1 + i), MSS);
		KT_ASSERT(s);
		KT_EXPECT_EQ(f.receive(s), GRO_NORMAL);
	}
	KT_EXPECT_EQ(seen_n, 3);
	KT_EXPECT(f.napi.gro_list == nullptr);
}

KTEST(gro, fragment_receive_reads_the_link_header_from_the_page)
{
	gro_fixture f(true);
	KT_ASSERT(f.dev && f.hooked);
	// Build a frame, then move it whole into a page of the spare buffer.
	struct sk_buff *model = f.segment(7300, 1, 1, MSS);
	KT_ASSERT(model);
	skb_push(model, ETH_HLEN);
	const unsigned int len = model->len;
	struct sk_buff *spare = napi_get_frags(&f.napi);
	KT_ASSERT(spare);
	KT_EXPECT(napi_get_frags(&f.napi) == spare);
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page) {
		kfree_skb(model);
		KT_ASSERT(page);
	}
	memcpy(page_address(page), model->data, len);
	kfree_skb(model);
	skb_add_rx_frag(spare, 0, page, 0, static_cast<int>(len), PAGE_SIZE);
	// As a device that checked the sums would say.
	spare->ip_summed = CHECKSUM_UNNECESSARY;
	gro_result_t r;
	{
		BottomHalvesOff bh;
		r = napi_gro_frags(&f.napi);
	}
	KT_EXPECT_EQ(r, GRO_HELD);
	// The context no longer owns it.
	KT_EXPECT(f.napi.skb == nullptr);
	f.flush(false);
	KT_ASSERT_EQ(seen_n, 1);
	KT_EXPECT_EQ(seen[0].len, HDRS + MSS);
	KT_EXPECT_EQ(seen[0].sport, 7300);
	// An empty spare buffer has no link header: refused, kept as spare.
	KT_ASSERT((spare = napi_get_frags(&f.napi)));
	{
		BottomHalvesOff bh;
		r = napi_gro_frags(&f.napi);
	}
	KT_EXPECT_EQ(r, GRO_DROP);
	KT_EXPECT(f.napi.skb == spare);
	KT_EXPECT_EQ(skb_headroom(spare), NET_SKB_PAD);
	KT_EXPECT_EQ(spare->len, 0u);
}


// ---- through the test pair ----

// What the receiving end's handler saw of the flow, one entry a buffer.
struct pair_seen {
	int buffers;
	unsigned int payload; // bytes of TCP payload in all of them
	unsigned int largest;
};
constinit pair_seen pair_rx;
constinit spinlock_t pair_rx_lock = __SPIN_LOCK_UNLOCKED(pair_rx_lock);

int pair_rx_handler(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	u16 port = 0;
	if (skb->len >= HDRS && !skb_copy_bits(skb, sizeof(struct iphdr) + 2, &port, sizeof(port)) &&
	    ntohs(port) == DPORT) {
		SpinLockIrqSaveGuard guard(pair_rx_lock);
		pair_rx.buffers++;
		pair_rx.payload += skb->len - HDRS;
		if (skb->len > pair_rx.largest)
			pair_rx.largest = skb->len;
	}
	kfree_skb(skb);
	return 0;
}

pair_seen pair_rx_now()
{
	SpinLockIrqSaveGuard guard(pair_rx_lock);
	return pair_rx;
}

// Sets an end's link setting `type` to the u32 value, as a change of the
// link through routing netlink would; under RTNL.
int tpair_set_u32(struct net_device *dev, int type, u32 value)
{
	alignas(4) unsigned char attr[NLA_HDRLEN + sizeof(u32)] = {};
	auto *nla = reinterpret_cast<struct nlattr *>(attr);
	nla->nla_len = sizeof(attr);
	nla->nla_type = static_cast<u16>(type);
	memcpy(attr + NLA_HDRLEN, &value, sizeof(value));
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct nlattr *data[16] = {}; // above the test pair's last attribute
	data[type] = nla;
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (const int err = ops->validate(tb, data))
		return err;
	return ops->changelink(dev, tb, data);
}

constexpr int TPAIR_NAPI_WEIGHT_ATTR = 7;

KTEST(gro, tcp_flow_through_the_test_pair_arrives_as_fewer_larger_buffers)
{
	struct net_device *a;
	struct net_device *b;
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_groa", "kt_grob");
		KT_ASSERT(a);
		b = __dev_get_by_name(&init_net, "kt_grob");
		if (!b || tpair_set_u32(b, TPAIR_NAPI_WEIGHT_ATTR, 16) || dev_open(a) || dev_open(b)) {
			ktest_tpair_delete(a);
			KT_ASSERT(!"the pair came up receiving through a poll context");
		}
		// A weight beyond what the budget can bound is refused.
		KT_EXPECT_EQ(tpair_set_u32(b, TPAIR_NAPI_WEIGHT_ATTR, 0x80000000u), -EINVAL);
	}
	pair_rx = {};
	struct packet_type pt = {};
	pt.type = htons(ETH_P_IP);
	pt.dev = b;
	pt.func = pair_rx_handler;
	dev_add_pack(&pt);

	constexpr unsigned int SEGMENTS = 8;
	unsigned int sent = 0;
	{
		// One burst: every segment is queued before the poll runs.
		BottomHalvesOff bh;
		for (unsigned int i = 0; i < SEGMENTS; i++) {
			struct sk_buff *skb = tcp_frame(a, b->dev_addr, 8100, 1 + i * MSS, static_cast<u16>(1 + i), MSS,
							0x10);
			if (!skb)
				break;
			skb->protocol = htons(ETH_P_IP);
			if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
				sent++;
		}
	}
	// Wait for every byte to arrive, not for a time.
	while (pair_rx_now().payload < sent * MSS)
		msleep(1);
	const pair_seen seen_now = pair_rx_now();
	dev_remove_pack(&pt);
	ktest_tpair_delete(a);
	KT_EXPECT_EQ(sent, SEGMENTS);
	KT_EXPECT_EQ(seen_now.payload, SEGMENTS * MSS);
	KT_EXPECT(seen_now.buffers < static_cast<int>(SEGMENTS));
	KT_EXPECT(seen_now.largest > HDRS + MSS);
}

} // namespace

// ---- benchmark ----

namespace {

// Instructions (under -icount) per TCP segment received through a poll
// context, in rounds of 8 segments of one flow flushed at each round's
// end as a poll would: merged into one buffer with aggregation, passed up
// one by one without it.
u64 gro_bench_per_frame(bool gro)
{
	constexpr unsigned int ROUNDS = 200, BURST = 8;
	gro_fixture f(gro);
	if (!f.dev || !f.hooked)
		return 0;
	u64 total = 0;
	u32 seq = 1;
	u16 id = 1;
	for (unsigned int r = 0; r < ROUNDS; r++) {
		struct sk_buff *burst[BURST];
		for (auto &skb : burst) {
			skb = f.segment(9000, seq, id++, MSS);
			seq += MSS;
			if (!skb)
				return 0;
		}
		seen_n = 0;
		BottomHalvesOff bh;
		const u64 start = get_cycles();
		for (auto *skb : burst)
			napi_gro_receive(&f.napi, skb);
		napi_gro_flush(&f.napi, false);
		total += get_cycles() - start;
	}
	return total / (ROUNDS * BURST);
}

} // namespace

KTEST_MANUAL(napi_bench, frames_received_with_and_without_aggregation)
{
	const u64 with = gro_bench_per_frame(true);
	const u64 without = gro_bench_per_frame(false);
	KT_ASSERT(with && without);
	printk("bench: one TCP segment received through a poll context in bursts of 8: %llu instructions with aggregation, %llu without\n",
	       static_cast<unsigned long long>(with), static_cast<unsigned long long>(without));
}
