// The length a queueing discipline counts for a packet: segmentation
// buffers counted as the packets they become, and packet-size tables.
#include <gtest/gtest.h>

#include "../../net/sched/qdisc_pkt_len.h"

namespace {

using namespace qdisc_len;

TEST(qdisc_pkt_len, segmentation_buffers_count_every_segment_headers)
{
	struct Case {
		const char *name;
		unsigned int len, hdr_len, segs;
		unsigned int expected;
	};
	// 66 bytes of headers (14 + 20 + 32 of TCP with time stamps).
	const Case cases[] = {
		{"one segment", 1000, 66, 1, 1000},
		{"three segments", 66 + 3 * 1448, 66, 3, 66 + 3 * 1448 + 2 * 66},
		{"no segment count", 500, 42, 0, 500},
	};
	for (const Case &c : cases)
		EXPECT_EQ(gso_len(c.len, c.hdr_len, c.segs), c.expected) << c.name;
}

TEST(qdisc_pkt_len, untrusted_segment_count_is_recomputed_from_the_payload)
{
	struct Case {
		const char *name;
		unsigned int len, hdr_len, gso_size;
		unsigned int expected;
	};
	const Case cases[] = {
		{"exact", 66 + 2 * 1448, 66, 1448, 2},
		{"one byte more", 66 + 2 * 1448 + 1, 66, 1448, 3},
		{"headers only", 66, 66, 1448, 1},
		{"no segment size", 3000, 66, 0, 1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(gso_dodgy_segs(c.len, c.hdr_len, c.gso_size), c.expected) << c.name;
}

TEST(qdisc_pkt_len, size_table_maps_cells_and_wraps_past_its_end)
{
	const unsigned short data[4] = {10, 20, 30, 40};
	struct Case {
		const char *name;
		tc_sizespec spec;
		unsigned int len;
		unsigned int expected;
	};
	const Case cases[] = {
		// No table: the overhead alone.
		{"overhead only", {0, 0, 0, 24, 0, 0, 0, 0}, 100, 124},
		// Slot 9 of a 4-entry table: twice the last entry plus entry 1.
		{"slot past the end", {4, 0, 0, 0, 0, 0, 0, 4}, 9 << 4, 2 * 40 + 20},
		{"slot past the end, shifted", {4, 2, 0, 0, 0, 0, 0, 4}, 9 << 4, (2 * 40 + 20) << 2},
		{"slot inside", {4, 0, 0, 0, 0, 0, 0, 4}, 2 << 4, 30},
		// Alignment below zero takes slot 0.
		{"negative alignment", {4, 0, -100, 0, 0, 0, 0, 4}, 20, 10},
		// Never below one byte.
		{"overhead below zero", {0, 0, 0, -200, 0, 0, 0, 0}, 100, 1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(size_table_len(c.spec, data, c.len), c.expected) << c.name;
}

} // namespace
