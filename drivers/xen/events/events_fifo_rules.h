// The FIFO event-channel interface's word arithmetic: where a port's event
// word lies, how the guest takes a port off its queue and clears its mask
// without racing the hypervisor's linking, and the order in which ready
// queues are served. Pure functions and loops over caller-supplied
// accessors; the kernel's port interface calls them.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/event_channel.h>

namespace evtchn_fifo {

inline constexpr unsigned int PAGE_BYTES = 4096;
inline constexpr unsigned int WORDS_PER_PAGE = PAGE_BYTES / sizeof(event_word_t);
inline constexpr unsigned int MAX_EVENT_ARRAY_PAGES = EVTCHN_FIFO_NR_CHANNELS / WORDS_PER_PAGE;
static_assert(WORDS_PER_PAGE == 1024 && MAX_EVENT_ARRAY_PAGES == 128);

inline constexpr event_word_t PENDING = 1u << EVTCHN_FIFO_PENDING;
inline constexpr event_word_t MASKED = 1u << EVTCHN_FIFO_MASKED;
inline constexpr event_word_t LINKED = 1u << EVTCHN_FIFO_LINKED;
inline constexpr event_word_t BUSY = 1u << EVTCHN_FIFO_BUSY;
static_assert(MASKED == 0x40000000u);

constexpr unsigned int page_of(unsigned int port) { return port / WORDS_PER_PAGE; }
constexpr unsigned int index_in_page(unsigned int port) { return port % WORDS_PER_PAGE; }
// Array pages needed for port to be usable.
constexpr unsigned int pages_needed(unsigned int port) { return port / WORDS_PER_PAGE + 1; }

// The locked bit operations work on the naturally aligned 64-bit word that
// holds the event word: bit n of an upper-half event word is bit n + 32.
constexpr unsigned int bit_in_u64(unsigned int port, unsigned int n) { return n + 32 * (port & 1); }
static_assert(bit_in_u64(0, EVTCHN_FIFO_PENDING) == 31 && bit_in_u64(1, EVTCHN_FIFO_PENDING) == 63);

// Taking the head port off its queue: LINKED and LINK cleared, the rest
// kept; the LINK before the swap is the next head.
constexpr event_word_t unlinked(event_word_t w) { return w & ~(LINKED | EVTCHN_FIFO_LINK_MASK); }
constexpr unsigned int link_of(event_word_t w) { return w & EVTCHN_FIFO_LINK_MASK; }

// cas(expected, desired) stores desired when the word holds expected and
// returns the value it found (as a compare-and-exchange instruction does).

// Clears LINKED and LINK; returns the next port of the queue.
template <typename Cas>
unsigned int clear_link(event_word_t value, Cas cas)
{
	for (;;) {
		const event_word_t found = cas(value, unlinked(value));
		if (found == value)
			return link_of(value);
		value = found;
	}
}

// Clears MASKED, only while the hypervisor is not updating the word
// (BUSY clear): the expected value never has BUSY, so a swap against a
// busy word fails and is retried with the value found. Returns the word
// as it was when the swap succeeded.
template <typename Cas>
event_word_t clear_masked(event_word_t value, Cas cas)
{
	event_word_t expected = value & ~BUSY;
	for (;;) {
		const event_word_t found = cas(expected, expected & ~MASKED);
		if (found == expected)
			return expected;
		expected = found & ~BUSY;
	}
}

// The hypervisor's side of linking: makes `next` the link of a word that
// is still linked; false when the word left its queue meanwhile (the
// guest consumed it), in which case the caller starts a new queue.
template <typename Cas>
bool set_link(event_word_t value, unsigned int next, Cas cas)
{
	for (;;) {
		if (!(value & LINKED))
			return false;
		const event_word_t desired = (value & ~EVTCHN_FIFO_LINK_MASK) | (next & EVTCHN_FIFO_LINK_MASK);
		const event_word_t found = cas(value, desired);
		if (found == value)
			return true;
		value = found;
	}
}

// Serves ready queues: exchange_ready() takes the control block's ready
// word (leaving 0); consume(q, ready) takes one event off queue q and
// clears bit q of ready when the queue is empty. After each event the
// highest-priority ready queue (lowest bit) is chosen again.
template <typename ExchangeReady, typename Consume>
void handle_ready(ExchangeReady exchange_ready, Consume consume)
{
	u32 ready = exchange_ready();
	while (ready) {
		const unsigned int q = static_cast<unsigned int>(__builtin_ctz(ready));
		consume(q, ready);
		ready |= exchange_ready();
	}
}

} // namespace evtchn_fifo
