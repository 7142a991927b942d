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

