// Event triggers: the registry of trigger commands, the "trigger" file of
// every event (parsing what is written, listing what is attached), the
// attachment of triggers to event files with their filters and the soft
// mode that keeps a triggered event armed, and the actions: tracing on
// and off, snapshots, stack traces, and switching other events.
//
// Lock order: event_mutex, then trigger_cmd_mutex. Writers hold
// event_mutex; probes walk an event file's triggers under RCU-sched, so
// unlinked triggers and replaced filters are freed only after a scheduler
// grace period.
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "trace.h"
#include "trace_events_trigger.h"

namespace {

LIST_HEAD(trigger_commands);
DEFINE_MUTEX(trigger_cmd_mutex);

// The frames of the trigger machinery left out of a stack trace.
constexpr int STACK_SKIP = 3;

void *event_file_data(struct file *filp) { return READ_ONCE(file_inode(filp)->i_private); }

} // namespace

// ---- Running triggers -------------------------------------------------------------------

extern "C" enum event_trigger_type event_triggers_call(struct ftrace_event_file *file, void *rec)
{
	unsigned tt = ETT_NONE;
	if (list_empty(&file->triggers))
		return ETT_NONE;
	struct event_trigger_data *data;
	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (!rec) {
			data->ops->func(data);
			continue;
		}
		struct event_filter *filter = rcu_dereference_sched(data->filter);
		if (filter && !filter_match_preds(filter, rec))
			continue;
		if (data->cmd_ops->post_trigger) {
			tt |= data->cmd_ops->trigger_type;
			continue;
		}
		data->ops->func(data);
	}
	return static_cast<enum event_trigger_type>(tt);
}
EXPORT_SYMBOL_GPL(event_triggers_call);

extern "C" void event_triggers_post_call(struct ftrace_event_file *file, enum event_trigger_type tt)
{
	struct event_trigger_data *data;
	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->cmd_ops->trigger_type & tt)
			data->ops->func(data);
	}
}
EXPORT_SYMBOL_GPL(event_triggers_post_call);

// ---- The trigger file: reading ------------------------------------------------------------

namespace {

// The position shown when an event has no triggers: the command list.
void *const SHOW_AVAILABLE_TRIGGERS = reinterpret_cast<void *>(1UL);

struct ftrace_event_file *seq_event_file(struct seq_file *m)
{
	return static_cast<struct ftrace_event_file *>(event_file_data(static_cast<struct file *>(m->private_)));
}

// Takes event_mutex, held until trigger_stop.
void *trigger_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&event_mutex);
	struct ftrace_event_file *event_file = seq_event_file(m);
	if (!event_file)
		return ERR_PTR(-ENODEV);
	if (list_empty(&event_file->triggers))
		return *pos == 0 ? SHOW_AVAILABLE_TRIGGERS : nullptr;
	return seq_list_start(&event_file->triggers, *pos);
}

void *trigger_next(struct seq_file *m, void *t, loff_t *pos)
{
	if (t == SHOW_AVAILABLE_TRIGGERS) {
		++*pos;
		return nullptr;
	}
	return seq_list_next(t, &seq_event_file(m)->triggers, pos);
}

int trigger_show(struct seq_file *m, void *v)
{
	if (v == SHOW_AVAILABLE_TRIGGERS) {
		seq_puts(m, "# Available triggers:\n");
		seq_putc(m, '#');
		{
			MutexGuard guard(trigger_cmd_mutex);
			struct event_command *p;
			// Commands are added at the head: registration order is the
			// list's reverse.
			list_for_each_entry_reverse(p, &trigger_commands, list)
				seq_printf(m, " %s", p->name);
		}
		seq_putc(m, '\n');
		return 0;
	}
	auto *data = list_entry(static_cast<struct list_head *>(v), struct event_trigger_data, list);
	data->ops->print(m, data->ops, data);
	return 0;
}

// Releases the event_mutex taken in trigger_start.
void trigger_stop(struct seq_file *, void *) { mutex_unlock(&event_mutex); }

constexpr struct seq_operations event_triggers_seq_ops = {
	.start = trigger_start,
	.stop = trigger_stop,
	.next = trigger_next,
	.show = trigger_show,
};

int event_trigger_open(struct inode *, struct file *file)
{
	MutexGuard guard(event_mutex);
	if (!event_file_data(file))
		return -ENODEV;
	if (!(file->f_mode & FMODE_READ))
		return 0;
	const int ret = seq_open(file, &event_triggers_seq_ops);
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = file;
	return ret;
}

int event_trigger_release(struct inode *inode, struct file *file)
{
	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	return 0;
}

} // namespace

// ---- The trigger file: writing ------------------------------------------------------------

extern "C" int event_trigger_command(struct ftrace_event_file *file, char *buff)
{
	char *next = buff;
	char *command = strsep(&next, ": \t");
	// The glob is the command word as written: "!" still marks removal.
	const char *name = command[0] == '!' ? command + 1 : command;
	MutexGuard guard(trigger_cmd_mutex);
	struct event_command *p;
	list_for_each_entry(p, &trigger_commands, list) {
		if (!strcmp(p->name, name))
			return p->func(p, file, buff, const_cast<char *>(name), next);
	}
	return -EINVAL;
}

namespace {

ssize_t event_trigger_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	auto *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int ret;
	if (copy_from_user(buf, ubuf, cnt)) {
		ret = -EFAULT;
	} else {
		buf[cnt] = '\0';
		char *text = strim(buf);
		MutexGuard guard(event_mutex);
		auto *event_file = static_cast<struct ftrace_event_file *>(event_file_data(filp));
		ret = event_file ? event_trigger_command(event_file, text) : -ENODEV;
	}
	kfree(buf);
	if (ret < 0)
		return ret;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

} // namespace

extern "C" const struct file_operations event_trigger_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = event_trigger_write,
	.open = event_trigger_open,
	.release = event_trigger_release,
};

// ---- The command registry ---------------------------------------------------------------

extern "C" int register_event_command(struct event_command *cmd)
{
	MutexGuard guard(trigger_cmd_mutex);
	struct event_command *p;
	list_for_each_entry(p, &trigger_commands, list) {
		if (!strcmp(cmd->name, p->name))
			return -EBUSY;
	}
	list_add(&cmd->list, &trigger_commands);
	return 0;
}

extern "C" int unregister_event_command(struct event_command *cmd)
{
	MutexGuard guard(trigger_cmd_mutex);
	struct event_command *p, *n;
	list_for_each_entry_safe(p, n, &trigger_commands, list) {
		if (!strcmp(cmd->name, p->name)) {
			list_del_init(&p->list);
			return 0;
		}
	}
	return -ENODEV;
}

// ---- Attaching ----------------------------------------------------------------------------

extern "C" int trace_event_trigger_enable_disable(struct ftrace_event_file *file, int trigger_enable)
{
	lockdep_assert_held(&event_mutex);
	if (trigger_enable) {
		if (atomic_inc_return(&file->tm_ref) > 1)
			return 0;
		set_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
		const int ret = trace_event_enable_disable(file, 1, 1);
		if (ret) {
			// Not armed: the trigger is not counted either.
			clear_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
			atomic_dec(&file->tm_ref);
		}
		return ret;
	}
	if (atomic_dec_return(&file->tm_ref) > 0)
		return 0;
	clear_bit(FTRACE_EVENT_FL_TRIGGER_MODE_BIT, &file->flags);
	return trace_event_enable_disable(file, 0, 1);
}

extern "C" void update_cond_flag(struct ftrace_event_file *file)
{
	bool set_cond = false;
	struct event_trigger_data *data;
	list_for_each_entry(data, &file->triggers, list) {
		if (data->filter || data->cmd_ops->post_trigger) {
			set_cond = true;
			break;
		}
	}
	if (set_cond)
		set_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
	else
		clear_bit(FTRACE_EVENT_FL_TRIGGER_COND_BIT, &file->flags);
}

extern "C" int set_trigger_filter(char *filter_str, struct event_trigger_data *trigger_data,
				  struct ftrace_event_file *file)
{
	struct event_filter *filter = nullptr;
	if (filter_str) {
		char *s = strsep(&filter_str, " \t");
		if (!strlen(s) || strcmp(s, "if") != 0 || !filter_str)
			return -EINVAL;
		// The filter is over the fields of the event whose trigger file
		// it was written to, not of an event it switches.
		const int ret = create_event_filter(file->event_call, filter_str, false, &filter);
		if (ret) {
			free_event_filter(filter);
			return ret;
		}
	}
	struct event_filter *tmp = trigger_data->filter;
	rcu_assign_pointer(trigger_data->filter, filter);
	if (tmp) {
		synchronize_sched();
		free_event_filter(tmp);
	}
	kfree(trigger_data->filter_str);
	trigger_data->filter_str = nullptr;
	if (filter_str) {
		trigger_data->filter_str = kstrdup(filter_str, GFP_KERNEL);
		if (!trigger_data->filter_str) {
			rcu_assign_pointer(trigger_data->filter, static_cast<struct event_filter *>(nullptr));
			synchronize_sched();
			free_event_filter(filter);
			return -ENOMEM;
		}
	}
	return 0;
}

extern "C" void trigger_data_free(struct event_trigger_data *data)
{
	if (data->cmd_ops->set_filter)
		data->cmd_ops->set_filter(nullptr, data, nullptr);
	// No probe may still be running the trigger.
	synchronize_sched();
	kfree(data);
}

namespace {

int event_trigger_init(struct event_trigger_ops *, struct event_trigger_data *data)
{
	data->ref++;
	return 0;
}

void event_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	data->ref--;
	if (!data->ref)
		trigger_data_free(data);
}

// Links a trigger into the file and arms the event: 1, or 0 when the
// event could not be armed (the trigger is unlinked again).
int attach_trigger(struct event_trigger_data *data, struct ftrace_event_file *file)
{
	if (data->ops->init) {
		const int ret = data->ops->init(data->ops, data);
		if (ret < 0)
			return ret;
	}
	list_add_rcu(&data->list, &file->triggers);
	int ret = 1;
	if (trace_event_trigger_enable_disable(file, 1) < 0) {
		list_del_rcu(&data->list);
		data->ref--; // the caller frees it
		ret = 0;
	}
	update_cond_flag(file);
	return ret;
}

// Unlinks a trigger and disarms the event once; the caller frees it.
void detach_trigger(struct event_trigger_data *data, struct ftrace_event_file *file)
{
	list_del_rcu(&data->list);
	update_cond_flag(file);
	trace_event_trigger_enable_disable(file, 0);
}

// Whether two triggers stand for the same command on a file.
using same_trigger_fn = bool (*)(struct event_trigger_data *, struct event_trigger_data *);

// The trigger of the file that Same takes for the same command as data,
// or nullptr.
template <same_trigger_fn Same>
struct event_trigger_data *find_same_trigger(struct ftrace_event_file *file, struct event_trigger_data *data)
{
	lockdep_assert_held(&event_mutex);
	struct event_trigger_data *test;
	list_for_each_entry(test, &file->triggers, list) {
		if (Same(test, data))
			return test;
	}
	return nullptr;
}

// A command stands once on a file: a second one is refused.
template <same_trigger_fn Same>
int register_unique_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *data,
			    struct ftrace_event_file *file)
{
	if (find_same_trigger<Same>(file, data))
		return -EEXIST;
	return attach_trigger(data, file);
}

// Removes and frees the file's trigger for test's command, if it has one.
template <same_trigger_fn Same>
void unregister_same_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *test,
			     struct ftrace_event_file *file)
{
	struct event_trigger_data *data = find_same_trigger<Same>(file, test);
	if (!data)
		return;
	detach_trigger(data, file);
	if (data->ops->free)
		data->ops->free(data->ops, data);
}

bool same_trigger_type(struct event_trigger_data *a, struct event_trigger_data *b)
{
	return a->cmd_ops->trigger_type == b->cmd_ops->trigger_type;
}

constexpr auto register_trigger = register_unique_trigger<same_trigger_type>;
constexpr auto unregister_trigger = unregister_same_trigger<same_trigger_type>;

int register_snapshot_trigger(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
			      struct ftrace_event_file *file)
{
	// The buffer comes first: a trigger armed without it could fire and
	// would then stop tracing instead of taking the snapshot.
	if (tracing_alloc_snapshot() != 0)
		return 0;
	return register_trigger(glob, ops, data, file);
}

// Frees a trigger that was never attached, or was taken off again.
void free_unattached(struct event_command *cmd_ops, struct event_trigger_data *data)
{
	if (cmd_ops->set_filter)
		cmd_ops->set_filter(nullptr, data, nullptr);
	kfree(data);
}

// A count part: non-empty up to ":", any base.
int parse_count(char *trigger, unsigned long *count)
{
	char *number = strsep(&trigger, ":");
	if (!strlen(number))
		return -EINVAL;
	return kstrtoul(number, 0, count);
}

struct event_trigger_data *alloc_trigger_data(struct event_command *cmd_ops, struct event_trigger_ops *ops)
{
	auto *data = static_cast<struct event_trigger_data *>(kzalloc(sizeof(struct event_trigger_data), GFP_KERNEL));
	if (!data)
		return nullptr;
	data->count = TRIGGER_COUNT_UNLIMITED;
	data->ops = ops;
	data->cmd_ops = cmd_ops;
	INIT_LIST_HEAD(&data->list);
	return data;
}

// What follows a command's name and target: the count, if the command
// has one, then what is left, the filter.
int parse_count_and_filter(struct event_command *cmd_ops, struct ftrace_event_file *file, char *trigger, char *param,
			   struct event_trigger_data *data)
{
	int ret = 0;
	if (trigger)
		ret = parse_count(trigger, &data->count);
	if (!ret && param && cmd_ops->set_filter)
		ret = cmd_ops->set_filter(param, data, file);
	return ret;
}

// Arms a parsed trigger: 0, or an error when the command refused it or
// armed nothing.
int register_command_trigger(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob,
			     struct event_trigger_ops *ops, struct event_trigger_data *data)
{
	const int ret = cmd_ops->reg(glob, ops, data, file);
	if (ret > 0)
		return 0;
	return ret ? ret : -ENOENT;
}

// COMMAND[:COUNT] [if FILTER], or "!COMMAND" to remove.
int event_trigger_callback(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob, char *cmd,
			   char *param)
{
	char *trigger = nullptr;
	// A parameter starting with a digit begins with the count.
	if (param && isdigit(param[0]))
		trigger = strsep(&param, " \t");
	struct event_trigger_ops *trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);
	struct event_trigger_data *trigger_data = alloc_trigger_data(cmd_ops, trigger_ops);
	if (!trigger_data)
		return -ENOMEM;
	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, trigger_ops, trigger_data, file);
		kfree(trigger_data);
		return 0;
	}
	int ret = parse_count_and_filter(cmd_ops, file, trigger, param, trigger_data);
	if (!ret) {
		ret = register_command_trigger(cmd_ops, file, glob, trigger_ops, trigger_data);
		if (!ret)
			return 0;
	}
	free_unattached(cmd_ops, trigger_data);
	return ret;
}

// What every trigger's line ends with, after the command: its count and
// its filter.
int print_count_and_filter(struct seq_file *m, struct event_trigger_data *data)
{
	if (data->count == TRIGGER_COUNT_UNLIMITED)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", data->count);
	if (data->filter_str)
		seq_printf(m, " if %s\n", data->filter_str);
	else
		seq_putc(m, '\n');
	return 0;
}

int event_trigger_print(const char *name, struct seq_file *m, struct event_trigger_data *data)
{
	seq_puts(m, name);
	return print_count_and_filter(m, data);
}

// ---- The simple actions ---------------------------------------------------------------

// The counted form of an action: nothing once the count is used up.
bool take_count(struct event_trigger_data *data)
{
	if (!data->count)
		return false;
	if (data->count != TRIGGER_COUNT_UNLIMITED)
		data->count--;
	return true;
}

void traceon_trigger(struct event_trigger_data *)
{
	if (tracing_is_on())
		return;
	tracing_on();
}

void traceon_count_trigger(struct event_trigger_data *data)
{
	if (tracing_is_on())
		return;
	if (take_count(data))
		tracing_on();
}

void traceoff_trigger(struct event_trigger_data *)
{
	if (!tracing_is_on())
		return;
	tracing_off();
}

void traceoff_count_trigger(struct event_trigger_data *data)
{
	if (!tracing_is_on())
		return;
	if (take_count(data))
		tracing_off();
}

void snapshot_trigger(struct event_trigger_data *) { tracing_snapshot(); }

void snapshot_count_trigger(struct event_trigger_data *data)
{
	if (take_count(data))
		tracing_snapshot();
}

void stacktrace_trigger(struct event_trigger_data *) { trace_dump_stack(STACK_SKIP); }

void stacktrace_count_trigger(struct event_trigger_data *data)
{
	if (take_count(data))
		trace_dump_stack(STACK_SKIP);
}

template <const char *Name>
int named_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	return event_trigger_print(Name, m, data);
}

constexpr char traceon_name[] = "traceon";
constexpr char traceoff_name[] = "traceoff";
constexpr char snapshot_name[] = "snapshot";
constexpr char stacktrace_name[] = "stacktrace";
constexpr char enable_event_name[] = "enable_event";
constexpr char disable_event_name[] = "disable_event";

constexpr struct event_trigger_ops simple_ops(void (*func)(struct event_trigger_data *),
					      int (*print)(struct seq_file *, struct event_trigger_ops *,
							   struct event_trigger_data *))
{
	return {.func = func, .init = event_trigger_init, .free = event_trigger_free, .print = print};
}

constinit struct event_trigger_ops traceon_trigger_ops = simple_ops(traceon_trigger, named_trigger_print<traceon_name>);
constinit struct event_trigger_ops traceon_count_trigger_ops =
	simple_ops(traceon_count_trigger, named_trigger_print<traceon_name>);
constinit struct event_trigger_ops traceoff_trigger_ops =
	simple_ops(traceoff_trigger, named_trigger_print<traceoff_name>);
constinit struct event_trigger_ops traceoff_count_trigger_ops =
	simple_ops(traceoff_count_trigger, named_trigger_print<traceoff_name>);
constinit struct event_trigger_ops snapshot_trigger_ops =
	simple_ops(snapshot_trigger, named_trigger_print<snapshot_name>);
constinit struct event_trigger_ops snapshot_count_trigger_ops =
	simple_ops(snapshot_count_trigger, named_trigger_print<snapshot_name>);
constinit struct event_trigger_ops stacktrace_trigger_ops =
	simple_ops(stacktrace_trigger, named_trigger_print<stacktrace_name>);
constinit struct event_trigger_ops stacktrace_count_trigger_ops =
	simple_ops(stacktrace_count_trigger, named_trigger_print<stacktrace_name>);

struct event_trigger_ops *onoff_get_trigger_ops(char *cmd, char *param)
{
	if (!strcmp(cmd, traceon_name))
		return param ? &traceon_count_trigger_ops : &traceon_trigger_ops;
	return param ? &traceoff_count_trigger_ops : &traceoff_trigger_ops;
}

struct event_trigger_ops *snapshot_get_trigger_ops(char *, char *param)
{
	return param ? &snapshot_count_trigger_ops : &snapshot_trigger_ops;
}

struct event_trigger_ops *stacktrace_get_trigger_ops(char *, char *param)
{
	return param ? &stacktrace_count_trigger_ops : &stacktrace_trigger_ops;
}

// ---- Switching events -----------------------------------------------------------------

void event_enable_trigger(struct event_trigger_data *data)
{
	auto *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);
	if (enable_data->enable)
		clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
	else
		set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
}

void event_enable_count_trigger(struct event_trigger_data *data)
{
	auto *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);
	if (!data->count)
		return;
	// Nothing to do when the target is already as wanted.
	if (enable_data->enable == !test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &enable_data->file->flags))
		return;
	if (data->count != TRIGGER_COUNT_UNLIMITED)
		data->count--;
	event_enable_trigger(data);
}

int event_enable_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	auto *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);
	struct ftrace_event_call *call = enable_data->file->event_call;
	seq_printf(m, "%s:%s:%s", enable_data->enable ? enable_event_name : disable_event_name,
		   call->class_->system, ftrace_event_name(call));
	return print_count_and_filter(m, data);
}

void event_enable_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	auto *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	data->ref--;
	if (data->ref)
		return;
	// The target leaves soft mode and may go with its module again.
	trace_event_enable_disable(enable_data->file, 0, 1);
	module_put(enable_data->file->event_call->mod);
	trigger_data_free(data);
	kfree(enable_data);
}

constexpr struct event_trigger_ops enable_ops(void (*func)(struct event_trigger_data *))
{
	return {.func = func, .init = event_trigger_init, .free = event_enable_trigger_free,
		.print = event_enable_trigger_print};
}

constinit struct event_trigger_ops event_enable_trigger_ops = enable_ops(event_enable_trigger);
constinit struct event_trigger_ops event_enable_count_trigger_ops = enable_ops(event_enable_count_trigger);
constinit struct event_trigger_ops event_disable_trigger_ops = enable_ops(event_enable_trigger);
constinit struct event_trigger_ops event_disable_count_trigger_ops = enable_ops(event_enable_count_trigger);

struct event_trigger_ops *event_enable_get_trigger_ops(char *cmd, char *param)
{
	if (!strcmp(cmd, enable_event_name))
		return param ? &event_enable_count_trigger_ops : &event_enable_trigger_ops;
	return param ? &event_disable_count_trigger_ops : &event_disable_trigger_ops;
}

struct ftrace_event_file *enable_target(struct event_trigger_data *data)
{
	return static_cast<struct enable_trigger_data *>(data->private_data)->file;
}

// An enable trigger stands once for each target event, so a file may
// hold several, one for each event they enable or disable.
bool same_enable_target(struct event_trigger_data *a, struct event_trigger_data *b)
{
	return a->cmd_ops->trigger_type == ETT_EVENT_ENABLE && enable_target(a) == enable_target(b);
}

constexpr auto event_enable_register_trigger = register_unique_trigger<same_enable_target>;
constexpr auto event_enable_unregister_trigger = unregister_same_trigger<same_enable_target>;

// enable_event:SYSTEM:EVENT[:COUNT] [if FILTER] (or disable_event), or the
// same after "!" to remove.
int event_enable_trigger_func(struct event_command *cmd_ops, struct ftrace_event_file *file, char *glob,
			      char *cmd, char *param)
{
	if (!param)
		return -EINVAL;
	char *trigger = strsep(&param, " \t");
	if (!trigger)
		return -EINVAL;
	char *system = strsep(&trigger, ":");
	if (!trigger)
		return -EINVAL;
	char *event = strsep(&trigger, ":");
	struct ftrace_event_file *event_enable_file = find_event_file(file->tr, system, event);
	if (!event_enable_file)
		return -EINVAL;
	const bool enable = !strcmp(cmd, enable_event_name);

	struct event_trigger_ops *trigger_ops = cmd_ops->get_trigger_ops(cmd, trigger);
	struct event_trigger_data *trigger_data = alloc_trigger_data(cmd_ops, trigger_ops);
	auto *enable_data =
		static_cast<struct enable_trigger_data *>(kzalloc(sizeof(struct enable_trigger_data), GFP_KERNEL));
	if (!trigger_data || !enable_data) {
		kfree(trigger_data);
		kfree(enable_data);
		return -ENOMEM;
	}
	enable_data->enable = enable;
	enable_data->file = event_enable_file;
	trigger_data->private_data = enable_data;

	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, trigger_ops, trigger_data, file);
		kfree(trigger_data);
		kfree(enable_data);
		return 0;
	}

	int ret = parse_count_and_filter(cmd_ops, file, trigger, param, trigger_data);
	if (!ret) {
		// The target's module stays while the trigger can switch it.
		struct module *mod = event_enable_file->event_call->mod;
		if (!try_module_get(mod)) {
			ret = -EBUSY;
		} else if ((ret = trace_event_enable_disable(event_enable_file, 1, 1)) < 0) {
			module_put(mod);
		} else {
			ret = register_command_trigger(cmd_ops, file, glob, trigger_ops, trigger_data);
			if (!ret)
				return 0;
			trace_event_enable_disable(event_enable_file, 0, 1);
			module_put(mod);
		}
	}
	free_unattached(cmd_ops, trigger_data);
	kfree(enable_data);
	return ret;
}

// ---- The commands -----------------------------------------------------------------------

// Every command filters through the common filter code.
constexpr struct event_command trigger_command(const char *name, enum event_trigger_type type, bool post,
					       decltype(event_command::func) func, decltype(event_command::reg) reg,
					       decltype(event_command::unreg) unreg,
					       decltype(event_command::get_trigger_ops) get_ops)
{
	return {
		.list = {},
		.name = name,
		.trigger_type = type,
		.post_trigger = post,
		.func = func,
		.reg = reg,
		.unreg = unreg,
		.set_filter = set_trigger_filter,
		.get_trigger_ops = get_ops,
	};
}

constexpr struct event_command simple_command(const char *name, enum event_trigger_type type, bool post,
					      decltype(event_command::reg) reg,
					      decltype(event_command::get_trigger_ops) get_ops)
{
	return trigger_command(name, type, post, event_trigger_callback, reg, unregister_trigger, get_ops);
}

constexpr struct event_command enable_command(const char *name)
{
	return trigger_command(name, ETT_EVENT_ENABLE, false, event_enable_trigger_func, event_enable_register_trigger,
			       event_enable_unregister_trigger, event_enable_get_trigger_ops);
}

constinit struct event_command trigger_traceon_cmd =
	simple_command(traceon_name, ETT_TRACE_ONOFF, false, register_trigger, onoff_get_trigger_ops);
constinit struct event_command trigger_traceoff_cmd =
	simple_command(traceoff_name, ETT_TRACE_ONOFF, false, register_trigger, onoff_get_trigger_ops);
constinit struct event_command trigger_snapshot_cmd =
	simple_command(snapshot_name, ETT_SNAPSHOT, false, register_snapshot_trigger, snapshot_get_trigger_ops);
constinit struct event_command trigger_stacktrace_cmd =
	simple_command(stacktrace_name, ETT_STACKTRACE, true, register_trigger, stacktrace_get_trigger_ops);
constinit struct event_command trigger_enable_cmd = enable_command(enable_event_name);
constinit struct event_command trigger_disable_cmd = enable_command(disable_event_name);

// Registers a pair of commands; when the second fails, the first goes too.
void register_pair(struct event_command *first, struct event_command *second)
{
	if (WARN_ON(register_event_command(first)))
		return;
	if (WARN_ON(register_event_command(second)))
		unregister_event_command(first);
}

} // namespace

extern "C" void clear_event_file_triggers(struct ftrace_event_file *file)
{
	lockdep_assert_held(&event_mutex);
	struct event_trigger_data *data, *n;
	list_for_each_entry_safe(data, n, &file->triggers, list) {
		list_del_rcu(&data->list);
		trace_event_trigger_enable_disable(file, 0);
		if (data->ops->free)
			data->ops->free(data->ops, data);
	}
	update_cond_flag(file);
}

extern "C" void clear_event_triggers(struct trace_array *tr)
{
	lockdep_assert_held(&event_mutex);
	struct ftrace_event_file *file;
	list_for_each_entry(file, &tr->events, list)
		clear_event_file_triggers(file);
}

// ---- Switching events from traced functions -------------------------------------------
//
// FUNCTION:enable_event:SYSTEM:EVENT[:COUNT] (or disable_event) in the
// function tracer's filter file: every function matching FUNCTION switches
// the top instance's event when it is entered. One event_probe_data is
// shared by all the functions of one write; each holds a reference.

namespace {

void event_enable_probe(unsigned long, unsigned long, void **_data)
{
	auto *data = static_cast<struct event_probe_data *>(*_data);
	if (!data)
		return;
	if (data->enable)
		clear_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags);
	else
		set_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags);
}

void event_enable_count_probe(unsigned long ip, unsigned long parent_ip, void **_data)
{
	auto *data = static_cast<struct event_probe_data *>(*_data);
	if (!data || !data->count)
		return;
	// Nothing to do when the target is already as wanted.
	if (data->enable == !test_bit(FTRACE_EVENT_FL_SOFT_DISABLED_BIT, &data->file->flags))
		return;
	if (data->count != TRIGGER_COUNT_UNLIMITED)
		data->count--;
	event_enable_probe(ip, parent_ip, _data);
}

int event_enable_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *_data)
{
	auto *data = static_cast<struct event_probe_data *>(_data);
	struct ftrace_event_call *call = data->file->event_call;
	seq_printf(m, "%ps:", reinterpret_cast<void *>(ip));
	seq_printf(m, "%s:%s:%s", data->enable ? enable_event_name : disable_event_name, call->class_->system,
		   ftrace_event_name(call));
	if (data->count == TRIGGER_COUNT_UNLIMITED)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", data->count);
	return 0;
}

int event_enable_init(struct ftrace_probe_ops *, unsigned long, void **_data)
{
	static_cast<struct event_probe_data *>(*_data)->ref++;
	return 0;
}

void event_enable_free(struct ftrace_probe_ops *, unsigned long, void **_data)
{
	auto *data = static_cast<struct event_probe_data *>(*_data);
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	data->ref--;
	if (!data->ref) {
		// The target leaves soft mode and may go with its module again.
		trace_event_enable_disable(data->file, 0, 1);
		module_put(data->file->event_call->mod);
		kfree(data);
	}
	*_data = nullptr;
}

constinit struct ftrace_probe_ops event_enable_probe_ops = {event_enable_probe, event_enable_init,
							     event_enable_free, event_enable_print};
constinit struct ftrace_probe_ops event_enable_count_probe_ops = {event_enable_count_probe, event_enable_init,
								   event_enable_free, event_enable_print};
constinit struct ftrace_probe_ops event_disable_probe_ops = {event_enable_probe, event_enable_init,
							      event_enable_free, event_enable_print};
constinit struct ftrace_probe_ops event_disable_count_probe_ops = {event_enable_count_probe, event_enable_init,
								    event_enable_free, event_enable_print};

int event_enable_func(struct ftrace_hash *, char *glob, char *cmd, char *param, int enabled)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	// Only a filter takes commands, and the target is needed.
	if (!enabled || !param)
		return -EINVAL;
	char *system = strsep(&param, ":");
	if (!param)
		return -EINVAL;
	char *event = strsep(&param, ":");

	MutexGuard guard(event_mutex);
	struct ftrace_event_file *file = find_event_file(tr, system, event);
	if (!file)
		return -EINVAL;
	const bool enable = strcmp(cmd, enable_event_name) == 0;
	struct ftrace_probe_ops *ops = enable ? (param ? &event_enable_count_probe_ops : &event_enable_probe_ops)
					      : (param ? &event_disable_count_probe_ops : &event_disable_probe_ops);
	if (glob[0] == '!') {
		unregister_ftrace_function_probe_func(glob + 1, ops);
		return 0;
	}

	auto *data = static_cast<struct event_probe_data *>(kzalloc(sizeof(struct event_probe_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	data->enable = enable;
	data->count = TRIGGER_COUNT_UNLIMITED;
	data->file = file;
	int ret = param ? parse_count(param, &data->count) : 0;
	if (ret) {
		kfree(data);
		return ret;
	}
	// The target's module stays while a function can switch it.
	struct module *mod = file->event_call->mod;
	if (!try_module_get(mod)) {
		kfree(data);
		return -EBUSY;
	}
	ret = trace_event_enable_disable(file, 1, 1);
	if (ret < 0) {
		module_put(mod);
		kfree(data);
		return ret;
	}
	ret = register_ftrace_function_probe(glob, ops, data);
	if (ret > 0)
		return 0;
	if (!ret)
		ret = -ENOENT;
	// Functions that took the data before a failure own it now; their
	// removal gives everything back.
	if (data->ref)
		return ret;
	trace_event_enable_disable(file, 0, 1);
	module_put(mod);
	kfree(data);
	return ret;
}

constinit struct ftrace_func_command event_enable_cmd = {{nullptr, nullptr}, enable_event_name, event_enable_func};
constinit struct ftrace_func_command event_disable_cmd = {{nullptr, nullptr}, disable_event_name, event_enable_func};

} // namespace

// The enable_event and disable_event commands of the function tracer's
// filter file.
extern "C" int register_event_function_cmds(void)
{
	int ret = register_ftrace_command(&event_enable_cmd);
	if (WARN_ON(ret < 0))
		return ret;
	ret = register_ftrace_command(&event_disable_cmd);
	if (WARN_ON(ret < 0))
		unregister_ftrace_command(&event_enable_cmd);
	return ret;
}

extern "C" int register_trigger_cmds(void)
{
	register_pair(&trigger_traceon_cmd, &trigger_traceoff_cmd);
	WARN_ON(register_event_command(&trigger_snapshot_cmd));
	WARN_ON(register_event_command(&trigger_stacktrace_cmd));
	register_pair(&trigger_enable_cmd, &trigger_disable_cmd);
	return 0;
}
