// Internals of the tracing ring buffer shared by its writer and allocation
// side (ring_buffer.cpp) and its reader side (ring_buffer_read.cpp): the
// page records, the per-CPU and buffer records, and the event and page-link
// helpers both walk with. Nothing outside the ring buffer includes it.
#pragma once
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/irq_work.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/ring_buffer.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <asm/local.h>


// ---- Records -----------------------------------------------------------

struct buffer_data_page {
	u64 time_stamp;
	local_t commit;
	unsigned char data[BUF_PAGE_SIZE];
};
static_assert(sizeof(struct buffer_data_page) == 4096);
static_assert(__builtin_offsetof(struct buffer_data_page, commit) == 8);
static_assert(__builtin_offsetof(struct buffer_data_page, data) == BUF_PAGE_HDR_SIZE);

// The low 20 bits of a page's write and entries words count bytes and
// events; each move of the tail onto the page adds RB_WRITE_INTCNT.
constexpr unsigned long RB_WRITE_MASK = 0xfffff;
constexpr unsigned long RB_WRITE_INTCNT = 1UL << 20;

struct buffer_page {
	struct list_head list; // next carries the head flags in its low bits
	local_t write;
	unsigned read; // reader position, on the reader page only
	local_t entries;
	unsigned long real_end; // end of data when the writer padded the page
	struct buffer_data_page *page;
};

// Flags of a list link about the page it points to, and the answer for a
// link that no longer points to the page asked about.
enum : unsigned long {
	RB_PAGE_NORMAL = 0,
	RB_PAGE_HEAD = 1,
	RB_PAGE_UPDATE = 2,
	RB_FLAG_MASK = 3,
	RB_PAGE_MOVED = 4,
};

struct rb_irq_work {
	struct irq_work work;
	wait_queue_head_t waiters;
	wait_queue_head_t full_waiters;
	bool waiters_pending;
	bool full_waiters_pending;
	bool wakeup_full;
};


struct ring_buffer_per_cpu {
	int cpu;
	atomic_t record_disabled;
	struct ring_buffer *buffer;
	raw_spinlock_t reader_lock; // readers of this CPU; taken with interrupts off
	arch_spinlock_t lock;	    // the reader-page swap; under reader_lock
	unsigned long nr_pages;	    // pages in the ring, the reader page not counted
	struct list_head *pages;    // a link into the ring (it has no list head)
	struct buffer_page *head_page;
	struct buffer_page *tail_page;
	struct buffer_page *commit_page;
	struct buffer_page *reader_page;
	unsigned long lost_events; // under reader_lock
	unsigned long last_overrun;
	local_t entries_bytes;
	local_t entries;
	local_t overrun;
	local_t commit_overrun;
	local_t dropped_events;
	local_t committing;
	local_t commits;
	unsigned long read; // under reader_lock
	unsigned long read_bytes;
	u64 write_stamp;
	u64 read_stamp;
	long nr_pages_to_update; // resize; under the buffer's mutex
	struct list_head new_pages;
	struct work_struct update_pages_work;
	struct completion update_done;
	struct rb_irq_work irq_work;
};

struct ring_buffer {
	unsigned flags;
	int cpus;
	atomic_t record_disabled; // nested disables in the low bits, the off switch at bit 20
	atomic_t resize_disabled;
	struct cpumask cpumask; // CPUs with a per-CPU buffer
	struct lock_class_key *reader_lock_key;
	struct mutex mutex; // resizing and the overwrite switch
	struct ring_buffer_per_cpu **buffers;
	struct notifier_block cpu_notify;
	u64 (*clock)(void);
	struct rb_irq_work irq_work;
};

struct ring_buffer_iter {
	struct ring_buffer_per_cpu *cpu_buffer;
	unsigned long head;
	struct buffer_page *head_page;
	struct buffer_page *cache_reader_page;
	unsigned long cache_read;
	u64 read_stamp;
};

namespace rb_internal {



constexpr long RB_BUFFER_OFF = 1L << 20;
constexpr unsigned RB_EVNT_MIN_SIZE = 8;
// A time delta beyond 59 bits cannot be carried by an extension.
constexpr u64 RB_DELTA_WAY_TOO_BIG = 1ULL << 59;
constexpr int RB_MAX_RESERVE_ATTEMPTS = 1000;

inline struct ring_buffer *rb_owner(struct ring_buffer *buffer) { return buffer; }
inline struct ring_buffer *rb_owner(struct ring_buffer_per_cpu *cpu_buffer) { return cpu_buffer->buffer; }


// An internal inconsistency: warn with the place, and stop recording on the
// owning buffer for good (what was recorded stays readable). A macro so the
// warning names the place of the check.
} // namespace rb_internal

#define RB_WARN_ON(b, cond)                                                        \
	({                                                                         \
		bool __rb_cond = !!(cond);                                         \
		if (unlikely(__rb_cond)) {                                         \
			WARN_ON(1);                                                \
			atomic_inc(&rb_owner(b)->record_disabled);                 \
		}                                                                  \
		__rb_cond;                                                         \
	})

namespace rb_internal {


// ---- Events ------------------------------------------------------------

inline bool rb_null_event(const struct ring_buffer_event *event)
{
	return event->type_len == RINGBUF_TYPE_PADDING && !event->time_delta;
}

inline void rb_event_set_padding(struct ring_buffer_event *event)
{
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 0;
}

inline unsigned rb_event_data_length(const struct ring_buffer_event *event)
{
	if (event->type_len)
		return event->type_len * RB_ALIGNMENT + RB_EVNT_HDR_SIZE;
	return event->array[0] + RB_EVNT_HDR_SIZE;
}

// The whole length of any event; a null padding event has none (all ones).
inline unsigned rb_event_length(const struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event))
			return ~0U;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	default:
		return rb_event_data_length(event);
	}
}

inline struct ring_buffer_event *skip_time_extend(struct ring_buffer_event *event)
{
	return reinterpret_cast<struct ring_buffer_event *>(reinterpret_cast<char *>(event) + RB_LEN_TIME_EXTEND);
}

// The length of an event together with a time extension before it: the
// two are never separated.
inline unsigned rb_event_ts_length(struct ring_buffer_event *event)
{
	unsigned len = 0;
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND) {
		len = RB_LEN_TIME_EXTEND;
		event = skip_time_extend(event);
	}
	return len + rb_event_length(event);
}

// The payload of a data event (ring_buffer.cpp).
void *rb_event_data(struct ring_buffer_event *event);

// The offset of an event in its page's data area.
inline unsigned long rb_event_index(const struct ring_buffer_event *event)
{
	return (reinterpret_cast<unsigned long>(event) & (PAGE_SIZE - 1)) - BUF_PAGE_HDR_SIZE;
}

// ---- Pages and links ---------------------------------------------------

inline long rb_page_write(struct buffer_page *bpage) { return local_read(&bpage->write) & RB_WRITE_MASK; }
inline long rb_page_entries(struct buffer_page *bpage) { return local_read(&bpage->entries) & RB_WRITE_MASK; }
inline unsigned long rb_page_commit(struct buffer_page *bpage) { return local_read(&bpage->page->commit); }
inline unsigned long rb_commit_index(struct ring_buffer_per_cpu *cpu_buffer) { return rb_page_commit(cpu_buffer->commit_page); }

inline struct ring_buffer_event *__rb_page_index(struct buffer_page *bpage, unsigned long index)
{
	return reinterpret_cast<struct ring_buffer_event *>(bpage->page->data + index);
}

inline struct ring_buffer_event *rb_reader_event(struct ring_buffer_per_cpu *cpu_buffer)
{
	return __rb_page_index(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

inline struct ring_buffer_event *rb_iter_head_event(struct ring_buffer_iter *iter)
{
	return __rb_page_index(iter->head_page, iter->head);
}

inline void rb_init_page(struct buffer_data_page *bpage) { local_set(&bpage->commit, 0); }

inline unsigned long &rb_link_word(struct list_head *list) { return *reinterpret_cast<unsigned long *>(&list->next); }

inline struct list_head *rb_list_head(struct list_head *list)
{
	return reinterpret_cast<struct list_head *>(reinterpret_cast<unsigned long>(list) & ~RB_FLAG_MASK);
}

inline struct buffer_page *rb_page_of(struct list_head *list) { return container_of(rb_list_head(list), struct buffer_page, list); }

inline void rb_inc_page(struct buffer_page **bpage) { *bpage = rb_page_of((*bpage)->list.next); }

// The flag of the link `list` into `page`, or RB_PAGE_MOVED when the link
// no longer points to it.
inline unsigned long rb_is_head_page(struct buffer_page *page, struct list_head *list)
{
	const unsigned long val = __atomic_load_n(&rb_link_word(list), __ATOMIC_RELAXED);
	if ((val & ~RB_FLAG_MASK) != reinterpret_cast<unsigned long>(&page->list))
		return RB_PAGE_MOVED;
	return val & RB_FLAG_MASK;
}

// The reader page is the one its predecessor does not point back to.
inline bool rb_is_reader_page(struct buffer_page *page)
{
	struct list_head *list = page->list.prev;
	return rb_list_head(list->next) != &page->list;
}

inline void rb_set_list_to_head(struct list_head *list)
{
	unsigned long &word = rb_link_word(list);
	word = (word | RB_PAGE_HEAD) & ~RB_PAGE_UPDATE;
}

inline void rb_list_head_clear(struct list_head *list) { rb_link_word(list) &= ~RB_FLAG_MASK; }

inline void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *head = cpu_buffer->head_page;
	if (head)
		rb_set_list_to_head(head->list.prev);
}

// Clears the flags of every link of the ring.
inline void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer)
{
	rb_list_head_clear(cpu_buffer->pages);
	for (struct list_head *hd = cpu_buffer->pages->next; hd != cpu_buffer->pages; hd = hd->next)
		rb_list_head_clear(hd);
}

// Compare-and-swap of the flag on the link from `prev` into `head`:
// returns the flag found, or RB_PAGE_MOVED.
inline unsigned long rb_head_page_set(struct buffer_page *head, struct buffer_page *prev, unsigned long old_flag,
			       unsigned long new_flag)
{
	const unsigned long val = reinterpret_cast<unsigned long>(&head->list);
	const unsigned long found = cmpxchg(&rb_link_word(&prev->list), val | old_flag, val | new_flag);
	if ((found & ~RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return found & RB_FLAG_MASK;
}

// Puts `fresh` in place of the head page `old` in its predecessor's link,
// only while that link carries the plain head flag.
inline bool rb_head_page_replace(struct buffer_page *old, struct buffer_page *fresh)
{
	const unsigned long val = reinterpret_cast<unsigned long>(&old->list) | RB_PAGE_HEAD;
	return cmpxchg(&rb_link_word(old->list.prev), val, reinterpret_cast<unsigned long>(&fresh->list)) == val;
}

// Finds the head page: the one whose incoming link carries a flag.
inline struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
		return nullptr;
	struct list_head *list = cpu_buffer->pages;
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev->next) != list))
		return nullptr;
	struct buffer_page *head = cpu_buffer->head_page;
	struct buffer_page *page = head;
	// A writer may be moving the head while we look: three rounds.
	for (int i = 0; i < 3; i++) {
		do {
			if (rb_is_head_page(page, page->list.prev)) {
				cpu_buffer->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(cpu_buffer, 1);
	return nullptr;
}

inline unsigned long rb_num_of_entries(struct ring_buffer_per_cpu *cpu_buffer)
{
	return local_read(&cpu_buffer->entries) - (local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}

inline u64 rb_time_stamp(struct ring_buffer *buffer) { return buffer->clock(); }

} // namespace rb_internal

#define for_each_buffer_cpu(buffer, cpu) for_each_cpu((cpu), &(buffer)->cpumask)

namespace rb_internal {

// Pages are taken without retrying: a buffer too big for the memory fails
// rather than pushing the system into reclaim.
constexpr gfp_t RB_PAGE_GFP = gfp_t(GFP_KERNEL) | gfp_t(GFP_NORETRY);
using RawSpinIrqSave = LockGuard<lock_guard_ops::RawSpin, LockIrqMode::irqsave>;

// The per-CPU arch-level lock of the reader-page swap, interrupts off.
class SwapLockGuard {
public:
	[[nodiscard]] explicit SwapLockGuard(struct ring_buffer_per_cpu *cpu_buffer) : lock_(&cpu_buffer->lock)
	{
		arch_spin_lock(lock_);
	}
	~SwapLockGuard() { arch_spin_unlock(lock_); }
	SwapLockGuard(const SwapLockGuard &) = delete;
	SwapLockGuard &operator=(const SwapLockGuard &) = delete;

private:
	IrqSaveGuard irqs_;
	arch_spinlock_t *lock_;
};

// Checks a ring's links and flags (recording stops on a fault): 0 or -1.
int rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer);

// The waiters of a buffer or a per-CPU buffer, woken from irq_work after
// a commit (ring_buffer_read.cpp).
void rb_init_irq_work(struct rb_irq_work *work);
void rb_wake_up_waiters(struct irq_work *work);

} // namespace rb_internal
