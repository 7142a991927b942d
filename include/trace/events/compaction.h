// Compaction trace events: the hooks the compaction scanners and
// compact_zone call.
#pragma once

#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_mm_compaction_isolate_migratepages;
extern struct tracepoint __tracepoint_mm_compaction_isolate_freepages;
extern struct tracepoint __tracepoint_mm_compaction_migratepages;
extern struct tracepoint __tracepoint_mm_compaction_begin;
extern struct tracepoint __tracepoint_mm_compaction_end;
}

// "nr_scanned=%lu nr_taken=%lu"
inline constexpr tracepoint_event<__tracepoint_mm_compaction_isolate_migratepages, unsigned long, unsigned long>
	trace_mm_compaction_isolate_migratepages;
inline constexpr tracepoint_event<__tracepoint_mm_compaction_isolate_freepages, unsigned long, unsigned long>
	trace_mm_compaction_isolate_freepages;
// "nr_migrated=%lu nr_failed=%lu"
inline constexpr tracepoint_event<__tracepoint_mm_compaction_migratepages, unsigned long, unsigned long>
	trace_mm_compaction_migratepages;
// "zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu"
inline constexpr tracepoint_event<__tracepoint_mm_compaction_begin, unsigned long, unsigned long, unsigned long,
				  unsigned long>
	trace_mm_compaction_begin;
// "status=%d"
inline constexpr tracepoint_event<__tracepoint_mm_compaction_end, int> trace_mm_compaction_end;

// Record layouts (event classes); records start with the tracing header.
#include <varno/ftrace_event.h>

struct mm_compaction_isolate_template_record {
	struct trace_entry ent;
	unsigned long nr_scanned;
	unsigned long nr_taken;

	void assign(unsigned long scanned, unsigned long taken)
	{
		nr_scanned = scanned;
		nr_taken = taken;
	}
};
static_assert(__builtin_offsetof(mm_compaction_isolate_template_record, nr_taken) == 16);
static_assert(sizeof(mm_compaction_isolate_template_record) == 24);

struct mm_compaction_migratepages_record {
	struct trace_entry ent;
	unsigned long nr_migrated;
	unsigned long nr_failed;

	void assign(unsigned long migrated, unsigned long failed)
	{
		nr_migrated = migrated;
		nr_failed = failed;
	}
};
static_assert(__builtin_offsetof(mm_compaction_migratepages_record, nr_failed) == 16);
static_assert(sizeof(mm_compaction_migratepages_record) == 24);

struct mm_compaction_begin_record {
	struct trace_entry ent;
	unsigned long zone_start;
	unsigned long migrate_start;
	unsigned long free_start;
	unsigned long zone_end;

	void assign(unsigned long zs, unsigned long ms, unsigned long fs, unsigned long ze)
	{
		zone_start = zs;
		migrate_start = ms;
		free_start = fs;
		zone_end = ze;
	}
};
static_assert(__builtin_offsetof(mm_compaction_begin_record, zone_end) == 32);
static_assert(sizeof(mm_compaction_begin_record) == 40);

struct mm_compaction_end_record {
	struct trace_entry ent;
	int status;

	void assign(int st) { status = st; }
};
static_assert(__builtin_offsetof(mm_compaction_end_record, status) == 8);
static_assert(sizeof(mm_compaction_end_record) == 12);
