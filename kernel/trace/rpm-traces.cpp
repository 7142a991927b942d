// The runtime power-management tracepoints (system "rpm"), defined once
// here, and the trace events over them.
#include <trace/events/rpm.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_rpm_suspend = tracepoint_init("rpm_suspend");
constinit struct tracepoint __tracepoint_rpm_resume = tracepoint_init("rpm_resume");
constinit struct tracepoint __tracepoint_rpm_idle = tracepoint_init("rpm_idle");
constinit struct tracepoint __tracepoint_rpm_return_int = tracepoint_init("rpm_return_int");
}
EXPORT_SYMBOL_GPL(__tracepoint_rpm_suspend);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_resume);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_idle);
EXPORT_SYMBOL_GPL(__tracepoint_rpm_return_int);

size_t rpm_internal_record::dynamic_size(struct device *dev, int) { return ftrace_str_size(dev_name(dev)); }

void rpm_internal_record::assign(struct device *dev, int f)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, dev_name(dev));
	flags = f;
	usage_count = atomic_read(&dev->power.usage_count);
	disable_depth = dev->power.disable_depth;
	runtime_auto = dev->power.runtime_auto;
	request_pending = dev->power.request_pending;
	irq_safe = dev->power.irq_safe;
	child_count = atomic_read(&dev->power.child_count);
}

size_t rpm_return_int_record::dynamic_size(struct device *dev, unsigned long, int)
{
	return ftrace_str_size(dev_name(dev));
}

void rpm_return_int_record::assign(struct device *dev, unsigned long i, int r)
{
	ftrace_str_packer(this, sizeof(*this)).assign(&name, dev_name(dev));
	ip = i;
	ret = r;
}

namespace {

constexpr struct ftrace_field_desc rpm_internal_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"int", "flags", 12, 4, 1},
	{"int", "usage_count", 16, 4, 1},
	{"int", "disable_depth", 20, 4, 1},
	{"int", "runtime_auto", 24, 4, 1},
	{"int", "request_pending", 28, 4, 1},
	{"int", "irq_safe", 32, 4, 1},
	{"int", "child_count", 36, 4, 1},
};
constexpr struct ftrace_field_desc rpm_return_int_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"unsigned long", "ip", 16, 8, 0},
	{"int", "ret", 24, 4, 1},
};

constexpr char print_fmt_rpm_internal[] =
	"\"%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\", __get_str(name), REC->flags, "
	"REC->usage_count, REC->disable_depth, REC->runtime_auto, REC->request_pending, REC->irq_safe, "
	"REC->child_count";
constexpr const auto &rpm_internal_events =
	ftrace_event_kind_of<"rpm", rpm_internal_fields, print_fmt_rpm_internal, rpm_internal_record, struct device *,
		int>;
constexpr char print_fmt_rpm_return_int[] =
	"\"%pS:%s ret=%d\", (void *)REC->ip, __get_str(name), REC->ret";
constexpr const auto &rpm_return_int_events =
	ftrace_event_kind_of<"rpm", rpm_return_int_fields, print_fmt_rpm_return_int, rpm_return_int_record,
		struct device *, unsigned long, int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<rpm_internal_events, __tracepoint_rpm_suspend, __tracepoint_rpm_resume,
		__tracepoint_rpm_idle>,
	ftrace_builtin_events<rpm_return_int_events, __tracepoint_rpm_return_int>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_rpm_suspend,
	&__tracepoint_rpm_resume,
	&__tracepoint_rpm_idle,
	&__tracepoint_rpm_return_int,
};
