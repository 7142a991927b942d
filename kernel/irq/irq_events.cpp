// The interrupt trace events (system "irq") over the tracepoints of the
// handlers (kernel/irq/handle.cpp) and of softirqs (kernel/softirq.cpp).
#include <trace/events/irq.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc irq_handler_entry_fields[] = {
	{"int", "irq", 8, 4, 1},
	{"__data_loc char[]", "name", 12, 4, 1},
};
constexpr struct ftrace_field_desc irq_handler_exit_fields[] = {
	{"int", "irq", 8, 4, 1},
	{"int", "ret", 12, 4, 1},
};
constexpr struct ftrace_field_desc softirq_fields[] = {
	{"unsigned int", "vec", 8, 4, 0},
};

constexpr struct trace_print_flags softirq_names[] = {
	{HI_SOFTIRQ, "HI"},	    {TIMER_SOFTIRQ, "TIMER"},	  {NET_TX_SOFTIRQ, "NET_TX"},
	{NET_RX_SOFTIRQ, "NET_RX"}, {BLOCK_SOFTIRQ, "BLOCK"},	  {BLOCK_IOPOLL_SOFTIRQ, "BLOCK_IOPOLL"},
	{TASKLET_SOFTIRQ, "TASKLET"}, {SCHED_SOFTIRQ, "SCHED"}, {HRTIMER_SOFTIRQ, "HRTIMER"},
	{RCU_SOFTIRQ, "RCU"},	    {~0UL, nullptr},
};

void print_irq_handler_exit(struct trace_seq *s, struct trace_seq *, const irq_handler_exit_record *r)
{
	trace_seq_printf(s, "irq=%d ret=%s", r->irq, r->ret ? "handled" : "unhandled");
}
void print_softirq(struct trace_seq *s, struct trace_seq *tmp, const softirq_record *r)
{
	trace_seq_printf(s, "vec=%u [action=%s]", r->vec, ftrace_print_symbols_seq(tmp, r->vec, softirq_names));
}

constexpr char print_fmt_irq_handler_entry[] = "\"irq=%d name=%s\", REC->irq, __get_str(name)";
constexpr const auto &irq_handler_entry_events =
	ftrace_event_kind_of<"irq", irq_handler_entry_fields, print_fmt_irq_handler_entry, irq_handler_entry_record,
		int, struct irqaction *>;
constexpr char print_fmt_irq_handler_exit[] =
	"\"irq=%d ret=%s\", REC->irq, REC->ret ? \"handled\" : \"unhandled\"";
constexpr char print_fmt_softirq[] =
	"\"vec=%u [action=%s]\", REC->vec, __print_symbolic(REC->vec, { 0, \"HI\" }, { 1, \"TIMER\" }, "
	"{ 2, \"NET_TX\" }, { 3, \"NET_RX\" }, { 4, \"BLOCK\" }, { 5, \"BLOCK_IOPOLL\" }, { 6, \"TASKLET\" }, "
	"{ 7, \"SCHED\" }, { 8, \"HRTIMER\" }, { 9, \"RCU\" })";

constexpr ftrace_event_kind<print_irq_handler_exit> irq_handler_exit_events{
	ftrace_event_class_of<"irq", irq_handler_exit_fields, irq_handler_exit_record, int, struct irqaction *, int>,
	print_fmt_irq_handler_exit};
constexpr ftrace_event_kind<print_softirq> softirq_events{
	ftrace_event_class_of<"irq", softirq_fields, softirq_record, unsigned int>, print_fmt_softirq};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<irq_handler_entry_events, __tracepoint_irq_handler_entry>,
	ftrace_builtin_events<irq_handler_exit_events, __tracepoint_irq_handler_exit>,
	ftrace_builtin_events<softirq_events, __tracepoint_softirq_entry, __tracepoint_softirq_exit,
		__tracepoint_softirq_raise>>
	events_defined_here{};

