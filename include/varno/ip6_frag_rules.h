// The arithmetic of IPv6 fragmentation, free of packet buffers so that the
// host tests check it directly: the fragment header's offset field, the
// hash that picks a datagram's identification, and the walk that finds
// where the fragmentable part of a packet begins.
#pragma once

#include <varno/errno.h>
#include <varno/jhash.h>
#include <varno/types.h>

namespace ip6_frag_rules {

// The fragment header's 16-bit field (host order): the byte offset, a
// multiple of 8, with the more-fragments bit in bit 0.
constexpr u16 offset_mask = 0xFFF8;
constexpr u16 flag_more_fragments = 0x0001;
constexpr unsigned int frag_header_len = 8;
constexpr unsigned int fixed_header_len = 40;
// The largest offset a header chain may reach: the payload length field
// counts at most this many bytes.
constexpr unsigned int max_offset = 0xFFFF;

constexpr u16 fragment_field(unsigned int offset, bool more)
{
	return static_cast<u16>((offset & offset_mask) | (more ? flag_more_fragments : 0));
}

// The hash of a 128-bit address (its four words as stored) with an initial
// value: lookup3 of (word 0 xor word 1, word 2, word 3).
constexpr u32 addr_hash(const u32 (&w)[4], u32 initval)
{
	return jhash_3words(w[0] ^ w[1], w[2], w[3], initval);
}

// The identifier bucket of a datagram: the destination hashed with the
// seed, then the source with that.
constexpr u32 ident_hash(const u32 (&daddr)[4], const u32 (&saddr)[4], u32 seed)
{
	return addr_hash(saddr, addr_hash(daddr, seed));
}

// Next-header values the walk knows.
constexpr u8 nexthdr_hop = 0;
constexpr u8 nexthdr_routing = 43;
constexpr u8 nexthdr_dest = 60;

struct FirstFrag {
	int offset;      // the unfragmentable part's length, or -EINVAL
	unsigned int nh; // offset of the next-header byte that precedes it
};

// Walks the extension headers of the `len` bytes at `nh` (the IPv6
// header first) to the first header of the fragmentable part.
// Hop-by-hop and routing headers are unfragmentable; a destination
// options header is when it carries a home address option (asked of
// `has_hao` with the header's offset, once its length is known to lie
// inside the bytes), else it is fragmentable after a routing header and
// unfragmentable before one; any other header starts the fragmentable
// part. A header whose length byte lies outside the bytes, whose length
// runs past them, or that would take the offset past 65,535 makes the
// packet unfit: -EINVAL.
template <typename HasHao>
constexpr FirstFrag find_first_fragmentable(const u8 *nh, unsigned int len, HasHao has_hao)
{
	unsigned int offset = fixed_header_len;
	unsigned int prev = 6; // the fixed header's next-header byte
	bool routing_seen = false;
	while (offset < len) {
		const u8 type = nh[prev];
		if (type != nexthdr_hop && type != nexthdr_routing && type != nexthdr_dest)
			return {static_cast<int>(offset), prev};
		if (offset + 2 > len)
			return {-EINVAL, prev};
		const unsigned int hdr_len = (nh[offset + 1] + 1U) * 8U;
		if (offset + hdr_len > len || offset + hdr_len > max_offset)
			return {-EINVAL, prev};
		if (type == nexthdr_routing)
			routing_seen = true;
		else if (type == nexthdr_dest && !has_hao(offset) && routing_seen)
			return {static_cast<int>(offset), prev};
		prev = offset;
		offset += hdr_len;
	}
	return {static_cast<int>(offset), prev};
}

// ---- reassembly

// An address folded to 32 bits: its two 64-bit halves xored, then the
// halves of that.
constexpr u32 fold_addr(const u32 (&w)[4]) { return w[0] ^ w[1] ^ w[2] ^ w[3]; }

constexpr unsigned int frag_hash_mask = 1023;

// The bucket of a datagram's queue: lookup3 of the folded addresses and
// the identification (as stored) with the table's key.
constexpr unsigned int frag_bucket(u32 id, const u32 (&saddr)[4], const u32 (&daddr)[4], u32 rnd)
{
	return jhash_3words(fold_addr(saddr), fold_addr(daddr), id, rnd) & frag_hash_mask;
}

// What becomes of a received fragment before it is placed.
enum class Verdict {
	place,           // queue it at [offset, end)
	drop,            // inconsistent with the queue: counted and freed
	prob_offset,     // parameter problem at the fragment offset field
	prob_payload_len // parameter problem at the payload length field
};

struct Placement {
	Verdict verdict;
	int offset;
	int end;
	int len;        // the queue's length afterwards
	bool last_seen; // the queue has its last fragment afterwards
};

// A fragment with host-order field `field` carrying `data` bytes after
// its fragment header, offered to a queue that knows `len` bytes and
// whether its last fragment came.
constexpr Placement place_fragment(u16 field, int data, int len, bool last_seen)
{
	Placement p{Verdict::place, field & offset_mask, 0, len, last_seen};
	p.end = p.offset + data;
	if (p.end > static_cast<int>(max_offset)) {
		p.verdict = Verdict::prob_offset;
		return p;
	}
	if (!(field & flag_more_fragments)) {
		// The last fragment fixes the length: nothing may lie beyond
		// it, and a second last fragment must agree.
		if (p.end < len || (last_seen && p.end != len)) {
			p.verdict = Verdict::drop;
			return p;
		}
		p.last_seen = true;
		p.len = p.end;
	} else {
		if (p.end & 7) {
			p.verdict = Verdict::prob_payload_len;
			return p;
		}
		if (p.end > len) {
			if (last_seen) {
				p.verdict = Verdict::drop;
				return p;
			}
			p.len = p.end;
		}
	}
	if (p.end == p.offset)
		p.verdict = Verdict::drop;
	return p;
}

// Whether [offset, end) touches the data before it (ending at
// `prev_end`, 0 when none) or after it (starting at `next_offset`, -1
// when none). Any overlap, a duplicate included, discards the datagram.
constexpr bool overlaps(int prev_end, int next_offset, int offset, int end)
{
	return prev_end > offset || (next_offset >= 0 && next_offset < end);
}

} // namespace ip6_frag_rules
