// The length a queueing discipline counts for a packet (its backlog and
// byte counters): a segmentation-offload buffer stands for all the packets
// it will be cut into, each with its own headers, and a size table can
// turn lengths into what the link really carries. Pure functions, shared
// with the host tests.
#pragma once

#include <uapi/varno/pkt_sched.h>

namespace qdisc_len {

// A buffer of len bytes cut into segs segments repeats hdr_len bytes of
// headers in every segment but the first.
constexpr unsigned int gso_len(unsigned int len, unsigned int hdr_len, unsigned int segs)
{
	return len + (segs > 1 ? (segs - 1) * hdr_len : 0);
}

// The segment count of a buffer whose sender is not trusted to have
// counted right: its payload over the segment size, rounded up.
constexpr unsigned int gso_dodgy_segs(unsigned int len, unsigned int hdr_len, unsigned int gso_size)
{
	if (!gso_size || len <= hdr_len)
		return 1;
	return (len - hdr_len + gso_size - 1) / gso_size;
}

// The length through a size table of spec.tsize entries (data): never
// below 1, so that no packet is free.
constexpr unsigned int size_table_len(const struct tc_sizespec &spec, const unsigned short *data, unsigned int pkt_len)
{
	int len = static_cast<int>(pkt_len) + spec.overhead;
	if (spec.tsize) {
		int aligned = len + spec.cell_align;
		const unsigned int slot = aligned < 0 ? 0U : static_cast<unsigned int>(aligned) >> spec.cell_log;
		if (slot < spec.tsize)
			len = data[slot];
		else
			len = static_cast<int>(data[spec.tsize - 1] * (slot / spec.tsize) + data[slot % spec.tsize]);
		len <<= spec.size_log;
	}
	return len < 1 ? 1U : static_cast<unsigned int>(len);
}

} // namespace qdisc_len
