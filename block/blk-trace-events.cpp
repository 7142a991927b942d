// The block layer's tracepoints (system "block"), defined once here, and
// the trace events over them.
#include <trace/events/block.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_block_touch_buffer = tracepoint_init("block_touch_buffer");
constinit struct tracepoint __tracepoint_block_dirty_buffer = tracepoint_init("block_dirty_buffer");
constinit struct tracepoint __tracepoint_block_rq_abort = tracepoint_init("block_rq_abort");
constinit struct tracepoint __tracepoint_block_rq_requeue = tracepoint_init("block_rq_requeue");
constinit struct tracepoint __tracepoint_block_rq_complete = tracepoint_init("block_rq_complete");
constinit struct tracepoint __tracepoint_block_rq_insert = tracepoint_init("block_rq_insert");
constinit struct tracepoint __tracepoint_block_rq_issue = tracepoint_init("block_rq_issue");
constinit struct tracepoint __tracepoint_block_bio_bounce = tracepoint_init("block_bio_bounce");
constinit struct tracepoint __tracepoint_block_bio_complete = tracepoint_init("block_bio_complete");
constinit struct tracepoint __tracepoint_block_bio_backmerge = tracepoint_init("block_bio_backmerge");
constinit struct tracepoint __tracepoint_block_bio_frontmerge = tracepoint_init("block_bio_frontmerge");
constinit struct tracepoint __tracepoint_block_bio_queue = tracepoint_init("block_bio_queue");
constinit struct tracepoint __tracepoint_block_getrq = tracepoint_init("block_getrq");
constinit struct tracepoint __tracepoint_block_sleeprq = tracepoint_init("block_sleeprq");
constinit struct tracepoint __tracepoint_block_plug = tracepoint_init("block_plug");
constinit struct tracepoint __tracepoint_block_unplug = tracepoint_init("block_unplug");
constinit struct tracepoint __tracepoint_block_split = tracepoint_init("block_split");
constinit struct tracepoint __tracepoint_block_bio_remap = tracepoint_init("block_bio_remap");
constinit struct tracepoint __tracepoint_block_rq_remap = tracepoint_init("block_rq_remap");
}

namespace {

constexpr unsigned int dev_major(dev_t dev) { return dev >> 20; }
constexpr unsigned int dev_minor(dev_t dev) { return dev & 0xfffff; }

// ---- Fields, by class -----------------------------------------------------------------

constexpr struct ftrace_field_desc block_buffer_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"size_t", "size", 24, 8, 0},
};
constexpr struct ftrace_field_desc block_rq_with_error_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned int", "nr_sector", 24, 4, 0},
	{"int", "errors", 28, 4, 1},
	{"char[8]", "rwbs", 32, 8, 1},
	{"__data_loc char[]", "cmd", 40, 4, 1},
};
constexpr struct ftrace_field_desc block_rq_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned int", "nr_sector", 24, 4, 0},
	{"unsigned int", "bytes", 28, 4, 0},
	{"char[8]", "rwbs", 32, 8, 1},
	{"char[16]", "comm", 40, 16, 1},
	{"__data_loc char[]", "cmd", 56, 4, 1},
};
constexpr struct ftrace_field_desc block_bio_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned int", "nr_sector", 24, 4, 0},
	{"char[8]", "rwbs", 28, 8, 1},
	{"char[16]", "comm", 36, 16, 1},
};
constexpr struct ftrace_field_desc block_bio_complete_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned", "nr_sector", 24, 4, 0},
	{"int", "error", 28, 4, 1},
	{"char[8]", "rwbs", 32, 8, 1},
};
constexpr struct ftrace_field_desc block_plug_fields[] = {
	{"char[16]", "comm", 8, 16, 1},
};
constexpr struct ftrace_field_desc block_unplug_fields[] = {
	{"int", "nr_rq", 8, 4, 1},
	{"char[16]", "comm", 12, 16, 1},
};
constexpr struct ftrace_field_desc block_split_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"sector_t", "new_sector", 24, 8, 0},
	{"char[8]", "rwbs", 32, 8, 1},
	{"char[16]", "comm", 40, 16, 1},
};
constexpr struct ftrace_field_desc block_bio_remap_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned int", "nr_sector", 24, 4, 0},
	{"dev_t", "old_dev", 28, 4, 0},
	{"sector_t", "old_sector", 32, 8, 0},
	{"char[8]", "rwbs", 40, 8, 1},
};
constexpr struct ftrace_field_desc block_rq_remap_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"sector_t", "sector", 16, 8, 0},
	{"unsigned int", "nr_sector", 24, 4, 0},
	{"dev_t", "old_dev", 28, 4, 0},
	{"sector_t", "old_sector", 32, 8, 0},
	{"unsigned int", "nr_bios", 40, 4, 0},
	{"char[8]", "rwbs", 44, 8, 1},
};

// ---- Text, by class ---------------------------------------------------------------------

using ull = unsigned long long;

void print_block_buffer(struct trace_seq *s, struct trace_seq *, const block_buffer_record *r)
{
	trace_seq_printf(s, "%d,%d sector=%llu size=%zu", dev_major(r->dev), dev_minor(r->dev), ull(r->sector),
			 r->size);
}
template <typename Record>
void print_block_rq_with_error(struct trace_seq *s, struct trace_seq *, const Record *r)
{
	trace_seq_printf(s, "%d,%d %s (%s) %llu + %u [%d]", dev_major(r->dev), dev_minor(r->dev), r->rwbs,
			 ftrace_get_str(r, r->cmd), ull(r->sector), r->nr_sector, r->errors);
}
void print_block_rq(struct trace_seq *s, struct trace_seq *, const block_rq_record *r)
{
	trace_seq_printf(s, "%d,%d %s %u (%s) %llu + %u [%s]", dev_major(r->dev), dev_minor(r->dev), r->rwbs,
			 r->bytes, ftrace_get_str(r, r->cmd), ull(r->sector), r->nr_sector, r->comm);
}
void print_block_bio(struct trace_seq *s, struct trace_seq *, const block_bio_record *r)
{
	trace_seq_printf(s, "%d,%d %s %llu + %u [%s]", dev_major(r->dev), dev_minor(r->dev), r->rwbs, ull(r->sector),
			 r->nr_sector, r->comm);
}
void print_block_bio_complete(struct trace_seq *s, struct trace_seq *, const block_bio_complete_record *r)
{
	trace_seq_printf(s, "%d,%d %s %llu + %u [%d]", dev_major(r->dev), dev_minor(r->dev), r->rwbs, ull(r->sector),
			 r->nr_sector, r->error);
}
void print_block_split(struct trace_seq *s, struct trace_seq *, const block_split_record *r)
{
	trace_seq_printf(s, "%d,%d %s %llu / %llu [%s]", dev_major(r->dev), dev_minor(r->dev), r->rwbs,
			 ull(r->sector), ull(r->new_sector), r->comm);
}
void print_block_bio_remap(struct trace_seq *s, struct trace_seq *, const block_bio_remap_record *r)
{
	trace_seq_printf(s, "%d,%d %s %llu + %u <- (%d,%d) %llu", dev_major(r->dev), dev_minor(r->dev), r->rwbs,
			 ull(r->sector), r->nr_sector, dev_major(r->old_dev), dev_minor(r->old_dev),
			 ull(r->old_sector));
}
void print_block_rq_remap(struct trace_seq *s, struct trace_seq *, const block_rq_remap_record *r)
{
	trace_seq_printf(s, "%d,%d %s %llu + %u <- (%d,%d) %llu %u", dev_major(r->dev), dev_minor(r->dev), r->rwbs,
			 ull(r->sector), r->nr_sector, dev_major(r->old_dev), dev_minor(r->old_dev),
			 ull(r->old_sector), r->nr_bios);
}

#define BLOCK_DEV_ARGS "((unsigned int) ((REC->dev) >> 20)), ((unsigned int) ((REC->dev) & ((1U << 20) - 1)))"
constexpr char print_fmt_block_buffer[] =
	"\"%d,%d sector=%llu size=%zu\", " BLOCK_DEV_ARGS ", (unsigned long long)REC->sector, REC->size";
constexpr char print_fmt_block_rq_with_error[] =
	"\"%d,%d %s (%s) %llu + %u [%d]\", " BLOCK_DEV_ARGS
	", REC->rwbs, __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->errors";
constexpr char print_fmt_block_rq[] =
	"\"%d,%d %s %u (%s) %llu + %u [%s]\", " BLOCK_DEV_ARGS
	", REC->rwbs, REC->bytes, __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->comm";
constexpr char print_fmt_block_bio[] = "\"%d,%d %s %llu + %u [%s]\", " BLOCK_DEV_ARGS
				       ", REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, REC->comm";
constexpr char print_fmt_block_bio_complete[] =
	"\"%d,%d %s %llu + %u [%d]\", " BLOCK_DEV_ARGS
	", REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, REC->error";
constexpr char print_fmt_block_plug[] = "\"[%s]\", REC->comm";
constexpr const auto &block_plug_events =
	ftrace_event_kind_of<"block", block_plug_fields, print_fmt_block_plug, block_plug_record,
		struct request_queue *>;
constexpr char print_fmt_block_unplug[] = "\"[%s] %d\", REC->comm, REC->nr_rq";
constexpr const auto &block_unplug_events =
	ftrace_event_kind_of<"block", block_unplug_fields, print_fmt_block_unplug, block_unplug_record,
		struct request_queue *, unsigned int, bool>;
constexpr char print_fmt_block_split[] =
	"\"%d,%d %s %llu / %llu [%s]\", " BLOCK_DEV_ARGS
	", REC->rwbs, (unsigned long long)REC->sector, (unsigned long long)REC->new_sector, REC->comm";
constexpr char print_fmt_block_bio_remap[] =
	"\"%d,%d %s %llu + %u <- (%d,%d) %llu\", " BLOCK_DEV_ARGS
	", REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, (REC->old_dev >> 20), "
	"(REC->old_dev & ((1U << 20) - 1)), (unsigned long long)REC->old_sector";
constexpr char print_fmt_block_rq_remap[] =
	"\"%d,%d %s %llu + %u <- (%d,%d) %llu %u\", " BLOCK_DEV_ARGS
	", REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, (REC->old_dev >> 20), "
	"(REC->old_dev & ((1U << 20) - 1)), (unsigned long long)REC->old_sector, REC->nr_bios";
#undef BLOCK_DEV_ARGS

constexpr ftrace_event_kind<print_block_buffer> block_buffer_events{
	ftrace_event_class_of<"block", block_buffer_fields, block_buffer_record, struct buffer_head *>,
	print_fmt_block_buffer};
constexpr ftrace_event_kind<print_block_rq_with_error<block_rq_with_error_record>> block_rq_with_error_events{
	ftrace_event_class_of<"block", block_rq_with_error_fields, block_rq_with_error_record, struct request_queue *,
			      struct request *>,
	print_fmt_block_rq_with_error};
constexpr ftrace_event_kind<print_block_rq_with_error<block_rq_complete_record>> block_rq_complete_events{
	ftrace_event_class_of<"block", block_rq_with_error_fields, block_rq_complete_record, struct request_queue *,
			      struct request *, unsigned int>,
	print_fmt_block_rq_with_error};
constexpr ftrace_event_kind<print_block_rq> block_rq_events{
	ftrace_event_class_of<"block", block_rq_fields, block_rq_record, struct request_queue *, struct request *>,
	print_fmt_block_rq};
constexpr ftrace_event_kind<print_block_bio> block_bio_bounce_events{
	ftrace_event_class_of<"block", block_bio_fields, block_bio_record, struct request_queue *, struct bio *>,
	print_fmt_block_bio};
constexpr ftrace_event_kind<print_block_bio_complete> block_bio_complete_events{
	ftrace_event_class_of<"block", block_bio_complete_fields, block_bio_complete_record, struct request_queue *,
			      struct bio *, int>,
	print_fmt_block_bio_complete};
constexpr ftrace_event_kind<print_block_bio> block_bio_merge_events{
	ftrace_event_class_of<"block", block_bio_fields, block_bio_record, struct request_queue *, struct request *,
			      struct bio *>,
	print_fmt_block_bio};
constexpr ftrace_event_kind<print_block_bio> block_bio_queue_events{
	ftrace_event_class_of<"block", block_bio_fields, block_bio_record, struct request_queue *, struct bio *>,
	print_fmt_block_bio};
constexpr ftrace_event_kind<print_block_bio> block_get_rq_events{
	ftrace_event_class_of<"block", block_bio_fields, block_bio_record, struct request_queue *, struct bio *, int>,
	print_fmt_block_bio};
constexpr ftrace_event_kind<print_block_split> block_split_events{
	ftrace_event_class_of<"block", block_split_fields, block_split_record, struct request_queue *, struct bio *,
			      unsigned int>,
	print_fmt_block_split};
constexpr ftrace_event_kind<print_block_bio_remap> block_bio_remap_events{
	ftrace_event_class_of<"block", block_bio_remap_fields, block_bio_remap_record, struct request_queue *,
			      struct bio *, dev_t, sector_t>,
	print_fmt_block_bio_remap};
constexpr ftrace_event_kind<print_block_rq_remap> block_rq_remap_events{
	ftrace_event_class_of<"block", block_rq_remap_fields, block_rq_remap_record, struct request_queue *,
			      struct request *, dev_t, sector_t>,
	print_fmt_block_rq_remap};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<block_buffer_events, __tracepoint_block_touch_buffer, __tracepoint_block_dirty_buffer>,
	ftrace_builtin_events<block_rq_with_error_events, __tracepoint_block_rq_abort, __tracepoint_block_rq_requeue>,
	ftrace_builtin_events<block_rq_complete_events, __tracepoint_block_rq_complete>,
	ftrace_builtin_events<block_rq_events, __tracepoint_block_rq_insert, __tracepoint_block_rq_issue>,
	ftrace_builtin_events<block_bio_bounce_events, __tracepoint_block_bio_bounce>,
	ftrace_builtin_events<block_bio_complete_events, __tracepoint_block_bio_complete>,
	ftrace_builtin_events<block_bio_merge_events, __tracepoint_block_bio_backmerge,
		__tracepoint_block_bio_frontmerge>,
	ftrace_builtin_events<block_bio_queue_events, __tracepoint_block_bio_queue>,
	ftrace_builtin_events<block_get_rq_events, __tracepoint_block_getrq, __tracepoint_block_sleeprq>,
	ftrace_builtin_events<block_plug_events, __tracepoint_block_plug>,
	ftrace_builtin_events<block_unplug_events, __tracepoint_block_unplug>,
	ftrace_builtin_events<block_split_events, __tracepoint_block_split>,
	ftrace_builtin_events<block_bio_remap_events, __tracepoint_block_bio_remap>,
	ftrace_builtin_events<block_rq_remap_events, __tracepoint_block_rq_remap>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_block_touch_buffer,
	&__tracepoint_block_dirty_buffer,
	&__tracepoint_block_rq_abort,
	&__tracepoint_block_rq_requeue,
	&__tracepoint_block_rq_complete,
	&__tracepoint_block_rq_insert,
	&__tracepoint_block_rq_issue,
	&__tracepoint_block_bio_bounce,
	&__tracepoint_block_bio_complete,
	&__tracepoint_block_bio_backmerge,
	&__tracepoint_block_bio_frontmerge,
	&__tracepoint_block_bio_queue,
	&__tracepoint_block_getrq,
	&__tracepoint_block_sleeprq,
	&__tracepoint_block_plug,
	&__tracepoint_block_unplug,
	&__tracepoint_block_split,
	&__tracepoint_block_bio_remap,
	&__tracepoint_block_rq_remap,
};
