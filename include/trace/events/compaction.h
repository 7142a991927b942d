// Compaction trace events. The tracing core is not built yet: the call
// sites stand under the events' names and cost nothing.
#pragma once

// "nr_scanned=%lu nr_taken=%lu"
static inline void trace_mm_compaction_isolate_migratepages(unsigned long, unsigned long) {}
static inline void trace_mm_compaction_isolate_freepages(unsigned long, unsigned long) {}
// "nr_migrated=%lu nr_failed=%lu"
static inline void trace_mm_compaction_migratepages(unsigned long, unsigned long) {}
// "zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu"
static inline void trace_mm_compaction_begin(unsigned long, unsigned long, unsigned long, unsigned long) {}
// "status=%d"
static inline void trace_mm_compaction_end(int) {}
