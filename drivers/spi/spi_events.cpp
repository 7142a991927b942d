// The SPI core's tracepoints (system "spi"), defined once here, and the
// trace events over them; drivers/spi/spi.cpp fires them.
#include <trace/events/spi.h>
#include <varno/ftrace_event.h>
#include <varno/spi.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_spi_master_idle = tracepoint_init("spi_master_idle");
constinit struct tracepoint __tracepoint_spi_master_busy = tracepoint_init("spi_master_busy");
constinit struct tracepoint __tracepoint_spi_message_submit = tracepoint_init("spi_message_submit");
constinit struct tracepoint __tracepoint_spi_message_start = tracepoint_init("spi_message_start");
constinit struct tracepoint __tracepoint_spi_message_done = tracepoint_init("spi_message_done");
constinit struct tracepoint __tracepoint_spi_transfer_start = tracepoint_init("spi_transfer_start");
constinit struct tracepoint __tracepoint_spi_transfer_stop = tracepoint_init("spi_transfer_stop");
}

namespace {

struct spi_master_record {
	struct trace_entry ent;
	int bus_num;

	void assign(struct spi_master *master) { bus_num = master->bus_num; }
};
static_assert(__builtin_offsetof(spi_master_record, bus_num) == 8);
static_assert(sizeof(spi_master_record) == 12);

struct spi_message_record {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_message *msg;

	void assign(struct spi_message *m)
	{
		bus_num = m->spi->master->bus_num;
		chip_select = m->spi->chip_select;
		msg = m;
	}
};
static_assert(__builtin_offsetof(spi_message_record, bus_num) == 8);
static_assert(__builtin_offsetof(spi_message_record, chip_select) == 12);
static_assert(__builtin_offsetof(spi_message_record, msg) == 16);
static_assert(sizeof(spi_message_record) == 24);

struct spi_message_done_record {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_message *msg;
	unsigned frame;
	unsigned actual;

	void assign(struct spi_message *m)
	{
		bus_num = m->spi->master->bus_num;
		chip_select = m->spi->chip_select;
		msg = m;
		frame = m->frame_length;
		actual = m->actual_length;
	}
};
static_assert(__builtin_offsetof(spi_message_done_record, msg) == 16);
static_assert(__builtin_offsetof(spi_message_done_record, frame) == 24);
static_assert(__builtin_offsetof(spi_message_done_record, actual) == 28);
static_assert(sizeof(spi_message_done_record) == 32);

struct spi_transfer_record {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_transfer *xfer;
	int len;

	void assign(struct spi_message *m, struct spi_transfer *t)
	{
		bus_num = m->spi->master->bus_num;
		chip_select = m->spi->chip_select;
		xfer = t;
		len = static_cast<int>(t->len);
	}
};
static_assert(__builtin_offsetof(spi_transfer_record, xfer) == 16);
static_assert(__builtin_offsetof(spi_transfer_record, len) == 24);
static_assert(sizeof(spi_transfer_record) == 32);

constexpr struct ftrace_field_desc spi_master_fields[] = {
	{"int", "bus_num", 8, 4, 1},
};
constexpr struct ftrace_field_desc spi_message_fields[] = {
	{"int", "bus_num", 8, 4, 1},
	{"int", "chip_select", 12, 4, 1},
	{"struct spi_message *", "msg", 16, 8, 0},
};
constexpr struct ftrace_field_desc spi_message_done_fields[] = {
	{"int", "bus_num", 8, 4, 1},
	{"int", "chip_select", 12, 4, 1},
	{"struct spi_message *", "msg", 16, 8, 0},
	{"unsigned", "frame", 24, 4, 0},
	{"unsigned", "actual", 28, 4, 0},
};
constexpr struct ftrace_field_desc spi_transfer_fields[] = {
	{"int", "bus_num", 8, 4, 1},
	{"int", "chip_select", 12, 4, 1},
	{"struct spi_transfer *", "xfer", 16, 8, 0},
	{"int", "len", 24, 4, 1},
};

constexpr char print_fmt_spi_master[] = "\"spi%d\", (int)REC->bus_num";
constexpr char print_fmt_spi_message[] = "\"spi%d.%d %p\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->msg";
constexpr char print_fmt_spi_message_done[] =
	"\"spi%d.%d %p len=%u/%u\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->msg, "
	"(unsigned)REC->actual, (unsigned)REC->frame";
constexpr char print_fmt_spi_transfer[] =
	"\"spi%d.%d %p len=%d\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_transfer *)REC->xfer, "
	"(int)REC->len";

void print_spi_master(struct trace_seq *s, struct trace_seq *, const spi_master_record *r)
{
	trace_seq_printf(s, "spi%d", r->bus_num);
}
void print_spi_message(struct trace_seq *s, struct trace_seq *, const spi_message_record *r)
{
	trace_seq_printf(s, "spi%d.%d %p", r->bus_num, r->chip_select, static_cast<void *>(r->msg));
}
void print_spi_message_done(struct trace_seq *s, struct trace_seq *, const spi_message_done_record *r)
{
	trace_seq_printf(s, "spi%d.%d %p len=%u/%u", r->bus_num, r->chip_select, static_cast<void *>(r->msg), r->actual,
			 r->frame);
}
void print_spi_transfer(struct trace_seq *s, struct trace_seq *, const spi_transfer_record *r)
{
	trace_seq_printf(s, "spi%d.%d %p len=%d", r->bus_num, r->chip_select, static_cast<void *>(r->xfer), r->len);
}

constexpr ftrace_event_kind<print_spi_master> spi_master_events{
	ftrace_event_class_of<"spi", spi_master_fields, spi_master_record, struct spi_master *>, print_fmt_spi_master};
constexpr ftrace_event_kind<print_spi_message> spi_message_events{
	ftrace_event_class_of<"spi", spi_message_fields, spi_message_record, struct spi_message *>,
	print_fmt_spi_message};
constexpr ftrace_event_kind<print_spi_message_done> spi_message_done_events{
	ftrace_event_class_of<"spi", spi_message_done_fields, spi_message_done_record, struct spi_message *>,
	print_fmt_spi_message_done};
constexpr ftrace_event_kind<print_spi_transfer> spi_transfer_events{
	ftrace_event_class_of<"spi", spi_transfer_fields, spi_transfer_record, struct spi_message *,
			      struct spi_transfer *>,
	print_fmt_spi_transfer};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<spi_master_events, __tracepoint_spi_master_idle, __tracepoint_spi_master_busy>,
	ftrace_builtin_events<spi_message_events, __tracepoint_spi_message_submit, __tracepoint_spi_message_start>,
	ftrace_builtin_events<spi_message_done_events, __tracepoint_spi_message_done>,
	ftrace_builtin_events<spi_transfer_events, __tracepoint_spi_transfer_start, __tracepoint_spi_transfer_stop>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_spi_master_idle,	   &__tracepoint_spi_master_busy,     &__tracepoint_spi_message_submit,
	&__tracepoint_spi_message_start,   &__tracepoint_spi_message_done,    &__tracepoint_spi_transfer_start,
	&__tracepoint_spi_transfer_stop,
};
