// The arithmetic of the IPsec policy tables, apart from the tables: the
// address and index hashes, which selectors are hashed, prefix matching
// of addresses, the "ports" a flow is matched on by protocol, and the
// index generator's candidates.
#pragma once

#include <varno/byteorder.h>
#include <uapi/varno/xfrm.h>
#include <varno/types.h>

namespace xfrm_rules {

inline constexpr u16 family_inet = 2;
inline constexpr u16 family_inet6 = 10;
// Most buckets a policy table grows to.
inline constexpr unsigned int policy_hashmax = 1U << 20;

constexpr unsigned int fold(u32 h, unsigned int hmask)
{
	h ^= h >> 16;
	return h & hmask;
}

// The mix of a pair of 16-byte addresses (four network-order words) of
// family: IPv4 sums the raw first words, IPv6 mixes the low two words of
// each; other families give 0.
constexpr u32 addr_pair(u16 family, const u32 *daddr, const u32 *saddr)
{
	switch (family) {
	case family_inet:
		return ntohl(daddr[0] + saddr[0]);
	case family_inet6:
		return ntohl(daddr[2] ^ daddr[3] ^ saddr[2] ^ saddr[3]);
	default:
		return 0;
	}
}

// The policy bucket of a pair of addresses.
constexpr unsigned int addr_hash(u16 family, const u32 *daddr, const u32 *saddr, unsigned int hmask)
{
	return fold(addr_pair(family, daddr, saddr), hmask);
}

// The association buckets: by destination (with the request id), by
// source (both addresses enter it) and by SPI (stored, not swapped).
constexpr unsigned int state_dst_hash(u16 family, const u32 *daddr, const u32 *saddr, u32 reqid, unsigned int hmask)
{
	return fold(family ^ reqid ^ addr_pair(family, daddr, saddr), hmask);
}

constexpr unsigned int state_src_hash(u16 family, const u32 *daddr, const u32 *saddr, unsigned int hmask)
{
	return fold(family ^ addr_pair(family, daddr, saddr), hmask);
}

constexpr unsigned int state_spi_hash(u16 family, const u32 *daddr, u32 spi, u8 proto, unsigned int hmask)
{
	u32 d = 0;
	if (family == family_inet)
		d = ntohl(daddr[0]);
	else if (family == family_inet6)
		d = ntohl(daddr[2] ^ daddr[3]);
	const u32 h = spi ^ proto ^ d;
	return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

// Whether a selector names one host at each end, so that its policies
// are hashed by address; all others go to the per-direction list.
constexpr bool selector_is_exact(u16 family, u8 prefixlen_d, u8 prefixlen_s)
{
	switch (family) {
	case family_inet:
		return prefixlen_d == 32 && prefixlen_s == 32;
	case family_inet6:
		return prefixlen_d == 128 && prefixlen_s == 128;
	default:
		return false;
	}
}

constexpr unsigned int idx_hash(u32 index, unsigned int hmask) { return (index ^ (index >> 8)) & hmask; }

// The next index the generator offers for a direction, and the
// generator's next value: 0 is never an index.
struct index_step {
	u32 index;
	u32 generator;
};
constexpr index_step next_index(u32 generator, unsigned int dir)
{
	u32 index = generator | dir;
	if (index == 0)
		index = 8;
	return {index, generator + 8};
}

// Whether two network-order IPv4 addresses agree in their first
// prefixlen bits.
constexpr bool addr4_match(u32 a1, u32 a2, u8 prefixlen)
{
	if (prefixlen == 0)
		return true;
	if (prefixlen >= 32)
		return a1 == a2;
	return ((a1 ^ a2) & htonl(0xffffffffU << (32 - prefixlen))) == 0;
}

// The same for IPv6 addresses as four network-order words.
constexpr bool addr6_match(const u32 *a1, const u32 *a2, u8 prefixlen)
{
	const unsigned int words = prefixlen >= 128 ? 4 : prefixlen >> 5;
	for (unsigned int i = 0; i < words; i++)
		if (a1[i] != a2[i])
			return false;
	const unsigned int bits = prefixlen >= 128 ? 0 : prefixlen & 31;
	if (bits)
		return ((a1[words] ^ a2[words]) & htonl(0xffffffffU << (32 - bits))) == 0;
	return true;
}

// The four bytes after a flow's common part: ports (destination first),
// or an ICMP type and code, a GRE key, or a mobility message type.
struct flow_uli_bytes {
	u8 b[4];
};

inline constexpr u8 proto_icmp = 1, proto_tcp = 6, proto_udp = 17, proto_gre = 47, proto_icmpv6 = 58,
		    proto_sctp = 132, proto_mh = 135, proto_udplite = 136;

constexpr bool has_ports(u8 proto)
{
	return proto == proto_tcp || proto == proto_udp || proto == proto_udplite || proto == proto_sctp;
}

// A 16-bit field of the bytes as it lies in memory (network order).
constexpr u16 raw16(u8 hi, u8 lo) { return htons(static_cast<u16>(hi << 8 | lo)); }

// What a selector's destination port is compared with, network order.
constexpr u16 flow_dport(u8 proto, const flow_uli_bytes &uli)
{
	if (has_ports(proto))
		return raw16(uli.b[0], uli.b[1]);
	if (proto == proto_icmp || proto == proto_icmpv6)
		return htons(uli.b[1]); // the message code
	if (proto == proto_gre)
		return raw16(uli.b[2], uli.b[3]); // the key's low half
	return 0;
}

// What a selector's source port is compared with, network order.
constexpr u16 flow_sport(u8 proto, const flow_uli_bytes &uli)
{
	if (has_ports(proto))
		return raw16(uli.b[2], uli.b[3]);
	if (proto == proto_icmp || proto == proto_icmpv6 || proto == proto_mh)
		return htons(uli.b[0]); // the message type
	if (proto == proto_gre)
		return raw16(uli.b[0], uli.b[1]); // the key's high half
	return 0;
}

constexpr bool port_match(u16 port, u16 sel_port, u16 sel_mask) { return ((port ^ sel_port) & sel_mask) == 0; }

// Replay windows. Numbers here are in host order.
enum class replay_verdict {
	accept,
	reject_zero, // number 0: refused, not counted
	too_old,     // below the window: stats.replay_window
	replayed,    // seen before: stats.replay
};

// The legacy window holds at most 32 numbers.
constexpr u32 legacy_window(u8 replay_window) { return replay_window < 32 ? replay_window : 32; }

constexpr replay_verdict legacy_check(const struct xfrm_replay_state &r, u8 replay_window, u32 seq)
{
	const u32 w = legacy_window(replay_window);
	if (!w)
		return replay_verdict::accept;
	if (!seq)
		return replay_verdict::reject_zero;
	if (seq > r.seq)
		return replay_verdict::accept;
	const u32 d = r.seq - seq;
	if (d >= w)
		return replay_verdict::too_old;
	if (r.bitmap & (1U << d))
		return replay_verdict::replayed;
	return replay_verdict::accept;
}

constexpr void legacy_advance(struct xfrm_replay_state &r, u8 replay_window, u32 seq)
{
	const u32 w = legacy_window(replay_window);
	if (!w)
		return;
	if (seq > r.seq) {
		const u32 d = seq - r.seq;
		r.bitmap = d < w ? (r.bitmap << d) | 1 : 1;
		r.seq = seq;
	} else if (r.seq - seq < 32) {
		r.bitmap |= 1U << (r.seq - seq);
	}
}

// The ring bit of the number d below the top, pos being the top's bit.
constexpr u32 ring_bit_below(u32 pos, u32 d, u32 w) { return pos >= d ? pos - d : w - (d - pos); }
constexpr bool ring_test(const u32 *bmp, u32 b) { return (bmp[b >> 5] >> (b & 31)) & 1; }
constexpr void ring_set(u32 *bmp, u32 b) { bmp[b >> 5] |= 1U << (b & 31); }
constexpr void ring_clear(u32 *bmp, u32 b) { bmp[b >> 5] &= ~(1U << (b & 31)); }

// The ring bit of a number d below the top, or the verdict without one.
constexpr replay_verdict ring_check(const struct xfrm_replay_state_esn &r, u32 d)
{
	const u32 w = r.replay_window;
	if (d >= w)
		return replay_verdict::too_old;
	const u32 pos = (r.seq - 1) % w;
	return ring_test(r.bmp, ring_bit_below(pos, d, w)) ? replay_verdict::replayed : replay_verdict::accept;
}

constexpr replay_verdict bmp_check(const struct xfrm_replay_state_esn &r, u32 seq)
{
	if (!r.replay_window)
		return replay_verdict::accept;
	if (!seq)
		return replay_verdict::reject_zero;
	if (seq > r.seq)
		return replay_verdict::accept;
	return ring_check(r, r.seq - seq);
}

// Moves the top d numbers up: the numbers skipped are cleared and the
// new top's bit is returned.
constexpr u32 ring_move_up(struct xfrm_replay_state_esn &r, u32 d)
{
	const u32 w = r.replay_window;
	const u32 pos = (r.seq - 1) % w;
	if (d < w) {
		for (u32 i = 1; i < d; i++)
			ring_clear(r.bmp, (pos + i) % w);
	} else {
		for (u32 i = 0; i <= (w - 1) >> 5; i++)
			r.bmp[i] = 0;
	}
	return (pos + d) % w;
}

constexpr void bmp_advance(struct xfrm_replay_state_esn &r, u32 seq)
{
	const u32 w = r.replay_window;
	if (!w)
		return;
	u32 b = 0;
	if (seq > r.seq) {
		b = ring_move_up(r, seq - r.seq);
		r.seq = seq;
	} else {
		b = ring_bit_below((r.seq - 1) % w, r.seq - seq, w);
	}
	ring_set(r.bmp, b);
}

// The high word a received low number belongs to, by where it lies
// against the window.
constexpr u32 esn_seqhi(const struct xfrm_replay_state_esn &r, u32 seq)
{
	const u32 w = r.replay_window;
	const u32 top = r.seq;
	const u32 bottom = top - w + 1;
	if (top >= w - 1)
		return seq < bottom ? r.seq_hi + 1 : r.seq_hi;
	return seq >= bottom ? r.seq_hi - 1 : r.seq_hi;
}

constexpr replay_verdict esn_check(const struct xfrm_replay_state_esn &r, u32 seq)
{
	const u32 w = r.replay_window;
	if (!w)
		return replay_verdict::accept;
	const u32 top = r.seq;
	const u32 bottom = top - w + 1;
	if (seq == 0 && r.seq_hi == 0 && top < w - 1)
		return replay_verdict::reject_zero;
	if (top >= w - 1) {
		if (seq > top || seq < bottom)
			return replay_verdict::accept;
	} else if (seq > top && seq < bottom) {
		return replay_verdict::accept;
	}
	return ring_check(r, top - seq);
}

constexpr void esn_advance(struct xfrm_replay_state_esn &r, u32 seq)
{
	const u32 w = r.replay_window;
	if (!w)
		return;
	const s32 wrap = static_cast<s32>(esn_seqhi(r, seq) - r.seq_hi);
	u32 b = 0;
	if ((wrap == 0 && seq > r.seq) || wrap > 0) {
		b = ring_move_up(r, seq - r.seq);
		r.seq = seq;
		if (wrap > 0)
			r.seq_hi++;
	} else {
		b = ring_bit_below((r.seq - 1) % w, r.seq - seq, w);
	}
	ring_set(r.bmp, b);
}

// The next outbound number, or exhaustion: the counter then stays at its
// maximum so that every later packet fails too.
struct next_number {
	bool ok;
	u32 low;
	u32 hi;
};

constexpr next_number next_oseq(u32 &oseq)
{
	if (++oseq == 0) {
		oseq = 0xffffffffU;
		return {false, oseq, 0};
	}
	return {true, oseq, 0};
}

constexpr next_number next_oseq_esn(u32 &oseq, u32 &oseq_hi)
{
	if (++oseq == 0 && ++oseq_hi == 0) {
		oseq = oseq_hi = 0xffffffffU;
		return {false, oseq, oseq_hi};
	}
	return {true, oseq, oseq_hi};
}

// SPI allocation over a range low..high (low below high): the number of
// random tries, computed in 32 bits (so none for a range of all 2^32
// values), and the SPI a random value picks.
constexpr u32 spi_tries(u32 low, u32 high) { return high - low + 1; }
constexpr u32 spi_candidate(u32 low, u32 high, u32 random) { return low + random % (high - low + 1); }

} // namespace xfrm_rules
