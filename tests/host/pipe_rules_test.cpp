// The arithmetic of a pipe's buffer ring, run on a model ring: where each
// write lands (merged into the last buffer or in new ones), packets, reads
// that consume buffers, and resizes that keep the ring's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fs/pipe_rules.h"

namespace {

using namespace pipe_rules;

struct Buf {
	unsigned offset = 0, len = 0;
	bool packet = false;
	char tag = 0;
};

// A ring of buffers with the kernel's rules: writes of `n` bytes merge
// their sub-page part into the last buffer when they may, then take new
// buffers of at most a page; reads consume in ring order, a packet whole.
struct Ring {
	std::vector<Buf> bufs = std::vector<Buf>(16);
	unsigned curbuf = 0, nrbufs = 0;
	bool packet_mode = false;

	unsigned buffers() const { return static_cast<unsigned>(bufs.size()); }
	Buf &at(unsigned i) { return bufs[slot(curbuf, i, buffers())]; }

	// Bytes taken before the ring was full.
	size_t write(size_t n, char tag = 'x')
	{
		size_t done = 0;
		if (nrbufs) {
			Buf &last = at(nrbufs - 1);
			const size_t chars = merge_len(true, !last.packet, last.offset, last.len, n);
			last.len += static_cast<unsigned>(chars);
			done = chars;
		}
		while (done < n && nrbufs < buffers()) {
			Buf &b = at(nrbufs++);
			b = {0, static_cast<unsigned>(new_buffer_len(n - done)), packet_mode, tag};
			done += b.len;
		}
		return done;
	}

	size_t read(size_t n)
	{
		size_t done = 0;
		while (nrbufs && done < n) {
			Buf &b = at(0);
			size_t chars = b.len < n - done ? b.len : n - done;
			b.offset += static_cast<unsigned>(chars);
			b.len -= static_cast<unsigned>(chars);
			done += chars;
			if (b.packet) {
				b.len = 0;
				n = done;
			}
			if (!b.len) {
				curbuf = (curbuf + 1) & (buffers() - 1);
				nrbufs--;
			}
		}
		return done;
	}

	// false when the occupied buffers do not fit.
	bool resize(unsigned pages)
	{
		if (pages < nrbufs)
			return false;
		std::vector<Buf> fresh(pages);
		ring_copy(fresh.data(), bufs.data(), curbuf, nrbufs, buffers());
		bufs = fresh;
		curbuf = 0;
		return true;
	}

	std::vector<unsigned> lens()
	{
		std::vector<unsigned> v;
		for (unsigned i = 0; i < nrbufs; i++)
			v.push_back(at(i).len);
		return v;
	}
};

struct Step {
	char op; // 'w' write, 'r' read, 'p' packet mode on, 's' resize to n pages
	size_t n;
	size_t result;
};

struct Case {
	const char *what;
	std::vector<Step> steps;
	std::vector<unsigned> lens;
};

TEST(PipeRing, Table)
{
	const Case cases[] = {
		{"a small write merges into the last buffer", {{'w', 100, 100}, {'w', 100, 100}}, {200}},
		{"a whole page never merges", {{'w', 100, 100}, {'w', 4096, 4096}}, {100, 4096}},
		{"5000 bytes: 904 merged, then a new page", {{'w', 100, 100}, {'w', 5000, 5000}}, {1004, 4096}},
		{"no room after the data", {{'w', 4000, 4000}, {'w', 100, 100}}, {4000, 100}},
		{"a merge fills the page exactly", {{'w', 4000, 4000}, {'w', 96, 96}}, {4096}},
		{"FIONREAD's example", {{'w', 10, 10}, {'w', 4096, 4096}, {'w', 7, 7}}, {10, 4096, 7}},
		{"a partly read buffer still takes a merge", {{'w', 100, 100}, {'r', 60, 60}, {'w', 50, 50}}, {90}},
		{"packets never merge", {{'p', 0, 0}, {'w', 100, 100}, {'w', 100, 100}}, {100, 100}},
		{"a read ends with its packet", {{'p', 0, 0}, {'w', 100, 100}, {'w', 100, 100}, {'r', 1000, 100}},
		 {100}},
		{"a short read drops the packet's rest", {{'p', 0, 0}, {'w', 300, 300}, {'r', 10, 10}}, {}},
		{"a large packet write is a packet per page",
		 {{'p', 0, 0}, {'w', 5000, 5000}, {'r', 1000, 1000}, {'r', 1000, 904}},
		 {}},
		{"a full ring takes no more", {{'s', 2, 0}, {'w', 3 * 4096, 2 * 4096}}, {4096, 4096}},
		{"a resize keeps a wrapped ring in order",
		 {{'s', 4, 0}, {'w', 3 * 4096, 3 * 4096}, {'r', 2 * 4096, 2 * 4096}, {'w', 2 * 4096 + 5, 2 * 4096 + 5},
		  {'s', 8, 0}, {'r', 4096, 4096}},
		 {4096, 4096, 5}},
	};
	for (const Case &c : cases) {
		Ring ring;
		for (const Step &s : c.steps) {
			switch (s.op) {
			case 'w':
				EXPECT_EQ(ring.write(s.n), s.result) << c.what;
				break;
			case 'r':
				EXPECT_EQ(ring.read(s.n), s.result) << c.what;
				break;
			case 'p':
				ring.packet_mode = true;
				break;
			case 's':
				EXPECT_TRUE(ring.resize(static_cast<unsigned>(s.n))) << c.what;
				break;
			}
		}
		EXPECT_EQ(ring.lens(), c.lens) << c.what;
	}
}

TEST(PipeRing, ResizeBelowTheOccupiedBuffersIsRefused)
{
	Ring ring;
	ring.write(3 * 4096);
	EXPECT_FALSE(ring.resize(2));
	EXPECT_TRUE(ring.resize(4));
}

TEST(PipeRing, WrappedRingCopiesInOrder)
{
	Buf src[4], dst[4];
	for (int i = 0; i < 4; i++)
		src[i].tag = static_cast<char>('a' + i);
	// Occupied: slots 3, 0, 1 (curbuf 3).
	ring_copy(dst, src, 3, 3, 4);
	EXPECT_EQ(std::string({dst[0].tag, dst[1].tag, dst[2].tag}), "dab");
}

TEST(PipeSize, Rounding)
{
	const struct {
		u32 ask, size;
	} rows[] = {
		{0, 4096},	   {1, 4096},	       {4096, 4096},	      {4097, 8192},
		{5000, 8192},	   {65537, 131072},    {1048576, 1048576},    {0x80000000u, 0x80000000u},
		// The 32-bit result wraps: refused by the callers.
		{0x80000001u, 0}, {0xfffff001u, 0}, {0xffffffffu, 0},
	};
	for (auto r : rows)
		EXPECT_EQ(round_pipe_size(r.ask), r.size) << r.ask;
}

TEST(PipeSize, MaxSizeSetting)
{
	const struct {
		unsigned long value;
		bool ok;
	} rows[] = {
		{100, false},	      {4095, false},	     {4096, true},	 {5000, true},
		{0x80000000UL, true}, {0x80000001UL, false}, {1UL << 32, false}, {~0UL, false},
	};
	for (auto r : rows)
		EXPECT_EQ(max_size_acceptable(r.value, 4096), r.ok) << r.value;
}

} // namespace
