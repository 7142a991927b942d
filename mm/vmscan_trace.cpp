// The reclaim tracepoints (system "vmscan"), defined once here.
#include <trace/events/vmscan.h>

extern "C" {
constinit struct tracepoint __tracepoint_mm_vmscan_lru_isolate = tracepoint_init("mm_vmscan_lru_isolate");
constinit struct tracepoint __tracepoint_mm_vmscan_memcg_isolate = tracepoint_init("mm_vmscan_memcg_isolate");
constinit struct tracepoint __tracepoint_mm_vmscan_writepage = tracepoint_init("mm_vmscan_writepage");
constinit struct tracepoint __tracepoint_mm_vmscan_lru_shrink_inactive =
	tracepoint_init("mm_vmscan_lru_shrink_inactive");
constinit struct tracepoint __tracepoint_mm_vmscan_kswapd_sleep = tracepoint_init("mm_vmscan_kswapd_sleep");
constinit struct tracepoint __tracepoint_mm_vmscan_kswapd_wake = tracepoint_init("mm_vmscan_kswapd_wake");
constinit struct tracepoint __tracepoint_mm_vmscan_wakeup_kswapd = tracepoint_init("mm_vmscan_wakeup_kswapd");
constinit struct tracepoint __tracepoint_mm_shrink_slab_start = tracepoint_init("mm_shrink_slab_start");
constinit struct tracepoint __tracepoint_mm_shrink_slab_end = tracepoint_init("mm_shrink_slab_end");
constinit struct tracepoint __tracepoint_mm_vmscan_direct_reclaim_begin =
	tracepoint_init("mm_vmscan_direct_reclaim_begin");
constinit struct tracepoint __tracepoint_mm_vmscan_direct_reclaim_end = tracepoint_init("mm_vmscan_direct_reclaim_end");
constinit struct tracepoint __tracepoint_mm_vmscan_memcg_reclaim_begin =
	tracepoint_init("mm_vmscan_memcg_reclaim_begin");
constinit struct tracepoint __tracepoint_mm_vmscan_memcg_reclaim_end = tracepoint_init("mm_vmscan_memcg_reclaim_end");
constinit struct tracepoint __tracepoint_mm_vmscan_memcg_softlimit_reclaim_begin =
	tracepoint_init("mm_vmscan_memcg_softlimit_reclaim_begin");
constinit struct tracepoint __tracepoint_mm_vmscan_memcg_softlimit_reclaim_end =
	tracepoint_init("mm_vmscan_memcg_softlimit_reclaim_end");
}

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_mm_vmscan_lru_isolate,
	&__tracepoint_mm_vmscan_memcg_isolate,
	&__tracepoint_mm_vmscan_writepage,
	&__tracepoint_mm_vmscan_lru_shrink_inactive,
	&__tracepoint_mm_vmscan_kswapd_sleep,
	&__tracepoint_mm_vmscan_kswapd_wake,
	&__tracepoint_mm_vmscan_wakeup_kswapd,
	&__tracepoint_mm_shrink_slab_start,
	&__tracepoint_mm_shrink_slab_end,
	&__tracepoint_mm_vmscan_direct_reclaim_begin,
	&__tracepoint_mm_vmscan_direct_reclaim_end,
	&__tracepoint_mm_vmscan_memcg_reclaim_begin,
	&__tracepoint_mm_vmscan_memcg_reclaim_end,
	&__tracepoint_mm_vmscan_memcg_softlimit_reclaim_begin,
	&__tracepoint_mm_vmscan_memcg_softlimit_reclaim_end,
};
