// The power-management tracepoints (system "power"), defined once here,
// and the trace events over them.
#include <trace/events/power.h>
#include <varno/device.h>
#include <varno/export.h>
#include <varno/trace_seq.h>

extern "C" {
constinit struct tracepoint __tracepoint_cpu_idle = tracepoint_init("cpu_idle");
constinit struct tracepoint __tracepoint_wakeup_source_activate = tracepoint_init("wakeup_source_activate");
constinit struct tracepoint __tracepoint_wakeup_source_deactivate = tracepoint_init("wakeup_source_deactivate");
constinit struct tracepoint __tracepoint_cpu_frequency = tracepoint_init("cpu_frequency");
constinit struct tracepoint __tracepoint_pstate_sample = tracepoint_init("pstate_sample");
constinit struct tracepoint __tracepoint_device_pm_callback_start = tracepoint_init("device_pm_callback_start");
constinit struct tracepoint __tracepoint_device_pm_callback_end = tracepoint_init("device_pm_callback_end");
constinit struct tracepoint __tracepoint_suspend_resume = tracepoint_init("suspend_resume");
constinit struct tracepoint __tracepoint_clock_enable = tracepoint_init("clock_enable");
constinit struct tracepoint __tracepoint_clock_disable = tracepoint_init("clock_disable");
constinit struct tracepoint __tracepoint_clock_set_rate = tracepoint_init("clock_set_rate");
constinit struct tracepoint __tracepoint_power_domain_target = tracepoint_init("power_domain_target");
constinit struct tracepoint __tracepoint_pm_qos_add_request = tracepoint_init("pm_qos_add_request");
constinit struct tracepoint __tracepoint_pm_qos_update_request = tracepoint_init("pm_qos_update_request");
constinit struct tracepoint __tracepoint_pm_qos_remove_request = tracepoint_init("pm_qos_remove_request");
constinit struct tracepoint __tracepoint_pm_qos_update_request_timeout =
	tracepoint_init("pm_qos_update_request_timeout");
constinit struct tracepoint __tracepoint_pm_qos_update_target = tracepoint_init("pm_qos_update_target");
constinit struct tracepoint __tracepoint_pm_qos_update_flags = tracepoint_init("pm_qos_update_flags");
constinit struct tracepoint __tracepoint_dev_pm_qos_add_request = tracepoint_init("dev_pm_qos_add_request");
constinit struct tracepoint __tracepoint_dev_pm_qos_update_request = tracepoint_init("dev_pm_qos_update_request");
constinit struct tracepoint __tracepoint_dev_pm_qos_remove_request = tracepoint_init("dev_pm_qos_remove_request");
}
EXPORT_SYMBOL_GPL(__tracepoint_cpu_idle);

namespace {

constexpr struct ftrace_field_desc power_cpu_fields[] = {
	{"u32", "state", 8, 4, 0},
	{"u32", "cpu_id", 12, 4, 0},
};
constexpr struct ftrace_field_desc wakeup_source_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"u64", "state", 16, 8, 0},
};

constexpr char print_fmt_power_cpu[] =
	"\"state=%lu cpu_id=%lu\", (unsigned long)REC->state, (unsigned long)REC->cpu_id";
constexpr const auto &cpu_events =
	ftrace_event_kind_of<"power", power_cpu_fields, print_fmt_power_cpu, power_cpu_record, unsigned int,
		unsigned int>;
constexpr char print_fmt_wakeup_source[] = "\"%s state=0x%lx\", __get_str(name), (unsigned long)REC->state";
constexpr const auto &wakeup_source_events =
	ftrace_event_kind_of<"power", wakeup_source_fields, print_fmt_wakeup_source, wakeup_source_record, const char *,
		unsigned int>;

// A device as the device events name it: its initial name, else its
// object's, else "(null)".
const char *pm_device_name(const struct device *dev)
{
	if (dev->init_name)
		return dev->init_name;
	const char *name = kobject_name(&dev->kobj);
	return name ? name : "(null)";
}
const char *pm_driver_name(const struct device *dev) { return dev->driver ? dev->driver->name : nullptr; }

struct pstate_sample_record {
	struct trace_entry ent;
	u32 core_busy;
	u32 scaled_busy;
	u32 state;
	u64 mperf;
	u64 aperf;
	u32 freq;

	void assign(u32 busy, u32 scaled, u32 s, u64 m, u64 a, u32 f)
	{
		core_busy = busy;
		scaled_busy = scaled;
		state = s;
		mperf = m;
		aperf = a;
		freq = f;
	}
};
static_assert(__builtin_offsetof(pstate_sample_record, mperf) == 24);
static_assert(__builtin_offsetof(pstate_sample_record, freq) == 40);
static_assert(sizeof(pstate_sample_record) == 48);

struct device_pm_callback_start_record {
	struct trace_entry ent;
	u32 device;
	u32 driver;
	u32 parent;
	u32 pm_ops;
	int event;

	static const char *ops_text(const char *ops) { return ops ? ops : "none "; }
	static const char *parent_text(const struct device *dev) { return dev->parent ? pm_device_name(dev->parent) : "none"; }
	static size_t dynamic_size(struct device *dev, const char *ops, int)
	{
		return ftrace_str_size(pm_device_name(dev)) + ftrace_str_size(pm_driver_name(dev)) +
		       ftrace_str_size(parent_text(dev)) + ftrace_str_size(ops_text(ops));
	}
	void assign(struct device *dev, const char *ops, int ev)
	{
		ftrace_str_packer strings(this, sizeof(*this));
		strings.assign(&device, pm_device_name(dev));
		strings.assign(&driver, pm_driver_name(dev));
		strings.assign(&parent, parent_text(dev));
		strings.assign(&pm_ops, ops_text(ops));
		event = ev;
	}
};
static_assert(__builtin_offsetof(device_pm_callback_start_record, event) == 24);
static_assert(sizeof(device_pm_callback_start_record) == 28);

struct device_pm_callback_end_record {
	struct trace_entry ent;
	u32 device;
	u32 driver;
	int error;

	static size_t dynamic_size(struct device *dev, int)
	{
		return ftrace_str_size(pm_device_name(dev)) + ftrace_str_size(pm_driver_name(dev));
	}
	void assign(struct device *dev, int err)
	{
		ftrace_str_packer strings(this, sizeof(*this));
		strings.assign(&device, pm_device_name(dev));
		strings.assign(&driver, pm_driver_name(dev));
		error = err;
	}
};
static_assert(__builtin_offsetof(device_pm_callback_end_record, error) == 16);
static_assert(sizeof(device_pm_callback_end_record) == 20);

struct suspend_resume_record {
	struct trace_entry ent;
	const char *action;
	int val;
	bool start;

	void assign(const char *a, int v, bool s)
	{
		action = a;
		val = v;
		start = s;
	}
};
static_assert(__builtin_offsetof(suspend_resume_record, val) == 16);
static_assert(__builtin_offsetof(suspend_resume_record, start) == 20);
static_assert(sizeof(suspend_resume_record) == 24);

// Classes clock and power_domain.
struct power_named_state_record {
	struct trace_entry ent;
	u32 name;
	u64 state;
	u64 cpu_id;

	static size_t dynamic_size(const char *n, unsigned int, unsigned int) { return ftrace_str_size(n); }
	void assign(const char *n, unsigned int s, unsigned int cpu)
	{
		ftrace_str_packer(this, sizeof(*this)).assign(&name, n);
		state = s;
		cpu_id = cpu;
	}
};
static_assert(__builtin_offsetof(power_named_state_record, state) == 16);
static_assert(__builtin_offsetof(power_named_state_record, cpu_id) == 24);
static_assert(sizeof(power_named_state_record) == 32);

struct pm_qos_request_record {
	struct trace_entry ent;
	int pm_qos_class;
	s32 value;

	void assign(int c, s32 v)
	{
		pm_qos_class = c;
		value = v;
	}
};
static_assert(sizeof(pm_qos_request_record) == 16);

struct pm_qos_update_request_timeout_record {
	struct trace_entry ent;
	int pm_qos_class;
	s32 value;
	unsigned long timeout_us;

	void assign(int c, s32 v, unsigned long t)
	{
		pm_qos_class = c;
		value = v;
		timeout_us = t;
	}
};
static_assert(__builtin_offsetof(pm_qos_update_request_timeout_record, timeout_us) == 16);
static_assert(sizeof(pm_qos_update_request_timeout_record) == 24);

struct pm_qos_update_record {
	struct trace_entry ent;
	int action;
	int prev_value;
	int curr_value;

	void assign(int a, int prev, int curr)
	{
		action = a;
		prev_value = prev;
		curr_value = curr;
	}
};
static_assert(__builtin_offsetof(pm_qos_update_record, curr_value) == 16);
static_assert(sizeof(pm_qos_update_record) == 20);

struct dev_pm_qos_request_record {
	struct trace_entry ent;
	u32 name;
	int type;
	s32 new_value;

	static size_t dynamic_size(struct device *dev, int, s32) { return ftrace_str_size(pm_device_name(dev)); }
	void assign(struct device *dev, int t, s32 v)
	{
		ftrace_str_packer(this, sizeof(*this)).assign(&name, pm_device_name(dev));
		type = t;
		new_value = v;
	}
};
static_assert(__builtin_offsetof(dev_pm_qos_request_record, type) == 12);
static_assert(sizeof(dev_pm_qos_request_record) == 20);

constexpr struct trace_print_flags pm_events[] = {
	{PMEV_SUSPEND, "suspend"}, {PMEV_RESUME, "resume"},	  {PMEV_FREEZE, "freeze"},
	{PMEV_QUIESCE, "quiesce"}, {PMEV_HIBERNATE, "hibernate"}, {PMEV_THAW, "thaw"},
	{PMEV_RESTORE, "restore"}, {PMEV_RECOVER, "recover"},	  {~0UL, nullptr},
};
constexpr struct trace_print_flags pm_qos_classes[] = {
	{1, "CPU_DMA_LATENCY"}, {2, "NETWORK_LATENCY"}, {3, "NETWORK_THROUGHPUT"}, {~0UL, nullptr},
};
constexpr struct trace_print_flags pm_qos_actions[] = {
	{0, "ADD_REQ"}, {1, "UPDATE_REQ"}, {2, "REMOVE_REQ"}, {~0UL, nullptr},
};
constexpr struct trace_print_flags dev_pm_qos_types[] = {
	{1, "DEV_PM_QOS_RESUME_LATENCY"}, {3, "DEV_PM_QOS_FLAGS"}, {~0UL, nullptr},
};
// The format files name the QoS classes, actions and device request types
// by their constants (the device PM events show numbers); the values are
// those of the tables above.
constexpr char pm_qos_class_fmt[] =
	"__print_symbolic(REC->pm_qos_class, { PM_QOS_CPU_DMA_LATENCY, \"CPU_DMA_LATENCY\" }, "
	"{ PM_QOS_NETWORK_LATENCY, \"NETWORK_LATENCY\" }, { PM_QOS_NETWORK_THROUGHPUT, \"NETWORK_THROUGHPUT\" })";
constexpr char pm_qos_action_fmt[] = "__print_symbolic(REC->action, { PM_QOS_ADD_REQ, \"ADD_REQ\" }, "
				     "{ PM_QOS_UPDATE_REQ, \"UPDATE_REQ\" }, { PM_QOS_REMOVE_REQ, \"REMOVE_REQ\" })";

constexpr struct ftrace_field_desc pstate_sample_fields[] = {
	{"u32", "core_busy", 8, 4, 0},
	{"u32", "scaled_busy", 12, 4, 0},
	{"u32", "state", 16, 4, 0},
	{"u64", "mperf", 24, 8, 0},
	{"u64", "aperf", 32, 8, 0},
	{"u32", "freq", 40, 4, 0},
};
constexpr char print_fmt_pstate_sample[] =
	"\"core_busy=%lu scaled=%lu state=%lu mperf=%llu aperf=%llu freq=%lu \", (unsigned long)REC->core_busy, "
	"(unsigned long)REC->scaled_busy, (unsigned long)REC->state, (unsigned long long)REC->mperf, "
	"(unsigned long long)REC->aperf, (unsigned long)REC->freq";
constexpr const auto &pstate_sample_events =
	ftrace_event_kind_of<"power", pstate_sample_fields, print_fmt_pstate_sample, pstate_sample_record, u32, u32,
		u32, u64, u64, u32>;

constexpr struct ftrace_field_desc device_pm_callback_start_fields[] = {
	{"__data_loc char[]", "device", 8, 4, 1},
	{"__data_loc char[]", "driver", 12, 4, 1},
	{"__data_loc char[]", "parent", 16, 4, 1},
	{"__data_loc char[]", "pm_ops", 20, 4, 1},
	{"int", "event", 24, 4, 1},
};
void print_device_pm_callback_start(struct trace_seq *s, struct trace_seq *tmp,
		const device_pm_callback_start_record *r)
{
	trace_seq_printf(s, "%s %s, parent: %s, %s[%s]", ftrace_get_str(r, r->driver), ftrace_get_str(r, r->device),
			 ftrace_get_str(r, r->parent), ftrace_get_str(r, r->pm_ops),
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->event), pm_events));
}
constexpr char print_fmt_device_pm_callback_start[] =
	"\"%s %s, parent: %s, %s[%s]\", __get_str(driver), __get_str(device), __get_str(parent), __get_str(pm_ops), "
	"__print_symbolic(REC->event, { 0x0002, \"suspend\" }, { 0x0010, \"resume\" }, { 0x0001, \"freeze\" }, "
	"{ 0x0008, \"quiesce\" }, { 0x0004, \"hibernate\" }, { 0x0020, \"thaw\" }, { 0x0040, \"restore\" }, "
	"{ 0x0080, \"recover\" })";

constexpr struct ftrace_field_desc device_pm_callback_end_fields[] = {
	{"__data_loc char[]", "device", 8, 4, 1},
	{"__data_loc char[]", "driver", 12, 4, 1},
	{"int", "error", 16, 4, 1},
};
constexpr char print_fmt_device_pm_callback_end[] =
	"\"%s %s, err=%d\", __get_str(driver), __get_str(device), REC->error";
constexpr const auto &device_pm_callback_end_events =
	ftrace_event_kind_of<"power", device_pm_callback_end_fields, print_fmt_device_pm_callback_end,
		device_pm_callback_end_record, struct device *, int>;

constexpr struct ftrace_field_desc suspend_resume_fields[] = {
	{"const char *", "action", 8, 8, 0},
	{"int", "val", 16, 4, 1},
	{"bool", "start", 20, 1, 0},
};
void print_suspend_resume(struct trace_seq *s, struct trace_seq *, const suspend_resume_record *r)
{
	trace_seq_printf(s, "%s[%u] %s", r->action, static_cast<unsigned int>(r->val), r->start ? "begin" : "end");
}
constexpr char print_fmt_suspend_resume[] =
	"\"%s[%u] %s\", REC->action, (unsigned int)REC->val, (REC->start)?\"begin\":\"end\"";

constexpr struct ftrace_field_desc clock_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"u64", "state", 16, 8, 0},
	{"u64", "cpu_id", 24, 8, 0},
};
constexpr char print_fmt_clock[] =
	"\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned long)REC->cpu_id";
constexpr const auto &clock_events =
	ftrace_event_kind_of<"power", clock_fields, print_fmt_clock, power_named_state_record, const char *,
		unsigned int, unsigned int>;

constexpr char print_fmt_power_domain[] =
	"\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned long)REC->cpu_id";
constexpr const auto &power_domain_events =
	ftrace_event_kind_of<"power", clock_fields, print_fmt_power_domain, power_named_state_record, const char *,
		unsigned int, unsigned int>;

constexpr struct ftrace_field_desc pm_qos_request_fields[] = {
	{"int", "pm_qos_class", 8, 4, 1},
	{"s32", "value", 12, 4, 1},
};
void print_pm_qos_request(struct trace_seq *s, struct trace_seq *tmp, const pm_qos_request_record *r)
{
	trace_seq_printf(s, "pm_qos_class=%s value=%d",
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->pm_qos_class), pm_qos_classes), r->value);
}
constexpr ftrace_fmt_join print_fmt_pm_qos_request{"\"pm_qos_class=%s value=%d\", ", pm_qos_class_fmt, ", REC->value"};

constexpr struct ftrace_field_desc pm_qos_update_request_timeout_fields[] = {
	{"int", "pm_qos_class", 8, 4, 1},
	{"s32", "value", 12, 4, 1},
	{"unsigned long", "timeout_us", 16, 8, 0},
};
void print_pm_qos_update_request_timeout(struct trace_seq *s, struct trace_seq *tmp,
		const pm_qos_update_request_timeout_record *r)
{
	trace_seq_printf(s, "pm_qos_class=%s value=%d, timeout_us=%ld",
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->pm_qos_class), pm_qos_classes), r->value,
			 static_cast<long>(r->timeout_us));
}
constexpr ftrace_fmt_join print_fmt_pm_qos_update_request_timeout{
	"\"pm_qos_class=%s value=%d, timeout_us=%ld\", ", pm_qos_class_fmt, ", REC->value, REC->timeout_us"};

constexpr struct ftrace_field_desc pm_qos_update_fields[] = {
	{"enum pm_qos_req_action", "action", 8, 4, 0},
	{"int", "prev_value", 12, 4, 1},
	{"int", "curr_value", 16, 4, 1},
};
void print_pm_qos_update(struct trace_seq *s, struct trace_seq *tmp, const pm_qos_update_record *r)
{
	trace_seq_printf(s, "action=%s prev_value=%d curr_value=%d",
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->action), pm_qos_actions), r->prev_value,
			 r->curr_value);
}
constexpr ftrace_fmt_join print_fmt_pm_qos_update{
	"\"action=%s prev_value=%d curr_value=%d\", ", pm_qos_action_fmt, ", REC->prev_value, REC->curr_value"};

void print_pm_qos_update_flags(struct trace_seq *s, struct trace_seq *tmp, const pm_qos_update_record *r)
{
	trace_seq_printf(s, "action=%s prev_value=0x%x curr_value=0x%x",
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->action), pm_qos_actions), r->prev_value,
			 r->curr_value);
}
constexpr ftrace_fmt_join print_fmt_pm_qos_update_flags{
	"\"action=%s prev_value=0x%x curr_value=0x%x\", ", pm_qos_action_fmt, ", REC->prev_value, REC->curr_value"};

constexpr struct ftrace_field_desc dev_pm_qos_request_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
	{"enum dev_pm_qos_req_type", "type", 12, 4, 0},
	{"s32", "new_value", 16, 4, 1},
};
void print_dev_pm_qos_request(struct trace_seq *s, struct trace_seq *tmp, const dev_pm_qos_request_record *r)
{
	trace_seq_printf(s, "device=%s type=%s new_value=%d", ftrace_get_str(r, r->name),
			 ftrace_print_symbols_seq(tmp, static_cast<unsigned long>(r->type), dev_pm_qos_types), r->new_value);
}
constexpr char print_fmt_dev_pm_qos_request[] =
	"\"device=%s type=%s new_value=%d\", __get_str(name), __print_symbolic(REC->type, "
	"{ DEV_PM_QOS_RESUME_LATENCY, \"DEV_PM_QOS_RESUME_LATENCY\" }, { DEV_PM_QOS_FLAGS, \"DEV_PM_QOS_FLAGS\" }), "
	"REC->new_value";

constexpr ftrace_event_kind<print_device_pm_callback_start> device_pm_callback_start_events{
	ftrace_event_class_of<"power", device_pm_callback_start_fields, device_pm_callback_start_record,
			      struct device *, const char *, int>,
	print_fmt_device_pm_callback_start};
constexpr ftrace_event_kind<print_suspend_resume> suspend_resume_events{
	ftrace_event_class_of<"power", suspend_resume_fields, suspend_resume_record, const char *, int, bool>,
	print_fmt_suspend_resume};
constexpr ftrace_event_kind<print_pm_qos_request> pm_qos_request_events{
	ftrace_event_class_of<"power", pm_qos_request_fields, pm_qos_request_record, int, s32>,
	print_fmt_pm_qos_request.text};
constexpr ftrace_event_kind<print_pm_qos_update_request_timeout> pm_qos_update_request_timeout_events{
	ftrace_event_class_of<"power", pm_qos_update_request_timeout_fields, pm_qos_update_request_timeout_record, int,
			      s32, unsigned long>,
	print_fmt_pm_qos_update_request_timeout.text};
constexpr ftrace_event_kind<print_pm_qos_update> pm_qos_update_events{
	ftrace_event_class_of<"power", pm_qos_update_fields, pm_qos_update_record, int, int, int>,
	print_fmt_pm_qos_update.text};
constexpr ftrace_event_kind<print_pm_qos_update_flags> pm_qos_update_flags_events{
	ftrace_event_class_of<"power", pm_qos_update_fields, pm_qos_update_record, int, int, int>,
	print_fmt_pm_qos_update_flags.text};
constexpr ftrace_event_kind<print_dev_pm_qos_request> dev_pm_qos_request_events{
	ftrace_event_class_of<"power", dev_pm_qos_request_fields, dev_pm_qos_request_record, struct device *, int, s32>,
	print_fmt_dev_pm_qos_request};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<cpu_events, __tracepoint_cpu_idle>,
	ftrace_builtin_events<wakeup_source_events, __tracepoint_wakeup_source_activate,
		__tracepoint_wakeup_source_deactivate>,
	ftrace_builtin_events<cpu_events, __tracepoint_cpu_frequency>,
	ftrace_builtin_events<pstate_sample_events, __tracepoint_pstate_sample>,
	ftrace_builtin_events<device_pm_callback_start_events, __tracepoint_device_pm_callback_start>,
	ftrace_builtin_events<device_pm_callback_end_events, __tracepoint_device_pm_callback_end>,
	ftrace_builtin_events<suspend_resume_events, __tracepoint_suspend_resume>,
	ftrace_builtin_events<clock_events, __tracepoint_clock_enable, __tracepoint_clock_disable,
		__tracepoint_clock_set_rate>,
	ftrace_builtin_events<power_domain_events, __tracepoint_power_domain_target>,
	ftrace_builtin_events<pm_qos_request_events, __tracepoint_pm_qos_add_request,
		__tracepoint_pm_qos_update_request, __tracepoint_pm_qos_remove_request>,
	ftrace_builtin_events<pm_qos_update_request_timeout_events, __tracepoint_pm_qos_update_request_timeout>,
	ftrace_builtin_events<pm_qos_update_events, __tracepoint_pm_qos_update_target>,
	ftrace_builtin_events<pm_qos_update_flags_events, __tracepoint_pm_qos_update_flags>,
	ftrace_builtin_events<dev_pm_qos_request_events, __tracepoint_dev_pm_qos_add_request,
		__tracepoint_dev_pm_qos_update_request, __tracepoint_dev_pm_qos_remove_request>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_cpu_idle,
	&__tracepoint_wakeup_source_activate,
	&__tracepoint_wakeup_source_deactivate,
	&__tracepoint_cpu_frequency,
	&__tracepoint_pstate_sample,
	&__tracepoint_device_pm_callback_start,
	&__tracepoint_device_pm_callback_end,
	&__tracepoint_suspend_resume,
	&__tracepoint_clock_enable,
	&__tracepoint_clock_disable,
	&__tracepoint_clock_set_rate,
	&__tracepoint_power_domain_target,
	&__tracepoint_pm_qos_add_request,
	&__tracepoint_pm_qos_update_request,
	&__tracepoint_pm_qos_remove_request,
	&__tracepoint_pm_qos_update_request_timeout,
	&__tracepoint_pm_qos_update_target,
	&__tracepoint_pm_qos_update_flags,
	&__tracepoint_dev_pm_qos_add_request,
	&__tracepoint_dev_pm_qos_update_request,
	&__tracepoint_dev_pm_qos_remove_request,
};
