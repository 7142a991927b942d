// The options one IPv6 datagram send goes out with, for the datagram
// senders (raw and UDP).
#pragma once

#include <varno/inet6.h>
#include <varno/ip6_flowlabel.h>
#include <varno/ipv6.h>
#include <varno/ipv6_proto.h>
#include <varno/string.h>

// The send's own options, else a private copy of the socket's sticky ones
// (a concurrent setsockopt may replace and free the socket's record); a
// flow label's options merged in; fixed up for the header builders. What
// the result points into lives as long as this record.
class Ip6SendOptions {
public:
	explicit Ip6SendOptions(struct sock *sk) : sticky_(sk) {}
	Ip6SendOptions(const Ip6SendOptions &) = delete;
	Ip6SendOptions &operator=(const Ip6SendOptions &) = delete;

	// Replaces *opt (the send's own, or nullptr) with the options to send
	// with; false when the sticky options could not be copied.
	[[nodiscard]] bool resolve(struct ipv6_txoptions **opt, struct ip6_flowlabel *fl)
	{
		if (!*opt) {
			if (!sticky_.take())
				return false;
			*opt = sticky_.opt;
		}
		if (fl)
			*opt = fl6_merge_options(&merged_, fl, *opt);
		*opt = ipv6_fixup_options(&fixed_, *opt);
		return true;
	}

private:
	StickyOptionsCopy sticky_;
	struct ipv6_txoptions merged_;
	struct ipv6_txoptions fixed_;
};

// The flow of a send to the address sin6 (namelen bytes long) names, past
// its port: a flow label the socket sends with (held in flowlabel), the
// socket's own copy of the address when it is the connected peer, and the
// scope of an address that needs one. 0, or -EINVAL for a flow label the
// socket may not use.
inline int ip6_send_flow_to(struct sock *sk, const struct sockaddr_in6 *sin6, int namelen,
			    const struct in6_addr *&daddr, struct flowi6 &fl6, HeldFlowLabel &flowlabel)
{
	if (inet6_sk(sk)->sndflow) {
		fl6.flowlabel = sin6->sin6_flowinfo & htonl(0x0FFFFFFF);
		if ((fl6.flowlabel & htonl(0x000FFFFF)) && !flowlabel.take(sk, fl6.flowlabel))
			return -EINVAL;
	}
	// To its own peer a connected socket sends on its own copy of the
	// address, which the cached route was made for.
	if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, &sk->skc_v6_daddr))
		daddr = &sk->skc_v6_daddr;
	if (namelen >= static_cast<int>(sizeof(struct sockaddr_in6)) && sin6->sin6_scope_id &&
	    ipv6_addr_needs_scope(daddr))
		fl6.flowi6_oif = static_cast<int>(sin6->sin6_scope_id);
	return 0;
}

// The flow's destination (:: means this host) and, when the send chose no
// source, the source the socket is bound to.
inline void ip6_send_flow_addresses(const struct ipv6_pinfo *np, struct flowi6 &fl6, const struct in6_addr *daddr)
{
	if (!ipv6_addr_any(daddr))
		fl6.daddr = *daddr;
	else
		fl6.daddr.s6_addr[15] = 1;
	if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
		fl6.saddr = np->saddr;
}

// The control messages of a send: their options (kept in opt_space, and
// made opt when there are any), hop limit, class, fragmenting and a flow
// label the socket must hold.
inline int ip6_send_control(struct sock *sk, struct msghdr *msg, struct flowi6 &fl6,
			    struct ipv6_txoptions &opt_space, struct ipv6_txoptions *&opt, int &hlimit, int &tclass,
			    int &dontfrag, HeldFlowLabel &flowlabel)
{
	memset(&opt_space, 0, sizeof(opt_space));
	opt_space.tot_len = sizeof(opt_space);
	if (const int err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &opt_space, &hlimit, &tclass, &dontfrag))
		return err;
	if ((fl6.flowlabel & htonl(0x000FFFFF)) && !flowlabel.fl && !flowlabel.take(sk, fl6.flowlabel))
		return -EINVAL;
	if (opt_space.opt_nflen || opt_space.opt_flen)
		opt = &opt_space;
	return 0;
}

// The hop limit, traffic class and fragmenting the control messages left
// open come from the socket.
inline void ip6_send_socket_defaults(const struct ipv6_pinfo *np, const struct flowi6 *fl6, struct dst_entry *dst,
				     int &hlimit, int &tclass, int &dontfrag)
{
	if (hlimit < 0) {
		hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
		if (hlimit < 0)
			hlimit = ip6_dst_hoplimit(dst);
	}
	if (tclass < 0)
		tclass = np->tclass;
	if (dontfrag < 0)
		dontfrag = np->dontfrag;
}
