// The tracing ring buffer, reader side: consuming and peeking readers,
// the reader-page swap, iterators, whole-page reads, waiting for data and
// the statistics. The writer side and the allocation are in ring_buffer.cpp.
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hardirq.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/poll.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/trace_clock.h>
#include <varno/trace_seq.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <asm/local.h>
#include <asm/numa.h>

#include "ring_buffer_internal.h"

using namespace rb_internal;

// ---- Readers ------------------------------------------------------------

namespace {

// Readers in NMI context cannot take the reader lock safely: the read is
// then a one-time dump after a crash, and recording stops for good first.
bool rb_ok_to_lock()
{
	if (likely(!in_nmi()))
		return true;
	tracing_off_permanent();
	return false;
}

// A CPU's reader_lock with interrupts saved, or interrupts alone for a
// reader that may not lock (rb_ok_to_lock).
class ReaderLockGuard {
public:
	[[nodiscard]] ReaderLockGuard(struct ring_buffer_per_cpu *cpu_buffer, bool dolock)
		: lock_(cpu_buffer->reader_lock, defer_lock)
	{
		if (dolock)
			lock_.relock();
	}
	ReaderLockGuard(const ReaderLockGuard &) = delete;
	ReaderLockGuard &operator=(const ReaderLockGuard &) = delete;

private:
	IrqSaveGuard irqs_;
	LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqs_off> lock_;
};

void rb_reset_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	cpu_buffer->read_stamp = cpu_buffer->reader_page->page->time_stamp;
	cpu_buffer->reader_page->read = 0;
}

// The reader page with unread data, swapping it with the ring's head page
// when it is used up; nullptr when there is nothing to read.
struct buffer_page *rb_get_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	SwapLockGuard guard(cpu_buffer);
	for (int nr_loops = 0;; nr_loops++) {
		// A writer can move the head at most twice while we look.
		if (RB_WARN_ON(cpu_buffer, nr_loops >= 3))
			return nullptr;
		struct buffer_page *reader = cpu_buffer->reader_page;
		// The commit page is read before the reader page's commit: a
		// writer that has left the reader page stored its last commit
		// there first, so it is seen here. The other order could miss
		// the events committed just before the writer moved on.
		struct buffer_page *commit_page = READ_ONCE(cpu_buffer->commit_page);
		smp_rmb();
		if (reader->read < rb_page_commit(reader))
			return reader;
		if (RB_WARN_ON(cpu_buffer, reader->read > rb_page_commit(reader)))
			return reader;
		if (commit_page == reader)
			return nullptr;
		if (rb_num_of_entries(cpu_buffer) == 0)
			return nullptr;

		local_set(&reader->write, 0);
		local_set(&reader->entries, 0);
		local_set(&reader->page->commit, 0);
		reader->real_end = 0;

		struct buffer_page *head;
		unsigned long overwrite;
		for (;;) {
			head = rb_set_head_page(cpu_buffer);
			if (!head)
				return nullptr;
			// Put the reader page in the head's place; its next link
			// becomes the new head link.
			reader->list.next = rb_list_head(head->list.next);
			reader->list.prev = head->list.prev;
			cpu_buffer->pages = head->list.prev;
			rb_set_list_to_head(&reader->list);
			smp_mb();
			overwrite = local_read(&cpu_buffer->overrun);
			if (rb_head_page_replace(head, reader))
				break;
		}
		rb_list_head(head->list.next)->prev = &reader->list;
		rb_inc_page(&cpu_buffer->head_page);
		cpu_buffer->reader_page = head;
		rb_reset_reader_page(cpu_buffer);
		if (overwrite != cpu_buffer->last_overrun) {
			cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
			cpu_buffer->last_overrun = overwrite;
		}
	}
}

// A read stamp moved past an event: by its delta, by the extension's
// wider delta, or not at all for padding and absolute stamps.
void rb_advance_read_stamp(u64 *stamp, const struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
	case RINGBUF_TYPE_TIME_STAMP:
		return;
	case RINGBUF_TYPE_TIME_EXTEND:
		*stamp += (static_cast<u64>(event->array[0]) << TS_SHIFT) + event->time_delta;
		return;
	default:
		*stamp += event->time_delta;
		return;
	}
}

void rb_update_read_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	rb_advance_read_stamp(&cpu_buffer->read_stamp, event);
}

void rb_update_iter_read_stamp(struct ring_buffer_iter *iter, struct ring_buffer_event *event)
{
	rb_advance_read_stamp(&iter->read_stamp, event);
}

void rb_advance_reader(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
	if (RB_WARN_ON(cpu_buffer, !reader))
		return;
	struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
	if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		cpu_buffer->read++;
	rb_update_read_stamp(cpu_buffer, event);
	cpu_buffer->reader_page->read += rb_event_length(event);
}

struct ring_buffer_event *rb_buffer_peek(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts,
					 unsigned long *lost_events)
{
	// A time extension and its event take two passes.
	for (int nr_loops = 0;; nr_loops++) {
		if (RB_WARN_ON(cpu_buffer, nr_loops >= 2))
			return nullptr;
		if (!rb_get_reader_page(cpu_buffer))
			return nullptr;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(event))
				RB_WARN_ON(cpu_buffer, 1);
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_reader(cpu_buffer);
			continue;
		default:
			if (ts)
				*ts = cpu_buffer->read_stamp + event->time_delta;
			if (lost_events)
				*lost_events = cpu_buffer->lost_events;
			return event;
		}
	}
}

bool rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head = rb_set_head_page(cpu_buffer);
	struct buffer_page *commit = cpu_buffer->commit_page;
	if (!head)
		return true;
	return reader->read == rb_page_commit(reader) &&
	       (commit == reader || (commit == head && head->read == rb_page_commit(commit)));
}

// ---- Iterator walk ---------------------------------------------------------

void rb_iter_reset(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	iter->head_page = cpu_buffer->reader_page;
	iter->head = cpu_buffer->reader_page->read;
	iter->cache_reader_page = iter->head_page;
	iter->cache_read = cpu_buffer->read;
	if (iter->head)
		iter->read_stamp = cpu_buffer->read_stamp;
	else
		iter->read_stamp = iter->head_page->page->time_stamp;
}

bool rb_iter_empty(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	return iter->head_page == cpu_buffer->commit_page && iter->head == rb_commit_index(cpu_buffer);
}

void rb_inc_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	if (iter->head_page == cpu_buffer->reader_page) {
		struct buffer_page *head = rb_set_head_page(cpu_buffer);
		if (!head)
			return;
		iter->head_page = head;
	} else {
		rb_inc_page(&iter->head_page);
	}
	iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = 0;
}

void rb_advance_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	if (iter->head >= rb_page_commit(iter->head_page)) {
		if (iter->head_page == cpu_buffer->commit_page)
			return;
		rb_inc_iter(iter);
		return;
	}
	struct ring_buffer_event *event = rb_iter_head_event(iter);
	const unsigned length = rb_event_length(event);
	if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
					   iter->head + length > rb_commit_index(cpu_buffer)))
		return;
	rb_update_iter_read_stamp(iter, event);
	iter->head += length;
	if (iter->head >= rb_page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
		rb_inc_iter(iter);
}

struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	// A consuming read since the reset moved the reader on.
	if (iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page)
		rb_iter_reset(iter);
	for (int nr_loops = 0;; nr_loops++) {
		if (rb_iter_empty(iter))
			return nullptr;
		// The end of a page, an extension and its event: three passes.
		if (RB_WARN_ON(cpu_buffer, nr_loops >= 3))
			return nullptr;
		if (rb_per_cpu_empty(cpu_buffer))
			return nullptr;
		if (iter->head >= rb_page_commit(iter->head_page)) {
			rb_inc_iter(iter);
			continue;
		}
		struct ring_buffer_event *event = rb_iter_head_event(iter);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(event)) {
				rb_inc_iter(iter);
				continue;
			}
			rb_advance_iter(iter);
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
		case RINGBUF_TYPE_TIME_STAMP:
			rb_advance_iter(iter);
			continue;
		default:
			if (ts)
				*ts = iter->read_stamp + event->time_delta;
			return event;
		}
	}
}

// The next event of a CPU, each pass under the reader lock; padding is
// consumed and passed over after the lock is dropped. Consume also takes
// the event it returns and clears the lost count that came with it.
template <bool Consume>
struct ring_buffer_event *rb_read_event(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts, unsigned long *lost_events)
{
	const bool dolock = rb_ok_to_lock();
	struct ring_buffer_event *event;
	do {
		ReaderLockGuard guard(cpu_buffer, dolock);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		if (!event)
			break;
		if (Consume || event->type_len == RINGBUF_TYPE_PADDING) {
			if constexpr (Consume)
				cpu_buffer->lost_events = 0;
			rb_advance_reader(cpu_buffer);
		}
	} while (event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

} // namespace

extern "C" struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
						      unsigned long *lost_events)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return rb_read_event<false>(buffer->buffers[cpu], ts, lost_events);
}
EXPORT_SYMBOL_GPL(ring_buffer_peek);

extern "C" struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
							 unsigned long *lost_events)
{
	PreemptDisableGuard no_preempt;
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return rb_read_event<true>(buffer->buffers[cpu], ts, lost_events);
}
EXPORT_SYMBOL_GPL(ring_buffer_consume);

extern "C" int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return 1;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	ReaderLockGuard guard(cpu_buffer, rb_ok_to_lock());
	return rb_per_cpu_empty(cpu_buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_empty_cpu);

extern "C" int ring_buffer_empty(struct ring_buffer *buffer)
{
	int cpu;
	for_each_buffer_cpu(buffer, cpu) {
		if (!ring_buffer_empty_cpu(buffer, cpu))
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL_GPL(ring_buffer_empty);

// ---- Whole pages -------------------------------------------------------------

extern "C" void *ring_buffer_alloc_read_page(struct ring_buffer *, int cpu)
{
	auto *bpage = static_cast<struct buffer_data_page *>(
		alloc_pages_exact_nid(cpu_to_node(cpu), PAGE_SIZE, RB_PAGE_GFP));
	if (!bpage)
		return nullptr;
	rb_init_page(bpage);
	return bpage;
}
EXPORT_SYMBOL_GPL(ring_buffer_alloc_read_page);

extern "C" void ring_buffer_free_read_page(struct ring_buffer *, void *data) { free_pages_exact(data, PAGE_SIZE); }
EXPORT_SYMBOL_GPL(ring_buffer_free_read_page);

extern "C" size_t ring_buffer_page_len(void *page)
{
	return local_read(&static_cast<struct buffer_data_page *>(page)->commit) + BUF_PAGE_HDR_SIZE;
}

extern "C" int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return -1;
	if (len <= BUF_PAGE_HDR_SIZE)
		return -1;
	len -= BUF_PAGE_HDR_SIZE;
	if (!data_page || !*data_page)
		return -1;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	auto *bpage = static_cast<struct buffer_data_page *>(*data_page);

	RawSpinIrqSave guard(cpu_buffer->reader_lock);
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
	if (!reader)
		return -1;
	struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
	const unsigned read = reader->read;
	const unsigned long commit = rb_page_commit(reader);
	const unsigned long missed_events = cpu_buffer->lost_events;

	if (read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page) {
		// Copy what fits, event by event.
		if (full)
			return -1;
		struct buffer_data_page *rpage = cpu_buffer->reader_page->page;
		if (len > commit - read)
			len = commit - read;
		unsigned size = rb_event_ts_length(event);
		if (len < size)
			return -1;
		const u64 save_timestamp = cpu_buffer->read_stamp;
		unsigned rpos = read;
		unsigned pos = 0;
		for (;;) {
			memcpy(bpage->data + pos, rpage->data + rpos, size);
			len -= size;
			// An extension and its event go as one.
			const unsigned end = rpos + size;
			while (reader->read < end)
				rb_advance_reader(cpu_buffer);
			rpos = reader->read;
			pos += size;
			if (rpos >= commit)
				break;
			event = rb_reader_event(cpu_buffer);
			size = rb_event_ts_length(event);
			if (len < size)
				break;
		}
		local_set(&bpage->commit, pos);
		bpage->time_stamp = save_timestamp;
	} else {
		// Swap the whole page: the caller's page takes its place.
		cpu_buffer->read += rb_page_entries(reader);
		cpu_buffer->read_bytes += BUF_PAGE_SIZE;
		rb_init_page(bpage);
		bpage = reader->page;
		reader->page = static_cast<struct buffer_data_page *>(*data_page);
		local_set(&reader->write, 0);
		local_set(&reader->entries, 0);
		reader->read = 0;
		*data_page = bpage;
		// Cut off the padding at the end.
		if (reader->real_end)
			local_set(&bpage->commit, reader->real_end);
	}

	cpu_buffer->lost_events = 0;
	unsigned long data_end = local_read(&bpage->commit);
	if (missed_events) {
		if (BUF_PAGE_SIZE - data_end >= sizeof(missed_events)) {
			memcpy(&bpage->data[data_end], &missed_events, sizeof(missed_events));
			local_add(RB_MISSED_STORED, &bpage->commit);
			data_end += sizeof(missed_events);
		}
		// The flag is the 32-bit 0x80000000 added sign-extended, so
		// bits 31 up read as one.
		local_add(static_cast<long>(static_cast<int>(RB_MISSED_EVENTS)), &bpage->commit);
	}
	if (data_end < BUF_PAGE_SIZE)
		memset(&bpage->data[data_end], 0, BUF_PAGE_SIZE - data_end);
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_page);

// ---- Iterators -----------------------------------------------------------------

extern "C" struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	auto *iter = static_cast<struct ring_buffer_iter *>(kzalloc(sizeof(struct ring_buffer_iter), GFP_KERNEL));
	if (!iter)
		return nullptr;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	iter->cpu_buffer = cpu_buffer;
	atomic_inc(&buffer->resize_disabled);
	atomic_inc(&cpu_buffer->record_disabled);
	return iter;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare);

extern "C" void ring_buffer_read_prepare_sync(void) { synchronize_sched(); }
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare_sync);

extern "C" void ring_buffer_read_start(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	RawSpinIrqSave guard(cpu_buffer->reader_lock);
	SwapLockGuard swap(cpu_buffer);
	rb_iter_reset(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_start);

extern "C" void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	{
		RawSpinIrqSave guard(cpu_buffer->reader_lock);
		rb_check_pages(cpu_buffer);
	}
	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&cpu_buffer->buffer->resize_disabled);
	kfree(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_finish);

extern "C" struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_event *event;
	do {
		RawSpinIrqSave guard(iter->cpu_buffer->reader_lock);
		event = rb_iter_peek(iter, ts);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_peek);

extern "C" struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts)
{
	for (;;) {
		RawSpinIrqSave guard(iter->cpu_buffer->reader_lock);
		struct ring_buffer_event *event = rb_iter_peek(iter, ts);
		if (!event)
			return nullptr;
		if (event->type_len == RINGBUF_TYPE_PADDING)
			continue;
		rb_advance_iter(iter);
		return event;
	}
}
EXPORT_SYMBOL_GPL(ring_buffer_read);

extern "C" void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	RawSpinIrqSave guard(iter->cpu_buffer->reader_lock);
	rb_iter_reset(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_reset);

extern "C" int ring_buffer_iter_empty(struct ring_buffer_iter *iter) { return rb_iter_empty(iter); }
EXPORT_SYMBOL_GPL(ring_buffer_iter_empty);

// ---- Waiting -------------------------------------------------------------------

namespace rb_internal {

void rb_wake_up_waiters(struct irq_work *work)
{
	struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);
	wake_up_all(&rbwork->waiters);
	if (rbwork->wakeup_full) {
		rbwork->wakeup_full = false;
		wake_up_all(&rbwork->full_waiters);
	}
}

void rb_init_irq_work(struct rb_irq_work *work)
{
	init_irq_work(&work->work, rb_wake_up_waiters);
	init_waitqueue_head(&work->waiters);
	init_waitqueue_head(&work->full_waiters);
}

} // namespace rb_internal

extern "C" int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full)
{
	struct rb_irq_work *work;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
		full = 0;
	} else {
		if (!cpumask_test_cpu(cpu, &buffer->cpumask))
			return -ENODEV;
		work = &buffer->buffers[cpu]->irq_work;
	}
	wait_queue_head_t *queue = full ? &work->full_waiters : &work->waiters;
	DEFINE_WAIT(wait);
	int ret = 0;
	for (;;) {
		prepare_to_wait(queue, &wait, TASK_INTERRUPTIBLE);
		// Set after queueing: a writer that follows sees it and wakes us.
		if (full)
			work->full_waiters_pending = true;
		else
			work->waiters_pending = true;
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (cpu == RING_BUFFER_ALL_CPUS) {
			if (!ring_buffer_empty(buffer))
				break;
		} else if (!ring_buffer_empty_cpu(buffer, cpu)) {
			if (!full)
				break;
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			bool pagebusy;
			{
				RawSpinIrqSave guard(cpu_buffer->reader_lock);
				pagebusy = cpu_buffer->reader_page == cpu_buffer->commit_page;
			}
			if (!pagebusy)
				break;
		}
		schedule();
	}
	finish_wait(queue, &wait);
	return ret;
}

extern "C" int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
				     struct poll_table_struct *poll_table)
{
	struct rb_irq_work *work;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
	} else {
		if (!cpumask_test_cpu(cpu, &buffer->cpumask))
			return -EINVAL;
		work = &buffer->buffers[cpu]->irq_work;
	}
	poll_wait(filp, &work->waiters, poll_table);
	work->waiters_pending = true;
	smp_mb();
	if ((cpu == RING_BUFFER_ALL_CPUS && !ring_buffer_empty(buffer)) ||
	    (cpu != RING_BUFFER_ALL_CPUS && !ring_buffer_empty_cpu(buffer, cpu)))
		return POLLIN | POLLRDNORM;
	return 0;
}

// ---- Statistics ------------------------------------------------------------------

namespace {

struct ring_buffer_per_cpu *rb_stat_buffer(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return buffer->buffers[cpu];
}

// One of the lost-event counters of cpu's buffer; 0 for a processor the
// buffer does not cover.
template <local_t ring_buffer_per_cpu::*Counter>
unsigned long rb_counter_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	return cpu_buffer ? local_read(&(cpu_buffer->*Counter)) : 0;
}

} // namespace

extern "C" unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	return cpu_buffer ? cpu_buffer->nr_pages * BUF_PAGE_SIZE : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_size);

extern "C" unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	return cpu_buffer ? rb_num_of_entries(cpu_buffer) : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_entries_cpu);

extern "C" unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	return rb_counter_cpu<&ring_buffer_per_cpu::overrun>(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_overrun_cpu);

extern "C" unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	return rb_counter_cpu<&ring_buffer_per_cpu::commit_overrun>(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_commit_overrun_cpu);

extern "C" unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu)
{
	return rb_counter_cpu<&ring_buffer_per_cpu::dropped_events>(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_dropped_events_cpu);

extern "C" unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	return cpu_buffer ? cpu_buffer->read : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_events_cpu);

extern "C" unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	return cpu_buffer ? local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_bytes_cpu);

extern "C" unsigned long ring_buffer_entries(struct ring_buffer *buffer)
{
	unsigned long entries = 0;
	int cpu;
	for_each_buffer_cpu(buffer, cpu)
		entries += rb_num_of_entries(buffer->buffers[cpu]);
	return entries;
}
EXPORT_SYMBOL_GPL(ring_buffer_entries);

extern "C" unsigned long ring_buffer_overruns(struct ring_buffer *buffer)
{
	unsigned long overruns = 0;
	int cpu;
	for_each_buffer_cpu(buffer, cpu)
		overruns += local_read(&buffer->buffers[cpu]->overrun);
	return overruns;
}
EXPORT_SYMBOL_GPL(ring_buffer_overruns);

extern "C" u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_stat_buffer(buffer, cpu);
	if (!cpu_buffer)
		return 0;
	RawSpinIrqSave guard(cpu_buffer->reader_lock);
	struct buffer_page *bpage = cpu_buffer->tail_page == cpu_buffer->reader_page ? cpu_buffer->reader_page
										      : rb_set_head_page(cpu_buffer);
	return bpage ? bpage->page->time_stamp : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_oldest_event_ts);
