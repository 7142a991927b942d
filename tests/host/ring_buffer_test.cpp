// The tracing ring buffer over a simulated ring of pages on one pretend
// processor: event lengths and time extensions as they land in the pages,
// padding at page ends, nested reservations from a pretended interrupt,
// discard, overwrite and refusal when full, whole-page reads, iterators,
// resizing, reset and swap. Every case also checks that the buffer found
// no inconsistency of its own (no kernel warning).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kapi.h"
#include "trace_kernel.h"

// ---- Stand-ins for the services the ring buffer uses -------------------------

struct work_struct;
struct completion;
struct notifier_block;
struct irq_work;
struct mutex;

namespace {
struct cpumask online_mask = {{1}};
int warnings;
int irq_works_queued;
u64 fake_now;
u64 fake_clock() { return fake_now; }
} // namespace

const struct cpumask *const cpu_online_mask = &online_mask;
const struct cpumask *const cpu_possible_mask = &online_mask;

extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int nr_cpu_ids = 1;

void warn_slowpath_null(const char *file, int line)
{
	warnings++;
	std::fprintf(stderr, "ring buffer warning at %s:%d\n", file, line);
}
void warn_slowpath_fmt(const char *file, int line, const char *, ...) { warn_slowpath_null(file, line); }

u64 trace_clock_local(void) { return fake_now; }
u64 trace_clock(void) { return fake_now; }
u64 trace_clock_global(void) { return fake_now; }
u64 trace_clock_counter(void) { return ++fake_now; }
u64 trace_clock_jiffies(void) { return fake_now; }
u64 trace_clock_x86_tsc(void) { return fake_now; }
// One pretend processor: a per-CPU area is one object.
void *__alloc_percpu(size_t size, size_t align)
{
	void *p = std::aligned_alloc(align, (size + align - 1) / align * align);
	if (p)
		std::memset(p, 0, size);
	return p;
}
void free_percpu(void *p) { std::free(p); }
int sched_clock_stable(void) { return 1; }
int cpu_to_node(int) { return 0; }
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
int __register_cpu_notifier(struct notifier_block *) { return 0; }
void __unregister_cpu_notifier(struct notifier_block *) {}
void __mutex_init(struct mutex *, const char *, void *) {}
// No file tree here: a tracer change has no option files to replace.
void update_tracer_options(struct trace_array *, struct tracer *) {}
// No scheduler probes here.
void tracing_sched_switch_assign_trace(struct trace_array *) {}
// No events here: the record-cmd option has no enabled events to follow.
void trace_event_enable_cmd_record(bool) {}
// No trace_printk here: no scratch buffers, no print formats.
void trace_printk_control(bool) {}
void trace_printk_init_buffers(void) {}
// No function tracer here: no callback set, no filter-file commands.
void ftrace_init_global_array_ops(struct trace_array *) {}
struct ftrace_func_command ftrace_snapshot_cmd;
int register_ftrace_command(struct ftrace_func_command *) { return 0; }
// No panic or oops here: no dumps to register.
void register_trace_dump_notifiers(void) {}
const char *__start___trace_bprintk_fmt[1];
const char *__stop___trace_bprintk_fmt[1];

bool irq_work_queue(struct irq_work *)
{
	irq_works_queued++;
	return true;
}
void irq_work_sync(struct irq_work *) {}

// Work queued on the one processor runs at once.
struct host_work {
	unsigned long data;
	void *entry[2];
	void (*func)(struct work_struct *);
};
bool queue_work_on(int, void *, struct work_struct *work)
{
	reinterpret_cast<host_work *>(work)->func(work);
	return true;
}
struct host_completion {
	unsigned int done;
};
void complete(struct completion *x) { reinterpret_cast<host_completion *>(x)->done++; }
void wait_for_completion(struct completion *x)
{
	auto *c = reinterpret_cast<host_completion *>(x);
	ASSERT_GT(c->done, 0U);
	c->done--;
}

void *alloc_pages_exact_nid(int, size_t size, unsigned flags)
{
	void *p = std::aligned_alloc(4096, size);
	if (p && (flags & 0x8000))
		std::memset(p, 0, size);
	return p;
}
void free_pages_exact(void *virt, size_t) { std::free(virt); }
}

namespace {

constexpr size_t PAGE_SIZE = 4096;

// ---- A view of the page and event format, as user space reads it -------------

struct raw_page {
	u64 time_stamp;
	long commit;
	unsigned char data[BUF_PAGE_SIZE];
};
static_assert(sizeof(raw_page) == 4096);

u32 word_at(const raw_page *p, unsigned offset)
{
	u32 w;
	std::memcpy(&w, p->data + offset, 4);
	return w;
}
unsigned type_len_at(const raw_page *p, unsigned offset) { return word_at(p, offset) & 31; }
unsigned delta_at(const raw_page *p, unsigned offset) { return word_at(p, offset) >> 5; }

void enter_hardirq() { __preempt_count += HARDIRQ_OFFSET; }
void leave_hardirq() { __preempt_count -= HARDIRQ_OFFSET; }

class RingBuffer : public ::testing::Test {
protected:
	void SetUp() override
	{
		warnings = 0;
		fake_now = 1000;
		__preempt_count = 0;
		ring_buffer_flags = RB_BUFFERS_ON;
	}
	void TearDown() override
	{
		for (struct ring_buffer *b : buffers)
			ring_buffer_free(b);
		for (void *p : read_pages)
			ring_buffer_free_read_page(nullptr, p);
		EXPECT_EQ(warnings, 0);
		EXPECT_EQ(__preempt_count, 0);
	}

	struct ring_buffer *make(unsigned pages, unsigned flags = RB_FL_OVERWRITE)
	{
		struct ring_buffer *b = ring_buffer_alloc(pages * BUF_PAGE_SIZE, flags);
		EXPECT_NE(b, nullptr);
		ring_buffer_set_clock(b, fake_clock);
		buffers.push_back(b);
		return b;
	}

	// Writes one event whose payload starts with `tag`.
	static int write(struct ring_buffer *b, u32 tag, unsigned length = 8)
	{
		std::vector<unsigned char> data(length > 4 ? length : 4);
		std::memcpy(data.data(), &tag, 4);
		return ring_buffer_write(b, length, data.data());
	}

	static u32 tag_of(struct ring_buffer_event *e)
	{
		u32 tag;
		std::memcpy(&tag, ring_buffer_event_data(e), 4);
		return tag;
	}

	// Every tag consumed in order, with its time stamps.
	static std::vector<u32> consume_all(struct ring_buffer *b, std::vector<u64> *times = nullptr,
					    std::vector<unsigned long> *lost = nullptr)
	{
		std::vector<u32> tags;
		u64 ts;
		unsigned long l;
		while (struct ring_buffer_event *e = ring_buffer_consume(b, 0, &ts, &l)) {
			tags.push_back(tag_of(e));
			if (times)
				times->push_back(ts);
			if (lost)
				lost->push_back(l);
		}
		return tags;
	}

	raw_page *page()
	{
		void *p = ring_buffer_alloc_read_page(nullptr, 0);
		read_pages.push_back(p);
		return static_cast<raw_page *>(p);
	}

	// Takes the oldest page whole (the writer must have left it).
	raw_page *take_page(struct ring_buffer *b, int full = 1)
	{
		void *p = page();
		void *orig = p;
		if (ring_buffer_read_page(b, &p, PAGE_SIZE, 0, full) != 0)
			return nullptr;
		// The caller's page went into the ring; the handed one is ours.
		for (void *&kept : read_pages) {
			if (kept == orig)
				kept = p;
		}
		return static_cast<raw_page *>(p);
	}

	std::vector<struct ring_buffer *> buffers;
	std::vector<void *> read_pages;
};

// ---- Event format ----------------------------------------------------------------

TEST(RingBufferFormat, EventLengthArithmetic)
{
	struct Case {
		unsigned payload, total;
	};
	const Case cases[] = {{0, 8},	  {1, 8},     {4, 8},	  {5, 12},    {8, 12},	  {108, 112}, {109, 116},
			      {112, 116}, {113, 124}, {116, 124}, {117, 128}, {4068, 4076}, {4072, 4080}};
	for (const Case &c : cases)
		EXPECT_EQ(rb_calculate_event_length(c.payload), c.total) << "payload " << c.payload;
}

TEST_F(RingBuffer, EventHeadersAsWritten)
{
	struct Case {
		unsigned payload, type_len, array0, room;
	};
	// Short form up to 112 bytes, the long form with its length word beyond.
	const Case cases[] = {{0, 1, 0, 4}, {4, 1, 0, 4}, {5, 2, 0, 8}, {112, 28, 0, 112}, {113, 0, 120, 116}};
	struct ring_buffer *b = make(4);
	for (const Case &c : cases) {
		struct ring_buffer_event *e = ring_buffer_lock_reserve(b, c.payload);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->type_len, c.type_len) << c.payload;
		if (!c.type_len) {
			EXPECT_EQ(e->array[0], c.array0);
		}
		EXPECT_EQ(ring_buffer_event_length(e), c.room) << c.payload;
		ring_buffer_unlock_commit(b, e);
	}
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 5UL);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 8UL + 8 + 12 + 116 + 124);
}

TEST_F(RingBuffer, LargestPayloadAcceptedOneMoreRefused)
{
	struct ring_buffer *b = make(4);
	struct ring_buffer_event *e = ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE);
	ASSERT_NE(e, nullptr);
	ring_buffer_unlock_commit(b, e);
	EXPECT_EQ(ring_buffer_lock_reserve(b, BUF_MAX_DATA_SIZE + 1), nullptr);
	std::vector<unsigned char> big(BUF_MAX_DATA_SIZE + 1);
	EXPECT_EQ(ring_buffer_write(b, big.size(), big.data()), -EBUSY);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 1UL);
}

TEST_F(RingBuffer, LargestPayloadAfterLongIdleStillFits)
{
	// A whole-page event needs no extension: it starts a page.
	struct ring_buffer *b = make(4);
	ASSERT_EQ(write(b, 1), 0);
	fake_now += 1ULL << 30;
	std::vector<unsigned char> big(BUF_MAX_DATA_SIZE);
	EXPECT_EQ(ring_buffer_write(b, big.size(), big.data()), 0);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 2UL);
}

TEST_F(RingBuffer, TimesAndFirstEventOfPage)
{
	struct ring_buffer *b = make(4);
	const u64 when[] = {1000, 1007, 1500, 1500, 9000};
	for (u32 i = 0; i < 5; i++) {
		fake_now = when[i];
		ASSERT_EQ(write(b, i), 0);
	}
	raw_page *p = take_page(b, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->time_stamp, 1000U);
	EXPECT_EQ(p->commit, 5 * 12);
	const unsigned deltas[] = {0, 7, 493, 0, 7500};
	for (unsigned i = 0; i < 5; i++) {
		EXPECT_EQ(type_len_at(p, i * 12), 2U);
		EXPECT_EQ(delta_at(p, i * 12), deltas[i]);
	}
}

TEST_F(RingBuffer, TimeExtensionBeforeALateEvent)
{
	struct ring_buffer *b = make(4);
	const u64 start = 5000;
	fake_now = start;
	ASSERT_EQ(write(b, 1), 0);
	const u64 gap = (1ULL << 27) + 3 + (5ULL << 27);
	fake_now = start + gap;
	ASSERT_EQ(write(b, 2), 0);
	// The extension costs 8 bytes.
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 12UL + 8 + 12);
	std::vector<u64> times;
	EXPECT_EQ(consume_all(b, &times), (std::vector<u32>{1, 2}));
	EXPECT_EQ(times, (std::vector<u64>{start, start + gap}));
}

TEST_F(RingBuffer, TimeExtensionOnAFreshPageIsBlank)
{
	struct ring_buffer *b = make(4);
	fake_now = 3ULL << 40;
	ASSERT_EQ(write(b, 7), 0);
	raw_page *p = take_page(b, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->time_stamp, 3ULL << 40);
	EXPECT_EQ(type_len_at(p, 0), static_cast<unsigned>(RINGBUF_TYPE_TIME_EXTEND));
	EXPECT_EQ(delta_at(p, 0), 0U);
	EXPECT_EQ(word_at(p, 4), 0U);
	EXPECT_EQ(type_len_at(p, 8), 2U);
	EXPECT_EQ(delta_at(p, 8), 0U);
}

TEST_F(RingBuffer, PaddingCoversTheEndOfAPage)
{
	struct ring_buffer *b = make(4);
	// 35 events of 116 bytes leave 20 bytes: a padding event with a
	// length, and the 36th event starts the next page.
	for (u32 i = 0; i < 36; i++)
		ASSERT_EQ(write(b, i, 112), 0);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 35UL * 116 + 20 + 116);
	raw_page *p = take_page(b);
	ASSERT_NE(p, nullptr);
	// The whole page is handed over with the padding cut off.
	EXPECT_EQ(p->commit, 35 * 116);
	EXPECT_EQ(consume_all(b).front(), 35U);
}

TEST_F(RingBuffer, NullPaddingWhenLessThanEightBytesRemain)
{
	struct ring_buffer *b = make(4);
	ASSERT_EQ(write(b, 0, 4), 0); // 8 bytes
	for (u32 i = 1; i <= 339; i++)
		ASSERT_EQ(write(b, i, 8), 0); // 12 bytes each: 4076 in all
	ASSERT_EQ(write(b, 340, 8), 0);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 4080UL + 12);
	raw_page *p = take_page(b);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->commit, 4076);
	std::vector<u32> tags = consume_all(b);
	ASSERT_EQ(tags.size(), 1U);
	EXPECT_EQ(tags[0], 340U);
}

// ---- Nesting, recursion and discard -------------------------------------------------

TEST_F(RingBuffer, InterruptWriterInsideAnOpenReservation)
{
	struct ring_buffer *b = make(4);
	fake_now = 2000;
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 8);
	ASSERT_NE(outer, nullptr);
	std::memcpy(ring_buffer_event_data(outer), "OUT", 4);

	enter_hardirq();
	fake_now = 2100;
	struct ring_buffer_event *inner = ring_buffer_lock_reserve(b, 8);
	ASSERT_NE(inner, nullptr);
	std::memcpy(ring_buffer_event_data(inner), "IRQ", 4);
	EXPECT_EQ(inner->time_delta, 0U);
	ring_buffer_unlock_commit(b, inner);
	leave_hardirq();

	// Nothing is visible until the interrupted reservation commits.
	EXPECT_EQ(ring_buffer_peek(b, 0, nullptr, nullptr), nullptr);
	EXPECT_TRUE(ring_buffer_empty(b));
	ring_buffer_unlock_commit(b, outer);

	std::vector<u64> times;
	std::vector<u32> tags = consume_all(b, &times);
	ASSERT_EQ(tags.size(), 2U);
	EXPECT_EQ(std::memcmp(&tags[0], "OUT", 4), 0);
	EXPECT_EQ(std::memcmp(&tags[1], "IRQ", 4), 0);
	// The nested event carries the time of the one it interrupted.
	EXPECT_EQ(times[0], 2000U);
	EXPECT_EQ(times[1], 2000U);
}

TEST_F(RingBuffer, RecursionAtTheSameLevelIsRefused)
{
	struct ring_buffer *b = make(4);
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 8);
	ASSERT_NE(outer, nullptr);
	EXPECT_EQ(ring_buffer_lock_reserve(b, 8), nullptr);
	ring_buffer_discard_commit(b, outer);
	// The guard is released: a new reservation works.
	struct ring_buffer_event *again = ring_buffer_lock_reserve(b, 8);
	ASSERT_NE(again, nullptr);
	ring_buffer_unlock_commit(b, again);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 1UL);
}

TEST_F(RingBuffer, DiscardingTheLatestGivesItsSpaceBack)
{
	struct ring_buffer *b = make(4);
	ASSERT_EQ(write(b, 1), 0);
	struct ring_buffer_event *e = ring_buffer_lock_reserve(b, 40);
	ASSERT_NE(e, nullptr);
	ring_buffer_discard_commit(b, e);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 12UL);
	struct ring_buffer_event *next = ring_buffer_lock_reserve(b, 8);
	EXPECT_EQ(next, e);
	ring_buffer_unlock_commit(b, next);
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 2UL);
}

TEST_F(RingBuffer, DiscardingAnOlderReservationLeavesPaddingReadersSkip)
{
	struct ring_buffer *b = make(4);
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, 8);
	ASSERT_NE(outer, nullptr);
	enter_hardirq();
	ASSERT_EQ(write(b, 22), 0);
	leave_hardirq();
	ring_buffer_discard_commit(b, outer);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 24UL);
	EXPECT_EQ(consume_all(b), (std::vector<u32>{22}));
	EXPECT_EQ(ring_buffer_entries_cpu(b, 0), 0UL);
}

// ---- Full buffers ---------------------------------------------------------------------

TEST_F(RingBuffer, OverwriteKeepsTheNewestAndCountsTheLost)
{
	struct ring_buffer *b = make(3);
	// 340 events of 12 bytes fill a page exactly.
	const u32 total = 340 * 6;
	for (u32 i = 0; i < total; i++)
		ASSERT_EQ(write(b, i), 0);
	const unsigned long overrun = ring_buffer_overrun_cpu(b, 0);
	EXPECT_GT(overrun, 0UL);
	EXPECT_EQ(overrun % 340, 0UL);
	EXPECT_EQ(ring_buffer_dropped_events_cpu(b, 0), 0UL);
	std::vector<unsigned long> lost;
	std::vector<u32> tags = consume_all(b, nullptr, &lost);
	ASSERT_FALSE(tags.empty());
	EXPECT_EQ(tags.back(), total - 1);
	EXPECT_EQ(tags.front(), overrun);
	for (size_t i = 1; i < tags.size(); i++)
		ASSERT_EQ(tags[i], tags[i - 1] + 1);
	// The loss is reported once, with the first event after the gap.
	EXPECT_EQ(lost.front(), overrun);
	for (size_t i = 1; i < lost.size(); i++)
		ASSERT_EQ(lost[i], 0UL);
	EXPECT_EQ(tags.size() + overrun, total);
}

TEST_F(RingBuffer, WithoutOverwriteTheOldestStayAndTheRestAreDropped)
{
	struct ring_buffer *b = make(3, 0);
	u32 accepted = 0;
	u32 refused = 0;
	for (u32 i = 0; i < 340 * 6; i++) {
		if (write(b, i) == 0)
			accepted++;
		else
			refused++;
	}
	EXPECT_GT(refused, 0U);
	EXPECT_EQ(ring_buffer_dropped_events_cpu(b, 0), refused);
	EXPECT_EQ(ring_buffer_overrun_cpu(b, 0), 0UL);
	std::vector<u32> tags = consume_all(b);
	ASSERT_EQ(tags.size(), accepted);
	EXPECT_EQ(tags.front(), 0U);
	EXPECT_EQ(tags.back(), accepted - 1);
}

// ---- Consuming reads ------------------------------------------------------------------

TEST_F(RingBuffer, ReaderAtTheEndSeesTheNextEventWithItsTime)
{
	struct ring_buffer *b = make(4);
	fake_now = 100;
	ASSERT_EQ(write(b, 1), 0);
	EXPECT_EQ(consume_all(b), (std::vector<u32>{1}));
	EXPECT_EQ(ring_buffer_consume(b, 0, nullptr, nullptr), nullptr);
	fake_now = 250;
	ASSERT_EQ(write(b, 2), 0);
	u64 ts = 0;
	struct ring_buffer_event *e = ring_buffer_peek(b, 0, &ts, nullptr);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ts, 250U);
	EXPECT_EQ(consume_all(b), (std::vector<u32>{2}));
	EXPECT_EQ(ring_buffer_read_events_cpu(b, 0), 2UL);
}

TEST_F(RingBuffer, WholePageReadsSwapOrCopy)
{
	struct ring_buffer *b = make(4);
	for (u32 i = 0; i < 340 + 3; i++)
		ASSERT_EQ(write(b, i), 0);
	// The writer left the first page: it is handed over whole.
	raw_page *p = take_page(b);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->commit, 4080);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 3UL * 12);
	// The second page is still being written: whole pages only is
	// refused, a copy is allowed.
	EXPECT_EQ(take_page(b, 1), nullptr);
	raw_page *copy = page();
	void *cp = copy;
	ASSERT_EQ(ring_buffer_read_page(b, &cp, PAGE_SIZE, 0, 0), 0);
	EXPECT_EQ(cp, static_cast<void *>(copy));
	EXPECT_EQ(copy->commit, 36);
	EXPECT_EQ(std::memcmp(copy->data + 36, std::vector<unsigned char>(BUF_PAGE_SIZE - 36).data(),
			      BUF_PAGE_SIZE - 36),
		  0);
	// A length smaller than one event is refused.
	write(b, 9);
	void *small = page();
	EXPECT_EQ(ring_buffer_read_page(b, &small, BUF_PAGE_HDR_SIZE + 4, 0, 0), -1);
	EXPECT_EQ(ring_buffer_read_page(b, &small, BUF_PAGE_HDR_SIZE, 0, 0), -1);
	EXPECT_EQ(ring_buffer_read_page(b, &small, PAGE_SIZE, 1, 0), -1);
}

TEST_F(RingBuffer, PageAfterLostEventsCarriesTheCount)
{
	struct ring_buffer *b = make(3);
	for (u32 i = 0; i < 340 * 5; i++)
		ASSERT_EQ(write(b, i), 0);
	const unsigned long overrun = ring_buffer_overrun_cpu(b, 0);
	ASSERT_GT(overrun, 0UL);
	raw_page *p = take_page(b);
	ASSERT_NE(p, nullptr);
	// A full page has no room for the count: only bit 31.
	EXPECT_EQ(static_cast<unsigned long>(p->commit) & 0xfffff, 4080UL);
	EXPECT_NE(static_cast<unsigned long>(p->commit) & RB_MISSED_EVENTS, 0UL);
	EXPECT_EQ(static_cast<unsigned long>(p->commit) & RB_MISSED_STORED, 0UL);
	EXPECT_LT(p->commit, 0); // bits 31 to 63 read as one
	raw_page *next = take_page(b);
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->commit, 4080);

	// With room after the data, the count follows it.
	struct ring_buffer *c = make(3);
	for (u32 i = 0; i < 340 * 5; i++)
		ASSERT_EQ(write(c, i), 0);
	const unsigned long lost = ring_buffer_overrun_cpu(c, 0);
	ASSERT_GT(lost, 0UL);
	raw_page *copy = page();
	void *cp = copy;
	ASSERT_EQ(ring_buffer_read_page(c, &cp, BUF_PAGE_HDR_SIZE + 100, 0, 0), 0);
	const unsigned long commit = static_cast<unsigned long>(copy->commit);
	EXPECT_EQ(commit & 0xfffff, 96UL); // the data length; the count follows it
	EXPECT_NE(commit & RB_MISSED_STORED, 0UL);
	EXPECT_NE(commit & RB_MISSED_EVENTS, 0UL);
	unsigned long stored;
	std::memcpy(&stored, copy->data + 96, sizeof(stored));
	EXPECT_EQ(stored, lost);
	// Reported once.
	ASSERT_EQ(ring_buffer_read_page(c, &cp, BUF_PAGE_HDR_SIZE + 100, 0, 0), 0);
	EXPECT_EQ(copy->commit, 96);
}

// ---- Iterators ------------------------------------------------------------------------

TEST_F(RingBuffer, IteratorStopsRecordingAndFollowsConsumingReads)
{
	struct ring_buffer *b = make(4);
	for (u32 i = 0; i < 400; i++)
		ASSERT_EQ(write(b, i), 0);
	struct ring_buffer_iter *it = ring_buffer_read_prepare(b, 0);
	ASSERT_NE(it, nullptr);
	ring_buffer_read_prepare_sync();
	ring_buffer_read_start(it);
	EXPECT_EQ(write(b, 999), -EBUSY);
	EXPECT_EQ(ring_buffer_resize(b, 10 * BUF_PAGE_SIZE, RING_BUFFER_ALL_CPUS), -EBUSY);

	u64 ts;
	for (u32 i = 0; i < 10; i++) {
		struct ring_buffer_event *e = ring_buffer_read(it, &ts);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(tag_of(e), i);
	}
	// A consuming read in between: the iterator goes on from the
	// reader's position.
	for (u32 i = 0; i < 50; i++)
		ASSERT_NE(ring_buffer_consume(b, 0, nullptr, nullptr), nullptr);
	struct ring_buffer_event *e = ring_buffer_iter_peek(it, &ts);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(tag_of(e), 50U);
	u32 expect = 50;
	while ((e = ring_buffer_read(it, &ts)))
		ASSERT_EQ(tag_of(e), expect++);
	EXPECT_EQ(expect, 400U);
	EXPECT_TRUE(ring_buffer_iter_empty(it));
	ring_buffer_read_finish(it);
	EXPECT_EQ(write(b, 400), 0);
}

// ---- Resize, reset, swap ----------------------------------------------------------------

TEST_F(RingBuffer, ResizeRoundsToPagesAndKeepsOrDropsData)
{
	struct ring_buffer *b = make(4);
	EXPECT_EQ(ring_buffer_resize(b, 1, RING_BUFFER_ALL_CPUS), static_cast<int>(2 * BUF_PAGE_SIZE));
	EXPECT_EQ(ring_buffer_size(b, 0), 2UL * BUF_PAGE_SIZE);
	for (u32 i = 0; i < 100; i++)
		ASSERT_EQ(write(b, i), 0);
	// Growing keeps everything recorded.
	EXPECT_EQ(ring_buffer_resize(b, 6 * BUF_PAGE_SIZE, 0), static_cast<int>(6 * BUF_PAGE_SIZE));
	EXPECT_EQ(ring_buffer_size(b, 0), 6UL * BUF_PAGE_SIZE);
	for (u32 i = 100; i < 340 * 5; i++)
		ASSERT_EQ(write(b, i), 0);
	EXPECT_EQ(ring_buffer_overrun_cpu(b, 0), 0UL);
	// Shrinking drops the oldest pages and counts their events.
	EXPECT_EQ(ring_buffer_resize(b, 3 * BUF_PAGE_SIZE, RING_BUFFER_ALL_CPUS), static_cast<int>(3 * BUF_PAGE_SIZE));
	const unsigned long overrun = ring_buffer_overrun_cpu(b, 0);
	EXPECT_GT(overrun, 0UL);
	std::vector<u32> tags = consume_all(b);
	ASSERT_FALSE(tags.empty());
	EXPECT_EQ(tags.back(), 340U * 5 - 1);
	for (size_t i = 1; i < tags.size(); i++)
		ASSERT_EQ(tags[i], tags[i - 1] + 1);
	// The ring still works at its new size.
	for (u32 i = 0; i < 340 * 4; i++)
		ASSERT_EQ(write(b, i), 0);
	EXPECT_EQ(consume_all(b).back(), 340U * 4 - 1);
}

TEST_F(RingBuffer, ResetEmptiesAndRestarts)
{
	struct ring_buffer *b = make(3);
	for (u32 i = 0; i < 800; i++)
		ASSERT_EQ(write(b, i), 0);
	ring_buffer_reset(b);
	EXPECT_TRUE(ring_buffer_empty(b));
	EXPECT_EQ(ring_buffer_entries(b), 0UL);
	EXPECT_EQ(ring_buffer_overruns(b), 0UL);
	EXPECT_EQ(ring_buffer_bytes_cpu(b, 0), 0UL);
	for (u32 i = 0; i < 5; i++)
		ASSERT_EQ(write(b, i), 0);
	EXPECT_EQ(consume_all(b), (std::vector<u32>{0, 1, 2, 3, 4}));
}

TEST_F(RingBuffer, SwapExchangesOneCpusData)
{
	struct ring_buffer *a = make(3);
	struct ring_buffer *b = make(3);
	struct ring_buffer *other_size = make(4);
	ASSERT_EQ(write(a, 1), 0);
	ASSERT_EQ(write(b, 2), 0);
	EXPECT_EQ(ring_buffer_swap_cpu(a, other_size, 0), -EINVAL);
	EXPECT_EQ(ring_buffer_swap_cpu(a, b, 1), -EINVAL);

	struct ring_buffer_event *open = ring_buffer_lock_reserve(a, 8);
	ASSERT_NE(open, nullptr);
	EXPECT_EQ(ring_buffer_swap_cpu(a, b, 0), -EBUSY);
	ring_buffer_discard_commit(a, open);

	ring_buffer_record_off(b);
	EXPECT_EQ(ring_buffer_swap_cpu(a, b, 0), -EAGAIN);
	ring_buffer_record_on(b);

	EXPECT_EQ(ring_buffer_swap_cpu(a, b, 0), 0);
	EXPECT_EQ(consume_all(a), (std::vector<u32>{2}));
	EXPECT_EQ(consume_all(b), (std::vector<u32>{1}));
	ASSERT_EQ(write(a, 3), 0);
	EXPECT_EQ(consume_all(a), (std::vector<u32>{3}));
}

// ---- Switches -------------------------------------------------------------------------

TEST_F(RingBuffer, RecordingSwitches)
{
	struct ring_buffer *b = make(3);
	ring_buffer_record_disable(b);
	ring_buffer_record_off(b);
	EXPECT_FALSE(ring_buffer_record_is_on(b));
	ring_buffer_record_enable(b);
	EXPECT_FALSE(ring_buffer_record_is_on(b));
	EXPECT_EQ(write(b, 1), -EBUSY);
	ring_buffer_record_on(b);
	EXPECT_TRUE(ring_buffer_record_is_on(b));
	ring_buffer_record_disable_cpu(b, 0);
	EXPECT_EQ(ring_buffer_lock_reserve(b, 8), nullptr);
	ring_buffer_record_enable_cpu(b, 0);
	EXPECT_EQ(write(b, 2), 0);

	tracing_off_permanent();
	EXPECT_EQ(write(b, 3), -EBUSY);
	EXPECT_EQ(ring_buffer_lock_reserve(b, 8), nullptr);
	EXPECT_EQ(consume_all(b), (std::vector<u32>{2}));
}

TEST_F(RingBuffer, HeaderDescriptions)
{
	static struct trace_seq s;
	trace_seq_init(&s);
	ring_buffer_print_page_header(&s);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(s.buffer), s.len),
		  "\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
		  "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
		  "\tfield: int overwrite;\toffset:8;\tsize:1;\tsigned:1;\n"
		  "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:1;\n");
	trace_seq_init(&s);
	ring_buffer_print_entry_header(&s);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(s.buffer), s.len),
		  "# compressed entry header\n"
		  "\ttype_len    :    5 bits\n"
		  "\ttime_delta  :   27 bits\n"
		  "\tarray       :   32 bits\n"
		  "\n"
		  "\tpadding     : type == 29\n"
		  "\ttime_extend : type == 30\n"
		  "\tdata max type_len  == 28\n");
}

} // namespace
