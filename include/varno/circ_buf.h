// Ring buffers of a power-of-two size with one producer index and one
// consumer index. One slot always stays empty, so head == tail means empty.
#pragma once

struct circ_buf {
	char *buf;
	int head; // producer index
	int tail; // consumer index
};

// Bytes waiting between tail and head in a ring of `size` bytes.
constexpr int CIRC_CNT(int head, int tail, int size) { return (head - tail) & (size - 1); }

// Bytes that can still be stored.
constexpr int CIRC_SPACE(int head, int tail, int size) { return CIRC_CNT(tail, head + 1, size); }

// Bytes readable from tail without wrapping.
constexpr int CIRC_CNT_TO_END(int head, int tail, int size)
{
	int end = size - tail;
	int n = (head + end) & (size - 1);
	return n < end ? n : end;
}

// Bytes writable at head without wrapping.
constexpr int CIRC_SPACE_TO_END(int head, int tail, int size)
{
	int end = size - 1 - head;
	int n = (end + tail) & (size - 1);
	return n <= end ? n : end + 1;
}

static_assert(CIRC_CNT(5, 2, 4096) == 3);
static_assert(CIRC_SPACE(0, 0, 4096) == 4095);
static_assert(CIRC_SPACE_TO_END(4095, 0, 4096) == 0);
static_assert(CIRC_SPACE_TO_END(10, 0, 4096) == 4085);
static_assert(CIRC_CNT_TO_END(2, 4090, 4096) == 6);
