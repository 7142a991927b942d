// The tracing ring buffer on the running kernel: a real interrupt writing
// inside an open reservation, a consumer racing a writer on another
// processor, resizing under a busy writer, and an iterator that stops
// recording on its processor only.
#include <varno/err.h>
#include <varno/hardirq.h>
#include <varno/irq_work.h>
#include <varno/ktest.h>
#include <varno/ktest_kthread.h>
#include <varno/kthread.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/string.h>

namespace {

// Frees the test's buffer on every way out.
class TestBuffer {
public:
	TestBuffer(unsigned pages, unsigned flags) : buffer_(ring_buffer_alloc(pages * BUF_PAGE_SIZE, flags)) {}
	~TestBuffer()
	{
		if (buffer_)
			ring_buffer_free(buffer_);
	}
	TestBuffer(const TestBuffer &) = delete;
	TestBuffer &operator=(const TestBuffer &) = delete;
	struct ring_buffer *get() const { return buffer_; }

private:
	struct ring_buffer *buffer_;
};

u64 event_word(struct ring_buffer_event *e)
{
	u64 v;
	memcpy(&v, ring_buffer_event_data(e), sizeof(v));
	return v;
}

struct irq_writer {
	struct irq_work work;
	struct ring_buffer *buffer;
	int ret;
	bool in_hardirq;
	int done;
};

void write_from_interrupt(struct irq_work *work)
{
	struct irq_writer *w = container_of(work, struct irq_writer, work);
	u64 tag = 2;
	w->in_hardirq = in_irq();
	w->ret = ring_buffer_write(w->buffer, sizeof(tag), &tag);
	__atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
}

} // namespace

KTEST(ring_buffer, interrupt_writes_inside_an_open_reservation)
{
	TestBuffer tb(4, RB_FL_OVERWRITE);
	struct ring_buffer *b = tb.get();
	KT_ASSERT(b);
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int cpu = static_cast<int>(stay.cpu());
	struct irq_writer w = {};
	w.buffer = b;
	init_irq_work(&w.work, write_from_interrupt);

	// The reservation keeps this task on its processor; interrupts stay
	// on, so the queued work interrupts it here.
	struct ring_buffer_event *outer = ring_buffer_lock_reserve(b, sizeof(u64));
	KT_ASSERT(outer);
	const u64 tag = 1;
	memcpy(ring_buffer_event_data(outer), &tag, sizeof(tag));
	KT_EXPECT(irq_work_queue(&w.work));
	while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE))
		cpu_relax();
	// The interrupt's event waits for the one it interrupted.
	KT_EXPECT(ring_buffer_peek(b, cpu, nullptr, nullptr) == nullptr);
	ring_buffer_unlock_commit(b, outer);
	irq_work_sync(&w.work);

	KT_EXPECT(w.in_hardirq);
	KT_EXPECT_EQ(w.ret, 0);
	u64 ts_outer = 0, ts_inner = 1;
	struct ring_buffer_event *e = ring_buffer_consume(b, cpu, &ts_outer, nullptr);
	KT_ASSERT(e);
	KT_EXPECT_EQ(event_word(e), 1ULL);
	e = ring_buffer_consume(b, cpu, &ts_inner, nullptr);
	KT_ASSERT(e);
	KT_EXPECT_EQ(event_word(e), 2ULL);
	KT_EXPECT_EQ(ts_inner, ts_outer);
	KT_EXPECT(ring_buffer_consume(b, cpu, nullptr, nullptr) == nullptr);
	KT_EXPECT(ring_buffer_record_is_on(b));
}

namespace {

struct cross_writer {
	struct ring_buffer *buffer;
	u64 count;
	u64 failed;
	int started;
	int done;
	// Resizes are done while the writer runs; it stops when told.
	int stop;
	bool until_stopped;
};

int write_sequence(void *arg)
{
	auto *w = static_cast<struct cross_writer *>(arg);
	__atomic_store_n(&w->started, 1, __ATOMIC_RELEASE);
	u64 written = 0;
	for (u64 seq = 0; w->until_stopped ? !__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE) : seq < w->count; seq++) {
		if (ring_buffer_write(w->buffer, sizeof(seq), &seq))
			w->failed++;
		written++;
		if (!(seq & 1023))
			cond_resched();
	}
	w->count = written;
	__atomic_store_n(&w->done, 1, __ATOMIC_RELEASE);
	return 0;
}

struct task_struct *start_writer(struct cross_writer *w, int cpu)
{
	struct task_struct *t = kthread_create(write_sequence, w, "ktest-rbwrite");
	if (IS_ERR(t))
		return t;
	kthread_bind(t, static_cast<unsigned>(cpu));
	wake_up_process(t);
	return t;
}

} // namespace

KTEST(ring_buffer, consumer_and_writer_on_two_processors)
{
	// The reader stays here, the writer runs on the other processor.
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	// Three pages: the writer laps the reader and overwrites often.
	TestBuffer tb(3, RB_FL_OVERWRITE);
	struct ring_buffer *b = tb.get();
	KT_ASSERT(b);
	struct cross_writer w = {};
	w.buffer = b;
	w.count = 100000;
	struct task_struct *t = start_writer(&w, other);
	KT_ASSERT(!IS_ERR(t));

	u64 received = 0, lost_total = 0, last_ts = 0;
	long long last = -1;
	bool in_order = true, gaps_match = true, times_monotonic = true;
	for (;;) {
		const bool writer_done = __atomic_load_n(&w.done, __ATOMIC_ACQUIRE);
		u64 ts;
		unsigned long lost = 0;
		struct ring_buffer_event *e = ring_buffer_consume(b, other, &ts, &lost);
		if (!e) {
			if (writer_done)
				break;
			cond_resched();
			continue;
		}
		const long long seq = static_cast<long long>(event_word(e));
		in_order &= seq > last;
		// A gap is exactly the loss reported with the event after it.
		gaps_match &= static_cast<unsigned long long>(seq - last - 1) == lost;
		times_monotonic &= ts >= last_ts;
		last = seq;
		last_ts = ts;
		lost_total += lost;
		received++;
	}
	KT_EXPECT(received > 0);
	KT_EXPECT(in_order);
	KT_EXPECT(gaps_match);
	KT_EXPECT(times_monotonic);
	KT_EXPECT_EQ(w.failed, 0ULL);
	KT_EXPECT_EQ(received + lost_total, w.count);
	KT_EXPECT_EQ(lost_total, ring_buffer_overrun_cpu(b, other));
	KT_EXPECT_EQ(ring_buffer_entries_cpu(b, other), 0UL);
	KT_EXPECT(ring_buffer_record_is_on(b));
}

KTEST(ring_buffer, resize_while_recording)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int other = ktest_other_online_cpu(static_cast<int>(stay.cpu()));
	if (other < 0)
		KT_SKIP("needs a second online processor");
	TestBuffer tb(4, RB_FL_OVERWRITE);
	struct ring_buffer *b = tb.get();
	KT_ASSERT(b);
	struct cross_writer w = {};
	w.buffer = b;
	w.until_stopped = true;
	struct task_struct *t = start_writer(&w, other);
	KT_ASSERT(!IS_ERR(t));
	while (!__atomic_load_n(&w.started, __ATOMIC_ACQUIRE))
		schedule();
	const unsigned sizes[] = {16, 2, 9, 3, 12, 4};
	for (unsigned pages : sizes) {
		KT_EXPECT_EQ(ring_buffer_resize(b, pages * BUF_PAGE_SIZE, RING_BUFFER_ALL_CPUS),
			     static_cast<int>(pages * BUF_PAGE_SIZE));
		KT_EXPECT_EQ(ring_buffer_size(b, other), pages * BUF_PAGE_SIZE);
	}
	__atomic_store_n(&w.stop, 1, __ATOMIC_RELEASE);
	while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE))
		schedule();
	// No inconsistency switched recording off, and what is left reads
	// back in order.
	KT_EXPECT(ring_buffer_record_is_on(b));
	long long last = -1;
	bool in_order = true;
	u64 received = 0;
	while (struct ring_buffer_event *e = ring_buffer_consume(b, other, nullptr, nullptr)) {
		const long long seq = static_cast<long long>(event_word(e));
		in_order &= seq > last;
		last = seq;
		received++;
	}
	KT_EXPECT(in_order);
	KT_EXPECT(received > 0);
	KT_EXPECT_EQ(last, static_cast<long long>(w.count - 1));
}

KTEST(ring_buffer, iterator_stops_recording_on_its_processor_only)
{
	KtestStayOnProcessor stay;
	KT_ASSERT(stay.pinned());
	const int self = static_cast<int>(stay.cpu());
	const int other = ktest_other_online_cpu(self);
	if (other < 0)
		KT_SKIP("needs a second online processor");
	TestBuffer tb(4, RB_FL_OVERWRITE);
	struct ring_buffer *b = tb.get();
	KT_ASSERT(b);
	u64 v = 7;
	KT_ASSERT_EQ(ring_buffer_write(b, sizeof(v), &v), 0);

	struct ring_buffer_iter *it = ring_buffer_read_prepare(b, self);
	KT_ASSERT(it);
	ring_buffer_read_prepare_sync();
	ring_buffer_read_start(it);
	KT_EXPECT_EQ(ring_buffer_write(b, sizeof(v), &v), -EBUSY);
	KT_EXPECT_EQ(ring_buffer_resize(b, 8 * BUF_PAGE_SIZE, RING_BUFFER_ALL_CPUS), -EBUSY);

	// The other processor goes on recording.
	struct cross_writer w = {};
	w.buffer = b;
	w.count = 10;
	struct task_struct *t = start_writer(&w, other);
	KT_ASSERT(!IS_ERR(t));
	while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE))
		schedule();
	KT_EXPECT_EQ(w.failed, 0ULL);
	KT_EXPECT_EQ(ring_buffer_entries_cpu(b, other), 10UL);

	u64 ts;
	struct ring_buffer_event *e = ring_buffer_read(it, &ts);
	KT_ASSERT(e);
	KT_EXPECT_EQ(event_word(e), 7ULL);
	KT_EXPECT(ring_buffer_read(it, &ts) == nullptr);
	ring_buffer_read_finish(it);
	KT_EXPECT_EQ(ring_buffer_write(b, sizeof(v), &v), 0);
	KT_EXPECT_EQ(ring_buffer_entries_cpu(b, self), 2UL);
}
