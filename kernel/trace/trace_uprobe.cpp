// User probe events: trace events made at run time on an instruction of
// a program file (an entry probe) or on the return from a function in it
// (a return probe), recording the arguments their definition names, read
// from the probed process. They are defined by lines written to
// "uprobe_events"; each is a normal event of its group (default
// "uprobes") that serves either trace instances or perf events, never
// both at once, and "uprobe_profile" counts its hits.
//
// The breakpoint is planted (uprobe_register) only while the event is in
// use. Its handlers run in the probed task on its way back to user mode,
// with preemption enabled: they stage the arguments in a per-CPU page
// under that page's mutex, since reading user memory may sleep.
//
// Lock order: uprobe_lock, then the event registry's locks (taken by
// adding and removing events, and held around enabling), then the uprobe
// core's.
#include <asm/ptrace.h>
#include <asm/numa.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>
#include <varno/uprobes.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/stat.h>
#include "trace.h"
#include "trace_files.h"
#include "trace_iterator.h"
#include "trace_probe.h"

// The record of the events (a ring-buffer record format): the common
// header, then one address (entry probes: the probed address) or two
// (return probes: the function, then the address returned to), then the
// argument area.
struct uprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long vaddr[];
};
static_assert(sizeof(struct uprobe_trace_entry_head) == 8);
static_assert(__builtin_offsetof(struct uprobe_trace_entry_head, vaddr) == 8);

// One command line of "uprobe_events", split into words.
extern "C" int create_trace_uprobe(int argc, char **argv);

namespace {

constexpr const char *UPROBE_EVENT_SYSTEM = "uprobes";

constexpr int uprobe_entry_size(bool is_return)
{
	return static_cast<int>(sizeof(struct uprobe_trace_entry_head) + sizeof(unsigned long) * (is_return ? 2 : 1));
}
static_assert(uprobe_entry_size(false) == 16 && uprobe_entry_size(true) == 24);

// Which perf events want which processes.
struct trace_uprobe_filter {
	rwlock_t rwlock;
	int nr_systemwide;	      // perf events that want every process
	struct list_head perf_events; // perf events bound to one task each
};

struct trace_uprobe {
	struct list_head list; // on uprobe_list, under uprobe_lock
	struct trace_uprobe_filter filter;
	// A return probe has only the return handler.
	struct uprobe_consumer consumer;
	struct inode *inode; // the probed file, referenced
	char *filename;
	unsigned long offset; // in the file
	unsigned long nhit;
	struct trace_probe tp; // last: its arguments follow
};

// Set for the duration of one hit, for the file-offset fetches.
struct uprobe_dispatch_data {
	struct trace_uprobe *tu;
	unsigned long bp_addr;
};

// Where a hit stages its arguments.
struct uprobe_cpu_buffer {
	struct mutex mutex;
	void *buf; // one page
};

// Both under event_mutex; the handlers read the pointer, which stays
// while any probe is in use.
struct uprobe_cpu_buffer *uprobe_cpu_buffer;
int uprobe_buffer_refcnt;

// Guards uprobe_list.
DEFINE_MUTEX(uprobe_lock);
LIST_HEAD(uprobe_list);

int uprobe_dispatcher(struct uprobe_consumer *con, struct pt_regs *regs);
int uretprobe_dispatcher(struct uprobe_consumer *con, unsigned long func, struct pt_regs *regs);

bool is_ret_probe(const struct trace_uprobe *tu) { return tu->consumer.ret_handler != nullptr; }

const char *trace_uprobe_name(const struct trace_uprobe *tu) { return tu->tp.call.name; }

const char *trace_uprobe_group(const struct trace_uprobe *tu) { return tu->tp.class_.system; }

void init_trace_uprobe_filter(struct trace_uprobe_filter *filter)
{
	rwlock_init(&filter->rwlock);
	filter->nr_systemwide = 0;
	INIT_LIST_HEAD(&filter->perf_events);
}

bool uprobe_filter_is_empty(struct trace_uprobe_filter *filter)
{
	return !filter->nr_systemwide && list_empty(&filter->perf_events);
}

void free_trace_uprobe(struct trace_uprobe *tu)
{
	cleanup_trace_probe(&tu->tp);
	if (tu->inode)
		iput(tu->inode);
	kfree(tu->filename);
	kfree(tu);
}

using trace_uprobe_owner = probe_owner<struct trace_uprobe, free_trace_uprobe>;

struct trace_uprobe *alloc_trace_uprobe(const char *group, const char *event, int nargs, bool is_ret)
{
	auto *tu = static_cast<struct trace_uprobe *>(kzalloc(probe_event_size<struct trace_uprobe>(nargs), GFP_KERNEL));
	if (!tu)
		return ERR_PTR<struct trace_uprobe>(-ENOMEM);
	trace_uprobe_owner owner{tu};
	if (const int ret = init_trace_probe(&tu->tp, group, event))
		return ERR_PTR<struct trace_uprobe>(ret);
	INIT_LIST_HEAD(&tu->list);
	tu->consumer.handler = uprobe_dispatcher;
	if (is_ret)
		tu->consumer.ret_handler = uretprobe_dispatcher;
	init_trace_uprobe_filter(&tu->filter);
	return owner.release();
}

struct trace_uprobe *find_probe_event(const char *event, const char *group)
{
	lockdep_assert_held(&uprobe_lock);
	return find_probe_on_list<struct trace_uprobe>(&uprobe_list, event, group);
}

// ---- Staging pages -----------------------------------------------------------------------

void free_uprobe_cpu_buffers(struct uprobe_cpu_buffer *buffers)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *buf = per_cpu_ptr(buffers, cpu)->buf;
		if (buf)
			free_page(reinterpret_cast<unsigned long>(buf));
	}
	free_percpu(buffers);
}

int uprobe_buffer_init()
{
	auto *buffers = alloc_percpu(struct uprobe_cpu_buffer);
	if (!buffers)
		return -ENOMEM;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct page *p = alloc_pages_node(cpu_to_node(static_cast<int>(cpu)), GFP_KERNEL, 0);
		if (!p) {
			free_uprobe_cpu_buffers(buffers);
			return -ENOMEM;
		}
		struct uprobe_cpu_buffer *ucb = per_cpu_ptr(buffers, cpu);
		ucb->buf = page_address(p);
		mutex_init(&ucb->mutex);
	}
	WRITE_ONCE(uprobe_cpu_buffer, buffers);
	return 0;
}

int uprobe_buffer_enable()
{
	lockdep_assert_held(&event_mutex);
	if (uprobe_buffer_refcnt++ == 0) {
		const int ret = uprobe_buffer_init();
		if (ret < 0) {
			uprobe_buffer_refcnt--;
			return ret;
		}
	}
	return 0;
}

void uprobe_buffer_disable()
{
	lockdep_assert_held(&event_mutex);
	if (--uprobe_buffer_refcnt == 0) {
		struct uprobe_cpu_buffer *buffers = uprobe_cpu_buffer;
		WRITE_ONCE(uprobe_cpu_buffer, nullptr);
		free_uprobe_cpu_buffers(buffers);
	}
}

// This CPU's staging page; the task may move to another CPU while it
// holds the page's mutex.
struct uprobe_cpu_buffer *uprobe_this_cpu_buffer(struct uprobe_cpu_buffer *buffers)
{
	return per_cpu_ptr(buffers, static_cast<unsigned int>(raw_smp_processor_id()));
}

// ---- Recording ---------------------------------------------------------------------------

// One record in one event file: the addresses, then the staged arguments.
void __uprobe_trace_func(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
			 struct uprobe_cpu_buffer *ucb, int dsize, struct ftrace_event_file *ftrace_file)
{
	struct ftrace_event_call *call = &tu->tp.call;
	WARN_ON(call != ftrace_file->event_call);
	if (WARN_ON_ONCE(tu->tp.size + dsize > static_cast<ssize_t>(PAGE_SIZE)))
		return;
	if (!ftrace_event_record_wanted(ftrace_file))
		return;
	const bool is_ret = is_ret_probe(tu);
	const int esize = uprobe_entry_size(is_ret);
	const unsigned long size = static_cast<unsigned long>(esize + tu->tp.size + dsize);
	struct ring_buffer *buffer;
	struct ring_buffer_event *event =
		trace_event_buffer_lock_reserve(&buffer, ftrace_file, call->event.type, size, 0, 0);
	if (!event)
		return;
	auto *entry = static_cast<struct uprobe_trace_entry_head *>(ring_buffer_event_data(event));
	if (is_ret) {
		entry->vaddr[0] = func;
		entry->vaddr[1] = regs->ip;
	} else {
		entry->vaddr[0] = regs->ip;
	}
	memcpy(reinterpret_cast<u8 *>(entry) + esize, ucb->buf, static_cast<size_t>(tu->tp.size + dsize));
	event_record_commit(ftrace_file, buffer, event, entry, [](struct ring_buffer *b, struct ring_buffer_event *e) {
		trace_buffer_unlock_commit(b, e, 0, 0);
	});
}

// The linked files are walked with preemption off, so that a link freed
// after a scheduler grace period is no longer walked.
void uprobe_trace_func(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
		       struct uprobe_cpu_buffer *ucb, int dsize)
{
	rcu_read_lock_sched();
	struct event_file_link *link;
	list_for_each_entry_rcu(link, &tu->tp.files, list)
		__uprobe_trace_func(tu, func, regs, ucb, dsize, link->file);
	rcu_read_unlock_sched();
}

// The filter asked by the uprobe core and by the hit: whether a perf
// event wants the address space.
bool uprobe_perf_filter(struct uprobe_consumer *uc, enum uprobe_filter_ctx, struct mm_struct *mm)
{
	struct trace_uprobe *tu = container_of(uc, struct trace_uprobe, consumer);
	ReadLockGuard guard(tu->filter.rwlock);
	if (tu->filter.nr_systemwide)
		return true;
	struct perf_event *event;
	list_for_each_entry(event, &tu->filter.perf_events, hw.tp_list) {
		if (event->hw.tp_target->mm == mm)
			return true;
	}
	return false;
}

void __uprobe_perf_func(struct trace_uprobe *tu, unsigned long func, struct pt_regs *regs,
			struct uprobe_cpu_buffer *ucb, int dsize)
{
	struct ftrace_event_call *call = &tu->tp.call;
	const bool is_ret = is_ret_probe(tu);
	const int esize = uprobe_entry_size(is_ret);
	const int size = ftrace_perf_record_size(static_cast<size_t>(esize + tu->tp.size + dsize));
	if (WARN_ONCE(size > PERF_MAX_TRACE_SIZE, "profile buffer not large enough"))
		return;
	preempt_disable();
	struct hlist_head *head = this_cpu_ptr(call->perf_events);
	if (!hlist_empty(head)) {
		int rctx;
		auto *entry = static_cast<struct uprobe_trace_entry_head *>(
			perf_trace_buf_prepare(size, static_cast<unsigned short>(call->event.type), regs, &rctx));
		if (entry) {
			if (is_ret) {
				entry->vaddr[0] = func;
				entry->vaddr[1] = regs->ip;
			} else {
				entry->vaddr[0] = regs->ip;
			}
			u8 *data = reinterpret_cast<u8 *>(entry) + esize;
			const size_t used = static_cast<size_t>(tu->tp.size + dsize);
			memcpy(data, ucb->buf, used);
			memset(data + used, 0, static_cast<size_t>(size - esize) - used);
			perf_tp_event(0, 1, entry, size, regs, head, rctx, nullptr);
		}
	}
	preempt_enable();
}

// Stages the arguments of a hit in this CPU's page and hands them to the
// probe's users; the result is the uprobe core's remove code when only
// perf events use the probe and none wants this process.
int uprobe_hit(struct trace_uprobe *tu, unsigned long bp_addr, unsigned long func, struct pt_regs *regs)
{
	struct uprobe_dispatch_data udd = {tu, bp_addr};
	current->utask->vaddr = reinterpret_cast<unsigned long>(&udd);
	struct uprobe_cpu_buffer *buffers = READ_ONCE(uprobe_cpu_buffer);
	if (WARN_ON_ONCE(!buffers))
		return 0;
	const bool is_ret = is_ret_probe(tu);
	const int dsize = __get_data_size(&tu->tp, regs);
	const int esize = uprobe_entry_size(is_ret);
	struct uprobe_cpu_buffer *ucb = uprobe_this_cpu_buffer(buffers);
	MutexGuard staging(ucb->mutex);
	// The strings are measured before they are copied and may have
	// changed meanwhile: they never get more room than the page has left,
	// and what they leave of their room holds no earlier hit's bytes.
	const int room = static_cast<int>(PAGE_SIZE - static_cast<unsigned long>(tu->tp.size));
	const int maxlen = dsize < room ? dsize : room;
	u8 *staged = static_cast<u8 *>(ucb->buf);
	memset(staged + tu->tp.size, 0, static_cast<size_t>(maxlen));
	store_trace_args(esize, &tu->tp, regs, staged, maxlen);
	int ret = 0;
	const unsigned int flags = READ_ONCE(tu->tp.flags);
	if (flags & TP_FLAG_TRACE)
		uprobe_trace_func(tu, func, regs, ucb, dsize);
	if (flags & TP_FLAG_PROFILE) {
		if (!is_ret && !uprobe_perf_filter(&tu->consumer, UPROBE_FILTER_REGISTER, current->mm))
			ret = UPROBE_HANDLER_REMOVE;
		else
			__uprobe_perf_func(tu, func, regs, ucb, dsize);
	}
	return ret;
}

int uprobe_dispatcher(struct uprobe_consumer *con, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
	__atomic_fetch_add(&tu->nhit, 1, __ATOMIC_RELAXED);
	// A return probe records at the return only.
	if (is_ret_probe(tu))
		return 0;
	return uprobe_hit(tu, regs->ip, 0, regs);
}

int uretprobe_dispatcher(struct uprobe_consumer *con, unsigned long func, struct pt_regs *regs)
{
	struct trace_uprobe *tu = container_of(con, struct trace_uprobe, consumer);
	uprobe_hit(tu, func, func, regs);
	return 0;
}

// ---- Enabling (event_mutex held) -----------------------------------------------------------

using filter_func_t = bool (*)(struct uprobe_consumer *, enum uprobe_filter_ctx, struct mm_struct *);

int probe_event_enable(struct trace_uprobe *tu, struct ftrace_event_file *file, filter_func_t filter)
{
	lockdep_assert_held(&event_mutex);
	const bool enabled = trace_probe_is_enabled(&tu->tp);
	struct event_file_link *link = nullptr;
	if (file) {
		if (tu->tp.flags & TP_FLAG_PROFILE)
			return -EINTR;
		link = static_cast<struct event_file_link *>(kmalloc(sizeof(*link), GFP_KERNEL));
		if (!link)
			return -ENOMEM;
		link->file = file;
		list_add_tail_rcu(&link->list, &tu->tp.files);
		tu->tp.flags |= TP_FLAG_TRACE;
	} else {
		if (tu->tp.flags & TP_FLAG_TRACE)
			return -EINTR;
		tu->tp.flags |= TP_FLAG_PROFILE;
	}
	WARN_ON(!uprobe_filter_is_empty(&tu->filter));
	if (enabled)
		return 0;
	int ret = uprobe_buffer_enable();
	if (!ret) {
		tu->consumer.filter = filter;
		ret = uprobe_register(tu->inode, static_cast<loff_t>(tu->offset), &tu->consumer);
		if (!ret)
			return 0;
		uprobe_buffer_disable();
	}
	// Not in use after all: no handler of this probe runs.
	if (file) {
		list_del_rcu(&link->list);
		kfree(link);
		tu->tp.flags &= ~TP_FLAG_TRACE;
	} else {
		tu->tp.flags &= ~TP_FLAG_PROFILE;
	}
	return ret;
}

void probe_event_disable(struct trace_uprobe *tu, struct ftrace_event_file *file)
{
	lockdep_assert_held(&event_mutex);
	if (!trace_probe_is_enabled(&tu->tp))
		return;
	if (file) {
		struct event_file_link *link = find_event_file_link(&tu->tp, file);
		if (!link)
			return;
		list_del_rcu(&link->list);
		synchronize_sched();
		kfree(link);
		if (!list_empty(&tu->tp.files))
			return;
	}
	WARN_ON(!uprobe_filter_is_empty(&tu->filter));
	uprobe_unregister(tu->inode, static_cast<loff_t>(tu->offset), &tu->consumer);
	tu->tp.flags &= file ? ~TP_FLAG_TRACE : ~TP_FLAG_PROFILE;
	uprobe_buffer_disable();
}

// Whether another bound perf event wants the same address space as
// `event` (filter write lock held).
bool uprobe_filter_event(struct trace_uprobe *tu, struct perf_event *event)
{
	struct mm_struct *mm = event->hw.tp_target->mm;
	struct perf_event *other;
	list_for_each_entry(other, &tu->filter.perf_events, hw.tp_list) {
		if (other != event && other->hw.tp_target->mm == mm)
			return true;
	}
	return false;
}

int uprobe_perf_close(struct trace_uprobe *tu, struct perf_event *event)
{
	bool done;
	{
		WriteLockGuard guard(tu->filter.rwlock);
		if (event->hw.tp_target) {
			list_del(&event->hw.tp_list);
			done = tu->filter.nr_systemwide || (event->hw.tp_target->flags & PF_EXITING) ||
			       uprobe_filter_event(tu, event);
		} else {
			tu->filter.nr_systemwide--;
			done = tu->filter.nr_systemwide;
		}
	}
	if (done)
		return 0;
	return uprobe_apply(tu->inode, static_cast<loff_t>(tu->offset), &tu->consumer, false);
}

int uprobe_perf_open(struct trace_uprobe *tu, struct perf_event *event)
{
	bool done;
	{
		WriteLockGuard guard(tu->filter.rwlock);
		if (event->hw.tp_target) {
			// Before the event is linked: another bound event of the
			// same address space.
			done = tu->filter.nr_systemwide || event->parent || event->attr.enable_on_exec ||
			       uprobe_filter_event(tu, event);
			list_add(&event->hw.tp_list, &tu->filter.perf_events);
		} else {
			done = tu->filter.nr_systemwide;
			tu->filter.nr_systemwide++;
		}
	}
	if (done)
		return 0;
	const int err = uprobe_apply(tu->inode, static_cast<loff_t>(tu->offset), &tu->consumer, true);
	if (err)
		uprobe_perf_close(tu, event);
	return err;
}

int trace_uprobe_register(struct ftrace_event_call *event, enum trace_reg type, void *data)
{
	auto *tu = static_cast<struct trace_uprobe *>(event->data);
	switch (type) {
	case TRACE_REG_REGISTER:
		return probe_event_enable(tu, static_cast<struct ftrace_event_file *>(data), nullptr);
	case TRACE_REG_UNREGISTER:
		probe_event_disable(tu, static_cast<struct ftrace_event_file *>(data));
		return 0;
	case TRACE_REG_PERF_REGISTER:
		return probe_event_enable(tu, nullptr, uprobe_perf_filter);
	case TRACE_REG_PERF_UNREGISTER:
		probe_event_disable(tu, nullptr);
		return 0;
	case TRACE_REG_PERF_OPEN:
		return uprobe_perf_open(tu, static_cast<struct perf_event *>(data));
	case TRACE_REG_PERF_CLOSE:
		return uprobe_perf_close(tu, static_cast<struct perf_event *>(data));
	case TRACE_REG_PERF_ADD:
	case TRACE_REG_PERF_DEL:
		return 0;
	}
	return 0;
}

// ---- Output and fields -------------------------------------------------------------------

enum print_line_t print_uprobe_event(struct trace_iterator *iter, int, struct trace_event *event)
{
	struct trace_seq *s = &iter->seq;
	auto *entry = reinterpret_cast<struct uprobe_trace_entry_head *>(iter->ent);
	struct trace_uprobe *tu = container_of(event, struct trace_uprobe, tp.call.event);
	int ok;
	u8 *data;
	if (is_ret_probe(tu)) {
		ok = trace_seq_printf(s, "%s: (0x%lx <- 0x%lx)", ftrace_event_name(&tu->tp.call), entry->vaddr[1],
				      entry->vaddr[0]);
		data = reinterpret_cast<u8 *>(entry) + uprobe_entry_size(true);
	} else {
		ok = trace_seq_printf(s, "%s: (0x%lx)", ftrace_event_name(&tu->tp.call), entry->vaddr[0]);
		data = reinterpret_cast<u8 *>(entry) + uprobe_entry_size(false);
	}
	if (!ok)
		return TRACE_TYPE_PARTIAL_LINE;
	return print_probe_args(s, &tu->tp, data, entry);
}

int uprobe_event_define_fields(struct ftrace_event_call *event_call)
{
	auto *tu = static_cast<struct trace_uprobe *>(event_call->data);
	int ret;
	if (is_ret_probe(tu)) {
		ret = trace_define_field(event_call, "unsigned long", "__probe_func", 8, sizeof(unsigned long), 0,
					 FILTER_OTHER);
		if (!ret)
			ret = trace_define_field(event_call, "unsigned long", "__probe_ret_ip", 16,
						 sizeof(unsigned long), 0, FILTER_OTHER);
	} else {
		ret = trace_define_field(event_call, "unsigned long", "__probe_ip", 8, sizeof(unsigned long), 0,
					 FILTER_OTHER);
	}
	if (ret)
		return ret;
	return define_probe_arg_fields(event_call, &tu->tp, uprobe_entry_size(is_ret_probe(tu)));
}

constinit struct trace_event_functions uprobe_funcs = {.trace = print_uprobe_event};

// ---- The event ---------------------------------------------------------------------------

int register_uprobe_event(struct trace_uprobe *tu)
{
	struct ftrace_event_call *call = &tu->tp.call;
	INIT_LIST_HEAD(&call->class_->fields);
	call->event.funcs = &uprobe_funcs;
	call->class_->define_fields = uprobe_event_define_fields;
	return register_probe_event_call(&tu->tp, is_ret_probe(tu), trace_uprobe_register, tu, "uprobe");
}

int unregister_uprobe_event(struct trace_uprobe *tu) { return unregister_probe_event_call(&tu->tp); }

// Removes and frees a definition that is not in use (else -EBUSY, and it
// stays).
int unregister_trace_uprobe(struct trace_uprobe *tu)
{
	lockdep_assert_held(&uprobe_lock);
	const int ret = unregister_uprobe_event(tu);
	if (ret)
		return ret;
	list_del(&tu->list);
	free_trace_uprobe(tu);
	return 0;
}

int register_trace_uprobe(struct trace_uprobe *tu)
{
	MutexGuard guard(uprobe_lock);
	struct trace_uprobe *old = find_probe_event(trace_uprobe_name(tu), trace_uprobe_group(tu));
	if (old) {
		const int ret = unregister_trace_uprobe(old);
		if (ret)
			return ret;
	}
	const int ret = register_uprobe_event(tu);
	if (ret) {
		pr_warning("Failed to register probe event(%d)\n", ret);
		return ret;
	}
	list_add_tail(&tu->list, &uprobe_list);
	return 0;
}

// Deletes every probe, stopping at the first that is in use.
int cleanup_all_probes()
{
	MutexGuard guard(uprobe_lock);
	while (!list_empty(&uprobe_list)) {
		struct trace_uprobe *tu = list_first_entry(&uprobe_list, struct trace_uprobe, list);
		const int ret = unregister_trace_uprobe(tu);
		if (ret)
			return ret;
	}
	return 0;
}

// "PATH:OFFSET": the regular file's inode (referenced) and the offset.
int parse_probe_point(char *text, struct inode **inodep, unsigned long *offset)
{
	char *colon = strchr(text, ':');
	if (!colon)
		return -EINVAL;
	*colon = '\0';
	struct path path;
	int ret = kern_path(text, LOOKUP_FOLLOW, &path);
	if (ret)
		return ret;
	struct inode *inode = igrab(d_inode(path.dentry));
	path_put(&path);
	if (!inode)
		return -EINVAL;
	if (!S_ISREG(inode->i_mode)) {
		iput(inode);
		return -EINVAL;
	}
	ret = kstrtoul(colon + 1, 0, offset);
	if (ret) {
		iput(inode);
		return ret;
	}
	*inodep = inode;
	return 0;
}

// ---- The files ---------------------------------------------------------------------------

int probes_seq_show(struct seq_file *m, void *v)
{
	struct trace_uprobe *tu = list_entry(static_cast<struct list_head *>(v), struct trace_uprobe, list);
	seq_printf(m, "%c:%s/%s", is_ret_probe(tu) ? 'r' : 'p', trace_uprobe_group(tu), trace_uprobe_name(tu));
	seq_printf(m, " %s:0x%p", tu->filename, reinterpret_cast<void *>(tu->offset));
	for (unsigned int i = 0; i < tu->tp.nr_args; i++)
		seq_printf(m, " %s=%s", tu->tp.args[i].name, tu->tp.args[i].comm);
	seq_printf(m, "\n");
	return 0;
}

int probes_profile_seq_show(struct seq_file *m, void *v)
{
	struct trace_uprobe *tu = list_entry(static_cast<struct list_head *>(v), struct trace_uprobe, list);
	seq_printf(m, "  %s %-44s %15lu\n", tu->filename, trace_uprobe_name(tu),
		   __atomic_load_n(&tu->nhit, __ATOMIC_RELAXED));
	return 0;
}

using uprobe_files = probe_event_files<&uprobe_lock, &uprobe_list, probes_seq_show, probes_profile_seq_show,
					 cleanup_all_probes, create_trace_uprobe>;

} // namespace

// ---- File offsets --------------------------------------------------------------------------

extern "C" unsigned long uprobe_file_offset_vaddr(unsigned long file_offset)
{
	// Only the hit path fetches file offsets, with its dispatch data set.
	auto *udd = reinterpret_cast<struct uprobe_dispatch_data *>(current->utask->vaddr);
	return udd->bp_addr - udd->tu->offset + file_offset;
}

// ---- Commands ------------------------------------------------------------------------------

extern "C" int create_trace_uprobe(int argc, char **argv)
{
	struct probe_command cmd;
	bool done;
	if (const int ret = probe_command_start<struct trace_uprobe>(argc, argv, UPROBE_EVENT_SYSTEM, &cmd, &done,
								    uprobe_lock, find_probe_event, unregister_trace_uprobe);
	    done)
		return ret;
	const bool is_return = cmd.is_return;
	const char *group = cmd.group;
	const char *event = cmd.event;
	if (isdigit(argv[1][0])) {
		pr_info("probe point must be have a filename.\n");
		return -EINVAL;
	}
	struct inode *inode = nullptr;
	unsigned long offset = 0;
	char *filename = argv[1];
	int ret = parse_probe_point(filename, &inode, &offset);
	if (ret) {
		pr_info("Failed to parse address or file.\n");
		return ret;
	}
	argc -= 2;
	argv += 2;

	char buf[MAX_EVENT_NAME_LEN];
	if (!event) {
		const char *base = strrchr(filename, '/');
		base = base ? base + 1 : filename;
		char *tail = kstrdup(base, GFP_KERNEL);
		if (!tail) {
			iput(inode);
			return -ENOMEM;
		}
		const size_t cut = strcspn(tail, ".-_");
		tail[cut] = '\0';
		snprintf(buf, sizeof(buf), "%c_%s_0x%lx", 'p', tail, offset);
		kfree(tail);
		event = buf;
	}

	const int nargs = argc < MAX_TRACE_ARGS ? argc : MAX_TRACE_ARGS;
	struct trace_uprobe *tu = alloc_trace_uprobe(group, event, nargs, is_return);
	if (IS_ERR(tu)) {
		pr_info("Failed to allocate trace_uprobe.(%d)\n", static_cast<int>(PTR_ERR(tu)));
		iput(inode);
		return static_cast<int>(PTR_ERR(tu));
	}
	trace_uprobe_owner owner{tu};
	tu->offset = offset;
	tu->inode = inode;
	tu->filename = kstrdup(filename, GFP_KERNEL);
	if (!tu->filename) {
		pr_info("Failed to allocate filename.\n");
		return -ENOMEM;
	}

	ret = traceprobe_parse_probe_args(&tu->tp, nargs, argv, is_return, false);
	if (ret)
		return ret;
	ret = register_trace_uprobe(tu);
	if (ret)
		return ret;
	owner.release();
	return 0;
}

static int __init init_uprobe_trace(void)
{
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	if (!debugfs_create_file("uprobe_events", 0644, d_tracer, nullptr, &uprobe_files::events_ops))
		pr_warning("Could not create debugfs 'uprobe_events' entry\n");
	if (!debugfs_create_file("uprobe_profile", 0444, d_tracer, nullptr, &uprobe_files::profile_ops))
		pr_warning("Could not create debugfs 'uprobe_profile' entry\n");
	return 0;
}
fs_initcall(init_uprobe_trace);
