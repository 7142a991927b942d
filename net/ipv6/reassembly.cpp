// IPv6 reassembly: the receive handler of the fragment header. Fragments
// of one packet (same identification and addresses) wait in a queue of
// the shared fragment-queue framework until every byte is there; the
// packet is then rebuilt without its fragment header and goes on through
// the next-header loop of local delivery. Any overlap discards the whole
// packet. A queue that times out after its first fragment came is
// answered with "fragment reassembly time exceeded".
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/if_ether.h>
#include <varno/bottom_half.h>
#include <varno/checksum.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/icmpv6.h>
#include <varno/if_inet6.h>
#include <varno/inet_frag.h>
#include <varno/ip6_frag_rules.h>
#include <varno/ip6_route.h>
#include <varno/ip_frag_rules.h>
#include <varno/ipv6_proto.h>
#include <varno/lockdep.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/sysctl.h>

// One packet being reassembled.
struct frag_queue {
	struct inet_frag_queue q; // first: the framework's view
	u32 id;                   // network order
	u32 user;
	struct in6_addr saddr;
	struct in6_addr daddr;
	int iif;
	unsigned int csum; // unused
	u16 nhoffset;      // the next-header byte naming the fragment header
	u8 ecn;            // the ECN code points seen, 1 << code point
};

namespace {

namespace rules = ip6_frag_rules;

struct ip6_create_arg {
	u32 id;
	u32 user;
	const struct in6_addr *src;
	const struct in6_addr *dst;
	u8 ecn;
};

// A queued fragment's control data: the IPv6 state and where it lies.
struct frag6_skb_cb {
	struct inet6_skb_parm h;
	int offset;
};
static_assert(sizeof(struct frag6_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct frag6_skb_cb *FRAG6_CB(struct sk_buff *skb) { return reinterpret_cast<struct frag6_skb_cb *>(skb->cb); }

// The namespace's reassembly state.
struct ipv6_frags_net {
	struct netns_frags frags;
	struct net *net;
	struct ctl_table_header *sysctl_hdr;
};

constinit int ip6_frags_net_id = 0;
struct inet_frags ip6_frags;

constexpr int default_high_thresh = 4 * 1024 * 1024;
constexpr int default_low_thresh = 3 * 1024 * 1024;
constexpr int default_timeout = 60 * HZ;
constexpr int default_secret_interval = 600 * HZ;
constexpr u32 defrag_local_deliver = 0;

struct ipv6_frags_net *frags_net(struct net *net)
{
	return static_cast<struct ipv6_frags_net *>(net_generic(net, ip6_frags_net_id));
}

struct net *queue_net(const struct frag_queue *fq)
{
	return reinterpret_cast<const struct ipv6_frags_net *>(fq->q.net)->net;
}

// The ECN code point of a packet: the low two bits of its traffic class.
u8 ipv6_ecn(const struct ipv6hdr *hdr) { return static_cast<u8>((reinterpret_cast<const u8 *>(hdr)[1] >> 4) & 3); }

unsigned int ip6_hashfn(const struct inet_frag_queue *q);
bool ip6_frag_match(const struct inet_frag_queue *q, const void *a);
void ip6_frag_init(struct inet_frag_queue *q, const void *a);
void ip6_frag_expire(unsigned long data);

} // namespace

extern "C" {

unsigned int inet6_hash_frag(u32 id, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
	// The key is drawn at the first use, when the random pool has had time
	// to fill; the framework redraws it periodically.
	static bool key_drawn;
	if (!__atomic_exchange_n(&key_drawn, true, __ATOMIC_ACQ_REL))
		get_random_bytes(&ip6_frags.rnd, sizeof(ip6_frags.rnd));
	return rules::frag_bucket(id, saddr->s6_addr32, daddr->s6_addr32, ip6_frags.rnd);
}

void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags)
{
	ScopeExit put_queue([fq, frags] { inet_frag_put(&fq->q, frags); });
	SpinLockGuard queue(fq->q.lock);
	if (fq->q.last_in & INET_FRAG_COMPLETE)
		return;
	inet_frag_kill(&fq->q, frags);
	RcuReadGuard rcu;
	struct net_device *dev = dev_get_by_index_rcu(net, fq->iif);
	if (!dev)
		return;
	struct inet6_dev *idev = __in6_dev_get(dev);
	ip6_inc_stats(net, idev, IPSTATS_MIB_REASMTIMEOUT);
	ip6_inc_stats(net, idev, IPSTATS_MIB_REASMFAILS);
	// Only a queue holding its first fragment has something to quote.
	if (!(fq->q.last_in & INET_FRAG_FIRST_IN) || !fq->q.fragments)
		return;
	struct sk_buff *head = fq->q.fragments;
	head->dev = dev;
	icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
}

}

namespace {

unsigned int ip6_hashfn(const struct inet_frag_queue *q)
{
	const auto *fq = reinterpret_cast<const struct frag_queue *>(q);
	return inet6_hash_frag(fq->id, &fq->saddr, &fq->daddr);
}

bool ip6_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const auto *fq = reinterpret_cast<const struct frag_queue *>(q);
	const auto *arg = static_cast<const struct ip6_create_arg *>(a);
	return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
	       ipv6_addr_equal(&fq->daddr, arg->dst);
}

void ip6_frag_init(struct inet_frag_queue *q, const void *a)
{
	auto *fq = reinterpret_cast<struct frag_queue *>(q);
	const auto *arg = static_cast<const struct ip6_create_arg *>(a);
	fq->id = arg->id;
	fq->user = arg->user;
	fq->saddr = *arg->src;
	fq->daddr = *arg->dst;
	fq->ecn = arg->ecn;
}

void ip6_frag_expire(unsigned long data)
{
	auto *fq = reinterpret_cast<struct frag_queue *>(data);
	ip6_expire_frag_queue(queue_net(fq), fq, &ip6_frags);
}

struct frag_queue *fq_find(struct net *net, u32 id, const struct in6_addr *src, const struct in6_addr *dst, u8 ecn)
{
	struct ip6_create_arg arg{id, defrag_local_deliver, src, dst, ecn};
	const unsigned int hash = inet6_hash_frag(id, src, dst);
	struct inet_frag_queue *q = inet_frag_find(&frags_net(net)->frags, &ip6_frags, &arg, hash);
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, "IPv6: ");
		return nullptr;
	}
	return reinterpret_cast<struct frag_queue *>(q);
}

struct inet6_dev *route_idev(struct sk_buff *skb)
{
	if (auto *rt = reinterpret_cast<struct rt6_info *>(skb_dst(skb)))
		return rt->rt6i_idev;
	return skb->dev ? __in6_dev_get(skb->dev) : nullptr;
}

struct net *packet_net(struct sk_buff *skb)
{
	if (struct dst_entry *dst = skb_dst(skb))
		return dev_net(dst->dev);
	return dev_net(skb->dev);
}

// Rebuilds the packet from the complete queue into the buffer of the
// fragment that completed it; 1, or -1 with the failure counted.
int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = queue_net(fq);
	struct sk_buff *head = fq->q.fragments;
	auto fail = [net, dev] {
		RcuReadGuard rcu;
		ip6_inc_stats(net, dev ? __in6_dev_get(dev) : nullptr, IPSTATS_MIB_REASMFAILS);
		return -1;
	};

	inet_frag_kill(&fq->q, &ip6_frags);

	const u8 ecn = ip_frag_rules::ecn_merge[fq->ecn & 0xF];
	if (ecn == ip_frag_rules::ecn_invalid)
		return fail();

	// The buffer that completed the queue becomes the head, so the caller's
	// buffer carries the whole packet on.
	if (prev) {
		head = inet_frag_reasm_head(&fq->q, prev);
		if (!head)
			return fail();
	}

	const unsigned int unfrag = static_cast<unsigned int>(head->data - skb_network_header(head));
	const unsigned int payload_len =
		unfrag - sizeof(struct ipv6hdr) + static_cast<unsigned int>(fq->q.len) - sizeof(struct frag_hdr);
	if (payload_len > rules::max_offset) {
		if (net_ratelimit())
			printk(KERN_DEBUG "IPv6: ip6_frag_reasm: payload len = %u\n", payload_len);
		return fail();
	}
	if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC)) {
		if (net_ratelimit())
			printk(KERN_DEBUG "IPv6: ip6_frag_reasm: no memory for reassembly\n");
		return fail();
	}

	// The head's own chain moves to a buffer of its own, so that the other
	// fragments can follow it.
	if (!inet_frag_reasm_unchain_head(&fq->q, head))
		return fail();

	// Out with the fragment header: the byte that named it takes its next
	// header, and everything before it moves 8 bytes on.
	const unsigned int nhoff = fq->nhoffset;
	skb_network_header(head)[nhoff] = head->data[-static_cast<int>(sizeof(struct frag_hdr))];
	const unsigned int before = static_cast<unsigned int>(head->data - head->head) - sizeof(struct frag_hdr);
	memmove(head->head + sizeof(struct frag_hdr), head->head, before);
	if (head->mac_header != static_cast<u16>(~0U))
		head->mac_header = static_cast<u16>(head->mac_header + sizeof(struct frag_hdr));
	head->network_header = static_cast<u16>(head->network_header + sizeof(struct frag_hdr));
	skb_reset_transport_header(head);
	skb_push(head, static_cast<unsigned int>(head->data - skb_network_header(head)));

	inet_frag_reasm_join(&fq->q, head);
	head->dev = dev;
	head->tstamp = fq->q.stamp;
	struct ipv6hdr *hdr = ipv6_hdr(head);
	hdr->payload_len = htons(static_cast<u16>(payload_len));
	reinterpret_cast<u8 *>(hdr)[1] |= static_cast<u8>(ecn << 4);
	IP6CB(head)->nhoff = static_cast<u16>(nhoff);
	IP6CB(head)->flags |= IP6_PARM_REASSEMBLED;
	// The headers go back into a complete checksum.
	if (head->ip_summed == CHECKSUM_COMPLETE)
		head->csum = csum_partial(skb_network_header(head), static_cast<int>(skb_transport_header(head) - skb_network_header(head)),
					  head->csum);

	{
		RcuReadGuard rcu;
		ip6_inc_stats(net, dev ? __in6_dev_get(dev) : nullptr, IPSTATS_MIB_REASMOKS);
	}
	fq->q.fragments = nullptr;
	fq->q.fragments_tail = nullptr;
	return 1;
}

// Adds one fragment to its queue (locked). 1 with the packet complete in
// skb; -1 when it was queued, or refused and freed.
int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, const struct frag_hdr *fhdr, int nhoff)
{
	lockdep_assert_held(&fq->q.lock);
	struct net *net = packet_net(skb);
	auto error = [&] {
		ip6_inc_stats(net, route_idev(skb), IPSTATS_MIB_REASMFAILS);
		kfree_skb(skb);
		return -1;
	};
	if (fq->q.last_in & INET_FRAG_COMPLETE)
		return error();

	const unsigned int fhoff = static_cast<unsigned int>(reinterpret_cast<const u8 *>(fhdr) - skb_network_header(skb));
	const unsigned int fhend = fhoff + sizeof(struct frag_hdr);
	const int data = static_cast<int>(ntohs(ipv6_hdr(skb)->payload_len)) -
			 static_cast<int>(fhend - sizeof(struct ipv6hdr));
	const rules::Placement p =
		rules::place_fragment(ntohs(fhdr->frag_off), data, fq->q.len, (fq->q.last_in & INET_FRAG_LAST_IN) != 0);
	switch (p.verdict) {
	case rules::Verdict::prob_offset:
		ip6_inc_stats(net, route_idev(skb), IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, fhoff + 2);
		return -1;
	case rules::Verdict::prob_payload_len:
		ip6_inc_stats(net, route_idev(skb), IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, __builtin_offsetof(struct ipv6hdr, payload_len));
		return -1;
	case rules::Verdict::drop:
		return error();
	case rules::Verdict::place:
		break;
	}
	const int offset = p.offset;
	const int end = p.end;

	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), static_cast<int>(fhend), 0));

	// Only the data stays: it starts after the fragment header.
	if (!pskb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)) + fhend))
		return error();
	if (static_cast<unsigned int>(end - offset) < skb->len) {
		// A sum over the bytes cut off would no longer match.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		if (pskb_trim(skb, static_cast<unsigned int>(end - offset)))
			return error();
	}

	// Where it goes: usually after the tail.
	struct sk_buff *prev = fq->q.fragments_tail;
	struct sk_buff *next;
	if (!prev || FRAG6_CB(prev)->offset < offset) {
		next = nullptr;
	} else {
		prev = nullptr;
		for (next = fq->q.fragments; next; next = next->next) {
			if (FRAG6_CB(next)->offset >= offset)
				break;
			prev = next;
		}
	}
	const int prev_end = prev ? FRAG6_CB(prev)->offset + static_cast<int>(prev->len) : 0;
	if (rules::overlaps(prev_end, next ? FRAG6_CB(next)->offset : -1, offset, end)) {
		// Overlapping fragments are a sign of an attack: the whole packet
		// goes.
		inet_frag_kill(&fq->q, &ip6_frags);
		return error();
	}

	fq->q.len = p.len;
	if (p.last_seen)
		fq->q.last_in |= INET_FRAG_LAST_IN;
	FRAG6_CB(skb)->offset = offset;
	skb->next = next;
	if (!next)
		fq->q.fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		fq->q.fragments = skb;

	struct net_device *dev = skb->dev;
	if (dev) {
		fq->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	fq->q.stamp = skb->tstamp;
	fq->q.meat += static_cast<int>(skb->len);
	fq->ecn |= ip_frag_rules::ecn_kind(ipv6_ecn(ipv6_hdr(skb)));
	add_frag_mem_limit(&fq->q, static_cast<int>(skb->truesize));
	if (offset == 0) {
		fq->nhoffset = static_cast<u16>(nhoff);
		fq->q.last_in |= INET_FRAG_FIRST_IN;
	}

	if (fq->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
		// The route stays with the caller's buffer, which becomes the
		// whole packet.
		const unsigned long orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0;
		const int ret = ip6_frag_reasm(fq, prev, dev);
		skb->_skb_refdst = orefdst;
		return ret;
	}
	skb_dst_drop(skb);
	inet_frag_lru_move(&fq->q);
	return -1;
}

int ipv6_frag_rcv(struct sk_buff *skb)
{
	struct net *net = packet_net(skb);
	struct inet6_dev *idev = route_idev(skb);
	const unsigned int fhoff = static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
	auto header_error = [&] {
		ip6_inc_stats(net, idev, IPSTATS_MIB_INHDRERRORS);
		icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, fhoff);
		return -1;
	};

	// Fragments inside a reassembled packet are not taken apart again.
	if (IP6CB(skb)->flags & IP6_PARM_REASSEMBLED)
		return header_error();
	ip6_inc_stats(net, idev, IPSTATS_MIB_REASMREQDS);

	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (hdr->payload_len == 0)
		return header_error();
	if (!pskb_may_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb)) + sizeof(struct frag_hdr)))
		return header_error();
	hdr = ipv6_hdr(skb);
	const auto *fhdr = reinterpret_cast<const struct frag_hdr *>(skb_transport_header(skb));

	if (!(fhdr->frag_off & htons(rules::offset_mask | rules::flag_more_fragments))) {
		// A whole packet in one fragment: the header is skipped.
		skb->transport_header = static_cast<u16>(skb->transport_header + sizeof(struct frag_hdr));
		ip6_inc_stats(net, idev, IPSTATS_MIB_REASMOKS);
		IP6CB(skb)->nhoff = static_cast<u16>(fhoff);
		IP6CB(skb)->flags |= IP6_PARM_REASSEMBLED;
		return 1;
	}

	struct ipv6_frags_net *fn = frags_net(net);
	if (const int evicted = inet_frag_evictor(&fn->frags, &ip6_frags, false))
		ip6_add_stats(net, idev, IPSTATS_MIB_REASMFAILS, static_cast<u64>(evicted));

	struct frag_queue *fq =
		fq_find(net, fhdr->identification, &hdr->saddr, &hdr->daddr, ip_frag_rules::ecn_kind(ipv6_ecn(hdr)));
	if (!fq) {
		ip6_inc_stats(net, idev, IPSTATS_MIB_REASMFAILS);
		kfree_skb(skb);
		return -1;
	}
	int ret;
	{
		SpinLockGuard queue(fq->q.lock);
		ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
	}
	inet_frag_put(&fq->q, &ip6_frags);
	return ret;
}

constinit const struct inet6_protocol frag_protocol = {
	.early_demux = nullptr,
	.handler = ipv6_frag_rcv,
	.err_handler = nullptr,
	.flags = PROTO6_NO_POLICY,
};

// Settings: the namespace's three point into its state; the global one
// into the class record.
enum : int { FRAG_HIGH_THRESH, FRAG_LOW_THRESH, FRAG_TIME, FRAG_NETNS_ENTRIES };

struct ctl_table ip6_frags_ns_ctl_table[FRAG_NETNS_ENTRIES + 1] = {
	{.procname = "ip6frag_high_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip6frag_low_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ip6frag_time", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

struct ctl_table ip6_frags_ctl_table[] = {
	{.procname = "ip6frag_secret_interval", .data = &ip6_frags.secret_interval, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

struct ctl_table_header *ip6_frags_global_hdr;

int ipv6_frags_init_net(struct net *net)
{
	struct ipv6_frags_net *fn = frags_net(net);
	fn->net = net;
	fn->frags.high_thresh = default_high_thresh;
	fn->frags.low_thresh = default_low_thresh;
	fn->frags.timeout = default_timeout;
	static_assert(FRAG_HIGH_THRESH == 0 && FRAG_LOW_THRESH == 1 && FRAG_TIME == 2);
	return inet_frags_init_net_sysctl(net, &fn->frags, ip6_frags_ns_ctl_table, sizeof(ip6_frags_ns_ctl_table), "net/ipv6",
					  &fn->sysctl_hdr);
}

void ipv6_frags_exit_net(struct net *net)
{
	struct ipv6_frags_net *fn = frags_net(net);
	inet_frags_exit_net_sysctl(&fn->frags, &ip6_frags, ip6_frags_ns_ctl_table, &fn->sysctl_hdr);
}

constinit struct pernet_operations ip6_frags_ops = {
	.list = {nullptr, nullptr},
	.init = ipv6_frags_init_net,
	.exit = ipv6_frags_exit_net,
	.exit_batch = nullptr,
	.id = &ip6_frags_net_id,
	.size = sizeof(struct ipv6_frags_net),
};

} // namespace

extern "C" {

int ipv6_frag_init(void)
{
	int ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	if (ret)
		return ret;
	ip6_frags_global_hdr = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
	if (!ip6_frags_global_hdr) {
		inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
		return -ENOMEM;
	}
	ip6_frags.hashfn = ip6_hashfn;
	ip6_frags.constructor = ip6_frag_init;
	ip6_frags.destructor = nullptr;
	ip6_frags.skb_free = nullptr;
	ip6_frags.qsize = sizeof(struct frag_queue);
	ip6_frags.match = ip6_frag_match;
	ip6_frags.frag_expire = ip6_frag_expire;
	ip6_frags.secret_interval = default_secret_interval;
	inet_frags_init(&ip6_frags);
	ret = register_pernet_subsys(&ip6_frags_ops);
	if (ret) {
		inet_frags_fini(&ip6_frags);
		unregister_net_sysctl_table(ip6_frags_global_hdr);
		ip6_frags_global_hdr = nullptr;
		inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
	}
	return ret;
}

void ipv6_frag_exit(void)
{
	unregister_pernet_subsys(&ip6_frags_ops);
	inet_frags_fini(&ip6_frags);
	if (ip6_frags_global_hdr) {
		unregister_net_sysctl_table(ip6_frags_global_hdr);
		ip6_frags_global_hdr = nullptr;
	}
	inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
}

// The namespace's fragment memory and queue count (for /proc/net/sockstat6).
int ip6_frag_mem(struct net *net)
{
	BottomHalvesOff bh;
	return static_cast<int>(percpu_counter_sum_positive(&frags_net(net)->frags.mem));
}
int ip6_frag_nqueues(struct net *net) { return frags_net(net)->frags.nqueues; }

}
