// IPv4 header options: parsing received and user-set options, writing a
// socket's options into outgoing headers, reversing received options for a
// reply, following a source route, and updating options on forwarded and
// fragmented packets.
//
// The parser itself lives in ip_options_rules.h; this file gives it the
// route, clock and privilege answers it asks for.
#include <varno/capability.h>
#include <varno/dst.h>
#include <varno/errno.h>
#include <varno/icmp.h>
#include <varno/ip.h>
#include <varno/ip_fib.h>
#include <varno/ip_options_rules.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/route.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

namespace {

using ip_options_rules::load32;
using ip_options_rules::store32;

// Milliseconds since midnight UTC, in network order: the time an option
// records.
u32 option_time(void)
{
	struct timespec ts;
	getnstimeofday(&ts);
	const u64 msecs = static_cast<u64>(ts.tv_sec % 86400) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
	return htonl(static_cast<u32>(msecs));
}

// What the parser asks about a received packet (skb set) or about the
// user who sets a socket's options (skb null).
struct OptionEnv {
	struct net *net;
	struct sk_buff *skb;
	struct rtable *rt;

	bool routed() const { return rt != nullptr; }
	u32 spec_dst() const { return fib_compute_spec_dst(skb); }
	u32 now() const { return option_time(); }
	bool is_unicast(u32 addr) const { return inet_addr_type(net, addr) == RTN_UNICAST; }
	bool capable() const { return ns_capable(net->user_ns, CAP_NET_RAW); }
};

u8 *header_bytes(struct sk_buff *skb) { return skb_network_header(skb); }

// A packet read from a socket's queue (IP_RETOPTS) has given up its route
// before it was queued. Its namespace is then its socket's, and the
// address it reached this host by is its own destination: that address
// only holds the final hop's place, which the send that uses the options
// fills with its real destination.
struct net *echo_net(struct sk_buff *skb)
{
	if (const struct dst_entry *dst = skb_dst(skb))
		return dev_net(dst->dev);
	return skb->sk ? sock_net(skb->sk) : dev_net(skb->dev);
}

u32 echo_spec_dst(struct sk_buff *skb)
{
	return skb_rtable(skb) ? fib_compute_spec_dst(skb) : ip_hdr(skb)->daddr;
}

// Options set from a buffer of optlen bytes that `fill` copies into a new
// record (its error ends the set); the record is then padded, checked and
// put in place of the old one.
template <typename Fill>
int ip_options_get_filled(struct net *net, struct ip_options_rcu **optp, int optlen, Fill fill)
{
	if (optlen < 0 || optlen > static_cast<int>(IP_OPTIONS_MAX))
		return -EINVAL;
	auto *opt = static_cast<struct ip_options_rcu *>(
		kzalloc(sizeof(struct ip_options_rcu) + ((static_cast<unsigned int>(optlen) + 3) & ~3U), GFP_KERNEL));
	if (!opt)
		return -ENOMEM;
	if (optlen) {
		if (const int err = fill(opt->opt.__data)) {
			kfree(opt);
			return err;
		}
	}
	return ip_options_get_finish(net, optp, opt, optlen);
}

} // namespace

extern "C" {

int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
	OptionEnv env{net, skb, skb ? skb_rtable(skb) : nullptr};
	u8 *options = skb ? header_bytes(skb) + sizeof(struct iphdr) : opt->__data;
	unsigned int error_at = 0;
	if (ip_options_rules::compile(*opt, options, skb != nullptr, env, &error_at) == 0)
		return 0;
	if (skb)
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(error_at << 24));
	return -EINVAL;
}

int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp, struct ip_options_rcu *opt, int optlen)
{
	// Pad with end-of-list up to a whole number of words.
	while (optlen & 3)
		opt->opt.__data[optlen++] = IPOPT_END;
	opt->opt.optlen = static_cast<u8>(optlen);
	if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	struct ip_options_rcu *old = *optp;
	rcu_assign_pointer(*optp, opt);
	if (old)
		kfree_rcu(old, rcu);
	return 0;
}

int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data, int optlen)
{
	return ip_options_get_filled(net, optp, optlen, [&](unsigned char *to) {
		return copy_from_user(to, data, static_cast<unsigned long>(optlen)) ? -EFAULT : 0;
	});
}

int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen)
{
	return ip_options_get_filled(net, optp, optlen, [&](unsigned char *to) {
		if (data)
			memcpy(to, data, static_cast<size_t>(optlen));
		return 0;
	});
}

void ip_options_build(struct sk_buff *skb, struct ip_options *opt, u32 daddr, struct rtable *rt, int is_frag)
{
	u8 *iph = header_bytes(skb);
	struct ip_options *cb = &IPCB(skb)->opt;
	memcpy(cb, opt, sizeof(struct ip_options));
	memcpy(iph + sizeof(struct iphdr), opt->__data, opt->optlen);
	opt = cb;

	if (opt->srr)
		store32(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);

	if (!is_frag) {
		if (opt->rr_needaddr)
			ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
		if (opt->ts_needaddr)
			ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
		if (opt->ts_needtime)
			store32(iph + opt->ts + iph[opt->ts + 2] - 5, option_time());
		return;
	}
	if (opt->rr) {
		memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
		opt->rr = 0;
		opt->rr_needaddr = 0;
	}
	if (opt->ts) {
		memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
		opt->ts = 0;
		opt->ts_needaddr = opt->ts_needtime = 0;
	}
}

int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb)
{
	memset(dopt, 0, sizeof(struct ip_options));
	const struct ip_options *sopt = &IPCB(skb)->opt;
	if (sopt->optlen == 0)
		return 0;

	const u8 *sptr = header_bytes(skb);
	u8 *dptr = dopt->__data;

	if (sopt->rr) {
		const int optlen = sptr[sopt->rr + 1];
		int soffset = sptr[sopt->rr + 2];
		dopt->rr = static_cast<u8>(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->rr, static_cast<size_t>(optlen));
		if (sopt->rr_needaddr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = static_cast<u8>(soffset + 4);
			dopt->rr_needaddr = 1;
		}
		dptr += optlen;
		dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
	}
	if (sopt->ts) {
		const int optlen = sptr[sopt->ts + 1];
		int soffset = sptr[sopt->ts + 2];
		dopt->ts = static_cast<u8>(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->ts, static_cast<size_t>(optlen));
		if (soffset <= optlen) {
			if (sopt->ts_needaddr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_needaddr = 1;
				soffset += 4;
			}
			if (sopt->ts_needtime) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
					dopt->ts_needtime = 1;
					soffset += 4;
				} else {
					dopt->ts_needtime = 0;
					if (soffset + 7 <= optlen) {
						const u32 addr = load32(dptr + soffset - 1);
						if (inet_addr_type(echo_net(skb), addr) != RTN_UNICAST) {
							dopt->ts_needtime = 1;
							soffset += 8;
						}
					}
				}
			}
			dptr[2] = static_cast<u8>(soffset);
		}
		dptr += optlen;
		dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
	}
	if (sopt->srr) {
		const u8 *start = sptr + sopt->srr;
		const int optlen = start[1];
		int soffset = start[2];
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			// The hop the packet came from is the reply's first hop; the
			// others are walked back in reverse.
			const u32 faddr = load32(start + soffset - 1);
			int doffset = 0;
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(dptr + doffset - 1, start + soffset - 1, 4);
			// A route whose first hop is the sender itself is invalid:
			// drop that hop.
			if (memcmp(&ip_hdr(skb)->saddr, start + soffset + 3, 4) == 0)
				doffset -= 4;
			if (doffset > 3) {
				const u32 here = echo_spec_dst(skb);
				store32(dptr + doffset - 1, here);
				dopt->faddr = faddr;
				dptr[0] = start[0];
				dptr[1] = static_cast<u8>(doffset + 3);
				dptr[2] = 4;
				dptr += doffset + 3;
				dopt->srr = static_cast<u8>(dopt->optlen + sizeof(struct iphdr));
				dopt->optlen = static_cast<u8>(dopt->optlen + doffset + 3);
				dopt->is_strictroute = sopt->is_strictroute;
			}
		}
	}
	if (sopt->cipso) {
		const int optlen = sptr[sopt->cipso + 1];
		dopt->cipso = static_cast<u8>(dopt->optlen + sizeof(struct iphdr));
		memcpy(dptr, sptr + sopt->cipso, static_cast<size_t>(optlen));
		dptr += optlen;
		dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
	}
	while (dopt->optlen & 3) {
		*dptr++ = IPOPT_END;
		dopt->optlen++;
	}
	return 0;
}

void ip_options_fragment(struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	ip_options_rules::clean_for_fragment(header_bytes(skb) + sizeof(struct iphdr), opt->optlen);
	opt->ts = 0;
	opt->rr = 0;
	opt->rr_needaddr = 0;
	opt->ts_needaddr = 0;
	opt->ts_needtime = 0;
}

void ip_options_undo(struct ip_options *opt)
{
	// The parser worked on the bytes as if they followed a 20-byte header.
	u8 *iph = opt->__data - sizeof(struct iphdr);
	if (opt->srr) {
		u8 *optptr = iph + opt->srr;
		memmove(optptr + 7, optptr + 3, optptr[1] - 7);
		store32(optptr + 3, opt->faddr);
	}
	if (opt->rr_needaddr) {
		u8 *optptr = iph + opt->rr;
		optptr[2] = static_cast<u8>(optptr[2] - 4);
		memset(optptr + optptr[2] - 1, 0, 4);
	}
	if (opt->ts) {
		u8 *optptr = iph + opt->ts;
		if (opt->ts_needtime) {
			optptr[2] = static_cast<u8>(optptr[2] - 4);
			memset(optptr + optptr[2] - 1, 0, 4);
			if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
				optptr[2] = static_cast<u8>(optptr[2] - 4);
		}
		if (opt->ts_needaddr) {
			optptr[2] = static_cast<u8>(optptr[2] - 4);
			memset(optptr + optptr[2] - 1, 0, 4);
		}
	}
}

int ip_options_rcv_srr(struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt = skb_rtable(skb);
	if (!rt)
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		return -EINVAL;
	if (rt->rt_type == RTN_UNICAST) {
		if (!opt->is_strictroute)
			return 0;
		icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl(16 << 24));
		return -EINVAL;
	}
	if (rt->rt_type != RTN_LOCAL)
		return -EINVAL;

	u8 *optptr = skb_network_header(skb) + opt->srr;
	int srrptr = optptr[2];
	const int srrspace = optptr[1];
	u32 nexthop = 0;
	for (; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((opt->srr + 2) << 24));
			return -EINVAL;
		}
		nexthop = load32(optptr + srrptr - 1);

		// Resolve the next hop with the previous route put aside; it
		// comes back when the next hop cannot be routed.
		const unsigned long orefdst = skb->_skb_refdst;
		skb->_skb_refdst = 0;
		const int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		struct rtable *rt2 = skb_rtable(skb);
		if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
			skb_dst_drop(skb);
			skb->_skb_refdst = orefdst;
			return -EINVAL;
		}
		skb_dst_force(skb);
		refdst_drop(orefdst);
		if (rt2->rt_type != RTN_LOCAL)
			break;
		// Another address of this host: go on from there.
		iph->daddr = nexthop;
		opt->is_changed = 1;
	}
	if (srrptr <= srrspace) {
		opt->srr_is_hit = 1;
		opt->nexthop = nexthop;
		opt->is_changed = 1;
	}
	return 0;
}

void ip_forward_options(struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;
	struct rtable *rt = skb_rtable(skb);
	u8 *raw = skb_network_header(skb);

	if (opt->rr_needaddr) {
		u8 *optptr = raw + opt->rr;
		ip_rt_get_source(optptr + optptr[2] - 5, skb, rt);
		opt->is_changed = 1;
	}
	if (opt->srr_is_hit) {
		u8 *optptr = raw + opt->srr;
		int srrptr = optptr[2];
		const int srrspace = optptr[1];
		for (; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (load32(optptr + srrptr - 1) == opt->nexthop)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->is_changed = 1;
			ip_hdr(skb)->daddr = opt->nexthop;
			ip_rt_get_source(optptr + srrptr - 1, skb, rt);
			optptr[2] = static_cast<u8>(srrptr + 4);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
		}
		if (opt->ts_needaddr) {
			optptr = raw + opt->ts;
			ip_rt_get_source(optptr + optptr[2] - 9, skb, rt);
			opt->is_changed = 1;
		}
	}
	if (opt->is_changed) {
		opt->is_changed = 0;
		ip_send_check(ip_hdr(skb));
	}
}

}
