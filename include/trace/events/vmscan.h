// The reclaim trace events (system "vmscan"): pages isolated from and
// reclaimed off the LRU lists, pages written by reclaim, kswapd's sleeps
// and wake-ups, shrinker passes and the reclaim runs of allocators and
// memory control groups. Records start with the tracing header; their
// layouts are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;
struct shrinker;
struct shrink_control;

extern "C" {
extern struct tracepoint __tracepoint_mm_vmscan_lru_isolate;
extern struct tracepoint __tracepoint_mm_vmscan_memcg_isolate;
extern struct tracepoint __tracepoint_mm_vmscan_writepage;
extern struct tracepoint __tracepoint_mm_vmscan_lru_shrink_inactive;
extern struct tracepoint __tracepoint_mm_vmscan_kswapd_sleep;
extern struct tracepoint __tracepoint_mm_vmscan_kswapd_wake;
extern struct tracepoint __tracepoint_mm_vmscan_wakeup_kswapd;
extern struct tracepoint __tracepoint_mm_shrink_slab_start;
extern struct tracepoint __tracepoint_mm_shrink_slab_end;
extern struct tracepoint __tracepoint_mm_vmscan_direct_reclaim_begin;
extern struct tracepoint __tracepoint_mm_vmscan_direct_reclaim_end;
extern struct tracepoint __tracepoint_mm_vmscan_memcg_reclaim_begin;
extern struct tracepoint __tracepoint_mm_vmscan_memcg_reclaim_end;
extern struct tracepoint __tracepoint_mm_vmscan_memcg_softlimit_reclaim_begin;
extern struct tracepoint __tracepoint_mm_vmscan_memcg_softlimit_reclaim_end;
}

// The writeback kinds of reclaim_flags; reclaim writes asynchronously.
inline constexpr int RECLAIM_WB_ANON = 0x0001;
inline constexpr int RECLAIM_WB_FILE = 0x0002;
inline constexpr int RECLAIM_WB_SYNC = 0x0004;
inline constexpr int RECLAIM_WB_ASYNC = 0x0008;
inline constexpr int RECLAIM_WB_MIXED = 0x0010;
inline constexpr int trace_reclaim_flags(bool file)
{
	return (file ? RECLAIM_WB_FILE : RECLAIM_WB_ANON) | RECLAIM_WB_ASYNC;
}

// (order, pages asked for, pages looked at, pages taken, isolation mode,
// 1 for a file list). The memory-cgroup form is declared but not emitted.
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_lru_isolate, int, unsigned long, unsigned long, unsigned long,
				  unsigned int, int>
	trace_mm_vmscan_lru_isolate;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_memcg_isolate, int, unsigned long, unsigned long,
				  unsigned long, unsigned int, int>
	trace_mm_vmscan_memcg_isolate;
// (page, reclaim_flags)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_writepage, struct page *, int> trace_mm_vmscan_writepage;
// (node, zone index, scanned, reclaimed, priority, reclaim_flags)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_lru_shrink_inactive, int, int, unsigned long, unsigned long,
				  int, int>
	trace_mm_vmscan_lru_shrink_inactive;
// (node)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_kswapd_sleep, int> trace_mm_vmscan_kswapd_sleep;
// (node, order)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_kswapd_wake, int, int> trace_mm_vmscan_kswapd_wake;
// (node, zone index, order)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_wakeup_kswapd, int, int, int> trace_mm_vmscan_wakeup_kswapd;
// (shrinker, its control, deferred objects taken over, pages scanned, LRU
// pages, freeable objects, delta, objects to scan)
inline constexpr tracepoint_event<__tracepoint_mm_shrink_slab_start, struct shrinker *, struct shrink_control *, long,
				  unsigned long, unsigned long, unsigned long, unsigned long long, unsigned long>
	trace_mm_shrink_slab_start;
// (shrinker, node, objects freed, deferred before, deferred after, left to scan)
inline constexpr tracepoint_event<__tracepoint_mm_shrink_slab_end, struct shrinker *, int, int, long, long, long>
	trace_mm_shrink_slab_end;
// (order, may_writepage, allocation flags) and (pages reclaimed)
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_direct_reclaim_begin, int, int, gfp_t>
	trace_mm_vmscan_direct_reclaim_begin;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_direct_reclaim_end, unsigned long>
	trace_mm_vmscan_direct_reclaim_end;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_memcg_reclaim_begin, int, int, gfp_t>
	trace_mm_vmscan_memcg_reclaim_begin;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_memcg_reclaim_end, unsigned long>
	trace_mm_vmscan_memcg_reclaim_end;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_memcg_softlimit_reclaim_begin, int, int, gfp_t>
	trace_mm_vmscan_memcg_softlimit_reclaim_begin;
inline constexpr tracepoint_event<__tracepoint_mm_vmscan_memcg_softlimit_reclaim_end, unsigned long>
	trace_mm_vmscan_memcg_softlimit_reclaim_end;
