// The random-number driver's tracepoints (system "random"), defined once
// here, and the trace events over them.
#include <trace/events/random.h>
#include <varno/kdev_t.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_add_device_randomness = tracepoint_init("add_device_randomness");
constinit struct tracepoint __tracepoint_mix_pool_bytes = tracepoint_init("mix_pool_bytes");
constinit struct tracepoint __tracepoint_mix_pool_bytes_nolock = tracepoint_init("mix_pool_bytes_nolock");
constinit struct tracepoint __tracepoint_credit_entropy_bits = tracepoint_init("credit_entropy_bits");
constinit struct tracepoint __tracepoint_push_to_pool = tracepoint_init("push_to_pool");
constinit struct tracepoint __tracepoint_debit_entropy = tracepoint_init("debit_entropy");
constinit struct tracepoint __tracepoint_add_input_randomness = tracepoint_init("add_input_randomness");
constinit struct tracepoint __tracepoint_add_disk_randomness = tracepoint_init("add_disk_randomness");
constinit struct tracepoint __tracepoint_xfer_secondary_pool = tracepoint_init("xfer_secondary_pool");
constinit struct tracepoint __tracepoint_get_random_bytes = tracepoint_init("get_random_bytes");
constinit struct tracepoint __tracepoint_get_random_bytes_arch = tracepoint_init("get_random_bytes_arch");
constinit struct tracepoint __tracepoint_extract_entropy = tracepoint_init("extract_entropy");
constinit struct tracepoint __tracepoint_extract_entropy_user = tracepoint_init("extract_entropy_user");
constinit struct tracepoint __tracepoint_random_read = tracepoint_init("random_read");
constinit struct tracepoint __tracepoint_urandom_read = tracepoint_init("urandom_read");
}

namespace {

constexpr struct ftrace_field_desc add_device_randomness_fields[] = {
	{"int", "bytes", 8, 4, 1},
	{"unsigned long", "IP", 16, 8, 0},
};
constexpr char print_fmt_add_device_randomness[] = "\"bytes %d caller %pF\", REC->bytes, (void *)REC->IP";
constexpr const auto &add_device_randomness_events =
	ftrace_event_kind_of<"random", add_device_randomness_fields, print_fmt_add_device_randomness,
		random_bytes_ip_record, int, unsigned long>;

constexpr struct ftrace_field_desc mix_pool_bytes_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "bytes", 16, 4, 1},
	{"unsigned long", "IP", 24, 8, 0},
};
constexpr char print_fmt_mix_pool_bytes[] =
	"\"%s pool: bytes %d caller %pF\", REC->pool_name, REC->bytes, (void *)REC->IP";
constexpr const auto &mix_pool_bytes_events =
	ftrace_event_kind_of<"random", mix_pool_bytes_fields, print_fmt_mix_pool_bytes, random__mix_pool_bytes_record,
		const char *, int, unsigned long>;

constexpr struct ftrace_field_desc credit_entropy_bits_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "bits", 16, 4, 1},
	{"int", "entropy_count", 20, 4, 1},
	{"int", "entropy_total", 24, 4, 1},
	{"unsigned long", "IP", 32, 8, 0},
};
constexpr char print_fmt_credit_entropy_bits[] =
	"\"%s pool: bits %d entropy_count %d entropy_total %d caller %pF\", REC->pool_name, REC->bits, "
	"REC->entropy_count, REC->entropy_total, (void *)REC->IP";
constexpr const auto &credit_entropy_bits_events =
	ftrace_event_kind_of<"random", credit_entropy_bits_fields, print_fmt_credit_entropy_bits,
		credit_entropy_bits_record, const char *, int, int, int, unsigned long>;

constexpr struct ftrace_field_desc push_to_pool_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "pool_bits", 16, 4, 1},
	{"int", "input_bits", 20, 4, 1},
};
constexpr char print_fmt_push_to_pool[] =
	"\"%s: pool_bits %d input_pool_bits %d\", REC->pool_name, REC->pool_bits, REC->input_bits";
constexpr const auto &push_to_pool_events =
	ftrace_event_kind_of<"random", push_to_pool_fields, print_fmt_push_to_pool, push_to_pool_record, const char *,
		int, int>;

constexpr struct ftrace_field_desc debit_entropy_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "debit_bits", 16, 4, 1},
};
constexpr char print_fmt_debit_entropy[] = "\"%s: debit_bits %d\", REC->pool_name, REC->debit_bits";
constexpr const auto &debit_entropy_events =
	ftrace_event_kind_of<"random", debit_entropy_fields, print_fmt_debit_entropy, debit_entropy_record,
		const char *, int>;

constexpr struct ftrace_field_desc add_input_randomness_fields[] = {
	{"int", "input_bits", 8, 4, 1},
};
constexpr char print_fmt_add_input_randomness[] = "\"input_pool_bits %d\", REC->input_bits";
constexpr const auto &add_input_randomness_events =
	ftrace_event_kind_of<"random", add_input_randomness_fields, print_fmt_add_input_randomness,
		add_input_randomness_record, int>;

constexpr struct ftrace_field_desc add_disk_randomness_fields[] = {
	{"dev_t", "dev", 8, 4, 0},
	{"int", "input_bits", 12, 4, 1},
};
void print_add_disk_randomness(struct trace_seq *s, struct trace_seq *, const add_disk_randomness_record *r)
{
	trace_seq_printf(s, "dev %d,%d input_pool_bits %d", static_cast<int>(MAJOR(r->dev)),
			 static_cast<int>(MINOR(r->dev)), r->input_bits);
}
constexpr char print_fmt_add_disk_randomness[] =
	"\"dev %d,%d input_pool_bits %d\", ((unsigned int) ((REC->dev) >> 20)), "
	"((unsigned int) ((REC->dev) & ((1U << 20) - 1))), REC->input_bits";
constexpr ftrace_event_kind<print_add_disk_randomness> add_disk_randomness_events{
	ftrace_event_class_of<"random", add_disk_randomness_fields, add_disk_randomness_record, dev_t, int>,
	print_fmt_add_disk_randomness};

constexpr struct ftrace_field_desc xfer_secondary_pool_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "xfer_bits", 16, 4, 1},
	{"int", "request_bits", 20, 4, 1},
	{"int", "pool_entropy", 24, 4, 1},
	{"int", "input_entropy", 28, 4, 1},
};
constexpr char print_fmt_xfer_secondary_pool[] =
	"\"pool %s xfer_bits %d request_bits %d pool_entropy %d input_entropy %d\", REC->pool_name, REC->xfer_bits, "
	"REC->request_bits, REC->pool_entropy, REC->input_entropy";
constexpr const auto &xfer_secondary_pool_events =
	ftrace_event_kind_of<"random", xfer_secondary_pool_fields, print_fmt_xfer_secondary_pool,
		xfer_secondary_pool_record, const char *, int, int, int, int>;

constexpr struct ftrace_field_desc get_random_bytes_fields[] = {
	{"int", "nbytes", 8, 4, 1},
	{"unsigned long", "IP", 16, 8, 0},
};
constexpr char print_fmt_get_random_bytes[] = "\"nbytes %d caller %pF\", REC->nbytes, (void *)REC->IP";
constexpr const auto &get_random_bytes_events =
	ftrace_event_kind_of<"random", get_random_bytes_fields, print_fmt_get_random_bytes, random_nbytes_ip_record,
		int, unsigned long>;

constexpr struct ftrace_field_desc extract_entropy_fields[] = {
	{"const char *", "pool_name", 8, 8, 0},
	{"int", "nbytes", 16, 4, 1},
	{"int", "entropy_count", 20, 4, 1},
	{"unsigned long", "IP", 24, 8, 0},
};
constexpr char print_fmt_extract_entropy[] =
	"\"%s pool: nbytes %d entropy_count %d caller %pF\", REC->pool_name, REC->nbytes, REC->entropy_count, "
	"(void *)REC->IP";
constexpr const auto &extract_entropy_events =
	ftrace_event_kind_of<"random", extract_entropy_fields, print_fmt_extract_entropy,
		random__extract_entropy_record, const char *, int, int, unsigned long>;

constexpr struct ftrace_field_desc random_read_fields[] = {
	{"int", "got_bits", 8, 4, 1},
	{"int", "need_bits", 12, 4, 1},
	{"int", "pool_left", 16, 4, 1},
	{"int", "input_left", 20, 4, 1},
};
constexpr char print_fmt_random_read[] =
	"\"got_bits %d still_needed_bits %d blocking_pool_entropy_left %d input_entropy_left %d\", REC->got_bits, "
	"REC->need_bits, REC->pool_left, REC->input_left";
constexpr const auto &random_read_events =
	ftrace_event_kind_of<"random", random_read_fields, print_fmt_random_read, random_read_record, int, int, int,
		int>;

constexpr struct ftrace_field_desc urandom_read_fields[] = {
	{"int", "got_bits", 8, 4, 1},
	{"int", "pool_left", 12, 4, 1},
	{"int", "input_left", 16, 4, 1},
};
constexpr char print_fmt_urandom_read[] =
	"\"got_bits %d nonblocking_pool_entropy_left %d input_entropy_left %d\", REC->got_bits, REC->pool_left, "
	"REC->input_left";
constexpr const auto &urandom_read_events =
	ftrace_event_kind_of<"random", urandom_read_fields, print_fmt_urandom_read, urandom_read_record, int, int,
		int>;

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<add_device_randomness_events, __tracepoint_add_device_randomness>,
	ftrace_builtin_events<mix_pool_bytes_events, __tracepoint_mix_pool_bytes, __tracepoint_mix_pool_bytes_nolock>,
	ftrace_builtin_events<credit_entropy_bits_events, __tracepoint_credit_entropy_bits>,
	ftrace_builtin_events<push_to_pool_events, __tracepoint_push_to_pool>,
	ftrace_builtin_events<debit_entropy_events, __tracepoint_debit_entropy>,
	ftrace_builtin_events<add_input_randomness_events, __tracepoint_add_input_randomness>,
	ftrace_builtin_events<add_disk_randomness_events, __tracepoint_add_disk_randomness>,
	ftrace_builtin_events<xfer_secondary_pool_events, __tracepoint_xfer_secondary_pool>,
	ftrace_builtin_events<get_random_bytes_events, __tracepoint_get_random_bytes,
		__tracepoint_get_random_bytes_arch>,
	ftrace_builtin_events<extract_entropy_events, __tracepoint_extract_entropy, __tracepoint_extract_entropy_user>,
	ftrace_builtin_events<random_read_events, __tracepoint_random_read>,
	ftrace_builtin_events<urandom_read_events, __tracepoint_urandom_read>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints.
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_add_device_randomness,
	&__tracepoint_mix_pool_bytes,
	&__tracepoint_mix_pool_bytes_nolock,
	&__tracepoint_credit_entropy_bits,
	&__tracepoint_push_to_pool,
	&__tracepoint_debit_entropy,
	&__tracepoint_add_input_randomness,
	&__tracepoint_add_disk_randomness,
	&__tracepoint_xfer_secondary_pool,
	&__tracepoint_get_random_bytes,
	&__tracepoint_get_random_bytes_arch,
	&__tracepoint_extract_entropy,
	&__tracepoint_extract_entropy_user,
	&__tracepoint_random_read,
	&__tracepoint_urandom_read,
};
