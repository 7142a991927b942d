// ICMP for IPv4: the receive handler of protocol 1 with its table of
// per-type handlers, the answers to echo and timestamp requests, delivery
// of received errors to the protocol they are about, and icmp_send, the one
// way an IPv4 component reports an error about a received packet, with its
// per-destination rate limit.
//
// Replies and errors are sent through the namespace's raw control socket
// of this processor, taken with a try-lock with bottom halves off: an ICMP
// message raised while the same processor is sending one is dropped, never
// waited for.
#include <asm/checksum.h>
#include <varno/xfrm.h>
#include <varno/checksum.h>
#include <varno/cpumask.h>
#include <varno/dst.h>
#include <varno/err.h>
#include <varno/flow.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/icmp.h>
#include <varno/inet_sock.h>
#include <varno/inetdevice.h>
#include <varno/inetpeer.h>
#include <varno/init.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ktime.h>
#include <varno/lockdep.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/ping.h>
#include <varno/printk.h>
#include <varno/raw.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/snmp.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>


namespace {

constexpr int ICMP_RATELIMIT_DEFAULT = HZ; // one second of tokens per message
constexpr int ICMP_RATEMASK_DEFAULT = 0x1818; // types 3, 4, 11 and 12
constexpr u8 IPTOS_PREC_INTERNETCONTROL = 0xc0;
constexpr unsigned int ICMP_ERROR_MAX_LEN = 576; // whole error message with its IP header
// Send buffer of the control sockets: two 64 KiB packets with their
// buffer overhead.
constexpr int ICMP_SNDBUF = 132224;

// Held while this processor sends a reply or an error through one of its
// control sockets (of any namespace).
DEFINE_PER_CPU(spinlock_t, icmp_xmit_lock) = __SPIN_LOCK_UNLOCKED(icmp_xmit_lock);

// One reply or error under construction.
struct icmp_bxm {
	struct sk_buff *skb; // the packet answered
	int offset;          // where the quoted bytes start, from skb->data
	int data_len;        // quoted bytes
	struct {
		struct icmphdr icmph;
		u32 times[3];    // timestamp reply: originate, receive, transmit
	} data;
	int head_len;        // 8, or 20 for a timestamp reply
	u8 tos;
	u32 mark;
	struct ip_options_data replyopts; // the answered packet's options, reversed
};

struct icmp_control {
	void (*handler)(struct sk_buff *skb);
	bool error; // an error message: never answered with another error
};

void icmp_discard(struct sk_buff *) {}
void icmp_unreach(struct sk_buff *skb);
void icmp_redirect(struct sk_buff *skb);
void icmp_echo(struct sk_buff *skb);
void icmp_timestamp(struct sk_buff *skb);
void icmp_echo_reply(struct sk_buff *skb) { ping_rcv(skb); }

constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{icmp_echo_reply, false}, // 0 echo reply
	{icmp_discard, true},     // 1
	{icmp_discard, true},     // 2
	{icmp_unreach, true},     // 3 destination unreachable
	{icmp_unreach, true},     // 4 source quench
	{icmp_redirect, true},    // 5 redirect
	{icmp_discard, true},     // 6
	{icmp_discard, true},     // 7
	{icmp_echo, false},       // 8 echo request
	{icmp_discard, true},     // 9 router advertisement
	{icmp_discard, true},     // 10 router solicitation
	{icmp_unreach, true},     // 11 time exceeded
	{icmp_unreach, true},     // 12 parameter problem
	{icmp_timestamp, false},  // 13 timestamp request
	{icmp_discard, false},    // 14 timestamp reply
	{icmp_discard, false},    // 15 information request
	{icmp_discard, false},    // 16 information reply
	{icmp_discard, false},    // 17 address mask request
	{icmp_discard, false},    // 18 address mask reply
};

struct net *route_net(const struct sk_buff *skb) { return dev_net(skb_dst(skb)->dev); }

// Try-takes this processor's send lock, with bottom halves off, and
// returns the namespace's control socket of this processor; NULL when this
// processor is already sending an ICMP message (the caller then sends
// nothing). The caller adopts the lock into a SpinLockBhGuard.
struct sock *icmp_xmit_trylock(struct net *net, spinlock_t **lock)
{
	struct sock **socks = net_ipv4(net)->icmp_sk;
	if (!socks)
		return nullptr;
	local_bh_disable();
	const int cpu = raw_smp_processor_id();
	spinlock_t *xmit = per_cpu_ptr(&icmp_xmit_lock, cpu);
	if (!spin_trylock(xmit)) {
		local_bh_enable();
		return nullptr;
	}
	*lock = xmit;
	return socks[cpu];
}

// Copies and sums the quoted bytes. The quote may start in front of the
// data (at the network header of a packet already pulled to its transport
// header); that part is linear.
__wsum copy_and_sum_quote(const struct sk_buff *skb, int offset, u8 *to, int len)
{
	__wsum csum = 0;
	int done = 0;
	if (offset < 0) {
		done = -offset < len ? -offset : len;
		csum = csum_partial_copy_nocheck(skb->data + offset, to, done, 0);
		offset += done;
	}
	if (len > done) {
		__wsum rest = skb_copy_and_csum_bits(skb, offset, to + done, len - done, 0);
		if (done & 1)
			rest = (rest >> 8) | (rest << 24);
		csum = add32_with_carry(csum, rest);
	}
	return csum;
}

// The builder's copy function: the quoted bytes, summed as they are
// copied. offset counts from the end of the ICMP header. An error travels
// with the connection-tracking entry of the packet it quotes, so that it
// is seen as related to that connection.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	const auto *param = static_cast<const struct icmp_bxm *>(from);
	const __wsum csum = copy_and_sum_quote(param->skb, param->offset + offset, reinterpret_cast<u8 *>(to), len);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	const u8 type = param->data.icmph.type;
	if (type <= NR_ICMP_TYPES && icmp_pointers[type].error)
		nf_ct_attach(skb, param->skb);
	return 0;
}

// Builds the message (IP header with the reversed options, ICMP header,
// quoted bytes) on the control socket sk, whose send lock is held, and
// sends it along rt. The checksum is formed from the sums the copy left
// in each buffer and the header bytes, without reading the data again.
void icmp_push_reply(struct sock *sk, struct icmp_bxm *param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
		     struct rtable **rt)
{
	struct net *net = sock_net(sk);
	if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->head_len + param->data_len, param->head_len, ipc,
			   rt, MSG_NOWAIT) < 0) {
		icmp_stats_inc(net, ICMP_MIB_OUTERRORS);
		ip_flush_pending_frames(sk);
		return;
	}
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return;
	__wsum csum = 0;
	for (struct sk_buff *buf = skb; buf; buf = skb_peek_next(buf, &sk->sk_write_queue))
		csum = csum_add(csum, buf->csum);
	param->data.icmph.checksum = 0;
	auto *icmph = reinterpret_cast<u8 *>(skb_transport_header(skb));
	csum = csum_partial_copy_nocheck(&param->data, icmph, param->head_len, csum);
	reinterpret_cast<struct icmphdr *>(icmph)->checksum = csum_fold(csum);
	skb->ip_summed = CHECKSUM_NONE;
	ip_push_pending_frames(sk, fl4);
}

// Whether a message of type/code to fl4's destination may go now.
bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, const struct flowi4 *fl4, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	// "Fragmentation needed" drives path-MTU discovery: never held back.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
		return true;
	const struct netns_ipv4 *ipv4 = net_ipv4(net);
	if (!((1 << type) & ipv4->sysctl_icmp_ratemask))
		return true;
	struct inet_peer_base *base = net_ipv4_peers(net);
	if (!base)
		return true;
	struct inet_peer *peer = inet_getpeer_v4(base, fl4->daddr, 1);
	const bool allowed = inet_peer_xrlim_allow(peer, ipv4->sysctl_icmp_ratelimit);
	if (peer)
		inet_putpeer(peer);
	return allowed;
}

u32 reply_mark(struct net *net, const struct sk_buff *skb)
{
	return net_ipv4(net)->sysctl_fwmark_reflect ? skb->mark : 0;
}

// Sets the control socket up to answer the packet whose header is iph: it
// takes the message's TOS and mark, and the cookie the options reversed
// from the packet. Returns the address to route to: the sender, or the
// first hop of a reversed source route.
u32 icmp_prepare_send(struct sock *sk, struct icmp_bxm *param, const struct iphdr *iph, struct ipcm_cookie *ipc)
{
	inet_sk(sk)->tos = param->tos;
	sk->sk_mark = param->mark;
	*ipc = {};
	ipc->addr = iph->saddr;
	ipc->tos = -1;
	if (!param->replyopts.opt.opt.optlen)
		return iph->saddr;
	ipc->opt = &param->replyopts.opt;
	return ipc->opt->opt.srr ? ipc->opt->opt.faddr : iph->saddr;
}

void icmp_reply(struct icmp_bxm *param, struct sk_buff *skb)
{
	struct net *net = route_net(skb);
	const struct iphdr *iph = ip_hdr(skb);

	param->mark = reply_mark(net, skb);
	// Options that cannot be reversed get no reply.
	if (ip_options_echo(&param->replyopts.opt.opt, skb))
		return;

	spinlock_t *xmit_lock;
	struct sock *sk = icmp_xmit_trylock(net, &xmit_lock);
	if (!sk)
		return;
	SpinLockBhGuard guard(*xmit_lock, adopt_lock);

	param->data.icmph.checksum = 0;
	param->tos = iph->tos;
	struct ipcm_cookie ipc;
	const u32 daddr = icmp_prepare_send(sk, param, iph, &ipc);

	struct flowi4 fl4 {};
	fl4.daddr = daddr;
	fl4.saddr = fib_compute_spec_dst(skb);
	fl4.flowi4_iif = 1; // output lookup from this host
	fl4.flowi4_mark = param->mark;
	fl4.flowi4_tos = iph->tos & IPTOS_TOS_MASK;
	fl4.flowi4_proto = IPPROTO_ICMP;
	security_skb_classify_flow(skb, flowi4_to_flowi(&fl4));
	struct rtable *rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return;
	if (icmpv4_xrlim_allow(net, rt, &fl4, param->data.icmph.type, param->data.icmph.code))
		icmp_push_reply(sk, param, &fl4, &ipc, &rt);
	if (rt)
		ip_rt_put(rt);
}

// Hands an error about a packet we sent to the raw sockets and to the
// protocol that sent it. The data starts at the quoted IP header.
void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const int protocol = iph->protocol;
	// The quoted header and the first 8 bytes of its payload (the ports).
	if (!pskb_may_pull(skb, iph->ihl * 4U + 8))
		return;
	raw_icmp_error(skb, protocol, info);
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
}

bool icmp_tag_validation(int protocol)
{
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
	return ipprot && ipprot->icmp_strict_tag_validation;
}

void icmp_unreach(struct sk_buff *skb)
{
	struct net *net = route_net(skb);
	u32 info = 0;

	// The quoted IP header must be there and sane.
	if (!pskb_may_pull(skb, sizeof(struct iphdr))) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		return;
	}
	// Read the header only after the pull: pulling may move the head.
	const struct icmphdr *icmph = icmp_hdr(skb);
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	if (iph->ihl < 5) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		return;
	}

	if (icmph->type == ICMP_DEST_UNREACH) {
		switch (icmph->code & 15) {
		case ICMP_FRAG_NEEDED:
			switch (net_ipv4(net)->sysctl_ip_no_pmtu_disc) {
			case 0:
				info = ntohs(icmph->un.frag.mtu);
				break;
			case 2:
				return;
			case 3:
				if (!icmp_tag_validation(iph->protocol))
					return;
				info = ntohs(icmph->un.frag.mtu);
				break;
			default:
				if (net_msg_warn && net_ratelimit())
					printk(KERN_INFO "icmp: %pI4: fragmentation needed and DF set\n", &iph->daddr);
				break;
			}
			break;
		case ICMP_SR_FAILED:
			if (net_msg_warn && net_ratelimit())
				printk(KERN_INFO "icmp: %pI4: Source Route Failed\n", &iph->daddr);
			break;
		default:
			break;
		}
		if (icmph->code > NR_ICMP_UNREACH)
			return;
	} else if (icmph->type == ICMP_PARAMETERPROB) {
		info = ntohl(icmph->un.gateway) >> 24;
	}

	if (!net_ipv4(net)->sysctl_icmp_ignore_bogus_error_responses &&
	    inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
		if (net_ratelimit())
			printk(KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: "
					    "%pI4 on %s\n",
			       &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
		return;
	}

	icmp_socket_deliver(skb, info);
}

void icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		icmp_stats_inc(route_net(skb), ICMP_MIB_INERRORS);
		return;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return;
	icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
}

void icmp_echo(struct sk_buff *skb)
{
	if (net_ipv4(route_net(skb))->sysctl_icmp_echo_ignore_all)
		return;
	struct icmp_bxm param {};
	param.data.icmph = *icmp_hdr(skb);
	param.data.icmph.type = ICMP_ECHOREPLY;
	param.skb = skb;
	param.offset = 0;
	param.data_len = static_cast<int>(skb->len);
	param.head_len = sizeof(struct icmphdr);
	icmp_reply(&param, skb);
}

// Milliseconds since midnight UTC, in network order.
u32 current_timestamp(void)
{
	struct timespec ts;
	getnstimeofday(&ts);
	const u64 msecs = static_cast<u64>(ts.tv_sec % 86400) * MSEC_PER_SEC + static_cast<u64>(ts.tv_nsec) / NSEC_PER_MSEC;
	return htonl(static_cast<u32>(msecs));
}

void icmp_timestamp(struct sk_buff *skb)
{
	if (skb->len < 4) {
		icmp_stats_inc(route_net(skb), ICMP_MIB_INERRORS);
		return;
	}
	struct icmp_bxm param {};
	param.data.times[1] = current_timestamp();
	param.data.times[2] = param.data.times[1];
	skb_copy_bits(skb, 0, &param.data.times[0], 4);
	param.data.icmph = *icmp_hdr(skb);
	param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	param.data.icmph.code = 0;
	param.skb = skb;
	param.offset = 0;
	param.data_len = 0;
	param.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&param, skb);
}

bool checksum_valid(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return true;
	if (skb->ip_summed == CHECKSUM_COMPLETE && csum_fold(skb->csum) == 0)
		return true;
	return csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)) == 0;
}

// The route for an error about skb_in back to its sender. IPsec may give
// it a bundle; when it refuses or leaves the plain route, the error
// follows the packet's own reverse flow (the route the packet came by),
// which the inbound associations may cover.
// daddr: the packet's source, or the first hop of its reversed source
// route. Called under RCU (the packet's input route may be uncounted).
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in, u32 daddr, u32 saddr,
				 u8 tos, u32 mark, int type, int code)
{
	*fl4 = {};
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->flowi4_iif = 1;
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos & IPTOS_TOS_MASK;
	fl4->flowi4_proto = IPPROTO_ICMP;
	fl4->fl4_icmp_type = static_cast<u8>(type);
	fl4->fl4_icmp_code = static_cast<u8>(code);
	security_skb_classify_flow(skb_in, flowi4_to_flowi(fl4));
	struct rtable *rt = __ip_route_output_key(net, fl4);
	if (IS_ERR(rt))
		return rt;
	struct rtable *rt2 = rt;
	rt = reinterpret_cast<struct rtable *>(xfrm_lookup(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0));
	if (!IS_ERR(rt)) {
		if (rt != rt2)
			return rt;
	} else if (PTR_ERR(rt) == -EPERM) {
		rt = nullptr;
	} else {
		return rt;
	}
	// The first route stands when the reverse lookup fails.
	auto relookup_failed = [&](long err) { return rt ? rt : ERR_PTR<struct rtable>(err); };
	struct flowi4 fl4_dec = {};
	if (const int err = __xfrm_decode_session(skb_in, flowi4_to_flowi(&fl4_dec), AF_INET, 1))
		return relookup_failed(err);
	if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
		rt2 = __ip_route_output_key(net, &fl4_dec);
		if (IS_ERR(rt2))
			return relookup_failed(PTR_ERR(rt2));
	} else {
		struct flowi4 fl4_2 = {};
		fl4_2.daddr = fl4_dec.saddr;
		rt2 = ip_route_output_key(net, &fl4_2);
		if (IS_ERR(rt2))
			return relookup_failed(PTR_ERR(rt2));
		// The input route the packet would have had, its own kept.
		const unsigned long orefdst = skb_in->_skb_refdst;
		const int err = ip_route_input_noref(skb_in, fl4_dec.daddr, fl4_dec.saddr, tos & IPTOS_TOS_MASK,
						     rt2->dst.dev);
		dst_release(&rt2->dst);
		rt2 = skb_rtable(skb_in);
		if (!err && rt2 && (skb_in->_skb_refdst & SKB_DST_NOREF))
			dst_hold(&rt2->dst);
		skb_in->_skb_refdst = orefdst;
		if (err)
			return relookup_failed(err);
		if (!rt2)
			return relookup_failed(-EHOSTUNREACH);
	}
	rt2 = reinterpret_cast<struct rtable *>(
		xfrm_lookup(net, &rt2->dst, flowi4_to_flowi(&fl4_dec), nullptr, XFRM_LOOKUP_ICMP));
	if (!IS_ERR(rt2)) {
		if (rt)
			dst_release(&rt->dst);
		*fl4 = fl4_dec;
		return rt2;
	}
	if (PTR_ERR(rt2) == -EPERM) {
		if (rt)
			dst_release(&rt->dst);
		return rt2;
	}
	return relookup_failed(PTR_ERR(rt2));
}

// Builds and sends the error about skb_in from sk, this processor's
// control socket, whose send lock is held.
void send_error_locked(struct sock *sk, struct net *net, struct rtable *rt, struct sk_buff *skb_in, struct icmp_bxm *param, int type,
		       int code, u32 info)
{
	lockdep_assert_held(per_cpu_ptr(&icmp_xmit_lock, raw_smp_processor_id()));
	RcuReadGuard rcu; // the receiving device's lookup by index
	const struct iphdr *iph = ip_hdr(skb_in);
	u32 saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		saddr = 0;
		if (rt_is_input_route(rt) && net_ipv4(net)->sysctl_icmp_errors_use_inbound_ifaddr) {
			const int iif = rt->rt_iif ? rt->rt_iif : skb_in->skb_iif;
			if (struct net_device *dev = dev_get_by_index_rcu(net, iif))
				saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
		}
	}

	const bool is_error = type <= NR_ICMP_TYPES && icmp_pointers[type].error;
	param->tos = is_error ? static_cast<u8>((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;
	param->mark = reply_mark(net, skb_in);
	param->data.icmph.type = static_cast<u8>(type);
	param->data.icmph.code = static_cast<u8>(code);
	param->data.icmph.un.gateway = info;
	param->data.icmph.checksum = 0;
	param->skb = skb_in;
	param->offset = skb_network_offset(skb_in);
	// Options that cannot be reversed get no error either.
	if (ip_options_echo(&param->replyopts.opt.opt, skb_in))
		return;
	struct ipcm_cookie ipc;
	const u32 daddr = icmp_prepare_send(sk, param, iph, &ipc);
	const unsigned int optlen = param->replyopts.opt.opt.optlen;

	struct flowi4 fl4;
	struct rtable *out = icmp_route_lookup(net, &fl4, skb_in, daddr, saddr, param->tos, param->mark, type, code);
	if (IS_ERR(out))
		return;
	// The whole error stays within 576 bytes. A route whose MTU cannot
	// carry even the headers (a locked metric can be set that low) gets no
	// error: a negative quote would send a truncated ICMP header.
	const unsigned int headers = sizeof(struct iphdr) + optlen + sizeof(struct icmphdr);
	unsigned int limit = dst_mtu(&out->dst);
	if (limit > ICMP_ERROR_MAX_LEN)
		limit = ICMP_ERROR_MAX_LEN;
	if (limit >= headers && icmpv4_xrlim_allow(net, out, &fl4, type, code)) {
		const int room = static_cast<int>(limit - headers);
		int quoted = static_cast<int>(skb_in->len) - param->offset;
		if (quoted > room)
			quoted = room;
		param->data_len = quoted;
		param->head_len = sizeof(struct icmphdr);
		icmp_push_reply(sk, param, &fl4, &ipc, &out);
	}
	if (out)
		ip_rt_put(out);
}

void icmp_sk_exit(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	if (!ipv4->icmp_sk)
		return;
	int cpu;
	for_each_possible_cpu(cpu) {
		if (ipv4->icmp_sk[cpu])
			inet_ctl_sock_destroy(ipv4->icmp_sk[cpu]);
	}
	kfree(ipv4->icmp_sk);
	ipv4->icmp_sk = nullptr;
}

// One raw socket of protocol 1 per processor, out of the raw table so that
// input never finds it.
int icmp_sk_init(struct net *net)
{
	struct netns_ipv4 *ipv4 = net_ipv4(net);
	ipv4->icmp_sk = static_cast<struct sock **>(kcalloc(static_cast<size_t>(nr_cpu_ids), sizeof(struct sock *),
							    GFP_KERNEL));
	if (!ipv4->icmp_sk)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sock *sk;
		if (const int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, net)) {
			icmp_sk_exit(net);
			return err;
		}
		ipv4->icmp_sk[cpu] = sk;
		sk->sk_sndbuf = ICMP_SNDBUF;
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		// The message is built on the write queue and pushed from there.
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}
	ipv4->sysctl_icmp_echo_ignore_all = 0;
	ipv4->sysctl_icmp_echo_ignore_broadcasts = 1;
	ipv4->sysctl_icmp_ignore_bogus_error_responses = 1;
	ipv4->sysctl_icmp_ratelimit = ICMP_RATELIMIT_DEFAULT;
	ipv4->sysctl_icmp_ratemask = ICMP_RATEMASK_DEFAULT;
	ipv4->sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;
}

constinit struct pernet_operations icmp_sk_ops = pernet_ops(icmp_sk_init, icmp_sk_exit);

} // namespace

extern "C" {

const struct net_protocol icmp_protocol = {
	.early_demux = nullptr,
	.handler = icmp_rcv,
	.err_handler = icmp_err,
	.no_policy = 1,
	.netns_ok = 1,
	.icmp_strict_tag_validation = 0,
};

constinit const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1] = {
	{ENETUNREACH, false},  // network unreachable
	{EHOSTUNREACH, false}, // host unreachable
	{ENOPROTOOPT, true},   // protocol unreachable
	{ECONNREFUSED, true},  // port unreachable
	{EMSGSIZE, false},     // fragmentation needed
	{EOPNOTSUPP, false},   // source route failed
	{ENETUNREACH, true},   // network unknown
	{EHOSTDOWN, true},     // host unknown
	{ENONET, true},        // host isolated
	{ENETUNREACH, true},   // network administratively prohibited
	{EHOSTUNREACH, true},  // host administratively prohibited
	{ENETUNREACH, false},  // network unreachable for the TOS
	{EHOSTUNREACH, false}, // host unreachable for the TOS
	{EHOSTUNREACH, true},  // administratively filtered
	{EHOSTUNREACH, true},  // host precedence violation
	{EHOSTUNREACH, true},  // precedence cut-off in effect
};
EXPORT_SYMBOL(icmp_err_convert);

void icmp_out_count(struct net *net, unsigned char type)
{
	icmpmsg_stats_inc(net, 0x100 + type);
	icmp_stats_inc(net, ICMP_MIB_OUTMSGS);
}

int icmp_rcv(struct sk_buff *skb)
{
	struct net *net = route_net(skb);
	const struct rtable *rt = skb_rtable(skb);

	// An error about a packet this host sent through an association
	// that lets ICMP errors in is checked against the policies as the
	// packet it quotes, reversed.
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		const struct sec_path *sp = skb->sp;
		if (!(sp && sp->len && (sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP)) ||
		    !pskb_may_pull(skb, sizeof(struct icmphdr) + sizeof(struct iphdr))) {
			kfree_skb(skb);
			return 0;
		}
		const int nh = skb_network_offset(skb);
		skb_set_network_header(skb, sizeof(struct icmphdr));
		const bool allowed = xfrm4_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb);
		skb_set_network_header(skb, nh);
		if (!allowed) {
			kfree_skb(skb);
			return 0;
		}
	}

	icmp_stats_inc(net, ICMP_MIB_INMSGS);

	if (!checksum_valid(skb)) {
		icmp_stats_inc(net, ICMP_MIB_CSUMERRORS);
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}
	if (!pskb_may_pull(skb, sizeof(struct icmphdr))) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}
	const struct icmphdr *icmph = icmp_hdr(skb);
	skb_pull(skb, sizeof(struct icmphdr));
	const u8 type = icmph->type;
	icmpmsg_stats_inc(net, type);

	bool refused = type > NR_ICMP_TYPES;
	if (!refused && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
		// Requests to a group or a broadcast address could make every host
		// answer one sender at once.
		if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) &&
		    net_ipv4(net)->sysctl_icmp_echo_ignore_broadcasts)
			refused = true;
		if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY)
			refused = true;
	}
	if (refused) {
		icmp_stats_inc(net, ICMP_MIB_INERRORS);
		kfree_skb(skb);
		return 0;
	}

	icmp_pointers[type].handler(skb);
	consume_skb(skb);
	return 0;
}

bool icmp_unreach_err(struct sk_buff *skb, struct sock *sk, u32 info, int code, int *err, bool *harderr)
{
	if (code == ICMP_FRAG_NEEDED) {
		ipv4_sk_update_pmtu(skb, sk, info);
		// A socket that fragments locally has nothing to change.
		if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT)
			return false;
		*err = EMSGSIZE;
		*harderr = true;
	} else if (code <= NR_ICMP_UNREACH) {
		*err = icmp_err_convert[code].errno_value;
		*harderr = icmp_err_convert[code].fatal;
	}
	return true;
}
EXPORT_SYMBOL(icmp_unreach_err);

void icmp_err(struct sk_buff *skb, u32 info)
{
	const auto *iph = reinterpret_cast<const struct iphdr *>(skb->data);
	const int offset = iph->ihl * 4;
	const auto *quoted = reinterpret_cast<const struct icmphdr *>(skb->data + offset);
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);

	// Errors about our echo requests belong to the ping socket that sent
	// them; only the replies the kernel itself sent are handled here.
	if (quoted->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return;
	}
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
}

void icmp_send(struct sk_buff *skb_in, int type, int code, u32 info)
{
	struct rtable *rt = skb_rtable(skb_in);
	if (!rt)
		return;
	struct net *net = dev_net(rt->dst.dev);

	const struct iphdr *iph = ip_hdr(skb_in);
	if (reinterpret_cast<const u8 *>(iph) < skb_in->head ||
	    skb_network_header(skb_in) + sizeof(struct iphdr) > skb_tail_pointer(skb_in))
		return;
	// Only about packets to this host, never about a broadcast or a
	// group, and only about the first fragment.
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	// Never an error about an error.
	if (type <= NR_ICMP_TYPES && icmp_pointers[type].error && iph->protocol == IPPROTO_ICMP) {
		u8 inner_type;
		const int at = skb_network_offset(skb_in) + iph->ihl * 4 +
			       static_cast<int>(__builtin_offsetof(struct icmphdr, type));
		const auto *itp = static_cast<const u8 *>(skb_header_pointer(skb_in, at, 1, &inner_type));
		if (!itp || *itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
			return;
	}

	// Allocated rather than kept on the caller's stack: icmp_send is called
	// from deep paths.
	auto *param = static_cast<struct icmp_bxm *>(kzalloc(sizeof(struct icmp_bxm), GFP_ATOMIC));
	if (!param)
		return;

	spinlock_t *xmit_lock;
	if (struct sock *sk = icmp_xmit_trylock(net, &xmit_lock)) {
		SpinLockBhGuard guard(*xmit_lock, adopt_lock);
		send_error_locked(sk, net, rt, skb_in, param, type, code, info);
	}
	kfree(param);
}

int icmp_init(void) { return register_pernet_subsys(&icmp_sk_ops); }

}
