// The arithmetic of the grant table: frames and list pages for a number of
// references, and the free list's links (a reference's link is the next
// reference of its list; GNTTAB_LIST_END ends a list). Free of kernel
// state, so that the host tests run the routines the kernel runs; the
// links are reached through a callable link(ref) returning the link's
// place.
#pragma once

#include <varno/types.h>

namespace grant_table_rules {

inline constexpr u32 LIST_END = 0xFFFFFFFFu;
// Links in one page of the free list.
inline constexpr unsigned int LINKS_PER_PAGE = 4096 / sizeof(u32);
// Version-2 entries in a frame, and status entries in a status frame.
inline constexpr unsigned int V2_PER_FRAME = 256;
inline constexpr unsigned int STATUS_PER_FRAME = 2048;

constexpr unsigned int div_round_up(unsigned long n, unsigned long d) { return static_cast<unsigned int>((n + d - 1) / d); }

// Pages of the free list for `frames` table frames.
constexpr unsigned int list_pages(unsigned int frames, unsigned int per_frame)
{
	return div_round_up(static_cast<unsigned long>(frames) * per_frame, LINKS_PER_PAGE);
}

// Status frames that cover the version-2 entries of `frames` table frames.
constexpr unsigned int status_frames(unsigned int frames)
{
	return div_round_up(static_cast<unsigned long>(frames) * V2_PER_FRAME, STATUS_PER_FRAME);
}

// Frames to add so that `requested` references are free when `free` are.
constexpr unsigned int extra_frames(unsigned int requested, unsigned int free, unsigned int per_frame)
{
	return requested > free ? div_round_up(requested - free, per_frame) : 0;
}

// Flags a sub-page grant may not carry: accept transfer, transitive,
// reading, writing (the caller's type bits included).
inline constexpr int SUBPAGE_REFUSED_FLAGS = 0x1B;
// Flags a transitive grant may not carry: accept transfer, reading,
// writing, sub-page.
inline constexpr int TRANS_REFUSED_FLAGS = 0x11A;

constexpr bool subpage_flags_allowed(int flags) { return !(flags & SUBPAGE_REFUSED_FLAGS); }
constexpr bool trans_flags_allowed(int flags) { return !(flags & TRANS_REFUSED_FLAGS); }

// Links count references from first on in order, the last linking to tail.
template <typename Link>
void chain(Link link, u32 first, u32 count, u32 tail)
{
	for (u32 i = 0; i + 1 < count; i++)
		link(first + i) = first + i + 1;
	if (count)
		link(first + count - 1) = tail;
}

// Takes n (at least 1) references off the front of the list at head, n of
// which the caller knows to be there: the first taken is returned, the
// last taken one's link ends the new list and head moves past it.
template <typename Link>
u32 take(Link link, u32 &head, unsigned int n)
{
	const u32 first = head;
	u32 last = first;
	for (unsigned int i = 1; i < n; i++)
		last = link(last);
	head = link(last);
	link(last) = LIST_END;
	return first;
}

// Links the whole list starting at list in front of head; the number of
// references it held (0 for an empty list, which changes nothing).
template <typename Link>
unsigned int put_list(Link link, u32 &head, u32 list)
{
	if (list == LIST_END)
		return 0;
	unsigned int n = 1;
	u32 last = list;
	while (link(last) != LIST_END) {
		last = link(last);
		n++;
	}
	link(last) = head;
	head = list;
	return n;
}

// Retry of an element whose target page is paged out (status -12): issue()
// repeats the operation for the element alone and returns its status, and
// sleep(ms) waits; the delay grows by a millisecond after each try and the
// retries stop below 256 ms. The final status: -9 (bad page) when the page
// stayed out, with *gave_up set.
inline constexpr s16 STATUS_EAGAIN = -12;
inline constexpr s16 STATUS_BAD_PAGE = -9;

template <typename Issue, typename Sleep>
s16 retry_eagain(Issue issue, Sleep sleep, bool *gave_up)
{
	unsigned int delay = 1;
	s16 status;
	do {
		status = issue();
		if (status == STATUS_EAGAIN)
			sleep(delay++);
	} while (status == STATUS_EAGAIN && delay < 256);
	*gave_up = status == STATUS_EAGAIN;
	return *gave_up ? STATUS_BAD_PAGE : status;
}

} // namespace grant_table_rules
