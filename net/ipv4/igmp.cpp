// IPv4 multicast membership: the host side of IGMP versions 1 to 3 and
// the memberships and source filters of sockets.
//
// Every device keeps the groups it has joined (`mc_list`, newest first,
// hashed once it holds four or more), each with the merge of its sockets'
// source filters. Joins, leaves and filter changes are announced with
// reports of the version the link speaks; queries are answered after a
// random delay. Sockets' memberships are counted into the device groups:
// every socket filter counts once in its group's include or exclude
// count, and every source it names once in that source's counts.
//
// Locks, outermost first: the socket lock, RTNL (every membership change
// and the device life cycle), a group's `lock` (its filter state and
// report timer; bottom halves off), the device's `mc_tomb_lock`. The
// receive path, timers and /proc readers walk the group lists under RCU.
// Timers hold a reference on what they work on: a group record on its
// report timer, the device configuration on its two device timers.
#include <asm/checksum.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/arp.h>
#include <varno/byteorder.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/flow.h>
#include <varno/igmp.h>
#include <varno/igmp_rules.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/mroute.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/prandom.h>
#include <varno/proc_net_file.h>
#include <varno/rculist.h>
#include <varno/route.h>
#include <varno/rtnetlink.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>

#include "mc_source_filter.h"

namespace {

constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr unsigned long IGMP_TIMER_SCALE = HZ / 10; // ticks per tenth of a second
constexpr int IGMP_INITIAL_REPORT_DELAY = 1;
constexpr char IGMP_UNSOLICITED_REPORT_COUNT = 2;
constexpr u32 TC_PRIO_CONTROL = 7;
constexpr int LOOPBACK_IFINDEX = 1;
constexpr unsigned int IGMP_HEADER_WORDS = 6; // 20 bytes and the router-alert option
constexpr u32 ROUTER_ALERT_OPTION = 0x94040000; // host order: type, length 4, value 0

u8 qrv_or_default(const struct in_device *in_dev) { return in_dev->mr_qrv ? in_dev->mr_qrv : 2; }

int force_version(const struct in_device *in_dev, int version)
{
	return ipv4_devconf_get(in_dev_conf_all(in_dev), IPV4_DEVCONF_FORCE_IGMP_VERSION) == version ||
	       in_dev_conf(in_dev, IPV4_DEVCONF_FORCE_IGMP_VERSION) == version;
}

bool v1_mode(const struct in_device *in_dev)
{
	return force_version(in_dev, 1) || (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}

bool v2_mode(const struct in_device *in_dev)
{
	return !v1_mode(in_dev) &&
	       (force_version(in_dev, 2) || (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen)));
}

unsigned long unsolicited_report_interval(const struct in_device *in_dev)
{
	const int ms = in_dev_conf(in_dev, v1_mode(in_dev) || v2_mode(in_dev)
						   ? IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL
						   : IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL);
	const unsigned long ticks = msecs_to_jiffies(static_cast<unsigned int>(ms));
	return ticks ? ticks : 1;
}

// The report type a group timer sends in the version in effect.
u8 report_type(const struct in_device *in_dev)
{
	if (v1_mode(in_dev))
		return IGMP_HOST_MEMBERSHIP_REPORT;
	if (v2_mode(in_dev))
		return IGMPV2_HOST_MEMBERSHIP_REPORT;
	return IGMPV3_HOST_MEMBERSHIP_REPORT;
}

unsigned long random_below(unsigned long max) { return max ? prandom_u32() % max : 0; }

struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu);
struct igmpv3_report *report_of(struct sk_buff *skb);

// What the source filter code both families share needs of IGMP.
struct IgmpSources {
	using Group = struct ip_mc_list;
	using Source = struct ip_sf_list;
	using Addr = u32;
	static Source *&sources(Group *g) { return g->sources; }
	static Source *&tomb(Group *g) { return g->tomb; }
	static auto &sfcount(auto *g) { return g->sfcount; }
	static auto &sfmode(auto *g) { return g->sfmode; }
	static const Addr &addr(const Source *psf) { return psf->sf_inaddr; }
	static bool holds(const Source *psf, const Addr &a) { return psf->sf_inaddr == a; }
	static void set_addr(Source *psf, const Addr &a) { psf->sf_inaddr = a; }
	static unsigned char change_qrv(const Group *g) { return g->interface->mr_qrv; }
	// The device's multicast routes follow the sources it receives.
	static void count_event(Group *g) { ip_rt_multicast_event(g->interface); }
	// Versions 1 and 2 have no source records.
	static bool reports_deletion(const Group *g) { return !v1_mode(g->interface) && !v2_mode(g->interface); }
	static unsigned char deletion_qrv(const Group *g) { return qrv_or_default(g->interface); }
	static void start_change_reports(Group *g)
	{
		g->crcount = g->interface->mr_ifc_count = qrv_or_default(g->interface);
	}
	static void clear_gsquery(Group *g) { g->gsquery = 0; }

	using Grec = struct igmpv3_grec;
	// The fit of a truncated record is judged by the current sources.
	static constexpr bool FRESH_FROM_SOURCES = true;
	static constexpr bool COUNT_DOWN_ANY = true;
	// The all-hosts group is never reported.
	static bool reportable(const Group *g) { return g->multiaddr != IGMP_ALL_HOSTS; }
	static bool gsquery(const Group *g) { return g->gsquery != 0; }
	static unsigned char crcount(const Group *g) { return g->crcount; }
	static struct sk_buff *newpack(Group *g) { return igmpv3_newpack(g->interface->dev, g->interface->dev->mtu); }
	static u32 group_addr(const Group *g) { return g->multiaddr; }
	static u16 &record_count(struct sk_buff *skb) { return report_of(skb)->ngrec; }
	static void put_source(struct sk_buff *skb, const Source *psf)
	{
		*reinterpret_cast<u32 *>(skb_put(skb, sizeof(u32))) = psf->sf_inaddr;
	}
	static bool start_fresh(int type, bool has_records, int room, unsigned int listed)
	{
		return igmpv3_start_fresh(type, has_records, room, listed);
	}
	static igmpv3_source_fit fit_source(int type, bool first_of_record, bool first_overall, int room)
	{
		return igmpv3_fit_source(type, first_of_record, first_overall, room);
	}
	static bool source_listed(const igmp_source_view &s, int type, bool gdeleted, bool sdeleted)
	{
		return igmpv3_source_listed(s, type, gdeleted, sdeleted);
	}
};

// Frees a record that RCU readers may still see, by its `rcu` member.
template <typename T>
void kfree_after_grace(T *object)
{
	call_rcu(&object->rcu,
		 [](struct rcu_head *head) { kfree(reinterpret_cast<char *>(head) - __builtin_offsetof(T, rcu)); });
}

} // namespace

extern "C" void ip_ma_put(struct ip_mc_list *im)
{
	if (!atomic_dec_and_test(&im->refcnt))
		return;
	in_dev_put(im->interface);
	kfree_after_grace(im);
}

namespace {

// ---- timers ----

// Called with the group's lock held.
void igmp_start_timer(struct ip_mc_list *im, unsigned long max)
{
	im->tm_running = 1;
	if (!mod_timer(&im->timer, jiffies + random_below(max) + 2))
		atomic_inc(&im->refcnt);
}

void igmp_stop_timer(struct ip_mc_list *im)
{
	SpinLockBhGuard lock(im->lock);
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);
	im->tm_running = 0;
	im->reporter = 0;
	im->unsolicit_count = 0;
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
	in_dev->mr_gq_running = 1;
	if (!mod_timer(&in_dev->mr_gq_timer, jiffies + random_below(in_dev->mr_maxdelay) + 2))
		in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long max)
{
	if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + random_below(max) + 2))
		in_dev_hold(in_dev);
}

// A query asks for a report within max_delay: a pending report due sooner
// stays as it is.
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
	SpinLockBhGuard lock(im->lock);
	im->unsolicit_count = 0;
	if (del_timer(&im->timer)) {
		if (static_cast<long>(im->timer.expires - jiffies) < static_cast<long>(max_delay)) {
			add_timer(&im->timer);
			im->tm_running = 1;
			return;
		}
		atomic_dec(&im->refcnt);
	}
	igmp_start_timer(im, max_delay);
}

// A membership or filter changed: in version 3, announce it mr_qrv times.
void igmp_ifc_event(struct in_device *in_dev)
{
	if (v1_mode(in_dev) || v2_mode(in_dev))
		return;
	in_dev->mr_ifc_count = qrv_or_default(in_dev);
	igmp_ifc_start_timer(in_dev, 1);
}

// ---- sending version 1 and 2 messages ----

struct rtable *igmp_route(struct in_device *in_dev, u32 dst, struct flowi4 *fl4)
{
	struct net_device *dev = in_dev->dev;
	flowi4_init_output(fl4, dev->ifindex, 0, 0, RT_SCOPE_UNIVERSE, IPPROTO_IGMP, 0, dst, 0, 0, 0);
	fl4->flowi4_iif = LOOPBACK_IFINDEX;
	return ip_route_output_key(dev_net(dev), fl4);
}

// Writes the IP header every IGMP message goes out with (header length 6
// words with the router-alert option); the output path sets the length
// and the checksum.
void igmp_put_ip_header(struct sk_buff *skb, const struct flowi4 &fl4)
{
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<struct iphdr *>(skb_put(skb, IGMP_HEADER_WORDS * 4));
	iph->version = 4;
	iph->ihl = IGMP_HEADER_WORDS;
	iph->tos = 0xc0;
	iph->frag_off = htons(IP_DF);
	iph->ttl = 1;
	iph->id = 0;
	iph->daddr = fl4.daddr;
	iph->saddr = fl4.saddr;
	iph->protocol = IPPROTO_IGMP;
	iph->tot_len = 0;
	iph->check = 0;
	const u32 ra = htonl(ROUTER_ALERT_OPTION);
	memcpy(iph + 1, &ra, sizeof(ra));
	skb_set_transport_header(skb, static_cast<int>(skb->len));
}

int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, u8 type)
{
	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return igmpv3_send_report(in_dev, pmc);
	const u32 group = pmc ? pmc->multiaddr : 0;
	const u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
	struct flowi4 fl4;
	struct rtable *rt = igmp_route(in_dev, dst, &fl4);
	if (IS_ERR(rt))
		return -1;
	struct net_device *dev = in_dev->dev;
	const unsigned int hlen = ll_reserved_space(dev);
	struct sk_buff *skb = alloc_skb(hlen + 32 + dev->needed_tailroom, GFP_ATOMIC);
	if (!skb) {
		ip_rt_put(rt);
		return -1;
	}
	skb->priority = TC_PRIO_CONTROL;
	skb_dst_set(skb, &rt->dst);
	skb_reserve(skb, static_cast<int>(hlen));
	igmp_put_ip_header(skb, fl4);
	auto *ih = reinterpret_cast<struct igmphdr *>(skb_put(skb, sizeof(struct igmphdr)));
	ih->type = type;
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	ih->csum = ip_compute_csum(ih, sizeof(*ih));
	return ip_local_out_sk(nullptr, skb);
}

// ---- IGMPv3 report construction ----

struct sk_buff *igmpv3_newpack(struct net_device *dev, unsigned int mtu)
{
	const unsigned int hlen = ll_reserved_space(dev);
	const unsigned int tlen = dev->needed_tailroom;
	struct sk_buff *skb = nullptr;
	for (unsigned int size = mtu; !skb; size >>= 1) {
		if (size < 256)
			return nullptr;
		skb = alloc_skb(size + hlen + tlen, gfp_t(GFP_ATOMIC) | gfp_t(GFP_NOWARN));
	}
	skb->priority = TC_PRIO_CONTROL;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		kfree_skb(skb);
		return nullptr;
	}
	struct flowi4 fl4;
	struct rtable *rt = igmp_route(in_dev, IGMPV3_ALL_MCR, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->dst);
	skb->dev = dev;
	// The usable end lies min(mtu, buffer) bytes from the buffer's start.
	const int whole = skb_tailroom(skb);
	skb->reserved_tailroom = static_cast<u32>(whole - (static_cast<int>(mtu) < whole ? static_cast<int>(mtu) : whole));
	skb_reserve(skb, static_cast<int>(hlen));
	igmp_put_ip_header(skb, fl4);
	auto *pig = reinterpret_cast<struct igmpv3_report *>(skb_put(skb, sizeof(struct igmpv3_report)));
	pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	pig->resv1 = 0;
	pig->csum = 0;
	pig->resv2 = 0;
	pig->ngrec = 0;
	return skb;
}

struct igmpv3_report *report_of(struct sk_buff *skb)
{
	return reinterpret_cast<struct igmpv3_report *>(skb_transport_header(skb));
}

int igmpv3_sendpack(struct sk_buff *skb)
{
	const int igmplen = static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb));
	report_of(skb)->csum = ip_compute_csum(skb_transport_header(skb), igmplen);
	return ip_local_out_sk(nullptr, skb);
}

// Appends the group's record of `type` to skb (starting packets as they
// fill) and returns the packet to go on with. Called with the group's
// lock held (or the tomb lock for a pending-deletion record).
struct sk_buff *add_grec(struct sk_buff *skb, struct ip_mc_list *pmc, int type, bool gdeleted, bool sdeleted)
{
	return mc_add_grec<IgmpSources>(igmpv3_sendpack, skb, pmc, type, gdeleted, sdeleted, false);
}

} // namespace

extern "C" int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	struct sk_buff *skb = nullptr;
	auto one = [&](struct ip_mc_list *g) {
		SpinLockBhGuard lock(g->lock);
		const int type = g->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
		skb = add_grec(skb, g, type, false, false);
	};
	if (pmc) {
		one(pmc);
	} else {
		RcuReadGuard rcu;
		for (struct ip_mc_list *g = rcu_dereference(in_dev->mc_list); g; g = rcu_dereference(g->next)) {
			if (g->multiaddr != IGMP_ALL_HOSTS)
				one(g);
		}
	}
	return skb ? igmpv3_sendpack(skb) : 0;
}

extern "C" void igmpv3_send_cr(struct in_device *in_dev)
{
	struct sk_buff *skb = nullptr;
	{
		// Groups left in version 3 mode.
		SpinLockBhGuard tomb(in_dev->mc_tomb_lock);
		struct ip_mc_list *prev = nullptr;
		for (struct ip_mc_list *pmc = in_dev->mc_tomb, *next; pmc; pmc = next) {
			next = pmc->next;
			if (pmc->sfmode == MCAST_INCLUDE) {
				skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
				skb = add_grec(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
			}
			if (pmc->crcount) {
				if (pmc->sfmode == MCAST_EXCLUDE)
					skb = add_grec(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, true, false);
				pmc->crcount--;
				if (pmc->crcount == 0) {
					mc_clear_zeros(&pmc->tomb);
					mc_clear_zeros(&pmc->sources);
				}
			}
			if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
				if (prev)
					prev->next = next;
				else
					in_dev->mc_tomb = next;
				in_dev_put(pmc->interface);
				kfree(pmc);
			} else {
				prev = pmc;
			}
		}
	}
	{
		RcuReadGuard rcu;
		for (struct ip_mc_list *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
			SpinLockBhGuard lock(pmc->lock);
			int type, dtype;
			if (pmc->sfcount[MCAST_EXCLUDE]) {
				type = IGMPV3_BLOCK_OLD_SOURCES;
				dtype = IGMPV3_ALLOW_NEW_SOURCES;
			} else {
				type = IGMPV3_ALLOW_NEW_SOURCES;
				dtype = IGMPV3_BLOCK_OLD_SOURCES;
			}
			skb = add_grec(skb, pmc, type, false, false);
			skb = add_grec(skb, pmc, dtype, false, true);
			if (pmc->crcount) {
				type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
				skb = add_grec(skb, pmc, type, false, false);
				pmc->crcount--;
			}
		}
	}
	if (skb)
		igmpv3_sendpack(skb);
}

namespace {

// ---- timer expiry ----

void igmp_timer_expire(unsigned long data)
{
	auto *im = reinterpret_cast<struct ip_mc_list *>(data);
	struct in_device *in_dev = im->interface;
	{
		SpinLockBhGuard lock(im->lock);
		im->tm_running = 0;
		if (im->unsolicit_count) {
			im->unsolicit_count--;
			igmp_start_timer(im, unsolicited_report_interval(in_dev));
		}
		im->reporter = 1;
	}
	igmp_send_report(in_dev, im, report_type(in_dev));
	ip_ma_put(im);
}

void igmp_gq_timer_expire(unsigned long data)
{
	auto *in_dev = reinterpret_cast<struct in_device *>(data);
	in_dev->mr_gq_running = 0;
	igmpv3_send_report(in_dev, nullptr);
	in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(unsigned long data)
{
	auto *in_dev = reinterpret_cast<struct in_device *>(data);
	igmpv3_send_cr(in_dev);
	if (in_dev->mr_ifc_count) {
		in_dev->mr_ifc_count--;
		igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
	}
	in_dev_put(in_dev);
}

// ---- pending deletions ----

void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
	auto *pmc = static_cast<struct ip_mc_list *>(kzalloc(sizeof(struct ip_mc_list), GFP_KERNEL));
	if (!pmc)
		return;
	spin_lock_init(&pmc->lock);
	{
		SpinLockBhGuard lock(im->lock);
		pmc->interface = im->interface;
		in_dev_hold(in_dev);
		pmc->multiaddr = im->multiaddr;
		pmc->crcount = qrv_or_default(in_dev);
		pmc->sfmode = im->sfmode;
		if (pmc->sfmode == MCAST_INCLUDE) {
			pmc->tomb = im->tomb;
			pmc->sources = im->sources;
			im->tomb = im->sources = nullptr;
			for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
				psf->sf_crcount = pmc->crcount;
		}
	}
	SpinLockBhGuard tomb(in_dev->mc_tomb_lock);
	pmc->next = in_dev->mc_tomb;
	in_dev->mc_tomb = pmc;
}

void free_delrec(struct ip_mc_list *pmc)
{
	mc_free_sources(pmc->sources);
	mc_free_sources(pmc->tomb);
	in_dev_put(pmc->interface);
	kfree(pmc);
}

// A group joined again: its pending leave is dropped.
void igmpv3_del_delrec(struct in_device *in_dev, u32 multiaddr)
{
	struct ip_mc_list *found = nullptr;
	{
		SpinLockBhGuard tomb(in_dev->mc_tomb_lock);
		for (struct ip_mc_list **pp = &in_dev->mc_tomb; *pp; pp = &(*pp)->next) {
			if ((*pp)->multiaddr == multiaddr) {
				found = *pp;
				*pp = found->next;
				break;
			}
		}
	}
	if (found)
		free_delrec(found);
}

// Forgets every pending deletion: a version 1 or 2 querier, or the device
// going down.
void igmpv3_clear_delrec(struct in_device *in_dev)
{
	struct ip_mc_list *pmc;
	{
		SpinLockBhGuard tomb(in_dev->mc_tomb_lock);
		pmc = in_dev->mc_tomb;
		in_dev->mc_tomb = nullptr;
	}
	while (pmc) {
		struct ip_mc_list *next = pmc->next;
		free_delrec(pmc);
		pmc = next;
	}
	RcuReadGuard rcu;
	for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
		struct ip_sf_list *tomb;
		{
			SpinLockBhGuard lock(pmc->lock);
			tomb = pmc->tomb;
			pmc->tomb = nullptr;
		}
		mc_free_sources(tomb);
	}
}

// ---- link-layer filter ----

void ip_mc_filter_add(struct in_device *in_dev, u32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_add(in_dev->dev, buf);
}

void ip_mc_filter_del(struct in_device *in_dev, u32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	if (arp_mc_map(addr, buf, in_dev->dev, 0) == 0)
		dev_mc_del(in_dev->dev, buf);
}

// ---- group added and dropped ----

void igmp_group_added(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	if (!im->loaded) {
		im->loaded = 1;
		ip_mc_filter_add(in_dev, im->multiaddr);
	}
	if (im->multiaddr == IGMP_ALL_HOSTS || in_dev->dead)
		return;
	if (v1_mode(in_dev) || v2_mode(in_dev)) {
		SpinLockBhGuard lock(im->lock);
		igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
		return;
	}
	im->crcount = qrv_or_default(in_dev);
	igmp_ifc_event(in_dev);
}

void igmp_group_dropped(struct ip_mc_list *im)
{
	struct in_device *in_dev = im->interface;
	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(in_dev, im->multiaddr);
	}
	if (im->multiaddr == IGMP_ALL_HOSTS)
		return;
	const bool reporter = im->reporter;
	igmp_stop_timer(im);
	if (in_dev->dead || v1_mode(in_dev))
		return;
	if (v2_mode(in_dev)) {
		if (reporter)
			igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	}
	igmpv3_add_delrec(in_dev, im);
	igmp_ifc_event(in_dev);
}

// ---- the group hash ----

void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;
	if (mc_hash) {
		const unsigned int h = igmp_mc_hash(im->multiaddr);
		im->next_hash = mc_hash[h];
		rcu_assign_pointer(mc_hash[h], im);
		return;
	}
	if (in_dev->mc_count < IGMP_MC_HASH_MIN_GROUPS)
		return;
	mc_hash = static_cast<struct ip_mc_list **>(
		kzalloc(sizeof(struct ip_mc_list *) * IGMP_MC_HASH_SIZE, GFP_KERNEL));
	if (!mc_hash)
		return;
	for (struct ip_mc_list *g = in_dev->mc_list; g; g = g->next) {
		const unsigned int h = igmp_mc_hash(g->multiaddr);
		g->next_hash = mc_hash[h];
		mc_hash[h] = g;
	}
	rcu_assign_pointer(in_dev->mc_hash, mc_hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
	struct ip_mc_list **mc_hash = in_dev->mc_hash;
	if (!mc_hash)
		return;
	for (struct ip_mc_list **pp = &mc_hash[igmp_mc_hash(im->multiaddr)]; *pp; pp = &(*pp)->next_hash) {
		if (*pp == im) {
			rcu_assign_pointer(*pp, im->next_hash);
			return;
		}
	}
}

// Resets a group's filter to a single exclude filter with no sources.
void ip_mc_clear_src(struct ip_mc_list *pmc)
{
	struct ip_sf_list *tomb, *sources;
	{
		SpinLockBhGuard lock(pmc->lock);
		tomb = pmc->tomb;
		sources = pmc->sources;
		pmc->tomb = pmc->sources = nullptr;
		pmc->sfmode = MCAST_EXCLUDE;
		pmc->sfcount[MCAST_INCLUDE] = 0;
		pmc->sfcount[MCAST_EXCLUDE] = 1;
	}
	mc_free_sources(tomb);
	mc_free_sources(sources);
}

struct ip_mc_list *find_group_rcu(struct in_device *in_dev, u32 addr)
{
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
		if (im->multiaddr == addr)
			return im;
	}
	return nullptr;
}

// ---- receive ----

void igmp_heard_report(struct in_device *in_dev, u32 group)
{
	if (group == IGMP_ALL_HOSTS)
		return;
	RcuReadGuard rcu;
	if (struct ip_mc_list *im = find_group_rcu(in_dev, group))
		igmp_stop_timer(im);
}

void igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, unsigned int len)
{
	auto *ih = reinterpret_cast<struct igmphdr *>(skb_transport_header(skb));
	u32 group = ih->group;
	unsigned long max_delay;
	unsigned int nsrcs = 0;
	const u32 *srcs = nullptr;
	if (len == 8) {
		if (ih->code == 0) {
			// A version 1 querier: reports of version 1 for a while.
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
			group = 0;
		} else {
			max_delay = ih->code * IGMP_TIMER_SCALE;
			in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
		}
		// Version 3 state is of no use to an older querier.
		in_dev->mr_ifc_count = 0;
		if (del_timer(&in_dev->mr_ifc_timer))
			in_dev_put(in_dev);
		igmpv3_clear_delrec(in_dev);
	} else if (len < 12) {
		return;
	} else if (v1_mode(in_dev)) {
		max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
		group = 0;
	} else if (v2_mode(in_dev)) {
		max_delay = igmpv3_mrc_tenths(ih->code) * IGMP_TIMER_SCALE;
		if (!max_delay)
			max_delay = 1;
	} else {
		if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
			return;
		auto *ih3 = reinterpret_cast<struct igmpv3_query *>(skb_transport_header(skb));
		nsrcs = ntohs(ih3->nsrcs);
		if (nsrcs && !pskb_may_pull(skb, sizeof(struct igmpv3_query) + nsrcs * sizeof(u32)))
			return;
		ih3 = reinterpret_cast<struct igmpv3_query *>(skb_transport_header(skb));
		max_delay = igmpv3_mrc_tenths(ih3->code) * IGMP_TIMER_SCALE;
		if (!max_delay)
			max_delay = 1;
		in_dev->mr_maxdelay = max_delay;
		if (ih3->qrv)
			in_dev->mr_qrv = ih3->qrv;
		group = ih3->group;
		if (!group) {
			if (nsrcs)
				return; // a general query with sources is malformed
			igmp_gq_start_timer(in_dev);
			return;
		}
		srcs = ih3->srcs;
	}
	const bool mark = nsrcs != 0;
	RcuReadGuard rcu;
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
		if (group && group != im->multiaddr)
			continue;
		if (im->multiaddr == IGMP_ALL_HOSTS)
			continue;
		bool changed;
		{
			SpinLockBhGuard lock(im->lock);
			im->gsquery = im->tm_running ? (im->gsquery && mark) : mark;
			changed = !im->gsquery || mc_marksources<IgmpSources>(im, nsrcs, srcs);
		}
		if (changed)
			igmp_mod_timer(im, max_delay);
	}
}

bool igmp_checksum_valid(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return true;
	if (skb->ip_summed == CHECKSUM_COMPLETE && csum_fold(skb->csum) == 0)
		return true;
	return csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)) == 0;
}

} // namespace

extern "C" int igmp_rcv(struct sk_buff *skb)
{
	struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
	if (!in_dev || !pskb_may_pull(skb, sizeof(struct igmphdr)) || !igmp_checksum_valid(skb)) {
		kfree_skb(skb);
		return 0;
	}
	const unsigned int len = skb->len;
	auto *ih = reinterpret_cast<struct igmphdr *>(skb_transport_header(skb));
	switch (ih->type) {
	case IGMP_HOST_MEMBERSHIP_QUERY:
		igmp_heard_query(in_dev, skb, len);
		break;
	case IGMP_HOST_MEMBERSHIP_REPORT:
	case IGMPV2_HOST_MEMBERSHIP_REPORT: {
		// Our own reports come back on an output route.
		struct rtable *rt = skb_rtable(skb);
		if (rt && rt_is_output_route(rt))
			break;
		if (skb->pkt_type == PACKET_MULTICAST || skb->pkt_type == PACKET_BROADCAST)
			igmp_heard_report(in_dev, ih->group);
		break;
	}
	case IGMP_PIM:
		return pim_rcv_v1(skb);
	default:
		// DVMRP, traces and version 3 reports are for routers.
		break;
	}
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(igmp_rcv);

extern "C" const struct net_protocol igmp_protocol = {nullptr, igmp_rcv, nullptr, 0, 1, 0};

extern "C" int ip_check_mc_rcu(struct in_device *in_dev, u32 mc_addr, u32 src_addr, u16 proto)
{
	struct ip_mc_list *im = nullptr;
	if (struct ip_mc_list **mc_hash = rcu_dereference(in_dev->mc_hash)) {
		for (im = rcu_dereference(mc_hash[igmp_mc_hash(mc_addr)]); im; im = rcu_dereference(im->next_hash)) {
			if (im->multiaddr == mc_addr)
				break;
		}
	} else {
		im = find_group_rcu(in_dev, mc_addr);
	}
	if (!im)
		return 0;
	if (proto == IPPROTO_IGMP || !src_addr)
		return 1;
	// Source records are freed under the group's lock, not after a grace
	// period: read them under it.
	SpinLockBhGuard lock(im->lock);
	for (const struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == src_addr)
			return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
	}
	return im->sfcount[MCAST_EXCLUDE] != 0;
}

// ---- joining and leaving on a device ----

extern "C" void ip_mc_inc_group(struct in_device *in_dev, u32 addr)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
		if (im->multiaddr == addr) {
			im->users++;
			ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	auto *im = static_cast<struct ip_mc_list *>(kzalloc(sizeof(struct ip_mc_list), GFP_KERNEL));
	if (!im)
		return;
	setup_timer(&im->timer, igmp_timer_expire, reinterpret_cast<unsigned long>(im));
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	im->sfmode = MCAST_EXCLUDE;
	im->sfcount[MCAST_EXCLUDE] = 1;
	im->unsolicit_count = IGMP_UNSOLICITED_REPORT_COUNT;
	im->next = in_dev->mc_list;
	rcu_assign_pointer(in_dev->mc_list, im);
	in_dev->mc_count++;
	ip_mc_hash_add(in_dev, im);
	igmpv3_del_delrec(in_dev, addr);
	igmp_group_added(im);
	if (!in_dev->dead)
		ip_rt_multicast_event(in_dev);
}
EXPORT_SYMBOL(ip_mc_inc_group);

extern "C" void ip_mc_dec_group(struct in_device *in_dev, u32 addr)
{
	ASSERT_RTNL();
	for (struct ip_mc_list **ip = &in_dev->mc_list, *i; (i = *ip); ip = &i->next) {
		if (i->multiaddr != addr)
			continue;
		if (--i->users == 0) {
			ip_mc_hash_remove(in_dev, i);
			rcu_assign_pointer(*ip, i->next);
			in_dev->mc_count--;
			igmp_group_dropped(i);
			ip_mc_clear_src(i);
			if (!in_dev->dead)
				ip_rt_multicast_event(in_dev);
			ip_ma_put(i);
		}
		return;
	}
}
EXPORT_SYMBOL(ip_mc_dec_group);

// ---- device life cycle ----

extern "C" void ip_mc_init_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	in_dev->mc_list = nullptr;
	in_dev->mc_tomb = nullptr;
	setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, reinterpret_cast<unsigned long>(in_dev));
	setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, reinterpret_cast<unsigned long>(in_dev));
	in_dev->mr_qrv = 2;
	spin_lock_init(&in_dev->mc_tomb_lock);
}

extern "C" void ip_mc_up(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_added(pmc);
}

extern "C" void ip_mc_down(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_dropped(pmc);
	in_dev->mr_ifc_count = 0;
	if (del_timer(&in_dev->mr_ifc_timer))
		in_dev_put(in_dev);
	in_dev->mr_gq_running = 0;
	if (del_timer(&in_dev->mr_gq_timer))
		in_dev_put(in_dev);
	igmpv3_clear_delrec(in_dev);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

extern "C" void ip_mc_destroy_dev(struct in_device *in_dev)
{
	ASSERT_RTNL();
	ip_mc_down(in_dev);
	while (struct ip_mc_list *i = in_dev->mc_list) {
		ip_mc_hash_remove(in_dev, i);
		rcu_assign_pointer(in_dev->mc_list, i->next);
		in_dev->mc_count--;
		ip_mc_clear_src(i);
		ip_ma_put(i);
	}
}

extern "C" void ip_mc_unmap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_dropped(pmc);
}

extern "C" void ip_mc_remap(struct in_device *in_dev)
{
	ASSERT_RTNL();
	for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		igmp_group_added(pmc);
}

// ---- the merged source filter of a device group ----

namespace {

// The group's mode follows its exclude count between zero and non-zero;
// a change is reported as such mr_qrv times.
void switch_mode_locked(struct in_device *in_dev, struct ip_mc_list *pmc)
{
	mc_switch_mode_locked<IgmpSources>(pmc);
	igmp_ifc_event(in_dev);
}

} // namespace

namespace {

// A socket filter's sources counted into (mc_add_sources_locked) or out
// of (mc_del_sources_locked) the group's filter, under the group's lock.
template <mc_filter_change (*Change)(struct ip_mc_list *, unsigned int, int, const u32 *, int, int *)>
int change_sources(struct in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	RcuReadGuard rcu;
	struct ip_mc_list *pmc = find_group_rcu(in_dev, *pmca);
	if (!pmc)
		return -ESRCH;
	SpinLockBhGuard lock(pmc->lock);
	int err;
	const mc_filter_change change = Change(pmc, sfmode, sfcount, psfsrc, delta, &err);
	if (change == mc_filter_change::mode)
		switch_mode_locked(in_dev, pmc);
	else if (change == mc_filter_change::sources)
		igmp_ifc_event(in_dev);
	return err;
}

} // namespace

extern "C" int ip_mc_add_src(struct in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc,
			     int delta)
{
	return change_sources<mc_add_sources_locked<IgmpSources>>(in_dev, pmca, sfmode, sfcount, psfsrc, delta);
}

extern "C" int ip_mc_del_src(struct in_device *in_dev, const u32 *pmca, int sfmode, int sfcount, const u32 *psfsrc,
			     int delta)
{
	return change_sources<mc_del_sources_locked<IgmpSources>>(in_dev, pmca, sfmode, sfcount, psfsrc, delta);
}

// ---- socket memberships ----

extern "C" struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	if (imr->imr_ifindex) {
		struct net_device *dev = __dev_get_by_index(net, imr->imr_ifindex);
		return dev ? __in_dev_get_rtnl(dev) : nullptr;
	}
	struct net_device *dev = nullptr;
	if (imr->imr_address) {
		dev = __ip_dev_find(net, imr->imr_address, false);
		if (!dev)
			return nullptr;
	} else {
		struct flowi4 fl4;
		flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, imr->imr_multiaddr, 0, 0, 0);
		struct rtable *rt = ip_route_output_key(net, &fl4);
		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

namespace {

void sflist_release(struct sock *sk, struct ip_sf_socklist *psl)
{
	atomic_sub(IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
	kfree_after_grace(psl);
}

void membership_release(struct sock *sk, struct ip_mc_socklist *iml)
{
	atomic_sub(static_cast<int>(sizeof(*iml)), &sk->sk_omem_alloc);
	kfree_after_grace(iml);
}

int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
	struct ip_sf_socklist *psf = iml->sflist;
	if (!psf)
		return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode), 0, nullptr, 0);
	const int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode),
				      static_cast<int>(psf->sl_count), psf->sl_addr, 0);
	rcu_assign_pointer(iml->sflist, static_cast<struct ip_sf_socklist *>(nullptr));
	sflist_release(sk, psf);
	return err;
}

// A filter request that ends the membership: the leave runs after RTNL
// is released, as it takes RTNL itself.
constexpr int LEAVE_GROUP = 1;

struct ip_mc_socklist *find_membership(struct inet_sock *inet, u32 group, int ifindex)
{
	for (struct ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next_rcu) {
		if (pmc->multi.imr_multiaddr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	}
	return nullptr;
}

} // namespace

extern "C" int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
	const u32 addr = imr->imr_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	RtnlGuard rtnl;
	struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
	if (!in_dev)
		return -ENODEV;
	int count = 0;
	for (struct ip_mc_socklist *i = inet->mc_list; i; i = i->next_rcu) {
		if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
			return -EADDRINUSE;
		count++;
	}
	if (count >= sysctl_igmp_max_memberships)
		return -ENOBUFS;
	auto *iml = static_cast<struct ip_mc_socklist *>(sock_kmalloc(sk, sizeof(struct ip_mc_socklist), GFP_KERNEL));
	if (!iml)
		return -ENOBUFS;
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->next_rcu = inet->mc_list;
	iml->sflist = nullptr;
	iml->sfmode = MCAST_EXCLUDE;
	rcu_assign_pointer(inet->mc_list, iml);
	ip_mc_inc_group(in_dev, addr);
	return 0;
}
EXPORT_SYMBOL(ip_mc_join_group);

extern "C" int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	RtnlGuard rtnl;
	struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), imr);
	if (!in_dev)
		return -ENODEV;
	const u32 group = imr->imr_multiaddr;
	for (struct ip_mc_socklist **imlp = &inet->mc_list, *iml; (iml = *imlp); imlp = &iml->next_rcu) {
		if (iml->multi.imr_multiaddr != group || iml->multi.imr_ifindex != imr->imr_ifindex)
			continue;
		ip_mc_leave_src(sk, iml, in_dev);
		rcu_assign_pointer(*imlp, iml->next_rcu);
		ip_mc_dec_group(in_dev, group);
		membership_release(sk, iml);
		return 0;
	}
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(ip_mc_leave_group);

extern "C" int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	const u32 addr = mreqs->imr_multiaddr;
	const u32 source = mreqs->imr_sourceaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mreqn imr = {addr, mreqs->imr_interface, ifindex};
	const int err = [&]() {
		RtnlGuard rtnl;
		struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
		if (!in_dev)
			return -ENODEV;
		struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
		if (!pmc)
			return -EINVAL; // a join must come first
		struct ip_sf_socklist *psl = pmc->sflist;
		if (psl) {
			if (pmc->sfmode != static_cast<unsigned int>(omode))
				return -EINVAL;
		} else if (pmc->sfmode != static_cast<unsigned int>(omode)) {
			ip_mc_add_src(in_dev, &addr, omode, 0, nullptr, 0);
			ip_mc_del_src(in_dev, &addr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
			pmc->sfmode = static_cast<unsigned int>(omode);
		}
		if (!add) {
			if (!psl)
				return -EADDRNOTAVAIL;
			unsigned int i = 0;
			while (i < psl->sl_count && psl->sl_addr[i] != source)
				i++;
			if (i == psl->sl_count)
				return -EADDRNOTAVAIL;
			if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
				return LEAVE_GROUP; // the last source of an include list
			ip_mc_del_src(in_dev, &addr, omode, 1, &source, 1);
			for (unsigned int j = i + 1; j < psl->sl_count; j++)
				psl->sl_addr[j - 1] = psl->sl_addr[j];
			psl->sl_count--;
			return 0;
		}
		if (psl && psl->sl_count >= static_cast<unsigned int>(sysctl_igmp_max_msf))
			return -ENOBUFS;
		if (!psl || psl->sl_count == psl->sl_max) {
			const unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
			auto *newpsl = static_cast<struct ip_sf_socklist *>(sock_kmalloc(sk, IP_SFLSIZE(count), GFP_KERNEL));
			if (!newpsl)
				return -ENOBUFS;
			newpsl->sl_max = count;
			newpsl->sl_count = 0;
			if (psl) {
				memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(u32));
				newpsl->sl_count = psl->sl_count;
				sflist_release(sk, psl);
			}
			rcu_assign_pointer(pmc->sflist, newpsl);
			psl = newpsl;
		}
		for (unsigned int i = 0; i < psl->sl_count; i++) {
			if (psl->sl_addr[i] == source)
				return -EADDRNOTAVAIL;
		}
		// Readers see the new address before the count that covers it.
		WRITE_ONCE(psl->sl_addr[psl->sl_count], source);
		__atomic_store_n(&psl->sl_count, psl->sl_count + 1, __ATOMIC_RELEASE);
		ip_mc_add_src(in_dev, &addr, omode, 1, &source, 1);
		return 0;
	}();
	return err == LEAVE_GROUP ? ip_mc_leave_group(sk, &imr) : err;
}

extern "C" int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	const u32 addr = msf->imsf_multiaddr;
	if (!ipv4_is_multicast(addr) || (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE))
		return -EINVAL;
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mreqn imr = {addr, msf->imsf_interface, ifindex};
	const int fmode = static_cast<int>(msf->imsf_fmode);
	const int result = [&]() {
		RtnlGuard rtnl;
		struct in_device *in_dev = ip_mc_find_dev(sock_net(sk), &imr);
		if (!in_dev)
			return -ENODEV;
		if (fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
			return LEAVE_GROUP; // an empty include list is no membership
		struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
		if (!pmc)
			return -EINVAL;
		struct ip_sf_socklist *newpsl = nullptr;
		if (msf->imsf_numsrc) {
			const unsigned int n = msf->imsf_numsrc;
			newpsl = static_cast<struct ip_sf_socklist *>(sock_kmalloc(sk, IP_SFLSIZE(n), GFP_KERNEL));
			if (!newpsl)
				return -ENOBUFS;
			newpsl->sl_max = newpsl->sl_count = n;
			memcpy(newpsl->sl_addr, msf->imsf_slist, n * sizeof(u32));
			if (const int err = ip_mc_add_src(in_dev, &addr, fmode, static_cast<int>(n), newpsl->sl_addr, 0)) {
				sock_kfree_s(sk, newpsl, IP_SFLSIZE(n));
				return err;
			}
		} else {
			ip_mc_add_src(in_dev, &addr, fmode, 0, nullptr, 0);
		}
		if (struct ip_sf_socklist *psl = pmc->sflist) {
			ip_mc_del_src(in_dev, &addr, static_cast<int>(pmc->sfmode), static_cast<int>(psl->sl_count),
				      psl->sl_addr, 0);
			sflist_release(sk, psl);
		} else {
			ip_mc_del_src(in_dev, &addr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
		}
		rcu_assign_pointer(pmc->sflist, newpsl);
		pmc->sfmode = static_cast<unsigned int>(fmode);
		return 0;
	}();
	return result == LEAVE_GROUP ? ip_mc_leave_group(sk, &imr) : result;
}

// Both readers copy the sources out after RTNL is released: the caller
// holds the socket lock, under which every change of the socket's filters
// is made, so the list stays as it is.
extern "C" int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval,
			    int __user *optlen)
{
	const u32 addr = msf->imsf_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mreqn imr = {addr, msf->imsf_interface, 0};
	struct ip_sf_socklist *psl;
	unsigned int copycount;
	{
		RtnlGuard rtnl;
		if (!ip_mc_find_dev(sock_net(sk), &imr))
			return -ENODEV;
		struct ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, imr.imr_ifindex);
		if (!pmc)
			return -EADDRNOTAVAIL;
		msf->imsf_fmode = pmc->sfmode;
		psl = pmc->sflist;
		const unsigned int count = psl ? psl->sl_count : 0;
		copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
		msf->imsf_numsrc = count;
	}
	const int len = static_cast<int>(IP_MSFILTER_SIZE(0) + copycount * sizeof(u32));
	if (put_user(len, optlen) || copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	if (copycount &&
	    copy_to_user(reinterpret_cast<char __user *>(optval) + IP_MSFILTER_SIZE(0), psl->sl_addr,
			 copycount * sizeof(u32)))
		return -EFAULT;
	return 0;
}

extern "C" int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
			    int __user *optlen)
{
	struct sockaddr_in group;
	memcpy(&group, &gsf->gf_group, sizeof(group));
	const u32 addr = group.sin_addr.s_addr;
	if (group.sin_family != AF_INET || !ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_sf_socklist *psl;
	unsigned int copycount;
	{
		RtnlGuard rtnl;
		struct ip_mc_socklist *pmc = find_membership(inet_sk(sk), addr, static_cast<int>(gsf->gf_interface));
		if (!pmc)
			return -EADDRNOTAVAIL;
		gsf->gf_fmode = pmc->sfmode;
		psl = pmc->sflist;
		const unsigned int count = psl ? psl->sl_count : 0;
		copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
		gsf->gf_numsrc = count;
	}
	const size_t head = GROUP_FILTER_SIZE(0);
	const int len = static_cast<int>(head + copycount * sizeof(struct __kernel_sockaddr_storage));
	if (put_user(len, optlen) || copy_to_user(optval, gsf, head))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct __kernel_sockaddr_storage ss = {};
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = psl->sl_addr[i];
		memcpy(&ss, &sin, sizeof(sin));
		if (copy_to_user(reinterpret_cast<char __user *>(optval) + head + i * sizeof(ss), &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

extern "C" int ip_mc_sf_allow(struct sock *sk, u32 loc_addr, u32 rmt_addr, int dif)
{
	if (!ipv4_is_multicast(loc_addr))
		return 1;
	struct inet_sock *inet = inet_sk(sk);
	RcuReadGuard rcu;
	struct ip_mc_socklist *pmc = rcu_dereference(inet->mc_list);
	for (; pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		if (pmc->multi.imr_multiaddr == loc_addr && pmc->multi.imr_ifindex == dif)
			break;
	}
	if (!pmc)
		return inet->mc_all;
	const struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
	if (!psl)
		return pmc->sfmode == MCAST_EXCLUDE;
	const unsigned int count = __atomic_load_n(&psl->sl_count, __ATOMIC_ACQUIRE);
	unsigned int i = 0;
	while (i < count && psl->sl_addr[i] != rmt_addr)
		i++;
	if (pmc->sfmode == MCAST_INCLUDE)
		return i < count;
	return i == count;
}
EXPORT_SYMBOL(ip_mc_sf_allow);

extern "C" void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	if (!inet->mc_list)
		return;
	RtnlGuard rtnl;
	while (struct ip_mc_socklist *iml = inet->mc_list) {
		rcu_assign_pointer(inet->mc_list, iml->next_rcu);
		struct net_device *dev = __dev_get_by_index(sock_net(sk), iml->multi.imr_ifindex);
		struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
		ip_mc_leave_src(sk, iml, in_dev);
		if (in_dev)
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
		membership_release(sk, iml);
	}
}

// ---- /proc/net/igmp and /proc/net/mcfilter ----

namespace {

// Where a listing stands: a device and one of its groups and, for
// mcfilter, one of the group's sources, with that group's lock held.
// Each step walks again from the start under RCU; the lists are short.
struct igmp_iter_state {
	struct net *net; // first: seq_open_net's namespace reference
	struct net_device *dev;
	struct in_device *in_dev;
	struct ip_mc_list *locked; // the group whose lock is held, or none
};

igmp_iter_state *iter_of(struct seq_file *seq) { return static_cast<igmp_iter_state *>(seq->private_); }

void iter_unlock(igmp_iter_state *state)
{
	if (state->locked) {
		spin_unlock_bh(&state->locked->lock);
		state->locked = nullptr;
	}
}

// Walks the namespace's groups under RCU (devices in order, each device's
// groups newest first) until item(group) gives what the listing shows,
// whose device it records.
template <typename Item>
auto igmp_walk_groups(struct seq_file *seq, Item &&item) -> decltype(item(nullptr))
{
	igmp_iter_state *state = iter_of(seq);
	struct net_device *dev;
	for_each_netdev_rcu(seq_file_net_of(seq), dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
			if (auto *found = item(im)) {
				state->dev = dev;
				state->in_dev = in_dev;
				return found;
			}
		}
	}
	return nullptr;
}

// The start and the step of both listings over their walk get_next(seq,
// n), the nth item: the RCU read side is held from start to stop.
template <typename Item>
void *igmp_listing_start(struct seq_file *seq, loff_t *pos, Item *(*get_next)(struct seq_file *, loff_t))
{
	rcu_read_lock();
	return *pos ? get_next(seq, *pos - 1) : SEQ_START_TOKEN;
}

template <typename Item>
void *igmp_listing_next(struct seq_file *seq, loff_t *pos, Item *(*get_next)(struct seq_file *, loff_t))
{
	++*pos;
	return get_next(seq, *pos - 1);
}

// The nth group of the namespace.
struct ip_mc_list *igmp_mc_get_next(struct seq_file *seq, loff_t n)
{
	return igmp_walk_groups(seq, [&n](struct ip_mc_list *im) { return n-- == 0 ? im : nullptr; });
}

void *igmp_mc_seq_start(struct seq_file *seq, loff_t *pos) { return igmp_listing_start(seq, pos, igmp_mc_get_next); }

void *igmp_mc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	return igmp_listing_next(seq, pos, igmp_mc_get_next);
}

void igmp_mc_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int igmp_mc_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
		return 0;
	}
	auto *im = static_cast<struct ip_mc_list *>(v);
	igmp_iter_state *state = iter_of(seq);
	struct in_device *in_dev = state->in_dev;
	if (rcu_dereference(in_dev->mc_list) == im) {
		const char *querier = v1_mode(in_dev) ? "V1" : v2_mode(in_dev) ? "V2" : "V3";
		seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name, in_dev->mc_count,
			   querier);
	}
	const long left = static_cast<long>(im->timer.expires - jiffies);
	const unsigned long delta = im->tm_running && left > 0 ? static_cast<unsigned long>(left) : 0;
	seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running,
		   jiffies_to_clock_t(delta), im->reporter);
	return 0;
}

struct mcf_item {
	struct ip_mc_list *im;
	struct ip_sf_list *psf;
};

// The nth source of the namespace's groups; its group's lock is left
// held until the listing moves on or stops.
struct ip_sf_list *igmp_mcf_get_next(struct seq_file *seq, loff_t n)
{
	igmp_iter_state *state = iter_of(seq);
	iter_unlock(state);
	return igmp_walk_groups(seq, [&](struct ip_mc_list *im) -> struct ip_sf_list * {
		// Handed over: a group with the source asked for stays locked
		// for the listing's next calls, and iter_unlock releases it.
		spin_lock_bh(&im->lock);
		for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next) {
			if (n-- == 0) {
				state->locked = im;
				return psf;
			}
		}
		spin_unlock_bh(&im->lock);
		return nullptr;
	});
}

void *igmp_mcf_seq_start(struct seq_file *seq, loff_t *pos) { return igmp_listing_start(seq, pos, igmp_mcf_get_next); }

void *igmp_mcf_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	return igmp_listing_next(seq, pos, igmp_mcf_get_next);
}

void igmp_mcf_seq_stop(struct seq_file *seq, void *)
{
	iter_unlock(iter_of(seq));
	rcu_read_unlock();
}

int igmp_mcf_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
		return 0;
	}
	auto *psf = static_cast<struct ip_sf_list *>(v);
	igmp_iter_state *state = iter_of(seq);
	seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", state->dev->ifindex, state->dev->name,
		   ntohl(state->locked->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
		   psf->sf_count[MCAST_EXCLUDE]);
	return 0;
}

const struct seq_operations igmp_mc_seq_ops = {igmp_mc_seq_start, igmp_mc_seq_stop, igmp_mc_seq_next,
					       igmp_mc_seq_show};
const struct seq_operations igmp_mcf_seq_ops = {igmp_mcf_seq_start, igmp_mcf_seq_stop, igmp_mcf_seq_next,
						igmp_mcf_seq_show};
constexpr const struct file_operations &igmp_mc_seq_fops =
	proc_net_seq_fops<&igmp_mc_seq_ops, sizeof(struct igmp_iter_state)>;
constexpr const struct file_operations &igmp_mcf_seq_fops =
	proc_net_seq_fops<&igmp_mcf_seq_ops, sizeof(struct igmp_iter_state)>;

int igmp_net_init(struct net *net)
{
	if (proc_net_register_file(net, "igmp", 0444, &igmp_mc_seq_fops))
		return -ENOMEM;
	if (proc_net_register_file(net, "mcfilter", 0444, &igmp_mcf_seq_fops)) {
		proc_net_remove_file(net, "igmp");
		return -ENOMEM;
	}
	return 0;
}

void igmp_net_exit(struct net *net)
{
	proc_net_remove_file(net, "mcfilter");
	proc_net_remove_file(net, "igmp");
}

constinit struct pernet_operations igmp_net_ops = pernet_ops(igmp_net_init, igmp_net_exit);

// A device asks for its memberships to be announced again (after a
// failover, say): one report per group at once.
int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_RESEND_IGMP)
		return NOTIFY_DONE;
	ASSERT_RTNL();
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFY_DONE;
	const u8 type = report_type(in_dev);
	RcuReadGuard rcu;
	for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next)) {
		if (im->multiaddr != IGMP_ALL_HOSTS)
			igmp_send_report(in_dev, im, type);
	}
	return NOTIFY_DONE;
}

constinit struct notifier_block igmp_notifier = {igmp_netdev_event, nullptr, 0};

} // namespace

extern "C" int __init igmp_mc_init(void)
{
	if (const int err = register_pernet_subsys(&igmp_net_ops))
		return err;
	if (const int err = register_netdevice_notifier(&igmp_notifier)) {
		unregister_pernet_subsys(&igmp_net_ops);
		return err;
	}
	return 0;
}
