// The AIO ring's arithmetic, run on a model ring of slots: sizes from the
// requested count, where each slot lives, and head and tail over many
// wraps, with the slot accounting a completion path does (events written
// at the tail, consumed from the head, slots given back from the moved
// head, also when the process wrote garbage there).
#include <gtest/gtest.h>

#include <vector>

#include "../../fs/aio_rules.h"

namespace {

using namespace aio_rules;

TEST(AioRules, SetupCountDoublesAndRefuses)
{
	struct Case {
		u32 nr_events, cpus;
		unsigned long max;
		int err;
		u32 n;
	};
	const Case cases[] = {
		{128, 4, 65536, 0, 256},		 // the example: 4 CPUs, 128 events
		{1, 4, 65536, 0, 32},			 // at least 4 per CPU
		{1, 1, 65536, 0, 8},
		{1525201, 1, 0x7fffffff, 0, 3050402},	 // the largest count
		{1525202, 1, 0x7fffffff, -EINVAL, 0},	 // one past it
		{0x7fffffff, 1, 65536, -EINVAL, 0},
		{0x80000000u, 1, 65536, -EAGAIN, 0},	 // doubles to 0
		{65536, 1, 65536, 0, 131072},		 // exactly twice the limit
		{65537, 1, 65536, -EAGAIN, 0},
		{4, 1, 1, -EAGAIN, 0},
	};
	for (const Case &c : cases) {
		const SetupCount got = setup_count(c.nr_events, c.cpus, c.max);
		EXPECT_EQ(got.err, c.err) << c.nr_events;
		if (!c.err) {
			EXPECT_EQ(got.n, c.n) << c.nr_events;
		}
	}
}

TEST(AioRules, RingSizes)
{
	// 256 doubled: 32 + 32 * 258 bytes = 3 pages, 383 slots.
	EXPECT_EQ(ring_pages(256), 3u);
	EXPECT_EQ(ring_events(3), 383u);
	EXPECT_EQ(ring_pages(125), 1u); // 32 + 32 * 127 = 4096
	EXPECT_EQ(ring_pages(126), 2u);
	for (u32 n = 8; n < 5000; n += 7) {
		const u32 nr = ring_events(ring_pages(n));
		EXPECT_GE(nr, n + 1) << n;
		EXPECT_LT(nr, n + 2 + events_per_page) << n;
	}
	EXPECT_EQ(req_batch(383, 4), 23u);
	EXPECT_EQ(req_batch(127, 64), 1u);
}

TEST(AioRules, SlotPlaces)
{
	EXPECT_EQ(slot_place(0).page, 0u);
	EXPECT_EQ(slot_place(0).offset, 32u);
	EXPECT_EQ(slot_place(126).page, 0u);
	EXPECT_EQ(slot_place(126).offset, 4064u);
	EXPECT_EQ(slot_place(127).page, 1u);
	EXPECT_EQ(slot_place(127).offset, 0u);
	EXPECT_EQ(slot_place(382).page, 2u);
	EXPECT_EQ(slot_place(382).offset, 4064u);
}

TEST(AioRules, CopyRunsStopAtTailEndAndPage)
{
	const u32 nr = 383;
	EXPECT_EQ(copy_run(0, 0, nr, 10), 0u);
	EXPECT_EQ(copy_run(0, 5, nr, 10), 5u);
	EXPECT_EQ(copy_run(0, 200, nr, 300), 127u);  // slot 127 starts page 1
	EXPECT_EQ(copy_run(127, 200, nr, 300), 73u);
	EXPECT_EQ(copy_run(380, 2, nr, 300), 3u);    // to the ring's end first
	EXPECT_EQ(copy_run(255, 10, nr, 300), 128u); // a whole page
	EXPECT_EQ(copy_run(300, 310, nr, 4), 4u);
}

// A model context: the completion path's slot accounting over a ring that
// wraps many times, with the process consuming through the copy runs.
struct AioRingModel {
	u32 nr;
	u32 tail = 0, head = 0, completed = 0;
	u32 free_slots;
	std::vector<u32> slots;
	explicit AioRingModel(u32 nr_events) : nr(nr_events), free_slots(nr_events - 1), slots(nr_events, ~0u) {}

	bool submit_and_complete(u32 value)
	{
		if (!free_slots) {
			refill(head);
			if (!free_slots)
				return false;
		}
		free_slots--;
		slots[tail] = value;
		tail = next_slot(tail, nr);
		completed++;
		if (completed > 1)
			refill(head);
		return true;
	}
	void refill(u32 user_head)
	{
		const u32 given = consumed(completed, user_head, tail, nr);
		completed -= given;
		free_slots += given;
	}
	std::vector<u32> reap(u32 want)
	{
		std::vector<u32> out;
		u32 h = head % nr;
		while (out.size() < want) {
			const u32 run = copy_run(h, tail, nr, want - static_cast<u32>(out.size()));
			if (!run)
				break;
			for (u32 i = 0; i < run; i++)
				out.push_back(slots[h + i]);
			h = (h + run) % nr;
		}
		head = h;
		return out;
	}
};

TEST(AioRules, ModelRingWrapsInOrderAndNeverOverfills)
{
	AioRingModel m(383);
	u32 next = 0, expect = 0;
	for (int round = 0; round < 200; round++) {
		const u32 batch = 1 + (round * 37) % 300;
		for (u32 i = 0; i < batch; i++) {
			if (!m.submit_and_complete(next))
				break;
			next++;
		}
		// Never more events in the ring than it can hold.
		ASSERT_LE(events_in_ring(m.head, m.tail, m.nr), m.nr - 1);
		const std::vector<u32> got = m.reap(1 + (round * 53) % 200);
		for (u32 v : got)
			ASSERT_EQ(v, expect++);
	}
	EXPECT_GT(next, 10u * 383);
}

TEST(AioRules, GarbageHeadGivesBackNoMoreThanCompleted)
{
	const u32 nr = 127;
	for (u32 garbage : {0u, 1u, 126u, 127u, 128u, 0x7fffffffu, 0xffffffffu}) {
		for (u32 completed = 0; completed < nr; completed += 9) {
			for (u32 tail = 0; tail < nr; tail += 11)
				ASSERT_LE(consumed(completed, garbage, tail, nr), completed);
		}
	}
	// A head that really moved gives back what it passed.
	EXPECT_EQ(consumed(10, 5, 10, nr), 5u);
	EXPECT_EQ(consumed(10, 120, 3, nr), 0u);  // 10 still in the ring, wrapped
	EXPECT_EQ(consumed(10, 2, 3, nr), 9u);
	EXPECT_EQ(events_in_ring(120, 3, nr), 10u);
	EXPECT_EQ(events_in_ring(120 + nr, 3, nr), 10u);
}

} // namespace
