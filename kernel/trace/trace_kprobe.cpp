// Kernel probe events: trace events made at run time on a kernel
// instruction or function entry (a kprobe) or function return (a return
// probe), recording the arguments their definition names. They are
// defined by lines written to "kprobe_events"; each is a normal event of
// its group (default "kprobes") for trace instances and perf events, and
// "kprobe_profile" counts its hits and misses.
//
// Lock order: probe_lock, then the event registry's locks (taken by adding
// and removing events), then the kprobe core's. The handlers read a
// probe's flags and walk its event-file links without locks: links are
// freed only after a scheduler grace period.
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kprobes.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <uapi/varno/fcntl.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/ring_buffer.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include "trace.h"
#include "trace_files.h"
#include "trace_iterator.h"
#include "trace_kprobe.h"
#include "trace_probe.h"

// The records of the events (ring-buffer record formats): the common
// header, the probe's addresses, then the argument area.
struct kprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long ip; // the probed address
};
static_assert(sizeof(struct kprobe_trace_entry_head) == 16);
static_assert(__builtin_offsetof(struct kprobe_trace_entry_head, ip) == 8);

struct kretprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long func;   // the probed function
	unsigned long ret_ip; // where it returned to
};
static_assert(sizeof(struct kretprobe_trace_entry_head) == 24);
static_assert(__builtin_offsetof(struct kretprobe_trace_entry_head, func) == 8);
static_assert(__builtin_offsetof(struct kretprobe_trace_entry_head, ret_ip) == 16);

namespace {

constexpr const char *KPROBE_EVENT_SYSTEM = "kprobes";

// Guards probe_list and every probe's registration.
DEFINE_MUTEX(probe_lock);
LIST_HEAD(probe_list);

bool trace_kprobe_is_return(const struct trace_kprobe *tk) { return tk->rp.handler != nullptr; }

const char *trace_kprobe_symbol(const struct trace_kprobe *tk) { return tk->symbol ? tk->symbol : "unknown"; }

unsigned long trace_kprobe_offset(const struct trace_kprobe *tk) { return tk->rp.kp.offset; }

bool trace_kprobe_has_gone(const struct trace_kprobe *tk) { return kprobe_gone(&tk->rp.kp); }

// The probe point names a symbol of module `mod` ("MOD:SYM").
bool trace_kprobe_within_module(const struct trace_kprobe *tk, const struct module *mod)
{
	const size_t len = strlen(mod->name);
	const char *name = trace_kprobe_symbol(tk);
	return strncmp(mod->name, name, len) == 0 && name[len] == ':';
}

bool trace_kprobe_is_on_module(const struct trace_kprobe *tk) { return strchr(trace_kprobe_symbol(tk), ':'); }

const char *trace_kprobe_name(const struct trace_kprobe *tk) { return tk->tp.call.name; }

const char *trace_kprobe_group(const struct trace_kprobe *tk) { return tk->tp.class_.system; }

int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs);
int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs);

void free_trace_kprobe(struct trace_kprobe *tk)
{
	cleanup_trace_probe(&tk->tp);
	kfree(tk->symbol);
	kfree(tk);
}

using trace_kprobe_owner = probe_owner<struct trace_kprobe, free_trace_kprobe>;

struct trace_kprobe *alloc_trace_kprobe(const char *group, const char *event, void *addr, const char *symbol,
					unsigned long offs, int nargs, bool is_return)
{
	auto *tk = static_cast<struct trace_kprobe *>(kzalloc(probe_event_size<struct trace_kprobe>(nargs), GFP_KERNEL));
	if (!tk)
		return ERR_PTR<struct trace_kprobe>(-ENOMEM);
	trace_kprobe_owner owner{tk};
	if (symbol) {
		tk->symbol = kstrdup(symbol, GFP_KERNEL);
		if (!tk->symbol)
			return ERR_PTR<struct trace_kprobe>(-ENOMEM);
		tk->rp.kp.symbol_name = tk->symbol;
		tk->rp.kp.offset = static_cast<unsigned int>(offs);
	} else {
		tk->rp.kp.addr = static_cast<kprobe_opcode_t *>(addr);
	}
	if (is_return)
		tk->rp.handler = kretprobe_dispatcher;
	else
		tk->rp.kp.pre_handler = kprobe_dispatcher;
	if (const int ret = init_trace_probe(&tk->tp, group, event))
		return ERR_PTR<struct trace_kprobe>(ret);
	INIT_LIST_HEAD(&tk->list);
	return owner.release();
}

struct trace_kprobe *find_trace_kprobe(const char *event, const char *group)
{
	lockdep_assert_held(&probe_lock);
	return find_probe_on_list<struct trace_kprobe>(&probe_list, event, group);
}

// ---- Enabling ----------------------------------------------------------------------------

// Called under event_mutex, which serialises every change of the flags
// and links.
int enable_trace_kprobe(struct trace_kprobe *tk, struct ftrace_event_file *file)
{
	struct event_file_link *link = nullptr;
	if (file) {
		link = static_cast<struct event_file_link *>(kmalloc(sizeof(*link), GFP_KERNEL));
		if (!link)
			return -ENOMEM;
		link->file = file;
		list_add_tail_rcu(&link->list, &tk->tp.files);
		tk->tp.flags |= TP_FLAG_TRACE;
	} else {
		tk->tp.flags |= TP_FLAG_PROFILE;
	}
	if (!trace_probe_is_registered(&tk->tp) || trace_kprobe_has_gone(tk))
		return 0;
	const int ret = enable_kprobe(&tk->rp.kp);
	if (!ret)
		return 0;
	// Not enabled: the event stays off, and so does this use.
	if (link) {
		list_del_rcu(&link->list);
		if (list_empty(&tk->tp.files))
			tk->tp.flags &= ~TP_FLAG_TRACE;
		synchronize_sched();
		kfree(link);
	} else {
		tk->tp.flags &= ~TP_FLAG_PROFILE;
	}
	return ret;
}

int disable_trace_kprobe(struct trace_kprobe *tk, struct ftrace_event_file *file)
{
	struct event_file_link *link = nullptr;
	bool wait = false;
	if (file) {
		link = find_event_file_link(&tk->tp, file);
		if (!link)
			return -EINVAL;
		list_del_rcu(&link->list);
		wait = true;
		if (list_empty(&tk->tp.files))
			tk->tp.flags &= ~TP_FLAG_TRACE;
	} else {
		tk->tp.flags &= ~TP_FLAG_PROFILE;
	}
	if (!trace_probe_is_enabled(&tk->tp) && trace_probe_is_registered(&tk->tp)) {
		disable_kprobe(&tk->rp.kp);
		wait = true;
	}
	// Handlers still running on other processors may hold the link.
	if (wait) {
		synchronize_sched();
		kfree(link);
	}
	return 0;
}

int kprobe_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	auto *tk = static_cast<struct trace_kprobe *>(event->data);
	auto *file = static_cast<struct ftrace_event_file *>(data);
	switch (type) {
	case TRACE_REG_REGISTER:
		return enable_trace_kprobe(tk, file);
	case TRACE_REG_UNREGISTER:
		return disable_trace_kprobe(tk, file);
	case TRACE_REG_PERF_REGISTER:
		return enable_trace_kprobe(tk, nullptr);
	case TRACE_REG_PERF_UNREGISTER:
		return disable_trace_kprobe(tk, nullptr);
	case TRACE_REG_PERF_OPEN:
	case TRACE_REG_PERF_CLOSE:
	case TRACE_REG_PERF_ADD:
	case TRACE_REG_PERF_DEL:
		return 0;
	}
	return 0;
}

// ---- Arming ------------------------------------------------------------------------------

int __register_trace_kprobe(struct trace_kprobe *tk)
{
	lockdep_assert_held(&probe_lock);
	if (trace_probe_is_registered(&tk->tp))
		return -EINVAL;
	for (unsigned int i = 0; i < tk->tp.nr_args; i++)
		traceprobe_update_arg(&tk->tp.args[i]);
	// Armed but quiet until the event is used.
	if (trace_probe_is_enabled(&tk->tp))
		tk->rp.kp.flags &= ~KPROBE_FLAG_DISABLED;
	else
		tk->rp.kp.flags |= KPROBE_FLAG_DISABLED;
	int ret = trace_kprobe_is_return(tk) ? register_kretprobe(&tk->rp) : register_kprobe(&tk->rp.kp);
	if (ret == 0) {
		tk->tp.flags |= TP_FLAG_REGISTERED;
		return 0;
	}
	pr_warning("Could not insert probe at %s+%lu: %d\n", trace_kprobe_symbol(tk), trace_kprobe_offset(tk), ret);
	if (ret == -ENOENT && trace_kprobe_is_on_module(tk)) {
		pr_warning("This probe might be able to register aftertarget module is loaded. Continue.\n");
		ret = 0;
	} else if (ret == -EILSEQ) {
		pr_warning("Probing address(0x%p) is not an instruction boundary.\n", tk->rp.kp.addr);
		ret = -EINVAL;
	}
	// A symbol is looked up again at the next attempt.
	if (tk->rp.kp.symbol_name)
		tk->rp.kp.addr = nullptr;
	return ret;
}

void __unregister_trace_kprobe(struct trace_kprobe *tk)
{
	lockdep_assert_held(&probe_lock);
	if (!trace_probe_is_registered(&tk->tp))
		return;
	if (trace_kprobe_is_return(tk))
		unregister_kretprobe(&tk->rp);
	else
		unregister_kprobe(&tk->rp.kp);
	tk->tp.flags &= ~TP_FLAG_REGISTERED;
	if (tk->rp.kp.symbol_name)
		tk->rp.kp.addr = nullptr;
}

// ---- Recording ---------------------------------------------------------------------------

// Reserves a record of `Head` plus the arguments in the file's instance,
// fills it by `fill` and commits it with the probe's registers. Inlined,
// as the perf twin below is, so that it lies inside the record writers
// that may not be probed.
template <typename Head, typename Fill>
__always_inline void kprobe_record(struct trace_kprobe *tk, struct pt_regs *regs, struct ftrace_event_file *file,
				   Fill fill)
{
	struct ftrace_event_call *call = &tk->tp.call;
	WARN_ON(call != file->event_call);
	if (!ftrace_event_record_wanted(file))
		return;
	unsigned long irq_flags;
	local_save_flags(irq_flags);
	const int pc = preempt_count();
	const int dsize = __get_data_size(&tk->tp, regs);
	const unsigned long size = sizeof(Head) + tk->tp.size + dsize;
	struct ring_buffer *buffer;
	struct ring_buffer_event *event =
		trace_event_buffer_lock_reserve(&buffer, file, call->event.type, size, irq_flags, pc);
	if (!event)
		return;
	auto *entry = static_cast<Head *>(ring_buffer_event_data(event));
	fill(entry);
	store_trace_args(sizeof(Head), &tk->tp, regs, reinterpret_cast<u8 *>(&entry[1]), dsize);
	event_record_commit(file, buffer, event, entry,
			    [=](struct ring_buffer *b, struct ring_buffer_event *e) __attribute__((always_inline)) {
				    trace_buffer_unlock_commit_regs(b, e, irq_flags, pc, regs);
			    });
}

void kprobe_trace_func(struct trace_kprobe *tk, struct pt_regs *regs)
{
	struct event_file_link *link;
	list_for_each_entry_rcu(link, &tk->tp.files, list) {
		kprobe_record<struct kprobe_trace_entry_head>(tk, regs, link->file, [tk](auto *entry) {
			entry->ip = reinterpret_cast<unsigned long>(tk->rp.kp.addr);
		});
	}
}
NOKPROBE_SYMBOL(kprobe_trace_func);

void kretprobe_trace_func(struct trace_kprobe *tk, struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct event_file_link *link;
	list_for_each_entry_rcu(link, &tk->tp.files, list) {
		kprobe_record<struct kretprobe_trace_entry_head>(tk, regs, link->file, [tk, ri](auto *entry) {
			entry->func = reinterpret_cast<unsigned long>(tk->rp.kp.addr);
			entry->ret_ip = reinterpret_cast<unsigned long>(ri->ret_addr);
		});
	}
}
NOKPROBE_SYMBOL(kretprobe_trace_func);

// The perf record of a hit, for the perf events on this processor.
template <typename Head, bool ClearDynamic, typename Fill>
__always_inline void kprobe_perf_record(struct trace_kprobe *tk, struct pt_regs *regs, Fill fill)
{
	struct ftrace_event_call *call = &tk->tp.call;
	struct hlist_head *head = this_cpu_ptr(call->perf_events);
	if (hlist_empty(head))
		return;
	const int dsize = __get_data_size(&tk->tp, regs);
	const int size = ftrace_perf_record_size(sizeof(Head) + tk->tp.size + dsize);
	int rctx;
	auto *entry = static_cast<Head *>(
		perf_trace_buf_prepare(size, static_cast<unsigned short>(call->event.type), regs, &rctx));
	if (!entry)
		return;
	fill(entry);
	if (ClearDynamic)
		memset(&entry[1], 0, dsize);
	store_trace_args(sizeof(Head), &tk->tp, regs, reinterpret_cast<u8 *>(&entry[1]), dsize);
	perf_tp_event(0, 1, entry, size, regs, head, rctx, nullptr);
}

void kprobe_perf_func(struct trace_kprobe *tk, struct pt_regs *regs)
{
	kprobe_perf_record<struct kprobe_trace_entry_head, true>(
		tk, regs, [tk](auto *entry) { entry->ip = reinterpret_cast<unsigned long>(tk->rp.kp.addr); });
}
NOKPROBE_SYMBOL(kprobe_perf_func);

void kretprobe_perf_func(struct trace_kprobe *tk, struct kretprobe_instance *ri, struct pt_regs *regs)
{
	kprobe_perf_record<struct kretprobe_trace_entry_head, false>(tk, regs, [tk, ri](auto *entry) {
		entry->func = reinterpret_cast<unsigned long>(tk->rp.kp.addr);
		entry->ret_ip = reinterpret_cast<unsigned long>(ri->ret_addr);
	});
}
NOKPROBE_SYMBOL(kretprobe_perf_func);

// Hits on several processors at once are all counted.
__always_inline void count_hit(struct trace_kprobe *tk) { __atomic_fetch_add(&tk->nhit, 1, __ATOMIC_RELAXED); }

int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs)
{
	struct trace_kprobe *tk = container_of(kp, struct trace_kprobe, rp.kp);
	count_hit(tk);
	const unsigned int flags = READ_ONCE(tk->tp.flags);
	if (flags & TP_FLAG_TRACE)
		kprobe_trace_func(tk, regs);
	if (flags & TP_FLAG_PROFILE)
		kprobe_perf_func(tk, regs);
	return 0;
}
NOKPROBE_SYMBOL(kprobe_dispatcher);

int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct trace_kprobe *tk = container_of(ri->rp, struct trace_kprobe, rp);
	count_hit(tk);
	const unsigned int flags = READ_ONCE(tk->tp.flags);
	if (flags & TP_FLAG_TRACE)
		kretprobe_trace_func(tk, ri, regs);
	if (flags & TP_FLAG_PROFILE)
		kretprobe_perf_func(tk, ri, regs);
	return 0;
}
NOKPROBE_SYMBOL(kretprobe_dispatcher);

// ---- Output and fields -------------------------------------------------------------------

enum print_line_t print_kprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	auto *field = reinterpret_cast<struct kprobe_trace_entry_head *>(iter->ent);
	struct trace_probe *tp = container_of(event, struct trace_probe, call.event);
	if (!trace_seq_printf(s, "%s: (", ftrace_event_name(&tp->call)))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!seq_print_ip_sym(s, field->ip, static_cast<unsigned long>(flags) | TRACE_ITER_SYM_OFFSET))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_puts(s, ")"))
		return TRACE_TYPE_PARTIAL_LINE;
	return print_probe_args(s, tp, reinterpret_cast<u8 *>(&field[1]), field);
}

enum print_line_t print_kretprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	auto *field = reinterpret_cast<struct kretprobe_trace_entry_head *>(iter->ent);
	struct trace_probe *tp = container_of(event, struct trace_probe, call.event);
	if (!trace_seq_printf(s, "%s: (", ftrace_event_name(&tp->call)))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!seq_print_ip_sym(s, field->ret_ip, static_cast<unsigned long>(flags) | TRACE_ITER_SYM_OFFSET))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_puts(s, " <- "))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!seq_print_ip_sym(s, field->func, static_cast<unsigned long>(flags) & ~TRACE_ITER_SYM_OFFSET))
		return TRACE_TYPE_PARTIAL_LINE;
	if (!trace_seq_puts(s, ")"))
		return TRACE_TYPE_PARTIAL_LINE;
	return print_probe_args(s, tp, reinterpret_cast<u8 *>(&field[1]), field);
}

int kprobe_event_define_fields(struct ftrace_event_call *call)
{
	auto *tk = static_cast<struct trace_kprobe *>(call->data);
	const int ret = trace_define_field(call, "unsigned long", "__probe_ip",
					  __builtin_offsetof(struct kprobe_trace_entry_head, ip),
					  sizeof(unsigned long), 0, FILTER_OTHER);
	if (ret)
		return ret;
	return define_probe_arg_fields(call, &tk->tp, sizeof(struct kprobe_trace_entry_head));
}

int kretprobe_event_define_fields(struct ftrace_event_call *call)
{
	auto *tk = static_cast<struct trace_kprobe *>(call->data);
	int ret = trace_define_field(call, "unsigned long", "__probe_func",
				     __builtin_offsetof(struct kretprobe_trace_entry_head, func), sizeof(unsigned long),
				     0, FILTER_OTHER);
	if (ret)
		return ret;
	ret = trace_define_field(call, "unsigned long", "__probe_ret_ip",
				 __builtin_offsetof(struct kretprobe_trace_entry_head, ret_ip), sizeof(unsigned long), 0,
				 FILTER_OTHER);
	if (ret)
		return ret;
	return define_probe_arg_fields(call, &tk->tp, sizeof(struct kretprobe_trace_entry_head));
}

constinit struct trace_event_functions kretprobe_funcs = {.trace = print_kretprobe_event};
constinit struct trace_event_functions kprobe_funcs = {.trace = print_kprobe_event};

// ---- The event ---------------------------------------------------------------------------

int register_kprobe_event(struct trace_kprobe *tk)
{
	struct ftrace_event_call *call = &tk->tp.call;
	INIT_LIST_HEAD(&call->class_->fields);
	const bool is_return = trace_kprobe_is_return(tk);
	call->event.funcs = is_return ? &kretprobe_funcs : &kprobe_funcs;
	call->class_->define_fields = is_return ? kretprobe_event_define_fields : kprobe_event_define_fields;
	return register_probe_event_call(&tk->tp, is_return, kprobe_register, tk, "kprobe");
}

int unregister_kprobe_event(struct trace_kprobe *tk) { return unregister_probe_event_call(&tk->tp); }

int register_trace_kprobe(struct trace_kprobe *tk)
{
	MutexGuard guard(probe_lock);
	struct trace_kprobe *old = find_trace_kprobe(trace_kprobe_name(tk), trace_kprobe_group(tk));
	if (old) {
		const int ret = unregister_trace_kprobe(old);
		if (ret < 0)
			return ret;
		free_trace_kprobe(old);
	}
	int ret = register_kprobe_event(tk);
	if (ret) {
		pr_warning("Failed to register probe event(%d)\n", ret);
		return ret;
	}
	ret = __register_trace_kprobe(tk);
	if (ret < 0) {
		unregister_kprobe_event(tk);
		return ret;
	}
	list_add_tail(&tk->list, &probe_list);
	return 0;
}

// Deletes every probe, or none when one is in use.
int release_all_trace_kprobes()
{
	MutexGuard guard(probe_lock);
	struct trace_kprobe *tk;
	list_for_each_entry(tk, &probe_list, list) {
		if (trace_probe_is_enabled(&tk->tp))
			return -EBUSY;
	}
	while (!list_empty(&probe_list)) {
		tk = list_first_entry(&probe_list, struct trace_kprobe, list);
		const int ret = unregister_trace_kprobe(tk);
		if (ret)
			return ret;
		free_trace_kprobe(tk);
	}
	return 0;
}

// ---- The files ---------------------------------------------------------------------------

int probes_seq_show(struct seq_file *m, void *v)
{
	struct trace_kprobe *tk = list_entry(static_cast<struct list_head *>(v), struct trace_kprobe, list);
	seq_printf(m, "%c", trace_kprobe_is_return(tk) ? 'r' : 'p');
	seq_printf(m, ":%s/%s", trace_kprobe_group(tk), trace_kprobe_name(tk));
	if (!tk->symbol)
		seq_printf(m, " 0x%p", tk->rp.kp.addr);
	else if (tk->rp.kp.offset)
		seq_printf(m, " %s+%u", trace_kprobe_symbol(tk), tk->rp.kp.offset);
	else
		seq_printf(m, " %s", trace_kprobe_symbol(tk));
	for (unsigned int i = 0; i < tk->tp.nr_args; i++)
		seq_printf(m, " %s=%s", tk->tp.args[i].name, tk->tp.args[i].comm);
	seq_printf(m, "\n");
	return 0;
}

int probes_profile_seq_show(struct seq_file *m, void *v)
{
	struct trace_kprobe *tk = list_entry(static_cast<struct list_head *>(v), struct trace_kprobe, list);
	seq_printf(m, "  %-44s %15lu %15lu\n", trace_kprobe_name(tk), __atomic_load_n(&tk->nhit, __ATOMIC_RELAXED),
		   tk->rp.kp.nmissed);
	return 0;
}

using kprobe_files = probe_event_files<&probe_lock, &probe_list, probes_seq_show, probes_profile_seq_show,
					 release_all_trace_kprobes, create_trace_kprobe>;

} // namespace

// ---- Commands ------------------------------------------------------------------------------

extern "C" int unregister_trace_kprobe(struct trace_kprobe *tk)
{
	lockdep_assert_held(&probe_lock);
	if (trace_probe_is_enabled(&tk->tp))
		return -EBUSY;
	if (unregister_kprobe_event(tk))
		return -EBUSY;
	__unregister_trace_kprobe(tk);
	list_del(&tk->list);
	return 0;
}

namespace {

// The delete command's end: the probe goes when it is not in use.
int delete_trace_kprobe(struct trace_kprobe *tk)
{
	const int ret = unregister_trace_kprobe(tk);
	if (ret == 0)
		free_trace_kprobe(tk);
	return ret;
}

} // namespace

extern "C" int create_trace_kprobe(int argc, char **argv)
{
	struct probe_command cmd;
	bool done;
	if (const int ret = probe_command_start<struct trace_kprobe>(argc, argv, KPROBE_EVENT_SYSTEM, &cmd, &done,
								    probe_lock, find_trace_kprobe, delete_trace_kprobe);
	    done)
		return ret;
	const bool is_return = cmd.is_return;
	const char *group = cmd.group;
	const char *event = cmd.event;
	char *symbol = nullptr;
	unsigned long offset = 0;
	unsigned long addr = 0;
	if (isdigit(argv[1][0])) {
		if (is_return) {
			pr_info("Return probe point must be a symbol.\n");
			return -EINVAL;
		}
		const int ret = kstrtoul(argv[1], 0, &addr);
		if (ret) {
			pr_info("Failed to parse address.\n");
			return ret;
		}
	} else {
		symbol = argv[1];
		int ret = traceprobe_split_symbol_offset(symbol, &offset);
		// The probe holds a 32-bit offset: a larger one would be cut.
		if (!ret && offset > 0xffffffffUL)
			ret = -EINVAL;
		if (ret) {
			pr_info("Failed to parse symbol.\n");
			return ret;
		}
		if (offset && is_return) {
			pr_info("Return probe must be used without offset.\n");
			return -EINVAL;
		}
	}
	argc -= 2;
	argv += 2;

	char buf[MAX_EVENT_NAME_LEN];
	if (!event) {
		if (symbol)
			snprintf(buf, sizeof(buf), "%c_%s_%ld", is_return ? 'r' : 'p', symbol,
				 static_cast<long>(offset));
		else
			snprintf(buf, sizeof(buf), "%c_0x%p", is_return ? 'r' : 'p', reinterpret_cast<void *>(addr));
		event = buf;
	}
	const int nargs = argc < MAX_TRACE_ARGS ? argc : MAX_TRACE_ARGS;
	struct trace_kprobe *tk =
		alloc_trace_kprobe(group, event, reinterpret_cast<void *>(addr), symbol, offset, nargs, is_return);
	if (IS_ERR(tk)) {
		pr_info("Failed to allocate trace_probe.(%d)\n", static_cast<int>(PTR_ERR(tk)));
		return static_cast<int>(PTR_ERR(tk));
	}
	trace_kprobe_owner owner{tk};

	int ret = traceprobe_parse_probe_args(&tk->tp, nargs, argv, is_return, true);
	if (ret)
		return ret;
	ret = register_trace_kprobe(tk);
	if (ret)
		return ret;
	owner.release();
	return 0;
}

// ---- Modules -------------------------------------------------------------------------------

extern "C" int trace_kprobe_module_callback(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	if (val != MODULE_STATE_COMING)
		return NOTIFY_DONE;
	MutexGuard guard(probe_lock);
	struct trace_kprobe *tk;
	list_for_each_entry(tk, &probe_list, list) {
		if (!trace_kprobe_within_module(tk, mod))
			continue;
		__unregister_trace_kprobe(tk);
		const int ret = __register_trace_kprobe(tk);
		if (ret)
			pr_warning("Failed to re-register probe %s on%s: %d\n", trace_kprobe_name(tk), mod->name, ret);
	}
	return NOTIFY_DONE;
}

namespace {

constinit struct notifier_block trace_kprobe_module_nb = {trace_kprobe_module_callback, nullptr, 0};

} // namespace

static int __init init_kprobe_trace(void)
{
	if (register_module_notifier(&trace_kprobe_module_nb))
		return -EINVAL;
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	if (!debugfs_create_file("kprobe_events", 0644, d_tracer, nullptr, &kprobe_files::events_ops))
		pr_warning("Could not create debugfs 'kprobe_events' entry\n");
	if (!debugfs_create_file("kprobe_profile", 0444, d_tracer, nullptr, &kprobe_files::profile_ops))
		pr_warning("Could not create debugfs 'kprobe_profile' entry\n");
	return 0;
}
fs_initcall(init_kprobe_trace);
