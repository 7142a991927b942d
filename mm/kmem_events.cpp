// The allocators' trace events (system "kmem") over the tracepoints of
// mm/kmem_trace.cpp: the printers, field descriptions and print
// descriptions of the eight record classes.
#include <trace/events/kmem.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc kmem_alloc_fields[] = {
	{"unsigned long", "call_site", 8, 8, 0},
	{"const void *", "ptr", 16, 8, 0},
	{"size_t", "bytes_req", 24, 8, 0},
	{"size_t", "bytes_alloc", 32, 8, 0},
	{"gfp_t", "gfp_flags", 40, 4, 0},
};
void print_kmem_alloc(struct trace_seq *s, struct trace_seq *, const kmem_alloc_record *r)
{
	char gfp[256];
	kmem_decode_gfp_flags(gfp, sizeof(gfp), r->gfp_flags);
	trace_seq_printf(s, "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s", r->call_site, r->ptr,
			 r->bytes_req, r->bytes_alloc, gfp);
}
constexpr ftrace_fmt_join print_fmt_kmem_alloc{
	"\"call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s\", REC->call_site, REC->ptr, "
	"REC->bytes_req, REC->bytes_alloc, ", kmem_gfp_print_fmt, ""};

constexpr struct ftrace_field_desc kmem_alloc_node_fields[] = {
	{"unsigned long", "call_site", 8, 8, 0},
	{"const void *", "ptr", 16, 8, 0},
	{"size_t", "bytes_req", 24, 8, 0},
	{"size_t", "bytes_alloc", 32, 8, 0},
	{"gfp_t", "gfp_flags", 40, 4, 0},
	{"int", "node", 44, 4, 1},
};
void print_kmem_alloc_node(struct trace_seq *s, struct trace_seq *, const kmem_alloc_node_record *r)
{
	char gfp[256];
	kmem_decode_gfp_flags(gfp, sizeof(gfp), r->gfp_flags);
	trace_seq_printf(s, "call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s node=%d", r->call_site,
			 r->ptr, r->bytes_req, r->bytes_alloc, gfp, r->node);
}
constexpr ftrace_fmt_join print_fmt_kmem_alloc_node{
	"\"call_site=%lx ptr=%p bytes_req=%zu bytes_alloc=%zu gfp_flags=%s node=%d\", REC->call_site, "
	"REC->ptr, REC->bytes_req, REC->bytes_alloc, ", kmem_gfp_print_fmt, ", REC->node"};

constexpr struct ftrace_field_desc kmem_free_fields[] = {
	{"unsigned long", "call_site", 8, 8, 0},
	{"const void *", "ptr", 16, 8, 0},
};
constexpr char print_fmt_kmem_free[] = "\"call_site=%lx ptr=%p\", REC->call_site, REC->ptr";
constexpr const auto &kmem_free_events =
	ftrace_event_kind_of<"kmem", kmem_free_fields, print_fmt_kmem_free, kmem_free_record, unsigned long,
		const void *>;

constexpr struct ftrace_field_desc mm_page_free_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned int", "order", 16, 4, 0},
};
void print_mm_page_free(struct trace_seq *s, struct trace_seq *, const mm_page_free_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu order=%d", r->page, kmem_trace_pfn(r->page), static_cast<int>(r->order));
}
constexpr char print_fmt_mm_page_free[] = 
	"\"page=%p pfn=%lu order=%d\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->order";

constexpr struct ftrace_field_desc mm_page_free_batched_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"int", "cold", 16, 4, 1},
};
void print_mm_page_free_batched(struct trace_seq *s, struct trace_seq *, const mm_page_free_batched_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu order=0 cold=%d", r->page, kmem_trace_pfn(r->page), r->cold);
}
constexpr char print_fmt_mm_page_free_batched[] = 
	"\"page=%p pfn=%lu order=0 cold=%d\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->cold";

constexpr struct ftrace_field_desc mm_page_alloc_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned int", "order", 16, 4, 0},
	{"gfp_t", "gfp_flags", 20, 4, 0},
	{"int", "migratetype", 24, 4, 1},
};
void print_mm_page_alloc(struct trace_seq *s, struct trace_seq *, const mm_page_alloc_record *r)
{
	char gfp[256];
	kmem_decode_gfp_flags(gfp, sizeof(gfp), r->gfp_flags);
	trace_seq_printf(s, "page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s", r->page, kmem_trace_pfn(r->page),
			 static_cast<int>(r->order), r->migratetype, gfp);
}
constexpr ftrace_fmt_join print_fmt_mm_page_alloc{
	"\"page=%p pfn=%lu order=%d migratetype=%d gfp_flags=%s\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->order, REC->migratetype, ", kmem_gfp_print_fmt, ""};

constexpr struct ftrace_field_desc mm_page_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned int", "order", 16, 4, 0},
	{"int", "migratetype", 20, 4, 1},
};
void print_mm_page(struct trace_seq *s, struct trace_seq *, const mm_page_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu order=%u migratetype=%d percpu_refill=%d", r->page, kmem_trace_pfn(r->page),
			 r->order, r->migratetype, r->order == 0 ? 1 : 0);
}
constexpr char print_fmt_mm_page[] = 
	"\"page=%p pfn=%lu order=%u migratetype=%d percpu_refill=%d\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->order, REC->migratetype, REC->order == 0";

void print_mm_page_pcpu_drain(struct trace_seq *s, struct trace_seq *, const mm_page_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu order=%d migratetype=%d", r->page, kmem_trace_pfn(r->page),
			 static_cast<int>(r->order), r->migratetype);
}
constexpr char print_fmt_mm_page_pcpu_drain[] = 
	"\"page=%p pfn=%lu order=%d migratetype=%d\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->order, REC->migratetype";

constexpr struct ftrace_field_desc mm_page_alloc_extfrag_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"int", "alloc_order", 16, 4, 1},
	{"int", "fallback_order", 20, 4, 1},
	{"int", "alloc_migratetype", 24, 4, 1},
	{"int", "fallback_migratetype", 28, 4, 1},
	{"int", "change_ownership", 32, 4, 1},
};
void print_mm_page_alloc_extfrag(struct trace_seq *s, struct trace_seq *, const mm_page_alloc_extfrag_record *r)
{
	trace_seq_printf(s,
			 "page=%p pfn=%lu alloc_order=%d fallback_order=%d pageblock_order=%d alloc_migratetype=%d "
			 "fallback_migratetype=%d fragmenting=%d change_ownership=%d",
			 r->page, kmem_trace_pfn(r->page), r->alloc_order, r->fallback_order, 9, r->alloc_migratetype,
			 r->fallback_migratetype, r->fallback_order < 9 ? 1 : 0, r->change_ownership);
}
constexpr char print_fmt_mm_page_alloc_extfrag[] = 
	"\"page=%p pfn=%lu alloc_order=%d fallback_order=%d pageblock_order=%d alloc_migratetype=%d "
	"fallback_migratetype=%d fragmenting=%d change_ownership=%d\", "
	"REC->page, (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL), "
	"REC->alloc_order, REC->fallback_order, 9, REC->alloc_migratetype, REC->fallback_migratetype, "
	"REC->fallback_order < 9, REC->change_ownership";

constexpr ftrace_event_kind<print_kmem_alloc> kmem_alloc_events{
	ftrace_event_class_of<"kmem", kmem_alloc_fields, kmem_alloc_record, unsigned long, const void *, size_t, size_t,
			      gfp_t>,
	print_fmt_kmem_alloc.text};
constexpr ftrace_event_kind<print_kmem_alloc_node> kmem_alloc_node_events{
	ftrace_event_class_of<"kmem", kmem_alloc_node_fields, kmem_alloc_node_record, unsigned long, const void *,
			      size_t, size_t, gfp_t, int>,
	print_fmt_kmem_alloc_node.text};
constexpr ftrace_event_kind<print_mm_page_free> mm_page_free_events{
	ftrace_event_class_of<"kmem", mm_page_free_fields, mm_page_free_record, struct page *, unsigned int>,
	print_fmt_mm_page_free};
constexpr ftrace_event_kind<print_mm_page_free_batched> mm_page_free_batched_events{
	ftrace_event_class_of<"kmem", mm_page_free_batched_fields, mm_page_free_batched_record, struct page *, int>,
	print_fmt_mm_page_free_batched};
constexpr ftrace_event_kind<print_mm_page_alloc> mm_page_alloc_events{
	ftrace_event_class_of<"kmem", mm_page_alloc_fields, mm_page_alloc_record, struct page *, unsigned int, gfp_t,
			      int>,
	print_fmt_mm_page_alloc.text};
constexpr ftrace_event_kind<print_mm_page> mm_page_events{
	ftrace_event_class_of<"kmem", mm_page_fields, mm_page_record, struct page *, unsigned int, int>,
	print_fmt_mm_page};
constexpr ftrace_event_kind<print_mm_page_pcpu_drain> mm_page_pcpu_drain_events{
	ftrace_event_class_of<"kmem", mm_page_fields, mm_page_record, struct page *, unsigned int, int>,
	print_fmt_mm_page_pcpu_drain};
constexpr ftrace_event_kind<print_mm_page_alloc_extfrag> mm_page_alloc_extfrag_events{
	ftrace_event_class_of<"kmem", mm_page_alloc_extfrag_fields, mm_page_alloc_extfrag_record, struct page *, int,
			      int, int, int, int>,
	print_fmt_mm_page_alloc_extfrag};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<kmem_alloc_events, __tracepoint_kmalloc, __tracepoint_kmem_cache_alloc>,
	ftrace_builtin_events<kmem_alloc_node_events, __tracepoint_kmalloc_node, __tracepoint_kmem_cache_alloc_node>,
	ftrace_builtin_events<kmem_free_events, __tracepoint_kfree, __tracepoint_kmem_cache_free>,
	ftrace_builtin_events<mm_page_free_events, __tracepoint_mm_page_free>,
	ftrace_builtin_events<mm_page_free_batched_events, __tracepoint_mm_page_free_batched>,
	ftrace_builtin_events<mm_page_alloc_events, __tracepoint_mm_page_alloc>,
	ftrace_builtin_events<mm_page_events, __tracepoint_mm_page_alloc_zone_locked>,
	ftrace_builtin_events<mm_page_pcpu_drain_events, __tracepoint_mm_page_pcpu_drain>,
	ftrace_builtin_events<mm_page_alloc_extfrag_events, __tracepoint_mm_page_alloc_extfrag>>
	events_defined_here{};

