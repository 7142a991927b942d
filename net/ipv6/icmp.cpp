// ICMPv6: received messages are counted, checked and dispatched (errors to
// the protocol of the packet they quote and to raw sockets, echo requests
// answered, discovery messages to their handlers); errors about received
// packets are sent for every IPv6 path, with the protocol's suppression
// rules and a per-destination rate limit, through one transmit socket per
// processor and namespace.
#include <asm/checksum.h>
#include <uapi/varno/in.h>
#include <uapi/varno/socket.h>
#include <varno/addrconf.h>
#include <varno/checksum.h>
#include <varno/cpumask.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/flow.h>
#include <varno/icmpv6.h>
#include <varno/mcast6.h>
#include <varno/if_inet6.h>
#include <varno/inet6.h>
#include <varno/inet_sock.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip6_fib.h>
#include <varno/ip6_route.h>
#include <varno/ipv6_proto.h>
#include <varno/ndisc.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/netns_ipv6.h>
#include <varno/percpu.h>
#include <varno/ping.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/err.h>
#include <varno/xfrm.h>

#include "icmp_rules.h"

namespace {

// The sender of errors; read under RCU, changed by compare-and-exchange.
constinit ip6_icmp_send_t ip6_icmp_send = nullptr;

// Twice the true size of a 64 KiB buffer.
constexpr int ICMPV6_SNDBUF = 132224;

// The largest quote that keeps an error within the minimum MTU.
constexpr int ICMPV6_MAXQUOTE = static_cast<int>(IPV6_MIN_MTU) - static_cast<int>(sizeof(struct ipv6hdr)) -
				 static_cast<int>(sizeof(struct icmp6hdr));
static_assert(ICMPV6_MAXQUOTE == 1232);

// The discovery and listener messages this handler passes on.
enum : u8 {
	ICMPV6_ROUTER_SOLICITATION = 133,
	ICMPV6_REDIRECT = 137,
	ICMPV6_NI_QUERY = 139,
	ICMPV6_NI_REPLY = 140,
	ICMPV6_DHAAD_REQUEST = 144,
	ICMPV6_MOBILE_PREFIX_ADV = 147,
};

void add_to_this_cpu(unsigned long *slot) { __atomic_fetch_add(slot, 1UL, __ATOMIC_RELAXED); }

// The transmit socket of this processor with bottom halves off and its
// lock taken; NULL (bottom halves back on) when this processor is already
// sending: an error raised while sending an error is dropped.
struct sock *icmpv6_xmit_lock(struct net *net)
{
	struct sock **socks = net->ipv6 ? net->ipv6->icmp_sk : nullptr;
	if (!socks)
		return nullptr;
	local_bh_disable();
	struct sock *sk = socks[raw_smp_processor_id()];
	if (!sk || !spin_trylock(&sk->sk_lock.slock)) {
		local_bh_enable();
		return nullptr;
	}
	return sk;
}

void icmpv6_xmit_unlock(struct sock *sk)
{
	spin_unlock(&sk->sk_lock.slock);
	local_bh_enable();
}

// The socket's transmit lock, let go when the holder goes.
class XmitLock {
public:
	// The socket sends with the mark of the flow it answers along.
	[[nodiscard]] XmitLock(struct net *net, const struct flowi6 &fl6) : sk_(icmpv6_xmit_lock(net))
	{
		if (sk_)
			sk_->sk_mark = fl6.flowi6_mark;
	}
	~XmitLock()
	{
		if (sk_)
			icmpv6_xmit_unlock(sk_);
	}
	XmitLock(const XmitLock &) = delete;
	XmitLock &operator=(const XmitLock &) = delete;
	struct sock *sock() const { return sk_; }

private:
	struct sock *sk_;
};

// Whether an error about skb must not be sent because skb itself is an
// ICMPv6 error (or is cut short before its upper header).
bool is_ineligible(const struct sk_buff *skb)
{
	int ptr = static_cast<int>(skb_network_header(skb) - skb->data) + static_cast<int>(sizeof(struct ipv6hdr));
	const int len = static_cast<int>(skb->len) - ptr;
	if (len < 0)
		return true;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;
	u16 frag_off;
	ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
	if (ptr < 0)
		return false;
	if (nexthdr == NEXTHDR_ICMP) {
		u8 type_buf;
		const auto *type = static_cast<const u8 *>(skb_header_pointer(skb, ptr, 1, &type_buf));
		if (!type || !(*type & 0x80))
			return true;
	}
	return false;
}

// Whether the option a parameter problem of code 2 points at asks for an
// answer even to a multicast packet: its action bits are 10, or it cannot
// be read.
bool opt_unrec(const struct sk_buff *skb, u32 offset)
{
	u8 optval_buf;
	const int at = static_cast<int>(skb_network_header(skb) - skb->data) + static_cast<int>(offset);
	const auto *optval = static_cast<const u8 *>(skb_header_pointer(skb, at, 1, &optval_buf));
	if (!optval)
		return true;
	return (*optval & 0xC0) == 0x80;
}

// Whether an error of type may be sent along the flow: informational
// messages and packet too big always may, and so may anything routed
// through a loopback device; else the token bucket of the destination's
// peer decides, its interval narrowed by the route's prefix length.
bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6)
{
	if (type & 0x80 || type == ICMPV6_PKT_TOOBIG)
		return true;
	struct net *net = sock_net(sk);
	struct rt6_info *rt = ip6_route_output(net, sk, fl6);
	struct dst_entry *dst = &rt->dst;
	bool allowed = true;
	if (dst->error) {
		ip6_inc_stats(net, rt->rt6i_idev, IPSTATS_MIB_OUTNOROUTES);
		allowed = false;
	} else if (!dst->dev || !(dst->dev->flags & IFF_LOOPBACK)) {
		const int interval = icmpv6_rules::ratelimit_interval(net->ipv6->icmpv6_time, rt->rt6i_dst.plen);
		struct inetpeer_addr key{};
		memcpy(key.a4, &fl6->daddr, sizeof(key.a4));
		key.family = AF_INET6;
		struct inet_peer *peer = nullptr;
		if (struct inet_peer_base *base = net_ipv4_peers(net))
			peer = inet_getpeer(base, &key, 1);
		allowed = inet_peer_xrlim_allow(peer, interval);
		if (peer)
			inet_putpeer(peer);
	}
	dst_release(dst);
	return allowed;
}

// The route of an error: the flow's own, refused when it leads to an
// anycast address, passed through the IPsec policies; when they leave it
// untransformed, the reverse flow of the offending packet may find
// associations that let the error through (an ICMP-mode lookup).
struct dst_entry *icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6,
				      int *errp)
{
	struct dst_entry *dst = nullptr;
	if (const int err = ip6_dst_lookup(sk, &dst, fl6)) {
		*errp = err;
		return nullptr;
	}
	if (reinterpret_cast<struct rt6_info *>(dst)->rt6i_flags & RT6F_ANYCAST) {
		pr_debug("icmp6_send: acast source\n");
		dst_release(dst);
		*errp = -EINVAL;
		return nullptr;
	}
	struct dst_entry *first = dst;
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(fl6), sk, 0);
	if (!IS_ERR(dst)) {
		if (dst != first)
			return dst;
	} else if (PTR_ERR(dst) == -EPERM) {
		dst = nullptr;
	} else {
		*errp = static_cast<int>(PTR_ERR(dst));
		return nullptr;
	}
	// The first route stands when the reverse lookup fails.
	auto relookup_failed = [&](int err) {
		if (!dst)
			*errp = err;
		return dst;
	};
	struct flowi6 fl2 = {};
	if (const int err = __xfrm_decode_session(skb, flowi6_to_flowi(&fl2), AF_INET6, 1))
		return relookup_failed(err);
	struct dst_entry *dst2 = nullptr;
	if (const int err = ip6_dst_lookup(sk, &dst2, &fl2))
		return relookup_failed(err);
	dst2 = xfrm_lookup(net, dst2, flowi6_to_flowi(&fl2), sk, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(dst2)) {
		dst_release(dst);
		return dst2;
	}
	if (PTR_ERR(dst2) == -EPERM) {
		dst_release(dst);
		*errp = -EPERM;
		return nullptr;
	}
	return relookup_failed(static_cast<int>(PTR_ERR(dst2)));
}

// What the copy into an outgoing message reads: the quoted packet from
// offset on.
struct icmpv6_msg {
	struct sk_buff *skb;
	int offset;
	u8 type;
};

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *msg = static_cast<struct icmpv6_msg *>(from);
	// The quote may start in front of the data (at the network header of
	// a packet already pulled to its transport header); that part is
	// linear.
	int at = msg->offset + offset;
	auto *dst = reinterpret_cast<u8 *>(to);
	__wsum csum = 0;
	int done = 0;
	if (at < 0) {
		done = -at < len ? -at : len;
		csum = csum_partial_copy_nocheck(msg->skb->data + at, dst, done, 0);
		at += done;
	}
	if (done < len)
		csum = csum_block_add(csum, skb_copy_and_csum_bits(msg->skb, at, dst + done, len - done, 0), done);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	// An error quoting a tracked packet would take its tracking reference
	// here; nothing tracks connections.
	return 0;
}

// The flow of a message sent in answer to skb: to daddr, from saddr when
// given, out of oif; marked like skb when the namespace reflects marks.
struct flowi6 reply_flow(const struct net *net, const struct sk_buff *skb, const struct in6_addr *daddr,
			 const struct in6_addr *saddr, int oif, u8 type, u8 code)
{
	struct flowi6 fl6{};
	fl6.flowi6_proto = NEXTHDR_ICMP;
	fl6.daddr = *daddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_mark = net->ipv6->fwmark_reflect ? skb->mark : 0;
	fl6.flowi6_oif = oif;
	fl6.uli.icmpt.type = type;
	fl6.uli.icmpt.code = code;
	return fl6;
}

int hop_limit_of(struct sock *sk, const struct flowi6 *fl6, struct dst_entry *dst)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	return hlimit;
}

// A flow that names no interface leaves by the sending socket's own one
// for its kind of destination.
void default_oif(const struct ipv6_pinfo *np, struct flowi6 *fl6)
{
	if (!fl6->flowi6_oif)
		fl6->flowi6_oif = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_oif : np->ucast_oif;
}

// Queues msg (len bytes with the header) on sk along rt, then sends it
// under header hdr; a queueing failure is counted and nothing goes out.
void append_and_push(struct net *net, struct sock *sk, struct flowi6 *fl6, struct rt6_info *rt,
		     struct icmpv6_msg *msg, int len, int hlimit, int tclass, struct icmp6hdr *hdr)
{
	const int err = ip6_append_data(sk, icmpv6_getfrag, msg, len, sizeof(struct icmp6hdr), hlimit, tclass,
					nullptr, fl6, rt, MSG_NOWAIT, inet6_sk(sk)->dontfrag);
	if (err) {
		icmp6_inc_stats(net, rt->rt6i_idev, ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, fl6, hdr, len);
	}
}

// The error sender installed at start-up.
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	const u8 *nh = skb_network_header(skb);
	if (nh < skb->head || nh + sizeof(struct ipv6hdr) > skb_tail_pointer(skb))
		return;
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net_device *dev = skb->dev ? skb->dev : (skb_dst(skb) ? skb_dst(skb)->dev : nullptr);
	if (!dev)
		return;
	struct net *net = dev_net(dev);
	const int iif = skb->dev ? skb->dev->ifindex : 0;

	// The offending packet's destination answers when it is this host's,
	// so that the error comes from where the packet was going.
	const struct in6_addr *saddr = nullptr;
	if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr(net, skb->dev, &hdr->daddr))
		saddr = &hdr->daddr;

	if (ipv6_addr_is_multicast(&hdr->daddr) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG &&
		    !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
			return;
		saddr = nullptr;
	}

	const int src_type = ipv6_addr_type(&hdr->saddr);
	int oif = 0;
	if (ipv6_addr_needs_scope(&hdr->saddr))
		oif = iif;
	if (src_type == ADDRTYPE_ANY || (src_type & ADDRTYPE_MULTICAST)) {
		pr_debug("icmp6_send: addr_any/mcast source\n");
		return;
	}
	if (is_ineligible(skb)) {
		pr_debug("icmp6_send: no reply to icmp error\n");
		return;
	}

	// A packet that carried a home address option came from that home
	// address: the error goes back there.
	struct in6_addr orig_saddr = hdr->saddr;
	if (const u16 hao_off = IP6CB(skb)->dsthao) {
		u8 *hao = skb_network_header(skb) + hao_off;
		if (hao + 18 <= skb_tail_pointer(skb)) {
			struct in6_addr home;
			memcpy(&home, hao + 2, sizeof(home));
			memcpy(hao + 2, &hdr->saddr, sizeof(home));
			orig_saddr = home;
		}
	}

	struct icmp6hdr tmp_hdr{};
	tmp_hdr.icmp6_type = type;
	tmp_hdr.icmp6_code = code;
	tmp_hdr.icmp6_dataun.un_data32[0] = htonl(info);

	struct flowi6 fl6 = reply_flow(net, skb, &orig_saddr, saddr, oif, type, code);
	// The error carries the label of the packet it reports.
	security_skb_classify_flow(skb, flowi6_to_flowi(&fl6));

	XmitLock lock(net, fl6);
	struct sock *sk = lock.sock();
	if (!sk)
		return;
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!icmpv6_xrlim_allow(sk, type, &fl6))
		return;

	default_oif(np, &fl6);

	int err = 0;
	struct dst_entry *dst = icmpv6_route_lookup(net, skb, sk, &fl6, &err);
	if (!dst)
		return;

	const int hlimit = hop_limit_of(sk, &fl6, dst);
	struct icmpv6_msg msg = {skb, static_cast<int>(skb_network_header(skb) - skb->data), type};
	int len = static_cast<int>(skb->len) - msg.offset;
	if (len > ICMPV6_MAXQUOTE)
		len = ICMPV6_MAXQUOTE;
	if (len < 0) {
		dst_release(dst);
		return;
	}

	append_and_push(net, sk, &fl6, reinterpret_cast<struct rt6_info *>(dst), &msg,
			len + static_cast<int>(sizeof(struct icmp6hdr)), hlimit, np->tclass, &tmp_hdr);
	dst_release(dst);
}

// Answers an echo request with its identifier, sequence and body.
void icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	if (!ipv6_addr_is_multicast(&hdr->daddr) &&
	    (ipv6_chk_addr(net, &hdr->daddr, nullptr, 0) ||
	     (net->ipv6->anycast_src_echo_reply && ipv6_chk_acast_addr(net, nullptr, &hdr->daddr))))
		saddr = &hdr->daddr;

	struct icmp6hdr tmp_hdr;
	memcpy(&tmp_hdr, icmp6_hdr(skb), sizeof(tmp_hdr));
	tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

	struct flowi6 fl6 = reply_flow(net, skb, &hdr->saddr, saddr, skb->dev->ifindex, ICMPV6_ECHO_REPLY, 0);

	XmitLock lock(net, fl6);
	struct sock *sk = lock.sock();
	if (!sk)
		return;
	default_oif(inet6_sk(sk), &fl6);

	struct dst_entry *dst = nullptr;
	if (ip6_dst_lookup(sk, &dst, &fl6))
		return;
	dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), sk, 0);
	if (IS_ERR(dst))
		return;
	const int hlimit = hop_limit_of(sk, &fl6, dst);
	struct icmpv6_msg msg = {skb, static_cast<int>(sizeof(struct icmp6hdr)), ICMPV6_ECHO_REPLY};
	append_and_push(net, sk, &fl6, reinterpret_cast<struct rt6_info *>(dst), &msg, static_cast<int>(skb->len),
			hlimit, ipv6_get_dsfield(hdr), &tmp_hdr);
	dst_release(dst);
}

// Whether the message verifies against its pseudo-header.
bool icmpv6_checksum_ok(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return true;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (skb->ip_summed == CHECKSUM_COMPLETE &&
	    !csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, NEXTHDR_ICMP, skb->csum)) {
		skb->csum_valid = 1;
		return true;
	}
	const __wsum sum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	if (csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, NEXTHDR_ICMP, sum))
		return false;
	skb->csum_valid = 1;
	return true;
}

// The protocol's own error handler: errors that quote an ICMPv6 message.
// Packet too big updates the path MTU and a redirect goes to the route
// maintenance. An error about an echo request is for a ping socket.
void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8, int offset, u32 info)
{
	struct net *net = dev_net(skb->dev);
	if (type == ICMPV6_PKT_TOOBIG)
		ip6_update_pmtu(skb, net, htonl(info), 0, 0);
	else if (type == NDISC_REDIRECT)
		ip6_redirect(skb, net, skb->dev->ifindex, 0);
	// The notifier made the quoted header whole.
	ping_err(skb, offset, info);
}

constinit const struct inet6_protocol icmpv6_protocol = {
	.early_demux = nullptr,
	.handler = icmpv6_rcv,
	.err_handler = icmpv6_err,
	.flags = PROTO6_NO_POLICY | PROTO6_FINAL,
};

// ---------------------------------------------------------------- namespaces

void icmpv6_sk_exit(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	if (!ns || !ns->icmp_sk)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		if (ns->icmp_sk[cpu])
			inet_ctl_sock_destroy(ns->icmp_sk[cpu]);
	}
	kfree(ns->icmp_sk);
	ns->icmp_sk = nullptr;
}

int icmpv6_sk_init(struct net *net)
{
	struct netns_ipv6 *ns = net->ipv6;
	ns->icmp_sk = static_cast<struct sock **>(
		kcalloc(static_cast<size_t>(nr_cpu_ids), sizeof(struct sock *), GFP_KERNEL));
	if (!ns->icmp_sk)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sock *sk;
		if (const int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, NEXTHDR_ICMP, net)) {
			pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
			icmpv6_sk_exit(net);
			return err;
		}
		ns->icmp_sk[cpu] = sk;
		sk->sk_sndbuf = ICMPV6_SNDBUF;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
	}
	return 0;
}

constinit struct pernet_operations icmpv6_sk_ops = pernet_ops(icmpv6_sk_init, icmpv6_sk_exit);

constinit struct ctl_table ipv6_icmp_table_template[] = {
	{
		.procname = "ratelimit",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.child = nullptr,
		.proc_handler = proc_dointvec_ms_jiffies,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
	{},
};

} // namespace

extern "C" {

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	RcuReadGuard rcu;
	if (ip6_icmp_send_t send = __atomic_load_n(&ip6_icmp_send, __ATOMIC_ACQUIRE))
		send(skb, type, code, info);
}

int inet6_register_icmp_sender(ip6_icmp_send_t fn)
{
	ip6_icmp_send_t expected = nullptr;
	return __atomic_compare_exchange_n(&ip6_icmp_send, &expected, fn, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
		       ? 0
		       : -EBUSY;
}

int inet6_unregister_icmp_sender(ip6_icmp_send_t fn)
{
	ip6_icmp_send_t expected = fn;
	const int ret = __atomic_compare_exchange_n(&ip6_icmp_send, &expected, nullptr, false, __ATOMIC_ACQ_REL,
						    __ATOMIC_ACQUIRE)
				? 0
				: -EINVAL;
	synchronize_net();
	return ret;
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, u32 pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, pos);
	kfree_skb(skb);
}

void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	fl6->saddr = *saddr;
	fl6->daddr = *daddr;
	fl6->flowi6_proto = NEXTHDR_ICMP;
	fl6->uli.icmpt.type = type;
	fl6->uli.icmpt.code = 0;
	fl6->flowi6_oif = oif;
	// A message sent without a socket of its own has no label to take.
	if (sk)
		security_sk_classify_flow(sk, flowi6_to_flowi(fl6));
}

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;
	auto *icmp6h = reinterpret_cast<struct icmp6hdr *>(skb_transport_header(skb));
	memcpy(icmp6h, thdr, sizeof(*icmp6h));
	icmp6h->icmp6_cksum = 0;
	__wsum csum;
	if (skb_queue_len(&sk->sk_write_queue) == 1) {
		csum = csum_partial(icmp6h, sizeof(*icmp6h), skb->csum);
	} else {
		__wsum tmp = 0;
		for (struct sk_buff *buf = skb; buf != reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
		     buf = buf->next)
			tmp = csum_add(tmp, buf->csum);
		csum = csum_partial(icmp6h, sizeof(*icmp6h), tmp);
	}
	icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(len), fl6->flowi6_proto, csum);
	ip6_push_pending_frames(sk);
	return 0;
}

void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		return;
	const auto *inner = reinterpret_cast<const struct ipv6hdr *>(skb->data);
	u8 nexthdr = inner->nexthdr;
	int inner_offset;
	if (ipv6_ext_hdr(nexthdr)) {
		u16 frag_off;
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nexthdr, &frag_off);
		if (inner_offset < 0)
			return;
	} else {
		inner_offset = sizeof(struct ipv6hdr);
	}
	if (!pskb_may_pull(skb, static_cast<unsigned int>(inner_offset) + 8))
		return;

	RcuReadGuard rcu;
	const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	int fatal = 0;
	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH: {
		struct Entry {
			int err;
			bool fatal;
		};
		static constexpr Entry table[] = {
			{ENETUNREACH, false}, {EACCES, true}, {EHOSTUNREACH, false}, {EHOSTUNREACH, false},
			{ECONNREFUSED, true}, {EACCES, true}, {EACCES, true},
		};
		fatal = 1;
		if (code < sizeof(table) / sizeof(table[0])) {
			*err = table[code].err;
			fatal = table[code].fatal;
		}
		break;
	}
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		break;
	case ICMPV6_PARAMPROB:
		*err = EPROTO;
		fatal = 1;
		break;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		break;
	default:
		break;
	}
	return fatal;
}

int icmpv6_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct net *net = dev_net(dev);

	// An error about a packet this host sent through an association
	// that lets ICMP errors in is checked against the policies as the
	// packet it quotes, reversed.
	if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		const struct sec_path *sp = skb->sp;
		if (!(sp && sp->len && (sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) ||
		    !pskb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6hdr))) {
			kfree_skb(skb);
			return 0;
		}
		const int nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(struct icmp6hdr));
		const bool allowed = xfrm6_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
		skb_set_network_header(skb, nh);
		if (!allowed) {
			kfree_skb(skb);
			return 0;
		}
	}
	icmp6_inc_stats(net, idev, ICMP6_MIB_INMSGS);

	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	if (!icmpv6_checksum_ok(skb)) {
		if (net_ratelimit())
			pr_debug("ICMPv6 checksum failed [%pI6c > %pI6c]\n", &hdr->saddr, &hdr->daddr);
		icmp6_inc_stats(net, idev, ICMP6_MIB_CSUMERRORS);
		icmp6_inc_stats(net, idev, ICMP6_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}
	if (!pskb_may_pull(skb, sizeof(struct icmp6hdr))) {
		icmp6_inc_stats(net, idev, ICMP6_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}
	const struct icmp6hdr *hdr6 = icmp6_hdr(skb);
	const u8 type = hdr6->icmp6_type;
	const u8 code = hdr6->icmp6_code;
	const u32 info = ntohl(hdr6->icmp6_dataun.un_data32[0]);
	icmp6_msg_inc(net, idev, false, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		icmpv6_echo_reply(skb);
		break;
	case ICMPV6_ECHO_REPLY:
		// A ping socket's reply; the socket takes a copy.
		ping_rcv(skb);
		break;
	case ICMPV6_PKT_TOOBIG:
		// The quoted header must be whole before anyone reads it.
		if (!pskb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6hdr)))
			break;
		[[fallthrough]];
	case ICMPV6_DEST_UNREACH:
	case ICMPV6_TIME_EXCEED:
	case ICMPV6_PARAMPROB:
		skb_pull(skb, sizeof(struct icmp6hdr));
		icmpv6_notify(skb, type, code, info);
		break;
	case ICMPV6_ROUTER_SOLICITATION:
	case ICMPV6_ROUTER_SOLICITATION + 1:
	case ICMPV6_ROUTER_SOLICITATION + 2:
	case ICMPV6_ROUTER_SOLICITATION + 3:
	case ICMPV6_REDIRECT:
		// Discovery takes its own copy of what it keeps.
		ndisc_rcv(skb);
		break;
	case ICMPV6_MGM_QUERY:
		if (igmp6_event_query(skb))
			icmp6_inc_stats(net, idev, ICMP6_MIB_INERRORS);
		break;
	case ICMPV6_MGM_REPORT:
		if (igmp6_event_report(skb))
			icmp6_inc_stats(net, idev, ICMP6_MIB_INERRORS);
		break;
	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_NI_QUERY:
	case ICMPV6_NI_REPLY:
	case ICMPV6_MLD2_REPORT:
	case ICMPV6_DHAAD_REQUEST:
	case ICMPV6_DHAAD_REQUEST + 1:
	case ICMPV6_DHAAD_REQUEST + 2:
	case ICMPV6_MOBILE_PREFIX_ADV:
		break;
	default:
		if (net_ratelimit())
			pr_debug("icmpv6: msg of unknown type\n");
		// Informational messages of unknown type are dropped; errors
		// still concern the quoted protocol.
		if (!(type & 0x80)) {
			skb_pull(skb, sizeof(struct icmp6hdr));
			icmpv6_notify(skb, type, code, info);
		}
		break;
	}
	kfree_skb(skb);
	return 0;
}

int __init icmpv6_init(void)
{
	int err = register_pernet_subsys(&icmpv6_sk_ops);
	if (err)
		return err;
	err = -EAGAIN;
	if (inet6_add_protocol(&icmpv6_protocol, NEXTHDR_ICMP) >= 0) {
		err = inet6_register_icmp_sender(icmp6_send);
		if (!err)
			return 0;
		inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
	}
	pr_err("IPv6: Failed to register ICMP6 protocol\n");
	unregister_pernet_subsys(&icmpv6_sk_ops);
	return err;
}

void icmpv6_cleanup(void)
{
	inet6_unregister_icmp_sender(icmp6_send);
	unregister_pernet_subsys(&icmpv6_sk_ops);
	inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
}

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(
		kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template), GFP_KERNEL));
	if (table)
		table[0].data = &net->ipv6->icmpv6_time;
	return table;
}

// ---------------------------------------------------------------- counters

void icmp6_inc_stats(struct net *net, struct inet6_dev *idev, int field)
{
	if (idev && idev->stats.icmpv6dev)
		atomic_long_inc(&idev->stats.icmpv6dev->mibs[field]);
	if (net && net->ipv6 && net->ipv6->icmpv6_statistics)
		add_to_this_cpu(&per_cpu_ptr(net->ipv6->icmpv6_statistics, raw_smp_processor_id())->mibs[field]);
}

void icmp6_msg_inc(struct net *net, struct inet6_dev *idev, bool out, u8 type)
{
	const int index = (out ? 256 : 0) + type;
	if (idev && idev->stats.icmpv6msgdev)
		atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[index]);
	if (net && net->ipv6 && net->ipv6->icmpv6msg_statistics)
		atomic_long_inc(&net->ipv6->icmpv6msg_statistics->mibs[index]);
}

unsigned long icmp6_stats_read(struct net *net, int field)
{
	if (!net->ipv6 || !net->ipv6->icmpv6_statistics)
		return 0;
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(&per_cpu_ptr(net->ipv6->icmpv6_statistics, cpu)->mibs[field], __ATOMIC_RELAXED);
	return sum;
}

long icmp6_msg_read(struct net *net, int index)
{
	if (!net->ipv6 || !net->ipv6->icmpv6msg_statistics)
		return 0;
	return atomic_long_read(&net->ipv6->icmpv6msg_statistics->mibs[index]);
}

} // extern "C"
