// The state of one reader of the trace: the `trace` file, a pipe, or a
// dump of the buffers.
#pragma once

#include <varno/cpumask.h>
#include <varno/mutex.h>
#include <varno/trace_seq.h>
#include "trace.h"

// What a reader of the `trace` file, a pipe or a dump walks with.
enum trace_iter_flags {
	TRACE_FILE_LAT_FMT = 1,
	TRACE_FILE_ANNOTATE = 2,
	TRACE_FILE_TIME_IN_NS = 4,
};

struct trace_iterator {
	struct trace_array *tr;
	struct tracer *trace; // a private copy of the instance's tracer
	struct trace_buffer *trace_buffer;
	void *private_data; // the tracer's (a C++ keyword cannot name it)
	int cpu_file;	    // -1 for all CPUs
	struct mutex mutex; // readers of one open file
	struct ring_buffer_iter **buffer_iter;
	unsigned long iter_flags;
	struct trace_seq tmp_seq;
	struct cpumask started;
	bool snapshot;
	// The per-read state a pipe read clears, from here on.
	struct trace_seq seq;
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	long long pos;
	long idx;
};

extern "C" {
// The oldest record among the reader's CPUs, without moving; its CPU,
// lost-event count and stamp through the pointers that are not null.
struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				      u64 *ent_ts);
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts);
// The same, stored in the iterator and stepped past: the iterator or null.
struct trace_iterator *trace_find_next_entry_inc(struct trace_iterator *iter);
void trace_consume(struct trace_iterator *iter);
int trace_empty(struct trace_iterator *iter);
enum print_line_t print_trace_line(struct trace_iterator *iter);
int trace_print_lat_context(struct trace_iterator *iter);
// Puts the dumps on the panic chain (priority 150) and the die chain (200,
// oops only); start-up calls it once tracing works.
void register_trace_dump_notifiers(void);
unsigned long long nsecs_to_usecs(unsigned long long nsecs);
}

