// The trace-event registry: every event the kernel knows (the built-in
// ones from the link-time table, those of loaded modules, those added at
// run time), its file in every trace instance with the enable state
// machine (soft mode included), the reserve and commit path of event
// probes, the field lists that formats describe, and the events
// directory of every instance with its control files.
//
// Lock order: trace_types_lock, event_mutex, trace_event_sem.
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/extable.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tracepoint.h>
#include <varno/trace_seq.h>
#include <varno/uaccess.h>
#include "trace.h"
#include "trace_files.h"
#include "trace_events_filter.h"
#include "trace_events_trigger.h"

extern struct rw_semaphore trace_event_sem;

extern "C" {
DEFINE_MUTEX(event_mutex);
LIST_HEAD(ftrace_events);
extern struct ftrace_event_call *const __start_ftrace_events[];
extern struct ftrace_event_call *const __stop_ftrace_events[];
}

namespace {

LIST_HEAD(event_subsystems);
LIST_HEAD(ftrace_common_fields);
struct kmem_cache *field_cachep;
struct kmem_cache *file_cachep;

constexpr int SYSTEM_NAME_COPY = 1 << 31; // event_subsystem.ref_count: the name is ours
constexpr int SYSTEM_REF_MASK = ~SYSTEM_NAME_COPY;
constexpr size_t COMMAND_LINE_SIZE = 2048;
__initdata char bootup_event_buf[COMMAND_LINE_SIZE];

// Whether an event can be switched by name or by the enable files.
bool event_enableable(struct ftrace_event_call *call)
{
	return ftrace_event_name(call) && call->class_ && call->class_->reg &&
	       !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

} // namespace

// ---- Fields ---------------------------------------------------------------------

extern "C" int filter_assign_type(const char *type)
{
	// One pass for the three marks: start-up types the fields of every
	// event, and three searches of each text cost several times as much.
	bool data_loc = false, array = false, character = false;
	for (const char *p = type; *p; p++) {
		// '[', '_' and 'c' lie in one short range: one test passes
		// over the other bytes.
		if (static_cast<unsigned char>(*p - '[') > 'c' - '[')
			continue;
		if (*p == '[')
			array = true;
		else if (*p == 'c')
			character = character || (p[1] == 'h' && p[2] == 'a' && p[3] == 'r');
		else if (*p == '_')
			data_loc = data_loc || strncmp(p, "__data_loc", 10) == 0;
	}
	if (data_loc && character)
		return FILTER_DYN_STRING;
	if (array && character)
		return FILTER_STATIC_STRING;
	return FILTER_OTHER;
}

extern "C" int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset,
				    int size, int is_signed, int filter_type)
{
	auto *field = static_cast<struct ftrace_event_field *>(kmem_cache_alloc(field_cachep, GFP_KERNEL));
	if (!field)
		return -ENOMEM;
	field->name = name;
	field->type = type;
	field->filter_type = filter_type ? filter_type : filter_assign_type(type);
	field->offset = offset;
	field->size = size;
	field->is_signed = is_signed;
	list_add(&field->link, head);
	return 0;
}

extern "C" struct list_head *trace_get_fields(struct ftrace_event_call *event_call)
{
	if (!event_call->class_->get_fields)
		return &event_call->class_->fields;
	return event_call->class_->get_fields(event_call);
}

extern "C" int trace_define_field(struct ftrace_event_call *call, const char *type, const char *name, int offset,
				  int size, int is_signed, int filter_type)
{
	if (WARN_ON(!call->class_))
		return 0;
	return __trace_define_field(trace_get_fields(call), type, name, offset, size, is_signed, filter_type);
}
EXPORT_SYMBOL_GPL(trace_define_field);

namespace {

int trace_define_common_fields()
{
	struct field {
		const char *type, *name;
		int offset, size, is_signed;
	};
	static constexpr field common[] = {
		{"unsigned short", "common_type", 0, 2, 0},
		{"unsigned char", "common_flags", 2, 1, 0},
		{"unsigned char", "common_preempt_count", 3, 1, 0},
		{"int", "common_pid", 4, 4, 1},
	};
	for (const field &f : common) {
		const int ret = __trace_define_field(&ftrace_common_fields, f.type, f.name, f.offset, f.size,
						     f.is_signed, FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

struct ftrace_event_field *__find_event_field(struct list_head *head, const char *name)
{
	struct ftrace_event_field *field;
	list_for_each_entry(field, head, link) {
		if (!strcmp(field->name, name))
			return field;
	}
	return nullptr;
}

} // namespace

extern "C" struct ftrace_event_field *trace_find_event_field(struct ftrace_event_call *call, const char *name)
{
	struct ftrace_event_field *field = __find_event_field(&ftrace_common_fields, name);
	if (field)
		return field;
	return __find_event_field(trace_get_fields(call), name);
}

extern "C" void trace_destroy_fields(struct ftrace_event_call *call)
{
	struct ftrace_event_field *field, *next;
	struct list_head *head = trace_get_fields(call);
	list_for_each_entry_safe(field, next, head, link) {
		list_del(&field->link);
		kmem_cache_free(field_cachep, field);
	}
}

extern "C" int trace_event_raw_init(struct ftrace_event_call *call)
{
	const int id = register_ftrace_event(&call->event);
	return id ? 0 : -ENODEV;
}
EXPORT_SYMBOL_GPL(trace_event_raw_init);

// ---- Recording --------------------------------------------------------------------

extern "C" int ftrace_event_reg(struct ftrace_event_call *call, enum trace_reg type, void *data)
{
	WARN_ON_ONCE(!(call->flags & TRACE_EVENT_FL_TRACEPOINT));
	switch (type) {
	case TRACE_REG_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->probe, data);
	case TRACE_REG_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->probe, data);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		return tracepoint_probe_register(call->tp, call->class_->perf_probe, call);
	case TRACE_REG_PERF_UNREGISTER:
		tracepoint_probe_unregister(call->tp, call->class_->perf_probe, call);
		return 0;
	case TRACE_REG_PERF_OPEN:
	case TRACE_REG_PERF_CLOSE:
	case TRACE_REG_PERF_ADD:
	case TRACE_REG_PERF_DEL:
		return 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ftrace_event_reg);

extern "C" void *ftrace_event_buffer_reserve(struct ftrace_event_buffer *fbuffer,
					     struct ftrace_event_file *ftrace_file, unsigned long len)
{
	struct ftrace_event_call *event_call = ftrace_file->event_call;
	local_save_flags(fbuffer->flags);
	fbuffer->pc = preempt_count() & ~PREEMPT_NEED_RESCHED;
	fbuffer->ftrace_file = ftrace_file;
	fbuffer->event = trace_event_buffer_lock_reserve(&fbuffer->buffer, ftrace_file, event_call->event.type, len,
							 fbuffer->flags, fbuffer->pc);
	if (!fbuffer->event)
		return nullptr;
	fbuffer->entry = ring_buffer_event_data(fbuffer->event);
	return fbuffer->entry;
}
EXPORT_SYMBOL_GPL(ftrace_event_buffer_reserve);

extern "C" void ftrace_event_buffer_commit(struct ftrace_event_buffer *fbuffer)
{
	event_record_commit(fbuffer->ftrace_file, fbuffer->buffer, fbuffer->event, fbuffer->entry,
			    [fbuffer](struct ring_buffer *buffer, struct ring_buffer_event *event) {
				    trace_buffer_unlock_commit(buffer, event, fbuffer->flags, fbuffer->pc);
			    });
}
EXPORT_SYMBOL_GPL(ftrace_event_buffer_commit);

// ---- Enabling --------------------------------------------------------------------------

namespace {

int __ftrace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable)
{
	struct ftrace_event_call *call = file->event_call;
	int ret = 0;
	switch (enable) {
	case 0: {
		bool disable;
		if (soft_disable) {
			if (atomic_dec_return(&file->sm_ref) > 0)
				break;
			disable = test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
			clear_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		} else {
			disable = !test_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		}
		if (disable && test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags)) {
			clear_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
			if (test_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags)) {
				tracing_stop_cmdline_record();
				clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
			call->class_->reg(call, TRACE_REG_UNREGISTER, file);
		}
		if (test_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags))
			set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		else
			clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		break;
	}
	case 1:
		if (!soft_disable) {
			clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		} else {
			if (atomic_inc_return(&file->sm_ref) > 1)
				break;
			set_bit(FTRACE_EVENT_FL_SOFT_MODE_BIT, &file->flags);
		}
		if (test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags))
			break;
		if (soft_disable)
			set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &file->flags);
		if (trace_flags & TRACE_ITER_RECORD_CMD) {
			tracing_start_cmdline_record();
			set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
		}
		ret = call->class_->reg(call, TRACE_REG_REGISTER, file);
		if (ret) {
			if (test_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags)) {
				tracing_stop_cmdline_record();
				clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
			pr_info("event trace: Could not enable event %s\n", ftrace_event_name(call));
			break;
		}
		set_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags);
		call->flags |= TRACE_EVENT_FL_WAS_ENABLED;
		break;
	default:
		break;
	}
	return ret;
}

int ftrace_event_enable_disable(struct ftrace_event_file *file, int enable)
{
	return __ftrace_event_enable_disable(file, enable, 0);
}

void ftrace_clear_events(struct trace_array *tr)
{
	MutexGuard guard(event_mutex);
	struct ftrace_event_file *file;
	list_for_each_entry(file, &tr->events, list)
		ftrace_event_enable_disable(file, 0);
}

// Whether `a` names the same as `b`; a null `a` matches anything.
bool name_matches(const char *a, const char *b) { return !a || !strcmp(a, b); }

int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub, const char *event,
				  int set)
{
	int ret = -EINVAL;
	struct ftrace_event_file *file;
	list_for_each_entry(file, &tr->events, list) {
		struct ftrace_event_call *call = file->event_call;
		if (!event_enableable(call))
			continue;
		const char *name = ftrace_event_name(call);
		if (match && strcmp(match, name) != 0 && strcmp(match, call->class_->system) != 0)
			continue;
		if (!name_matches(sub, call->class_->system))
			continue;
		if (!name_matches(event, name))
			continue;
		ftrace_event_enable_disable(file, set);
		ret = 0;
	}
	return ret;
}

int __ftrace_set_clr_event(struct trace_array *tr, const char *match, const char *sub, const char *event,
			   int set)
{
	MutexGuard guard(event_mutex);
	return __ftrace_set_clr_event_nolock(tr, match, sub, event, set);
}

} // namespace

extern "C" int trace_event_enable_disable(struct ftrace_event_file *file, int enable, int soft_disable)
{
	return __ftrace_event_enable_disable(file, enable, soft_disable);
}

extern "C" int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set)
{
	const char *match = buf, *sub = nullptr, *event = nullptr;
	char *colon = strchr(buf, ':');
	if (colon) {
		*colon = '\0';
		match = nullptr;
		sub = buf;
		event = colon + 1;
		if (!*sub || !strcmp(sub, "*"))
			sub = nullptr;
		if (!*event || !strcmp(event, "*"))
			event = nullptr;
	}
	return __ftrace_set_clr_event(tr, match, sub, event, set);
}

extern "C" int trace_set_clr_event(const char *system, const char *event, int set)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	return __ftrace_set_clr_event(tr, nullptr, system, event, set);
}
EXPORT_SYMBOL_GPL(trace_set_clr_event);

extern "C" void trace_event_enable_cmd_record(bool enable)
{
	MutexGuard guard(event_mutex);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct ftrace_event_file *file;
		list_for_each_entry(file, &tr->events, list) {
			if (!test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags))
				continue;
			if (enable) {
				tracing_start_cmdline_record();
				set_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			} else {
				tracing_stop_cmdline_record();
				clear_bit(FTRACE_EVENT_FL_RECORDED_CMD_BIT, &file->flags);
			}
		}
	}
}

extern "C" struct ftrace_event_file *find_event_file(struct trace_array *tr, const char *system,
						     const char *event)
{
	struct ftrace_event_file *file;
	list_for_each_entry(file, &tr->events, list) {
		struct ftrace_event_call *call = file->event_call;
		if (!event_enableable(call))
			continue;
		if (!strcmp(ftrace_event_name(call), event) && !strcmp(system, call->class_->system))
			return file;
	}
	return nullptr;
}

extern "C" struct trace_array *top_trace_array(void)
{
	// The top level carries the global flag; instances come and go
	// around it on the list.
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
			return tr;
	}
	return nullptr;
}

// ---- Systems ------------------------------------------------------------------------

namespace {

void __get_system(struct event_subsystem *system)
{
	WARN_ON_ONCE(!(system->ref_count & SYSTEM_REF_MASK));
	system->ref_count++;
}

void __get_system_dir(struct ftrace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	dir->ref_count++;
	__get_system(dir->subsystem);
}

void __put_system(struct event_subsystem *system)
{
	WARN_ON_ONCE(!(system->ref_count & SYSTEM_REF_MASK));
	if ((--system->ref_count & SYSTEM_REF_MASK) != 0)
		return;
	list_del(&system->list);
	// A system filter keeps only its text.
	free_event_filter(system->filter);
	if (system->ref_count & SYSTEM_NAME_COPY)
		kfree(system->name);
	kfree(system);
}

void __put_system_dir(struct ftrace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	WARN_ON_ONCE((dir->subsystem->ref_count & SYSTEM_REF_MASK) == 1 && dir->ref_count != 1);
	__put_system(dir->subsystem);
	if (!--dir->ref_count)
		kfree(dir);
}

void put_system(struct ftrace_subsystem_dir *dir)
{
	MutexGuard guard(event_mutex);
	__put_system_dir(dir);
}

struct event_subsystem *create_new_subsystem(const char *name)
{
	auto *system = static_cast<struct event_subsystem *>(kmalloc(sizeof(struct event_subsystem), GFP_KERNEL));
	if (!system)
		return nullptr;
	system->ref_count = 1;
	// A name in the kernel's own data lives as long as the system.
	if (core_kernel_data(reinterpret_cast<unsigned long>(name)) ||
	    (name >= __start_rodata && name < __end_rodata)) {
		system->name = name;
	} else {
		system->name = kstrdup(name, GFP_KERNEL);
		if (!system->name) {
			kfree(system);
			return nullptr;
		}
		system->ref_count |= SYSTEM_NAME_COPY;
	}
	system->filter = static_cast<struct event_filter *>(kzalloc(sizeof(struct event_filter), GFP_KERNEL));
	if (!system->filter) {
		if (system->ref_count & SYSTEM_NAME_COPY)
			kfree(system->name);
		kfree(system);
		return nullptr;
	}
	list_add(&system->list, &event_subsystems);
	return system;
}

// ---- Event files -------------------------------------------------------------------

void *event_file_data(struct file *filp) { return READ_ONCE(file_inode(filp)->i_private); }

ssize_t event_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long flags;
	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct ftrace_event_file *>(event_file_data(filp));
		if (!file)
			return -ENODEV;
		flags = file->flags;
	}
	char buf[4] = "0";
	if ((flags & FTRACE_EVENT_FL_ENABLED) && !(flags & FTRACE_EVENT_FL_SOFT_DISABLED))
		buf[0] = '1';
	if (flags & (FTRACE_EVENT_FL_SOFT_DISABLED | FTRACE_EVENT_FL_SOFT_MODE))
		strcat(buf, "*");
	strcat(buf, "\n");
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, strlen(buf));
}

ssize_t event_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	if (val > 1)
		return -EINVAL;
	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct ftrace_event_file *>(event_file_data(filp));
		ret = file ? ftrace_event_enable_disable(file, static_cast<int>(val)) : -ENODEV;
	}
	*ppos += static_cast<loff_t>(cnt);
	return ret ? ret : static_cast<ssize_t>(cnt);
}

ssize_t event_id_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	const int id = static_cast<int>(reinterpret_cast<long>(event_file_data(filp)));
	if (!id)
		return -ENODEV;
	char buf[32];
	const int len = snprintf(buf, sizeof(buf), "%d\n", id);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, static_cast<size_t>(len));
}

// A page of text written by the user, terminated; freed with the holder.
class user_text {
public:
	[[nodiscard]] int copy(const char __user *ubuf, size_t cnt)
	{
		buf_ = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
		if (!buf_)
			return -ENOMEM;
		if (copy_from_user(buf_, ubuf, cnt))
			return -EFAULT;
		buf_[cnt] = '\0';
		return 0;
	}
	~user_text() { kfree(buf_); }
	char *get() { return buf_; }

private:
	char *buf_ = nullptr;
};

// A page of text composed for the reader; freed with the holder.
class seq_page {
public:
	[[nodiscard]] bool alloc()
	{
		s_ = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
		if (s_)
			trace_seq_init(s_);
		return s_ != nullptr;
	}
	~seq_page() { kfree(s_); }
	struct trace_seq *get() { return s_; }
	ssize_t read(char __user *ubuf, size_t cnt, loff_t *ppos)
	{
		return simple_read_from_buffer(ubuf, cnt, ppos, s_->buffer, s_->len);
	}

private:
	struct trace_seq *s_ = nullptr;
};

// The event's filter as written, with any error report, or "none".
ssize_t event_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	seq_page s;
	if (!s.alloc())
		return -ENOMEM;
	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct ftrace_event_file *>(event_file_data(filp));
		if (!file)
			return -ENODEV;
		print_event_filter(file, s.get());
	}
	return s.read(ubuf, cnt, ppos);
}

ssize_t event_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	user_text text;
	int err = text.copy(ubuf, cnt);
	if (err)
		return err;
	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct ftrace_event_file *>(event_file_data(filp));
		err = file ? apply_event_filter(file, text.get()) : -ENODEV;
	}
	if (err < 0)
		return err;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations ftrace_enable_fops = {
	.llseek = default_llseek,
	.read = event_enable_read,
	.write = event_enable_write,
	.open = tracing_open_generic,
};

constexpr struct file_operations ftrace_event_id_fops = {
	.llseek = default_llseek,
	.read = event_id_read,
};

constexpr struct file_operations ftrace_event_filter_fops = {
	.llseek = default_llseek,
	.read = event_filter_read,
	.write = event_filter_write,
	.open = tracing_open_generic,
};

// ---- The format file --------------------------------------------------------------
//
// Positions: 0 the header, then the common fields, the separator, the
// event's fields (each list oldest first), and the trailer.

enum class format_item { header, common, separator, field, trailer, end };

struct format_pos {
	format_item item;
	struct ftrace_event_field *field;
};

// The `n`-th field from the tail of `head`, or null.
struct ftrace_event_field *nth_field_from_tail(struct list_head *head, loff_t n)
{
	for (struct list_head *p = head->prev; p != head; p = p->prev) {
		if (n-- == 0)
			return list_entry(p, struct ftrace_event_field, link);
	}
	return nullptr;
}

loff_t list_length(struct list_head *head)
{
	loff_t n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

format_pos format_at(struct ftrace_event_call *call, loff_t pos)
{
	if (pos == 0)
		return {format_item::header, nullptr};
	pos--;
	const loff_t ncommon = list_length(&ftrace_common_fields);
	if (pos < ncommon)
		return {format_item::common, nth_field_from_tail(&ftrace_common_fields, pos)};
	pos -= ncommon;
	if (pos == 0)
		return {format_item::separator, nullptr};
	pos--;
	struct list_head *head = trace_get_fields(call);
	const loff_t nfields = list_length(head);
	if (pos < nfields)
		return {format_item::field, nth_field_from_tail(head, pos)};
	pos -= nfields;
	if (pos == 0)
		return {format_item::trailer, nullptr};
	return {format_item::end, nullptr};
}

// The seq_file walks positions; each position's item is kept in a slot
// of the open file.
struct format_state {
	struct file *filp;
	format_pos cur;
};

void *f_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *st = static_cast<format_state *>(m->private_);
	auto *call = static_cast<struct ftrace_event_call *>(event_file_data(st->filp));
	++*pos;
	st->cur = format_at(call, *pos);
	return st->cur.item == format_item::end ? nullptr : st;
}

void *f_start(struct seq_file *m, loff_t *pos)
{
	auto *st = static_cast<format_state *>(m->private_);
	mutex_lock(&event_mutex); // held across the listing; f_stop lets it go
	auto *call = static_cast<struct ftrace_event_call *>(event_file_data(st->filp));
	if (!call)
		return ERR_PTR(-ENODEV);
	st->cur = format_at(call, *pos);
	return st->cur.item == format_item::end ? nullptr : st;
}

void f_stop(struct seq_file *, void *) { mutex_unlock(&event_mutex); }

int f_show(struct seq_file *m, void *v)
{
	auto *st = static_cast<format_state *>(v);
	auto *call = static_cast<struct ftrace_event_call *>(event_file_data(st->filp));
	switch (st->cur.item) {
	case format_item::header:
		seq_printf(m, "name: %s\n", ftrace_event_name(call));
		seq_printf(m, "ID: %d\n", call->event.type);
		seq_printf(m, "format:\n");
		return 0;
	case format_item::separator:
		seq_putc(m, '\n');
		return 0;
	case format_item::trailer:
		seq_printf(m, "\nprint fmt: %s\n", call->print_fmt);
		return 0;
	case format_item::common:
	case format_item::field: {
		struct ftrace_event_field *field = st->cur.field;
		const char *array_descriptor = strchr(field->type, '[');
		if (!strncmp(field->type, "__data_loc", 10))
			array_descriptor = nullptr;
		if (!array_descriptor)
			seq_printf(m, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", field->type, field->name,
				   field->offset, field->size, !!field->is_signed);
		else
			seq_printf(m, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%d;\n",
				   static_cast<int>(array_descriptor - field->type), field->type, field->name,
				   array_descriptor, field->offset, field->size, !!field->is_signed);
		return 0;
	}
	case format_item::end:
		break;
	}
	return 0;
}

constexpr struct seq_operations trace_format_seq_ops = {
	.start = f_start,
	.stop = f_stop,
	.next = f_next,
	.show = f_show,
};

int trace_format_open(struct inode *, struct file *file)
{
	auto *st = static_cast<format_state *>(kzalloc(sizeof(format_state), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	const int ret = seq_open(file, &trace_format_seq_ops);
	if (ret < 0) {
		kfree(st);
		return ret;
	}
	st->filp = file;
	static_cast<struct seq_file *>(file->private_data)->private_ = st;
	return 0;
}

int trace_format_release(struct inode *inode, struct file *file)
{
	kfree(static_cast<struct seq_file *>(file->private_data)->private_);
	return seq_release(inode, file);
}

constexpr struct file_operations ftrace_event_format_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = trace_format_open,
	.release = trace_format_release,
};

// ---- set_event and available_events -------------------------------------------------

struct ftrace_event_file *event_walk(struct trace_array *tr, struct list_head *from, bool enabled_only,
				     loff_t skip)
{
	for (struct list_head *p = from->next; p != &tr->events; p = p->next) {
		auto *file = list_entry(p, struct ftrace_event_file, list);
		struct ftrace_event_call *call = file->event_call;
		if (!call->class_ || !call->class_->reg)
			continue;
		if (enabled_only && !test_bit(FTRACE_EVENT_FL_ENABLED_BIT, &file->flags))
			continue;
		if (skip-- == 0)
			return file;
	}
	return nullptr;
}

template <bool EnabledOnly>
void *ev_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	auto *file = static_cast<struct ftrace_event_file *>(v);
	(*pos)++;
	return event_walk(tr, &file->list, EnabledOnly, 0);
}

template <bool EnabledOnly>
void *ev_start(struct seq_file *m, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	mutex_lock(&event_mutex); // held across the listing; ev_stop lets it go
	return event_walk(tr, &tr->events, EnabledOnly, *pos);
}

void ev_stop(struct seq_file *, void *) { mutex_unlock(&event_mutex); }

int t_show(struct seq_file *m, void *v)
{
	auto *file = static_cast<struct ftrace_event_file *>(v);
	struct ftrace_event_call *call = file->event_call;
	if (strcmp(call->class_->system, "TRACE_SYSTEM") != 0)
		seq_printf(m, "%s:", call->class_->system);
	seq_printf(m, "%s\n", ftrace_event_name(call));
	return 0;
}

constexpr struct seq_operations show_event_seq_ops = {
	.start = ev_start<false>,
	.stop = ev_stop,
	.next = ev_next<false>,
	.show = t_show,
};

constexpr struct seq_operations show_set_event_seq_ops = {
	.start = ev_start<true>,
	.stop = ev_stop,
	.next = ev_next<true>,
	.show = t_show,
};

int ftrace_event_avail_open(struct inode *inode, struct file *file)
{
	const int ret = seq_open(file, &show_event_seq_ops);
	if (ret)
		return ret;
	static_cast<struct seq_file *>(file->private_data)->private_ = inode->i_private;
	return 0;
}

int ftrace_event_set_open(struct inode *inode, struct file *file)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC))
		ftrace_clear_events(tr);
	const int ret = seq_open(file, &show_set_event_seq_ops);
	if (ret) {
		trace_array_put(tr);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = tr;
	return 0;
}

int ftrace_event_release(struct inode *inode, struct file *file)
{
	trace_array_put(static_cast<struct trace_array *>(inode->i_private));
	return seq_release(inode, file);
}

constexpr int EVENT_BUF_SIZE = 127;

ssize_t ftrace_event_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	ssize_t ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	struct trace_parser parser;
	if (trace_parser_get_init(&parser, EVENT_BUF_SIZE + 1))
		return -ENOMEM;
	auto *tr = static_cast<struct trace_array *>(static_cast<struct seq_file *>(file->private_data)->private_);
	const int read = trace_get_user(&parser, ubuf, cnt, ppos);
	if (read >= 0 && trace_parser_loaded(&parser)) {
		int set = 1;
		char *word = parser.buffer;
		if (*word == '!') {
			word++;
			set = 0;
		}
		parser.buffer[parser.idx] = '\0';
		const int err = ftrace_set_clr_event(tr, word, set);
		if (err) {
			trace_parser_put(&parser);
			return err;
		}
	}
	ret = read;
	trace_parser_put(&parser);
	return ret;
}

constexpr struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_event_avail_open,
	.release = seq_release,
};

constexpr struct file_operations ftrace_set_event_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_event_write,
	.open = ftrace_event_set_open,
	.release = ftrace_event_release,
};

// ---- System and instance files ------------------------------------------------------

int subsystem_open(struct inode *inode, struct file *filp)
{
	if (tracing_is_disabled())
		return -ENODEV;
	auto *want = static_cast<struct ftrace_subsystem_dir *>(inode->i_private);
	struct ftrace_subsystem_dir *found = nullptr;
	{
		MutexGuard types(trace_types_lock);
		MutexGuard events(event_mutex);
		struct trace_array *tr;
		list_for_each_entry(tr, &ftrace_trace_arrays, list) {
			struct ftrace_subsystem_dir *dir;
			list_for_each_entry(dir, &tr->systems, list) {
				if (dir == want && dir->nr_events) {
					__get_system_dir(dir);
					found = dir;
				}
			}
		}
	}
	if (!found)
		return -ENODEV;
	if (trace_array_get(found->tr) < 0) {
		put_system(found);
		return -ENODEV;
	}
	const int ret = tracing_open_generic(inode, filp);
	if (ret < 0) {
		trace_array_put(found->tr);
		put_system(found);
	}
	return ret;
}

int system_tr_open(struct inode *inode, struct file *filp)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (tracing_is_disabled() || trace_array_get(tr) < 0)
		return -ENODEV;
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(kzalloc(sizeof(struct ftrace_subsystem_dir), GFP_KERNEL));
	if (!dir) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	dir->tr = tr;
	const int ret = tracing_open_generic(inode, filp);
	if (ret < 0) {
		trace_array_put(tr);
		kfree(dir);
		return ret;
	}
	filp->private_data = dir;
	return 0;
}

int subsystem_release(struct inode *, struct file *file)
{
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(file->private_data);
	trace_array_put(dir->tr);
	if (dir->subsystem)
		put_system(dir);
	else
		kfree(dir);
	return 0;
}

ssize_t system_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	static constexpr char set_to_char[4] = {'?', '0', '1', 'X'};
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(filp->private_data);
	struct event_subsystem *system = dir->subsystem;
	unsigned set = 0;
	{
		MutexGuard guard(event_mutex);
		struct ftrace_event_file *file;
		list_for_each_entry(file, &dir->tr->events, list) {
			struct ftrace_event_call *call = file->event_call;
			if (!ftrace_event_name(call) || !call->class_ || !call->class_->reg)
				continue;
			if (system && strcmp(call->class_->system, system->name) != 0)
				continue;
			set |= 1U << !!(file->flags & FTRACE_EVENT_FL_ENABLED);
			if (set == 3)
				break;
		}
	}
	const char buf[2] = {set_to_char[set], '\n'};
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t system_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(filp->private_data);
	unsigned long val;
	ssize_t ret = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (ret)
		return ret;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	if (val != 0 && val != 1)
		return -EINVAL;
	const char *name = dir->subsystem ? dir->subsystem->name : nullptr;
	ret = __ftrace_set_clr_event(dir->tr, nullptr, name, nullptr, static_cast<int>(val));
	*ppos += static_cast<loff_t>(cnt);
	return ret ? ret : static_cast<ssize_t>(cnt);
}

ssize_t subsystem_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(filp->private_data);
	seq_page s;
	if (!s.alloc())
		return -ENOMEM;
	print_subsystem_event_filter(dir->subsystem, s.get());
	return s.read(ubuf, cnt, ppos);
}

ssize_t subsystem_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	auto *dir = static_cast<struct ftrace_subsystem_dir *>(filp->private_data);
	user_text text;
	int err = text.copy(ubuf, cnt);
	if (err)
		return err;
	{
		MutexGuard guard(event_mutex);
		err = apply_subsystem_event_filter(dir, text.get());
	}
	if (err < 0)
		return err;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations ftrace_subsystem_filter_fops = {
	.llseek = default_llseek,
	.read = subsystem_filter_read,
	.write = subsystem_filter_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

constexpr struct file_operations ftrace_system_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

constexpr struct file_operations ftrace_tr_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = system_tr_open,
	.release = subsystem_release,
};

using header_printer = int (*)(struct trace_seq *s);

ssize_t show_header(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	reinterpret_cast<header_printer>(filp->private_data)(s);
	const ssize_t r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, s->len);
	kfree(s);
	return r;
}

constexpr struct file_operations ftrace_show_header_fops = {
	.llseek = default_llseek,
	.read = show_header,
	.open = tracing_open_generic,
};

// ---- Directories ------------------------------------------------------------------

struct dentry *event_subsystem_dir(struct trace_array *tr, const char *name, struct ftrace_event_file *file,
				   struct dentry *parent)
{
	struct ftrace_subsystem_dir *dir;
	list_for_each_entry(dir, &tr->systems, list) {
		if (strcmp(dir->subsystem->name, name) == 0) {
			dir->nr_events++;
			file->system = dir;
			return dir->entry;
		}
	}
	dir = static_cast<struct ftrace_subsystem_dir *>(kmalloc(sizeof(*dir), GFP_KERNEL));
	struct event_subsystem *system = nullptr;
	if (dir) {
		struct event_subsystem *it;
		list_for_each_entry(it, &event_subsystems, list) {
			if (strcmp(it->name, name) == 0) {
				__get_system(it);
				system = it;
				break;
			}
		}
		if (!system)
			system = create_new_subsystem(name);
	}
	if (!dir || !system) {
		kfree(dir);
		pr_warning("No memory to create event subsystem %s\n", name);
		return nullptr;
	}
	dir->entry = debugfs_create_dir(name, parent);
	if (!dir->entry) {
		pr_warning("Failed to create system directory %s\n", name);
		__put_system(system);
		kfree(dir);
		return nullptr;
	}
	dir->tr = tr;
	dir->ref_count = 1;
	dir->nr_events = 1;
	dir->subsystem = system;
	file->system = dir;
	if (!debugfs_create_file("filter", 0644, dir->entry, dir, &ftrace_subsystem_filter_fops)) {
		free_event_filter(system->filter);
		system->filter = nullptr;
		pr_warning("Could not create debugfs '%s/filter' entry\n", name);
	}
	trace_create_file("enable", 0644, dir->entry, dir, &ftrace_system_enable_fops);
	list_add(&dir->list, &tr->systems);
	return dir->entry;
}

int event_create_dir(struct dentry *parent, struct ftrace_event_file *file)
{
	struct ftrace_event_call *call = file->event_call;
	struct trace_array *tr = file->tr;
	struct dentry *d_events = parent;
	if (strcmp(call->class_->system, "TRACE_SYSTEM") != 0) {
		d_events = event_subsystem_dir(tr, call->class_->system, file, parent);
		if (!d_events)
			return -ENOMEM;
	}
	const char *name = ftrace_event_name(call);
	file->dir = debugfs_create_dir(name, d_events);
	if (!file->dir) {
		pr_warning("Could not create debugfs '%s' directory\n", name);
		return -1;
	}
	if (call->class_->reg && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
		trace_create_file("enable", 0644, file->dir, file, &ftrace_enable_fops);
	if (call->event.type && call->class_->reg)
		trace_create_file("id", 0444, file->dir, reinterpret_cast<void *>(static_cast<long>(call->event.type)),
				  &ftrace_event_id_fops);
	struct list_head *head = trace_get_fields(call);
	if (list_empty(head) && call->class_->define_fields) {
		const int ret = call->class_->define_fields(call);
		if (ret < 0) {
			pr_warning("Could not initialize trace point events/%s\n", name);
			return -1;
		}
	}
	trace_create_file("filter", 0644, file->dir, file, &ftrace_event_filter_fops);
	trace_create_file("trigger", 0644, file->dir, file, &event_trigger_fops);
	trace_create_file("format", 0444, file->dir, call, &ftrace_event_format_fops);
	return 0;
}

struct ftrace_event_file *trace_create_new_event(struct ftrace_event_call *call, struct trace_array *tr)
{
	auto *file = static_cast<struct ftrace_event_file *>(kmem_cache_alloc(file_cachep, GFP_KERNEL));
	if (!file)
		return nullptr;
	memset(file, 0, sizeof(*file));
	file->event_call = call;
	file->tr = tr;
	atomic_set(&file->sm_ref, 0);
	atomic_set(&file->tm_ref, 0);
	INIT_LIST_HEAD(&file->triggers);
	list_add(&file->list, &tr->events);
	return file;
}

void remove_subsystem(struct ftrace_subsystem_dir *dir)
{
	if (!dir)
		return;
	if (!--dir->nr_events) {
		debugfs_remove_recursive(dir->entry);
		list_del(&dir->list);
		__put_system_dir(dir);
	}
}

void remove_event_file_dir(struct ftrace_event_file *file)
{
	struct dentry *dir = file->dir;
	if (dir) {
		// Files still open see the event gone.
		struct dentry *child;
		list_for_each_entry(child, &dir->d_subdirs, d_child) {
			if (child->d_inode)
				child->d_inode->i_private = nullptr;
		}
		debugfs_remove_recursive(dir);
	}
	list_del(&file->list);
	remove_subsystem(file->system);
	free_event_filter(file->filter);
	kmem_cache_free(file_cachep, file);
}

int __trace_add_new_event(struct ftrace_event_call *call, struct trace_array *tr)
{
	struct ftrace_event_file *file = trace_create_new_event(call, tr);
	if (!file)
		return -ENOMEM;
	return event_create_dir(tr->event_dir, file);
}

void __add_event_to_tracers(struct ftrace_event_call *call)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		__trace_add_new_event(call, tr);
}

int event_init(struct ftrace_event_call *call)
{
	const char *name = ftrace_event_name(call);
	if (WARN_ON(!name))
		return -EINVAL;
	int ret = 0;
	if (call->class_->raw_init) {
		ret = call->class_->raw_init(call);
		if (ret < 0 && ret != -ENOSYS)
			pr_warning("Could not initialize trace events/%s\n", name);
	}
	return ret;
}

int __register_event(struct ftrace_event_call *call, struct module *mod)
{
	const int ret = event_init(call);
	if (ret < 0)
		return ret;
	list_add(&call->list, &ftrace_events);
	call->mod = mod;
	return 0;
}

void __trace_remove_event_call(struct ftrace_event_call *call)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct ftrace_event_file *file, *next;
		list_for_each_entry_safe(file, next, &tr->events, list) {
			if (file->event_call == call) {
				// Triggers hold the event in soft mode and their
				// targets' modules: they go first.
				clear_event_file_triggers(file);
				ftrace_event_enable_disable(file, 0);
				break;
			}
		}
	}
	if (call->event.funcs)
		__unregister_ftrace_event(&call->event);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct ftrace_event_file *file, *next;
		list_for_each_entry_safe(file, next, &tr->events, list) {
			if (file->event_call == call) {
				remove_event_file_dir(file);
				break;
			}
		}
	}
	list_del(&call->list);
	trace_destroy_fields(call);
	destroy_call_preds(call);
}

bool probe_remove_event_call(struct ftrace_event_call *call)
{
	if (call->perf_refcount)
		return false;
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		struct ftrace_event_file *file;
		list_for_each_entry(file, &tr->events, list) {
			if (file->event_call != call)
				continue;
			if (file->flags & FTRACE_EVENT_FL_ENABLED)
				return false;
			break;
		}
	}
	__trace_remove_event_call(call);
	return true;
}

int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
	if (!trace_create_file("set_event", 0644, parent, tr, &ftrace_set_event_fops)) {
		pr_warning("Could not create debugfs 'set_event' entry\n");
		return -ENOMEM;
	}
	struct dentry *d_events = debugfs_create_dir("events", parent);
	if (!d_events) {
		pr_warning("Could not create debugfs 'events' directory\n");
		return -ENOMEM;
	}
	trace_create_file("header_page", 0444, d_events, reinterpret_cast<void *>(ring_buffer_print_page_header),
			  &ftrace_show_header_fops);
	trace_create_file("header_event", 0444, d_events, reinterpret_cast<void *>(ring_buffer_print_entry_header),
			  &ftrace_show_header_fops);
	trace_create_file("enable", 0644, d_events, tr, &ftrace_tr_enable_fops);
	tr->event_dir = d_events;
	return 0;
}

void __trace_add_event_dirs(struct trace_array *tr)
{
	struct ftrace_event_call *call;
	list_for_each_entry(call, &ftrace_events, list) {
		if (__trace_add_new_event(call, tr) < 0)
			pr_warning("Could not create directory for event %s\n", ftrace_event_name(call));
	}
}

} // namespace

extern "C" int trace_add_event_call(struct ftrace_event_call *call)
{
	MutexGuard types(trace_types_lock);
	MutexGuard events(event_mutex);
	const int ret = __register_event(call, nullptr);
	if (ret >= 0)
		__add_event_to_tracers(call);
	return ret;
}

extern "C" int trace_remove_event_call(struct ftrace_event_call *call)
{
	MutexGuard types(trace_types_lock);
	MutexGuard events(event_mutex);
	WriteSemGuard sem(trace_event_sem);
	return probe_remove_event_call(call) ? 0 : -EBUSY;
}

extern "C" int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr)
{
	MutexGuard guard(event_mutex);
	const int ret = create_event_toplevel_files(parent, tr);
	if (ret)
		return ret;
	WriteSemGuard sem(trace_event_sem);
	__trace_add_event_dirs(tr);
	return 0;
}

extern "C" int event_trace_del_tracer(struct trace_array *tr)
{
	MutexGuard guard(event_mutex);
	clear_event_triggers(tr);
	__ftrace_set_clr_event_nolock(tr, nullptr, nullptr, nullptr, 0);
	synchronize_sched();
	WriteSemGuard sem(trace_event_sem);
	struct ftrace_event_file *file, *next;
	list_for_each_entry_safe(file, next, &tr->events, list)
		remove_event_file_dir(file);
	debugfs_remove_recursive(tr->event_dir);
	tr->event_dir = nullptr;
	return 0;
}

// ---- Module events ------------------------------------------------------------------

namespace {

constexpr unsigned TAINT_OK_FOR_EVENTS = (1U << 10) | (1U << 12) | (1U << 13);

void trace_module_add_events(struct module *mod)
{
	if (!mod->num_trace_events)
		return;
	if (mod->taints & ~TAINT_OK_FOR_EVENTS) {
		pr_err("%s: module has bad taint, not creating trace events\n", mod->name);
		return;
	}
	auto **calls = static_cast<struct ftrace_event_call **>(mod->trace_events);
	for (unsigned i = 0; i < mod->num_trace_events; i++) {
		if (__register_event(calls[i], mod) == 0)
			__add_event_to_tracers(calls[i]);
	}
}

void trace_module_remove_events(struct module *mod)
{
	bool clear_trace = false;
	{
		WriteSemGuard sem(trace_event_sem);
		struct ftrace_event_call *call, *p;
		list_for_each_entry_safe(call, p, &ftrace_events, list) {
			if (call->mod != mod)
				continue;
			if (call->flags & TRACE_EVENT_FL_WAS_ENABLED)
				clear_trace = true;
			__trace_remove_event_call(call);
		}
	}
	// Records of the departed types must not be printed with the
	// printers of types that reuse their numbers.
	if (clear_trace)
		tracing_reset_all_online_cpus();
}

} // namespace

extern "C" int trace_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	MutexGuard types(trace_types_lock);
	MutexGuard events(event_mutex);
	if (val == MODULE_STATE_COMING)
		trace_module_add_events(mod);
	else if (val == MODULE_STATE_GOING)
		trace_module_remove_events(mod);
	return 0;
}

namespace {

struct notifier_block trace_module_nb = {
	.notifier_call = trace_module_notify,
	.priority = 0,
};

// ---- Start-up ----------------------------------------------------------------------

int __init setup_trace_event(char *str)
{
	strlcpy(bootup_event_buf, str, COMMAND_LINE_SIZE);
	ring_buffer_expanded = true;
	tracing_selftest_disabled = true;
	return 1;
}

} // namespace

__setup("trace_event=", setup_trace_event);

static int __init event_trace_memsetup(void)
{
	field_cachep = kmem_cache_create("ftrace_event_field", sizeof(struct ftrace_event_field), 0, SLAB_PANIC,
					 nullptr);
	file_cachep = kmem_cache_create("ftrace_event_file", sizeof(struct ftrace_event_file), 0, SLAB_PANIC,
					nullptr);
	return 0;
}
early_initcall(event_trace_memsetup);

static int __init event_trace_enable(void)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	for (struct ftrace_event_call *const *iter = __start_ftrace_events; iter < __stop_ftrace_events; iter++) {
		struct ftrace_event_call *call = *iter;
		if (event_init(call) == 0)
			list_add(&call->list, &ftrace_events);
	}
	struct ftrace_event_call *call;
	list_for_each_entry(call, &ftrace_events, list) {
		if (WARN_ON_ONCE(call->mod))
			continue;
		if (!trace_create_new_event(call, tr))
			pr_warning("Could not create early event %s\n", ftrace_event_name(call));
	}
	char *buf = bootup_event_buf;
	while (char *token = strsep(&buf, ",")) {
		if (!*token)
			continue;
		if (ftrace_set_clr_event(tr, token, 1))
			pr_warning("Failed to enable trace event: %s\n", token);
	}
	trace_printk_start_comm();
	register_trigger_cmds();
	register_event_function_cmds();
	return 0;
}
core_initcall(event_trace_enable);

static int __init event_trace_init(void)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	if (!trace_create_file("available_events", 0444, d_tracer, tr, &ftrace_avail_fops))
		pr_warning("Could not create debugfs 'available_events' entry\n");
	if (trace_define_common_fields())
		pr_warning("tracing: Failed to allocate common fields");
	int ret;
	{
		MutexGuard guard(event_mutex);
		ret = create_event_toplevel_files(d_tracer, tr);
		if (!ret) {
			WriteSemGuard sem(trace_event_sem);
			struct ftrace_event_file *file;
			list_for_each_entry(file, &tr->events, list) {
				if (event_create_dir(tr->event_dir, file) < 0)
					pr_warning("Could not create directory for event %s\n",
						   ftrace_event_name(file->event_call));
			}
		}
	}
	if (ret)
		return ret;
	if (register_module_notifier(&trace_module_nb))
		pr_warning("Failed to register trace events module notifier\n");
	return 0;
}
fs_initcall(event_trace_init);
