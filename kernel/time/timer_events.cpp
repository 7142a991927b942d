// The timer tracepoints (system "timer"), defined once here, and the trace
// events over them. The wheel (timer.cpp), the high-resolution timers
// (hrtimer.cpp) and the interval timers (posix-cpu-timers.cpp) fire them.
#include <trace/events/timer.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_timer_init = tracepoint_init("timer_init");
constinit struct tracepoint __tracepoint_timer_start = tracepoint_init("timer_start");
constinit struct tracepoint __tracepoint_timer_expire_entry = tracepoint_init("timer_expire_entry");
constinit struct tracepoint __tracepoint_timer_expire_exit = tracepoint_init("timer_expire_exit");
constinit struct tracepoint __tracepoint_timer_cancel = tracepoint_init("timer_cancel");
constinit struct tracepoint __tracepoint_hrtimer_init = tracepoint_init("hrtimer_init");
constinit struct tracepoint __tracepoint_hrtimer_start = tracepoint_init("hrtimer_start");
constinit struct tracepoint __tracepoint_hrtimer_expire_entry = tracepoint_init("hrtimer_expire_entry");
constinit struct tracepoint __tracepoint_hrtimer_expire_exit = tracepoint_init("hrtimer_expire_exit");
constinit struct tracepoint __tracepoint_hrtimer_cancel = tracepoint_init("hrtimer_cancel");
constinit struct tracepoint __tracepoint_itimer_state = tracepoint_init("itimer_state");
constinit struct tracepoint __tracepoint_itimer_expire = tracepoint_init("itimer_expire");
constinit struct tracepoint __tracepoint_tick_stop = tracepoint_init("tick_stop");
}

namespace {

constexpr struct ftrace_field_desc timer_class_fields[] = {
	{"void *", "timer", 8, 8, 0},
};
constexpr struct ftrace_field_desc timer_start_fields[] = {
	{"void *", "timer", 8, 8, 0},
	{"void *", "function", 16, 8, 0},
	{"unsigned long", "expires", 24, 8, 0},
	{"unsigned long", "now", 32, 8, 0},
};
constexpr struct ftrace_field_desc timer_expire_entry_fields[] = {
	{"void *", "timer", 8, 8, 0},
	{"unsigned long", "now", 16, 8, 0},
	{"void *", "function", 24, 8, 0},
};
constexpr struct ftrace_field_desc hrtimer_init_fields[] = {
	{"void *", "hrtimer", 8, 8, 0},
	{"clockid_t", "clockid", 16, 4, 1},
	{"enum hrtimer_mode", "mode", 20, 4, 0},
};
constexpr struct ftrace_field_desc hrtimer_start_fields[] = {
	{"void *", "hrtimer", 8, 8, 0},
	{"void *", "function", 16, 8, 0},
	{"s64", "expires", 24, 8, 1},
	{"s64", "softexpires", 32, 8, 1},
};
constexpr struct ftrace_field_desc hrtimer_expire_entry_fields[] = {
	{"void *", "hrtimer", 8, 8, 0},
	{"s64", "now", 16, 8, 1},
	{"void *", "function", 24, 8, 0},
};
constexpr struct ftrace_field_desc hrtimer_class_fields[] = {
	{"void *", "hrtimer", 8, 8, 0},
};
constexpr struct ftrace_field_desc itimer_state_fields[] = {
	{"int", "which", 8, 4, 1},
	{"cputime_t", "expires", 16, 8, 0},
	{"long", "value_sec", 24, 8, 1},
	{"long", "value_usec", 32, 8, 1},
	{"long", "interval_sec", 40, 8, 1},
	{"long", "interval_usec", 48, 8, 1},
};
constexpr struct ftrace_field_desc itimer_expire_fields[] = {
	{"int", "which", 8, 4, 1},
	{"pid_t", "pid", 12, 4, 1},
	{"cputime_t", "now", 16, 8, 0},
};
constexpr struct ftrace_field_desc tick_stop_fields[] = {
	{"int", "success", 8, 4, 1},
	{"__data_loc char[]", "msg", 12, 4, 1},
};

void print_timer_start(struct trace_seq *s, struct trace_seq *, const timer_start_record *r)
{
	trace_seq_printf(s, "timer=%p function=%pf expires=%lu [timeout=%ld]", r->timer, r->function, r->expires,
			 static_cast<long>(r->expires - r->now));
}
void print_hrtimer_init(struct trace_seq *s, struct trace_seq *, const hrtimer_init_record *r)
{
	trace_seq_printf(s, "hrtimer=%p clockid=%s mode=%s", r->hrtimer,
			 r->clockid == CLOCK_REALTIME ? "CLOCK_REALTIME" : "CLOCK_MONOTONIC",
			 r->mode == HRTIMER_MODE_ABS ? "HRTIMER_MODE_ABS" : "HRTIMER_MODE_REL");
}
void print_tick_stop(struct trace_seq *s, struct trace_seq *, const tick_stop_record *r)
{
	trace_seq_printf(s, "success=%s msg=%s", r->success ? "yes" : "no", ftrace_get_str(r, r->msg));
}

constexpr char print_fmt_timer_class[] = "\"timer=%p\", REC->timer";
constexpr const auto &timer_class_events =
	ftrace_event_kind_of<"timer", timer_class_fields, print_fmt_timer_class, timer_class_record,
		struct timer_list *>;
constexpr char print_fmt_timer_start[] = "\"timer=%p function=%pf expires=%lu [timeout=%ld]\", REC->timer, "
					 "REC->function, REC->expires, (long)(REC->expires - REC->now)";
constexpr char print_fmt_timer_expire_entry[] =
	"\"timer=%p function=%pf now=%lu\", REC->timer, REC->function, REC->now";
constexpr const auto &timer_expire_entry_events =
	ftrace_event_kind_of<"timer", timer_expire_entry_fields, print_fmt_timer_expire_entry,
		timer_expire_entry_record, struct timer_list *>;
constexpr char print_fmt_hrtimer_init[] =
	"\"hrtimer=%p clockid=%s mode=%s\", REC->hrtimer, REC->clockid == 0 ? \"CLOCK_REALTIME\" : "
	"\"CLOCK_MONOTONIC\", REC->mode == 0 ? \"HRTIMER_MODE_ABS\" : \"HRTIMER_MODE_REL\"";
constexpr char print_fmt_hrtimer_start[] =
	"\"hrtimer=%p function=%pf expires=%llu softexpires=%llu\", REC->hrtimer, REC->function, "
	"(unsigned long long)REC->expires, (unsigned long long)REC->softexpires";
constexpr const auto &hrtimer_start_events =
	ftrace_event_kind_of<"timer", hrtimer_start_fields, print_fmt_hrtimer_start, hrtimer_start_record,
		struct hrtimer *>;
constexpr char print_fmt_hrtimer_expire_entry[] =
	"\"hrtimer=%p function=%pf now=%llu\", REC->hrtimer, REC->function, (unsigned long long)REC->now";
constexpr const auto &hrtimer_expire_entry_events =
	ftrace_event_kind_of<"timer", hrtimer_expire_entry_fields, print_fmt_hrtimer_expire_entry,
		hrtimer_expire_entry_record, struct hrtimer *, ktime_t *>;
constexpr char print_fmt_hrtimer_class[] = "\"hrtimer=%p\", REC->hrtimer";
constexpr const auto &hrtimer_class_events =
	ftrace_event_kind_of<"timer", hrtimer_class_fields, print_fmt_hrtimer_class, hrtimer_class_record,
		struct hrtimer *>;
constexpr char print_fmt_itimer_state[] =
	"\"which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld\", REC->which, "
	"(unsigned long long)REC->expires, REC->value_sec, REC->value_usec, REC->interval_sec, REC->interval_usec";
constexpr const auto &itimer_state_events =
	ftrace_event_kind_of<"timer", itimer_state_fields, print_fmt_itimer_state, itimer_state_record, int,
		const struct itimerval *, cputime_t>;
constexpr char print_fmt_itimer_expire[] =
	"\"which=%d pid=%d now=%llu\", REC->which, (int) REC->pid, (unsigned long long)REC->now";
constexpr const auto &itimer_expire_events =
	ftrace_event_kind_of<"timer", itimer_expire_fields, print_fmt_itimer_expire, itimer_expire_record, int,
		struct pid *, cputime_t>;
constexpr char print_fmt_tick_stop[] =
	"\"success=%s msg=%s\", REC->success ? \"yes\" : \"no\", __get_str(msg)";

constexpr ftrace_event_kind<print_timer_start> timer_start_events{
	ftrace_event_class_of<"timer", timer_start_fields, timer_start_record, struct timer_list *, unsigned long>,
	print_fmt_timer_start};
constexpr ftrace_event_kind<print_hrtimer_init> hrtimer_init_events{
	ftrace_event_class_of<"timer", hrtimer_init_fields, hrtimer_init_record, struct hrtimer *, clockid_t,
			      enum hrtimer_mode>,
	print_fmt_hrtimer_init};
constexpr ftrace_event_kind<print_tick_stop> tick_stop_events{
	ftrace_event_class_of<"timer", tick_stop_fields, tick_stop_record, int, const char *>, print_fmt_tick_stop};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<timer_class_events, __tracepoint_timer_init>,
	ftrace_builtin_events<timer_start_events, __tracepoint_timer_start>,
	ftrace_builtin_events<timer_expire_entry_events, __tracepoint_timer_expire_entry>,
	ftrace_builtin_events<timer_class_events, __tracepoint_timer_expire_exit, __tracepoint_timer_cancel>,
	ftrace_builtin_events<hrtimer_init_events, __tracepoint_hrtimer_init>,
	ftrace_builtin_events<hrtimer_start_events, __tracepoint_hrtimer_start>,
	ftrace_builtin_events<hrtimer_expire_entry_events, __tracepoint_hrtimer_expire_entry>,
	ftrace_builtin_events<hrtimer_class_events, __tracepoint_hrtimer_expire_exit, __tracepoint_hrtimer_cancel>,
	ftrace_builtin_events<itimer_state_events, __tracepoint_itimer_state>,
	ftrace_builtin_events<itimer_expire_events, __tracepoint_itimer_expire>,
	ftrace_builtin_events<tick_stop_events, __tracepoint_tick_stop>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_timer_init,
	&__tracepoint_timer_start,
	&__tracepoint_timer_expire_entry,
	&__tracepoint_timer_expire_exit,
	&__tracepoint_timer_cancel,
	&__tracepoint_hrtimer_init,
	&__tracepoint_hrtimer_start,
	&__tracepoint_hrtimer_expire_entry,
	&__tracepoint_hrtimer_expire_exit,
	&__tracepoint_hrtimer_cancel,
	&__tracepoint_itimer_state,
	&__tracepoint_itimer_expire,
	&__tracepoint_tick_stop,
};
