// The reclaim trace events (system "vmscan") over the tracepoints of
// mm/vmscan_trace.cpp.
#include <trace/events/kmem.h>
#include <trace/events/vmscan.h>
#include <varno/shrinker.h>
#include <varno/trace_seq.h>

namespace {

// Record layouts (event classes).

struct mm_vmscan_lru_isolate_template_record {
	struct trace_entry ent;
	int order;
	unsigned long nr_requested;
	unsigned long nr_scanned;
	unsigned long nr_taken;
	unsigned int isolate_mode;
	int file;

	void assign(int o, unsigned long requested, unsigned long scanned, unsigned long taken, unsigned int mode,
		    int is_file)
	{
		order = o;
		nr_requested = requested;
		nr_scanned = scanned;
		nr_taken = taken;
		isolate_mode = mode;
		file = is_file;
	}
};
static_assert(__builtin_offsetof(mm_vmscan_lru_isolate_template_record, nr_requested) == 16);
static_assert(__builtin_offsetof(mm_vmscan_lru_isolate_template_record, isolate_mode) == 40);
static_assert(__builtin_offsetof(mm_vmscan_lru_isolate_template_record, file) == 44);
static_assert(sizeof(mm_vmscan_lru_isolate_template_record) == 48);

struct mm_vmscan_writepage_record {
	struct trace_entry ent;
	struct page *page;
	int reclaim_flags;

	void assign(struct page *p, int flags)
	{
		page = p;
		reclaim_flags = flags;
	}
};
static_assert(__builtin_offsetof(mm_vmscan_writepage_record, reclaim_flags) == 16);
static_assert(sizeof(mm_vmscan_writepage_record) == 24);

struct mm_vmscan_lru_shrink_inactive_record {
	struct trace_entry ent;
	int nid;
	int zid;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	int priority;
	int reclaim_flags;

	void assign(int n, int z, unsigned long scanned, unsigned long reclaimed, int prio, int flags)
	{
		nid = n;
		zid = z;
		nr_scanned = scanned;
		nr_reclaimed = reclaimed;
		priority = prio;
		reclaim_flags = flags;
	}
};
static_assert(__builtin_offsetof(mm_vmscan_lru_shrink_inactive_record, nr_scanned) == 16);
static_assert(__builtin_offsetof(mm_vmscan_lru_shrink_inactive_record, priority) == 32);
static_assert(__builtin_offsetof(mm_vmscan_lru_shrink_inactive_record, reclaim_flags) == 36);
static_assert(sizeof(mm_vmscan_lru_shrink_inactive_record) == 40);

struct mm_vmscan_kswapd_sleep_record {
	struct trace_entry ent;
	int nid;

	void assign(int n) { nid = n; }
};
static_assert(sizeof(mm_vmscan_kswapd_sleep_record) == 12);

struct mm_vmscan_kswapd_wake_record {
	struct trace_entry ent;
	int nid;
	int order;

	void assign(int n, int o)
	{
		nid = n;
		order = o;
	}
};
static_assert(sizeof(mm_vmscan_kswapd_wake_record) == 16);

struct mm_vmscan_wakeup_kswapd_record {
	struct trace_entry ent;
	int nid;
	int zid;
	int order;

	void assign(int n, int z, int o)
	{
		nid = n;
		zid = z;
		order = o;
	}
};
static_assert(__builtin_offsetof(mm_vmscan_wakeup_kswapd_record, order) == 16);
static_assert(sizeof(mm_vmscan_wakeup_kswapd_record) == 20);

struct mm_shrink_slab_start_record {
	struct trace_entry ent;
	struct shrinker *shr;
	void *shrink;
	int nid;
	long nr_objects_to_shrink;
	gfp_t gfp_flags;
	unsigned long pgs_scanned;
	unsigned long lru_pgs;
	unsigned long cache_items;
	unsigned long long delta;
	unsigned long total_scan;

	void assign(struct shrinker *s, struct shrink_control *sc, long nr, unsigned long scanned, unsigned long lru,
		    unsigned long items, unsigned long long d, unsigned long total)
	{
		shr = s;
		shrink = reinterpret_cast<void *>(s->scan_objects);
		nid = sc->nid;
		nr_objects_to_shrink = nr;
		gfp_flags = sc->gfp_mask;
		pgs_scanned = scanned;
		lru_pgs = lru;
		cache_items = items;
		delta = d;
		total_scan = total;
	}
};
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, nid) == 24);
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, nr_objects_to_shrink) == 32);
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, gfp_flags) == 40);
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, pgs_scanned) == 48);
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, delta) == 72);
static_assert(__builtin_offsetof(mm_shrink_slab_start_record, total_scan) == 80);
static_assert(sizeof(mm_shrink_slab_start_record) == 88);

struct mm_shrink_slab_end_record {
	struct trace_entry ent;
	struct shrinker *shr;
	int nid;
	void *shrink;
	long unused_scan;
	long new_scan;
	int retval;
	long total_scan;

	void assign(struct shrinker *s, int n, int freed, long unused, long now, long total)
	{
		shr = s;
		nid = n;
		shrink = reinterpret_cast<void *>(s->scan_objects);
		unused_scan = unused;
		new_scan = now;
		retval = freed;
		total_scan = total;
	}
};
static_assert(__builtin_offsetof(mm_shrink_slab_end_record, nid) == 16);
static_assert(__builtin_offsetof(mm_shrink_slab_end_record, shrink) == 24);
static_assert(__builtin_offsetof(mm_shrink_slab_end_record, retval) == 48);
static_assert(__builtin_offsetof(mm_shrink_slab_end_record, total_scan) == 56);
static_assert(sizeof(mm_shrink_slab_end_record) == 64);

struct mm_vmscan_direct_reclaim_begin_template_record {
	struct trace_entry ent;
	int order;
	int may_writepage;
	gfp_t gfp_flags;

	void assign(int o, int may_write, gfp_t flags)
	{
		order = o;
		may_writepage = may_write;
		gfp_flags = flags;
	}
};
static_assert(__builtin_offsetof(mm_vmscan_direct_reclaim_begin_template_record, gfp_flags) == 16);
static_assert(sizeof(mm_vmscan_direct_reclaim_begin_template_record) == 20);

struct mm_vmscan_direct_reclaim_end_template_record {
	struct trace_entry ent;
	unsigned long nr_reclaimed;

	void assign(unsigned long reclaimed) { nr_reclaimed = reclaimed; }
};
static_assert(sizeof(mm_vmscan_direct_reclaim_end_template_record) == 16);

// The reclaim_flags names, tested in this order; 0 prints as
// "RECLAIM_WB_NONE".
constexpr struct trace_print_flags reclaim_flag_names[] = {
	{RECLAIM_WB_ANON, "RECLAIM_WB_ANON"},	{RECLAIM_WB_FILE, "RECLAIM_WB_FILE"},
	{RECLAIM_WB_MIXED, "RECLAIM_WB_MIXED"}, {RECLAIM_WB_SYNC, "RECLAIM_WB_SYNC"},
	{RECLAIM_WB_ASYNC, "RECLAIM_WB_ASYNC"}, {~0UL, nullptr},
};
const char *reclaim_flags_text(struct trace_seq *tmp, int flags)
{
	return flags ? ftrace_print_flags_seq(tmp, "|", static_cast<unsigned long>(flags), reclaim_flag_names)
		     : "RECLAIM_WB_NONE";
}
constexpr char reclaim_flags_fmt[] =
	"(REC->reclaim_flags) ? __print_flags(REC->reclaim_flags, \"|\", {0x0001u, \"RECLAIM_WB_ANON\"}, "
	"{0x0002u, \"RECLAIM_WB_FILE\"}, {0x0010u, \"RECLAIM_WB_MIXED\"}, {0x0004u, \"RECLAIM_WB_SYNC\"}, "
	"{0x0008u, \"RECLAIM_WB_ASYNC\"}) : \"RECLAIM_WB_NONE\"";

constexpr struct ftrace_field_desc mm_vmscan_lru_isolate_template_fields[] = {
	{"int", "order", 8, 4, 1},
	{"unsigned long", "nr_requested", 16, 8, 0},
	{"unsigned long", "nr_scanned", 24, 8, 0},
	{"unsigned long", "nr_taken", 32, 8, 0},
	{"isolate_mode_t", "isolate_mode", 40, 4, 0},
	{"int", "file", 44, 4, 1},
};
constexpr char print_fmt_mm_vmscan_lru_isolate_template[] =
	"\"isolate_mode=%d order=%d nr_requested=%lu nr_scanned=%lu nr_taken=%lu file=%d\", REC->isolate_mode, "
	"REC->order, REC->nr_requested, REC->nr_scanned, REC->nr_taken, REC->file";
constexpr const auto &mm_vmscan_lru_isolate_template_events =
	ftrace_event_kind_of<"vmscan", mm_vmscan_lru_isolate_template_fields, print_fmt_mm_vmscan_lru_isolate_template,
		mm_vmscan_lru_isolate_template_record, int, unsigned long, unsigned long, unsigned long, unsigned int,
		int>;

constexpr struct ftrace_field_desc mm_vmscan_writepage_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"int", "reclaim_flags", 16, 4, 1},
};
void print_mm_vmscan_writepage(struct trace_seq *s, struct trace_seq *tmp, const mm_vmscan_writepage_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu flags=%s", r->page, kmem_trace_pfn(r->page),
			 reclaim_flags_text(tmp, r->reclaim_flags));
}
constexpr ftrace_fmt_join print_fmt_mm_vmscan_writepage{
	"\"page=%p pfn=%lu flags=%s\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, ",
	reclaim_flags_fmt, ""};

constexpr struct ftrace_field_desc mm_vmscan_lru_shrink_inactive_fields[] = {
	{"int", "nid", 8, 4, 1},
	{"int", "zid", 12, 4, 1},
	{"unsigned long", "nr_scanned", 16, 8, 0},
	{"unsigned long", "nr_reclaimed", 24, 8, 0},
	{"int", "priority", 32, 4, 1},
	{"int", "reclaim_flags", 36, 4, 1},
};
void print_mm_vmscan_lru_shrink_inactive(struct trace_seq *s, struct trace_seq *tmp,
		const mm_vmscan_lru_shrink_inactive_record *r)
{
	trace_seq_printf(s, "nid=%d zid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s", r->nid, r->zid,
			 static_cast<long>(r->nr_scanned), static_cast<long>(r->nr_reclaimed), r->priority,
			 reclaim_flags_text(tmp, r->reclaim_flags));
}
constexpr ftrace_fmt_join print_fmt_mm_vmscan_lru_shrink_inactive{
	"\"nid=%d zid=%d nr_scanned=%ld nr_reclaimed=%ld priority=%d flags=%s\", REC->nid, REC->zid, REC->nr_scanned, "
	"REC->nr_reclaimed, REC->priority, ", reclaim_flags_fmt, ""};

constexpr struct ftrace_field_desc mm_vmscan_kswapd_sleep_fields[] = {
	{"int", "nid", 8, 4, 1},
};
constexpr char print_fmt_mm_vmscan_kswapd_sleep[] =
	"\"nid=%d\", REC->nid";
constexpr const auto &mm_vmscan_kswapd_sleep_events =
	ftrace_event_kind_of<"vmscan", mm_vmscan_kswapd_sleep_fields, print_fmt_mm_vmscan_kswapd_sleep,
		mm_vmscan_kswapd_sleep_record, int>;

constexpr struct ftrace_field_desc mm_vmscan_kswapd_wake_fields[] = {
	{"int", "nid", 8, 4, 1},
	{"int", "order", 12, 4, 1},
};
constexpr char print_fmt_mm_vmscan_kswapd_wake[] =
	"\"nid=%d order=%d\", REC->nid, REC->order";
constexpr const auto &mm_vmscan_kswapd_wake_events =
	ftrace_event_kind_of<"vmscan", mm_vmscan_kswapd_wake_fields, print_fmt_mm_vmscan_kswapd_wake,
		mm_vmscan_kswapd_wake_record, int, int>;

constexpr struct ftrace_field_desc mm_vmscan_wakeup_kswapd_fields[] = {
	{"int", "nid", 8, 4, 1},
	{"int", "zid", 12, 4, 1},
	{"int", "order", 16, 4, 1},
};
constexpr char print_fmt_mm_vmscan_wakeup_kswapd[] =
	"\"nid=%d zid=%d order=%d\", REC->nid, REC->zid, REC->order";
constexpr const auto &mm_vmscan_wakeup_kswapd_events =
	ftrace_event_kind_of<"vmscan", mm_vmscan_wakeup_kswapd_fields, print_fmt_mm_vmscan_wakeup_kswapd,
		mm_vmscan_wakeup_kswapd_record, int, int, int>;

constexpr struct ftrace_field_desc mm_shrink_slab_start_fields[] = {
	{"struct shrinker *", "shr", 8, 8, 0},
	{"void *", "shrink", 16, 8, 0},
	{"int", "nid", 24, 4, 1},
	{"long", "nr_objects_to_shrink", 32, 8, 1},
	{"gfp_t", "gfp_flags", 40, 4, 0},
	{"unsigned long", "pgs_scanned", 48, 8, 0},
	{"unsigned long", "lru_pgs", 56, 8, 0},
	{"unsigned long", "cache_items", 64, 8, 0},
	{"unsigned long long", "delta", 72, 8, 0},
	{"unsigned long", "total_scan", 80, 8, 0},
};
void print_mm_shrink_slab_start(struct trace_seq *s, struct trace_seq *, const mm_shrink_slab_start_record *r)
{
	char gfp[256];
	kmem_decode_gfp_flags(gfp, sizeof(gfp), r->gfp_flags);
	trace_seq_printf(s,
			 "%pF %p: nid: %d objects to shrink %ld gfp_flags %s pgs_scanned %ld lru_pgs %ld cache items %ld "
			 "delta %lld total_scan %ld",
			 r->shrink, static_cast<void *>(r->shr), r->nid, r->nr_objects_to_shrink, gfp,
			 static_cast<long>(r->pgs_scanned), static_cast<long>(r->lru_pgs), static_cast<long>(r->cache_items),
			 static_cast<long long>(r->delta), static_cast<long>(r->total_scan));
}
constexpr ftrace_fmt_join print_fmt_mm_shrink_slab_start{
	"\"%pF %p: nid: %d objects to shrink %ld gfp_flags %s pgs_scanned %ld lru_pgs %ld cache items %ld delta %lld "
	"total_scan %ld\", REC->shrink, REC->shr, REC->nid, REC->nr_objects_to_shrink, ", kmem_gfp_print_fmt,
	", REC->pgs_scanned, REC->lru_pgs, REC->cache_items, REC->delta, REC->total_scan"};

constexpr struct ftrace_field_desc mm_shrink_slab_end_fields[] = {
	{"struct shrinker *", "shr", 8, 8, 0},
	{"int", "nid", 16, 4, 1},
	{"void *", "shrink", 24, 8, 0},
	{"long", "unused_scan", 32, 8, 1},
	{"long", "new_scan", 40, 8, 1},
	{"int", "retval", 48, 4, 1},
	{"long", "total_scan", 56, 8, 1},
};
void print_mm_shrink_slab_end(struct trace_seq *s, struct trace_seq *, const mm_shrink_slab_end_record *r)
{
	trace_seq_printf(s,
			 "%pF %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld last shrinker return "
			 "val %d",
			 r->shrink, static_cast<void *>(r->shr), r->nid, r->unused_scan, r->new_scan, r->total_scan, r->retval);
}
constexpr char print_fmt_mm_shrink_slab_end[] =
	"\"%pF %p: nid: %d unused scan count %ld new scan count %ld total_scan %ld last shrinker return val %d\", "
	"REC->shrink, REC->shr, REC->nid, REC->unused_scan, REC->new_scan, REC->total_scan, REC->retval";

constexpr struct ftrace_field_desc mm_vmscan_direct_reclaim_begin_template_fields[] = {
	{"int", "order", 8, 4, 1},
	{"int", "may_writepage", 12, 4, 1},
	{"gfp_t", "gfp_flags", 16, 4, 0},
};
void print_mm_vmscan_direct_reclaim_begin_template(struct trace_seq *s, struct trace_seq *,
		const mm_vmscan_direct_reclaim_begin_template_record *r)
{
	char gfp[256];
	kmem_decode_gfp_flags(gfp, sizeof(gfp), r->gfp_flags);
	trace_seq_printf(s, "order=%d may_writepage=%d gfp_flags=%s", r->order, r->may_writepage, gfp);
}
constexpr ftrace_fmt_join print_fmt_mm_vmscan_direct_reclaim_begin_template{
	"\"order=%d may_writepage=%d gfp_flags=%s\", REC->order, REC->may_writepage, ", kmem_gfp_print_fmt, ""};

constexpr struct ftrace_field_desc mm_vmscan_direct_reclaim_end_template_fields[] = {
	{"unsigned long", "nr_reclaimed", 8, 8, 0},
};
constexpr char print_fmt_mm_vmscan_direct_reclaim_end_template[] =
	"\"nr_reclaimed=%lu\", REC->nr_reclaimed";
constexpr const auto &mm_vmscan_direct_reclaim_end_template_events =
	ftrace_event_kind_of<"vmscan", mm_vmscan_direct_reclaim_end_template_fields,
		print_fmt_mm_vmscan_direct_reclaim_end_template, mm_vmscan_direct_reclaim_end_template_record,
		unsigned long>;

constexpr ftrace_event_kind<print_mm_vmscan_writepage> mm_vmscan_writepage_events{
	ftrace_event_class_of<"vmscan", mm_vmscan_writepage_fields, mm_vmscan_writepage_record, struct page *, int>,
	print_fmt_mm_vmscan_writepage.text};
constexpr ftrace_event_kind<print_mm_vmscan_lru_shrink_inactive> mm_vmscan_lru_shrink_inactive_events{
	ftrace_event_class_of<"vmscan", mm_vmscan_lru_shrink_inactive_fields, mm_vmscan_lru_shrink_inactive_record, int,
			      int, unsigned long, unsigned long, int, int>,
	print_fmt_mm_vmscan_lru_shrink_inactive.text};
constexpr ftrace_event_kind<print_mm_shrink_slab_start> mm_shrink_slab_start_events{
	ftrace_event_class_of<"vmscan", mm_shrink_slab_start_fields, mm_shrink_slab_start_record, struct shrinker *,
			      struct shrink_control *, long, unsigned long, unsigned long, unsigned long,
			      unsigned long long, unsigned long>,
	print_fmt_mm_shrink_slab_start.text};
constexpr ftrace_event_kind<print_mm_shrink_slab_end> mm_shrink_slab_end_events{
	ftrace_event_class_of<"vmscan", mm_shrink_slab_end_fields, mm_shrink_slab_end_record, struct shrinker *, int,
			      int, long, long, long>,
	print_fmt_mm_shrink_slab_end};
constexpr ftrace_event_kind<print_mm_vmscan_direct_reclaim_begin_template>
	mm_vmscan_direct_reclaim_begin_template_events{
		ftrace_event_class_of<"vmscan", mm_vmscan_direct_reclaim_begin_template_fields,
				      mm_vmscan_direct_reclaim_begin_template_record, int, int, gfp_t>,
		print_fmt_mm_vmscan_direct_reclaim_begin_template.text};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mm_vmscan_lru_isolate_template_events, __tracepoint_mm_vmscan_lru_isolate,
		__tracepoint_mm_vmscan_memcg_isolate>,
	ftrace_builtin_events<mm_vmscan_writepage_events, __tracepoint_mm_vmscan_writepage>,
	ftrace_builtin_events<mm_vmscan_lru_shrink_inactive_events, __tracepoint_mm_vmscan_lru_shrink_inactive>,
	ftrace_builtin_events<mm_vmscan_kswapd_sleep_events, __tracepoint_mm_vmscan_kswapd_sleep>,
	ftrace_builtin_events<mm_vmscan_kswapd_wake_events, __tracepoint_mm_vmscan_kswapd_wake>,
	ftrace_builtin_events<mm_vmscan_wakeup_kswapd_events, __tracepoint_mm_vmscan_wakeup_kswapd>,
	ftrace_builtin_events<mm_shrink_slab_start_events, __tracepoint_mm_shrink_slab_start>,
	ftrace_builtin_events<mm_shrink_slab_end_events, __tracepoint_mm_shrink_slab_end>,
	ftrace_builtin_events<mm_vmscan_direct_reclaim_begin_template_events,
		__tracepoint_mm_vmscan_direct_reclaim_begin, __tracepoint_mm_vmscan_memcg_reclaim_begin,
		__tracepoint_mm_vmscan_memcg_softlimit_reclaim_begin>,
	ftrace_builtin_events<mm_vmscan_direct_reclaim_end_template_events, __tracepoint_mm_vmscan_direct_reclaim_end,
		__tracepoint_mm_vmscan_memcg_reclaim_end, __tracepoint_mm_vmscan_memcg_softlimit_reclaim_end>>
	events_defined_here{};

