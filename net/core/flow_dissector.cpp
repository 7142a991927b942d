// The flow dissector: finds a packet's addresses, transport protocol,
// transport offset and ports below VLAN tags, PPPoE sessions and simple
// tunnels (GRE, IP in IP), for flow hashing, filters' payload offsets and
// packet sockets. It never writes the packet and never assumes that the
// headers lie in the linear part: every header is read in place when it is
// there and copied out otherwise.
#include <uapi/varno/if_ether.h>
#include <uapi/varno/ip.h>
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/flow_keys.h>
#include <varno/jhash.h>
#include <varno/random.h>
#include <varno/skbuff.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// The PPP protocol numbers a PPPoE session carries IP under.
constexpr u16 PPP_IP = 0x0021;
constexpr u16 PPP_IPV6 = 0x0057;

// GRE flags in host order: checksum, routing, key, sequence; version bits.
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_VERSION = 0x0007;

// Reads a header at offset into buf unless it lies in the linear part.
// Headers are packed: behind an Ethernet header inside a tunnel they may
// sit at any alignment.
template <typename T>
const T *header(const struct sk_buff *skb, int offset, T *buf)
{
	return static_cast<const T *>(
		skb_header_pointer(skb, offset, static_cast<int>(sizeof(T)), const_cast<T *>(buf)));
}

struct [[gnu::packed]] ipv4_header {
	u8 version_ihl;
	u8 tos;
	u16 tot_len;
	u16 id;
	u16 frag_off;
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr;
	u32 daddr;
};
static_assert(sizeof(ipv4_header) == 20);

struct [[gnu::packed]] ipv6_header {
	u32 flow;
	u16 payload_len;
	u8 nexthdr;
	u8 hop_limit;
	u32 saddr[4];
	u32 daddr[4];
};
static_assert(sizeof(ipv6_header) == 40);

struct [[gnu::packed]] vlan_header {
	u16 tci;
	u16 encapsulated_proto;
};
static_assert(sizeof(vlan_header) == 4);

struct [[gnu::packed]] pppoe_session_header {
	u8 ver_type, code;
	u16 sid, length;
	u16 ppp_proto;
};
static_assert(sizeof(pppoe_session_header) == 8);

struct [[gnu::packed]] gre_base_header {
	u16 flags;
	u16 proto;
};
static_assert(sizeof(gre_base_header) == 4);

struct [[gnu::packed]] ethernet_header {
	u8 dest[6], source[6];
	u16 proto;
};
static_assert(sizeof(ethernet_header) == 14);

u32 fold_ipv6(const ipv6_header &h, bool destination)
{
	return destination ? h.daddr[0] ^ h.daddr[1] ^ h.daddr[2] ^ h.daddr[3]
			   : h.saddr[0] ^ h.saddr[1] ^ h.saddr[2] ^ h.saddr[3];
}

} // namespace

extern "C" u32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto)
{
	int at;
	switch (ip_proto) {
	case IPPROTO_TCP:
	case IPPROTO_UDP:
	case IPPROTO_DCCP:
	case IPPROTO_ESP:
	case IPPROTO_SCTP:
	case IPPROTO_UDPLITE:
		at = 0;
		break;
	case IPPROTO_AH:
		at = 4; // the SPI follows the next-header, length and reserved bytes
		break;
	default:
		return 0;
	}
	u8 buf[4];
	const void *ports = skb_header_pointer(skb, thoff + at, 4, buf);
	if (!ports)
		return 0;
	u32 word;
	memcpy(&word, ports, 4); // the transport header may sit at any alignment
	return word;
}
EXPORT_SYMBOL(skb_flow_get_ports);

extern "C" bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow)
{
	memset(flow, 0, sizeof(*flow));
	int offset = static_cast<int>(skb->network_header) - static_cast<int>(skb->data - skb->head);
	u16 proto = skb->protocol;
	u8 ip_proto = 0;

	for (;;) {
		// The network header.
		if (proto == htons(ETH_P_IP)) {
			ipv4_header buf;
			const ipv4_header *iph = header(skb, offset, &buf);
			if (!iph || (iph->version_ihl & 0x0F) < 5)
				return false;
			offset += (iph->version_ihl & 0x0F) * 4;
			// Every fragment of a datagram counts alike: only the
			// first carries the ports.
			ip_proto = (ntohs(iph->frag_off) & (IP_MF | IP_OFFSET)) ? 0 : iph->protocol;
			flow->src = iph->saddr;
			flow->dst = iph->daddr;
		} else if (proto == htons(ETH_P_IPV6)) {
			ipv6_header buf;
			const ipv6_header *iph = header(skb, offset, &buf);
			if (!iph)
				return false;
			ip_proto = iph->nexthdr;
			flow->src = fold_ipv6(*iph, false);
			flow->dst = fold_ipv6(*iph, true);
			offset += static_cast<int>(sizeof(ipv6_header));
		} else if (proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD)) {
			vlan_header buf;
			const vlan_header *vlan = header(skb, offset, &buf);
			if (!vlan)
				return false;
			proto = vlan->encapsulated_proto;
			offset += static_cast<int>(sizeof(vlan_header));
			continue;
		} else if (proto == htons(ETH_P_PPP_SES)) {
			pppoe_session_header buf;
			const pppoe_session_header *hdr = header(skb, offset, &buf);
			if (!hdr)
				return false;
			offset += static_cast<int>(sizeof(pppoe_session_header));
			if (hdr->ppp_proto == htons(PPP_IP))
				proto = htons(ETH_P_IP);
			else if (hdr->ppp_proto == htons(PPP_IPV6))
				proto = htons(ETH_P_IPV6);
			else
				return false;
			continue;
		} else {
			return false;
		}

		// A tunnel continues with the inner packet's headers.
		if (ip_proto == IPPROTO_GRE) {
			gre_base_header buf;
			const gre_base_header *gre = header(skb, offset, &buf);
			if (!gre)
				return false;
			const u16 flags = ntohs(gre->flags);
			// A version or a routing header is not looked into.
			if (flags & (GRE_VERSION | GRE_ROUTING))
				break;
			proto = gre->proto;
			offset += static_cast<int>(sizeof(gre_base_header));
			static constexpr u16 optional_words[] = {GRE_CSUM, GRE_KEY, GRE_SEQ};
			for (const u16 word : optional_words)
				if (flags & word)
					offset += 4;
			if (proto == htons(ETH_P_TEB)) {
				ethernet_header ebuf;
				const ethernet_header *eth = header(skb, offset, &ebuf);
				if (!eth)
					return false;
				proto = eth->proto;
				offset += static_cast<int>(sizeof(ethernet_header));
			}
			continue;
		}
		if (ip_proto == IPPROTO_IPIP) {
			proto = htons(ETH_P_IP);
			continue;
		}
		if (ip_proto == IPPROTO_IPV6) {
			proto = htons(ETH_P_IPV6);
			continue;
		}
		break;
	}

	flow->ip_proto = ip_proto;
	flow->ports = skb_flow_get_ports(skb, offset, ip_proto);
	flow->thoff = static_cast<u16>(offset);
	return true;
}
EXPORT_SYMBOL(skb_flow_dissect);

// ---------------------------------------------------------------- flow hash and payload offset

namespace {

// Drawn once, on first use, so that outsiders cannot aim traffic at one
// queue or processor.
constinit u32 hashrnd = 0;
constinit bool hashrnd_done = false;
DEFINE_SPINLOCK(hashrnd_lock);

} // namespace

// Also the seed of transmit queue selection (dev_xps.cpp).
u32 flow_hash_seed()
{
	if (!__atomic_load_n(&hashrnd_done, __ATOMIC_ACQUIRE)) {
		LockGuard<lock_guard_ops::Spin, LockIrqMode::irqsave> guard(hashrnd_lock);
		if (!hashrnd_done) {
			get_random_bytes(&hashrnd, sizeof(hashrnd));
			__atomic_store_n(&hashrnd_done, true, __ATOMIC_RELEASE);
		}
	}
	return hashrnd;
}

extern "C" void __skb_get_hash(struct sk_buff *skb)
{
	struct flow_keys keys;
	if (!skb_flow_dissect(skb, &keys))
		return;
	if (keys.ports)
		skb->l4_hash = 1;
	// Both directions of a connection give the same keys.
	if (keys.dst < keys.src || (keys.dst == keys.src && keys.port16[1] < keys.port16[0])) {
		const u32 addr = keys.src;
		keys.src = keys.dst;
		keys.dst = addr;
		const u16 port = keys.port16[0];
		keys.port16[0] = keys.port16[1];
		keys.port16[1] = port;
	}
	u32 hash = jhash_3words(keys.dst, keys.src, keys.ports, flow_hash_seed());
	// 0 means that no hash is known.
	skb->hash = hash ? hash : 1;
}
EXPORT_SYMBOL(__skb_get_hash);

extern "C" u32 __skb_get_poff(const struct sk_buff *skb)
{
	struct flow_keys keys;
	if (!skb_flow_dissect(skb, &keys))
		return 0;
	u32 poff = keys.thoff;
	switch (keys.ip_proto) {
	case IPPROTO_TCP: {
		u8 buf[20];
		const u8 *tcp = static_cast<const u8 *>(skb_header_pointer(skb, keys.thoff, sizeof(buf), buf));
		if (!tcp)
			break;
		const u32 doff = (tcp[12] >> 4) * 4U;
		poff += doff > 20 ? doff : 20;
		break;
	}
	case IPPROTO_UDP:
	case IPPROTO_UDPLITE:
	case IPPROTO_ICMP:
	case IPPROTO_ICMPV6:
	case IPPROTO_IGMP:
		poff += 8;
		break;
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		poff += 12;
		break;
	default:
		break;
	}
	return poff;
}
EXPORT_SYMBOL(__skb_get_poff);
