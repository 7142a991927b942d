// IPv6 multicast membership and source filters.
//
// Sockets join groups on devices and may filter their sources; each
// device keeps one membership per group with a user count and the merged
// filter of its users, programs the group into the device's hardware
// filter and reports it to the link's routers (listener discovery).
#include <varno/addrconf.h>
#include <varno/errno.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/inet6.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include <varno/icmpv6.h>
#include <varno/mld.h>
#include <varno/ndisc.h>
#include <varno/netns_ipv6.h>
#include <varno/prandom.h>
#include <varno/rculist.h>
#include <varno/time.h>
#include <varno/printk.h>
#include <varno/proc_net_file.h>
#include <varno/seq_file.h>
#include <varno/skbuff.h>
#include <varno/timer.h>
#include <asm/checksum.h>
#include <varno/checksum.h>
#include <varno/mcast6.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/in.h>

#include "in6_dev_listing.h"
#include "../ipv4/mc_source_filter.h"

extern "C" {
int sysctl_mld_max_msf = 64;
}

static DEFINE_SPINLOCK(ipv6_sk_mc_lock);

// Listener discovery, below: membership changes are reported through it.
static void mld_ifc_event(struct inet6_dev *idev);
static void igmp6_group_added(struct ifmcaddr6 *mc);
static void igmp6_group_dropped(struct ifmcaddr6 *mc);

namespace {

struct mld2_report *report_of(struct sk_buff *skb);
struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu);
bool mld_reportable(const struct ifmcaddr6 *mc);

// What the source filter code both families share needs of MLD.
struct MldSources {
	using Group = struct ifmcaddr6;
	using Source = struct ip6_sf_list;
	using Addr = struct in6_addr;
	static Source *&sources(Group *g) { return g->mca_sources; }
	static Source *&tomb(Group *g) { return g->mca_tomb; }
	static auto &sfcount(auto *g) { return g->mca_sfcount; }
	static auto &sfmode(auto *g) { return g->mca_sfmode; }
	static const Addr &addr(const Source *psf) { return psf->sf_addr; }
	static bool holds(const Source *psf, const Addr &a) { return ipv6_addr_equal(&psf->sf_addr, &a); }
	static void set_addr(Source *psf, const Addr &a) { psf->sf_addr = a; }
	static unsigned char change_qrv(const Group *g) { return g->idev->mc_qrv; }
	static void count_event(Group *) {}
	// Version 1 has no source records.
	static bool reports_deletion(const Group *g)
	{
		return !(g->mca_flags & MCAF_NOREPORT) && !mld_in_v1_mode(g->idev);
	}
	static unsigned char deletion_qrv(const Group *g) { return g->idev->mc_qrv; }
	static void start_change_reports(Group *g)
	{
		g->mca_crcount = g->idev->mc_qrv;
		g->idev->mc_ifc_count = g->mca_crcount;
	}
	static void clear_gsquery(Group *g) { g->mca_flags &= ~MCAF_GSQUERY; }

	using Grec = struct mld2_grec;
	static constexpr bool FRESH_FROM_SOURCES = false;
	// A source's reports are counted down only while some are left.
	static constexpr bool COUNT_DOWN_ANY = false;
	static bool reportable(const Group *g) { return mld_reportable(g); }
	static bool gsquery(const Group *g) { return (g->mca_flags & MCAF_GSQUERY) != 0; }
	static unsigned char crcount(const Group *g) { return g->mca_crcount; }
	static struct sk_buff *newpack(Group *g) { return mld_newpack(g->idev, g->idev->dev->mtu); }
	static const Addr &group_addr(const Group *g) { return g->mca_addr; }
	static u16 &record_count(struct sk_buff *skb) { return report_of(skb)->mld2r_ngrec; }
	static void put_source(struct sk_buff *skb, const Source *psf)
	{
		memcpy(skb_put(skb, sizeof(struct in6_addr)), &psf->sf_addr, sizeof(struct in6_addr));
	}
	static bool start_fresh(int type, bool has_records, int room, unsigned int listed)
	{
		return mld2_start_fresh(type, has_records, room, listed);
	}
	static igmpv3_source_fit fit_source(int type, bool first_of_record, bool first_overall, int room)
	{
		return mld2_fit_source(type, first_of_record, first_overall, room);
	}
	static bool source_listed(const igmp_source_view &s, int type, bool gdeleted, bool sdeleted)
	{
		return mld2_source_listed(s, type, gdeleted, sdeleted);
	}
};

} // namespace

// ---------------------------------------------------------------- device memberships

static void ma_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct ifmcaddr6, rcu)); }

static void ma_put(struct ifmcaddr6 *mc)
{
	if (atomic_dec_and_test(&mc->mca_refcnt)) {
		in6_dev_put(mc->idev);
		call_rcu(&mc->rcu, ma_free_rcu);
	}
}

// The membership of the group on the device, under the record's lock.
static struct ifmcaddr6 *find_mc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
		if (ipv6_addr_equal(addr, &pmc->mca_addr))
			return pmc;
	return nullptr;
}

// A socket filter's sources counted into (mc_add_sources_locked) or out
// of (mc_del_sources_locked) the membership's filter; a change is
// reported once the membership's lock is let go.
template <mc_filter_change (*Change)(struct ifmcaddr6 *, unsigned int, int, const struct in6_addr *, int, int *)>
static int ip6_mc_change_src(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
			     const struct in6_addr *psfsrc, int delta)
{
	if (!idev)
		return -ENODEV;
	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *pmc = find_mc(idev, pmca);
	if (!pmc)
		return -ESRCH;
	int err;
	mc_filter_change change;
	{
		SpinLockBhGuard mg(pmc->mca_lock);
		change = Change(pmc, sfmode, sfcount, psfsrc, delta, &err);
		if (change == mc_filter_change::mode)
			mc_switch_mode_locked<MldSources>(pmc);
	}
	if (change != mc_filter_change::none)
		mld_ifc_event(idev);
	return err;
}

constexpr auto ip6_mc_add_src = ip6_mc_change_src<mc_add_sources_locked<MldSources>>;
constexpr auto ip6_mc_del_src = ip6_mc_change_src<mc_del_sources_locked<MldSources>>;

static void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
	mc_free_sources(pmc->mca_tomb);
	pmc->mca_tomb = nullptr;
	mc_free_sources(pmc->mca_sources);
	pmc->mca_sources = nullptr;
	pmc->mca_sfmode = SFMODE_EXCLUDE;
	pmc->mca_sfcount[SFMODE_INCLUDE] = 0;
	pmc->mca_sfcount[SFMODE_EXCLUDE] = 1;
}

// A deletion record of the group left from an earlier leave goes.
static void mld_del_delrec(struct inet6_dev *idev, const struct in6_addr *pmca)
{
	struct ifmcaddr6 *found = nullptr;
	{
		SpinLockBhGuard g(idev->mc_lock);
		for (struct ifmcaddr6 **pp = &idev->mc_tomb; *pp; pp = &(*pp)->next) {
			if (ipv6_addr_equal(&(*pp)->mca_addr, pmca)) {
				found = *pp;
				*pp = found->next;
				break;
			}
		}
	}
	if (found) {
		mc_free_sources(found->mca_tomb);
		mc_free_sources(found->mca_sources);
		in6_dev_put(found->idev);
		kfree(found);
	}
}

static void mld_clear_delrec(struct inet6_dev *idev)
{
	struct ifmcaddr6 *tomb;
	{
		SpinLockBhGuard g(idev->mc_lock);
		tomb = idev->mc_tomb;
		idev->mc_tomb = nullptr;
	}
	while (tomb) {
		struct ifmcaddr6 *next = tomb->next;
		mc_free_sources(tomb->mca_tomb);
		mc_free_sources(tomb->mca_sources);
		in6_dev_put(tomb->idev);
		kfree(tomb);
		tomb = next;
	}
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
		SpinLockBhGuard mg(pmc->mca_lock);
		mc_free_sources(pmc->mca_tomb);
		pmc->mca_tomb = nullptr;
	}
}

// ---------------------------------------------------------------- listener discovery

// Listener discovery tells the routers of a link which groups (and which
// of their sources) the device wants. Version 2 is spoken unless a
// version 1 querier was heard lately or the version is forced.
//
// Locks, outermost first: the record's `lock` (the membership list), a
// membership's `mca_lock` (its sources, flags and report timer), the
// record's `mc_lock` (the deletion records). Every armed membership timer
// holds a membership reference, every armed device timer a record
// reference.

namespace {

constexpr u32 TC_PRIO_CONTROL = 7;
// The hop-by-hop header every listener discovery message goes out with:
// next header ICMPv6, length 0, router alert for listener discovery
// (type 5, length 2, value 0), then PadN of length 0.
constexpr u8 mld_hopopts[8] = {NEXTHDR_ICMP, 0, 5, 2, 0, 0, 1, 0};
constexpr struct in6_addr mld2_all_mcr = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
constexpr struct in6_addr mld_all_routers = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
constexpr struct in6_addr mld_all_nodes = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

unsigned long random_below(unsigned long max) { return max ? prandom_u32() % max : 0; }

// The forced version: the namespace's "all" setting when not 0, else the
// device's.
int mld_forced_version(const struct inet6_dev *idev)
{
	const struct netns_ipv6 *ns = dev_net(idev->dev)->ipv6;
	if (ns && ns->devconf_all && ns->devconf_all->force_mld_version)
		return ns->devconf_all->force_mld_version;
	return idev->cnf.force_mld_version;
}

unsigned long unsolicited_report_interval(const struct inet6_dev *idev)
{
	const long iv = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
					     : idev->cnf.mldv2_unsolicited_report_interval;
	return iv > 0 ? static_cast<unsigned long>(iv) : 1;
}

bool mld_reportable(const struct ifmcaddr6 *mc) { return !(mc->mca_flags & MCAF_NOREPORT); }

// Groups of scope below link-local never reach the link.
bool below_link_scope(const struct in6_addr *group) { return ipv6_addr_src_scope(group) < ADDRSCOPE_LINKLOCAL; }

// ---- device timers ----

void mld_ifc_start_timer(struct inet6_dev *idev, unsigned long delay)
{
	if (!mod_timer(&idev->mc_ifc_timer, jiffies + random_below(delay) + 2))
		in6_dev_hold(idev);
}

void mld_gq_start_timer(struct inet6_dev *idev)
{
	if (!mod_timer(&idev->mc_gq_timer, jiffies + random_below(idev->mc_maxdelay) + 2))
		in6_dev_hold(idev);
}

void mld_dad_start_timer(struct inet6_dev *idev, unsigned long delay)
{
	if (!mod_timer(&idev->mc_dad_timer, jiffies + random_below(delay) + 2))
		in6_dev_hold(idev);
}

void mld_ifc_stop_timer(struct inet6_dev *idev)
{
	idev->mc_ifc_count = 0;
	if (del_timer(&idev->mc_ifc_timer))
		in6_dev_put(idev);
}

void mld_gq_stop_timer(struct inet6_dev *idev)
{
	idev->mc_gq_running = 0;
	if (del_timer(&idev->mc_gq_timer))
		in6_dev_put(idev);
}

void mld_dad_stop_timer(struct inet6_dev *idev)
{
	if (del_timer(&idev->mc_dad_timer))
		in6_dev_put(idev);
}

// A membership change: in version 2, report it mc_qrv times, the first
// after 2 jiffies.
void mld_ifc_event_impl(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	idev->mc_ifc_count = idev->mc_qrv;
	mld_ifc_start_timer(idev, 1);
}

// ---- sending ----

// The source of every listener discovery message: a link-local address
// that is not tentative, else the unspecified address.
struct in6_addr mld_source(struct inet6_dev *idev)
{
	struct in6_addr addr;
	if (__ipv6_get_lladdr(idev, &addr, ADDRF_TENTATIVE))
		addr = in6addr_any;
	return addr;
}

// Writes the IPv6 and hop-by-hop headers at the tail of skb and leaves
// the transport header after them.
void mld_put_headers(struct sk_buff *skb, struct sock *sk, const struct in6_addr &saddr,
		     const struct in6_addr &daddr)
{
	skb_reset_network_header(skb);
	auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->nexthdr = NEXTHDR_HOP;
	hdr->hop_limit = sk ? static_cast<u8>(inet6_sk(sk)->hop_limit) : 1;
	hdr->saddr = saddr;
	hdr->daddr = daddr;
	memcpy(skb_put(skb, sizeof(mld_hopopts)), mld_hopopts, sizeof(mld_hopopts));
	skb_set_transport_header(skb, static_cast<int>(skb->len));
}

// Checksums the message at the transport header, routes and sends the
// packet, counting it as a message of `type`.
void mld_output(struct sk_buff *skb, u8 type)
{
	struct net_device *dev = skb->dev;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	u8 *msg = skb_transport_header(skb);
	const u32 msglen = static_cast<u32>(skb_tail_pointer(skb) - msg);
	hdr->payload_len = htons(static_cast<u16>(skb_tail_pointer(skb) - skb_network_header(skb) - sizeof(*hdr)));
	ip6_inc_stats(net, idev, IPSTATS_MIB_OUTPKTS);
	ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	msg[2] = msg[3] = 0;
	const __sum16 sum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, msglen, NEXTHDR_ICMP,
					    csum_partial(msg, static_cast<int>(msglen), 0));
	memcpy(msg + 2, &sum, sizeof(sum));

	struct flowi6 fl6;
	icmpv6_flow_init(net->ipv6->igmp_sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
	struct rt6_info *rt = icmp6_dst_alloc(dev, &fl6);
	if (IS_ERR(rt)) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return;
	}
	skb_dst_set(skb, &rt->dst);
	if (ip6_local_out(skb) == 0) {
		icmp6_msg_inc(net, idev, true, type);
		icmp6_inc_stats(net, idev, ICMP6_MIB_OUTMSGS);
	} else {
		ip6_inc_stats(net, idev, IPSTATS_MIB_OUTDISCARDS);
	}
}

// A buffer owned by the namespace's listener discovery socket, with
// room for `size` bytes after the link-layer reserve.
struct sk_buff *mld_alloc(struct net_device *dev, unsigned int size)
{
	struct sk_buff *skb = alloc_skb(size, gfp_t(GFP_ATOMIC) | gfp_t(GFP_NOWARN));
	if (!skb)
		return nullptr;
	skb->priority = TC_PRIO_CONTROL;
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	if (struct sock *sk = dev_net(dev)->ipv6->igmp_sk)
		skb_set_owner_w(skb, sk);
	skb_reserve(skb, static_cast<int>(ll_reserved_space(dev)));
	return skb;
}

} // namespace

// A version 1 report or done message for the group.
extern "C" void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type)
{
	struct net *net = dev_net(dev);
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return;
	constexpr unsigned int full = sizeof(struct ipv6hdr) + sizeof(mld_hopopts) + sizeof(struct mld_msg);
	static_assert(full == 72);
	struct sk_buff *skb = mld_alloc(dev, ll_reserved_space(dev) + full + dev->needed_tailroom);
	if (!skb) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_OUTPKTS);
		ip6_add_stats(net, idev, IPSTATS_MIB_OUTOCTETS, full);
		ip6_inc_stats(net, idev, IPSTATS_MIB_OUTDISCARDS);
		return;
	}
	const struct in6_addr saddr = mld_source(idev);
	const struct in6_addr &daddr = type == ICMPV6_MGM_REDUCTION ? mld_all_routers : *addr;
	mld_put_headers(skb, net->ipv6->igmp_sk, saddr, daddr);
	auto *msg = reinterpret_cast<struct mld_msg *>(skb_put(skb, sizeof(struct mld_msg)));
	memset(msg, 0, sizeof(*msg));
	msg->mld_type = static_cast<u8>(type);
	msg->mld_mca = *addr;
	mld_output(skb, static_cast<u8>(type));
}

namespace {

// ---- version 2 reports ----

struct mld2_report *report_of(struct sk_buff *skb)
{
	return reinterpret_cast<struct mld2_report *>(skb_transport_header(skb));
}

struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu)
{
	struct net_device *dev = idev->dev;
	struct sk_buff *skb = mld_alloc(dev, mld_report_size(mtu, ll_reserved_space(dev), dev->needed_tailroom));
	if (!skb)
		return nullptr;
	// The packet ends within the MTU and before the device's tail room.
	const int whole = skb_tailroom(skb);
	int usable = whole - static_cast<int>(dev->needed_tailroom);
	if (usable > static_cast<int>(mtu))
		usable = static_cast<int>(mtu);
	skb->reserved_tailroom = static_cast<u32>(whole - usable);
	mld_put_headers(skb, dev_net(dev)->ipv6->igmp_sk, mld_source(idev), mld2_all_mcr);
	auto *report = reinterpret_cast<struct mld2_report *>(skb_put(skb, sizeof(struct mld2_report)));
	memset(report, 0, sizeof(*report));
	report->mld2r_type = ICMPV6_MLD2_REPORT;
	return skb;
}

void mld_sendpack(struct sk_buff *skb) { mld_output(skb, ICMPV6_MLD2_REPORT); }

// Full report packets wait here until the builder has let go of its
// locks: the output path looks at the memberships again (a looped-back
// copy), under the same locks.
struct mld_pending {
	struct sk_buff *first = nullptr;
	struct sk_buff **tail = &first;

	void add(struct sk_buff *skb)
	{
		skb->next = nullptr;
		*tail = skb;
		tail = &skb->next;
	}
	// Called with no membership lock held.
	void send()
	{
		while (struct sk_buff *skb = first) {
			first = skb->next;
			skb->next = nullptr;
			mld_sendpack(skb);
		}
		tail = &first;
	}
};

// Appends the membership's record of `type` to skb; full packets wait in
// `done`. Called with the membership's lock (or, for a deletion record,
// `mc_lock`) held.
struct sk_buff *add_grec(mld_pending &done, struct sk_buff *skb, struct ifmcaddr6 *pmc, int type, bool gdeleted,
			 bool sdeleted, bool crsend)
{
	return mc_add_grec<MldSources>([&done](struct sk_buff *full) { done.add(full); }, skb, pmc, type, gdeleted,
				       sdeleted, crsend);
}

// The change report: deletion records first, then every membership.
void mld_send_cr(struct inet6_dev *idev)
{
	struct sk_buff *skb = nullptr;
	mld_pending done;
	{
		ReadLockBhGuard g(idev->lock);
		{
			SpinLockBhGuard tomb(idev->mc_lock);
			struct ifmcaddr6 *prev = nullptr;
			for (struct ifmcaddr6 *pmc = idev->mc_tomb, *next; pmc; pmc = next) {
				next = pmc->next;
				if (pmc->mca_sfmode == SFMODE_INCLUDE) {
					skb = add_grec(done, skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, false, false);
					skb = add_grec(done, skb, pmc, MLD2_BLOCK_OLD_SOURCES, true, true, false);
				}
				if (pmc->mca_crcount) {
					if (pmc->mca_sfmode == SFMODE_EXCLUDE)
						skb = add_grec(done, skb, pmc, MLD2_CHANGE_TO_INCLUDE, true, false, false);
					pmc->mca_crcount--;
					if (pmc->mca_crcount == 0) {
						mc_clear_zeros(&pmc->mca_tomb);
						mc_clear_zeros(&pmc->mca_sources);
					}
				}
				if (pmc->mca_crcount == 0 && !pmc->mca_tomb && !pmc->mca_sources) {
					if (prev)
						prev->next = next;
					else
						idev->mc_tomb = next;
					in6_dev_put(pmc->idev);
					kfree(pmc);
				} else {
					prev = pmc;
				}
			}
		}
		for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
			SpinLockBhGuard lock(pmc->mca_lock);
			int type, dtype;
			if (pmc->mca_sfcount[SFMODE_EXCLUDE]) {
				type = MLD2_BLOCK_OLD_SOURCES;
				dtype = MLD2_ALLOW_NEW_SOURCES;
			} else {
				type = MLD2_ALLOW_NEW_SOURCES;
				dtype = MLD2_BLOCK_OLD_SOURCES;
			}
			skb = add_grec(done, skb, pmc, type, false, false, false);
			skb = add_grec(done, skb, pmc, dtype, false, true, false);
			if (pmc->mca_crcount) {
				type = pmc->mca_sfmode == SFMODE_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
				skb = add_grec(done, skb, pmc, type, false, false, false);
				pmc->mca_crcount--;
			}
		}
	}
	if (skb)
		done.add(skb);
	done.send();
}

// The current-state report of one membership, or of every reportable one.
void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
	struct sk_buff *skb = nullptr;
	mld_pending done;
	auto one = [&](struct ifmcaddr6 *m) {
		SpinLockBhGuard lock(m->mca_lock);
		const int type = m->mca_sfcount[SFMODE_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
		skb = add_grec(done, skb, m, type, false, false, false);
	};
	{
		ReadLockBhGuard g(idev->lock);
		if (pmc) {
			one(pmc);
		} else {
			for (struct ifmcaddr6 *m = idev->mc_list; m; m = m->next)
				if (mld_reportable(m))
					one(m);
		}
	}
	if (skb)
		done.add(skb);
	done.send();
}

// The report that announces every membership once the link-local address
// stands: each group's mode, even without sources.
void mld_send_initial_cr(struct inet6_dev *idev)
{
	if (mld_in_v1_mode(idev))
		return;
	struct sk_buff *skb = nullptr;
	mld_pending done;
	{
		ReadLockBhGuard g(idev->lock);
		for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
			SpinLockBhGuard lock(pmc->mca_lock);
			const int type =
				pmc->mca_sfcount[SFMODE_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
			skb = add_grec(done, skb, pmc, type, false, false, true);
		}
	}
	if (skb)
		done.add(skb);
	done.send();
}

// ---- timer expiry ----

void mld_ifc_timer_expire(unsigned long data)
{
	auto *idev = reinterpret_cast<struct inet6_dev *>(data);
	mld_send_cr(idev);
	if (idev->mc_ifc_count) {
		idev->mc_ifc_count--;
		if (idev->mc_ifc_count)
			mld_ifc_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

void mld_gq_timer_expire(unsigned long data)
{
	auto *idev = reinterpret_cast<struct inet6_dev *>(data);
	idev->mc_gq_running = 0;
	mld_send_report(idev, nullptr);
	in6_dev_put(idev);
}

void mld_dad_timer_expire(unsigned long data)
{
	auto *idev = reinterpret_cast<struct inet6_dev *>(data);
	mld_send_initial_cr(idev);
	if (idev->mc_dad_count) {
		idev->mc_dad_count--;
		if (idev->mc_dad_count)
			mld_dad_start_timer(idev, idev->mc_maxdelay);
	}
	in6_dev_put(idev);
}

void igmp6_timer_handler(unsigned long data)
{
	auto *ma = reinterpret_cast<struct ifmcaddr6 *>(data);
	struct inet6_dev *idev = ma->idev;
	if (mld_in_v1_mode(idev))
		igmp6_send(&ma->mca_addr, idev->dev, ICMPV6_MGM_REPORT);
	else
		mld_send_report(idev, ma);
	{
		SpinLockBhGuard lock(ma->mca_lock);
		ma->mca_flags |= MCAF_LAST_REPORTER;
		ma->mca_flags &= ~MCAF_TIMER_RUNNING;
	}
	ma_put(ma);
}

// Stops the membership's report timer. Called with its lock held.
void igmp6_stop_timer_locked(struct ifmcaddr6 *ma)
{
	if (del_timer(&ma->mca_timer))
		atomic_dec(&ma->mca_refcnt);
}

// A query asks for a report within resptime: a pending report due sooner
// keeps its time. Called with the membership's lock held.
void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
	if (ipv6_addr_equal(&ma->mca_addr, &mld_all_nodes) || below_link_scope(&ma->mca_addr))
		return;
	unsigned long delay = resptime;
	if (del_timer(&ma->mca_timer)) {
		atomic_dec(&ma->mca_refcnt);
		delay = ma->mca_timer.expires - jiffies;
	}
	if (delay >= resptime)
		delay = random_below(resptime);
	if (!mod_timer(&ma->mca_timer, jiffies + delay))
		atomic_inc(&ma->mca_refcnt);
	ma->mca_flags |= MCAF_TIMER_RUNNING;
}

// ---- deletion records ----

// Keeps a left group to report its leaving mc_qrv times.
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
	auto *pmc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC));
	if (!pmc)
		return;
	spin_lock_init(&pmc->mca_lock);
	{
		SpinLockBhGuard lock(im->mca_lock);
		pmc->idev = im->idev;
		in6_dev_hold(idev);
		pmc->mca_addr = im->mca_addr;
		pmc->mca_crcount = idev->mc_qrv;
		pmc->mca_sfmode = im->mca_sfmode;
		if (pmc->mca_sfmode == SFMODE_INCLUDE) {
			pmc->mca_tomb = im->mca_tomb;
			pmc->mca_sources = im->mca_sources;
			im->mca_tomb = im->mca_sources = nullptr;
			for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
				psf->sf_crcount = pmc->mca_crcount;
			for (struct ip6_sf_list *psf = pmc->mca_tomb; psf; psf = psf->sf_next)
				psf->sf_crcount = pmc->mca_crcount;
		}
	}
	SpinLockBhGuard tomb(idev->mc_lock);
	pmc->next = idev->mc_tomb;
	idev->mc_tomb = pmc;
}

// ---- the hardware filter ----

void igmp6_filter(struct inet6_dev *idev, const struct in6_addr *group, bool add)
{
	char buf[MAX_ADDR_LEN];
	if (ndisc_mc_map(group, buf, idev->dev, 0) != 0)
		return;
	const auto *hw = reinterpret_cast<const unsigned char *>(buf);
	if (add)
		dev_mc_add(idev->dev, hw);
	else
		dev_mc_del(idev->dev, hw);
}

// ---- queries ----

// Where the listener discovery message of skb starts, and its length.
struct mld_view {
	unsigned int offset; // from skb->data
	unsigned int len;
};

mld_view mld_message(const struct sk_buff *skb)
{
	const long off = skb_transport_header(skb) - skb->data;
	if (off < 0 || static_cast<unsigned long>(off) > skb->len)
		return {0, 0};
	return {static_cast<unsigned int>(off), skb->len - static_cast<unsigned int>(off)};
}

} // namespace

extern "C" bool mld_in_v1_mode(const struct inet6_dev *idev)
{
	const int forced = mld_forced_version(idev);
	if (forced == 2)
		return false;
	if (forced == 1)
		return true;
	return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

static void mld_ifc_event(struct inet6_dev *idev) { mld_ifc_event_impl(idev); }

extern "C" int igmp6_event_query(struct sk_buff *skb)
{
	const mld_view view = mld_message(skb);
	if (view.len < sizeof(struct icmp6hdr) + MLD_MIN_LEN || !pskb_may_pull(skb, view.offset + sizeof(struct mld_msg)))
		return -EINVAL;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (!(ipv6_addr_type(&hdr->saddr) & ADDRTYPE_LINKLOCAL))
		return -EINVAL;
	if (hdr->hop_limit != 1 || !(IP6CB(skb)->flags & IP6_PARM_ROUTER_ALERT) || IP6CB(skb)->ra != 0)
		return -EINVAL;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (!idev)
		return 0;
	const auto *mld = reinterpret_cast<const struct mld_msg *>(skb->data + view.offset);
	const struct in6_addr group = mld->mld_mca;
	const int group_type = ipv6_addr_type(&group);
	if (group_type != ADDRTYPE_ANY && !(group_type & ADDRTYPE_MULTICAST))
		return -EINVAL;

	unsigned long max_delay;
	bool mark = false;
	unsigned int nsrcs = 0;
	const struct in6_addr *srcs = nullptr;
	if (view.len == MLD_V1_QUERY_LEN) {
		if (mld_forced_version(idev) == 2)
			return -EINVAL;
		max_delay = msecs_to_jiffies(ntohs(mld->mld_maxdelay));
		if (!max_delay)
			max_delay = 1;
		idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
		mld_gq_stop_timer(idev);
		mld_ifc_stop_timer(idev);
		mld_clear_delrec(idev);
		if (group_type == ADDRTYPE_ANY) {
			ReadLockBhGuard g(idev->lock);
			for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
				SpinLockBhGuard lock(ma->mca_lock);
				igmp6_group_queried(ma, max_delay);
			}
			return 0;
		}
	} else if (view.len >= MLD_V2_QUERY_LEN) {
		if (!pskb_may_pull(skb, view.offset + sizeof(struct mld2_query)))
			return -EINVAL;
		if (mld_in_v1_mode(idev))
			return -EINVAL;
		const auto *mlh2 = reinterpret_cast<const struct mld2_query *>(skb->data + view.offset);
		const unsigned long mrc_ms = mldv2_mrc_ms(ntohs(mlh2->mld2q_mrc));
		max_delay = msecs_to_jiffies(static_cast<unsigned int>(mrc_ms));
		if (!max_delay)
			max_delay = 1;
		WARN_ON(idev->mc_qrv == 0);
		if (mlh2->mld2q_qrv)
			idev->mc_qrv = mlh2->mld2q_qrv;
		if (idev->mc_qrv < MLD_QRV_DEFAULT) {
			if (net_ratelimit())
				pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", idev->mc_qrv, MLD_QRV_DEFAULT);
			idev->mc_qrv = MLD_QRV_DEFAULT;
		}
		idev->mc_qi = mldv2_qqi_seconds(mlh2->mld2q_qqic) * HZ;
		idev->mc_qri = msecs_to_jiffies(static_cast<unsigned int>(mrc_ms));
		idev->mc_maxdelay = max_delay;
		nsrcs = ntohs(mlh2->mld2q_nsrcs);
		if (group_type == ADDRTYPE_ANY) {
			if (nsrcs)
				return -EINVAL;
			idev->mc_gq_running = 1;
			mld_gq_start_timer(idev);
			return 0;
		}
		if (nsrcs) {
			const unsigned int need = sizeof(struct mld2_query) + nsrcs * sizeof(struct in6_addr);
			if (view.len < need || !pskb_may_pull(skb, view.offset + need))
				return -EINVAL;
			srcs = reinterpret_cast<const struct mld2_query *>(skb->data + view.offset)->mld2q_srcs;
			mark = true;
		}
	} else {
		return -EINVAL;
	}

	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *ma = find_mc(idev, &group);
	if (!ma)
		return 0;
	SpinLockBhGuard lock(ma->mca_lock);
	if (ma->mca_flags & MCAF_TIMER_RUNNING) {
		// A report is due already: it stays source-specific only if
		// this query is too.
		if (!mark)
			ma->mca_flags &= ~MCAF_GSQUERY;
	} else if (mark) {
		ma->mca_flags |= MCAF_GSQUERY;
	} else {
		ma->mca_flags &= ~MCAF_GSQUERY;
	}
	if (!(ma->mca_flags & MCAF_GSQUERY) || mc_marksources<MldSources>(ma, nsrcs, srcs))
		igmp6_group_queried(ma, max_delay);
	return 0;
}

extern "C" int igmp6_event_report(struct sk_buff *skb)
{
	// Our own reports, looped back, and reports not sent to a group.
	if (skb->pkt_type == PACKET_LOOPBACK)
		return 0;
	if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
		return 0;
	const mld_view view = mld_message(skb);
	if (view.len < sizeof(struct icmp6hdr) + MLD_MIN_LEN || !pskb_may_pull(skb, view.offset + sizeof(struct mld_msg)))
		return -EINVAL;
	const int addr_type = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
	if (addr_type != ADDRTYPE_ANY && !(addr_type & ADDRTYPE_LINKLOCAL))
		return -EINVAL;
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	if (!idev)
		return -ENODEV;
	const auto *mld = reinterpret_cast<const struct mld_msg *>(skb->data + view.offset);
	ReadLockBhGuard g(idev->lock);
	if (struct ifmcaddr6 *ma = find_mc(idev, &mld->mld_mca)) {
		// Another listener reported: ours is not needed.
		SpinLockBhGuard lock(ma->mca_lock);
		igmp6_stop_timer_locked(ma);
		ma->mca_flags &= ~(MCAF_LAST_REPORTER | MCAF_TIMER_RUNNING);
	}
	return 0;
}

static void igmp6_group_added(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;
	if (below_link_scope(&mc->mca_addr))
		return;
	bool load;
	{
		SpinLockBhGuard lock(mc->mca_lock);
		load = !(mc->mca_flags & MCAF_LOADED);
		mc->mca_flags |= MCAF_LOADED;
	}
	if (load)
		igmp6_filter(idev, &mc->mca_addr, true);
	if (!(idev->dev->flags & IFF_UP) || !mld_reportable(mc))
		return;
	if (mld_in_v1_mode(idev)) {
		igmp6_send(&mc->mca_addr, idev->dev, ICMPV6_MGM_REPORT);
		SpinLockBhGuard lock(mc->mca_lock);
		unsigned long delay = random_below(unsolicited_report_interval(idev));
		if (del_timer(&mc->mca_timer)) {
			atomic_dec(&mc->mca_refcnt);
			const unsigned long left = mc->mca_timer.expires - jiffies;
			if (static_cast<long>(left) > 0 && left < delay)
				delay = left;
		}
		if (!mod_timer(&mc->mca_timer, jiffies + delay))
			atomic_inc(&mc->mca_refcnt);
		mc->mca_flags |= MCAF_TIMER_RUNNING | MCAF_LAST_REPORTER;
		return;
	}
	{
		SpinLockBhGuard lock(mc->mca_lock);
		mc->mca_crcount = idev->mc_qrv;
	}
	mld_ifc_event(idev);
}

static void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
	struct inet6_dev *idev = mc->idev;
	if (below_link_scope(&mc->mca_addr))
		return;
	bool unload;
	{
		SpinLockBhGuard lock(mc->mca_lock);
		unload = (mc->mca_flags & MCAF_LOADED) != 0;
		mc->mca_flags &= ~MCAF_LOADED;
	}
	if (unload)
		igmp6_filter(idev, &mc->mca_addr, false);
	if (mld_reportable(mc) && !idev->dead) {
		if (mld_in_v1_mode(idev)) {
			if (mc->mca_flags & MCAF_LAST_REPORTER)
				igmp6_send(&mc->mca_addr, idev->dev, ICMPV6_MGM_REDUCTION);
		} else {
			mld_add_delrec(idev, mc);
			mld_ifc_event(idev);
		}
	}
	SpinLockBhGuard lock(mc->mca_lock);
	igmp6_stop_timer_locked(mc);
	mc->mca_flags &= ~(MCAF_TIMER_RUNNING | MCAF_LAST_REPORTER);
	ip6_mc_clear_src(mc);
}

extern "C" int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	struct ifmcaddr6 *created = nullptr;
	int err = 0;
	bool another_user = false;
	{
		WriteLockBhGuard g(idev->lock);
		if (idev->dead) {
			err = -ENODEV;
		} else if (struct ifmcaddr6 *mc = find_mc(idev, addr)) {
			mc->mca_users++;
			another_user = true;
		} else if (!(created = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC)))) {
			err = -ENOMEM;
		} else {
			created->mca_addr = *addr;
			created->idev = idev; // takes over the reference taken above
			created->mca_users = 1;
			created->mca_cstamp = created->mca_tstamp = jiffies;
			atomic_set(&created->mca_refcnt, 2); // the list's and this creator's
			spin_lock_init(&created->mca_lock);
			setup_timer(&created->mca_timer, igmp6_timer_handler, reinterpret_cast<unsigned long>(created));
			created->mca_sfmode = SFMODE_EXCLUDE;
			created->mca_sfcount[SFMODE_EXCLUDE] = 1;
			const struct in6_addr all_nodes = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
			if (ipv6_addr_equal(addr, &all_nodes) || ipv6_addr_src_scope(addr) < ADDRSCOPE_LINKLOCAL)
				created->mca_flags |= MCAF_NOREPORT;
			created->next = idev->mc_list;
			idev->mc_list = created;
		}
	}
	if (!created) {
		// Another user, in exclude mode without sources.
		if (another_user)
			ip6_mc_add_src(idev, addr, SFMODE_EXCLUDE, 0, nullptr, 0);
		in6_dev_put(idev);
		return err;
	}
	mld_del_delrec(idev, addr);
	igmp6_group_added(created);
	ma_put(created);
	return 0;
}

extern "C" int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct ifmcaddr6 *gone = nullptr;
	{
		WriteLockBhGuard g(idev->lock);
		struct ifmcaddr6 **map;
		for (map = &idev->mc_list; *map; map = &(*map)->next)
			if (ipv6_addr_equal(&(*map)->mca_addr, addr))
				break;
		if (!*map)
			return -ENOENT;
		struct ifmcaddr6 *ma = *map;
		if (--ma->mca_users == 0) {
			*map = ma->next;
			gone = ma;
		}
	}
	if (gone) {
		igmp6_group_dropped(gone);
		{
			SpinLockBhGuard mg(gone->mca_lock);
			ip6_mc_clear_src(gone);
		}
		ma_put(gone);
	}
	return 0;
}

extern "C" int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	return __ipv6_dev_mc_dec(idev, addr);
}

extern "C" bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group,
				    const struct in6_addr *src_addr)
{
	RcuReadGuard rcu;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return false;
	ReadLockBhGuard g(idev->lock);
	struct ifmcaddr6 *mc = find_mc(idev, group);
	if (!mc)
		return false;
	if (!src_addr || ipv6_addr_any(src_addr))
		return true;
	SpinLockBhGuard mg(mc->mca_lock);
	struct ip6_sf_list *psf;
	for (psf = mc->mca_sources; psf; psf = psf->sf_next)
		if (ipv6_addr_equal(&psf->sf_addr, src_addr))
			break;
	if (psf)
		return psf->sf_count[SFMODE_INCLUDE] ||
		       psf->sf_count[SFMODE_EXCLUDE] != mc->mca_sfcount[SFMODE_EXCLUDE];
	return mc->mca_sfcount[SFMODE_EXCLUDE] != 0;
}

// ---------------------------------------------------------------- device hooks

extern "C" void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	WriteLockBhGuard g(idev->lock);
	spin_lock_init(&idev->mc_lock);
	idev->mc_list = nullptr;
	idev->mc_tomb = nullptr;
	idev->mc_gq_running = 0;
	idev->mc_ifc_count = 0;
	idev->mc_dad_count = 0;
	setup_timer(&idev->mc_gq_timer, mld_gq_timer_expire, reinterpret_cast<unsigned long>(idev));
	setup_timer(&idev->mc_ifc_timer, mld_ifc_timer_expire, reinterpret_cast<unsigned long>(idev));
	setup_timer(&idev->mc_dad_timer, mld_dad_timer_expire, reinterpret_cast<unsigned long>(idev));
	idev->mc_qrv = MLD_QRV_DEFAULT;
	idev->mc_qi = MLD_QI_DEFAULT_SECONDS * HZ;
	idev->mc_qri = MLD_QRI_DEFAULT_SECONDS * HZ;
	idev->mc_v1_seen = 0;
	idev->mc_maxdelay = unsolicited_report_interval(idev);
}

extern "C" void ipv6_mc_up(struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
		igmp6_group_added(i);
}

extern "C" void ipv6_mc_remap(struct inet6_dev *idev) { ipv6_mc_up(idev); }

extern "C" void ipv6_mc_unmap(struct inet6_dev *idev)
{
	ReadLockBhGuard g(idev->lock);
	for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
		igmp6_group_dropped(i);
}

// The link-local address stands: the reports sent from :: while it was
// tentative are sent again from it, mc_qrv times.
extern "C" void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
	idev->mc_dad_count = idev->mc_qrv;
	if (!idev->mc_dad_count)
		return;
	mld_send_initial_cr(idev);
	idev->mc_dad_count--;
	if (idev->mc_dad_count)
		mld_dad_start_timer(idev, idev->mc_maxdelay);
}

extern "C" void ipv6_mc_down(struct inet6_dev *idev)
{
	{
		ReadLockBhGuard g(idev->lock);
		mld_ifc_stop_timer(idev);
		mld_gq_stop_timer(idev);
		mld_dad_stop_timer(idev);
		for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
			igmp6_group_dropped(i);
	}
	mld_clear_delrec(idev);
}

extern "C" void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	const struct in6_addr all_nodes = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
	const struct in6_addr all_routers = {{{0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
	__ipv6_dev_mc_dec(idev, &all_nodes);
	if (idev->cnf.forwarding)
		__ipv6_dev_mc_dec(idev, &all_routers);
	for (;;) {
		struct ifmcaddr6 *i;
		{
			WriteLockBhGuard g(idev->lock);
			i = idev->mc_list;
			if (!i)
				break;
			idev->mc_list = i->next;
		}
		igmp6_group_dropped(i);
		{
			SpinLockBhGuard mg(i->mca_lock);
			ip6_mc_clear_src(i);
		}
		ma_put(i);
	}
}

// ---------------------------------------------------------------- socket memberships

// The device record a socket operation uses: the device of the index, or
// of the route to the group; NULL without one or when it is dead.
static struct inet6_dev *ip6_mc_find_dev(struct net *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = nullptr;
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);
		if (rt) {
			dev = rt->dst.dev;
			if (dev)
				dev_hold(dev);
			ip6_rt_put(rt);
		}
	} else {
		dev = dev_get_by_index(net, ifindex);
	}
	if (!dev)
		return nullptr;
	struct inet6_dev *idev = in6_dev_get(dev);
	dev_put(dev);
	if (idev && idev->dead) {
		in6_dev_put(idev);
		return nullptr;
	}
	return idev;
}

// Gives back a leaving membership's sources to its device.
static int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
	int err;
	if (!iml->sflist) {
		err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, 0, nullptr, 0);
	} else {
		err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, static_cast<int>(iml->sflist->sl_count),
				     iml->sflist->sl_addr, 0);
		sock_kfree_s(sk, iml->sflist, static_cast<int>(IP6_SFLSIZE(iml->sflist->sl_max)));
		iml->sflist = nullptr;
	}
	return err;
}

// Frees a membership unlinked from its socket: its sources go back to the
// device, which loses a user.
static void ipv6_sock_mc_release(struct sock *sk, struct ipv6_mc_socklist *mc_lst)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = __dev_get_by_index(net, mc_lst->ifindex);
	if (dev) {
		struct inet6_dev *idev = __in6_dev_get_rtnl(dev);
		ip6_mc_leave_src(sk, mc_lst, idev);
		if (idev)
			__ipv6_dev_mc_dec(idev, &mc_lst->addr);
	} else if (mc_lst->sflist) {
		sock_kfree_s(sk, mc_lst->sflist, static_cast<int>(IP6_SFLSIZE(mc_lst->sflist->sl_max)));
		mc_lst->sflist = nullptr;
	}
	// Readers of the socket's list may still look at it.
	synchronize_rcu();
	sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
}

extern "C" int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	{
		RcuReadGuard rcu;
		for (struct ipv6_mc_socklist *mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
			if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr))
				return -EADDRINUSE;
	}
	auto *mc_lst = static_cast<struct ipv6_mc_socklist *>(sock_kmalloc(sk, sizeof(struct ipv6_mc_socklist),
									    GFP_KERNEL));
	if (!mc_lst)
		return -ENOMEM;
	memset(mc_lst, 0, sizeof(*mc_lst));
	mc_lst->addr = *addr;
	rwlock_init(&mc_lst->sflock);
	mc_lst->sfmode = SFMODE_EXCLUDE;

	RtnlGuard rtnl;
	struct inet6_dev *idev = ip6_mc_find_dev(net, addr, ifindex);
	if (!idev) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return -ENODEV;
	}
	mc_lst->ifindex = idev->dev->ifindex;
	const int err = ipv6_dev_mc_inc(idev->dev, addr);
	in6_dev_put(idev);
	if (err) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return err;
	}
	SpinLockGuard g(ipv6_sk_mc_lock);
	mc_lst->next = np->ipv6_mc_list;
	rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
	return 0;
}

extern "C" int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	RtnlGuard rtnl;
	struct ipv6_mc_socklist *found = nullptr;
	{
		SpinLockGuard g(ipv6_sk_mc_lock);
		for (struct ipv6_mc_socklist **lnk = &np->ipv6_mc_list; *lnk; lnk = &(*lnk)->next) {
			struct ipv6_mc_socklist *mc = *lnk;
			if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr)) {
				rcu_assign_pointer(*lnk, mc->next);
				found = mc;
				break;
			}
		}
	}
	if (!found)
		return -EADDRNOTAVAIL;
	ipv6_sock_mc_release(sk, found);
	return 0;
}

extern "C" void ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!np || !rcu_access_pointer(np->ipv6_mc_list))
		return;
	RtnlGuard rtnl;
	for (;;) {
		struct ipv6_mc_socklist *mc;
		{
			SpinLockGuard g(ipv6_sk_mc_lock);
			mc = np->ipv6_mc_list;
			if (!mc)
				break;
			rcu_assign_pointer(np->ipv6_mc_list, mc->next);
		}
		ipv6_sock_mc_release(sk, mc);
	}
}

extern "C" bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	RcuReadGuard rcu;
	struct ipv6_mc_socklist *mc;
	for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
		if (ipv6_addr_equal(&mc->addr, mc_addr))
			break;
	if (!mc)
		return true;
	ReadLockGuard g(mc->sflock);
	const struct ip6_sf_socklist *psl = mc->sflist;
	if (!psl)
		return mc->sfmode == SFMODE_EXCLUDE;
	unsigned int i;
	for (i = 0; i < psl->sl_count; i++)
		if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
			break;
	if (mc->sfmode == SFMODE_INCLUDE)
		return i < psl->sl_count;
	return i >= psl->sl_count;
}

// ---------------------------------------------------------------- source filters of sockets

static const struct in6_addr *sockaddr_in6_addr(const struct __kernel_sockaddr_storage *ss)
{
	return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

// The socket's membership of the group on exactly (or, for 0, any) device.
static struct ipv6_mc_socklist *sock_mc_find(struct ipv6_pinfo *np, const struct in6_addr *group, int ifindex,
					     bool exact)
{
	for (struct ipv6_mc_socklist *pmc = np->ipv6_mc_list; pmc; pmc = pmc->next) {
		if ((exact ? pmc->ifindex == ifindex : (!ifindex || pmc->ifindex == ifindex)) &&
		    ipv6_addr_equal(&pmc->addr, group))
			return pmc;
	}
	return nullptr;
}

extern "C" int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
	const struct in6_addr *group = sockaddr_in6_addr(&pgsr->gsr_group);
	const struct in6_addr *source = sockaddr_in6_addr(&pgsr->gsr_source);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	const unsigned int mode = static_cast<unsigned int>(omode);
	bool leave_group = false;
	int err = 0;
	{
		RtnlGuard rtnl;
		struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(pgsr->gsr_interface));
		if (!idev)
			return -ENODEV;
		struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(pgsr->gsr_interface), false);
		if (!pmc) {
			in6_dev_put(idev);
			return -EINVAL;
		}
		if (pmc->sflist) {
			if (pmc->sfmode != mode) {
				in6_dev_put(idev);
				return -EINVAL;
			}
		} else if (pmc->sfmode != mode) {
			ip6_mc_add_src(idev, group, mode, 0, nullptr, 0);
			ip6_mc_del_src(idev, group, pmc->sfmode, 0, nullptr, 0);
			pmc->sfmode = mode;
		}
		{
			WriteLockBhGuard g(pmc->sflock);
			struct ip6_sf_socklist *psl = pmc->sflist;
			unsigned int i = 0;
			if (psl)
				for (; i < psl->sl_count; i++)
					if (ipv6_addr_equal(&psl->sl_addr[i], source))
						break;
			if (!add) {
				if (!psl || i == psl->sl_count) {
					err = -EADDRNOTAVAIL;
				} else if (psl->sl_count == 1 && omode == SFMODE_INCLUDE) {
					leave_group = true;
				} else {
					ip6_mc_del_src(idev, group, mode, 1, source, 1);
					for (unsigned int j = i + 1; j < psl->sl_count; j++)
						psl->sl_addr[j - 1] = psl->sl_addr[j];
					psl->sl_count--;
				}
			} else if (psl && psl->sl_count >= static_cast<unsigned int>(sysctl_mld_max_msf)) {
				err = -ENOBUFS;
			} else if (psl && i < psl->sl_count) {
				err = -EADDRNOTAVAIL;
			} else {
				if (!psl || psl->sl_count == psl->sl_max) {
					const unsigned int count = (psl ? psl->sl_max : 0) + IP6_SFBLOCK;
					auto *newpsl = static_cast<struct ip6_sf_socklist *>(
						sock_kmalloc(sk, static_cast<int>(IP6_SFLSIZE(count)), GFP_ATOMIC));
					if (!newpsl) {
						err = -ENOBUFS;
					} else {
						newpsl->sl_max = count;
						newpsl->sl_count = 0;
						if (psl) {
							for (unsigned int j = 0; j < psl->sl_count; j++)
								newpsl->sl_addr[j] = psl->sl_addr[j];
							newpsl->sl_count = psl->sl_count;
							sock_kfree_s(sk, psl, static_cast<int>(IP6_SFLSIZE(psl->sl_max)));
						}
						pmc->sflist = psl = newpsl;
					}
				}
				if (!err) {
					psl->sl_addr[psl->sl_count++] = *source;
					ip6_mc_add_src(idev, group, mode, 1, source, 1);
				}
			}
		}
		in6_dev_put(idev);
	}
	if (leave_group)
		err = ipv6_sock_mc_drop(sk, static_cast<int>(pgsr->gsr_interface), group);
	return err;
}

extern "C" int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
	const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	if (gsf->gf_fmode != SFMODE_INCLUDE && gsf->gf_fmode != SFMODE_EXCLUDE)
		return -EINVAL;
	bool leave_group = false;
	int err = 0;
	{
		RtnlGuard rtnl;
		struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(gsf->gf_interface));
		if (!idev)
			return -ENODEV;
		if (gsf->gf_fmode == SFMODE_INCLUDE && gsf->gf_numsrc == 0) {
			leave_group = true;
		} else {
			struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(gsf->gf_interface), true);
			if (!pmc) {
				err = -EINVAL;
			} else {
				struct ip6_sf_socklist *newpsl = nullptr;
				if (gsf->gf_numsrc) {
					newpsl = static_cast<struct ip6_sf_socklist *>(
						sock_kmalloc(sk, static_cast<int>(IP6_SFLSIZE(gsf->gf_numsrc)), GFP_ATOMIC));
					if (!newpsl) {
						err = -ENOBUFS;
					} else {
						newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
						for (unsigned int i = 0; i < newpsl->sl_count; i++)
							newpsl->sl_addr[i] = *sockaddr_in6_addr(&gsf->gf_slist[i]);
						err = ip6_mc_add_src(idev, group, gsf->gf_fmode, static_cast<int>(newpsl->sl_count),
								     newpsl->sl_addr, 0);
						if (err) {
							sock_kfree_s(sk, newpsl, static_cast<int>(IP6_SFLSIZE(newpsl->sl_max)));
							newpsl = nullptr;
						}
					}
				} else {
					ip6_mc_add_src(idev, group, gsf->gf_fmode, 0, nullptr, 0);
				}
				if (!err) {
					WriteLockBhGuard g(pmc->sflock);
					struct ip6_sf_socklist *psl = pmc->sflist;
					if (psl) {
						ip6_mc_del_src(idev, group, pmc->sfmode, static_cast<int>(psl->sl_count),
							       psl->sl_addr, 0);
						sock_kfree_s(sk, psl, static_cast<int>(IP6_SFLSIZE(psl->sl_max)));
					} else {
						ip6_mc_del_src(idev, group, pmc->sfmode, 0, nullptr, 0);
					}
					pmc->sflist = newpsl;
					pmc->sfmode = gsf->gf_fmode;
				}
			}
		}
		in6_dev_put(idev);
	}
	if (leave_group)
		err = ipv6_sock_mc_drop(sk, static_cast<int>(gsf->gf_interface), group);
	return err;
}

extern "C" int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
			     int __user *optlen)
{
	const struct in6_addr *group = sockaddr_in6_addr(&gsf->gf_group);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	if (!ipv6_addr_is_multicast(group))
		return -EINVAL;
	struct inet6_dev *idev = ip6_mc_find_dev(net, group, static_cast<int>(gsf->gf_interface));
	if (!idev)
		return -ENODEV;
	in6_dev_put(idev);
	// The socket is locked by the caller: its list does not change.
	struct ipv6_mc_socklist *pmc = sock_mc_find(np, group, static_cast<int>(gsf->gf_interface), true);
	if (!pmc)
		return -EADDRNOTAVAIL;
	const struct ip6_sf_socklist *psl = pmc->sflist;
	const unsigned int count = psl ? psl->sl_count : 0;
	const unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_fmode = pmc->sfmode;
	gsf->gf_numsrc = count;
	const int len = static_cast<int>(GROUP_FILTER_SIZE(copycount));
	if (put_user(len, optlen) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned int i = 0; i < copycount; i++) {
		struct __kernel_sockaddr_storage ss{};
		auto *psin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
		psin6->sin6_family = 10;
		psin6->sin6_addr = psl->sl_addr[i];
		if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

// ---------------------------------------------------------------- /proc/net/igmp6 and mcfilter6

namespace {

// Where a listing stands: a device, its record (whose lock is held for
// reading) and, for mcfilter6, the membership whose lock is held while
// the listing stands on one of its sources. Each step walks again from
// the start under RCU; the lists are short.
struct igmp6_iter_state {
	struct net *net; // first: seq_open_net's namespace reference
	struct net_device *dev;
	struct inet6_dev *idev;       // read-locked, or none
	struct ifmcaddr6 *locked;     // mca_lock held, or none
};

igmp6_iter_state *iter_of(struct seq_file *seq) { return static_cast<igmp6_iter_state *>(seq->private_); }

void iter_unlock(igmp6_iter_state *state)
{
	if (state->locked) {
		spin_unlock_bh(&state->locked->mca_lock);
		state->locked = nullptr;
	}
	if (state->idev) {
		read_unlock_bh(&state->idev->lock);
		state->idev = nullptr;
	}
}

// The nth membership of the namespace, its record left read-locked.
struct ifmcaddr6 *igmp6_mc_get(struct seq_file *seq, loff_t n)
{
	igmp6_iter_state *state = iter_of(seq);
	iter_unlock(state);
	return in6_dev_entry_at<ifmcaddr6, &inet6_dev::mc_list, &ifmcaddr6::next>(seq, state, n);
}

void *igmp6_mc_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return igmp6_mc_get(seq, *pos);
}

void *igmp6_mc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return igmp6_mc_get(seq, *pos);
}

void igmp6_mc_seq_stop(struct seq_file *seq, void *)
{
	iter_unlock(iter_of(seq));
	rcu_read_unlock();
}

int igmp6_mc_seq_show(struct seq_file *seq, void *v)
{
	auto *im = static_cast<struct ifmcaddr6 *>(v);
	const igmp6_iter_state *state = iter_of(seq);
	const long left = static_cast<long>(im->mca_timer.expires - jiffies);
	const long ticks = (im->mca_flags & MCAF_TIMER_RUNNING) && left > 0
				   ? jiffies_to_clock_t(static_cast<unsigned long>(left))
				   : 0;
	seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", state->dev->ifindex, state->dev->name, &im->mca_addr,
		   im->mca_users, im->mca_flags, ticks);
	return 0;
}

// The nth source of the namespace's memberships, its membership left
// locked inside its read-locked record.
struct ip6_sf_list *igmp6_mcf_get(struct seq_file *seq, loff_t n)
{
	igmp6_iter_state *state = iter_of(seq);
	iter_unlock(state);
	struct net_device *dev;
	for_each_netdev_rcu(seq_file_net_of(seq), dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (!idev)
			continue;
		read_lock_bh(&idev->lock);
		for (struct ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
			spin_lock_bh(&im->mca_lock);
			for (struct ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next) {
				if (n-- == 0) {
					state->dev = dev;
					state->idev = idev;
					state->locked = im;
					return psf;
				}
			}
			spin_unlock_bh(&im->mca_lock);
		}
		read_unlock_bh(&idev->lock);
	}
	return nullptr;
}

void *igmp6_mcf_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	return *pos ? igmp6_mcf_get(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *igmp6_mcf_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return igmp6_mcf_get(seq, *pos - 1);
}

int igmp6_mcf_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device", "Multicast Address", "Source Address",
			   "INC", "EXC");
		return 0;
	}
	auto *psf = static_cast<struct ip6_sf_list *>(v);
	const igmp6_iter_state *state = iter_of(seq);
	seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", state->dev->ifindex, state->dev->name,
		   &state->locked->mca_addr, &psf->sf_addr, psf->sf_count[SFMODE_INCLUDE],
		   psf->sf_count[SFMODE_EXCLUDE]);
	return 0;
}

const struct seq_operations igmp6_mc_seq_ops = {igmp6_mc_seq_start, igmp6_mc_seq_stop, igmp6_mc_seq_next,
						igmp6_mc_seq_show};
const struct seq_operations igmp6_mcf_seq_ops = {igmp6_mcf_seq_start, igmp6_mc_seq_stop, igmp6_mcf_seq_next,
						 igmp6_mcf_seq_show};
constexpr const struct file_operations &igmp6_mc_seq_fops =
	proc_net_seq_fops<&igmp6_mc_seq_ops, sizeof(struct igmp6_iter_state)>;
constexpr const struct file_operations &igmp6_mcf_seq_fops =
	proc_net_seq_fops<&igmp6_mcf_seq_ops, sizeof(struct igmp6_iter_state)>;

// The namespace's listener discovery socket and files.
int igmp6_net_init(struct net *net)
{
	struct sock *sk;
	if (const int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net)) {
		pr_err("Failed to initialize the IGMP6 control socket (err %d)\n", err);
		return err;
	}
	inet6_sk(sk)->hop_limit = 1;
	net->ipv6->igmp_sk = sk;
	if (proc_net_register_file(net, "igmp6", 0444, &igmp6_mc_seq_fops)) {
		net->ipv6->igmp_sk = nullptr;
		inet_ctl_sock_destroy(sk);
		return -ENOMEM;
	}
	if (proc_net_register_file(net, "mcfilter6", 0444, &igmp6_mcf_seq_fops)) {
		proc_net_remove_file(net, "igmp6");
		net->ipv6->igmp_sk = nullptr;
		inet_ctl_sock_destroy(sk);
		return -ENOMEM;
	}
	return 0;
}

void igmp6_net_exit(struct net *net)
{
	proc_net_remove_file(net, "mcfilter6");
	proc_net_remove_file(net, "igmp6");
	if (struct sock *sk = net->ipv6->igmp_sk) {
		net->ipv6->igmp_sk = nullptr;
		inet_ctl_sock_destroy(sk);
	}
}

constinit struct pernet_operations igmp6_net_ops = pernet_ops(igmp6_net_init, igmp6_net_exit);

} // namespace

extern "C" int igmp6_init(void) { return register_pernet_subsys(&igmp6_net_ops); }
extern "C" void igmp6_cleanup(void) { unregister_pernet_subsys(&igmp6_net_ops); }
