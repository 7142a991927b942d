// IPv4 reassembly: fragments of one datagram (same id, addresses, protocol
// and reassembly user) are collected in a fragment queue until every byte
// is there, then glued into one buffer that goes on up the receive path.
// A queue that times out after its first fragment arrived is answered with
// "fragment reassembly time exceeded".
//
// Every result of ip_defrag other than 0 and -EINPROGRESS means the
// fragment handed in is gone: freed at once, or with its killed queue.
#include <varno/scope_exit.h>
#include <varno/bottom_half.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/inet_frag.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/lockdep.h>
#include <varno/panic.h>
#include <varno/ip_frag_rules.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/skbuff.h>
#include <varno/snmp.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/sysctl.h>
#include <uapi/varno/if_ether.h>
#include <uapi/varno/rtnetlink.h>

extern "C" {
// How many fragments of other datagrams from one source may arrive between
// two fragments of a datagram before its queue is restarted (0: no check).
int sysctl_ipfrag_max_dist = 64;
}

namespace {

namespace rules = ip_frag_rules;

// One datagram being reassembled.
struct ipq {
	struct inet_frag_queue q; // first: the framework's view
	u32 user;
	u32 saddr;
	u32 daddr;
	u16 id;
	u8 protocol;
	u8 ecn;   // the ECN kinds seen, 1 << (tos & 3)
	int iif;  // device of the last fragment
	unsigned int rid;         // the peer's fragment counter at the last fragment
	struct inet_peer *peer;   // the source, while the distance check is on
};

struct ip4_create_arg {
	const struct iphdr *iph;
	u32 user;
};

// A queued fragment's control data: the IPv4 state and where it lies.
struct ipfrag_skb_cb {
	struct inet_skb_parm h;
	int offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct ipfrag_skb_cb *FRAG_CB(struct sk_buff *skb) { return reinterpret_cast<struct ipfrag_skb_cb *>(skb->cb); }

// The namespace's reassembly state.
struct ipv4_frags_net {
	struct netns_frags frags;
	struct net *net;
	struct ctl_table_header *sysctl_hdr;
};

constinit int ip4_frags_net_id = 0;
struct inet_frags ip4_frags;

constexpr int default_high_thresh = 4 * 1024 * 1024;
constexpr int default_low_thresh = 3 * 1024 * 1024;
constexpr int default_timeout = 30 * HZ;
constexpr int default_secret_interval = 600 * HZ;

struct ipv4_frags_net *frags_net(struct net *net)
{
	return static_cast<struct ipv4_frags_net *>(net_generic(net, ip4_frags_net_id));
}

struct net *queue_net(const struct ipq *qp)
{
	return reinterpret_cast<const struct ipv4_frags_net *>(qp->q.net)->net;
}

unsigned int ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
	// The secret is drawn at the first use, when the random pool has had
	// time to fill; the framework redraws it periodically.
	static bool secret_drawn;
	if (!__atomic_exchange_n(&secret_drawn, true, __ATOMIC_ACQ_REL))
		get_random_bytes(&ip4_frags.rnd, sizeof(ip4_frags.rnd));
	return jhash_3words((static_cast<u32>(id) << 16) | prot, saddr, daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

unsigned int ip4_hashfn(const struct inet_frag_queue *q)
{
	const auto *ipq = reinterpret_cast<const struct ipq *>(q);
	return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

bool ip4_frag_match(const struct inet_frag_queue *q, const void *a)
{
	const auto *qp = reinterpret_cast<const struct ipq *>(q);
	const auto *arg = static_cast<const struct ip4_create_arg *>(a);
	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
	       qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
	auto *qp = reinterpret_cast<struct ipq *>(q);
	const auto *arg = static_cast<const struct ip4_create_arg *>(a);
	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->ecn = rules::ecn_kind(arg->iph->tos);
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->user = arg->user;
	struct inet_peer_base *peers = net_ipv4_peers(queue_net(qp));
	qp->peer = sysctl_ipfrag_max_dist && peers ? inet_getpeer_v4(peers, arg->iph->saddr, 1) : nullptr;
}

void ip4_frag_free(struct inet_frag_queue *q)
{
	auto *qp = reinterpret_cast<struct ipq *>(q);
	if (qp->peer)
		inet_putpeer(qp->peer);
}

void ipq_put(struct ipq *ipq) { inet_frag_put(&ipq->q, &ip4_frags); }
void ipq_kill(struct ipq *ipq) { inet_frag_kill(&ipq->q, &ip4_frags); }

void ip_expire(unsigned long data)
{
	auto *qp = reinterpret_cast<struct ipq *>(data);
	struct net *net = queue_net(qp);
	// The timer's reference goes after the queue's lock, on every path.
	ScopeExit put_queue([qp] { ipq_put(qp); });
	{
		SpinLockGuard queue(qp->q.lock);
		if (qp->q.last_in & INET_FRAG_COMPLETE)
			return;
		ipq_kill(qp);
		ip_inc_stats(net, IPSTATS_MIB_REASMTIMEOUT);
		ip_inc_stats(net, IPSTATS_MIB_REASMFAILS);

		if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments) {
			struct sk_buff *head = qp->q.fragments;
			RcuReadGuard rcu;
			head->dev = dev_get_by_index_rcu(net, qp->iif);
			if (!head->dev)
				return;
			// The answer needs a route back to the source.
			skb_dst_drop(head);
			const struct iphdr *iph = ip_hdr(head);
			if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev))
				return;
			// Packet-socket fanout only looks; connection tracking answers
			// only for datagrams addressed to this host.
			if (qp->user == IP_DEFRAG_AF_PACKET)
				return;
			if (qp->user >= IP_DEFRAG_CONNTRACK_IN && qp->user <= __IP_DEFRAG_CONNTRACK_IN_END &&
			    skb_rtable(head)->rt_type != RTN_LOCAL)
				return;
			icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
		}
	}
}

struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user)
{
	struct ip4_create_arg arg{iph, user};
	const unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	struct inet_frag_queue *q = inet_frag_find(&frags_net(net)->frags, &ip4_frags, &arg, hash);
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, "IPv4: ");
		return nullptr;
	}
	return reinterpret_cast<struct ipq *>(q);
}

// Whether too many fragments of other datagrams from the same source came
// since this queue's last one: the datagram is then likely lost, and its
// id may come round again.
bool ip_frag_too_far(struct ipq *qp)
{
	struct inet_peer *peer = qp->peer;
	const unsigned int max = static_cast<unsigned int>(sysctl_ipfrag_max_dist);
	if (!peer || !max)
		return false;
	const unsigned int start = qp->rid;
	const unsigned int end = static_cast<unsigned int>(atomic_inc_return(&peer->rid));
	qp->rid = end;
	const bool too_far = qp->q.fragments && (end - start) > max;
	if (too_far)
		ip_inc_stats(queue_net(qp), IPSTATS_MIB_REASMFAILS);
	return too_far;
}

// Empties a queue to start the datagram again. -ETIMEDOUT when its timer
// had already fired: the queue is on its way out.
int ip_frag_reinit(struct ipq *qp)
{
	if (!mod_timer(&qp->q.timer, jiffies + static_cast<unsigned long>(qp->q.net->timeout))) {
		atomic_inc(&qp->q.refcnt);
		return -ETIMEDOUT;
	}
	unsigned int sum = 0;
	for (struct sk_buff *fp = qp->q.fragments; fp;) {
		struct sk_buff *next = fp->next;
		sum += fp->truesize;
		kfree_skb(fp);
		fp = next;
	}
	sub_frag_mem_limit(&qp->q, static_cast<int>(sum));
	qp->q.last_in = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	qp->iif = 0;
	qp->ecn = 0;
	return 0;
}

// Trims to len bytes; a checksum summed over the old length is forgotten.
int trim_keep_checksum_state(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return pskb_trim(skb, len);
}

void forget_partial_sum(struct sk_buff *skb)
{
	if (skb->ip_summed != CHECKSUM_UNNECESSARY)
		skb->ip_summed = CHECKSUM_NONE;
}

// Glues the complete chain into one buffer: the caller's, which is made the
// head when it is not first already.
int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
	struct net *net = queue_net(qp);
	struct sk_buff *head = qp->q.fragments;
	// Every failure is counted once, where it arises.
	auto fail = [net](int err) {
		ip_inc_stats(net, IPSTATS_MIB_REASMFAILS);
		return err;
	};
	auto out_of_memory = [qp, &fail] {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_ERR "IPv4: queue_glue: no memory for gluing queue %p\n", qp);
		return fail(-ENOMEM);
	};

	ipq_kill(qp);

	const u8 ecn = rules::ecn_merge[qp->ecn & 0xF];
	if (ecn == rules::ecn_invalid)
		return fail(-EINVAL);

	if (prev) {
		head = inet_frag_reasm_head(&qp->q, prev);
		if (!head)
			return out_of_memory();
	}

	WARN_ON(!head);
	WARN_ON(FRAG_CB(head)->offset != 0);

	{
		const unsigned int ihlen = ip_hdr(head)->ihl * 4U;
		const unsigned int len = ihlen + static_cast<unsigned int>(qp->q.len);
		if (len > 65535) {
			if (net_ratelimit())
				printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
			return fail(-E2BIG);
		}

		if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
			return out_of_memory();

		// The head's own chain (a fragment that arrived as a chain) moves to
		// a buffer of its own, so that the other fragments can follow.
		if (!inet_frag_reasm_unchain_head(&qp->q, head))
			return out_of_memory();

		skb_push(head, static_cast<unsigned int>(head->data - skb_network_header(head)));

		inet_frag_reasm_join(&qp->q, head);
		head->dev = dev;
		head->tstamp = qp->q.stamp;
		IPCB(head)->frag_max_size = qp->q.max_size;

		struct iphdr *iph = ip_hdr(head);
		iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
		iph->tot_len = htons(static_cast<u16>(len));
		iph->tos |= ecn;
		ip_send_check(iph);
	}

	ip_inc_stats(net, IPSTATS_MIB_REASMOKS);
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	return 0;
}

// Adds one fragment to its queue; called with the queue's lock held.
int ip_frag_queue_locked(struct ipq *qp, struct sk_buff *skb)
{
	lockdep_assert_held(&qp->q.lock);
	// A fragment refused is dropped here; one queued belongs to the queue.
	auto drop = [skb](int err) {
		kfree_skb(skb);
		return err;
	};
	struct sk_buff *prev, *next;
	struct net_device *dev;
	int offset, end, ihl;
	u8 ecn;
	u16 field;
	unsigned int fragsize;
	rules::Span span;

	if (qp->q.last_in & INET_FRAG_COMPLETE)
		return drop(-ENOENT);

	// Fragments this host cut itself arrive in order and promptly.
	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
		if (int err = ip_frag_reinit(qp)) {
			ipq_kill(qp);
			return drop(err);
		}
	}

	ecn = rules::ecn_kind(ip_hdr(skb)->tos);
	field = ntohs(ip_hdr(skb)->frag_off);
	ihl = ip_hdr(skb)->ihl * 4;
	span = rules::fragment_span(field, static_cast<int>(skb->len) - skb_network_offset(skb) - ihl);
	offset = span.offset;
	end = span.end;

	if (span.last) {
		// The last fragment fixes the length: nothing may lie beyond it,
		// and a second last fragment must agree.
		if (end < qp->q.len || ((qp->q.last_in & INET_FRAG_LAST_IN) && end != qp->q.len))
			return drop(-EINVAL);
		qp->q.last_in |= INET_FRAG_LAST_IN;
		qp->q.len = end;
	} else {
		if (span.trimmed)
			forget_partial_sum(skb);
		if (end > qp->q.len) {
			if (qp->q.last_in & INET_FRAG_LAST_IN)
				return drop(-EINVAL);
			qp->q.len = end;
		}
	}
	if (end == offset)
		return drop(-EINVAL);

	if (!pskb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb) + ihl)))
		return drop(-ENOMEM);
	if (int err = trim_keep_checksum_state(skb, static_cast<unsigned int>(end - offset)))
		return drop(err);

	// Where it goes: usually after the tail.
	prev = qp->q.fragments_tail;
	if (!prev || FRAG_CB(prev)->offset < offset) {
		next = nullptr;
	} else {
		prev = nullptr;
		for (next = qp->q.fragments; next; next = next->next) {
			if (FRAG_CB(next)->offset >= offset)
				break;
			prev = next;
		}
	}

	// Data already held before this fragment wins over its start.
	if (prev) {
		const int i = FRAG_CB(prev)->offset + static_cast<int>(prev->len) - offset;
		if (i > 0) {
			offset += i;
			if (end <= offset)
				return drop(-EINVAL);
			if (!pskb_pull(skb, static_cast<unsigned int>(i)))
				return drop(-ENOMEM);
			forget_partial_sum(skb);
		}
	}

	// This fragment's data wins over the start of the ones after it.
	while (next && FRAG_CB(next)->offset < end) {
		const int i = end - FRAG_CB(next)->offset;
		if (i < static_cast<int>(next->len)) {
			if (!pskb_pull(next, static_cast<unsigned int>(i)))
				return drop(-ENOMEM);
			FRAG_CB(next)->offset += i;
			qp->q.meat -= i;
			forget_partial_sum(next);
			break;
		}
		struct sk_buff *covered = next;
		next = next->next;
		if (prev)
			prev->next = next;
		else
			qp->q.fragments = next;
		qp->q.meat -= static_cast<int>(covered->len);
		sub_frag_mem_limit(&qp->q, static_cast<int>(covered->truesize));
		kfree_skb(covered);
	}

	FRAG_CB(skb)->offset = offset;
	skb->next = next;
	if (!next)
		qp->q.fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		qp->q.fragments = skb;

	dev = skb->dev;
	if (dev) {
		qp->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	qp->q.stamp = skb->tstamp;
	qp->q.meat += static_cast<int>(skb->len);
	qp->ecn |= ecn;
	add_frag_mem_limit(&qp->q, static_cast<int>(skb->truesize));
	if (offset == 0)
		qp->q.last_in |= INET_FRAG_FIRST_IN;

	fragsize = skb->len + static_cast<unsigned int>(ihl);
	if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && fragsize > qp->q.max_size)
		qp->q.max_size = static_cast<u16>(fragsize);

	if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
		// The route stays with the caller's buffer, which becomes the
		// whole datagram.
		const unsigned long orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0;
		const int err = ip_frag_reasm(qp, prev, dev);
		skb->_skb_refdst = orefdst;
		return err;
	}

	skb_dst_drop(skb);
	inet_frag_lru_move(&qp->q);
	return -EINPROGRESS;
}

// Settings. The namespace's three point into its state; the two global
// ones into the descriptor and the distance setting.
enum : int { FRAG_HIGH_THRESH, FRAG_LOW_THRESH, FRAG_TIME, FRAG_NETNS_ENTRIES };
constinit int zero = 0;

struct ctl_table ip4_frags_ns_ctl_table[FRAG_NETNS_ENTRIES + 1] = {
	{.procname = "ipfrag_high_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ipfrag_low_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "ipfrag_time", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

struct ctl_table ip4_frags_ctl_table[] = {
	{.procname = "ipfrag_secret_interval", .data = &ip4_frags.secret_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
	{},
};

int ipv4_frags_init_net(struct net *net)
{
	struct ipv4_frags_net *fn = frags_net(net);
	fn->net = net;
	fn->frags.high_thresh = default_high_thresh;
	fn->frags.low_thresh = default_low_thresh;
	fn->frags.timeout = default_timeout;
	static_assert(FRAG_HIGH_THRESH == 0 && FRAG_LOW_THRESH == 1 && FRAG_TIME == 2);
	return inet_frags_init_net_sysctl(net, &fn->frags, ip4_frags_ns_ctl_table, sizeof(ip4_frags_ns_ctl_table), "net/ipv4",
					  &fn->sysctl_hdr);
}

void ipv4_frags_exit_net(struct net *net)
{
	struct ipv4_frags_net *fn = frags_net(net);
	inet_frags_exit_net_sysctl(&fn->frags, &ip4_frags, ip4_frags_ns_ctl_table, &fn->sysctl_hdr);
}

constinit struct pernet_operations ip4_frags_ops = {
	.list = {nullptr, nullptr},
	.init = ipv4_frags_init_net,
	.exit = ipv4_frags_exit_net,
	.exit_batch = nullptr,
	.id = &ip4_frags_net_id,
	.size = sizeof(struct ipv4_frags_net),
};

} // namespace

extern "C" {

int ip_defrag(struct sk_buff *skb, u32 user)
{
	struct net *net = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);
	ip_inc_stats(net, IPSTATS_MIB_REASMREQDS);

	struct ipv4_frags_net *fn = frags_net(net);
	const int evicted = inet_frag_evictor(&fn->frags, &ip4_frags, false);
	if (evicted)
		ip_add_stats(net, IPSTATS_MIB_REASMFAILS, static_cast<u64>(evicted));

	struct ipq *qp = ip_find(net, ip_hdr(skb), user);
	if (!qp) {
		ip_inc_stats(net, IPSTATS_MIB_REASMFAILS);
		kfree_skb(skb);
		return -ENOMEM;
	}
	int ret;
	{
		SpinLockGuard queue(qp->q.lock);
		ret = ip_frag_queue_locked(qp, skb);
	}
	ipq_put(qp);
	return ret;
}
EXPORT_SYMBOL(ip_defrag);

struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user)
{
	if (skb->protocol != htons(ETH_P_IP))
		return skb;

	const int netoff = skb_network_offset(skb);
	struct iphdr iph;
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	if (iph.ihl < 5 || iph.version != 4)
		return skb;
	const unsigned int len = ntohs(iph.tot_len);
	if (skb->len < static_cast<unsigned int>(netoff) + len || len < iph.ihl * 4U || !ip_is_fragment(&iph))
		return skb;

	skb = skb_make_private(skb);
	if (!skb)
		return nullptr;
	if (!pskb_may_pull(skb, static_cast<unsigned int>(netoff) + iph.ihl * 4U))
		return skb;
	if (pskb_trim(skb, static_cast<unsigned int>(netoff) + len))
		return skb;
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	if (ip_defrag(skb, user))
		return nullptr;
	skb->hash = 0;
	skb->l4_hash = 0;
	return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

int ip_frag_mem(struct net *net)
{
	BottomHalvesOff bh;
	const s64 sum = percpu_counter_sum_positive(&frags_net(net)->frags.mem);
	return static_cast<int>(sum);
}

int ip_frag_nqueues(struct net *net) { return frags_net(net)->frags.nqueues; }

void ipfrag_init(void)
{
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.skb_free = nullptr;
	ip4_frags.qsize = sizeof(struct ipq);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	ip4_frags.secret_interval = default_secret_interval;
	inet_frags_init(&ip4_frags);
	// The global settings are shown in the initial namespace only.
	register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table);
	if (register_pernet_subsys(&ip4_frags_ops))
		panic("IPv4 reassembly: no per-namespace state\n");
}

}

// Reassembly must stand before the first packet is received, and its
// per-namespace state before the first namespace other than the initial
// one is made.
static int __init ipfrag_start(void)
{
	ipfrag_init();
	return 0;
}
fs_initcall(ipfrag_start);
