// The GPIO library's tracepoints (system "gpio"), defined once here, and
// the trace events over them.
#include <trace/events/gpio.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_gpio_direction = tracepoint_init("gpio_direction");
constinit struct tracepoint __tracepoint_gpio_value = tracepoint_init("gpio_value");
}

namespace {

constexpr struct ftrace_field_desc gpio_direction_fields[] = {
	{"unsigned", "gpio", 8, 4, 0},
	{"int", "in", 12, 4, 1},
	{"int", "err", 16, 4, 1},
};
void print_gpio_direction(struct trace_seq *s, struct trace_seq *, const gpio_direction_record *r)
{
	trace_seq_printf(s, "%u %3s (%d)", r->gpio, r->in ? "in" : "out", r->err);
}
constexpr char print_fmt_gpio_direction[] =
	"\"%u %3s (%d)\", REC->gpio, REC->in ? \"in\" : \"out\", REC->err";

constexpr struct ftrace_field_desc gpio_value_fields[] = {
	{"unsigned", "gpio", 8, 4, 0},
	{"int", "get", 12, 4, 1},
	{"int", "value", 16, 4, 1},
};
void print_gpio_value(struct trace_seq *s, struct trace_seq *, const gpio_value_record *r)
{
	trace_seq_printf(s, "%u %3s %d", r->gpio, r->get ? "get" : "set", r->value);
}
constexpr char print_fmt_gpio_value[] = "\"%u %3s %d\", REC->gpio, REC->get ? \"get\" : \"set\", REC->value";

constexpr ftrace_event_kind<print_gpio_direction> gpio_direction_events{
	ftrace_event_class_of<"gpio", gpio_direction_fields, gpio_direction_record, unsigned, int, int>,
	print_fmt_gpio_direction};
constexpr ftrace_event_kind<print_gpio_value> gpio_value_events{
	ftrace_event_class_of<"gpio", gpio_value_fields, gpio_value_record, unsigned, int, int>, print_fmt_gpio_value};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<gpio_direction_events, __tracepoint_gpio_direction>,
	ftrace_builtin_events<gpio_value_events, __tracepoint_gpio_value>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_gpio_direction,
	&__tracepoint_gpio_value,
};
