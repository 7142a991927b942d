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
struct trace_event_functions funcs_kmem_alloc = {
	ftrace_raw_output<kmem_alloc_record, print_kmem_alloc>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_kmem_alloc_node = {
	ftrace_raw_output<kmem_alloc_node_record, print_kmem_alloc_node>, nullptr, nullptr, nullptr};

constexpr struct ftrace_field_desc kmem_free_fields[] = {
	{"unsigned long", "call_site", 8, 8, 0},
	{"const void *", "ptr", 16, 8, 0},
};
void print_kmem_free(struct trace_seq *s, struct trace_seq *, const kmem_free_record *r)
{
	trace_seq_printf(s, "call_site=%lx ptr=%p", r->call_site, r->ptr);
}
constexpr char print_fmt_kmem_free[] = "\"call_site=%lx ptr=%p\", REC->call_site, REC->ptr";
struct trace_event_functions funcs_kmem_free = {
	ftrace_raw_output<kmem_free_record, print_kmem_free>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_mm_page_free = {
	ftrace_raw_output<mm_page_free_record, print_mm_page_free>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_mm_page_free_batched = {
	ftrace_raw_output<mm_page_free_batched_record, print_mm_page_free_batched>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_mm_page_alloc = {
	ftrace_raw_output<mm_page_alloc_record, print_mm_page_alloc>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_mm_page = {
	ftrace_raw_output<mm_page_record, print_mm_page>, nullptr, nullptr, nullptr};

void print_mm_page_pcpu_drain(struct trace_seq *s, struct trace_seq *, const mm_page_record *r)
{
	trace_seq_printf(s, "page=%p pfn=%lu order=%d migratetype=%d", r->page, kmem_trace_pfn(r->page),
			 static_cast<int>(r->order), r->migratetype);
}
constexpr char print_fmt_mm_page_pcpu_drain[] = 
	"\"page=%p pfn=%lu order=%d migratetype=%d\", REC->page, "
	"(REC->page) ? (unsigned long)((REC->page) - (struct page *)0xffffea0000000000UL) : 0UL, "
	"REC->order, REC->migratetype";
struct trace_event_functions funcs_mm_page_pcpu_drain = {
	ftrace_raw_output<mm_page_record, print_mm_page_pcpu_drain>, nullptr, nullptr, nullptr};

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
struct trace_event_functions funcs_mm_page_alloc_extfrag = {
	ftrace_raw_output<mm_page_alloc_extfrag_record, print_mm_page_alloc_extfrag>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_kmem_alloc = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<kmem_alloc_record, unsigned long, const void *, size_t, size_t,
							     gfp_t>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<kmem_alloc_record, unsigned long, const void *, size_t, size_t,
							     gfp_t>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<kmem_alloc_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_kmem_alloc.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_kmem_alloc_node = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<kmem_alloc_node_record, unsigned long, const void *, size_t,
							     size_t, gfp_t, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<kmem_alloc_node_record, unsigned long, const void *, size_t,
							     size_t, gfp_t, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<kmem_alloc_node_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_kmem_alloc_node.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_kmem_free = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<kmem_free_record, unsigned long, const void *>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<kmem_free_record, unsigned long, const void *>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<kmem_free_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_kmem_free.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_page_free = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<mm_page_free_record, struct page *, unsigned int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<mm_page_free_record, struct page *, unsigned int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_page_free_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_page_free.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_page_free_batched = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<mm_page_free_batched_record, struct page *, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<mm_page_free_batched_record, struct page *, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_page_free_batched_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_page_free_batched.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_page_alloc = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<mm_page_alloc_record, struct page *, unsigned int, gfp_t, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<mm_page_alloc_record, struct page *, unsigned int, gfp_t, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_page_alloc_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_page_alloc.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_page = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<mm_page_record, struct page *, unsigned int, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<mm_page_record, struct page *, unsigned int, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_page_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_page.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_page_alloc_extfrag = {
	.system = "kmem",
	.probe = reinterpret_cast<void *>(ftrace_raw_event<mm_page_alloc_extfrag_record, struct page *, int, int, int,
							     int, int>),
	.perf_probe = reinterpret_cast<void *>(ftrace_perf_event<mm_page_alloc_extfrag_record, struct page *, int, int, int,
							     int, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_page_alloc_extfrag_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_page_alloc_extfrag.fields),
	.raw_init = trace_event_raw_init,
};
constinit struct ftrace_event_call event_kmalloc =
	ftrace_tracepoint_event(event_class_kmem_alloc, __tracepoint_kmalloc,
				funcs_kmem_alloc, print_fmt_kmem_alloc.text);
constinit struct ftrace_event_call event_kmem_cache_alloc =
	ftrace_tracepoint_event(event_class_kmem_alloc, __tracepoint_kmem_cache_alloc,
				funcs_kmem_alloc, print_fmt_kmem_alloc.text);
constinit struct ftrace_event_call event_kmalloc_node =
	ftrace_tracepoint_event(event_class_kmem_alloc_node, __tracepoint_kmalloc_node,
				funcs_kmem_alloc_node, print_fmt_kmem_alloc_node.text);
constinit struct ftrace_event_call event_kmem_cache_alloc_node =
	ftrace_tracepoint_event(event_class_kmem_alloc_node, __tracepoint_kmem_cache_alloc_node,
				funcs_kmem_alloc_node, print_fmt_kmem_alloc_node.text);
constinit struct ftrace_event_call event_kfree =
	ftrace_tracepoint_event(event_class_kmem_free, __tracepoint_kfree, funcs_kmem_free, print_fmt_kmem_free);
constinit struct ftrace_event_call event_kmem_cache_free =
	ftrace_tracepoint_event(event_class_kmem_free, __tracepoint_kmem_cache_free,
				funcs_kmem_free, print_fmt_kmem_free);
constinit struct ftrace_event_call event_mm_page_free =
	ftrace_tracepoint_event(event_class_mm_page_free, __tracepoint_mm_page_free,
				funcs_mm_page_free, print_fmt_mm_page_free);
constinit struct ftrace_event_call event_mm_page_free_batched =
	ftrace_tracepoint_event(event_class_mm_page_free_batched, __tracepoint_mm_page_free_batched,
				funcs_mm_page_free_batched, print_fmt_mm_page_free_batched);
constinit struct ftrace_event_call event_mm_page_alloc =
	ftrace_tracepoint_event(event_class_mm_page_alloc, __tracepoint_mm_page_alloc,
				funcs_mm_page_alloc, print_fmt_mm_page_alloc.text);
constinit struct ftrace_event_call event_mm_page_alloc_zone_locked =
	ftrace_tracepoint_event(event_class_mm_page, __tracepoint_mm_page_alloc_zone_locked,
				funcs_mm_page, print_fmt_mm_page);
constinit struct ftrace_event_call event_mm_page_pcpu_drain =
	ftrace_tracepoint_event(event_class_mm_page, __tracepoint_mm_page_pcpu_drain,
				funcs_mm_page_pcpu_drain, print_fmt_mm_page_pcpu_drain);
constinit struct ftrace_event_call event_mm_page_alloc_extfrag =
	ftrace_tracepoint_event(event_class_mm_page_alloc_extfrag, __tracepoint_mm_page_alloc_extfrag,
				funcs_mm_page_alloc_extfrag, print_fmt_mm_page_alloc_extfrag);
}

FTRACE_EVENT_TABLE_ENTRY(event_kmalloc);
FTRACE_EVENT_TABLE_ENTRY(event_kmem_cache_alloc);
FTRACE_EVENT_TABLE_ENTRY(event_kmalloc_node);
FTRACE_EVENT_TABLE_ENTRY(event_kmem_cache_alloc_node);
FTRACE_EVENT_TABLE_ENTRY(event_kfree);
FTRACE_EVENT_TABLE_ENTRY(event_kmem_cache_free);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_free);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_free_batched);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_alloc);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_alloc_zone_locked);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_pcpu_drain);
FTRACE_EVENT_TABLE_ENTRY(event_mm_page_alloc_extfrag);
