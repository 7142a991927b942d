// The page-migration trace event (system "migrate") over the tracepoint
// of mm/migrate.cpp.
#include <trace/events/migrate.h>
#include <varno/trace_seq.h>

namespace {

constexpr struct trace_print_flags migrate_modes[] = {
	{MIGRATE_ASYNC, "MIGRATE_ASYNC"},
	{MIGRATE_SYNC_LIGHT, "MIGRATE_SYNC_LIGHT"},
	{MIGRATE_SYNC, "MIGRATE_SYNC"},
	{~0UL, nullptr},
};
// Reason 5 has no name: it prints as a number.
constexpr struct trace_print_flags migrate_reasons[] = {
	{MR_COMPACTION, "compaction"},
	{MR_MEMORY_FAILURE, "memory_failure"},
	{MR_MEMORY_HOTPLUG, "memory_hotplug"},
	{MR_SYSCALL, "syscall_or_cpuset"},
	{MR_MEMPOLICY_MBIND, "mempolicy_mbind"},
	{MR_CMA, "cma"},
	{~0UL, nullptr},
};

constexpr struct ftrace_field_desc mm_migrate_pages_fields[] = {
	{"unsigned long", "succeeded", 8, 8, 0},
	{"unsigned long", "failed", 16, 8, 0},
	{"enum migrate_mode", "mode", 24, 4, 0},
	{"int", "reason", 28, 4, 1},
};
void print_mm_migrate_pages(struct trace_seq *s, struct trace_seq *tmp, const mm_migrate_pages_record *r)
{
	trace_seq_printf(s, "nr_succeeded=%lu nr_failed=%lu mode=%s ", r->succeeded, r->failed,
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->mode), migrate_modes));
	trace_seq_printf(s, "reason=%s",
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->reason), migrate_reasons));
}
constexpr char print_fmt_mm_migrate_pages[] =
	"\"nr_succeeded=%lu nr_failed=%lu mode=%s reason=%s\", REC->succeeded, REC->failed, "
	"__print_symbolic(REC->mode, { 0, \"MIGRATE_ASYNC\" }, { 1, \"MIGRATE_SYNC_LIGHT\" }, { 2, \"MIGRATE_SYNC\" }), "
	"__print_symbolic(REC->reason, { 0, \"compaction\" }, { 1, \"memory_failure\" }, { 2, \"memory_hotplug\" }, "
	"{ 3, \"syscall_or_cpuset\" }, { 4, \"mempolicy_mbind\" }, { 6, \"cma\" })";

constexpr struct ftrace_field_desc mm_numa_migrate_ratelimit_fields[] = {
	{"char", "comm[16]", 8, 16, 1},
	{"pid_t", "pid", 24, 4, 1},
	{"int", "dst_nid", 28, 4, 1},
	{"unsigned long", "nr_pages", 32, 8, 0},
};
constexpr char print_fmt_mm_numa_migrate_ratelimit[] =
	"\"comm=%s pid=%d dst_nid=%d nr_pages=%lu\", REC->comm, REC->pid, REC->dst_nid, REC->nr_pages";
constexpr const auto &mm_numa_migrate_ratelimit_events =
	ftrace_event_kind_of<"migrate", mm_numa_migrate_ratelimit_fields, print_fmt_mm_numa_migrate_ratelimit,
		mm_numa_migrate_ratelimit_record, struct task_struct *, int, unsigned long>;

constexpr ftrace_event_kind<print_mm_migrate_pages> mm_migrate_pages_events{
	ftrace_event_class_of<"migrate", mm_migrate_pages_fields, mm_migrate_pages_record, unsigned long, unsigned long,
			      enum migrate_mode, int>,
	print_fmt_mm_migrate_pages};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<mm_migrate_pages_events, __tracepoint_mm_migrate_pages>,
	ftrace_builtin_events<mm_numa_migrate_ratelimit_events, __tracepoint_mm_numa_migrate_ratelimit>>
	events_defined_here{};

