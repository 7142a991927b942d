// ARP on an Ethernet device of the tests' own whose transmitted frames
// the tests read back: requests for a local address are answered and
// teach the sender; malformed or foreign packets are dropped without a
// word; unsolicited replies need arp_accept and respect locktime; an
// entry being resolved queues packets up to its byte limit, solicits, and
// sends what waited once the reply comes; and the table ioctls give their
// errors.
#include <varno/arp.h>
#include <varno/bottom_half.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/flow.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_netdev.h>
#include <varno/ktest_tpair.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/in.h>
#include <uapi/varno/sockios.h>

namespace {

// Frames the test device transmitted, oldest first, but for the stack's
// own, which are dropped.
struct sk_buff_head sent;

netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *)
{
	if (ktest_netdev::stack_sent(skb)) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	skb_queue_tail(&sent, skb);
	return NETDEV_TX_OK;
}

constexpr u8 OUR_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0xa0, 0x01};
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0xb0, 0x02};
constexpr u8 OTHER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0xc0, 0x03};
constexpr u8 BCAST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

constexpr u32 ip4(u8 a, u8 b, u8 c, u8 d) { return static_cast<u32>(a | b << 8 | c << 16 | d << 24); }
constexpr u32 OUR_IP = ip4(10, 77, 0, 1);
constexpr u32 PEER_IP = ip4(10, 77, 0, 2);

// An up device with ip/24, or none. The first device of a case starts
// the log of sent frames.
struct net_device *new_device(u32 ip = OUR_IP, const u8 *mac = OUR_MAC)
{
	if (ip == OUR_IP)
		skb_queue_head_init(&sent);
	struct net_device *dev = alloc_netdev(0, "ktarp%d", ktest_netdev::xmit_dev_setup<capture_xmit>);
	if (!dev)
		return nullptr;
	memcpy(dev->dev_addr, mac, ETH_ALEN);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	RtnlGuard rtnl;
	if (!dev_change_flags(dev, dev->flags | IFF_UP))
		ktest_add_ipv4_address(dev, ntohl(ip), ntohl(ip) | 0xff);
	return dev;
}

void remove_device(struct net_device *dev)
{
	ktest_netdev::remove_device(dev);
	skb_queue_purge(&sent);
}

// An ARP frame on Ethernet; fields the cases change are plain members.
struct ArpFrame {
	u8 dest[ETH_ALEN];
	u16 hrd = ARPHRD_ETHER, pro = ETH_P_IP;
	u8 hln = ETH_ALEN, pln = 4;
	u16 op = ARPOP_REQUEST;
	u8 sha[ETH_ALEN];
	u32 sip = PEER_IP;
	u8 tha[ETH_ALEN] = {};
	u32 tip = OUR_IP;
	unsigned int cut = 0; // bytes left off the end

	ArpFrame()
	{
		memcpy(dest, BCAST, ETH_ALEN);
		memcpy(sha, PEER_MAC, ETH_ALEN);
	}
	unsigned int build(u8 *f) const
	{
		memcpy(f, dest, ETH_ALEN);
		memcpy(f + 6, sha, ETH_ALEN);
		f[12] = 0x08;
		f[13] = 0x06;
		f[14] = static_cast<u8>(hrd >> 8);
		f[15] = static_cast<u8>(hrd);
		f[16] = static_cast<u8>(pro >> 8);
		f[17] = static_cast<u8>(pro);
		f[18] = hln;
		f[19] = pln;
		f[20] = static_cast<u8>(op >> 8);
		f[21] = static_cast<u8>(op);
		memcpy(f + 22, sha, ETH_ALEN);
		memcpy(f + 28, &sip, 4);
		memcpy(f + 32, tha, ETH_ALEN);
		memcpy(f + 38, &tip, 4);
		return 42 - cut;
	}
};

// Receives the frame on dev as the softirq would.
void inject(struct net_device *dev, const ArpFrame &frame)
{
	u8 bytes[64];
	const unsigned int len = frame.build(bytes);
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return;
	memcpy(skb_put(skb, len), bytes, len);
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

// The oldest frame the device sent, or none.
struct sk_buff *take_sent() { return skb_dequeue(&sent); }

// Waits for the device to send a frame (the entry timer solicits from
// softirq context); none after five seconds fails the case.
struct sk_buff *wait_sent()
{
	const unsigned long give_up = jiffies + 5 * HZ;
	while (skb_queue_empty(&sent) && time_before(jiffies, give_up))
		schedule_timeout_uninterruptible(1);
	return take_sent();
}

struct neighbour *entry(struct net_device *dev, u32 ip) { return __ipv4_neigh_lookup(dev, ip); }

u32 u32_at(const u8 *p)
{
	u32 v;
	memcpy(&v, p, 4);
	return v;
}

} // namespace

KTEST(arp, request_for_a_local_address_is_answered_and_teaches_the_sender)
{
	struct net_device *dev = new_device();
	KT_ASSERT(dev && __in_dev_get_rtnl(dev) && __in_dev_get_rtnl(dev)->ifa_list);
	inject(dev, ArpFrame());

	struct sk_buff *reply = take_sent();
	KT_ASSERT(reply != nullptr);
	const u8 *f = reply->data;
	KT_ASSERT_EQ(reply->len, 42u);
	KT_EXPECT_EQ(memcmp(f, PEER_MAC, 6), 0);      // to the asker
	KT_EXPECT_EQ(memcmp(f + 6, OUR_MAC, 6), 0);
	KT_EXPECT_EQ(f[12] << 8 | f[13], ETH_P_ARP);
	KT_EXPECT_EQ(f[14] << 8 | f[15], ARPHRD_ETHER);
	KT_EXPECT_EQ(f[16] << 8 | f[17], ETH_P_IP);
	KT_EXPECT_EQ(f[18], 6);
	KT_EXPECT_EQ(f[19], 4);
	KT_EXPECT_EQ(f[20] << 8 | f[21], ARPOP_REPLY);
	KT_EXPECT_EQ(memcmp(f + 22, OUR_MAC, 6), 0);
	KT_EXPECT_EQ(u32_at(f + 28), OUR_IP);
	KT_EXPECT_EQ(memcmp(f + 32, PEER_MAC, 6), 0);
	KT_EXPECT_EQ(u32_at(f + 38), PEER_IP);
	kfree_skb(reply);
	KT_EXPECT(take_sent() == nullptr);

	struct neighbour *n = entry(dev, PEER_IP);
	KT_ASSERT(n != nullptr);
	KT_EXPECT_EQ(n->nud_state, NUD_STALE);
	KT_EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
	neigh_release(n);
	remove_device(dev);
}

KTEST(arp, malformed_or_foreign_packets_are_dropped_silently)
{
	struct net_device *dev = new_device();
	KT_ASSERT(dev && __in_dev_get_rtnl(dev) && __in_dev_get_rtnl(dev)->ifa_list);
	struct Case {
		const char *what;
		void (*change)(ArpFrame &f);
	} cases[] = {
		{"hardware length 5", [](ArpFrame &f) { f.hln = 5; }},
		{"protocol length 16", [](ArpFrame &f) { f.pln = 16; }},
		{"operation 3", [](ArpFrame &f) { f.op = 3; }},
		{"InfiniBand hardware type", [](ArpFrame &f) { f.hrd = ARPHRD_INFINIBAND; }},
		{"IPv6 protocol type", [](ArpFrame &f) { f.pro = 0x86dd; }},
		{"multicast target", [](ArpFrame &f) { f.tip = ip4(224, 0, 0, 1); }},
		{"loopback target", [](ArpFrame &f) { f.tip = ip4(127, 0, 0, 1); }},
		{"cut short", [](ArpFrame &f) { f.cut = 5; }},
		{"reply from address 0", [](ArpFrame &f) { f.op = ARPOP_REPLY; f.sip = 0; }},
		{"unsolicited reply", [](ArpFrame &f) { f.op = ARPOP_REPLY; memcpy(f.dest, OUR_MAC, 6); }},
	};
	for (const Case &c : cases) {
		ArpFrame frame;
		c.change(frame);
		inject(dev, frame);
		struct sk_buff *skb = take_sent();
		if (skb) {
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, c.what);
			kfree_skb(skb);
		}
		if (struct neighbour *n = entry(dev, PEER_IP)) {
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, c.what);
			neigh_release(n);
		}
	}
	remove_device(dev);
}

KTEST(arp, address_probe_from_zero_is_answered_without_an_entry)
{
	struct net_device *dev = new_device();
	KT_ASSERT(dev && __in_dev_get_rtnl(dev) && __in_dev_get_rtnl(dev)->ifa_list);
	ArpFrame probe;
	probe.sip = 0;
	inject(dev, probe);
	struct sk_buff *reply = take_sent();
	KT_ASSERT(reply != nullptr);
	KT_EXPECT_EQ(memcmp(reply->data, PEER_MAC, 6), 0);
	KT_EXPECT_EQ(reply->data[20] << 8 | reply->data[21], ARPOP_REPLY);
	KT_EXPECT_EQ(u32_at(reply->data + 28), OUR_IP);
	KT_EXPECT_EQ(u32_at(reply->data + 38), 0u);
	kfree_skb(reply);
	struct neighbour *n = entry(dev, 0);
	KT_EXPECT(n == nullptr);
	if (n)
		neigh_release(n);
	remove_device(dev);
}

KTEST(arp, unsolicited_replies_need_arp_accept_and_locktime_keeps_the_first_answer)
{
	struct net_device *dev = new_device();
	struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	KT_ASSERT(in_dev && in_dev->ifa_list);
	ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ARP_ACCEPT, 1);
	neigh_var_set(in_dev->arp_parms, NEIGH_VAR_LOCKTIME, 1000 * HZ);

	// Addressed to this host: reachable; broadcast: stale.
	ArpFrame to_us;
	to_us.op = ARPOP_REPLY;
	memcpy(to_us.dest, OUR_MAC, 6);
	inject(dev, to_us);
	ArpFrame broadcast;
	broadcast.op = ARPOP_REPLY;
	broadcast.sip = ip4(10, 77, 0, 6);
	memcpy(broadcast.sha, OTHER_MAC, 6);
	inject(dev, broadcast);

	struct neighbour *n = entry(dev, PEER_IP);
	KT_ASSERT(n != nullptr);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	struct neighbour *other = entry(dev, broadcast.sip);
	KT_EXPECT(other != nullptr);
	if (other) {
		KT_EXPECT_EQ(other->nud_state, NUD_STALE);
		neigh_release(other);
	}

	// A second answer within locktime does not move the address...
	ArpFrame second = to_us;
	memcpy(second.sha, OTHER_MAC, 6);
	inject(dev, second);
	KT_EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
	// ...an announcement of the sender's own address does.
	ArpFrame announce;
	announce.tip = announce.sip = PEER_IP;
	memcpy(announce.sha, OTHER_MAC, 6);
	inject(dev, announce);
	KT_EXPECT_EQ(memcmp(n->ha, OTHER_MAC, 6), 0);
	KT_EXPECT(take_sent() == nullptr);
	neigh_release(n);
	remove_device(dev);
}

KTEST(arp, resolution_queues_up_to_the_byte_limit_then_sends_what_waited)
{
	struct net_device *dev = new_device();
	struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	KT_ASSERT(in_dev && in_dev->ifa_list);
	struct neighbour *n = neigh_create(&arp_tbl, &PEER_IP, dev);
	KT_ASSERT(!IS_ERR(n));

	// Packets with an IPv4 header from our address, room for the link
	// header in front, and their route (an Ethernet device's neighbours
	// cache headers, which needs the route's protocol).
	struct flowi4 fl4 = {};
	fl4.daddr = PEER_IP;
	fl4.saddr = OUR_IP;
	fl4.flowi4_oif = dev->ifindex;
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);
	KT_ASSERT(!IS_ERR(rt));
	constexpr int PACKETS = 5;
	unsigned int truesize = 0;
	for (int i = 0; i < PACKETS; i++) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KT_ASSERT(skb);
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
		memset(iph, 0, sizeof(*iph));
		iph->saddr = OUR_IP;
		iph->daddr = PEER_IP;
		skb->dev = dev;
		skb->protocol = htons(ETH_P_IP);
		skb_dst_set(skb, dst_clone(&rt->dst));
		truesize = skb->truesize;
		if (i == 0)
			neigh_var_set(in_dev->arp_parms, NEIGH_VAR_QUEUE_LEN_BYTES, static_cast<int>(3 * truesize));
		KT_EXPECT_EQ(neigh_event_send(n, skb), 1);
	}
	KT_EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(skb_queue_len(&n->arp_queue), 3u);
	KT_EXPECT_EQ(n->arp_queue_len_bytes, 3 * truesize);

	// The broadcast request, from the waiting packets' source.
	struct sk_buff *request = wait_sent();
	KT_ASSERT(request != nullptr);
	const u8 *f = request->data;
	KT_EXPECT_EQ(memcmp(f, BCAST, 6), 0);
	KT_EXPECT_EQ(f[12] << 8 | f[13], ETH_P_ARP);
	KT_EXPECT_EQ(f[20] << 8 | f[21], ARPOP_REQUEST);
	KT_EXPECT_EQ(u32_at(f + 28), OUR_IP);
	KT_EXPECT_EQ(u32_at(f + 38), PEER_IP);
	kfree_skb(request);
	while (struct sk_buff *more = take_sent()) {
		// Further requests of the same round may follow.
		KT_EXPECT_EQ(more->data[12] << 8 | more->data[13], ETH_P_ARP);
		kfree_skb(more);
	}

	ArpFrame answer;
	answer.op = ARPOP_REPLY;
	memcpy(answer.dest, OUR_MAC, 6);
	inject(dev, answer);
	KT_EXPECT_EQ(n->nud_state, NUD_REACHABLE);
	int waited = 0;
	while (struct sk_buff *skb = take_sent()) {
		if ((skb->data[12] << 8 | skb->data[13]) == ETH_P_IP) {
			waited++;
			KT_EXPECT_EQ(memcmp(skb->data, PEER_MAC, 6), 0);
		}
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(waited, 3);
	KT_EXPECT_EQ(n->arp_queue_len_bytes, 0u);
	ip_rt_put(rt);
	neigh_release(n);
	remove_device(dev);
}

KTEST(arp, proxy_answers_for_hosts_behind_another_device_and_delays_broadcast_requests)
{
	static constexpr u8 FAR_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0xa1, 0x01};
	struct net_device *dev = new_device();
	struct net_device *far = new_device(ip4(10, 78, 0, 1), FAR_MAC);
	struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	KT_ASSERT(in_dev && in_dev->ifa_list && far && __in_dev_get_rtnl(far)->ifa_list);
	ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	const u32 behind = ip4(10, 78, 0, 5);

	// Without proxy ARP nothing answers for a host behind the other
	// device.
	ArpFrame ask;
	ask.tip = behind;
	inject(dev, ask);
	KT_EXPECT(take_sent() == nullptr);

	ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_PROXY_ARP, 1);
	neigh_var_set(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY, 0);
	inject(dev, ask);
	struct sk_buff *reply = take_sent();
	KT_ASSERT(reply != nullptr);
	KT_EXPECT(reply->dev == dev);
	KT_EXPECT_EQ(reply->data[20] << 8 | reply->data[21], ARPOP_REPLY);
	KT_EXPECT_EQ(memcmp(reply->data + 22, OUR_MAC, 6), 0); // this host stands in
	KT_EXPECT_EQ(u32_at(reply->data + 28), behind);
	kfree_skb(reply);

	// With a delay a broadcast request waits in the proxy queue and is
	// answered when it comes out; one sent to this host is answered at
	// once.
	neigh_var_set(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY, 2);
	{
		// The wait is random below the delay and may end at the next
		// tick: with bottom halves off the proxy timer cannot answer
		// before the request has been seen waiting.
		BottomHalvesOff bh;
		inject(dev, ask);
		KT_EXPECT(take_sent() == nullptr);
		KT_EXPECT_EQ(skb_queue_len(&arp_tbl.proxy_queue), 1u);
	}
	reply = wait_sent();
	KT_ASSERT(reply != nullptr);
	KT_EXPECT_EQ(reply->data[20] << 8 | reply->data[21], ARPOP_REPLY);
	KT_EXPECT_EQ(u32_at(reply->data + 28), behind);
	kfree_skb(reply);
	ArpFrame direct = ask;
	memcpy(direct.dest, OUR_MAC, 6);
	inject(dev, direct);
	reply = take_sent();
	KT_EXPECT(reply != nullptr);
	kfree_skb(reply);

	// A host on the asking device's own link is never proxied.
	ArpFrame local = ask;
	local.tip = ip4(10, 77, 0, 7);
	inject(dev, local);
	KT_EXPECT(take_sent() == nullptr);
	remove_device(far);
	remove_device(dev);
}

KTEST(arp, table_ioctls_give_their_errors)
{
	struct net_device *dev = new_device();
	KT_ASSERT(dev && __in_dev_get_rtnl(dev));
	KernelAddrLimitGuard kernel_addresses;

	auto request = [&](u32 ip, int flags, const char *devname) {
		struct arpreq r = {};
		auto *pa = reinterpret_cast<struct sockaddr_in *>(&r.arp_pa);
		pa->sin_family = AF_INET;
		pa->sin_addr.s_addr = ip;
		r.arp_flags = flags;
		r.arp_ha.sa_family = ARPHRD_ETHER;
		memcpy(r.arp_ha.sa_data, OTHER_MAC, 6);
		if (devname)
			strlcpy(r.arp_dev, devname, sizeof(r.arp_dev));
		return r;
	};
	auto mask = [](struct arpreq &r, u32 m) {
		r.arp_flags |= ATF_NETMASK;
		reinterpret_cast<struct sockaddr_in *>(&r.arp_netmask)->sin_addr.s_addr = m;
	};
	const u32 HOST = ip4(10, 77, 0, 8);

	struct Case {
		const char *what;
		unsigned int cmd;
		struct arpreq r;
		int want;
	} cases[] = {
		{"unknown command", 0x8950, request(HOST, 0, dev->name), -EINVAL},
		{"IPv6 protocol address", SIOCGARP, [&] { auto r = request(HOST, 0, dev->name); r.arp_pa.sa_family = 10; return r; }(), -EPFNOSUPPORT},
		{"netmask without publish", SIOCSARP, [&] { auto r = request(HOST, 0, dev->name); mask(r, 0); return r; }(), -EINVAL},
		{"don't-publish without publish", SIOCSARP, request(HOST, ATF_DONTPUB, dev->name), -EINVAL},
		{"get without a device", SIOCGARP, request(HOST, 0, nullptr), -ENODEV},
		{"unknown device", SIOCSARP, request(HOST, ATF_COM, "ktarp_none"), -ENODEV},
		{"hardware type not the device's", SIOCSARP, [&] { auto r = request(HOST, ATF_COM, dev->name); r.arp_ha.sa_family = ARPHRD_INFINIBAND; return r; }(), -EINVAL},
		{"published with a /24 mask", SIOCSARP, [&] { auto r = request(HOST, ATF_PUBL, dev->name); mask(r, inet_make_mask(24)); return r; }(), -EINVAL},
		{"get of an absent entry", SIOCGARP, request(HOST, 0, dev->name), -ENXIO},
		{"delete of an absent entry", SIOCDARP, request(HOST, 0, dev->name), -ENXIO},
		{"delete of an absent proxy entry", SIOCDARP, request(HOST, ATF_PUBL, dev->name), -ENOENT},
	};
	for (Case &c : cases) {
		const int got = arp_ioctl(&init_net, c.cmd, &c.r);
		if (got != c.want)
			ktest_fail_values(KT_CURRENT, __FILE__, __LINE__, c.what, got, c.want);
	}

	// A permanent entry reads back as completed and permanent.
	struct arpreq set = request(HOST, ATF_PERM, dev->name);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, &set), 0);
	struct arpreq get = request(HOST, 0, dev->name);
	memset(get.arp_ha.sa_data, 0, sizeof(get.arp_ha.sa_data));
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCGARP, &get), 0);
	KT_EXPECT_EQ(get.arp_flags, ATF_PERM | ATF_COM);
	KT_EXPECT_EQ(memcmp(get.arp_ha.sa_data, OTHER_MAC, 6), 0);
	KT_EXPECT_STREQ(get.arp_dev, dev->name);
	struct arpreq del = request(HOST, 0, dev->name);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &del), 0);

	// An entry without state, and a no-ARP one (the broadcast address),
	// cannot be deleted and stay.
	const u32 fresh_ip = ip4(10, 77, 0, 9), bcast_ip = ip4(10, 77, 0, 255);
	struct neighbour *fresh = neigh_create(&arp_tbl, &fresh_ip, dev);
	struct neighbour *noarp = neigh_create(&arp_tbl, &bcast_ip, dev);
	KT_ASSERT(!IS_ERR(fresh) && !IS_ERR(noarp));
	KT_EXPECT_EQ(noarp->nud_state, NUD_NOARP);
	struct arpreq del_fresh = request(fresh_ip, 0, dev->name);
	struct arpreq del_noarp = request(bcast_ip, 0, dev->name);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &del_fresh), -ENXIO);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &del_noarp), -ENXIO);
	KT_EXPECT_EQ(fresh->dead, 0);
	KT_EXPECT_EQ(noarp->dead, 0);
	neigh_release(fresh);
	neigh_release(noarp);

	// Netmask 0 without a device: namespace-wide proxy ARP on, then off.
	struct arpreq proxy_on = request(HOST, ATF_PUBL, nullptr);
	mask(proxy_on, 0);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, &proxy_on), 0);
	KT_EXPECT_EQ(ipv4_devconf_get(net_ipv4(&init_net)->devconf_all, IPV4_DEVCONF_PROXY_ARP), 1);
	struct arpreq proxy_off = request(HOST, ATF_PUBL, nullptr);
	mask(proxy_off, 0);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &proxy_off), 0);
	KT_EXPECT_EQ(ipv4_devconf_get(net_ipv4(&init_net)->devconf_all, IPV4_DEVCONF_PROXY_ARP), 0);

	// A published host entry on the device, deleted once.
	struct arpreq publish = request(HOST, ATF_PUBL, dev->name);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCSARP, &publish), 0);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &publish), 0);
	KT_EXPECT_EQ(arp_ioctl(&init_net, SIOCDARP, &publish), -ENOENT);
	remove_device(dev);
}
