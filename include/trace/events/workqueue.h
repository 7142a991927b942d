// The work-queue trace events (system "workqueue"): an item queued,
// activated, and run. Records start with the tracing header; their
// layouts are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct work_struct;
struct workqueue_struct;

extern "C" {
extern struct tracepoint __tracepoint_workqueue_queue_work;
extern struct tracepoint __tracepoint_workqueue_activate_work;
extern struct tracepoint __tracepoint_workqueue_execute_start;
extern struct tracepoint __tracepoint_workqueue_execute_end;
}

// (item, its function, queue, requested CPU, the chosen pool's CPU)
inline constexpr tracepoint_event<__tracepoint_workqueue_queue_work, struct work_struct *, void *,
				  struct workqueue_struct *, unsigned int, unsigned int>
	trace_workqueue_queue_work;
inline constexpr tracepoint_event<__tracepoint_workqueue_activate_work, struct work_struct *>
	trace_workqueue_activate_work;
// (item, the function about to run)
inline constexpr tracepoint_event<__tracepoint_workqueue_execute_start, struct work_struct *, void *>
	trace_workqueue_execute_start;
// (item; it may be freed already: only its address is recorded)
inline constexpr tracepoint_event<__tracepoint_workqueue_execute_end, struct work_struct *>
	trace_workqueue_execute_end;

struct workqueue_queue_work_record {
	struct trace_entry ent;
	void *work;
	void *function;
	void *workqueue;
	unsigned int req_cpu;
	unsigned int cpu;

	void assign(struct work_struct *w, void *fn, struct workqueue_struct *wq, unsigned int req, unsigned int c)
	{
		work = w;
		function = fn;
		workqueue = wq;
		req_cpu = req;
		cpu = c;
	}
};
static_assert(__builtin_offsetof(workqueue_queue_work_record, function) == 16);
static_assert(__builtin_offsetof(workqueue_queue_work_record, workqueue) == 24);
static_assert(__builtin_offsetof(workqueue_queue_work_record, req_cpu) == 32);
static_assert(__builtin_offsetof(workqueue_queue_work_record, cpu) == 36);
static_assert(sizeof(workqueue_queue_work_record) == 40);

// workqueue_activate_work and workqueue_execute_end.
struct workqueue_work_record {
	struct trace_entry ent;
	void *work;

	void assign(struct work_struct *w) { work = w; }
};
static_assert(sizeof(workqueue_work_record) == 16);

struct workqueue_execute_start_record {
	struct trace_entry ent;
	void *work;
	void *function;

	void assign(struct work_struct *w, void *fn)
	{
		work = w;
		function = fn;
	}
};
static_assert(__builtin_offsetof(workqueue_execute_start_record, function) == 16);
static_assert(sizeof(workqueue_execute_start_record) == 24);
