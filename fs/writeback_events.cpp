// The writeback trace events (system "writeback") over the tracepoints of
// fs/fs-writeback.cpp, mm/page-writeback.cpp and mm/backing-dev.cpp.
#include <trace/events/writeback_records.h>
#include <varno/jiffies.h>
#include <varno/trace_seq.h>

namespace {

// The i_state bits the inode events name.
constexpr struct trace_print_flags inode_state_names[] = {
	{I_DIRTY_SYNC, "I_DIRTY_SYNC"}, {I_DIRTY_DATASYNC, "I_DIRTY_DATASYNC"}, {I_DIRTY_PAGES, "I_DIRTY_PAGES"},
	{I_NEW, "I_NEW"},		{I_WILL_FREE, "I_WILL_FREE"},		{I_FREEING, "I_FREEING"},
	{I_CLEAR, "I_CLEAR"},		{I_SYNC, "I_SYNC"},			{I_REFERENCED, "I_REFERENCED"},
	{~0UL, nullptr},
};
constexpr char inode_state_fmt[] =
	"__print_flags(REC->state, \"|\", {(1UL << 0), \"I_DIRTY_SYNC\"}, {(1UL << 1), \"I_DIRTY_DATASYNC\"}, "
	"{(1UL << 2), \"I_DIRTY_PAGES\"}, {(1UL << 3), \"I_NEW\"}, {(1UL << 4), \"I_WILL_FREE\"}, "
	"{(1UL << 5), \"I_FREEING\"}, {(1UL << 6), \"I_CLEAR\"}, {(1UL << 7), \"I_SYNC\"}, "
	"{(1UL << 8), \"I_REFERENCED\"})";
constexpr char reason_fmt[] = "__print_symbolic(REC->reason, {0, \"background\"}, {1, \"try_to_free_pages\"}, "
			      "{2, \"sync\"}, {3, \"periodic\"}, {4, \"laptop_timer\"}, {5, \"free_more_memory\"}, "
			      "{6, \"fs_free_space\"}, {7, \"forker_thread\"})";
const char *reason_text(int reason)
{
	return reason >= 0 && reason < WB_REASON_MAX ? wb_reason_name[reason] : "";
}

constexpr struct ftrace_field_desc writeback_dirty_page_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "ino", 40, 8, 0},
	{"unsigned long", "index", 48, 8, 0},
};
constexpr char print_fmt_writeback_dirty_page[] =
	"\"bdi %s: ino=%lu index=%lu\", REC->name, REC->ino, REC->index";
constexpr const auto &writeback_dirty_page_events =
	ftrace_event_kind_of<"writeback", writeback_dirty_page_fields, print_fmt_writeback_dirty_page,
		writeback_dirty_page_record, struct page *, struct address_space *>;

constexpr struct ftrace_field_desc writeback_dirty_inode_template_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "ino", 40, 8, 0},
	{"unsigned long", "flags", 48, 8, 0},
};
void print_writeback_dirty_inode_template(struct trace_seq *s, struct trace_seq *tmp,
		const writeback_dirty_inode_template_record *r)
{
	trace_seq_printf(s, "bdi %s: ino=%lu flags=%s", r->name, r->ino,
			 ftrace_print_flags_seq(tmp, "|", r->flags, inode_state_names));
}
constexpr ftrace_fmt_join print_fmt_writeback_dirty_inode_template{
	"\"bdi %s: ino=%lu flags=%s\", REC->name, REC->ino, ",
	"__print_flags(REC->flags, \"|\", {(1UL << 0), \"I_DIRTY_SYNC\"}, {(1UL << 1), \"I_DIRTY_DATASYNC\"}, "
	"{(1UL << 2), \"I_DIRTY_PAGES\"}, {(1UL << 3), \"I_NEW\"}, {(1UL << 4), \"I_WILL_FREE\"}, "
	"{(1UL << 5), \"I_FREEING\"}, {(1UL << 6), \"I_CLEAR\"}, {(1UL << 7), \"I_SYNC\"}, "
	"{(1UL << 8), \"I_REFERENCED\"})"};

constexpr struct ftrace_field_desc writeback_write_inode_template_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "ino", 40, 8, 0},
	{"int", "sync_mode", 48, 4, 1},
};
constexpr char print_fmt_writeback_write_inode_template[] =
	"\"bdi %s: ino=%lu sync_mode=%d\", REC->name, REC->ino, REC->sync_mode";
constexpr const auto &writeback_write_inode_template_events =
	ftrace_event_kind_of<"writeback", writeback_write_inode_template_fields,
		print_fmt_writeback_write_inode_template, writeback_write_inode_template_record, struct inode *,
		struct writeback_control *>;

constexpr struct ftrace_field_desc writeback_work_class_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"long", "nr_pages", 40, 8, 1},
	{"dev_t", "sb_dev", 48, 4, 0},
	{"int", "sync_mode", 52, 4, 1},
	{"int", "for_kupdate", 56, 4, 1},
	{"int", "range_cyclic", 60, 4, 1},
	{"int", "for_background", 64, 4, 1},
	{"int", "reason", 68, 4, 1},
};
void print_writeback_work_class(struct trace_seq *s, struct trace_seq *, const writeback_work_class_record *r)
{
	trace_seq_printf(s,
			 "bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d "
			 "reason=%s",
			 r->name, static_cast<int>(r->sb_dev >> 20), static_cast<int>(r->sb_dev & 0xFFFFF), r->nr_pages,
			 r->sync_mode, r->for_kupdate, r->range_cyclic, r->for_background, reason_text(r->reason));
}
constexpr ftrace_fmt_join print_fmt_writeback_work_class{
	"\"bdi %s: sb_dev %d:%d nr_pages=%ld sync_mode=%d kupdate=%d range_cyclic=%d background=%d reason=%s\", "
	"REC->name, ((unsigned int) ((REC->sb_dev) >> 20)), ((unsigned int) ((REC->sb_dev) & ((1U << 20) - 1))), "
	"REC->nr_pages, REC->sync_mode, REC->for_kupdate, REC->range_cyclic, REC->for_background, ",
	reason_fmt, ""};

constexpr struct ftrace_field_desc writeback_pages_written_fields[] = {
	{"long", "pages", 8, 8, 1},
};
constexpr char print_fmt_writeback_pages_written[] =
	"\"%ld\", REC->pages";
constexpr const auto &writeback_pages_written_events =
	ftrace_event_kind_of<"writeback", writeback_pages_written_fields, print_fmt_writeback_pages_written,
		writeback_pages_written_record, long>;

constexpr struct ftrace_field_desc writeback_class_fields[] = {
	{"char[32]", "name", 8, 32, 1},
};
constexpr char print_fmt_writeback_class[] =
	"\"bdi %s\", REC->name";
constexpr const auto &writeback_class_events =
	ftrace_event_kind_of<"writeback", writeback_class_fields, print_fmt_writeback_class, writeback_class_record,
		struct backing_dev_info *>;

constexpr struct ftrace_field_desc wbc_class_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"long", "nr_to_write", 40, 8, 1},
	{"long", "pages_skipped", 48, 8, 1},
	{"int", "sync_mode", 56, 4, 1},
	{"int", "for_kupdate", 60, 4, 1},
	{"int", "for_background", 64, 4, 1},
	{"int", "for_reclaim", 68, 4, 1},
	{"int", "range_cyclic", 72, 4, 1},
	{"long", "range_start", 80, 8, 1},
	{"long", "range_end", 88, 8, 1},
};
constexpr char print_fmt_wbc_class[] =
	"\"bdi %s: towrt=%ld skip=%ld mode=%d kupd=%d bgrd=%d reclm=%d cyclic=%d start=0x%lx end=0x%lx\", REC->name, "
	"REC->nr_to_write, REC->pages_skipped, REC->sync_mode, REC->for_kupdate, REC->for_background, REC->for_reclaim, "
	"REC->range_cyclic, REC->range_start, REC->range_end";
constexpr const auto &wbc_class_events =
	ftrace_event_kind_of<"writeback", wbc_class_fields, print_fmt_wbc_class, wbc_class_record,
		struct writeback_control *, struct backing_dev_info *>;

constexpr struct ftrace_field_desc writeback_queue_io_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "older", 40, 8, 0},
	{"long", "age", 48, 8, 1},
	{"int", "moved", 56, 4, 1},
	{"int", "reason", 60, 4, 1},
};
void print_writeback_queue_io(struct trace_seq *s, struct trace_seq *, const writeback_queue_io_record *r)
{
	trace_seq_printf(s, "bdi %s: older=%lu age=%ld enqueue=%d reason=%s", r->name, r->older, r->age, r->moved,
			 reason_text(r->reason));
}
constexpr ftrace_fmt_join print_fmt_writeback_queue_io{
	"\"bdi %s: older=%lu age=%ld enqueue=%d reason=%s\", REC->name, REC->older, REC->age, REC->moved, ", reason_fmt,
	""};

constexpr struct ftrace_field_desc global_dirty_state_fields[] = {
	{"unsigned long", "nr_dirty", 8, 8, 0},
	{"unsigned long", "nr_writeback", 16, 8, 0},
	{"unsigned long", "nr_unstable", 24, 8, 0},
	{"unsigned long", "background_thresh", 32, 8, 0},
	{"unsigned long", "dirty_thresh", 40, 8, 0},
	{"unsigned long", "dirty_limit", 48, 8, 0},
	{"unsigned long", "nr_dirtied", 56, 8, 0},
	{"unsigned long", "nr_written", 64, 8, 0},
};
constexpr char print_fmt_global_dirty_state[] =
	"\"dirty=%lu writeback=%lu unstable=%lu bg_thresh=%lu thresh=%lu limit=%lu dirtied=%lu written=%lu\", "
	"REC->nr_dirty, REC->nr_writeback, REC->nr_unstable, REC->background_thresh, REC->dirty_thresh, REC->dirty_limit, "
	"REC->nr_dirtied, REC->nr_written";
constexpr const auto &global_dirty_state_events =
	ftrace_event_kind_of<"writeback", global_dirty_state_fields, print_fmt_global_dirty_state,
		global_dirty_state_record, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		unsigned long, unsigned long, unsigned long>;

constexpr struct ftrace_field_desc bdi_dirty_ratelimit_fields[] = {
	{"char[32]", "bdi", 8, 32, 1},
	{"unsigned long", "write_bw", 40, 8, 0},
	{"unsigned long", "avg_write_bw", 48, 8, 0},
	{"unsigned long", "dirty_rate", 56, 8, 0},
	{"unsigned long", "dirty_ratelimit", 64, 8, 0},
	{"unsigned long", "task_ratelimit", 72, 8, 0},
	{"unsigned long", "balanced_dirty_ratelimit", 80, 8, 0},
};
constexpr char print_fmt_bdi_dirty_ratelimit[] =
	"\"bdi %s: write_bw=%lu awrite_bw=%lu dirty_rate=%lu dirty_ratelimit=%lu task_ratelimit=%lu "
	"balanced_dirty_ratelimit=%lu\", REC->bdi, REC->write_bw, REC->avg_write_bw, REC->dirty_rate, REC->dirty_ratelimit, "
	"REC->task_ratelimit, REC->balanced_dirty_ratelimit";
constexpr const auto &bdi_dirty_ratelimit_events =
	ftrace_event_kind_of<"writeback", bdi_dirty_ratelimit_fields, print_fmt_bdi_dirty_ratelimit,
		bdi_dirty_ratelimit_record, const struct backing_dev_info *, unsigned long, unsigned long,
		unsigned long, unsigned long, unsigned long, unsigned long>;

constexpr struct ftrace_field_desc balance_dirty_pages_fields[] = {
	{"char[32]", "bdi", 8, 32, 1},
	{"unsigned long", "limit", 40, 8, 0},
	{"unsigned long", "setpoint", 48, 8, 0},
	{"unsigned long", "dirty", 56, 8, 0},
	{"unsigned long", "bdi_setpoint", 64, 8, 0},
	{"unsigned long", "bdi_dirty", 72, 8, 0},
	{"unsigned long", "dirty_ratelimit", 80, 8, 0},
	{"unsigned long", "task_ratelimit", 88, 8, 0},
	{"unsigned int", "dirtied", 96, 4, 0},
	{"unsigned int", "dirtied_pause", 100, 4, 0},
	{"unsigned long", "paused", 104, 8, 0},
	{"long", "pause", 112, 8, 1},
	{"unsigned long", "period", 120, 8, 0},
	{"long", "think", 128, 8, 1},
};
constexpr char print_fmt_balance_dirty_pages[] =
	"\"bdi %s: limit=%lu setpoint=%lu dirty=%lu bdi_setpoint=%lu bdi_dirty=%lu dirty_ratelimit=%lu task_ratelimit=%lu "
	"dirtied=%u dirtied_pause=%u paused=%lu pause=%ld period=%lu think=%ld\", REC->bdi, REC->limit, REC->setpoint, "
	"REC->dirty, REC->bdi_setpoint, REC->bdi_dirty, REC->dirty_ratelimit, REC->task_ratelimit, REC->dirtied, "
	"REC->dirtied_pause, REC->paused, REC->pause, REC->period, REC->think";
constexpr const auto &balance_dirty_pages_events =
	ftrace_event_kind_of<"writeback", balance_dirty_pages_fields, print_fmt_balance_dirty_pages,
		balance_dirty_pages_record, const struct backing_dev_info *, unsigned long, unsigned long,
		unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
		unsigned long, long, unsigned long, long>;

constexpr struct ftrace_field_desc writeback_sb_inodes_requeue_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "ino", 40, 8, 0},
	{"unsigned long", "state", 48, 8, 0},
	{"unsigned long", "dirtied_when", 56, 8, 0},
};
void print_writeback_sb_inodes_requeue(struct trace_seq *s, struct trace_seq *tmp,
		const writeback_sb_inodes_requeue_record *r)
{
	trace_seq_printf(s, "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu", r->name, r->ino,
			 ftrace_print_flags_seq(tmp, "|", r->state, inode_state_names), r->dirtied_when,
			 (jiffies - r->dirtied_when) / HZ);
}
constexpr ftrace_fmt_join print_fmt_writeback_sb_inodes_requeue{
	"\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu\", REC->name, REC->ino, ", inode_state_fmt,
	", REC->dirtied_when, (jiffies - REC->dirtied_when) / 250"};

constexpr struct ftrace_field_desc writeback_congest_waited_template_fields[] = {
	{"unsigned int", "usec_timeout", 8, 4, 0},
	{"unsigned int", "usec_delayed", 12, 4, 0},
};
constexpr char print_fmt_writeback_congest_waited_template[] =
	"\"usec_timeout=%u usec_delayed=%u\", REC->usec_timeout, REC->usec_delayed";
constexpr const auto &writeback_congest_waited_template_events =
	ftrace_event_kind_of<"writeback", writeback_congest_waited_template_fields,
		print_fmt_writeback_congest_waited_template, writeback_congest_waited_template_record, unsigned int,
		unsigned int>;

constexpr struct ftrace_field_desc writeback_single_inode_template_fields[] = {
	{"char[32]", "name", 8, 32, 1},
	{"unsigned long", "ino", 40, 8, 0},
	{"unsigned long", "state", 48, 8, 0},
	{"unsigned long", "dirtied_when", 56, 8, 0},
	{"unsigned long", "writeback_index", 64, 8, 0},
	{"long", "nr_to_write", 72, 8, 1},
	{"unsigned long", "wrote", 80, 8, 0},
};
void print_writeback_single_inode_template(struct trace_seq *s, struct trace_seq *tmp,
		const writeback_single_inode_template_record *r)
{
	trace_seq_printf(s, "bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu", r->name,
			 r->ino, ftrace_print_flags_seq(tmp, "|", r->state, inode_state_names), r->dirtied_when,
			 (jiffies - r->dirtied_when) / HZ, r->writeback_index, r->nr_to_write, r->wrote);
}
constexpr ftrace_fmt_join print_fmt_writeback_single_inode_template{
	"\"bdi %s: ino=%lu state=%s dirtied_when=%lu age=%lu index=%lu to_write=%ld wrote=%lu\", REC->name, REC->ino, ",
	inode_state_fmt, ", REC->dirtied_when, (jiffies - REC->dirtied_when) / 250, REC->writeback_index, REC->nr_to_write, "
	"REC->wrote"};

constexpr ftrace_event_kind<print_writeback_dirty_inode_template> writeback_dirty_inode_template_events{
	ftrace_event_class_of<"writeback", writeback_dirty_inode_template_fields, writeback_dirty_inode_template_record,
			      struct inode *, int>,
	print_fmt_writeback_dirty_inode_template.text};
constexpr ftrace_event_kind<print_writeback_work_class> writeback_work_class_events{
	ftrace_event_class_of<"writeback", writeback_work_class_fields, writeback_work_class_record,
			      struct backing_dev_info *, struct wb_writeback_work *>,
	print_fmt_writeback_work_class.text};
constexpr ftrace_event_kind<print_writeback_queue_io> writeback_queue_io_events{
	ftrace_event_class_of<"writeback", writeback_queue_io_fields, writeback_queue_io_record, struct bdi_writeback *,
			      struct wb_writeback_work *, int>,
	print_fmt_writeback_queue_io.text};
constexpr ftrace_event_kind<print_writeback_sb_inodes_requeue> writeback_sb_inodes_requeue_events{
	ftrace_event_class_of<"writeback", writeback_sb_inodes_requeue_fields, writeback_sb_inodes_requeue_record,
			      struct inode *>,
	print_fmt_writeback_sb_inodes_requeue.text};
constexpr ftrace_event_kind<print_writeback_single_inode_template> writeback_single_inode_template_events{
	ftrace_event_class_of<"writeback", writeback_single_inode_template_fields,
			      writeback_single_inode_template_record, struct inode *, struct writeback_control *,
			      unsigned long>,
	print_fmt_writeback_single_inode_template.text};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<writeback_dirty_page_events, __tracepoint_writeback_dirty_page>,
	ftrace_builtin_events<writeback_dirty_inode_template_events, __tracepoint_writeback_dirty_inode_start,
		__tracepoint_writeback_dirty_inode>,
	ftrace_builtin_events<writeback_write_inode_template_events, __tracepoint_writeback_write_inode_start,
		__tracepoint_writeback_write_inode>,
	ftrace_builtin_events<writeback_work_class_events, __tracepoint_writeback_queue, __tracepoint_writeback_exec,
		__tracepoint_writeback_start, __tracepoint_writeback_written, __tracepoint_writeback_wait>,
	ftrace_builtin_events<writeback_pages_written_events, __tracepoint_writeback_pages_written>,
	ftrace_builtin_events<writeback_class_events, __tracepoint_writeback_nowork,
		__tracepoint_writeback_wake_background, __tracepoint_writeback_bdi_register,
		__tracepoint_writeback_bdi_unregister>,
	ftrace_builtin_events<wbc_class_events, __tracepoint_wbc_writepage>,
	ftrace_builtin_events<writeback_queue_io_events, __tracepoint_writeback_queue_io>,
	ftrace_builtin_events<global_dirty_state_events, __tracepoint_global_dirty_state>,
	ftrace_builtin_events<bdi_dirty_ratelimit_events, __tracepoint_bdi_dirty_ratelimit>,
	ftrace_builtin_events<balance_dirty_pages_events, __tracepoint_balance_dirty_pages>,
	ftrace_builtin_events<writeback_sb_inodes_requeue_events, __tracepoint_writeback_sb_inodes_requeue>,
	ftrace_builtin_events<writeback_congest_waited_template_events, __tracepoint_writeback_congestion_wait,
		__tracepoint_writeback_wait_iff_congested>,
	ftrace_builtin_events<writeback_single_inode_template_events, __tracepoint_writeback_single_inode_start,
		__tracepoint_writeback_single_inode>>
	events_defined_here{};

