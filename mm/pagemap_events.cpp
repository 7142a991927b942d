// The LRU tracepoints (system "pagemap"), defined once here, and the trace
// events over them; mm/swap.cpp fires them.
#include <trace/events/pagemap.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_mm_lru_insertion = tracepoint_init("mm_lru_insertion");
constinit struct tracepoint __tracepoint_mm_lru_activate = tracepoint_init("mm_lru_activate");
}

namespace {

constexpr struct ftrace_field_desc mm_lru_insertion_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned long", "pfn", 16, 8, 0},
	{"int", "lru", 24, 4, 1},
	{"unsigned long", "flags", 32, 8, 0},
};
constexpr struct ftrace_field_desc mm_lru_activate_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned long", "pfn", 16, 8, 0},
};

void print_mm_lru_insertion(struct trace_seq *s, struct trace_seq *, const mm_lru_insertion_record *r)
{
	const unsigned long f = r->flags;
	trace_seq_printf(s, "page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s", r->page, r->pfn, r->lru,
			 f & PAGEMAP_MAPPED ? "M" : " ", f & PAGEMAP_ANONYMOUS ? "a" : "f",
			 f & PAGEMAP_SWAPCACHE ? "s" : " ", f & PAGEMAP_SWAPBACKED ? "b" : " ",
			 f & PAGEMAP_MAPPEDDISK ? "d" : " ", f & PAGEMAP_BUFFERS ? "B" : " ");
}

constexpr char print_fmt_mm_lru_insertion[] =
	"\"page=%p pfn=%lu lru=%d flags=%s%s%s%s%s%s\", REC->page, REC->pfn, REC->lru, "
	"REC->flags & 0x1 ? \"M\" : \" \", REC->flags & 0x2 ? \"a\" : \"f\", REC->flags & 0x8 ? \"s\" : \" \", "
	"REC->flags & 0x10 ? \"b\" : \" \", REC->flags & 0x20 ? \"d\" : \" \", REC->flags & 0x40 ? \"B\" : \" \"";
constexpr char print_fmt_mm_lru_activate[] = "\"page=%p pfn=%lu\", REC->page, REC->pfn";
constexpr const auto &mm_lru_activate_events =
	ftrace_event_kind_of<"pagemap", mm_lru_activate_fields, print_fmt_mm_lru_activate, mm_lru_activate_record,
		struct page *>;

constexpr ftrace_event_kind<print_mm_lru_insertion> mm_lru_insertion_events{
	ftrace_event_class_of<"pagemap", mm_lru_insertion_fields, mm_lru_insertion_record, struct page *, int>,
	print_fmt_mm_lru_insertion};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mm_lru_insertion_events, __tracepoint_mm_lru_insertion>,
	ftrace_builtin_events<mm_lru_activate_events, __tracepoint_mm_lru_activate>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_mm_lru_insertion,
	&__tracepoint_mm_lru_activate,
};
