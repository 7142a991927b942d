// The tracing ring buffer: per-CPU rings of data pages written without
// locks by their own processor and read from anywhere.
//
// Writer side. Only the owning processor writes a per-CPU buffer, but it
// may do so from task, soft-interrupt, hard-interrupt and NMI context, each
// nesting inside the one before and always finishing before it resumes. A
// reservation adds its length to the tail page's write index with one
// CPU-local add, so a nested writer simply takes the bytes after it. The
// commit position only moves when the outermost open reservation closes
// (`committing` back to 0), so nested events become visible together with
// the event they interrupted.
//
// Reader side. Each per-CPU buffer owns one page outside the ring, the
// reader page. A reader consumes from it and, when it is used up, swaps it
// with the ring's head page (the oldest data). The link into the head page
// carries a flag in its two low bits (1 head, 2 a writer is moving the
// head); the reader swaps with a locked compare-and-swap that succeeds only
// on the plain head flag, and a writer that overwrites moves the flag with
// compare-and-swaps of its own, so neither ever waits for the other.
//
// Lock order: the buffer's mutex (resize), then a CPU's reader_lock
// (interrupts off), then its arch-level lock (reader-page swap).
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

unsigned long ring_buffer_flags = RB_BUFFERS_ON;

#include "ring_buffer_internal.h"

using namespace rb_internal;

// The writer's recursion guard: one bit per context level (NMI 0, hard
// interrupt 1, soft interrupt 2, task 3).
void *rb_internal::rb_event_data(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	WARN_ON_ONCE(event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	if (event->type_len)
		return &event->array[0];
	return &event->array[1];
}

static DEFINE_PER_CPU(unsigned int, current_context);

namespace {

// ---- Recursion guard ---------------------------------------------------

bool trace_recursive_lock()
{
	unsigned int val = this_cpu_read(current_context);
	int bit;
	if (in_interrupt()) {
		if (in_nmi())
			bit = 0;
		else if (in_irq())
			bit = 1;
		else
			bit = 2;
	} else {
		bit = 3;
	}
	if (unlikely(val & (1U << bit)))
		return false;
	this_cpu_write(current_context, val | (1U << bit));
	return true;
}

// Releases the innermost level: the lowest set bit.
void trace_recursive_unlock()
{
	unsigned int val = this_cpu_read(current_context);
	this_cpu_write(current_context, val & (val - 1));
}

// ---- Checking a page list ----------------------------------------------

int rb_check_list(struct ring_buffer_per_cpu *cpu_buffer, struct list_head *list)
{
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev) != list->prev))
		return 1;
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->next) != list->next))
		return 1;
	return 0;
}

} // namespace

int rb_internal::rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;
	if (cpu_buffer->head_page)
		rb_set_head_page(cpu_buffer);
	rb_head_page_deactivate(cpu_buffer);
	if (RB_WARN_ON(cpu_buffer, head->next->prev != head))
		return -1;
	if (RB_WARN_ON(cpu_buffer, head->prev->next != head))
		return -1;
	if (rb_check_list(cpu_buffer, head))
		return -1;
	for (struct list_head *p = head->next; p != head; p = p->next) {
		struct buffer_page *bpage = container_of(p, struct buffer_page, list);
		if (RB_WARN_ON(cpu_buffer, bpage->list.next->prev != &bpage->list))
			return -1;
		if (RB_WARN_ON(cpu_buffer, bpage->list.prev->next != &bpage->list))
			return -1;
		if (rb_check_list(cpu_buffer, &bpage->list))
			return -1;
	}
	rb_head_page_activate(cpu_buffer);
	return 0;
}

namespace {

// ---- Page allocation ---------------------------------------------------

// Descriptors are cache-line sized and aligned, which also keeps the two
// low bits of their addresses free for the link flags.
constexpr size_t RB_CACHE_LINE = 64;
constexpr size_t BUFFER_PAGE_ALLOC_SIZE = ALIGN(sizeof(struct buffer_page), RB_CACHE_LINE);

struct buffer_page *rb_alloc_buffer_page(int cpu)
{
	auto *bpage = static_cast<struct buffer_page *>(
		kzalloc_node(BUFFER_PAGE_ALLOC_SIZE, RB_PAGE_GFP, cpu_to_node(cpu)));
	if (!bpage)
		return nullptr;
	bpage->page = static_cast<struct buffer_data_page *>(
		alloc_pages_exact_nid(cpu_to_node(cpu), PAGE_SIZE, RB_PAGE_GFP | gfp_t(GFP_ZERO)));
	if (!bpage->page) {
		kfree(bpage);
		return nullptr;
	}
	rb_init_page(bpage->page);
	return bpage;
}

void free_buffer_page(struct buffer_page *bpage)
{
	free_pages_exact(bpage->page, PAGE_SIZE);
	kfree(bpage);
}

void rb_free_page_list(struct list_head *pages)
{
	struct buffer_page *bpage, *tmp;
	list_for_each_entry_safe(bpage, tmp, pages, list) {
		list_del_init(&bpage->list);
		free_buffer_page(bpage);
	}
}

} // namespace

extern "C" int __rb_allocate_pages(long nr_pages, struct list_head *pages, int cpu)
{
	LIST_HEAD(fresh);
	for (long i = 0; i < nr_pages; i++) {
		struct buffer_page *bpage = rb_alloc_buffer_page(cpu);
		if (!bpage) {
			rb_free_page_list(&fresh);
			return -ENOMEM;
		}
		list_add_tail(&bpage->list, &fresh);
	}
	list_splice_tail(&fresh, pages);
	return 0;
}

namespace {

// ---- Writer ------------------------------------------------------------

void rb_start_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	local_inc(&cpu_buffer->committing);
	local_inc(&cpu_buffer->commits);
}

// Moves the commit position up to the write position, page by page.
void rb_set_commit_to_write(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long max_count = cpu_buffer->nr_pages * 100;
again:
	while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
		if (RB_WARN_ON(cpu_buffer, !(--max_count)))
			return;
		if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(cpu_buffer->tail_page)))
			return;
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		// Readers rely on the page's last commit being stored before
		// the commit leaves it.
		smp_wmb();
		rb_inc_page(&cpu_buffer->commit_page);
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
		barrier();
	}
	while (rb_commit_index(cpu_buffer) != static_cast<unsigned long>(rb_page_write(cpu_buffer->commit_page))) {
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~RB_WRITE_MASK);
		barrier();
	}
	// An interrupt may have moved the tail meanwhile.
	barrier();
	if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
		goto again;
}

void rb_end_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
		return;
	for (;;) {
		const long commits = local_read(&cpu_buffer->commits);
		barrier();
		if (local_read(&cpu_buffer->committing) == 1)
			rb_set_commit_to_write(cpu_buffer);
		local_dec(&cpu_buffer->committing);
		barrier();
		// An interrupt that reserved and committed between our reading
		// of commits and the decrement left its event uncommitted.
		if (likely(local_read(&cpu_buffer->commits) == commits) || local_read(&cpu_buffer->committing))
			return;
		local_inc(&cpu_buffer->committing);
	}
}

// The event that sits exactly at the commit position: the outermost open
// reservation.
bool rb_event_is_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(event);
	const unsigned long index = rb_event_index(event);
	return reinterpret_cast<unsigned long>(cpu_buffer->commit_page->page) == (addr & PAGE_MASK) &&
	       rb_commit_index(cpu_buffer) == index;
}

struct ring_buffer_event *rb_add_time_stamp(struct ring_buffer_event *event, u64 delta)
{
	event->type_len = RINGBUF_TYPE_TIME_EXTEND;
	if (rb_event_index(event)) {
		event->time_delta = delta & TS_MASK;
		event->array[0] = static_cast<u32>(delta >> TS_SHIFT);
	} else {
		// The first event of a page carries the page's time stamp.
		event->time_delta = 0;
		event->array[0] = 0;
	}
	return skip_time_extend(event);
}

void rb_update_event(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event, unsigned length,
		     bool add_timestamp, u64 delta)
{
	// Only the commit event may carry a delta: a nested one is stamped
	// with the time of the event it interrupted.
	if (!rb_event_is_commit(cpu_buffer, event))
		delta = 0;
	if (add_timestamp) {
		event = rb_add_time_stamp(event, delta);
		length -= RB_LEN_TIME_EXTEND;
		delta = 0;
	}
	event->time_delta = delta;
	length -= RB_EVNT_HDR_SIZE;
	if (length > RB_MAX_SMALL_DATA) {
		event->type_len = 0;
		event->array[0] = length;
	} else {
		event->type_len = length / RB_ALIGNMENT;
	}
}

void rb_reset_tail(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page, unsigned long tail,
		   unsigned long length)
{
	// This reservation did not start on the page: give its bytes back.
	if (tail >= BUF_PAGE_SIZE) {
		if (tail == BUF_PAGE_SIZE)
			tail_page->real_end = 0;
		local_sub(length, &tail_page->write);
		return;
	}
	// This reservation crossed the end: pad the rest of the page.
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);
	local_add(BUF_PAGE_SIZE - tail, &cpu_buffer->entries_bytes);
	tail_page->real_end = tail;
	if (tail > BUF_PAGE_SIZE - RB_EVNT_MIN_SIZE) {
		// No room for a padding event with a length: a null event,
		// which the commit stops before.
		rb_event_set_padding(event);
		local_sub(length, &tail_page->write);
		return;
	}
	event->array[0] = (BUF_PAGE_SIZE - tail) - RB_EVNT_HDR_SIZE;
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 1;
	local_sub((tail + length) - BUF_PAGE_SIZE, &tail_page->write);
}

// Moves the head page on past next (overwrite mode): 0 to go on with the
// tail move, 1 to retry the reservation, -1 on an inconsistency.
int rb_handle_head_page(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			struct buffer_page *next_page)
{
	const long entries = rb_page_entries(next_page);
	const unsigned long type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);
	switch (type) {
	case RB_PAGE_HEAD:
		// This writer owns the move: the page's events are lost.
		local_add(entries, &cpu_buffer->overrun);
		local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		break;
	case RB_PAGE_UPDATE:
		// We interrupted a writer moving it: finish for it.
		break;
	case RB_PAGE_NORMAL:
		// An interrupt moved it already.
		return 1;
	case RB_PAGE_MOVED:
		// A reader swapped the page out.
		return 1;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}

	struct buffer_page *new_head = next_page;
	rb_inc_page(&new_head);
	const unsigned long ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
	if (ret != RB_PAGE_HEAD && ret != RB_PAGE_NORMAL) {
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}
	// Nested writers may have moved the tail beyond the new head; then
	// the head they set further on is the right one.
	if (ret == RB_PAGE_NORMAL) {
		struct buffer_page *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);
		if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
			rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
	}
	if (type == RB_PAGE_HEAD) {
		if (RB_WARN_ON(cpu_buffer, rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL) !=
						   RB_PAGE_UPDATE))
			return -1;
	}
	return 0;
}

// True when this writer moved the tail onto next_page.
bool rb_tail_page_update(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			 struct buffer_page *next_page)
{
	const long old_entries = local_add_return(RB_WRITE_INTCNT, &next_page->entries);
	const long old_write = local_add_return(RB_WRITE_INTCNT, &next_page->write);
	barrier();
	if (tail_page != READ_ONCE(cpu_buffer->tail_page))
		return false;
	// Reset the page, unless a nested writer that got onto it first has
	// written there already (the counters changed under us).
	local_cmpxchg(&next_page->write, old_write, old_write & ~RB_WRITE_MASK);
	local_cmpxchg(&next_page->entries, old_entries, old_entries & ~RB_WRITE_MASK);
	local_set(&next_page->page->commit, 0);
	return cmpxchg(&cpu_buffer->tail_page, tail_page, next_page) == tail_page;
}

constexpr long RB_RESERVE_RETRY = 1;

// The reservation did not fit on the tail page. Returns nullptr on failure
// or sets *retry.
void rb_move_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long length, unsigned long tail,
		  struct buffer_page *tail_page, bool *retry)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct buffer_page *next_page = tail_page;
	rb_inc_page(&next_page);
	*retry = false;

	// The writer went all the way round onto data not yet committed (an
	// interrupt storm within one reservation).
	if (unlikely(next_page == cpu_buffer->commit_page)) {
		local_inc(&cpu_buffer->commit_overrun);
		rb_reset_tail(cpu_buffer, tail_page, tail, length);
		return;
	}

	if (rb_is_head_page(next_page, &tail_page->list)) {
		if (!rb_is_reader_page(cpu_buffer->commit_page)) {
			if (!(buffer->flags & RB_FL_OVERWRITE)) {
				local_inc(&cpu_buffer->dropped_events);
				rb_reset_tail(cpu_buffer, tail_page, tail, length);
				return;
			}
			const int ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
			if (ret < 0) {
				rb_reset_tail(cpu_buffer, tail_page, tail, length);
				return;
			}
			if (ret) {
				rb_reset_tail(cpu_buffer, tail_page, tail, length);
				*retry = true;
				return;
			}
		} else if (unlikely(cpu_buffer->commit_page != tail_page)) {
			// The tail leaves the reader page only together with
			// the commit.
			local_inc(&cpu_buffer->commit_overrun);
			rb_reset_tail(cpu_buffer, tail_page, tail, length);
			return;
		}
	}

	if (rb_tail_page_update(cpu_buffer, tail_page, next_page))
		next_page->page->time_stamp = rb_time_stamp(buffer);
	rb_reset_tail(cpu_buffer, tail_page, tail, length);
	*retry = true;
}

struct ring_buffer_event *__rb_reserve_next(struct ring_buffer_per_cpu *cpu_buffer, unsigned long length, u64 ts,
					    u64 delta, bool add_timestamp, bool *retry)
{
	*retry = false;
	if (add_timestamp)
		length += RB_LEN_TIME_EXTEND;
	struct buffer_page *tail_page = cpu_buffer->tail_page;
	const unsigned long write = local_add_return(length, &tail_page->write) & RB_WRITE_MASK;
	const unsigned long tail = write - length;
	if (!tail)
		delta = 0;
	if (unlikely(write > BUF_PAGE_SIZE)) {
		rb_move_tail(cpu_buffer, length, tail, tail_page, retry);
		return nullptr;
	}
	struct ring_buffer_event *event = __rb_page_index(tail_page, tail);
	rb_update_event(cpu_buffer, event, length, add_timestamp, delta);
	local_inc(&tail_page->entries);
	if (!tail)
		tail_page->page->time_stamp = ts;
	local_add(length, &cpu_buffer->entries_bytes);
	return event;
}

struct ring_buffer_event *rb_reserve_next_event(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer,
						unsigned long length)
{
	rb_start_commit(cpu_buffer);
	// The per-CPU buffer may have been swapped into another ring buffer
	// since we looked it up.
	barrier();
	if (unlikely(READ_ONCE(cpu_buffer->buffer) != buffer)) {
		local_dec(&cpu_buffer->committing);
		local_dec(&cpu_buffer->commits);
		return nullptr;
	}
	length = rb_calculate_event_length(length);
	for (int attempt = 0;; attempt++) {
		if (RB_WARN_ON(cpu_buffer, attempt >= RB_MAX_RESERVE_ATTEMPTS))
			break;
		const u64 ts = rb_time_stamp(cpu_buffer->buffer);
		const u64 write_stamp = cpu_buffer->write_stamp;
		u64 delta = 0;
		bool add_timestamp = false;
		if (ts >= write_stamp) {
			delta = ts - write_stamp;
			if (delta & ~TS_MASK) {
				add_timestamp = true;
				if (unlikely(delta > RB_DELTA_WAY_TOO_BIG)) {
					WARN_ONCE(1,
						  "Delta way too big! %llu ts=%llu write stamp = %llu\n%s",
						  static_cast<unsigned long long>(delta),
						  static_cast<unsigned long long>(ts),
						  static_cast<unsigned long long>(write_stamp),
						  sched_clock_stable()
							  ? ""
							  : "If you just came from a suspend/resume,\n"
							    "please switch to the trace global clock:\n"
							    "  echo global > /sys/kernel/debug/tracing/trace_clock\n");
				}
			}
		}
		// An event of a whole page fits only at the start of one,
		// where it needs no extension (it carries the page's stamp).
		if (add_timestamp && length + RB_LEN_TIME_EXTEND > BUF_PAGE_SIZE)
			add_timestamp = false;
		bool retry;
		struct ring_buffer_event *event =
			__rb_reserve_next(cpu_buffer, length, ts, delta, add_timestamp, &retry);
		if (event)
			return event;
		if (!retry)
			break;
	}
	rb_end_commit(cpu_buffer);
	return nullptr;
}

void rb_update_write_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	if (!rb_event_is_commit(cpu_buffer, event))
		return;
	if (!rb_event_index(event))
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
	else if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		cpu_buffer->write_stamp += (static_cast<u64>(event->array[0]) << TS_SHIFT) + event->time_delta;
	else
		cpu_buffer->write_stamp += event->time_delta;
}

// Waking readers is left to interrupt work: a writer may be in any context
// and never touches a wait queue itself.
void rb_wakeups(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	if (buffer->irq_work.waiters_pending) {
		buffer->irq_work.waiters_pending = false;
		irq_work_queue(&buffer->irq_work.work);
	}
	if (cpu_buffer->irq_work.waiters_pending) {
		cpu_buffer->irq_work.waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
	if (cpu_buffer->reader_page != READ_ONCE(cpu_buffer->commit_page) &&
	    cpu_buffer->irq_work.full_waiters_pending) {
		cpu_buffer->irq_work.wakeup_full = true;
		cpu_buffer->irq_work.full_waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
}

void rb_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	local_inc(&cpu_buffer->entries);
	rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
}

// Turns an event (past a leading time extension) into padding that
// readers skip; never into a null event.
void rb_event_discard(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	event->array[0] = rb_event_data_length(event) - RB_EVNT_HDR_SIZE;
	event->type_len = RINGBUF_TYPE_PADDING;
	if (!event->time_delta)
		event->time_delta = 1;
}

void rb_decrement_entry(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	const unsigned long addr = reinterpret_cast<unsigned long>(event) & PAGE_MASK;
	struct buffer_page *bpage = cpu_buffer->commit_page;
	struct buffer_page *start = bpage;
	// Usually the event is on the commit page.
	if (likely(reinterpret_cast<unsigned long>(bpage->page) == addr)) {
		local_dec(&bpage->entries);
		return;
	}
	do {
		rb_inc_page(&bpage);
		if (reinterpret_cast<unsigned long>(bpage->page) == addr) {
			local_dec(&bpage->entries);
			return;
		}
	} while (bpage != start);
	RB_WARN_ON(cpu_buffer, 1);
}

// Gives the space of a discarded event back when it is the last thing
// reserved on the tail page.
bool rb_try_to_discard(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	// The event passed in is the one after its extension, if any.
	unsigned long addr = reinterpret_cast<unsigned long>(event);
	struct buffer_page *bpage = cpu_buffer->tail_page;
	if (reinterpret_cast<unsigned long>(bpage->page) != (addr & PAGE_MASK))
		return false;
	const unsigned long new_index = rb_event_index(event);
	const unsigned long old_index = new_index + rb_event_ts_length(event);
	const long write = local_read(&bpage->write);
	if ((static_cast<unsigned long>(write) & RB_WRITE_MASK) != old_index)
		return false;
	const long write_mask = write & ~RB_WRITE_MASK;
	if (local_cmpxchg(&bpage->write, write, write_mask | static_cast<long>(new_index)) != write)
		return false;
	local_sub(old_index - new_index, &cpu_buffer->entries_bytes);
	return true;
}

} // namespace

// ---- Writer entry points -------------------------------------------------

extern "C" struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length)
{
	if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
		return nullptr;
	preempt_disable();
	if (atomic_read(&buffer->record_disabled))
		goto out_nocheck;
	if (!trace_recursive_lock())
		goto out_nocheck;
	{
		const int cpu = raw_smp_processor_id();
		if (unlikely(!cpumask_test_cpu(cpu, &buffer->cpumask)))
			goto out;
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		if (atomic_read(&cpu_buffer->record_disabled))
			goto out;
		if (length > BUF_MAX_DATA_SIZE)
			goto out;
		struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
		if (!event)
			goto out;
		return event;
	}
out:
	trace_recursive_unlock();
out_nocheck:
	preempt_enable();
	return nullptr;
}
EXPORT_SYMBOL_GPL(ring_buffer_lock_reserve);

extern "C" int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	trace_recursive_unlock();
	preempt_enable();
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_unlock_commit);

extern "C" void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	rb_event_discard(event);
	RB_WARN_ON(buffer, !local_read(&cpu_buffer->committing));
	rb_decrement_entry(cpu_buffer, event);
	if (!rb_try_to_discard(cpu_buffer, event))
		rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
	trace_recursive_unlock();
	preempt_enable();
}
EXPORT_SYMBOL_GPL(ring_buffer_discard_commit);

extern "C" int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data)
{
	if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
		return -EBUSY;
	PreemptDisableGuard no_preempt;
	if (atomic_read(&buffer->record_disabled))
		return -EBUSY;
	const int cpu = raw_smp_processor_id();
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return -EBUSY;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	if (atomic_read(&cpu_buffer->record_disabled))
		return -EBUSY;
	if (length > BUF_MAX_DATA_SIZE)
		return -EBUSY;
	struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
	if (!event)
		return -EBUSY;
	memcpy(rb_event_data(event), data, length);
	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_write);

extern "C" unsigned ring_buffer_event_length(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	const unsigned length = rb_event_length(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return length;
	return length - RB_EVNT_HDR_SIZE - (event->type_len ? 0 : sizeof(event->array[0]));
}
EXPORT_SYMBOL_GPL(ring_buffer_event_length);

extern "C" void *ring_buffer_event_data(struct ring_buffer_event *event) { return rb_event_data(event); }
EXPORT_SYMBOL_GPL(ring_buffer_event_data);

extern "C" u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int)
{
	PreemptDisableGuard no_preempt;
	return rb_time_stamp(buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_time_stamp);

extern "C" void ring_buffer_normalize_time_stamp(struct ring_buffer *, int, u64 *) {}
EXPORT_SYMBOL_GPL(ring_buffer_normalize_time_stamp);

extern "C" void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void)) { buffer->clock = clock; }

// ---- Recording switches ----------------------------------------------------

extern "C" void ring_buffer_record_disable(struct ring_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
EXPORT_SYMBOL_GPL(ring_buffer_record_disable);

extern "C" void ring_buffer_record_enable(struct ring_buffer *buffer) { atomic_dec(&buffer->record_disabled); }
EXPORT_SYMBOL_GPL(ring_buffer_record_enable);

extern "C" void ring_buffer_record_off(struct ring_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	for (;;) {
		const int found = atomic_cmpxchg(&buffer->record_disabled, rd, rd | RB_BUFFER_OFF);
		if (found == rd)
			return;
		rd = found;
	}
}
EXPORT_SYMBOL_GPL(ring_buffer_record_off);

extern "C" void ring_buffer_record_on(struct ring_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	for (;;) {
		const int found = atomic_cmpxchg(&buffer->record_disabled, rd, rd & ~RB_BUFFER_OFF);
		if (found == rd)
			return;
		rd = found;
	}
}
EXPORT_SYMBOL_GPL(ring_buffer_record_on);

extern "C" int ring_buffer_record_is_on(struct ring_buffer *buffer) { return !atomic_read(&buffer->record_disabled); }

extern "C" void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return;
	atomic_inc(&buffer->buffers[cpu]->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_disable_cpu);

extern "C" void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return;
	atomic_dec(&buffer->buffers[cpu]->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_enable_cpu);

extern "C" void tracing_off_permanent(void)
{
	__atomic_fetch_or(&ring_buffer_flags, static_cast<unsigned long>(RB_BUFFERS_DISABLED), __ATOMIC_SEQ_CST);
}

extern "C" void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val)
{
	MutexGuard guard(buffer->mutex);
	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
}
EXPORT_SYMBOL_GPL(ring_buffer_change_overwrite);

// ---- The header descriptions ----------------------------------------------

extern "C" int ring_buffer_print_page_header(struct trace_seq *s)
{
	trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n",
			 static_cast<unsigned>(sizeof(u64)), 0U);
	trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 static_cast<unsigned>(__builtin_offsetof(struct buffer_data_page, commit)),
			 static_cast<unsigned>(sizeof(local_t)), 1U);
	trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 static_cast<unsigned>(__builtin_offsetof(struct buffer_data_page, commit)), 1U, 1U);
	return trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
				static_cast<unsigned>(__builtin_offsetof(struct buffer_data_page, data)),
				BUF_PAGE_SIZE, 1U);
}

extern "C" int ring_buffer_print_entry_header(struct trace_seq *s)
{
	trace_seq_puts(s, "# compressed entry header\n");
	trace_seq_puts(s, "\ttype_len    :    5 bits\n");
	trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
	trace_seq_puts(s, "\tarray       :   32 bits\n");
	trace_seq_putc(s, '\n');
	trace_seq_printf(s, "\tpadding     : type == %d\n", static_cast<int>(RINGBUF_TYPE_PADDING));
	trace_seq_printf(s, "\ttime_extend : type == %d\n", static_cast<int>(RINGBUF_TYPE_TIME_EXTEND));
	return trace_seq_printf(s, "\tdata max type_len  == %d\n", static_cast<int>(RINGBUF_TYPE_DATA_TYPE_LEN_MAX));
}


// ---- Per-CPU buffers: allocation, resize, reset, swap ------------------------------

namespace {

void rb_free_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
	irq_work_sync(&cpu_buffer->irq_work.work);
	free_buffer_page(cpu_buffer->reader_page);
	if (cpu_buffer->pages) {
		rb_head_page_deactivate(cpu_buffer);
		struct list_head *head = cpu_buffer->pages;
		struct buffer_page *bpage, *tmp;
		list_for_each_entry_safe(bpage, tmp, head, list) {
			list_del_init(&bpage->list);
			free_buffer_page(bpage);
		}
		free_buffer_page(container_of(head, struct buffer_page, list));
	}
	kfree(cpu_buffer);
}

void update_pages_handler(struct work_struct *work);

struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct ring_buffer *buffer, long nr_pages, int cpu)
{
	auto *cpu_buffer = static_cast<struct ring_buffer_per_cpu *>(
		kzalloc_node(ALIGN(sizeof(struct ring_buffer_per_cpu), RB_CACHE_LINE), GFP_KERNEL, cpu_to_node(cpu)));
	if (!cpu_buffer)
		return nullptr;
	cpu_buffer->cpu = cpu;
	cpu_buffer->buffer = buffer;
	raw_spin_lock_init(&cpu_buffer->reader_lock);
	cpu_buffer->lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	INIT_WORK(&cpu_buffer->update_pages_work, update_pages_handler);
	init_completion(&cpu_buffer->update_done);
	rb_init_irq_work(&cpu_buffer->irq_work);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);

	cpu_buffer->reader_page = rb_alloc_buffer_page(cpu);
	if (!cpu_buffer->reader_page) {
		kfree(cpu_buffer);
		return nullptr;
	}
	if (WARN_ON(reinterpret_cast<unsigned long>(cpu_buffer->reader_page) & RB_FLAG_MASK)) {
		free_buffer_page(cpu_buffer->reader_page);
		kfree(cpu_buffer);
		return nullptr;
	}
	INIT_LIST_HEAD(&cpu_buffer->reader_page->list);

	WARN_ON(!nr_pages);
	LIST_HEAD(pages);
	if (__rb_allocate_pages(nr_pages, &pages, cpu)) {
		rb_free_cpu_buffer(cpu_buffer);
		return nullptr;
	}
	// The ring has no list head: unlink the temporary one.
	cpu_buffer->pages = pages.next;
	list_del(&pages);
	cpu_buffer->nr_pages = nr_pages;
	rb_check_pages(cpu_buffer);

	cpu_buffer->head_page = container_of(cpu_buffer->pages, struct buffer_page, list);
	cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
	rb_head_page_activate(cpu_buffer);
	return cpu_buffer;
}

// Removes nr_pages pages from the ring, the oldest data first; runs on the
// buffer's own CPU (or for an offline one), so only readers race with it.
bool rb_remove_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	LIST_HEAD(removed);
	{
		RawSpinIrqSave guard(cpu_buffer->reader_lock);
		atomic_inc(&cpu_buffer->record_disabled);
		struct buffer_page *start = cpu_buffer->tail_page;
		if (rb_is_reader_page(start))
			start = rb_page_of(start->list.next);
		// Walk the links into the removed pages and the one out of
		// the last, noting a head flag on any of them.
		unsigned long flag = 0;
		struct list_head *cur = &start->list;
		for (unsigned long i = 0; i <= nr_pages; i++) {
			flag |= rb_link_word(cur) & RB_FLAG_MASK;
			cur = rb_list_head(cur->next);
		}
		struct list_head *first = rb_list_head(start->list.next);
		struct list_head *last = cur->prev;
		struct buffer_page *kept = container_of(cur, struct buffer_page, list);
		// Unlink them in one step.
		start->list.next = reinterpret_cast<struct list_head *>(reinterpret_cast<unsigned long>(cur) |
									(flag ? static_cast<unsigned long>(RB_PAGE_HEAD) : 0UL));
		cur->prev = &start->list;
		if (flag)
			cpu_buffer->head_page = kept;
		cpu_buffer->pages = cur;
		first->prev = &removed;
		removed.next = first;
		for (struct list_head *p = first; p != last; p = rb_list_head(p->next))
			rb_list_head_clear(p);
		last->next = &removed;
		removed.prev = last;
		// Iterators see the change and restart.
		cpu_buffer->read = 0;
		atomic_dec(&cpu_buffer->record_disabled);
	}
	unsigned long freed = 0;
	struct buffer_page *bpage, *tmp;
	list_for_each_entry_safe(bpage, tmp, &removed, list) {
		if (rb_page_entries(bpage)) {
			local_add(rb_page_entries(bpage), &cpu_buffer->overrun);
			local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		}
		list_del_init(&bpage->list);
		free_buffer_page(bpage);
		freed++;
	}
	return !RB_WARN_ON(cpu_buffer, freed != nr_pages);
}

// Links the new pages in just before the head page, where the writer
// reaches them first.
bool rb_insert_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *pages = &cpu_buffer->new_pages;
	bool success = false;
	{
		RawSpinIrqSave guard(cpu_buffer->reader_lock);
		for (int i = 0; i < 10; i++) {
			struct buffer_page *head_page = rb_set_head_page(cpu_buffer);
			if (!head_page)
				break;
			struct list_head *prev_page = head_page->list.prev;
			struct list_head *first_page = pages->next;
			struct list_head *last_page = pages->prev;
			const unsigned long head_with_flag = reinterpret_cast<unsigned long>(&head_page->list) | RB_PAGE_HEAD;
			last_page->next = reinterpret_cast<struct list_head *>(head_with_flag);
			first_page->prev = prev_page;
			if (cmpxchg(&rb_link_word(prev_page), head_with_flag, reinterpret_cast<unsigned long>(first_page)) ==
			    head_with_flag) {
				head_page->list.prev = last_page;
				success = true;
				break;
			}
			last_page->next = pages;
		}
		if (success)
			INIT_LIST_HEAD(pages);
	}
	if (RB_WARN_ON(cpu_buffer, !success)) {
		pages->prev->next = pages;
		rb_free_page_list(pages);
	}
	return success;
}

void rb_update_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	bool success;
	if (cpu_buffer->nr_pages_to_update > 0)
		success = rb_insert_pages(cpu_buffer);
	else
		success = rb_remove_pages(cpu_buffer, -cpu_buffer->nr_pages_to_update);
	if (success)
		cpu_buffer->nr_pages += cpu_buffer->nr_pages_to_update;
}

void update_pages_handler(struct work_struct *work)
{
	struct ring_buffer_per_cpu *cpu_buffer = container_of(work, struct ring_buffer_per_cpu, update_pages_work);
	rb_update_pages(cpu_buffer);
	complete(&cpu_buffer->update_done);
}

void rb_reset_cpu(struct ring_buffer_per_cpu *cpu_buffer)
{
	rb_head_page_deactivate(cpu_buffer);
	cpu_buffer->head_page = container_of(cpu_buffer->pages, struct buffer_page, list);
	struct buffer_page *head = cpu_buffer->head_page;
	local_set(&head->write, 0);
	local_set(&head->entries, 0);
	local_set(&head->page->commit, 0);
	head->read = 0;
	head->real_end = 0;
	cpu_buffer->tail_page = cpu_buffer->commit_page = head;

	struct buffer_page *reader = cpu_buffer->reader_page;
	INIT_LIST_HEAD(&reader->list);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	local_set(&reader->write, 0);
	local_set(&reader->entries, 0);
	local_set(&reader->page->commit, 0);
	reader->read = 0;
	reader->real_end = 0;

	local_set(&cpu_buffer->entries_bytes, 0);
	local_set(&cpu_buffer->overrun, 0);
	local_set(&cpu_buffer->commit_overrun, 0);
	local_set(&cpu_buffer->dropped_events, 0);
	local_set(&cpu_buffer->entries, 0);
	local_set(&cpu_buffer->committing, 0);
	local_set(&cpu_buffer->commits, 0);
	cpu_buffer->read = 0;
	cpu_buffer->read_bytes = 0;
	cpu_buffer->write_stamp = 0;
	cpu_buffer->read_stamp = 0;
	cpu_buffer->lost_events = 0;
	cpu_buffer->last_overrun = 0;
	rb_head_page_activate(cpu_buffer);
}

int rb_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	struct ring_buffer *buffer = container_of(self, struct ring_buffer, cpu_notify);
	const long cpu = reinterpret_cast<long>(hcpu);
	if ((action & ~CPU_EV_FROZEN) != CPU_EV_UP_PREPARE)
		return NOTIFY_OK;
	if (cpumask_test_cpu(cpu, &buffer->cpumask))
		return NOTIFY_OK;
	// The common size, or 2 pages when the sizes differ.
	unsigned long nr_pages = 0;
	bool same = true;
	int cpu_i;
	for_each_buffer_cpu(buffer, cpu_i) {
		if (!nr_pages)
			nr_pages = buffer->buffers[cpu_i]->nr_pages;
		if (nr_pages != buffer->buffers[cpu_i]->nr_pages) {
			same = false;
			break;
		}
	}
	if (!same || !nr_pages)
		nr_pages = 2;
	struct ring_buffer_per_cpu *cpu_buffer = rb_allocate_cpu_buffer(buffer, nr_pages, cpu);
	if (!cpu_buffer) {
		WARN(1, "failed to allocate ring buffer on CPU %ld\n", cpu);
		return NOTIFY_OK;
	}
	buffer->buffers[cpu] = cpu_buffer;
	smp_wmb();
	cpumask_set_cpu(cpu, &buffer->cpumask);
	return NOTIFY_OK;
}

void rb_free_buffers(struct ring_buffer *buffer)
{
	int cpu;
	for_each_buffer_cpu(buffer, cpu) {
		if (buffer->buffers[cpu])
			rb_free_cpu_buffer(buffer->buffers[cpu]);
	}
	kfree(buffer->buffers);
	kfree(buffer);
}

long rb_size_to_pages(unsigned long size)
{
	const long nr_pages = DIV_ROUND_UP(size, BUF_PAGE_SIZE);
	return nr_pages < 2 ? 2 : nr_pages;
}

} // namespace

extern "C" struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key)
{
	auto *buffer = static_cast<struct ring_buffer *>(
		kzalloc(ALIGN(sizeof(struct ring_buffer), RB_CACHE_LINE), GFP_KERNEL));
	if (!buffer)
		return nullptr;
	const long nr_pages = rb_size_to_pages(size);
	buffer->flags = flags;
	buffer->clock = trace_clock_local;
	buffer->reader_lock_key = key;
	rb_init_irq_work(&buffer->irq_work);
	mutex_init(&buffer->mutex);
	buffer->cpus = nr_cpu_ids;
	buffer->buffers = static_cast<struct ring_buffer_per_cpu **>(
		kzalloc(sizeof(struct ring_buffer_per_cpu *) * nr_cpu_ids, GFP_KERNEL));
	if (!buffer->buffers) {
		kfree(buffer);
		return nullptr;
	}
	// No processor comes up between the copy of the mask and the
	// notifier's registration.
	CpuMapsUpdateGuard maps;
	cpumask_copy(&buffer->cpumask, cpu_online_mask);
	int cpu;
	for_each_buffer_cpu(buffer, cpu) {
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, cpu);
		if (!buffer->buffers[cpu]) {
			rb_free_buffers(buffer);
			return nullptr;
		}
	}
	buffer->cpu_notify.notifier_call = rb_cpu_notify;
	buffer->cpu_notify.priority = 0;
	__register_cpu_notifier(&buffer->cpu_notify);
	return buffer;
}
EXPORT_SYMBOL_GPL(__ring_buffer_alloc);

extern "C" void ring_buffer_free(struct ring_buffer *buffer)
{
	{
		CpuMapsUpdateGuard maps;
		__unregister_cpu_notifier(&buffer->cpu_notify);
	}
	irq_work_sync(&buffer->irq_work.work);
	rb_free_buffers(buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_free);

extern "C" int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id)
{
	if (!buffer)
		return size;
	if (cpu_id != RING_BUFFER_ALL_CPUS && !cpumask_test_cpu(cpu_id, &buffer->cpumask))
		return size;
	const long nr_pages = rb_size_to_pages(size);
	size = nr_pages * BUF_PAGE_SIZE;
	if (atomic_read(&buffer->resize_disabled))
		return -EBUSY;

	MutexGuard guard(buffer->mutex);
	int cpu;
	auto wanted = [&](int c) { return cpu_id == RING_BUFFER_ALL_CPUS || c == cpu_id; };
	auto undo = [&]() {
		for_each_buffer_cpu(buffer, cpu) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			cpu_buffer->nr_pages_to_update = 0;
			rb_free_page_list(&cpu_buffer->new_pages);
		}
	};
	for_each_buffer_cpu(buffer, cpu) {
		if (!wanted(cpu))
			continue;
		struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
		cpu_buffer->nr_pages_to_update = nr_pages - cpu_buffer->nr_pages;
		if (cpu_buffer->nr_pages_to_update <= 0)
			continue;
		INIT_LIST_HEAD(&cpu_buffer->new_pages);
		if (__rb_allocate_pages(cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages, cpu)) {
			undo();
			return -ENOMEM;
		}
	}
	{
		// Each update runs on its own CPU, racing only with readers.
		OnlineCpusGuard hotplug;
		for_each_buffer_cpu(buffer, cpu) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			if (!wanted(cpu) || !cpu_buffer->nr_pages_to_update)
				continue;
			if (!cpu_online(cpu)) {
				rb_update_pages(cpu_buffer);
				cpu_buffer->nr_pages_to_update = 0;
			} else {
				schedule_work_on(cpu, &cpu_buffer->update_pages_work);
			}
		}
		for_each_buffer_cpu(buffer, cpu) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			if (!wanted(cpu) || !cpu_buffer->nr_pages_to_update)
				continue;
			if (cpu_online(cpu))
				wait_for_completion(&cpu_buffer->update_done);
			cpu_buffer->nr_pages_to_update = 0;
		}
	}
	// With recording off nothing else checks the lists: do it here.
	if (atomic_read(&buffer->record_disabled)) {
		atomic_inc(&buffer->record_disabled);
		synchronize_sched();
		for_each_buffer_cpu(buffer, cpu) {
			struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
			RawSpinIrqSave reader(cpu_buffer->reader_lock);
			rb_check_pages(cpu_buffer);
		}
		atomic_dec(&buffer->record_disabled);
	}
	return size;
}
EXPORT_SYMBOL_GPL(ring_buffer_resize);

extern "C" void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer->cpumask))
		return;
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
	atomic_inc(&buffer->resize_disabled);
	atomic_inc(&cpu_buffer->record_disabled);
	// Writers that started before are done after this.
	synchronize_sched();
	{
		RawSpinIrqSave reader(cpu_buffer->reader_lock);
		if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
			SwapLockGuard swap(cpu_buffer);
			rb_reset_cpu(cpu_buffer);
		}
	}
	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&buffer->resize_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset_cpu);

extern "C" void ring_buffer_reset(struct ring_buffer *buffer)
{
	int cpu;
	for_each_buffer_cpu(buffer, cpu)
		ring_buffer_reset_cpu(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset);

extern "C" int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu)
{
	if (!cpumask_test_cpu(cpu, &buffer_a->cpumask) || !cpumask_test_cpu(cpu, &buffer_b->cpumask))
		return -EINVAL;
	struct ring_buffer_per_cpu *cpu_buffer_a = buffer_a->buffers[cpu];
	struct ring_buffer_per_cpu *cpu_buffer_b = buffer_b->buffers[cpu];
	if (cpu_buffer_a->nr_pages != cpu_buffer_b->nr_pages)
		return -EINVAL;
	if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
		return -EAGAIN;
	if (atomic_read(&buffer_a->record_disabled) || atomic_read(&buffer_b->record_disabled))
		return -EAGAIN;
	if (atomic_read(&cpu_buffer_a->record_disabled) || atomic_read(&cpu_buffer_b->record_disabled))
		return -EAGAIN;
	atomic_inc(&cpu_buffer_a->record_disabled);
	atomic_inc(&cpu_buffer_b->record_disabled);
	int ret = -EBUSY;
	// A writer that began on the old buffer notices the changed
	// back-pointer; an open reservation cannot be moved.
	if (!local_read(&cpu_buffer_a->committing) && !local_read(&cpu_buffer_b->committing)) {
		buffer_a->buffers[cpu] = cpu_buffer_b;
		buffer_b->buffers[cpu] = cpu_buffer_a;
		cpu_buffer_b->buffer = buffer_a;
		cpu_buffer_a->buffer = buffer_b;
		ret = 0;
	}
	atomic_dec(&cpu_buffer_a->record_disabled);
	atomic_dec(&cpu_buffer_b->record_disabled);
	return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_swap_cpu);
