// The receive core's dispatch: taps before protocol handlers with one
// shared buffer, the receive hook and its exact delivery, buffers from the
// emergency reserves, and user pages lent for zero-copy.
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/etherdevice.h>
#include <varno/jump_label.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_skb.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 TEST_PROTO = 0x88B5;

// What each handler saw, in the order they were called.
struct Seen {
	const struct packet_type *pt;
	int users;
	bool memalloc;
	bool zerocopy;
	u8 pkt_type;
	u16 vlan_tci;
};

struct Record {
	Seen seen[8];
	int n;
};

Record record;

int note_frame(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	if (record.n < 8)
		record.seen[record.n++] = {pt, atomic_read(&skb->users), (current->flags & PF_MEMALLOC) != 0,
					   (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) != 0, skb->pkt_type,
					   skb->vlan_tci};
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// A handler noting what it sees, registered for its scope.
class Handler {
public:
	Handler(u16 type, struct net_device *dev) : pt_{}
	{
		pt_.type = htons(type);
		pt_.dev = dev;
		pt_.func = note_frame;
		dev_add_pack(&pt_);
	}
	~Handler() { dev_remove_pack(&pt_); }
	Handler(const Handler &) = delete;
	Handler &operator=(const Handler &) = delete;
	const struct packet_type *pt() const { return &pt_; }

private:
	struct packet_type pt_;
};

// A socket serving swap exists for the scope.
class MemallocSocks {
public:
	MemallocSocks() { static_key_slow_inc(&memalloc_socks); }
	~MemallocSocks() { static_key_slow_dec(&memalloc_socks); }
	MemallocSocks(const MemallocSocks &) = delete;
	MemallocSocks &operator=(const MemallocSocks &) = delete;
};

// The receive hook of a device for the scope.
class HookGuard {
public:
	HookGuard(struct net_device *dev, rx_handler_func_t *hook) : dev_(dev)
	{
		RtnlGuard rtnl;
		result_ = netdev_rx_handler_register(dev, hook, nullptr);
	}
	~HookGuard()
	{
		if (result_ == 0) {
			RtnlGuard rtnl;
			netdev_rx_handler_unregister(dev_);
		}
	}
	HookGuard(const HookGuard &) = delete;
	HookGuard &operator=(const HookGuard &) = delete;
	int result() const { return result_; }

private:
	struct net_device *dev_;
	int result_;
};

// A frame of type to dev's own address, classified as the driver would.
struct sk_buff *frame_for(struct net_device *dev, u16 type)
{
	constexpr unsigned int payload = 46;
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, payload), 0, payload);
	skb->dev = dev;
	dev->header_ops->create(skb, dev, type, dev->dev_addr, nullptr, skb->len);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

int receive(struct sk_buff *skb)
{
	local_bh_disable();
	const int ret = netif_receive_skb(skb);
	local_bh_enable();
	return ret;
}

void set_address(struct net_device *dev)
{
	const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x43};
	memcpy(dev->dev_addr, addr, ETH_ALEN);
}

rx_handler_result_t exact_hook(struct sk_buff **) { return RX_HANDLER_EXACT; }
rx_handler_result_t pass_hook(struct sk_buff **) { return RX_HANDLER_PASS; }

} // namespace

// The tap comes first and shares the buffer through one extra reference;
// the protocol handler, last, gets it without one: nothing is cloned.
KTEST(netdev_rx, tap_is_called_first_and_only_it_takes_an_extra_reference)
{
	ktest_netdev::Registered reg("ktrx%d");
	KT_ASSERT(reg.get());
	struct net_device *dev = reg.get();
	set_address(dev);
	Handler tap(ETH_P_ALL, dev);
	Handler proto(TEST_PROTO, dev);
	record.n = 0;
	struct sk_buff *skb = frame_for(dev, TEST_PROTO);
	KT_ASSERT(skb);
	KT_EXPECT_EQ(receive(skb), NET_RX_SUCCESS);
	KT_ASSERT_EQ(record.n, 2);
	KT_EXPECT(record.seen[0].pt == tap.pt());
	KT_EXPECT_EQ(record.seen[0].users, 2);
	KT_EXPECT(record.seen[1].pt == proto.pt());
	KT_EXPECT_EQ(record.seen[1].users, 1);
}

// Exact delivery keeps the frame from handlers for any device; a second
// hook on the device is refused.
KTEST(netdev_rx, exact_receive_hook_keeps_frames_from_handlers_for_any_device)
{
	ktest_netdev::Registered reg("ktrx%d");
	KT_ASSERT(reg.get());
	struct net_device *dev = reg.get();
	set_address(dev);
	Handler bound(TEST_PROTO, dev);
	Handler any(TEST_PROTO, nullptr);
	struct Case {
		const char *what;
		rx_handler_func_t *hook;
		int seen;
	};
	static const Case cases[] = {
		{"exact", exact_hook, 1},
		{"pass", pass_hook, 2},
	};
	for (const Case &c : cases) {
		HookGuard hook(dev, c.hook);
		KT_ASSERT_EQ(hook.result(), 0);
		{
			HookGuard second(dev, pass_hook);
			KT_EXPECT_EQ(second.result(), -EBUSY);
		}
		record.n = 0;
		struct sk_buff *skb = frame_for(dev, TEST_PROTO);
		KT_ASSERT(skb);
		receive(skb);
		if (record.n != c.seen)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, record.n, c.seen);
		bool bound_seen = false;
		for (int i = 0; i < record.n; i++)
			bound_seen |= record.seen[i].pt == bound.pt();
		KT_EXPECT(bound_seen);
	}
}

// While a socket serves swap, a buffer from the reserves is handled with
// the right to use them, reaches no tap and no protocol that does not
// serve swap (that one is dropped and counted), and the task's own
// setting comes back afterwards.
KTEST(netdev_rx, reserve_buffer_skips_taps_and_protocols_that_do_not_serve_swap)
{
	ktest_netdev::Registered reg("ktrx%d");
	KT_ASSERT(reg.get());
	struct net_device *dev = reg.get();
	set_address(dev);
	Handler tap(ETH_P_ALL, dev);
	Handler other(TEST_PROTO, dev);
	Handler arp(ETH_P_ARP, dev);
	KT_ASSERT(!(current->flags & PF_MEMALLOC));
	MemallocSocks swapping;

	record.n = 0;
	const long dropped_before = atomic_long_read(&dev->rx_dropped);
	struct sk_buff *skb = frame_for(dev, TEST_PROTO);
	KT_ASSERT(skb);
	skb->pfmemalloc = 1;
	KT_EXPECT_EQ(receive(skb), NET_RX_DROP);
	KT_EXPECT_EQ(record.n, 0);
	KT_EXPECT_EQ(atomic_long_read(&dev->rx_dropped) - dropped_before, 1);

	// Seen by what serves swap, with the right to the reserves.
	struct Case {
		const char *what;
		bool reserve;
		bool tap_sees;
	};
	static const Case cases[] = {
		{"reserve buffer", true, false},
		{"ordinary buffer", false, true},
	};
	for (const Case &c : cases) {
		record.n = 0;
		skb = frame_for(dev, ETH_P_ARP);
		KT_ASSERT(skb);
		skb->pfmemalloc = c.reserve;
		receive(skb);
		bool tap_seen = false;
		int arp_seen = 0;
		for (int i = 0; i < record.n; i++) {
			tap_seen |= record.seen[i].pt == tap.pt();
			if (record.seen[i].pt == arp.pt()) {
				arp_seen++;
				if (record.seen[i].memalloc != c.reserve)
					ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what,
							  record.seen[i].memalloc, c.reserve);
			}
		}
		if (tap_seen != c.tap_sees)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, tap_seen, c.tap_sees);
		KT_EXPECT_EQ(arp_seen, 1);
		KT_EXPECT(!(current->flags & PF_MEMALLOC));
	}
}

// A frame whose fragments are a sender's user pages (a transmit turned
// into a receive) reaches every handler with private copies: the sender
// is told once, and no handler can keep the lent pages.
KTEST(netdev_rx, handlers_never_see_lent_user_pages)
{
	ktest_netdev::Registered reg("ktrx%d");
	KT_ASSERT(reg.get());
	struct net_device *dev = reg.get();
	set_address(dev);
	Handler last(TEST_PROTO, dev);
	// One handler: the last takes the buffer without an extra reference;
	// two: the first shares it.
	static constexpr int handler_counts[] = {1, 2};
	for (const int handlers : handler_counts) {
		struct sk_buff *skb = frame_for(dev, TEST_PROTO);
		KT_ASSERT(skb);
		KtestLentPage lent;
		KT_ASSERT(ktest_lend_page(skb, &lent, 0, 64));
		record.n = 0;
		if (handlers == 2) {
			Handler first(TEST_PROTO, dev);
			receive(skb);
		} else {
			receive(skb);
		}
		KT_ASSERT_EQ(record.n, handlers);
		for (int i = 0; i < record.n; i++)
			KT_EXPECT(!record.seen[i].zerocopy);
		KT_EXPECT_EQ(lent.reports, 1);
		KT_EXPECT_EQ(page_count(lent.page), 1);
		put_page(lent.page);
	}
}

// With no VLAN device to take it, a tagged frame goes on untagged; a
// non-zero VLAN id marks it as for another host, id 0 (priority only)
// keeps its class.
KTEST(netdev_rx, tag_without_a_vlan_device_is_cleared_and_a_vlan_id_marks_another_host)
{
	ktest_netdev::Registered reg("ktrx%d");
	KT_ASSERT(reg.get());
	struct net_device *dev = reg.get();
	set_address(dev);
	Handler proto(TEST_PROTO, dev);
	struct Case {
		const char *what;
		u16 tci;
		u8 pkt_type;
	};
	static const Case cases[] = {
		{"id 5", 5, PACKET_OTHERHOST},
		{"id 0, priority 3", 3 << 13, PACKET_HOST},
	};
	for (const Case &c : cases) {
		record.n = 0;
		struct sk_buff *skb = frame_for(dev, TEST_PROTO);
		KT_ASSERT(skb);
		skb->vlan_proto = htons(ETH_P_8021Q);
		skb->vlan_tci = VLAN_TAG_PRESENT | c.tci;
		receive(skb);
		KT_ASSERT_EQ(record.n, 1);
		if (record.seen[0].pkt_type != c.pkt_type)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, record.seen[0].pkt_type, c.pkt_type);
		KT_EXPECT_EQ(record.seen[0].vlan_tci, 0);
	}
}
