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
