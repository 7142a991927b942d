// netpoll over the test pair: a datagram built and sent with interrupts
// off arriving in the other end's frame log, the set-up refusals with the
// device reference given back, frames deferred behind a stopped queue and
// sent in order once it runs again, the buffer pool standing in for
// failed allocations, and a finished buffer with a destructor left to the
// deferred free.
#include <asm/checksum.h>

#include <varno/bottom_half.h>
#include <varno/delay.h>
#include <varno/etherdevice.h>
#include <varno/ip.h>
#include <varno/irqflags.h>
#include <varno/checksum.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_tpair.h>
#include <varno/netdevice.h>
#include <varno/netpoll.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tpair.h>
#include <varno/xfrm.h>

#include "dev_internal.h"
#include "netpoll_internal.h"

namespace {

constexpr u16 LOCAL_PORT = 6665;
constexpr u16 REMOTE_PORT = 6666;
constexpr u32 LOCAL_ADDR = 0x0a490101;  // 10.73.1.1
constexpr u32 REMOTE_ADDR = 0x0a490102; // 10.73.1.2

// The test pair kt_npa/kt_npb, both up, kt_npa with 10.73.1.1/24.
struct np_pair {
	struct net_device *a = nullptr;
	struct net_device *b = nullptr;
	np_pair(bool address = true)
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_npa", "kt_npb");
		if (!a)
			return;
		b = __dev_get_by_name(&init_net, "kt_npb");
		if (!b || dev_open(a) || dev_open(b) || (address && !ktest_add_ipv4_address(a, LOCAL_ADDR, 0x0a4901ff)))
			b = nullptr;
	}
	~np_pair()
	{
		if (a)
			ktest_tpair_delete(a);
	}
	np_pair(const np_pair &) = delete;
	np_pair &operator=(const np_pair &) = delete;

	// Stops or restarts a's transmission as the pair's stall setting does.
	void stall(bool on)
	{
		alignas(4) unsigned char attr[NLA_HDRLEN + 4] = {};
		auto *nla = reinterpret_cast<struct nlattr *>(attr);
		nla->nla_len = NLA_HDRLEN + 1;
		nla->nla_type = 2; // TPAIR_INFO_STALL
		attr[NLA_HDRLEN] = on;
		struct nlattr *data[16] = {};
		data[2] = nla;
		struct nlattr *tb[IFLA_MAX + 1] = {};
		RtnlGuard rtnl;
		a->rtnl_link_ops->changelink(a, tb, data);
	}
};

// A netpoll user of kt_npa sending to kt_npb.
struct np_user {
	struct netpoll np = {};
	np_user(const struct net_device *peer)
	{
		np.name = "ktest";
		strlcpy(np.dev_name, "kt_npa", sizeof(np.dev_name));
		np.local_port = LOCAL_PORT;
		np.remote_port = REMOTE_PORT;
		np.remote_ip.ip = htonl(REMOTE_ADDR);
		memcpy(np.remote_mac, peer->dev_addr, ETH_ALEN);
	}
	~np_user() { netpoll_cleanup(&np); }
	np_user(const np_user &) = delete;
	np_user &operator=(const np_user &) = delete;

	// Sends text as a console does: with interrupts off.
	void send(const char *text)
	{
		IrqSaveGuard irq;
		netpoll_send_udp(&np, text, static_cast<int>(strlen(text)));
	}
};

// The newest frames of an end's log, oldest first.
struct frame_log {
	struct tpair_log_entry entries[8];
	unsigned int count;
};

frame_log *read_log(struct net_device *dev)
{
	auto *log = static_cast<frame_log *>(kzalloc(sizeof(frame_log), GFP_KERNEL));
	if (log)
		log->count = tpair_read_log(dev, log->entries, 8);
	return log;
}

// The received UDP/IPv4 frame of the log carrying payload, or none.
const struct tpair_log_entry *find_datagram(const frame_log *log, const char *payload)
{
	const size_t len = strlen(payload);
	for (unsigned int i = 0; i < log->count; i++) {
		const struct tpair_log_entry &e = log->entries[i];
		if (e.dir == tpair_dir::rx && e.protocol == 0x0800 && e.kept >= 42 + len && e.head[23] == 17 &&
		    !memcmp(e.head + 42, payload, len))
			return &e;
	}
	return nullptr;
}

// Waits until b has received the datagram carrying payload: its log entry
// copied into out.
void wait_for_datagram(struct net_device *b, const char *payload, struct tpair_log_entry *out)
{
	for (;;) {
		frame_log *log = read_log(b);
		const struct tpair_log_entry *e = log ? find_datagram(log, payload) : nullptr;
		if (e)
			*out = *e;
		kfree(log);
		if (e)
			return;
		msleep(1);
	}
}

u16 be16_at(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// Runs body with netpoll set up on the pair's first end towards its
// second.
template <typename Body>
void with_netpoll(struct ktest *__kt, Body body)
{
	np_pair p;
	KT_ASSERT(p.b);
	np_user user(p.b);
	KT_ASSERT_EQ(netpoll_setup(&user.np), 0);
	body(p, user);
}

} // namespace

KTEST(netpoll, datagram_sent_with_interrupts_off_reaches_the_other_end)
{
	with_netpoll(KT_CURRENT, [&](np_pair &p, np_user &user) {
		// No local address given: the device's first.
		KT_EXPECT_EQ(user.np.local_ip.ip, htonl(LOCAL_ADDR));
		KT_EXPECT(rcu_access_pointer(p.a->npinfo));

		const char *const first = "netpoll first line";
		const char *const second = "netpoll second line";
		user.send(first);
		user.send(second);
		struct tpair_log_entry one, two;
		wait_for_datagram(p.b, first, &one);
		wait_for_datagram(p.b, second, &two);

		const u8 *f = one.head;
		KT_EXPECT(!memcmp(f, p.b->dev_addr, ETH_ALEN));
		KT_EXPECT(!memcmp(f + ETH_ALEN, p.a->dev_addr, ETH_ALEN));
		const u8 *ip = f + ETH_HLEN;
		KT_EXPECT_EQ(ip[0], 0x45);
		KT_EXPECT_EQ(be16_at(ip + 2), 20 + 8 + strlen(first));
		KT_EXPECT_EQ(ip[8], 64); // time to live
		KT_EXPECT_EQ(ip_fast_csum(ip, 5), 0);
		// Consecutive identification numbers.
		KT_EXPECT_EQ(static_cast<u16>(be16_at(two.head + ETH_HLEN + 4) - be16_at(ip + 4)), 1);
		const u8 *udp = ip + 20;
		KT_EXPECT_EQ(be16_at(udp), LOCAL_PORT);
		KT_EXPECT_EQ(be16_at(udp + 2), REMOTE_PORT);
		KT_EXPECT_EQ(be16_at(udp + 4), 8 + strlen(first));
		// The checksum over the pseudo-header comes out right.
		u32 saddr, daddr;
		memcpy(&saddr, ip + 12, 4);
		memcpy(&daddr, ip + 16, 4);
		const unsigned int udp_len = 8 + static_cast<unsigned int>(strlen(first));
		KT_EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, udp_len, 17, csum_partial(udp, static_cast<int>(udp_len), 0)), 0);
		netpoll_cleanup(&user.np);
		KT_EXPECT(!user.np.dev);
		KT_EXPECT(!rcu_access_pointer(p.a->npinfo));
	});
}

KTEST(netpoll, ipv6_datagram_carries_its_own_header_and_checksum)
{
	np_pair p;
	KT_ASSERT(p.b);
	np_user user(p.b);
	user.np.ipv6 = true;
	const u8 local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x73, 0x01};
	const u8 remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x73, 0x02};
	memcpy(&user.np.local_ip.in6, local, 16);
	memcpy(&user.np.remote_ip.in6, remote, 16);
	KT_ASSERT_EQ(netpoll_setup(&user.np), 0);
	const char *const text = "netpoll over IPv6";
	user.send(text);
	// Found by its payload past the 40-byte header.
	const size_t len = strlen(text);
	struct tpair_log_entry e = {};
	for (bool found = false; !found; msleep(1)) {
		frame_log *log = read_log(p.b);
		for (unsigned int i = 0; log && i < log->count && !found; i++) {
			const struct tpair_log_entry &c = log->entries[i];
			if (c.dir == tpair_dir::rx && c.protocol == 0x86dd && c.kept >= 62 + len &&
			    !memcmp(c.head + 62, text, len)) {
				e = c;
				found = true;
			}
		}
		kfree(log);
		if (found)
			break;
	}
	const u8 *ip6 = e.head + ETH_HLEN;
	KT_EXPECT_EQ(ip6[0], 0x60);
	KT_EXPECT_EQ(be16_at(ip6 + 4), 8 + len);
	KT_EXPECT_EQ(ip6[6], 17);
	KT_EXPECT_EQ(ip6[7], 32);
	KT_EXPECT(!memcmp(ip6 + 8, local, 16) && !memcmp(ip6 + 24, remote, 16));
	const u8 *udp = ip6 + 40;
	KT_EXPECT_EQ(be16_at(udp), LOCAL_PORT);
	const unsigned int udp_len = 8 + static_cast<unsigned int>(len);
	struct in6_addr saddr, daddr;
	memcpy(&saddr, local, 16);
	memcpy(&daddr, remote, 16);
	KT_EXPECT_EQ(csum_ipv6_magic(&saddr, &daddr, udp_len, 17, csum_partial(udp, static_cast<int>(udp_len), 0)), 0);
}

KTEST(netpoll, setup_refusals_give_the_device_back)
{
	np_pair p(false);
	KT_ASSERT(p.b);
	// A test device, up: it has no poll controller.
	struct net_device *dummy = alloc_netdev(0, "kt_npd", ktest_netdev::test_dev_setup);
	KT_ASSERT(dummy);
	{
		RtnlGuard rtnl;
		if (register_netdevice(dummy)) {
			free_netdev(dummy);
			dummy = nullptr;
		} else {
			dev_open(dummy);
		}
	}
	KT_ASSERT(dummy);
	const struct {
		const char *dev;
		bool local_address;
		int err;
	} cases[] = {
		{"kt_npnone", true, -ENODEV},       // no such device
		{"kt_npd", true, -ENOTSUPP},        // no poll controller
		{"kt_npa", false, -EDESTADDRREQ},   // no address to send from
	};
	for (const auto &c : cases) {
		struct netpoll np = {};
		np.name = "ktest";
		strlcpy(np.dev_name, c.dev, sizeof(np.dev_name));
		if (c.local_address)
			np.local_ip.ip = htonl(LOCAL_ADDR);
		np.remote_ip.ip = htonl(REMOTE_ADDR);
		KT_EXPECT_EQ(netpoll_setup(&np), c.err);
		// Nothing stays bound, so nothing is held for a cleanup.
		KT_EXPECT(!np.dev);
	}
	// A device under a master is the master's to poll.
	int linked;
	{
		RtnlGuard rtnl;
		linked = netdev_master_upper_dev_link(p.a, dummy);
	}
	KT_EXPECT_EQ(linked, 0);
	if (!linked) {
		struct netpoll np = {};
		np.name = "ktest";
		strlcpy(np.dev_name, "kt_npa", sizeof(np.dev_name));
		np.local_ip.ip = htonl(LOCAL_ADDR);
		np.remote_ip.ip = htonl(REMOTE_ADDR);
		KT_EXPECT_EQ(netpoll_setup(&np), -EBUSY);
		KT_EXPECT(!np.dev);
		RtnlGuard rtnl;
		netdev_upper_dev_unlink(p.a, dummy);
	}
	KT_EXPECT(!rcu_access_pointer(p.a->npinfo));
	KT_EXPECT(!rcu_access_pointer(dummy->npinfo));
	unregister_netdev(dummy);
	free_netdev(dummy);
}

namespace {

// Runs body with the first end's driver refusing to transmit as well.
template <typename Body>
void with_stalled_queue(struct ktest *__kt, Body body)
{
	with_netpoll(__kt, [&](np_pair &p, np_user &user) {
		struct netpoll_info *npinfo = rcu_access_pointer(p.a->npinfo);
		KT_ASSERT(npinfo);
		p.stall(true);
		body(p, user, npinfo);
	});
}

} // namespace

KTEST(netpoll, frames_wait_behind_a_stopped_queue_and_go_in_order)
{
	with_stalled_queue(KT_CURRENT, [&](np_pair &p, np_user &user, struct netpoll_info *npinfo) {
		const unsigned long polls = tpair_netpoll_polls(p.a);
		user.send("netpoll deferred one");
		// The driver refused for a tick of tries, polled between them.
		KT_EXPECT(tpair_netpoll_polls(p.a) > polls);
		user.send("netpoll deferred two");
		{
			SpinLockIrqSaveGuard guard(npinfo->txq.lock);
			// The work may have taken the head out for a moment and put it back.
			const struct sk_buff *head = skb_peek(&npinfo->txq);
			KT_EXPECT(skb_queue_len(&npinfo->txq) <= 2);
			if (head && skb_queue_len(&npinfo->txq) == 2)
				KT_EXPECT(!memcmp(head->data + 42, "netpoll deferred one", 20));
		}
		p.stall(false);
		struct tpair_log_entry one, two;
		wait_for_datagram(p.b, "netpoll deferred one", &one);
		wait_for_datagram(p.b, "netpoll deferred two", &two);
		KT_EXPECT(one.number < two.number);
		KT_EXPECT_EQ(skb_queue_len(&npinfo->txq), 0U);
	});
}

KTEST(netpoll, waiting_frame_of_a_device_gone_down_is_dropped_not_sent)
{
	with_stalled_queue(KT_CURRENT, [&](np_pair &p, np_user &user, struct netpoll_info *npinfo) {
		const long dropped = atomic_long_read(&p.a->tx_dropped);
		user.send("netpoll never sent");
		{
			RtnlGuard rtnl;
			dev_close(p.a);
		}
		p.stall(false);
		// The deferred transmit runs once more, now, and finds the end down.
		flush_delayed_work(&npinfo->tx_work);
		KT_EXPECT_EQ(skb_queue_len(&npinfo->txq), 0U);
		KT_EXPECT(atomic_long_read(&p.a->tx_dropped) > dropped);
		frame_log *log = read_log(p.b);
		KT_ASSERT(log);
		KT_EXPECT(!find_datagram(log, "netpoll never sent"));
		kfree(log);
	});
}

namespace {

// netpoll's allocations fail while it lives.
struct failing_allocations {
	failing_allocations() { atomic_set(&netpoll_alloc_failures, 1000000); }
	~failing_allocations() { atomic_set(&netpoll_alloc_failures, 0); }
};

} // namespace

KTEST(netpoll, pool_buffers_stand_in_for_failed_allocations)
{
	with_netpoll(KT_CURRENT, [&](np_pair &p, np_user &user) {
		refill_skbs();
		KT_ASSERT_EQ(netpoll_pool_length(), MAX_SKBS);
		{
			failing_allocations failing;
			user.send("netpoll from the pool one");
			user.send("netpoll from the pool two");
			KT_EXPECT_EQ(netpoll_pool_length(), MAX_SKBS - 2);
			// Larger than a pool buffer: dropped once the tries are spent.
			char *big = static_cast<char *>(kmalloc(1501, GFP_KERNEL));
			KT_ASSERT(big);
			memset(big, 'b', 1500);
			big[1500] = 0;
			user.send(big);
			kfree(big);
			KT_EXPECT_EQ(netpoll_pool_length(), MAX_SKBS - 2);
		}
		struct tpair_log_entry e;
		wait_for_datagram(p.b, "netpoll from the pool one", &e);
		wait_for_datagram(p.b, "netpoll from the pool two", &e);
		// Thirty in the pool: a refill adds exactly two.
		refill_skbs();
		KT_EXPECT_EQ(netpoll_pool_length(), MAX_SKBS);
	});
}

namespace {

bool destructor_ran;
void note_destructor(struct sk_buff *) { __atomic_store_n(&destructor_ran, true, __ATOMIC_RELEASE); }

} // namespace

KTEST(netpoll, finished_buffer_with_a_destructor_is_left_to_the_deferred_free)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	__atomic_store_n(&destructor_ran, false, __ATOMIC_RELEASE);
	skb->destructor = note_destructor;
	bool requeued;
	{
		IrqSaveGuard irq;
		__dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
		zap_completion_queue();
		// Back on this processor's queue, for the transmit softirq.
		struct sk_buff *queued = this_cpu_ptr(&softnet_data)->completion_queue;
		requeued = false;
		for (; queued; queued = queued->next)
			requeued |= queued == skb;
	}
	KT_EXPECT(requeued);
	while (!__atomic_load_n(&destructor_ran, __ATOMIC_ACQUIRE))
		msleep(1);
}

KTEST(netpoll, finished_buffer_with_a_security_path_is_left_to_the_deferred_free)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KT_ASSERT(skb);
	skb->sp = secpath_dup(nullptr);
	KT_ASSERT(skb->sp);
	bool requeued = false;
	{
		IrqSaveGuard irq;
		__dev_kfree_skb_irq(skb, SKB_REASON_CONSUMED);
		zap_completion_queue();
		// Its associations are released outside interrupt context: the
		// buffer is back on this processor's queue, for the softirq.
		for (struct sk_buff *queued = this_cpu_ptr(&softnet_data)->completion_queue; queued;
		     queued = queued->next)
			requeued |= queued == skb;
	}
	KT_EXPECT(requeued);
}

KTEST(netpoll, message_too_long_for_the_length_fields_is_not_sent)
{
	with_netpoll(KT_CURRENT, [&](np_pair &p, np_user &user) {
		// 65508 bytes: one past what a 16-bit IPv4 total length holds.
		constexpr int too_long = 0xffff - 20 - 8 + 1;
		char *big = static_cast<char *>(kmalloc(too_long, GFP_KERNEL));
		KT_ASSERT(big);
		memset(big, 'x', too_long);
		{
			IrqSaveGuard irq;
			netpoll_send_udp(&user.np, big, too_long);
		}
		kfree(big);
		const char *const after = "netpoll after the long one";
		user.send(after);
		struct tpair_log_entry e;
		wait_for_datagram(p.b, after, &e);
		frame_log *log = read_log(p.a);
		KT_ASSERT(log);
		bool long_frame = false;
		for (unsigned int i = 0; i < log->count; i++)
			if (log->entries[i].len > 0xffff)
				long_frame = true;
		kfree(log);
		KT_EXPECT(!long_frame);
	});
}
