// The arithmetic of IPv4 fragmentation and reassembly, free of packet
// buffers so that the host tests check it directly: how a datagram is cut,
// where a received fragment lies, and how the ECN marks of the fragments
// combine.
#pragma once

#include <varno/types.h>

namespace ip_frag_rules {

// Fragment offsets are counted in units of 8 bytes.
constexpr unsigned int offset_unit = 8;
constexpr u16 flag_more_fragments = 0x2000;
constexpr u16 offset_mask = 0x1FFF;

// The payload of the next fragment cut from `left` bytes when `space` bytes
// fit after the header: all that is left if it fits, else the most that
// keeps the next fragment's offset a multiple of 8.
constexpr unsigned int next_fragment_len(unsigned int left, unsigned int space)
{
	if (left <= space)
		return left;
	return space & ~(offset_unit - 1);
}

// The fragment field of a piece at byte `offset`: more-fragments is set
// unless the piece ends the data and the datagram cut was itself the last.
constexpr u16 fragment_field(unsigned int offset, bool more_left, bool datagram_more)
{
	u16 field = static_cast<u16>((offset / offset_unit) & offset_mask);
	if (more_left || datagram_more)
		field |= flag_more_fragments;
	return field;
}

// Where a received fragment lies in its datagram. `field` is the host-order
// fragment field, `payload` the bytes after the header. A fragment that is
// not the last must end on a multiple of 8: its end is cut back to one.
struct Span {
	int offset;
	int end;
	bool last;
	bool trimmed; // the end was cut back
};
constexpr Span fragment_span(u16 field, int payload)
{
	Span s{};
	s.offset = static_cast<int>((field & offset_mask) * offset_unit);
	s.end = s.offset + payload;
	s.last = !(field & flag_more_fragments);
	if (!s.last && (s.end & static_cast<int>(offset_unit - 1))) {
		s.end &= ~static_cast<int>(offset_unit - 1);
		s.trimmed = true;
	}
	return s;
}

// ECN: each fragment adds 1 << (its TOS & 3) to a set (1 not-ECT, 2 ECT(1),
// 4 ECT(0), 8 CE). The table gives the bits ORed into the reassembled TOS,
// or `ecn_invalid` where not-ECT is mixed with an ECN-capable kind.
constexpr u8 ecn_invalid = 0xFF;
constexpr u8 ecn_kind(u8 tos) { return static_cast<u8>(1U << (tos & 3)); }
constexpr u8 ecn_merge[16] = {
	0, 0, 0, ecn_invalid, 0, ecn_invalid, 0, ecn_invalid,
	0, ecn_invalid, 3, ecn_invalid, 3, ecn_invalid, 3, ecn_invalid,
};

} // namespace ip_frag_rules
