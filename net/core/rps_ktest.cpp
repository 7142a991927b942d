// Receive steering and the backlog flow limit: the steering choice over
// a receive queue's map and flow table, a flow following its socket only
// once its earlier packets have left the old backlog, a flow cut by the
// limit while another passes, and frames crossing the test pair to the
// processor the map names. The fixtures install tables on the queue as
// its sysfs files would and take them away again.
#include <initializer_list>

#include <asm/timex.h>

#include <varno/bottom_half.h>
#include <varno/cpumask.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/timer.h>

#include "dev_internal.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B7; // a local experimental EtherType

// The test pair kt_rpsa/kt_rpsb, both up; b's first receive queue gets the
// tables. Everything is taken away on the way out.
struct rps_pair {
	struct net_device *a = nullptr;
	struct net_device *b = nullptr;
	struct rps_map *map = nullptr;
	struct rps_dev_flow_table *flows = nullptr;
	struct rps_sock_flow_table *sock = nullptr;
	bool counted = false;

	rps_pair()
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_rpsa", "kt_rpsb");
		if (!a)
			return;
		b = __dev_get_by_name(&init_net, "kt_rpsb");
		if (!b || dev_open(a) || dev_open(b))
			b = nullptr;
	}
	~rps_pair()
	{
		if (b) {
			RCU_INIT_POINTER(b->_rx[0].rps_map, nullptr);
			RCU_INIT_POINTER(b->_rx[0].rps_flow_table, nullptr);
		}
		if (sock)
			RCU_INIT_POINTER(rps_sock_flow_table, nullptr);
		if (counted)
			atomic_dec(&rps_needed);
		synchronize_net();
		kfree(map);
		kfree(flows);
		kfree(sock);
		if (a)
			ktest_tpair_delete(a);
	}
	rps_pair(const rps_pair &) = delete;
	rps_pair &operator=(const rps_pair &) = delete;

	bool set_map(std::initializer_list<u16> cpus)
	{
		map = static_cast<struct rps_map *>(kzalloc(sizeof(*map) + 64, GFP_KERNEL));
		if (!map)
			return false;
		for (const u16 cpu : cpus)
			map->cpus[map->len++] = cpu;
		rcu_assign_pointer(b->_rx[0].rps_map, map);
		return true;
	}
	bool set_flow_tables(unsigned int entries)
	{
		flows = static_cast<struct rps_dev_flow_table *>(
			kzalloc(sizeof(*flows) + entries * sizeof(struct rps_dev_flow), GFP_KERNEL));
		sock = static_cast<struct rps_sock_flow_table *>(kzalloc(sizeof(*sock) + entries * sizeof(u16), GFP_KERNEL));
		if (!flows || !sock)
			return false;
		flows->mask = sock->mask = entries - 1;
		for (unsigned int i = 0; i < entries; i++) {
			flows->flows[i] = {RPS_NO_CPU, RPS_NO_FILTER, 0};
			sock->ents[i] = RPS_NO_CPU;
		}
		// The global table is shared: only one test may own it.
		if (rps_sock_flow_table) {
			kfree(sock);
			sock = nullptr;
			return false;
		}
		rcu_assign_pointer(b->_rx[0].rps_flow_table, flows);
		rcu_assign_pointer(rps_sock_flow_table, sock);
		return true;
	}
	void steer()
	{
		atomic_inc(&rps_needed);
		counted = true;
	}

	struct sk_buff *frame(u32 hash, u16 queue = 0)
	{
		struct sk_buff *skb = __netdev_alloc_skb(b, 64, GFP_KERNEL);
		if (!skb)
			return nullptr;
		memset(skb_put(skb, 60), 0, 60);
		skb->dev = b;
		skb->hash = hash;
		skb->queue_mapping = queue;
		return skb;
	}
	int choose(struct sk_buff *skb, struct rps_dev_flow **rflow)
	{
		RcuReadGuard rcu;
		return get_rps_cpu(b, skb, rflow);
	}
};

// The first online processor other than `than`, or -1.
int other_online(int than)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (static_cast<int>(cpu) != than)
			return static_cast<int>(cpu);
	return -1;
}

} // namespace

KTEST(rps, steering_choice_follows_the_map)
{
	rps_pair p;
	KT_ASSERT(p.b);
	struct rps_dev_flow *rflow = nullptr;
	struct sk_buff *skb = p.frame(0x12345678);
	KT_ASSERT(skb);
	// No tables: not steered.
	KT_EXPECT_EQ(p.choose(skb, &rflow), -1);
	// One processor: taken without hashing, even for a hash of 0.
	KT_ASSERT(p.set_map({0}));
	skb->hash = 0;
	KT_EXPECT_EQ(p.choose(skb, &rflow), 0);
	// An offline processor in a one-entry map: not steered.
	if (!cpu_online(NR_CPUS - 1)) {
		p.map->cpus[0] = static_cast<u16>(NR_CPUS - 1);
		KT_EXPECT_EQ(p.choose(skb, &rflow), -1);
	}
	// A queue index beyond the device's queues: not steered.
	p.map->cpus[0] = 0;
	skb->queue_mapping = 8;
	KT_EXPECT_EQ(p.choose(skb, &rflow), -1);
	skb->queue_mapping = 1; // queue 0
	KT_EXPECT_EQ(p.choose(skb, &rflow), 0);
	skb->queue_mapping = 0;
	// Two entries: the hash picks, spread by its high bits.
	p.map->cpus[1] = 0;
	p.map->len = 2;
	skb->hash = 0x80000000;
	KT_EXPECT_EQ(p.choose(skb, &rflow), 0);
	// A hash of 0 with nothing to dissect: not steered.
	skb->hash = 0;
	skb->protocol = htons(TEST_PROTO);
	KT_EXPECT_EQ(p.choose(skb, &rflow), -1);
	kfree_skb(skb);
}

KTEST(rps, flow_moves_to_its_socket_only_after_its_packets_left_the_old_backlog)
{
	const int here = raw_smp_processor_id();
	const int there = other_online(here);
	if (there < 0)
		KT_SKIP("one processor online");
	rps_pair p;
	KT_ASSERT(p.b);
	if (!p.set_flow_tables(16))
		KT_SKIP("another user owns the socket flow table");
	constexpr u32 HASH = 0x2345;
	struct sk_buff *skb = p.frame(HASH);
	KT_ASSERT(skb);
	struct rps_dev_flow *rflow = nullptr;
	// No socket recorded, no flow: not steered.
	KT_EXPECT_EQ(p.choose(skb, &rflow), -1);
	// The socket was read on `there`: the new flow goes there at once.
	p.sock->ents[HASH & p.sock->mask] = static_cast<u16>(there);
	KT_EXPECT_EQ(p.choose(skb, &rflow), there);
	struct rps_dev_flow *flow = &p.flows->flows[HASH & p.flows->mask];
	KT_EXPECT(rflow == flow);
	KT_EXPECT_EQ(flow->cpu, there);
	// The socket moves to `here` while a packet of the flow is still in
	// `there`'s backlog (its tail is ahead of the head): the flow stays.
	struct softnet_data *old = softnet_data_of(there);
	p.sock->ents[HASH & p.sock->mask] = static_cast<u16>(here);
	flow->last_qtail = old->input_queue_head + 5;
	KT_EXPECT_EQ(p.choose(skb, &rflow), there);
	// Once the backlog has passed it, the flow follows its socket.
	flow->last_qtail = old->input_queue_head;
	KT_EXPECT_EQ(p.choose(skb, &rflow), here);
	KT_EXPECT_EQ(flow->cpu, here);
	// A flow entry recently used may not expire; an unknown filter may.
	flow->filter = 7;
	flow->last_qtail = softnet_data_of(here)->input_queue_head;
	KT_EXPECT(!rps_may_expire_flow(p.b, 0, HASH & p.flows->mask, 7));
	KT_EXPECT(rps_may_expire_flow(p.b, 0, HASH & p.flows->mask, 8));
	KT_EXPECT(rps_may_expire_flow(p.b, 0, p.flows->mask + 1, 7));
	kfree_skb(skb);
}

KTEST(rps, flow_limit_cuts_the_flow_filling_a_half_full_backlog)
{
	rps_pair p;
	KT_ASSERT(p.b);
	const unsigned int half = static_cast<unsigned int>(netdev_max_backlog) / 2;
	constexpr unsigned int BUCKETS = 64;
	auto *fl = static_cast<struct sd_flow_limit *>(kzalloc(sizeof(struct sd_flow_limit) + BUCKETS, GFP_KERNEL));
	KT_ASSERT(fl);
	fl->num_buckets = BUCKETS;
	struct softnet_data *sd;
	unsigned int accepted = 0, refused = 0, other_accepted = 0;
	{
		// Nothing drains the backlog meanwhile.
		BottomHalvesOff bh;
		sd = softnet_data_of(smp_processor_id());
		if (sd->flow_limit || !skb_queue_empty(&sd->input_pkt_queue)) {
			kfree(fl);
			fl = nullptr;
		} else {
			rcu_assign_pointer(sd->flow_limit, fl);
			// Half the backlog, then 64 more of the flow: all taken.
			for (unsigned int i = 0; i < half + 64 + 1; i++) {
				struct sk_buff *skb = p.frame(3);
				if (!skb)
					break;
				skb->protocol = htons(TEST_PROTO);
				if (netif_rx(skb) == NET_RX_SUCCESS)
					accepted++;
				else
					refused++;
			}
			// Another flow still passes.
			if (struct sk_buff *skb = p.frame(4)) {
				skb->protocol = htons(TEST_PROTO);
				other_accepted = netif_rx(skb) == NET_RX_SUCCESS;
			}
		}
	}
	if (!fl)
		KT_SKIP("the backlog is in use or has a flow limit");
	KT_EXPECT_EQ(accepted, half + 64);
	KT_EXPECT_EQ(refused, 1u);
	KT_EXPECT_EQ(other_accepted, 1u);
	KT_EXPECT_EQ(fl->count, 1u);
	RCU_INIT_POINTER(sd->flow_limit, nullptr);
	synchronize_net();
	kfree(fl);
	// The backlog drains before the pair goes.
	while (test_bit(NAPI_STATE_SCHED, &sd->backlog.state))
		msleep(1);
}

namespace {

struct cpu_seen {
	int frames;
	int on_target;
};
constinit cpu_seen rps_seen;
constinit int rps_target;
constinit spinlock_t rps_seen_lock = __SPIN_LOCK_UNLOCKED(rps_seen_lock);

int rps_rx(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	{
		SpinLockIrqSaveGuard guard(rps_seen_lock);
		rps_seen.frames++;
		if (smp_processor_id() == rps_target)
			rps_seen.on_target++;
	}
	kfree_skb(skb);
	return 0;
}

cpu_seen rps_seen_now()
{
	SpinLockIrqSaveGuard guard(rps_seen_lock);
	return rps_seen;
}

// Runs body over the pair with its receiving end's map naming another
// online processor, while rps_rx counts the frames of TEST_PROTO it
// receives; skips on one processor.
template <typename Body>
void with_frames_steered(struct ktest *__kt, Body body)
{
	const int target = other_online(raw_smp_processor_id());
	if (target < 0)
		KT_SKIP("one processor online");
	rps_pair p;
	KT_ASSERT(p.b);
	rps_target = target;
	rps_seen = {};
	KT_ASSERT(p.set_map({static_cast<u16>(target)}));
	p.steer();
	struct packet_type pt = {};
	pt.type = htons(TEST_PROTO);
	pt.dev = p.b;
	pt.func = rps_rx;
	dev_add_pack(&pt);
	body(p);
	dev_remove_pack(&pt);
}

} // namespace

KTEST(rps, frames_are_received_on_the_processor_the_map_names)
{
	with_frames_steered(KT_CURRENT, [&](rps_pair &p) {
		constexpr int FRAMES = 8;
		int sent = 0;
		for (int i = 0; i < FRAMES; i++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			if (!skb)
				break;
			u8 *f = static_cast<u8 *>(skb_put(skb, 60));
			memset(f, 0, 60);
			memcpy(f, p.b->dev_addr, ETH_ALEN);
			memcpy(f + ETH_ALEN, p.a->dev_addr, ETH_ALEN);
			f[12] = TEST_PROTO >> 8;
			f[13] = TEST_PROTO & 0xff;
			skb->dev = p.a;
			skb->protocol = htons(TEST_PROTO);
			if (dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
				sent++;
		}
		while (rps_seen_now().frames < sent)
			msleep(1);
		KT_EXPECT_EQ(sent, FRAMES);
		KT_EXPECT_EQ(rps_seen_now().on_target, sent);
	});
}

// ---- benchmark ----

KTEST_MANUAL(rps_bench, frame_steered_to_another_processor)
{
	with_frames_steered(KT_CURRENT, [&](rps_pair &p) {
		constexpr int FRAMES = 1000;
		int sent = 0;
		const u64 start = get_cycles();
		for (int i = 0; i < FRAMES; i++) {
			struct sk_buff *skb = p.frame(static_cast<u32>(i + 1));
			if (!skb)
				break;
			skb->protocol = htons(TEST_PROTO);
			BottomHalvesOff bh;
			if (netif_rx(skb) == NET_RX_SUCCESS)
				sent++;
		}
		while (rps_seen_now().frames < sent)
			cpu_relax();
		const u64 total = get_cycles() - start;
		KT_ASSERT_EQ(sent, FRAMES);
		printk("bench: one frame queued by netif_rx and received on the processor its queue's map names: %llu instructions (both processors)\n",
		       static_cast<unsigned long long>(total / FRAMES));
	});
}

// A hardware filter may go once its flow moved elsewhere or went quiet:
// the processor's backlog has run ten table sizes past the flow's last
// packet. With bottom halves off this processor's backlog stands still.
KTEST(rps, hardware_filter_expires_only_when_its_flow_went_quiet)
{
	rps_pair p;
	KT_ASSERT(p.b);
	KT_ASSERT(p.set_flow_tables(8));
	BottomHalvesOff bh;
	const u16 cpu = static_cast<u16>(smp_processor_id());
	const u32 head = per_cpu(softnet_data, cpu).input_queue_head;
	struct Case {
		u16 cpu;
		u16 filter;
		u32 behind; // packets the backlog went past the flow's last one
		u32 flow_id;
		u16 rxq;
		bool expires;
	};
	const Case cases[] = {
		{cpu, 5, 0, 3, 0, false},
		{cpu, 5, 69, 3, 0, false},
		{cpu, 5, 70, 3, 0, true},
		{cpu, 5, static_cast<u32>(-5), 3, 0, false}, // a packet still queued
		{RPS_NO_CPU, 5, 0, 3, 0, true},
		{cpu, 6, 0, 3, 0, true},   // another filter took the entry
		{cpu, 5, 0, 8, 0, true},   // beyond the table
		{cpu, 5, 0, 3, 1, true},   // a queue without a table
	};
	for (const Case &c : cases) {
		p.flows->flows[3] = {c.cpu, c.filter, head - c.behind};
		const bool expires = rps_may_expire_flow(p.b, c.rxq, c.flow_id, 5);
		if (expires != c.expires)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, "expiry of a case", expires, c.expires);
	}
}
