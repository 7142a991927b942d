// The event-channel port interfaces' pure rules: the two-level scan order
// and its resume point, and the FIFO interface's event-word arithmetic,
// queue unlinking, unmasking against a busy word, the hypervisor's linking
// and the priority order of ready queues.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/xen/events/events_2l_rules.h"
#include "../../drivers/xen/events/events_fifo_rules.h"

namespace {

// A two-level state: active ports by word (pending, unmasked, this CPU).
struct TwoLevel {
	u64 words[evtchn_2l::NR_WORDS] = {};
	void set(unsigned int port) { words[port / 64] |= 1ull << (port % 64); }
	u64 selector() const
	{
		u64 sel = 0;
		for (unsigned int w = 0; w < evtchn_2l::NR_WORDS; w++)
			if (words[w])
				sel |= 1ull << w;
		return sel;
	}
	// Serves ports as the kernel does: dispatching clears pending.
	std::vector<unsigned int> scan(evtchn_2l::ResumePoint &resume)
	{
		std::vector<unsigned int> served;
		evtchn_2l::scan(
			selector(), resume, [this](unsigned int w) { return words[w]; },
			[&](unsigned int port) {
				served.push_back(port);
				words[port / 64] &= ~(1ull << (port % 64));
			});
		return served;
	}
};

TEST(xen_events_2l_rules, scan_order_and_resume_point)
{
	struct Case {
		const char *name;
		std::vector<unsigned int> pending;
		evtchn_2l::ResumePoint start;
		std::vector<unsigned int> served;
		evtchn_2l::ResumePoint end;
	};
	const Case cases[] = {
		{"lowest first from the start", {5, 3, 200}, {0, 0}, {3, 5, 200}, {3, 9}},
		{"resume past bit 4 serves 70 before 3", {3, 70}, {0, 4}, {70, 3}, {0, 4}},
		{"start word scanned twice", {1, 10, 65}, {0, 5}, {10, 65, 1}, {0, 2}},
		{"bit 63 moves to the next word", {63}, {0, 0}, {63}, {1, 0}},
		{"last word wraps to word 0", {4095}, {0, 0}, {4095}, {0, 0}},
		{"resume in a later word wraps round", {2, 4000}, {62, 0}, {4000, 2}, {0, 3}},
		{"nothing pending leaves the point", {}, {7, 9}, {}, {7, 9}},
	};
	for (const Case &c : cases) {
		TwoLevel state;
		for (unsigned int p : c.pending)
			state.set(p);
		evtchn_2l::ResumePoint resume = c.start;
		EXPECT_EQ(state.scan(resume), c.served) << c.name;
		EXPECT_EQ(resume.word_idx, c.end.word_idx) << c.name;
		EXPECT_EQ(resume.bit_idx, c.end.bit_idx) << c.name;
	}
}

TEST(xen_events_2l_rules, busy_low_port_does_not_starve_higher_ones)
{
	// Port 1 becomes pending again after every upcall; port 100 is served
	// on the second one at the latest.
	TwoLevel state;
	evtchn_2l::ResumePoint resume{0, 0};
	state.set(1);
	EXPECT_EQ(state.scan(resume), std::vector<unsigned int>({1}));
	state.set(1);
	state.set(100);
	EXPECT_EQ(state.scan(resume), std::vector<unsigned int>({100, 1}));
}

TEST(xen_events_2l_rules, masked_port_in_selected_word_is_not_served)
{
	evtchn_2l::ResumePoint resume{0, 0};
	std::vector<unsigned int> served;
	// The selector names word 0 but no port in it is active.
	evtchn_2l::scan(
		1, resume, [](unsigned int) { return u64{0}; }, [&](unsigned int port) { served.push_back(port); });
	EXPECT_TRUE(served.empty());
	EXPECT_EQ(resume.word_idx, 0u);
	EXPECT_EQ(resume.bit_idx, 0u);
}

TEST(xen_events_fifo_rules, array_arithmetic)
{
	EXPECT_EQ(evtchn_fifo::page_of(1023), 0u);
	EXPECT_EQ(evtchn_fifo::page_of(1024), 1u);
	EXPECT_EQ(evtchn_fifo::index_in_page(1025), 1u);
	EXPECT_EQ(evtchn_fifo::pages_needed(0), 1u);
	EXPECT_EQ(evtchn_fifo::pages_needed(1024), 2u);
	EXPECT_EQ(evtchn_fifo::pages_needed(131071), 128u);
	EXPECT_GT(evtchn_fifo::pages_needed(131072), evtchn_fifo::MAX_EVENT_ARRAY_PAGES);
	EXPECT_EQ(evtchn_fifo::bit_in_u64(6, EVTCHN_FIFO_MASKED), 30u);
	EXPECT_EQ(evtchn_fifo::bit_in_u64(7, EVTCHN_FIFO_MASKED), 62u);
}

// A word and a compare-and-exchange on it, with a hook run before each
// swap (the hypervisor changing the word meanwhile).
struct Word {
	event_word_t value;
	std::vector<event_word_t> interference; // stored before successive swaps
	unsigned int swaps = 0;
	event_word_t cas(event_word_t expected, event_word_t desired)
	{
		if (swaps < interference.size())
			value = interference[swaps];
		swaps++;
		const event_word_t found = value;
		if (found == expected)
			value = desired;
		return found;
	}
};

TEST(xen_events_fifo_rules, clear_link_returns_next_and_keeps_other_bits)
{
	using namespace evtchn_fifo;
	Word w{PENDING | LINKED | 77};
	EXPECT_EQ(clear_link(w.value, [&](event_word_t e, event_word_t d) { return w.cas(e, d); }), 77u);
	EXPECT_EQ(w.value, PENDING);

	// The hypervisor links a next port between the read and the swap: the
	// retry sees it.
	Word raced{LINKED, {LINKED | 9}};
	EXPECT_EQ(clear_link(raced.value, [&](event_word_t e, event_word_t d) { return raced.cas(e, d); }), 9u);
	EXPECT_EQ(raced.value, 0u);
	EXPECT_EQ(raced.swaps, 2u);
}

TEST(xen_events_fifo_rules, clear_masked_waits_for_busy_to_clear)
{
	using namespace evtchn_fifo;
	// Busy on the first two tries, then free.
	Word w{MASKED | BUSY | PENDING, {MASKED | BUSY | PENDING, MASKED | BUSY | PENDING, MASKED | PENDING}};
	const event_word_t before = clear_masked(w.value, [&](event_word_t e, event_word_t d) { return w.cas(e, d); });
	EXPECT_EQ(w.value, PENDING);
	EXPECT_EQ(before & BUSY, 0u);
	EXPECT_EQ(w.swaps, 3u);
}

TEST(xen_events_fifo_rules, set_link_fails_once_the_word_left_its_queue)
{
	using namespace evtchn_fifo;
	Word linked{LINKED | PENDING};
	EXPECT_TRUE(set_link(linked.value, 42, [&](event_word_t e, event_word_t d) { return linked.cas(e, d); }));
	EXPECT_EQ(linked.value, LINKED | PENDING | 42);

	Word consumed{LINKED, {0}};
	EXPECT_FALSE(set_link(consumed.value, 42, [&](event_word_t e, event_word_t d) { return consumed.cas(e, d); }));
	EXPECT_EQ(consumed.value, 0u);
}

TEST(xen_events_fifo_rules, higher_priority_queue_served_between_lower_events)
{
	// Queue 7 holds three events; after the first, queue 0 becomes ready
	// and is served before the rest of queue 7.
	std::vector<unsigned int> queue7 = {3, 4, 5}, queue0;
	std::vector<u32> readies = {1u << 7, 1u << 0};
	std::size_t next_ready = 0;
	std::vector<std::pair<unsigned int, unsigned int>> served;
	evtchn_fifo::handle_ready(
		[&]() -> u32 { return next_ready < readies.size() ? readies[next_ready++] : 0; },
		[&](unsigned int q, u32 &ready) {
			if (q == 0 && queue0.empty())
				queue0.push_back(9);
			std::vector<unsigned int> &queue = q == 7 ? queue7 : queue0;
			served.emplace_back(q, queue.front());
			queue.erase(queue.begin());
			if (queue.empty())
				ready &= ~(1u << q);
		});
	const std::vector<std::pair<unsigned int, unsigned int>> expected = {{7, 3}, {0, 9}, {7, 4}, {7, 5}};
	EXPECT_EQ(served, expected);
}

} // namespace
