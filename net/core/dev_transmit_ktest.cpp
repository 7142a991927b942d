// The transmit core on its way to the driver: a VLAN tag the device cannot
// insert goes into the data, and a device without a queue is guarded
// against re-entry and against a driver that asks to queue.
#include <varno/bottom_half.h>
#include <varno/byteorder.h>
#include <varno/etherdevice.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_wait.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>

namespace {

// A local experimental EtherType: no protocol of the system claims it.
constexpr u16 TEST_PROTO = 0x88B5;

struct Sent {
	int count;
	u8 head[ETH_HLEN + 4];
	u16 vlan_tci;
	u16 protocol;
	unsigned int len;
};

Sent sent;

netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *)
{
	if (!ktest_netdev::stack_sent(skb)) {
		sent.count++;
		skb_copy_bits(skb, 0, sent.head, sizeof(sent.head));
		sent.vlan_tci = skb->vlan_tci;
		sent.protocol = skb->protocol;
		sent.len = skb->len;
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

struct sk_buff *test_frame(struct net_device *dev, unsigned int headroom)
{
	constexpr unsigned int payload = 46;
	struct sk_buff *skb = alloc_skb(headroom + ETH_HLEN + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(headroom + ETH_HLEN));
	memset(skb_put(skb, payload), 0x5a, payload);
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = htons(TEST_PROTO);
	dev->header_ops->create(skb, dev, TEST_PROTO, dev->broadcast, nullptr, skb->len);
	return skb;
}

bool open_device(struct net_device *dev)
{
	RtnlGuard rtnl;
	return dev_open(dev) == 0;
}

} // namespace

// A device without tag insertion gets the tag in the data after the two
// addresses (a short or shared head made room first); one that inserts
// tags itself gets it out of band.
KTEST(netdev_tx, vlan_tag_goes_into_the_data_for_a_device_that_cannot_insert_it)
{
	struct Case {
		const char *what;
		netdev_features_t features;
		unsigned int headroom;
		bool shared;
		bool in_data;
	};
	static const Case cases[] = {
		{"no insertion, room", 0, 16, false, true},
		{"no insertion, no room", 0, 0, false, true},
		{"no insertion, shared head", 0, 16, true, true},
		{"device inserts", NETIF_F_HW_VLAN_CTAG_TX, 16, false, false},
	};
	ktest_netdev::Registered reg("kttx%d", ktest_netdev::xmit_dev_setup<capture_xmit>);
	struct net_device *dev = reg.get();
	KT_ASSERT(dev);
	KT_ASSERT(open_device(dev));
	constexpr u16 tci = 5;
	for (const Case &c : cases) {
		dev->features = c.features;
		sent = {};
		struct sk_buff *skb = test_frame(dev, c.headroom);
		KT_ASSERT(skb);
		const unsigned int len = skb->len;
		skb->vlan_proto = htons(ETH_P_8021Q);
		skb->vlan_tci = VLAN_TAG_PRESENT | tci;
		struct sk_buff *other = c.shared ? skb_clone(skb, GFP_KERNEL) : nullptr;
		if (c.shared)
			KT_ASSERT(other);
		dev_queue_xmit(skb);
		if (other) {
			// The other holder's bytes are untouched.
			u16 type;
			KT_EXPECT_EQ(skb_copy_bits(other, 2 * ETH_ALEN, &type, 2), 0);
			KT_EXPECT_EQ(ntohs(type), TEST_PROTO);
			kfree_skb(other);
		}
		// The queue may hand the frame to the transmit softirq (a busy
		// processor is asked to reschedule), so the send is waited for.
		ktest_wait_bounded([] { return READ_ONCE(sent.count) != 0; });
		if (READ_ONCE(sent.count) != 1) {
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, READ_ONCE(sent.count), 1);
			continue;
		}
		const u16 proto_at_12 = static_cast<u16>(sent.head[12] << 8 | sent.head[13]);
		if (c.in_data) {
			KT_EXPECT_EQ(sent.vlan_tci, 0);
			KT_EXPECT_EQ(sent.len, len + 4);
			KT_EXPECT_EQ(ntohs(sent.protocol), ETH_P_8021Q);
			KT_EXPECT_EQ(proto_at_12, ETH_P_8021Q);
			KT_EXPECT_EQ(static_cast<u16>(sent.head[14] << 8 | sent.head[15]), tci);
			KT_EXPECT_EQ(static_cast<u16>(sent.head[16] << 8 | sent.head[17]), TEST_PROTO);
			KT_EXPECT(!memcmp(sent.head, dev->broadcast, ETH_ALEN));
		} else {
			KT_EXPECT_EQ(sent.vlan_tci, VLAN_TAG_PRESENT | tci);
			KT_EXPECT_EQ(sent.len, len);
			KT_EXPECT_EQ(proto_at_12, TEST_PROTO);
		}
	}
}

namespace {

struct net_device *loop_dev;
int loop_depth;
int inner_result;

// A tunnel that sends into itself: the core must refuse the nested send.
netdev_tx_t reenter_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (!ktest_netdev::stack_sent(skb) && dev == loop_dev && loop_depth++ == 0) {
		struct sk_buff *again = skb_clone(skb, GFP_ATOMIC);
		if (again)
			inner_result = dev_queue_xmit(again);
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// A driver that asks the core to queue what the test sends.
netdev_tx_t busy_xmit(struct sk_buff *skb, struct net_device *)
{
	if (!ktest_netdev::stack_sent(skb))
		return NETDEV_TX_BUSY;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

template <decltype(net_device_ops::ndo_start_xmit) xmit>
void queueless_setup(struct net_device *dev)
{
	ktest_netdev::xmit_dev_setup<xmit>(dev);
	dev->tx_queue_len = 0;
}

} // namespace

KTEST(netdev_tx, queueless_device_refuses_reentry_and_a_driver_that_asks_to_queue)
{
	{
		ktest_netdev::Registered reg("kttx%d", queueless_setup<reenter_xmit>);
		struct net_device *dev = reg.get();
		KT_ASSERT(dev);
		KT_ASSERT(open_device(dev));
		KT_ASSERT(!rcu_access_pointer(netdev_get_tx_queue(dev, 0)->qdisc)->enqueue);
		const int loops_before = ktest_log_count("Dead loop on virtual device");
		const long dropped_before = atomic_long_read(&dev->tx_dropped);
		loop_dev = dev;
		loop_depth = 0;
		inner_result = 0;
		struct sk_buff *skb = test_frame(dev, 16);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
		loop_dev = nullptr;
		KT_EXPECT_EQ(inner_result, -ENETDOWN);
		KT_EXPECT_EQ(atomic_long_read(&dev->tx_dropped) - dropped_before, 1);
		if (loops_before >= 0)
			KT_EXPECT(ktest_log_count("Dead loop on virtual device") > loops_before);
	}
	{
		ktest_netdev::Registered reg("kttx%d", queueless_setup<busy_xmit>);
		struct net_device *dev = reg.get();
		KT_ASSERT(dev);
		KT_ASSERT(open_device(dev));
		const int asks_before = ktest_log_count("asks to queue packet");
		const long dropped_before = atomic_long_read(&dev->tx_dropped);
		struct sk_buff *skb = test_frame(dev, 16);
		KT_ASSERT(skb);
		KT_EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
		KT_EXPECT_EQ(atomic_long_read(&dev->tx_dropped) - dropped_before, 1);
		if (asks_before >= 0)
			KT_EXPECT(ktest_log_count("asks to queue packet") > asks_before);
	}
}

namespace {

struct TapSeen {
	struct packet_type pt;
	int count;
	u8 pkt_type;
	bool stamped;
};

TapSeen own_tap, other_tap;

int note_tap(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	TapSeen *tap = pt == &own_tap.pt ? &own_tap : &other_tap;
	tap->count++;
	tap->pkt_type = skb->pkt_type;
	tap->stamped = skb->tstamp != 0;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

// Registered for the scope.
class TapGuard {
public:
	TapGuard(TapSeen &tap, struct net_device *dev, void *owner) : tap_(tap)
	{
		tap_ = {};
		tap_.pt.type = htons(ETH_P_ALL);
		tap_.pt.dev = dev;
		tap_.pt.func = note_tap;
		tap_.pt.af_packet_priv = owner;
		dev_add_pack(&tap_.pt);
	}
	~TapGuard() { dev_remove_pack(&tap_.pt); }
	TapGuard(const TapGuard &) = delete;
	TapGuard &operator=(const TapGuard &) = delete;

private:
	TapSeen &tap_;
};

// Receive time stamps are wanted for the scope.
class StampsWanted {
public:
	StampsWanted() { net_enable_timestamp(); }
	~StampsWanted() { net_disable_timestamp(); }
	StampsWanted(const StampsWanted &) = delete;
	StampsWanted &operator=(const StampsWanted &) = delete;
};

} // namespace

// The sending socket's own tap does not see what it sends; another tap
// does, as outgoing, stamped only while someone wants stamps.
KTEST(netdev_tx, sending_socket_tap_is_skipped_and_others_see_outgoing_frames)
{
	ktest_netdev::Registered reg("kttx%d", ktest_netdev::xmit_dev_setup<capture_xmit>);
	struct net_device *dev = reg.get();
	KT_ASSERT(dev);
	auto *sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
	KT_ASSERT(sk);
	struct Case {
		const char *what;
		bool stamps;
	};
	static const Case cases[] = {{"no stamps wanted", false}, {"stamps wanted", true}};
	for (const Case &c : cases) {
		TapGuard own(own_tap, dev, sk);
		TapGuard other(other_tap, dev, nullptr);
		struct sk_buff *skb = test_frame(dev, 16);
		KT_ASSERT(skb);
		skb->sk = sk;
		if (c.stamps) {
			StampsWanted wanted;
			dev_queue_xmit_nit(skb, dev);
		} else {
			dev_queue_xmit_nit(skb, dev);
		}
		skb->sk = nullptr;
		kfree_skb(skb);
		KT_EXPECT_EQ(own_tap.count, 0);
		KT_EXPECT_EQ(other_tap.count, 1);
		KT_EXPECT_EQ(other_tap.pkt_type, PACKET_OUTGOING);
		if (other_tap.stamped != c.stamps)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, other_tap.stamped, c.stamps);
	}
	kfree(sk);
}
