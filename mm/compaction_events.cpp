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

constexpr struct ftrace_field_desc mm_compaction_end_fields[] = {
	{"int", "status", 8, 4, 1},
};
void print_mm_compaction_end(struct trace_seq *s, struct trace_seq *, const mm_compaction_end_record *r)
{
	trace_seq_printf(s, "status=%d", r->status);
}
constexpr char print_fmt_mm_compaction_end[] =
	"\"status=%d\", REC->status";

} // namespace

extern "C" {
constexpr auto &event_class_mm_compaction_isolate_template =
	ftrace_event_class_of<"compaction", mm_compaction_isolate_template_fields,
			      mm_compaction_isolate_template_record, unsigned long, unsigned long>;
constexpr auto &event_class_mm_compaction_migratepages =
	ftrace_event_class_of<"compaction", mm_compaction_migratepages_fields, mm_compaction_migratepages_record,
			      unsigned long, unsigned long>;
constexpr auto &event_class_mm_compaction_begin =
	ftrace_event_class_of<"compaction", mm_compaction_begin_fields, mm_compaction_begin_record, unsigned long,
			      unsigned long, unsigned long, unsigned long>;
constexpr auto &event_class_mm_compaction_end =
	ftrace_event_class_of<"compaction", mm_compaction_end_fields, mm_compaction_end_record, int>;
constinit struct ftrace_event_call event_mm_compaction_isolate_migratepages =
	ftrace_tracepoint_event<print_mm_compaction_isolate_template>(event_class_mm_compaction_isolate_template,
								      __tracepoint_mm_compaction_isolate_migratepages,
								      print_fmt_mm_compaction_isolate_template);
constinit struct ftrace_event_call event_mm_compaction_isolate_freepages =
	ftrace_tracepoint_event<print_mm_compaction_isolate_template>(event_class_mm_compaction_isolate_template,
								      __tracepoint_mm_compaction_isolate_freepages,
								      print_fmt_mm_compaction_isolate_template);
constinit struct ftrace_event_call event_mm_compaction_migratepages =
	ftrace_tracepoint_event<print_mm_compaction_migratepages>(event_class_mm_compaction_migratepages,
								  __tracepoint_mm_compaction_migratepages,
								  print_fmt_mm_compaction_migratepages);
constinit struct ftrace_event_call event_mm_compaction_begin = ftrace_tracepoint_event<print_mm_compaction_begin>(
	event_class_mm_compaction_begin, __tracepoint_mm_compaction_begin, print_fmt_mm_compaction_begin);
constinit struct ftrace_event_call event_mm_compaction_end = ftrace_tracepoint_event<print_mm_compaction_end>(
	event_class_mm_compaction_end, __tracepoint_mm_compaction_end, print_fmt_mm_compaction_end);
}

FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_isolate_migratepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_isolate_freepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_migratepages);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_begin);
FTRACE_EVENT_TABLE_ENTRY(event_mm_compaction_end);
