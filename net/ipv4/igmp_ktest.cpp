// IGMP on one end of a test pair (kt_iga, 10.78.0.1/24), its reports
// caught on the other end (kt_igb): group records and their link-layer
// address, the hash made at four groups, the reports of each version,
// IGMPv3 records split or cut at the device MTU, and malformed packets
// that leave the device's state alone.
#include <asm/checksum.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/igmp.h>
#include <varno/arp.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/igmp.h>
#include <varno/igmp_rules.h>
#include <varno/inetdevice.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ktest_tpair.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 LOCAL = 0x0A4E0001; // 10.78.0.1, on end a
// A generous bound on a wait for a report that is due within a second:
// it only keeps a broken case from hanging the run.
constexpr unsigned long REPORT_WAIT = 120 * HZ;

constexpr u32 group_addr(unsigned int low) { return htonl(0xEF4E0000U | (low & 0xFFFF)); } // 239.78.x.y

KtestFrameTap tap;

class Pair {
public:
	struct net_device *a = nullptr;
	struct net_device *b = nullptr;
	struct in_device *in_dev = nullptr;

	Pair()
	{
		RtnlGuard rtnl;
		a = ktest_tpair_create("kt_iga", "kt_igb");
		if (!a)
			return;
		b = __dev_get_by_name(&init_net, "kt_igb");
		tap.attach(b, ETH_P_IP);
		dev_change_flags(b, b->flags | IFF_UP);
		dev_change_flags(a, a->flags | IFF_UP);
		in_dev = __in_dev_get_rtnl(a);
		addressed = ktest_add_ipv4_address(a, LOCAL, 0x0A4E00FF);
	}

	~Pair()
	{
		if (b)
			tap.detach();
		if (a)
			ktest_tpair_delete(a);
	}

	bool ready() const { return a && b && in_dev && addressed; }

	void force_version(int version) const { ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORCE_IGMP_VERSION, version); }

	void join(u32 group) const
	{
		RtnlGuard rtnl;
		ip_mc_inc_group(in_dev, group);
	}
	void leave(u32 group) const
	{
		RtnlGuard rtnl;
		ip_mc_dec_group(in_dev, group);
	}

	struct ip_mc_list *group(u32 addr) const
	{
		for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
			if (im->multiaddr == addr)
				return im;
		}
		return nullptr;
	}

	// The users of the group's link address in kt_iga's multicast list
	// (0: not there). Other protocols' addresses on the list are not
	// counted: IPv6 adds its own groups while the test runs.
	int link_users(u32 group) const
	{
		u8 hw[MAX_ADDR_LEN];
		if (arp_mc_map(group, hw, a, 0))
			return -1;
		SpinLockBhGuard g(a->addr_list_lock);
		int users = 0;
		struct netdev_hw_addr *ha;
		list_for_each_entry(ha, &a->mc.list, list) {
			if (memcmp(ha->addr, hw, a->addr_len) == 0)
				users += ha->refcount;
		}
		return users;
	}

	bool member(u32 addr) const
	{
		RcuReadGuard rcu;
		return ip_check_mc_rcu(in_dev, addr, 0, IPPROTO_UDP) != 0;
	}

	// The next IGMP packet kt_iga sent, from its IP header on; none when
	// nothing came within the bound.
	struct sk_buff *next_igmp() const
	{
		for (;;) {
			if (!wait_for_completion_timeout(&tap.got, REPORT_WAIT))
				return nullptr;
			struct sk_buff *skb = skb_dequeue(&tap.frames);
			if (!skb)
				continue;
			skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
			if (skb->len >= 24 + 8 && reinterpret_cast<const struct iphdr *>(skb->data)->protocol == IPPROTO_IGMP)
				return skb;
			kfree_skb(skb);
		}
	}

	// The next version 1/2 message of `type` about `group`.
	bool wait_message(u8 type, u32 group) const
	{
		while (struct sk_buff *skb = next_igmp()) {
			const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
			const auto *ih = reinterpret_cast<const struct igmphdr *>(skb->data + iph->ihl * 4);
			const bool match = ih->type == type && ih->group == group;
			kfree_skb(skb);
			if (match)
				return true;
		}
		return false;
	}

	// Receives an IGMP message on kt_iga as the IPv4 layer hands it on.
	void receive(const void *msg, unsigned int len, u8 pkt_type = PACKET_MULTICAST) const
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		if (!skb)
			return;
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, len), msg, len);
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		skb->dev = a;
		skb->pkt_type = pkt_type;
		RcuReadGuard rcu;
		igmp_rcv(skb);
	}

private:
	bool addressed = false;
};

template <typename Msg>
void checksum(Msg &msg, unsigned int len)
{
	msg.csum = 0;
	msg.csum = ip_compute_csum(&msg, static_cast<int>(len));
}

// The records of an IGMPv3 report, walked with their bounds checked.
struct ReportRecords {
	unsigned int records = 0;
	unsigned int sources = 0; // in the records of the wanted type and group
	unsigned int wanted_records = 0;
	bool well_formed = true;
};

ReportRecords read_report(const struct sk_buff *skb, int type, u32 group)
{
	ReportRecords r;
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const unsigned int total = ntohs(iph->tot_len);
	const unsigned int ihl = iph->ihl * 4;
	if (total > skb->len || total < ihl + 8)
		return {0, 0, 0, false};
	const u8 *p = skb->data + ihl;
	const auto *rep = reinterpret_cast<const struct igmpv3_report *>(p);
	if (rep->type != IGMPV3_HOST_MEMBERSHIP_REPORT || ip_compute_csum(p, static_cast<int>(total - ihl)) != 0)
		r.well_formed = false;
	unsigned int off = 8;
	for (unsigned int i = 0; i < ntohs(rep->ngrec); i++) {
		if (off + 8 > total - ihl)
			return {0, 0, 0, false};
		const auto *g = reinterpret_cast<const struct igmpv3_grec *>(p + off);
		const unsigned int n = ntohs(g->grec_nsrcs);
		off += 8 + 4 * n;
		if (off > total - ihl)
			return {0, 0, 0, false};
		r.records++;
		if (g->grec_type == type && g->grec_mca == group) {
			r.wanted_records++;
			r.sources += n;
		}
	}
	if (off != total - ihl)
		r.well_formed = false;
	return r;
}

KTEST(igmp, joining_twice_keeps_one_record_and_one_link_address)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	pair.force_version(2);
	const u32 g = group_addr(1);
	KT_EXPECT_EQ(pair.link_users(g), 0);
	pair.join(g);
	pair.join(g);
	struct ip_mc_list *im = pair.group(g);
	KT_ASSERT(im);
	KT_EXPECT_EQ(im->users, 2);
	KT_EXPECT(im->loaded);
	KT_EXPECT_EQ(pair.link_users(g), 1);
	KT_EXPECT_EQ(im->sfcount[MCAST_EXCLUDE], 2UL);
	KT_EXPECT(pair.member(g));
	pair.leave(g);
	KT_EXPECT(pair.member(g));
	pair.leave(g);
	KT_EXPECT(!pair.member(g));
	KT_EXPECT_EQ(pair.link_users(g), 0);
}

KTEST(igmp, hash_made_at_four_groups_answers_like_the_list)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	pair.force_version(2);
	KT_ASSERT(pair.member(IGMP_ALL_HOSTS));
	const u32 joined[] = {group_addr(10), group_addr(11), group_addr(12), group_addr(13)};
	const u32 absent[] = {group_addr(20), group_addr(10 + IGMP_MC_HASH_SIZE), htonl(0xE0000002)};
	for (unsigned int i = 0; i < 2; i++)
		pair.join(joined[i]);
	KT_EXPECT_EQ(pair.in_dev->mc_count, 3);
	KT_EXPECT(!pair.in_dev->mc_hash);
	pair.join(joined[2]);
	KT_EXPECT_EQ(pair.in_dev->mc_count, 4);
	KT_ASSERT(pair.in_dev->mc_hash);
	pair.join(joined[3]);
	for (u32 g : joined)
		KT_EXPECT(pair.member(g));
	for (u32 g : absent)
		KT_EXPECT(!pair.member(g));
	pair.leave(joined[1]);
	KT_EXPECT(!pair.member(joined[1]));
	KT_EXPECT(pair.member(joined[2]));
	for (u32 g : joined)
		pair.leave(g);
}

KTEST(igmp, version2_join_is_reported_and_a_leave_follows)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	pair.force_version(2);
	const u32 g = group_addr(2);
	pair.join(g);
	struct sk_buff *skb = nullptr;
	while ((skb = pair.next_igmp())) {
		const auto *ih = reinterpret_cast<const struct igmphdr *>(skb->data + 24);
		if (ih->group == g)
			break;
		kfree_skb(skb);
	}
	KT_ASSERT(skb);
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const auto *ih = reinterpret_cast<const struct igmphdr *>(skb->data + 24);
	KT_EXPECT_EQ(iph->ihl, 6U);
	KT_EXPECT_EQ(iph->ttl, 1);
	KT_EXPECT_EQ(iph->tos, 0xc0);
	KT_EXPECT_EQ(ntohs(iph->frag_off), IP_DF);
	KT_EXPECT_EQ(iph->daddr, g);
	KT_EXPECT_EQ(iph->saddr, htonl(LOCAL));
	KT_EXPECT_EQ(ntohl(*reinterpret_cast<const u32 *>(iph + 1)), 0x94040000U);
	KT_EXPECT_EQ(ih->type, IGMPV2_HOST_MEMBERSHIP_REPORT);
	KT_EXPECT_EQ(ip_compute_csum(ih, 8), 0);
	kfree_skb(skb);
	// Once this host has reported, leaving says so to the routers.
	struct ip_mc_list *im = pair.group(g);
	KT_ASSERT(im);
	while (!__atomic_load_n(&im->reporter, __ATOMIC_ACQUIRE))
		cond_resched();
	pair.leave(g);
	KT_EXPECT(pair.wait_message(IGMP_HOST_LEAVE_MESSAGE, g));
}

KTEST(igmp, version2_query_answers_within_its_delay_and_a_heard_report_stops_ours)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	pair.force_version(2);
	// The join's repeat comes at a random time within the device's
	// unsolicited report interval: the default (10 s) is checked, and this
	// device's is cut to 100 ms so that the case does not wait it out.
	KT_EXPECT_EQ(ipv4_devconf_get(&pair.in_dev->cnf, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL), 10000);
	ipv4_devconf_set(&pair.in_dev->cnf, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 100);
	const u32 g = group_addr(9);
	pair.join(g);
	struct ip_mc_list *im = pair.group(g);
	KT_ASSERT(im);
	KT_ASSERT(pair.wait_message(IGMPV2_HOST_MEMBERSHIP_REPORT, g));
	// The join's repeated report is sent first: its timer, firing beside
	// the query on another processor, would re-arm itself after the
	// query's choice.
	KT_ASSERT(ktest_wait_bounded([&] {
		SpinLockBhGuard lock(im->lock);
		return im->unsolicit_count == 0 && !im->tm_running;
	}, 60 * HZ));
	// A general query with a 10-second delay: every group but all-hosts
	// answers within it.
	struct igmphdr query = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, 0};
	checksum(query, sizeof(query));
	pair.receive(&query, sizeof(query));
	KT_EXPECT(pair.in_dev->mr_v2_seen != 0);
	{
		SpinLockBhGuard lock(im->lock);
		KT_EXPECT(im->tm_running);
		KT_EXPECT_EQ(im->unsolicit_count, 0);
		// Within the delay (and the 2 jiffies added to it), give or take
		// the slack mod_timer allows a timer that far out: 1/256 of it.
		constexpr long latest = 100L * (HZ / 10) + 2;
		KT_EXPECT(static_cast<long>(im->timer.expires - jiffies) <= latest + latest / 256);
	}
	KT_EXPECT(!pair.group(IGMP_ALL_HOSTS)->tm_running);
	// Another host's report for the group: this host need not answer.
	struct igmphdr other = {IGMPV2_HOST_MEMBERSHIP_REPORT, 0, 0, g};
	checksum(other, sizeof(other));
	pair.receive(&other, sizeof(other));
	KT_EXPECT(!im->tm_running);
	KT_EXPECT(!im->reporter);
	ipv4_devconf_set(&pair.in_dev->cnf, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 10000);
	pair.leave(g);
}

KTEST(igmp, version1_query_switches_reports_to_version1)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	struct igmphdr query = {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, 0};
	checksum(query, sizeof(query));
	pair.receive(&query, sizeof(query));
	KT_EXPECT(pair.in_dev->mr_v1_seen != 0);
	const u32 g = group_addr(3);
	pair.join(g);
	KT_EXPECT(pair.wait_message(IGMP_HOST_MEMBERSHIP_REPORT, g));
	pair.leave(g);
}

KTEST(igmp, version3_join_is_announced_as_change_to_exclude_twice)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	const u32 g = group_addr(4);
	pair.join(g);
	unsigned int seen = 0;
	while (seen < 2) {
		struct sk_buff *skb = pair.next_igmp();
		KT_ASSERT(skb);
		const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
		const ReportRecords r = read_report(skb, IGMPV3_CHANGE_TO_EXCLUDE, g);
		if (iph->daddr == IGMPV3_ALL_MCR && r.wanted_records) {
			KT_EXPECT(r.well_formed);
			KT_EXPECT_EQ(r.sources, 0U);
			seen++;
		}
		kfree_skb(skb);
	}
	// Leaving in exclude mode is a change to an empty include list,
	// announced twice as well.
	pair.leave(g);
	seen = 0;
	while (seen < 2) {
		struct sk_buff *skb = pair.next_igmp();
		KT_ASSERT(skb);
		const ReportRecords r = read_report(skb, IGMPV3_CHANGE_TO_INCLUDE, g);
		if (r.wanted_records) {
			KT_EXPECT(r.well_formed);
			KT_EXPECT_EQ(r.sources, 0U);
			seen++;
		}
		kfree_skb(skb);
	}
	// Both reports sent, the pending leave is gone.
	while (__atomic_load_n(&pair.in_dev->mc_tomb, __ATOMIC_ACQUIRE))
		cond_resched();
}

// 120 sources in include mode on a device with a 256-byte MTU: the
// current-state report splits them over packets; in exclude mode the
// one record is cut to what fits.
KTEST(igmp, version3_records_split_in_include_mode_and_cut_in_exclude_mode)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	{
		RtnlGuard rtnl;
		KT_ASSERT_EQ(dev_set_mtu(pair.a, 256), 0);
	}
	constexpr unsigned int N = 120;
	static u32 sources[N];
	for (unsigned int i = 0; i < N; i++)
		sources[i] = htonl(0x0A4F0000U + i + 1);
	const u32 inc = group_addr(5), exc = group_addr(6);
	pair.join(inc);
	pair.join(exc);
	KT_ASSERT_EQ(ip_mc_add_src(pair.in_dev, &inc, MCAST_INCLUDE, N, sources, 0), 0);
	KT_ASSERT_EQ(ip_mc_del_src(pair.in_dev, &inc, MCAST_EXCLUDE, 0, nullptr, 0), 0);
	KT_ASSERT_EQ(ip_mc_add_src(pair.in_dev, &exc, MCAST_EXCLUDE, N, sources, 1), 0);
	KT_EXPECT_EQ(pair.group(inc)->sfmode, static_cast<unsigned int>(MCAST_INCLUDE));

	igmpv3_send_report(pair.in_dev, pair.group(inc));
	unsigned int listed = 0, packets = 0;
	while (listed < N) {
		struct sk_buff *skb = pair.next_igmp();
		KT_ASSERT(skb);
		const ReportRecords r = read_report(skb, IGMPV3_MODE_IS_INCLUDE, inc);
		if (r.wanted_records) {
			KT_EXPECT(r.well_formed);
			KT_EXPECT(ntohs(reinterpret_cast<const struct iphdr *>(skb->data)->tot_len) <= 256);
			listed += r.sources;
			packets++;
		}
		kfree_skb(skb);
	}
	KT_EXPECT_EQ(listed, N);
	KT_EXPECT(packets >= 3);

	igmpv3_send_report(pair.in_dev, pair.group(exc));
	for (;;) {
		struct sk_buff *skb = pair.next_igmp();
		KT_ASSERT(skb);
		const ReportRecords r = read_report(skb, IGMPV3_MODE_IS_EXCLUDE, exc);
		kfree_skb(skb);
		if (!r.wanted_records)
			continue;
		KT_EXPECT(r.well_formed);
		KT_EXPECT_EQ(r.wanted_records, 1U);
		KT_EXPECT(r.sources > 0 && r.sources < N);
		break;
	}
	pair.leave(inc);
	pair.leave(exc);
}

KTEST(igmp, malformed_packets_leave_the_device_alone)
{
	Pair pair;
	if (!pair.ready())
		KT_SKIP("no test pair");
	struct in_device *in_dev = pair.in_dev;
	// A version 1 query, 7 bytes long.
	struct igmphdr v1 = {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, 0};
	checksum(v1, sizeof(v1));
	pair.receive(&v1, 7);
	// A version 1 query with a bad checksum.
	struct igmphdr bad = v1;
	bad.csum = static_cast<u16>(bad.csum ^ 0x0101);
	pair.receive(&bad, sizeof(bad));
	// A version 2 query of 10 bytes: neither version 2 nor 3.
	struct {
		struct igmphdr h;
		u16 pad;
	} ten = {{IGMP_HOST_MEMBERSHIP_QUERY, 100, 0, group_addr(7)}, 0};
	ten.h.csum = ip_compute_csum(&ten, 10);
	pair.receive(&ten, 10);
	// A version 3 query naming 100 sources and carrying 2.
	union {
		struct igmpv3_query q;
		u8 bytes[sizeof(struct igmpv3_query) + 2 * sizeof(u32)];
	} v3 = {};
	v3.q.type = IGMP_HOST_MEMBERSHIP_QUERY;
	v3.q.code = 50;
	v3.q.qrv = 5;
	v3.q.group = group_addr(7);
	v3.q.nsrcs = htons(100);
	v3.q.csum = ip_compute_csum(&v3, sizeof(v3));
	pair.receive(&v3, sizeof(v3));
	KT_EXPECT_EQ(in_dev->mr_v1_seen, 0UL);
	KT_EXPECT_EQ(in_dev->mr_v2_seen, 0UL);
	KT_EXPECT_EQ(in_dev->mr_maxdelay, 0UL);
	KT_EXPECT_EQ(in_dev->mr_qrv, 2);
	KT_EXPECT_EQ(in_dev->mr_gq_running, 0);

	// The same version 3 query, well formed and general: answered.
	const u32 g = group_addr(8);
	pair.join(g);
	v3.q.group = 0;
	v3.q.nsrcs = 0;
	v3.q.csum = 0;
	v3.q.csum = ip_compute_csum(&v3.q, sizeof(v3.q));
	pair.receive(&v3.q, sizeof(v3.q));
	KT_EXPECT_EQ(in_dev->mr_qrv, 5);
	KT_EXPECT_EQ(in_dev->mr_maxdelay, 50UL * (HZ / 10));
	for (;;) {
		struct sk_buff *skb = pair.next_igmp();
		KT_ASSERT(skb);
		const ReportRecords r = read_report(skb, IGMPV3_MODE_IS_EXCLUDE, g);
		kfree_skb(skb);
		if (r.wanted_records)
			break;
	}
	pair.leave(g);
}

} // namespace
