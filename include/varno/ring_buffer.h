// The tracing ring buffer: one circular list of pages per processor,
// written without locks by that processor only (from task, soft-interrupt,
// hard-interrupt and NMI context, nested in any order) and read from any
// processor. The page and event layout below is what user space reads
// unchanged from the raw per-CPU pipe files.
//
// Not to be confused with the performance-event output buffer, which is a
// different record of the same name in its own namespace.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct ring_buffer;
struct ring_buffer_iter;
struct trace_seq;
struct file;
struct poll_table_struct;
struct lock_class_key;

// The kinds of event, by the 5-bit type_len of its header word. 1 to 28 are
// data events whose payload is 4 x type_len bytes; 0 is a data event whose
// length is in array[0].
enum ring_buffer_type {
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING = 29,
	RINGBUF_TYPE_TIME_EXTEND = 30,
	RINGBUF_TYPE_TIME_STAMP = 31,
};

struct ring_buffer_event {
	u32 type_len : 5, time_delta : 27;
	u32 array[];
};
static_assert(sizeof(struct ring_buffer_event) == 4);

// The layout of one 4096-byte data page.
inline constexpr unsigned BUF_PAGE_HDR_SIZE = 16;
inline constexpr unsigned BUF_PAGE_SIZE = 4096 - BUF_PAGE_HDR_SIZE;
// The largest payload of one event: the data area less two header words.
inline constexpr unsigned BUF_MAX_DATA_SIZE = BUF_PAGE_SIZE - 2 * sizeof(u32);
inline constexpr unsigned RB_EVNT_HDR_SIZE = 4;
inline constexpr unsigned RB_ALIGNMENT = 4;
inline constexpr unsigned RB_MAX_SMALL_DATA = RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
inline constexpr unsigned RB_LEN_TIME_EXTEND = 8;
inline constexpr unsigned RB_LEN_TIME_STAMP = 16;
// A time delta in an event header holds 27 bits; more takes an extension.
inline constexpr unsigned TS_SHIFT = 27;
inline constexpr u64 TS_MASK = (1ULL << TS_SHIFT) - 1;

// Flags of a page's commit word as handed to a reader by
// ring_buffer_read_page: events were lost before the page, and their count
// is stored after the data.
inline constexpr unsigned long RB_MISSED_EVENTS = 1UL << 31;
inline constexpr unsigned long RB_MISSED_STORED = 1UL << 30;

// The whole length of a data event for a payload of `length` bytes: a
// header word, a length word beyond 112 bytes of payload, rounded up to 4.
// An empty payload counts as one byte.
constexpr unsigned rb_calculate_event_length(unsigned length)
{
	if (!length)
		length = 1;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	return (length + RB_ALIGNMENT - 1) & ~(RB_ALIGNMENT - 1);
}
static_assert(rb_calculate_event_length(0) == 8 && rb_calculate_event_length(112) == 116);
static_assert(rb_calculate_event_length(113) == 124 && rb_calculate_event_length(BUF_MAX_DATA_SIZE) == BUF_PAGE_SIZE);

// Overwrite the oldest page when the buffer is full (else refuse events).
inline constexpr unsigned RB_FL_OVERWRITE = 1;

// The word shared by every ring buffer: writing and swapping require it to
// be exactly RB_BUFFERS_ON.
enum {
	RB_BUFFERS_ON_BIT = 0,
	RB_BUFFERS_DISABLED_BIT = 1,
};
enum {
	RB_BUFFERS_ON = 1 << RB_BUFFERS_ON_BIT,
	RB_BUFFERS_DISABLED = 1 << RB_BUFFERS_DISABLED_BIT,
};

#define RING_BUFFER_ALL_CPUS (-1)

extern "C" {
extern unsigned long ring_buffer_flags;

// ---- Creation and life (the buffer's clock starts as trace_clock_local).
struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key);
void ring_buffer_free(struct ring_buffer *buffer);
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu);
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void));
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);
int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu);

// ---- Writing.
struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data);
unsigned ring_buffer_event_length(struct ring_buffer_event *event);
void *ring_buffer_event_data(struct ring_buffer_event *event);
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);

// ---- Recording switches.
void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
int ring_buffer_record_is_on(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);
void tracing_off_permanent(void);

// ---- Consuming reads.
struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);
int ring_buffer_empty(struct ring_buffer *buffer);
int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);

// ---- Whole pages.
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data);
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);
size_t ring_buffer_page_len(void *page);

// ---- Iterators (recording on their processor stays off from prepare to
// finish).
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu);
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);

// ---- Waiting.
int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full);
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
			  struct poll_table_struct *poll_table);

// ---- Statistics.
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);

// ---- The header_page and header_event descriptions.
int ring_buffer_print_page_header(struct trace_seq *s);
int ring_buffer_print_entry_header(struct trace_seq *s);
}

static inline struct ring_buffer *ring_buffer_alloc(unsigned long size, unsigned flags)
{
	return __ring_buffer_alloc(size, flags, nullptr);
}
