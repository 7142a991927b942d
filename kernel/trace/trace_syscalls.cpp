// System-call events: each defined system call has an entry event
// (sys_enter_<call>: its number and arguments) and an exit event
// (sys_exit_<call>: its number and result), all fed by the two raw
// system-call tracepoints. Enabling calls in an instance attaches one probe
// per direction to that instance and marks the calls' slots; the probe
// records a call only when its slot holds an event file.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/ftrace_syscall.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/mutex.h>
#include <varno/perf_event.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include <asm/irqflags.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <trace/events/syscalls.h>
#include "trace.h"
#include "trace_iterator.h"

static_assert(NR_syscalls_traced == TRACE_NR_SYSCALLS);

namespace {

// Each slot's record, filled at start-up; none for calls without one.
struct syscall_metadata **syscalls_metadata;

// Guards the instances' counts and file slots.
DEFINE_MUTEX(syscall_trace_lock);

bool valid_nr(long nr) { return nr >= 0 && nr < NR_syscalls_traced; }

// The compatibility calls of 32-bit tasks are not traced.
bool traced_task(void) { return !(current_thread_info()->status & TS_COMPAT); }

struct syscall_metadata *call_meta(struct ftrace_event_call *call)
{
	return static_cast<struct syscall_metadata *>(call->data);
}

} // namespace

extern "C" unsigned long arch_syscall_addr(int nr) { return reinterpret_cast<unsigned long>(sys_call_table[nr]); }

extern "C" struct syscall_metadata *find_syscall_meta(unsigned long addr)
{
	// The not-implemented handler fills most free slots of the table: it
	// is known by its address, without a name lookup.
	if (addr == reinterpret_cast<unsigned long>(sys_ni_syscall))
		return nullptr;
	char str[KSYM_SYMBOL_LEN];
	if (!kallsyms_lookup(addr, nullptr, nullptr, nullptr, str))
		return nullptr;
	if (strcmp(str, "sys_ni_syscall") == 0)
		return nullptr;
	if (strlen(str) < 3)
		return nullptr;
	// The first three letters ("sys" or "SyS") do not matter. The table is
	// built in name order, every name starting "sys_", so it is searched
	// by halves: start-up looks up every slot of the system-call table.
	int lo = 0, hi = nr_syscalls_metadata_defined;
	while (lo < hi) {
		const int mid = lo + (hi - lo) / 2;
		struct syscall_metadata *meta = syscalls_metadata_defined[mid];
		const int cmp = strcmp(meta->name + 3, str + 3);
		if (cmp == 0)
			return meta;
		if (cmp < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

extern "C" struct syscall_metadata *syscall_nr_to_meta(int nr)
{
	if (!syscalls_metadata || !valid_nr(nr))
		return nullptr;
	return syscalls_metadata[nr];
}

// ---- Output ------------------------------------------------------------------------

namespace {

enum print_line_t print_syscall_enter(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *ent = iter->ent;
	const auto *trace = reinterpret_cast<const struct syscall_trace_enter *>(ent);
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);
	if (entry) {
		if (entry->enter_event->event.type != ent->type) {
			WARN_ON_ONCE(1);
		} else {
			if (!trace_seq_printf(s, "%s(", entry->name))
				return TRACE_TYPE_PARTIAL_LINE;
			for (int i = 0; i < entry->nb_args; i++) {
				if ((trace_flags & TRACE_ITER_VERBOSE) && !trace_seq_printf(s, "%s ", entry->types[i]))
					return TRACE_TYPE_PARTIAL_LINE;
				if (!trace_seq_printf(s, "%s: %lx%s", entry->args[i], trace->args[i],
						      i == entry->nb_args - 1 ? "" : ", "))
					return TRACE_TYPE_PARTIAL_LINE;
			}
			if (!trace_seq_putc(s, ')'))
				return TRACE_TYPE_PARTIAL_LINE;
		}
	}
	if (!trace_seq_putc(s, '\n'))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

enum print_line_t print_syscall_exit(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	struct trace_entry *ent = iter->ent;
	const auto *trace = reinterpret_cast<const struct syscall_trace_exit *>(ent);
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);
	if (!entry) {
		trace_seq_putc(s, '\n');
		return TRACE_TYPE_HANDLED;
	}
	if (entry->exit_event->event.type != ent->type) {
		WARN_ON_ONCE(1);
		return TRACE_TYPE_UNHANDLED;
	}
	if (!trace_seq_printf(s, "%s -> 0x%lx\n", entry->name, trace->ret))
		return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}

// ---- Recording -------------------------------------------------------------------------

// The event file recording call `nr` in the instance, or none.
struct ftrace_event_file *slot_file(struct ftrace_event_file *const *slots, long nr)
{
	return static_cast<struct ftrace_event_file *>(rcu_dereference_sched(slots[nr]));
}

// Commits or drops a record as its file's state says.
void commit_syscall_record(struct ftrace_event_file *file, struct ring_buffer *buffer,
			   struct ring_buffer_event *event, void *rec, unsigned long irq_flags, int pc)
{
	event_record_commit(file, buffer, event, rec, [=](struct ring_buffer *b, struct ring_buffer_event *e) {
		trace_current_buffer_unlock_commit(b, e, irq_flags, pc);
	});
}

// A record of the current system call in `tr` (`Enter`: its entry, with
// the arguments; else its exit) when its file there wants one, filled by
// `fill`(entry, metadata) after the number.
template <bool Enter, typename Entry, typename Fill>
void record_syscall(struct trace_array *tr, struct pt_regs *regs, Fill fill)
{
	if (!traced_task())
		return;
	const long syscall_nr = syscall_get_nr(current, regs);
	if (!valid_nr(syscall_nr))
		return;
	struct ftrace_event_file *file =
		slot_file(Enter ? tr->enter_syscall_files : tr->exit_syscall_files, syscall_nr);
	if (!file)
		return;
	if (!ftrace_event_record_wanted(file))
		return;
	struct syscall_metadata *sys_data = syscall_nr_to_meta(static_cast<int>(syscall_nr));
	if (!sys_data)
		return;
	const unsigned long size = sizeof(Entry) + (Enter ? sizeof(unsigned long) * sys_data->nb_args : 0);
	const int type = (Enter ? sys_data->enter_event : sys_data->exit_event)->event.type;
	unsigned long irq_flags;
	local_save_flags(irq_flags);
	const int pc = preempt_count();
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, type, size, irq_flags, pc);
	if (!event)
		return;
	auto *entry = static_cast<Entry *>(ring_buffer_event_data(event));
	entry->nr = static_cast<int>(syscall_nr);
	fill(entry, sys_data);
	commit_syscall_record(file, buffer, event, entry, irq_flags, pc);
}

void ftrace_syscall_enter(void *data, struct pt_regs *regs, long)
{
	record_syscall<true, struct syscall_trace_enter>(
		static_cast<struct trace_array *>(data), regs, [regs](auto *entry, struct syscall_metadata *sys_data) {
			syscall_get_arguments(current, regs, static_cast<unsigned>(sys_data->nb_args), entry->args);
		});
}

void ftrace_syscall_exit(void *data, struct pt_regs *regs, long)
{
	record_syscall<false, struct syscall_trace_exit>(
		static_cast<struct trace_array *>(data), regs,
		[regs](auto *entry, struct syscall_metadata *) { entry->ret = static_cast<long>(regs->ax); });
}

// ---- Performance events over system calls -----------------------------------------

// The calls perf events watch, per direction, and how many watch each
// direction; under syscall_trace_lock.
DECLARE_BITMAP(enabled_perf_enter_syscalls, NR_syscalls_traced);
DECLARE_BITMAP(enabled_perf_exit_syscalls, NR_syscalls_traced);
int sys_perf_refcount_enter;
int sys_perf_refcount_exit;

void perf_syscall_enter(void *, struct pt_regs *regs, long)
{
	if (!traced_task())
		return;
	const long syscall_nr = syscall_get_nr(current, regs);
	if (!valid_nr(syscall_nr) || !test_bit(syscall_nr, enabled_perf_enter_syscalls))
		return;
	struct syscall_metadata *sys_data = syscall_nr_to_meta(static_cast<int>(syscall_nr));
	if (!sys_data)
		return;
	struct hlist_head *head = this_cpu_ptr(sys_data->enter_event->perf_events);
	if (hlist_empty(head))
		return;
	const int size = ftrace_perf_record_size(sizeof(struct syscall_trace_enter) +
						 sizeof(unsigned long) * sys_data->nb_args);
	int rctx;
	auto *rec = static_cast<struct syscall_trace_enter *>(perf_trace_buf_prepare(
		size, static_cast<unsigned short>(sys_data->enter_event->event.type), regs, &rctx));
	if (!rec)
		return;
	rec->nr = static_cast<int>(syscall_nr);
	syscall_get_arguments(current, regs, static_cast<unsigned>(sys_data->nb_args), rec->args);
	perf_tp_event(0, 1, rec, size, regs, head, rctx, nullptr);
}

void perf_syscall_exit(void *, struct pt_regs *regs, long)
{
	if (!traced_task())
		return;
	const long syscall_nr = syscall_get_nr(current, regs);
	if (!valid_nr(syscall_nr) || !test_bit(syscall_nr, enabled_perf_exit_syscalls))
		return;
	struct syscall_metadata *sys_data = syscall_nr_to_meta(static_cast<int>(syscall_nr));
	if (!sys_data)
		return;
	struct hlist_head *head = this_cpu_ptr(sys_data->exit_event->perf_events);
	if (hlist_empty(head))
		return;
	const int size = ftrace_perf_record_size(sizeof(struct syscall_trace_exit));
	int rctx;
	auto *rec = static_cast<struct syscall_trace_exit *>(perf_trace_buf_prepare(
		size, static_cast<unsigned short>(sys_data->exit_event->event.type), regs, &rctx));
	if (!rec)
		return;
	rec->nr = static_cast<int>(syscall_nr);
	rec->ret = static_cast<long>(regs->ax);
	perf_tp_event(0, 1, rec, size, regs, head, rctx, nullptr);
}

template <bool Enter>
int perf_sysenter_enable(struct ftrace_event_call *call)
{
	const int num = call_meta(call)->syscall_nr;
	if (WARN_ON_ONCE(!valid_nr(num)))
		return -ENOSYS;
	MutexGuard guard(syscall_trace_lock);
	int &refcount = Enter ? sys_perf_refcount_enter : sys_perf_refcount_exit;
	if (!refcount) {
		const int ret = Enter ? trace_sys_enter.register_probe(perf_syscall_enter, nullptr)
				      : trace_sys_exit.register_probe(perf_syscall_exit, nullptr);
		if (ret) {
			if (Enter)
				pr_info("event trace: Could not activatesyscall entry trace point");
			else
				pr_info("event trace: Could not activatesyscall exit trace point");
			return ret;
		}
	}
	set_bit(num, Enter ? enabled_perf_enter_syscalls : enabled_perf_exit_syscalls);
	refcount++;
	return 0;
}

template <bool Enter>
void perf_sysenter_disable(struct ftrace_event_call *call)
{
	const int num = call_meta(call)->syscall_nr;
	if (WARN_ON_ONCE(!valid_nr(num)))
		return;
	MutexGuard guard(syscall_trace_lock);
	int &refcount = Enter ? sys_perf_refcount_enter : sys_perf_refcount_exit;
	refcount--;
	clear_bit(num, Enter ? enabled_perf_enter_syscalls : enabled_perf_exit_syscalls);
	if (!refcount) {
		if (Enter)
			trace_sys_enter.unregister_probe(perf_syscall_enter, nullptr);
		else
			trace_sys_exit.unregister_probe(perf_syscall_exit, nullptr);
	}
}

// One direction's registration: its probe, tracepoint, count and slots.
template <bool Enter>
int syscall_register(struct ftrace_event_call *call, enum trace_reg type, void *data)
{
	const int num = call_meta(call)->syscall_nr;
	switch (type) {
	case TRACE_REG_REGISTER: {
		auto *file = static_cast<struct ftrace_event_file *>(data);
		struct trace_array *tr = file->tr;
		if (WARN_ON_ONCE(!valid_nr(num)))
			return -ENOSYS;
		MutexGuard guard(syscall_trace_lock);
		int &refcount = Enter ? tr->sys_refcount_enter : tr->sys_refcount_exit;
		if (!refcount) {
			const int ret = Enter ? trace_sys_enter.register_probe(ftrace_syscall_enter, tr)
					      : trace_sys_exit.register_probe(ftrace_syscall_exit, tr);
			if (ret)
				return ret;
		}
		struct ftrace_event_file **slots = Enter ? tr->enter_syscall_files : tr->exit_syscall_files;
		rcu_assign_pointer(slots[num], file);
		refcount++;
		return 0;
	}
	case TRACE_REG_UNREGISTER: {
		auto *file = static_cast<struct ftrace_event_file *>(data);
		struct trace_array *tr = file->tr;
		if (WARN_ON_ONCE(!valid_nr(num)))
			return 0;
		MutexGuard guard(syscall_trace_lock);
		int &refcount = Enter ? tr->sys_refcount_enter : tr->sys_refcount_exit;
		refcount--;
		// Cleared first: a probe still running finds nothing to record.
		struct ftrace_event_file **slots = Enter ? tr->enter_syscall_files : tr->exit_syscall_files;
		RCU_INIT_POINTER(slots[num], nullptr);
		if (!refcount) {
			if (Enter)
				trace_sys_enter.unregister_probe(ftrace_syscall_enter, tr);
			else
				trace_sys_exit.unregister_probe(ftrace_syscall_exit, tr);
		}
		return 0;
	}
	case TRACE_REG_PERF_REGISTER:
		return perf_sysenter_enable<Enter>(call);
	case TRACE_REG_PERF_UNREGISTER:
		perf_sysenter_disable<Enter>(call);
		return 0;
	default:
		return 0;
	}
}

} // namespace

extern "C" int syscall_enter_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	return syscall_register<true>(event, type, data);
}

extern "C" int syscall_exit_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	return syscall_register<false>(event, type, data);
}

// ---- Fields and formats -------------------------------------------------------------

extern "C" int syscall_enter_define_fields(struct ftrace_event_call *call)
{
	struct syscall_metadata *meta = call_meta(call);
	int ret = trace_define_field(call, "int", "nr", __builtin_offsetof(struct syscall_trace_enter, nr),
				     sizeof(int), 1, FILTER_OTHER);
	if (ret)
		return ret;
	int offset = __builtin_offsetof(struct syscall_trace_enter, args);
	for (int i = 0; i < meta->nb_args; i++) {
		ret = trace_define_field(call, meta->types[i], meta->args[i], offset, sizeof(unsigned long), 0,
					 FILTER_OTHER);
		if (ret)
			return ret;
		offset += static_cast<int>(sizeof(unsigned long));
	}
	return 0;
}

extern "C" int syscall_exit_define_fields(struct ftrace_event_call *call)
{
	const int ret = trace_define_field(call, "int", "nr", __builtin_offsetof(struct syscall_trace_exit, nr),
					   sizeof(int), 1, FILTER_OTHER);
	if (ret)
		return ret;
	return trace_define_field(call, "long", "ret", __builtin_offsetof(struct syscall_trace_exit, ret),
				  sizeof(long), 1, FILTER_OTHER);
}

extern "C" struct list_head *syscall_get_enter_fields(struct ftrace_event_call *call)
{
	return &call_meta(call)->enter_fields;
}

extern "C" int __set_enter_print_fmt(struct syscall_metadata *entry, char *buf, int len)
{
	// Plain pieces of known length appended with bounded copies, cut where
	// the buffer ends (with no buffer only measured): start-up builds one
	// of these for every system call, where a formatter per piece, or a
	// test per byte, would cost millions of instructions.
	static_assert(sizeof(unsigned long) == 8, "the argument format says 08");
	int pos = 0;
	auto put = [&](const char *s, size_t n) {
		if (buf && pos < len - 1) {
			const auto room = static_cast<size_t>(len - 1 - pos);
			memcpy(buf + pos, s, n < room ? n : room);
		}
		pos += static_cast<int>(n);
	};
	auto put_literal = [&]<size_t N>(const char (&s)[N]) { put(s, N - 1); };
	put_literal("\"");
	for (int i = 0; i < entry->nb_args; i++) {
		put(entry->args[i], strlen(entry->args[i]));
		put_literal(": 0x%08lx");
		if (i != entry->nb_args - 1)
			put_literal(", ");
	}
	put_literal("\"");
	for (int i = 0; i < entry->nb_args; i++) {
		put_literal(", ((unsigned long)(REC->");
		put(entry->args[i], strlen(entry->args[i]));
		put_literal("))");
	}
	if (buf && len > 0)
		buf[pos < len - 1 ? pos : len - 1] = '\0';
	return pos;
}

namespace {

const char exit_print_fmt[] = "\"0x%lx\", REC->ret";

int set_syscall_print_fmt(struct ftrace_event_call *call)
{
	struct syscall_metadata *entry = call_meta(call);
	if (entry->enter_event != call) {
		call->print_fmt = exit_print_fmt;
		return 0;
	}
	const int len = __set_enter_print_fmt(entry, nullptr, 0);
	auto *print_fmt = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!print_fmt)
		return -ENOMEM;
	__set_enter_print_fmt(entry, print_fmt, len + 1);
	call->print_fmt = print_fmt;
	return 0;
}

void free_syscall_print_fmt(struct ftrace_event_call *call)
{
	if (call_meta(call)->enter_event == call)
		kfree(const_cast<char *>(call->print_fmt));
	call->print_fmt = nullptr;
}

} // namespace

extern "C" int init_syscall_trace(struct ftrace_event_call *call)
{
	struct syscall_metadata *meta = call_meta(call);
	if (!valid_nr(meta->syscall_nr)) {
		pr_debug("syscall %s metadata not mapped, disabling ftrace event\n", meta->name);
		return -ENOSYS;
	}
	if (set_syscall_print_fmt(call) < 0)
		return -ENOMEM;
	const int id = trace_event_raw_init(call);
	if (id < 0) {
		free_syscall_print_fmt(call);
		return id;
	}
	return id;
}

struct trace_event_functions enter_syscall_print_funcs = {
	.trace = print_syscall_enter,
};

struct trace_event_functions exit_syscall_print_funcs = {
	.trace = print_syscall_exit,
};

struct ftrace_event_class event_class_syscall_enter = {
	.system = "syscalls",
	.reg = syscall_enter_register,
	.define_fields = syscall_enter_define_fields,
	.get_fields = syscall_get_enter_fields,
	.fields = LIST_HEAD_INIT(event_class_syscall_enter.fields),
	.raw_init = init_syscall_trace,
};

struct ftrace_event_class event_class_syscall_exit = {
	.system = "syscalls",
	.reg = syscall_exit_register,
	.define_fields = syscall_exit_define_fields,
	.fields = LIST_HEAD_INIT(event_class_syscall_exit.fields),
	.raw_init = init_syscall_trace,
};

// Maps every slot of the system-call table to its handler's record.
static int __init init_ftrace_syscalls(void)
{
	auto **table = static_cast<struct syscall_metadata **>(
		kcalloc(NR_syscalls_traced, sizeof(struct syscall_metadata *), GFP_KERNEL));
	if (!table) {
		WARN_ON(1);
		return -ENOMEM;
	}
	for (int i = 0; i < NR_syscalls_traced; i++) {
		struct syscall_metadata *meta = find_syscall_meta(arch_syscall_addr(i));
		if (!meta)
			continue;
		meta->syscall_nr = i;
		table[i] = meta;
	}
	syscalls_metadata = table;
	return 0;
}
early_initcall(init_ftrace_syscalls);
