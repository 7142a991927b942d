// The page-cache tracepoints (system "filemap"), defined once here, and the
// trace events over them; mm/filemap.cpp fires them.
#include <trace/events/filemap.h>
#include <varno/mm.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_mm_filemap_add_to_page_cache =
	tracepoint_init("mm_filemap_add_to_page_cache");
constinit struct tracepoint __tracepoint_mm_filemap_delete_from_page_cache =
	tracepoint_init("mm_filemap_delete_from_page_cache");
}

namespace {

constexpr struct ftrace_field_desc mm_filemap_op_page_cache_fields[] = {
	{"struct page *", "page", 8, 8, 0},
	{"unsigned long", "i_ino", 16, 8, 0},
	{"unsigned long", "index", 24, 8, 0},
	{"dev_t", "s_dev", 32, 4, 0},
};

void print_mm_filemap_op_page_cache(struct trace_seq *s, struct trace_seq *, const mm_filemap_op_page_cache_record *r)
{
	trace_seq_printf(s, "dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu", static_cast<int>(r->s_dev >> 20),
			 static_cast<int>(r->s_dev & 0xfffff), r->i_ino, r->page, page_to_pfn(r->page),
			 r->index << PAGE_SHIFT);
}

constexpr char print_fmt_mm_filemap_op_page_cache[] =
	"\"dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu\", ((unsigned int) ((REC->s_dev) >> 20)), "
	"((unsigned int) ((REC->s_dev) & ((1U << 20) - 1))), REC->i_ino, REC->page, page_to_pfn(REC->page), "
	"REC->index << 12";

constexpr ftrace_event_kind<print_mm_filemap_op_page_cache> mm_filemap_op_page_cache_events{
	ftrace_event_class_of<"filemap", mm_filemap_op_page_cache_fields, mm_filemap_op_page_cache_record,
			      struct page *>,
	print_fmt_mm_filemap_op_page_cache};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mm_filemap_op_page_cache_events, __tracepoint_mm_filemap_add_to_page_cache,
		__tracepoint_mm_filemap_delete_from_page_cache>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_mm_filemap_add_to_page_cache,
	&__tracepoint_mm_filemap_delete_from_page_cache,
};
