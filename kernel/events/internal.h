// What the files of the performance-event core share: the output buffer
// (a type of its own, apart from the tracing ring buffer) and the core's
// helpers that the output side calls.
#pragma once

#include <varno/perf_event.h>
#include <varno/spinlock.h>
#include "rules.h"

struct user_struct;

namespace perf {

inline constexpr unsigned int PAGE_BYTES = 4096;

// The output buffer of one or more events. head, nest, events, wakeup and
// lost are changed only on the processor the writing events run on (the
// mapping and redirection rules keep them there); the exchange that takes
// lost is the only bus-locked one.
struct ring_buffer {
	atomic_t refcount;
	struct rcu_head callback_head;
	int nr_pages;
	int overwrite;
	atomic_t poll;
	atomic64_t head;
	atomic_t nest;
	atomic_t events;
	atomic64_t wakeup;
	atomic64_t lost;
	long watermark;
	spinlock_t event_lock; // guards event_list
	struct list_head event_list;
	atomic_t mmap_count;
	unsigned long mmap_locked;
	struct user_struct *mmap_user;
	struct perf_event_mmap_page *user_page;
	void *data_pages[0];
};

} // namespace perf

// Output side (ring_buffer.cpp).
void perf_event_set_sizes(struct perf_event *event);
// A buffer of nr_pages data pages and its control page, with one
// reference; a read-only one overwrites its oldest records.
perf::ring_buffer *rb_alloc(int nr_pages, long watermark, int cpu, bool writable);
void ring_buffer_attach(struct perf_event *event, perf::ring_buffer *rb);
perf::ring_buffer *ring_buffer_get(struct perf_event *event);
void ring_buffer_put(perf::ring_buffer *rb);
int perf_event_set_output(struct perf_event *event, struct perf_event *output_event);
int perf_mmap(struct file *file, struct vm_area_struct *vma);
void perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len);
void perf_output_skip(struct perf_output_handle *handle, unsigned int len);
void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
				struct perf_event *event);
void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				  struct perf_sample_data *data);
void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_log_throttle(struct perf_event *event, int enable);
void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_task);
void perf_event_wakeup(struct perf_event *event);
void perf_event_read_event(struct perf_event *event, struct task_struct *task);
unsigned int perf_poll_mask(struct perf_event *event);

// The nesting level of the caller: 3 NMI, 2 hardware interrupt, 1
// software interrupt (or bottom halves off), 0 task (software.cpp).
int perf_recursion_level(void);
// Starts a software event's next period from the last one; the number of
// periods that had run out (software.cpp).
u64 perf_swevent_set_period(struct perf_event *event);

// Core helpers the output side uses (core.cpp).
// Disables an event on this processor, which runs its context (the
// cross-call target of perf_event_disable).
int __perf_event_disable(void *info);
u64 perf_clock(void);
u64 perf_event_count(struct perf_event *event);
u64 primary_event_id(struct perf_event *event);
void calc_timer_values(struct perf_event *event, u64 *now, u64 *enabled, u64 *running);
bool perf_event_is_software(const struct perf_event *event);
void perf_event_read_for_sample(struct perf_event *event);
extern atomic_t nr_mmap_events;
extern atomic_t nr_comm_events;
extern atomic_t nr_task_events;
void perf_event_aux_ctx_walk(void (*output)(struct perf_event *event, void *data), void *data,
			     struct perf_event_context *task_ctx);
bool perf_event_filter_match(struct perf_event *event);
extern "C" char *strndup_user(const char __user *s, long n);
int perf_event_overflow_throttle(struct perf_event *event, int throttle, struct perf_sample_data *data,
				 struct pt_regs *regs);
