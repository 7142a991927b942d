// The software I/O TLB's tracepoint and trace event (system "swiotlb").
#include <trace/events/swiotlb.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_swiotlb_bounced = tracepoint_init("swiotlb_bounced");

void trace_swiotlb_bounced(struct device *dev, dma_addr_t dev_addr, size_t size, int force)
{
	swiotlb_bounced_hook(dev, dev_addr, size, force);
}
}

namespace {

constexpr struct ftrace_field_desc swiotlb_bounced_fields[] = {
	{"__data_loc char[]", "dev_name", 8, 4, 1}, {"u64", "dma_mask", 16, 8, 0},
	{"dma_addr_t", "dev_addr", 24, 8, 0},	    {"size_t", "size", 32, 8, 0},
	{"int", "swiotlb_force", 40, 4, 1},
};

void print_swiotlb_bounced(struct trace_seq *s, struct trace_seq *, const swiotlb_bounced_record *r)
{
	trace_seq_printf(s, "dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s", ftrace_get_str(r, r->dev_name),
			 static_cast<unsigned long long>(r->dma_mask), static_cast<unsigned long long>(r->dev_addr),
			 r->size, r->swiotlb_force ? "swiotlb_force" : "");
}

constexpr char print_fmt_swiotlb_bounced[] =
	"\"dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s\", __get_str(dev_name), REC->dma_mask, "
	"(unsigned long long)REC->dev_addr, REC->size, REC->swiotlb_force ? \"swiotlb_force\" : \"\"";

constexpr ftrace_event_kind<print_swiotlb_bounced> swiotlb_bounced_events{
	ftrace_event_class_of<"swiotlb", swiotlb_bounced_fields, swiotlb_bounced_record, struct device *, dma_addr_t,
			      size_t, int>,
	print_fmt_swiotlb_bounced};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<swiotlb_bounced_events, __tracepoint_swiotlb_bounced>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_swiotlb_bounced,
};
