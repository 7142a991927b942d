// The compaction trace events (system "compaction") over the tracepoints
// of mm/compaction.cpp.
#include <trace/events/compaction.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc mm_compaction_isolate_template_fields[] = {
	{"unsigned long", "nr_scanned", 8, 8, 0},
	{"unsigned long", "nr_taken", 16, 8, 0},
};
void print_mm_compaction_isolate_template(struct trace_seq *s, struct trace_seq *,
		const mm_compaction_isolate_template_record *r)
{
	trace_seq_printf(s, "nr_scanned=%lu nr_taken=%lu", r->nr_scanned, r->nr_taken);
}
constexpr char print_fmt_mm_compaction_isolate_template[] =
	"\"nr_scanned=%lu nr_taken=%lu\", REC->nr_scanned, REC->nr_taken";
struct trace_event_functions funcs_mm_compaction_isolate_template = {
	ftrace_raw_output<mm_compaction_isolate_template_record, print_mm_compaction_isolate_template>,
	nullptr, nullptr, nullptr};

constexpr struct ftrace_field_desc mm_compaction_migratepages_fields[] = {
	{"unsigned long", "nr_migrated", 8, 8, 0},
	{"unsigned long", "nr_failed", 16, 8, 0},
};
void print_mm_compaction_migratepages(struct trace_seq *s, struct trace_seq *,
		const mm_compaction_migratepages_record *r)
{
	trace_seq_printf(s, "nr_migrated=%lu nr_failed=%lu", r->nr_migrated, r->nr_failed);
}
constexpr char print_fmt_mm_compaction_migratepages[] =
	"\"nr_migrated=%lu nr_failed=%lu\", REC->nr_migrated, REC->nr_failed";
struct trace_event_functions funcs_mm_compaction_migratepages = {
	ftrace_raw_output<mm_compaction_migratepages_record, print_mm_compaction_migratepages>, nullptr, nullptr, nullptr};

constexpr struct ftrace_field_desc mm_compaction_begin_fields[] = {
	{"unsigned long", "zone_start", 8, 8, 0},
	{"unsigned long", "migrate_start", 16, 8, 0},
	{"unsigned long", "free_start", 24, 8, 0},
	{"unsigned long", "zone_end", 32, 8, 0},
};
void print_mm_compaction_begin(struct trace_seq *s, struct trace_seq *, const mm_compaction_begin_record *r)
{
	trace_seq_printf(s, "zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu", r->zone_start,
			 r->migrate_start, r->free_start, r->zone_end);
}
constexpr char print_fmt_mm_compaction_begin[] =
	"\"zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu\", REC->zone_start, REC->migrate_start, "
	"REC->free_start, REC->zone_end";
struct trace_event_functions funcs_mm_compaction_begin = {
	ftrace_raw_output<mm_compaction_begin_record, print_mm_compaction_begin>, nullptr, nullptr, nullptr};

constexpr struct ftrace_field_desc mm_compaction_end_fields[] = {
	{"int", "status", 8, 4, 1},
};
void print_mm_compaction_end(struct trace_seq *s, struct trace_seq *, const mm_compaction_end_record *r)
{
	trace_seq_printf(s, "status=%d", r->status);
}
constexpr char print_fmt_mm_compaction_end[] =
	"\"status=%d\", REC->status";
struct trace_event_functions funcs_mm_compaction_end = {
	ftrace_raw_output<mm_compaction_end_record, print_mm_compaction_end>, nullptr, nullptr, nullptr};

} // namespace

extern "C" {
struct ftrace_event_class event_class_mm_compaction_isolate_template = {
	.system = "compaction",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<mm_compaction_isolate_template_record, unsigned long, unsigned long>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<mm_compaction_isolate_template_record, unsigned long, unsigned long>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_compaction_isolate_template_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_compaction_isolate_template.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_compaction_migratepages = {
	.system = "compaction",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<mm_compaction_migratepages_record, unsigned long, unsigned long>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<mm_compaction_migratepages_record, unsigned long, unsigned long>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_compaction_migratepages_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_compaction_migratepages.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_compaction_begin = {
	.system = "compaction",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<mm_compaction_begin_record, unsigned long, unsigned long, unsigned long, unsigned long>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<mm_compaction_begin_record, unsigned long, unsigned long, unsigned long, unsigned long>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_compaction_begin_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_compaction_begin.fields),
	.raw_init = trace_event_raw_init,
};
struct ftrace_event_class event_class_mm_compaction_end = {
	.system = "compaction",
	.probe = reinterpret_cast<void *>(
		ftrace_raw_event<mm_compaction_end_record, int>),
	.perf_probe = reinterpret_cast<void *>(
		ftrace_perf_event<mm_compaction_end_record, int>),
	.reg = ftrace_event_reg,
	.define_fields = ftrace_define_fields<mm_compaction_end_fields>,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_mm_compaction_end.fields),
	.raw_init = trace_event_raw_init,
};
constinit struct ftrace_event_call event_mm_compaction_isolate_migratepages =
	ftrace_tracepoint_event(event_class_mm_compaction_isolate_template, __tracepoint_mm_compaction_isolate_migratepages,
				funcs_mm_compaction_isolate_template, print_fmt_mm_compaction_isolate_template);
constinit struct ftrace_event_call event_mm_compaction_isolate_freepages =
	ftrace_tracepoint_event(event_class_mm_compaction_isolate_template, __tracepoint_mm_compaction_isolate_freepages,
				funcs_mm_compaction_isolate_template, print_fmt_mm_compaction_isolate_template);
constinit struct ftrace_event_call event_mm_compaction_migratepages =
	ftrace_tracepoint_event(event_class_mm_compaction_migratepages, __tracepoint_mm_compaction_migratepages,
				funcs_mm_compaction_migratepages, print_fmt_mm_compaction_migratepages);
constinit struct ftrace_event_call event_mm_compaction_begin =
	ftrace_tracepoint_event(event_class_mm_compaction_begin, __tracepoint_mm_compaction_begin,
				funcs_mm_compaction_begin, print_fmt_mm_compaction_begin);
constinit struct ftrace_event_call event_mm_compaction_end =
	ftrace_tracepoint_event(event_class_mm_compaction_end, __tracepoint_mm_compaction_end,
				funcs_mm_compaction_end, print_fmt_mm_compaction_end);
}

FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_isolate_migratepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_isolate_freepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_migratepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_begin);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_end);
