// The module loader's tracepoints (system "module"), defined once here,
// and the trace events over them.
#include <trace/events/module.h>
#include <varno/ftrace_event.h>
#include <varno/module.h>
#include <varno/percpu.h>
#include <varno/trace_seq.h>

#include "module_parts.h"

extern "C" {
constinit struct tracepoint __tracepoint_module_load = tracepoint_init("module_load");
constinit struct tracepoint __tracepoint_module_free = tracepoint_init("module_free");
constinit struct tracepoint __tracepoint_module_get = tracepoint_init("module_get");
constinit struct tracepoint __tracepoint_module_put = tracepoint_init("module_put");
constinit struct tracepoint __tracepoint_module_request = tracepoint_init("module_request");
}

namespace {

// The module's name follows the fixed part of every record.
struct module_load_record {
	struct trace_entry ent;
	unsigned int taints;
	u32 name;

	static size_t dynamic_size(struct module *mod) { return ftrace_str_size(mod ? mod->name : nullptr); }
	void assign(struct module *mod)
	{
		taints = mod ? mod->taints : 0;
		ftrace_str_packer(this, sizeof(*this)).assign(&name, mod ? mod->name : nullptr);
	}
};
static_assert(__builtin_offsetof(module_load_record, taints) == 8);
static_assert(__builtin_offsetof(module_load_record, name) == 12);
static_assert(sizeof(module_load_record) == 16);

struct module_free_record {
	struct trace_entry ent;
	u32 name;

	static size_t dynamic_size(struct module *mod) { return ftrace_str_size(mod ? mod->name : nullptr); }
	void assign(struct module *mod) { ftrace_str_packer(this, sizeof(*this)).assign(&name, mod ? mod->name : nullptr); }
};
static_assert(__builtin_offsetof(module_free_record, name) == 8);
static_assert(sizeof(module_free_record) == 12);

// refcnt is this processor's count after the change.
struct module_refcnt_record {
	struct trace_entry ent;
	unsigned long ip;
	int refcnt;
	u32 name;

	static size_t dynamic_size(struct module *mod, unsigned long) { return ftrace_str_size(mod ? mod->name : nullptr); }
	void assign(struct module *mod, unsigned long caller)
	{
		ip = caller;
		refcnt = 0;
		if (mod) {
			const struct module_ref *ref = this_cpu_ptr(mod->refptr);
			refcnt = static_cast<int>(ref->incs - ref->decs);
		}
		ftrace_str_packer(this, sizeof(*this)).assign(&name, mod ? mod->name : nullptr);
	}
};
static_assert(__builtin_offsetof(module_refcnt_record, ip) == 8);
static_assert(__builtin_offsetof(module_refcnt_record, refcnt) == 16);
static_assert(__builtin_offsetof(module_refcnt_record, name) == 20);
static_assert(sizeof(module_refcnt_record) == 24);

struct module_request_record {
	struct trace_entry ent;
	unsigned long ip;
	bool wait;
	u32 name;

	static size_t dynamic_size(const char *requested, bool, unsigned long) { return ftrace_str_size(requested); }
	void assign(const char *requested, bool waits, unsigned long caller)
	{
		ip = caller;
		wait = waits;
		ftrace_str_packer(this, sizeof(*this)).assign(&name, requested);
	}
};
static_assert(__builtin_offsetof(module_request_record, ip) == 8);
static_assert(__builtin_offsetof(module_request_record, wait) == 16);
static_assert(__builtin_offsetof(module_request_record, name) == 20);
static_assert(sizeof(module_request_record) == 24);

constexpr struct ftrace_field_desc module_load_fields[] = {
	{"unsigned int", "taints", 8, 4, 0},
	{"__data_loc char[]", "name", 12, 4, 1},
};
constexpr struct ftrace_field_desc module_free_fields[] = {
	{"__data_loc char[]", "name", 8, 4, 1},
};
constexpr struct ftrace_field_desc module_refcnt_fields[] = {
	{"unsigned long", "ip", 8, 8, 0},
	{"int", "refcnt", 16, 4, 1},
	{"__data_loc char[]", "name", 20, 4, 1},
};
constexpr struct ftrace_field_desc module_request_fields[] = {
	{"unsigned long", "ip", 8, 8, 0},
	{"bool", "wait", 16, 1, 0},
	{"__data_loc char[]", "name", 20, 4, 1},
};

void print_module_load(struct trace_seq *s, struct trace_seq *, const module_load_record *r)
{
	char letters[8];
	const size_t n = module_taint_letters_of(r->taints, letters);
	letters[n] = '\0';
	trace_seq_printf(s, "%s %s", ftrace_get_str(r, r->name), letters);
}
void print_module_request(struct trace_seq *s, struct trace_seq *, const module_request_record *r)
{
	trace_seq_printf(s, "%s wait=%d call_site=%pf", ftrace_get_str(r, r->name), r->wait ? 1 : 0,
			 reinterpret_cast<void *>(r->ip));
}

constexpr char print_fmt_module_load[] =
	"\"%s %s\", __get_str(name), __print_flags(REC->taints, \"\", { (1UL << 12), \"O\" }, { (1UL << 1), \"F\" }, "
	"{ (1UL << 10), \"C\" }, { (1UL << 13), \"E\" })";
constexpr char print_fmt_module_free[] = "\"%s\", __get_str(name)";
constexpr const auto &module_free_events =
	ftrace_event_kind_of<"module", module_free_fields, print_fmt_module_free, module_free_record, struct module *>;
constexpr char print_fmt_module_refcnt[] =
	"\"%s call_site=%pf refcnt=%d\", __get_str(name), (void *)REC->ip, REC->refcnt";
constexpr const auto &module_refcnt_events =
	ftrace_event_kind_of<"module", module_refcnt_fields, print_fmt_module_refcnt, module_refcnt_record,
		struct module *, unsigned long>;
constexpr char print_fmt_module_request[] =
	"\"%s wait=%d call_site=%pf\", __get_str(name), (int)REC->wait, (void *)REC->ip";

constexpr ftrace_event_kind<print_module_load> module_load_events{
	ftrace_event_class_of<"module", module_load_fields, module_load_record, struct module *>,
	print_fmt_module_load};
constexpr ftrace_event_kind<print_module_request> module_request_events{
	ftrace_event_class_of<"module", module_request_fields, module_request_record, const char *, bool,
			      unsigned long>,
	print_fmt_module_request};

} // namespace

// The events defined here, in the kernel's table of its built-in events.
[[gnu::used, gnu::section("_ftrace_events"), gnu::aligned(8)]] static constinit const ftrace_event_table<
	ftrace_builtin_events<module_load_events, __tracepoint_module_load>,
	ftrace_builtin_events<module_free_events, __tracepoint_module_free>,
	ftrace_builtin_events<module_refcnt_events, __tracepoint_module_get, __tracepoint_module_put>,
	ftrace_builtin_events<module_request_events, __tracepoint_module_request>>
	events_defined_here{};

// The tracepoints defined here, in the kernel's table of its tracepoints
// (packed at pointer alignment: a gap would read as an entry).
[[gnu::used, gnu::section("__tracepoints_ptrs"), gnu::aligned(8)]] static struct tracepoint *const tracepoints_defined_here[] = {
	&__tracepoint_module_load,    &__tracepoint_module_free,    &__tracepoint_module_get,
	&__tracepoint_module_put,     &__tracepoint_module_request,
};
