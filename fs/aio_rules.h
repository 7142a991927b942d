// The arithmetic of an AIO context's completion ring, apart from its pages,
// locks and user copies: the sizes io_setup derives from the requested
// count, where an event slot lives, how head and tail wrap, how many slots
// a moved head gives back, and the runs in which events are copied out.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace aio_rules {

inline constexpr u32 page_size = 4096;
inline constexpr u32 event_size = 32;
inline constexpr u32 header_size = 32;
inline constexpr u32 events_per_page = page_size / event_size; // 128
// The largest doubled request count io_setup takes.
inline constexpr u32 max_doubled_events = 3050402;

// The doubled request count io_setup accounts for `nr_events` asked for
// with `possible_cpus` processors (half the slots may sit in other
// processors' caches), or the error: -EINVAL above the largest count,
// -EAGAIN for 0 (the doubling wrapped) or more than twice aio_max_nr.
struct SetupCount {
	int err;
	u32 n;
};
constexpr SetupCount setup_count(u32 nr_events, u32 possible_cpus, unsigned long aio_max_nr)
{
	u32 n = nr_events;
	if (n < 4 * possible_cpus)
		n = 4 * possible_cpus;
	n = static_cast<u32>(n * 2U);
	if (n > max_doubled_events)
		return {-EINVAL, 0};
	if (n == 0 || n > 2 * aio_max_nr)
		return {-EAGAIN, 0};
	return {0, n};
}

// Pages of a ring for the doubled count n: the header and n + 2 slots.
constexpr u32 ring_pages(u32 n)
{
	const u64 bytes = header_size + u64{event_size} * (u64{n} + 2);
	return static_cast<u32>((bytes + page_size - 1) / page_size);
}

// Every slot the pages hold: the ring's size.
constexpr u32 ring_events(u32 pages) { return pages * events_per_page - 1; }

// Slots moved between a processor's cache and the shared count at a time.
constexpr u32 req_batch(u32 nr_events, u32 possible_cpus)
{
	const u32 b = (nr_events - 1) / (4 * possible_cpus);
	return b ? b : 1;
}

// Where slot i lives: the header takes slot 0's place in the first page.
struct SlotPlace {
	u32 page;
	u32 offset;
};
constexpr SlotPlace slot_place(u32 i)
{
	return {(i + 1) / events_per_page, ((i + 1) % events_per_page) * event_size};
}

// The slot after `pos` in a ring of nr slots.
constexpr u32 next_slot(u32 pos, u32 nr) { return pos + 1 >= nr ? 0 : pos + 1; }

// Events still in the ring between the process's head (which may hold
// anything: it is reduced first) and the kernel's tail (< nr).
constexpr u32 events_in_ring(u32 head, u32 tail, u32 nr)
{
	head %= nr;
	return head <= tail ? tail - head : nr - (head - tail);
}

// Of `completed` events written since the last refill, those the process
// has consumed: what may be given back as free slots. Never more than were
// completed, whatever the head says.
constexpr u32 consumed(u32 completed, u32 head, u32 tail, u32 nr)
{
	const u32 left = events_in_ring(head, tail, nr);
	return completed > left ? completed - left : 0;
}

// Events one copy takes from head (< nr) towards tail (< nr): up to the
// tail or the ring's end, at most `want`, and not past the end of head's
// page.
constexpr u32 copy_run(u32 head, u32 tail, u32 nr, u32 want)
{
	u32 avail = (head <= tail ? tail : nr) - head;
	if (avail > want)
		avail = want;
	const u32 in_page = events_per_page - (head + 1) % events_per_page;
	return avail < in_page ? avail : in_page;
}

} // namespace aio_rules
