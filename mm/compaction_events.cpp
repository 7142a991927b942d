// The compaction trace events (system "compaction") over the tracepoints
// of mm/compaction.cpp.
#include <trace/events/compaction.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct ftrace_field_desc mm_compaction_isolate_template_fields[] = {
	{"unsigned long", "nr_scanned", 8, 8, 0},
	{"unsigned long", "nr_taken", 16, 8, 0},
};
constexpr char print_fmt_mm_compaction_isolate_template[] =
	"\"nr_scanned=%lu nr_taken=%lu\", REC->nr_scanned, REC->nr_taken";
constexpr const auto &mm_compaction_isolate_template_events =
	ftrace_event_kind_of<"compaction", mm_compaction_isolate_template_fields,
		print_fmt_mm_compaction_isolate_template, mm_compaction_isolate_template_record, unsigned long,
		unsigned long>;

constexpr struct ftrace_field_desc mm_compaction_migratepages_fields[] = {
	{"unsigned long", "nr_migrated", 8, 8, 0},
	{"unsigned long", "nr_failed", 16, 8, 0},
};
constexpr char print_fmt_mm_compaction_migratepages[] =
	"\"nr_migrated=%lu nr_failed=%lu\", REC->nr_migrated, REC->nr_failed";
constexpr const auto &mm_compaction_migratepages_events =
	ftrace_event_kind_of<"compaction", mm_compaction_migratepages_fields, print_fmt_mm_compaction_migratepages,
		mm_compaction_migratepages_record, unsigned long, unsigned long>;

constexpr struct ftrace_field_desc mm_compaction_begin_fields[] = {
	{"unsigned long", "zone_start", 8, 8, 0},
	{"unsigned long", "migrate_start", 16, 8, 0},
	{"unsigned long", "free_start", 24, 8, 0},
	{"unsigned long", "zone_end", 32, 8, 0},
};
constexpr char print_fmt_mm_compaction_begin[] =
	"\"zone_start=%lu migrate_start=%lu free_start=%lu zone_end=%lu\", REC->zone_start, REC->migrate_start, "
	"REC->free_start, REC->zone_end";
constexpr const auto &mm_compaction_begin_events =
	ftrace_event_kind_of<"compaction", mm_compaction_begin_fields, print_fmt_mm_compaction_begin,
		mm_compaction_begin_record, unsigned long, unsigned long, unsigned long, unsigned long>;

constexpr struct ftrace_field_desc mm_compaction_end_fields[] = {
	{"int", "status", 8, 4, 1},
};
constexpr char print_fmt_mm_compaction_end[] =
	"\"status=%d\", REC->status";
constexpr const auto &mm_compaction_end_events =
	ftrace_event_kind_of<"compaction", mm_compaction_end_fields, print_fmt_mm_compaction_end,
		mm_compaction_end_record, int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mm_compaction_isolate_template_events, __tracepoint_mm_compaction_isolate_migratepages,
		__tracepoint_mm_compaction_isolate_freepages>,
	ftrace_builtin_events<mm_compaction_migratepages_events, __tracepoint_mm_compaction_migratepages>,
	ftrace_builtin_events<mm_compaction_begin_events, __tracepoint_mm_compaction_begin>,
	ftrace_builtin_events<mm_compaction_end_events, __tracepoint_mm_compaction_end>>
	events_defined_here{};

