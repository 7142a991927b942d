// The function-filter files of the tracing directory:
// available_filter_functions, enabled_functions, set_ftrace_filter,
// set_ftrace_notrace and set_ftrace_pid, and the command registry of the
// filter files with its built-in "mod" command.
//
// A filter file open for writing edits a private copy of the set's hash;
// the copy replaces the set's hash when the file is closed. Lock order: the
// set's regex_lock, then ftrace_lock; ftrace_cmd_mutex alone.
#include <uapi/varno/fcntl.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pid.h>
#include <varno/preempt.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_files.h"

namespace {

// The longest symbol text plus four characters of wild cards.
constexpr int FTRACE_BUFF_MAX = KSYM_SYMBOL_LEN + 4;

struct ftrace_func_probe;
enum class ListPhase { Start, AllLine, Records, Probes, Done };

struct ftrace_iterator {
	loff_t pos;
	loff_t func_pos;
	struct ftrace_page *pg;
	struct dyn_ftrace *func;
	struct ftrace_func_probe *probe; // current probe of the listing
	ListPhase phase;
	struct trace_parser parser;
	struct ftrace_hash *hash;
	struct ftrace_ops *ops;
	int hidx;
	int idx;
	unsigned long flags;
};

LIST_HEAD(ftrace_commands); // under ftrace_cmd_mutex
DEFINE_MUTEX(ftrace_cmd_mutex);

// ---- Function probes -------------------------------------------------------------------

constexpr int FTRACE_FUNC_HASHBITS = 7;
constexpr int FTRACE_FUNC_HASHSIZE = 1 << FTRACE_FUNC_HASHBITS;

struct ftrace_func_probe {
	struct hlist_node node;
	struct ftrace_probe_ops *ops;
	unsigned long flags;
	unsigned long ip;
	void *data;
	struct list_head free_list;
};

// Walked without locks by function_trace_probe_call; changed under the
// probe set's regex_lock, entries freed after a grace period.
struct hlist_head ftrace_func_hash[FTRACE_FUNC_HASHSIZE];
bool ftrace_probe_registered; // under ftrace_lock

unsigned long probe_bucket(unsigned long ip)
{
	return static_cast<unsigned long>(hash_64(ip, FTRACE_FUNC_HASHBITS));
}

notrace void function_trace_probe_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *,
				       struct pt_regs *)
{
	PreemptDisableGuard preempt;
	struct ftrace_func_probe *entry;
	hlist_for_each_entry_rcu(entry, &ftrace_func_hash[probe_bucket(ip)], node) {
		if (entry->ip == ip)
			entry->ops->func(ip, parent_ip, &entry->data);
	}
}

constinit struct ftrace_ops trace_probe_ops = FTRACE_OPS_INIT(trace_probe_ops, function_trace_probe_call, 0);

bool probe_table_empty()
{
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++)
		if (!hlist_empty(&ftrace_func_hash[i]))
			return false;
	return true;
}

// ---- Listing ----------------------------------------------------------------------------


bool record_listed(const struct ftrace_iterator *iter, struct dyn_ftrace *rec)
{
	if ((iter->flags & FTRACE_ITER_FILTER) && !ftrace_lookup_ip(iter->hash, rec->ip))
		return false;
	if ((iter->flags & FTRACE_ITER_NOTRACE) && !ftrace_lookup_ip(iter->hash, rec->ip))
		return false;
	if ((iter->flags & FTRACE_ITER_ENABLED) && !(rec->flags & FTRACE_FL_ENABLED))
		return false;
	return true;
}

// The next listed record after the iterator's, or none.
struct dyn_ftrace *next_record(struct ftrace_iterator *iter)
{
	for (; iter->pg; iter->pg = iter->pg->next, iter->idx = 0) {
		while (iter->idx < iter->pg->index) {
			struct dyn_ftrace *rec = &iter->pg->records[iter->idx++];
			if (record_listed(iter, rec))
				return rec;
		}
	}
	return nullptr;
}

// Moves to the next line of the listing; false at its end.
bool step(struct ftrace_iterator *iter)
{
	struct ftrace_iterator *st = iter;
	switch (st->phase) {
	case ListPhase::Start:
		iter->pg = ftrace_pages_start;
		iter->idx = 0;
		iter->hidx = 0;
		// A filter file with an empty filter lists all functions as one
		// line, then its probes.
		if ((iter->flags & (FTRACE_ITER_FILTER | FTRACE_ITER_NOTRACE)) && ops_hash_empty(iter->hash)) {
			if (iter->flags & FTRACE_ITER_FILTER) {
				st->phase = ListPhase::AllLine;
				iter->flags |= FTRACE_ITER_PRINTALL;
				return true;
			}
			st->phase = ListPhase::Done;
			return false;
		}
		st->phase = ListPhase::Records;
		[[fallthrough]];
	case ListPhase::Records:
		iter->flags &= ~FTRACE_ITER_PRINTALL;
		iter->func = next_record(iter);
		if (iter->func)
			return true;
		[[fallthrough]];
	case ListPhase::AllLine:
		iter->flags &= ~FTRACE_ITER_PRINTALL;
		if (!(iter->flags & FTRACE_ITER_DO_HASH)) {
			st->phase = ListPhase::Done;
			return false;
		}
		st->phase = ListPhase::Probes;
		iter->hidx = 0;
		st->probe = nullptr;
		[[fallthrough]];
	case ListPhase::Probes:
		if (!st->probe) {
			iter->hidx = 0;
			struct hlist_node *node = nullptr;
			while (iter->hidx < FTRACE_FUNC_HASHSIZE && !(node = ftrace_func_hash[iter->hidx].first))
				iter->hidx++;
			st->probe = node ? container_of(node, struct ftrace_func_probe, node) : nullptr;
		} else if (st->probe->node.next) {
			st->probe = container_of(st->probe->node.next, struct ftrace_func_probe, node);
		} else {
			struct hlist_node *node = nullptr;
			iter->hidx++;
			while (iter->hidx < FTRACE_FUNC_HASHSIZE && !(node = ftrace_func_hash[iter->hidx].first))
				iter->hidx++;
			st->probe = node ? container_of(node, struct ftrace_func_probe, node) : nullptr;
		}
		if (st->probe) {
			iter->flags |= FTRACE_ITER_HASH;
			return true;
		}
		st->phase = ListPhase::Done;
		[[fallthrough]];
	case ListPhase::Done:
		break;
	}
	return false;
}

void *t_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);
	(*pos)++;
	if (!step(iter))
		return nullptr;
	iter->pos = *pos;
	if (iter->phase == ListPhase::Records)
		iter->func_pos = *pos;
	return iter;
}

// Returns with ftrace_lock held; t_stop releases it.
void *t_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);
	mutex_lock(&ftrace_lock);
	if (ftrace_disabled)
		return nullptr;
	struct ftrace_iterator *st = iter;
	st->phase = ListPhase::Start;
	st->probe = nullptr;
	iter->flags &= ~(FTRACE_ITER_PRINTALL | FTRACE_ITER_HASH);
	for (loff_t l = 0; l <= *pos; l++)
		if (!step(iter))
			return nullptr;
	iter->pos = *pos;
	return iter;
}

void t_stop(struct seq_file *, void *)
{
	mutex_unlock(&ftrace_lock);
}

int t_show(struct seq_file *m, void *)
{
	auto *iter = static_cast<struct ftrace_iterator *>(m->private_);
	struct ftrace_iterator *st = iter;
	if (st->phase == ListPhase::Probes) {
		struct ftrace_func_probe *probe = st->probe;
		if (WARN_ON_ONCE(!probe))
			return -EIO;
		if (probe->ops->print)
			return probe->ops->print(m, probe->ip, probe->ops, probe->data);
		seq_printf(m, "%ps:%ps", reinterpret_cast<void *>(probe->ip), reinterpret_cast<void *>(probe->ops->func));
		if (probe->data)
			seq_printf(m, ":%p", probe->data);
		seq_puts(m, "\n");
		return 0;
	}
	if (st->phase == ListPhase::AllLine) {
		seq_puts(m, "#### all functions enabled ####\n");
		return 0;
	}
	struct dyn_ftrace *rec = iter->func;
	if (!rec)
		return 0;
	seq_printf(m, "%ps", reinterpret_cast<void *>(rec->ip));
	if (iter->flags & FTRACE_ITER_ENABLED)
		seq_printf(m, " (%ld)%s", static_cast<long>(ftrace_rec_count(rec)),
			   rec->flags & FTRACE_FL_REGS ? " R" : "");
	seq_puts(m, "\n");
	return 0;
}

constexpr struct seq_operations show_ftrace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int open_listing(struct file *file, unsigned long flags, struct ftrace_ops *ops, struct ftrace_hash *hash)
{
	if (ftrace_disabled)
		return -ENODEV;
	auto *iter = static_cast<struct ftrace_iterator *>(kzalloc(sizeof(struct ftrace_iterator), GFP_KERNEL));
	if (!iter)
		return -ENOMEM;
	const int ret = seq_open(file, &show_ftrace_seq_ops);
	if (ret) {
		kfree(iter);
		return ret;
	}
	iter->flags = flags;
	iter->ops = ops;
	iter->hash = hash;
	iter->pg = ftrace_pages_start;
	static_cast<struct seq_file *>(file->private_data)->private_ = iter;
	return 0;
}

int ftrace_avail_open(struct inode *, struct file *file)
{
	return open_listing(file, 0, &global_ops, nullptr);
}

int ftrace_enabled_open(struct inode *, struct file *file)
{
	return open_listing(file, FTRACE_ITER_ENABLED, &global_ops, nullptr);
}

int listing_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	kfree(m->private_);
	return seq_release(inode, file);
}

constexpr struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_avail_open,
	.release = listing_release,
};

constexpr struct file_operations ftrace_enabled_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_enabled_open,
	.release = listing_release,
};

// ---- Filter files -----------------------------------------------------------------------

} // namespace

extern "C" int ftrace_regex_open(struct ftrace_ops *ops, unsigned long flag, struct inode *, struct file *file)
{
	ftrace_ops_init(ops);
	if (ftrace_disabled)
		return -ENODEV;
	auto *iter = static_cast<struct ftrace_iterator *>(kzalloc(sizeof(struct ftrace_iterator), GFP_KERNEL));
	if (!iter)
		return -ENOMEM;
	if (trace_parser_get_init(&iter->parser, FTRACE_BUFF_MAX)) {
		kfree(iter);
		return -ENOMEM;
	}
	iter->ops = ops;
	iter->flags = flag;
	MutexGuard regex(ops->func_hash->regex_lock);
	struct ftrace_hash *hash =
		(flag & FTRACE_ITER_NOTRACE) ? ops->func_hash->notrace_hash : ops->func_hash->filter_hash;
	int ret = 0;
	if (file->f_mode & FMODE_WRITE) {
		iter->hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, hash);
		if (!iter->hash) {
			ret = -ENOMEM;
		} else if (file->f_flags & O_TRUNC) {
			MutexGuard guard(ftrace_lock);
			ftrace_hash_clear(iter->hash);
		}
	}
	if (!ret && (file->f_mode & FMODE_READ)) {
		iter->pg = ftrace_pages_start;
		ret = seq_open(file, &show_ftrace_seq_ops);
		if (!ret) {
			// A reader lists the set's hash (the working copy when the
			// file is also being written).
			if (!iter->hash)
				iter->hash = hash;
			static_cast<struct seq_file *>(file->private_data)->private_ = iter;
		}
	} else if (!ret) {
		file->private_data = iter;
	}
	if (ret) {
		if (file->f_mode & FMODE_WRITE)
			free_ftrace_hash(iter->hash);
		trace_parser_put(&iter->parser);
		kfree(iter);
	}
	return ret;
}

namespace {

int ftrace_filter_open(struct inode *inode, struct file *file)
{
	auto *ops = static_cast<struct ftrace_ops *>(inode->i_private);
	return ftrace_regex_open(ops, FTRACE_ITER_FILTER | FTRACE_ITER_DO_HASH, inode, file);
}

int ftrace_notrace_open(struct inode *inode, struct file *file)
{
	auto *ops = static_cast<struct ftrace_ops *>(inode->i_private);
	return ftrace_regex_open(ops, FTRACE_ITER_NOTRACE, inode, file);
}

struct ftrace_iterator *iter_of(struct file *file)
{
	if (file->f_mode & FMODE_READ)
		return static_cast<struct ftrace_iterator *>(
			static_cast<struct seq_file *>(file->private_data)->private_);
	return static_cast<struct ftrace_iterator *>(file->private_data);
}

int ftrace_match_records(struct ftrace_hash *hash, char *buff, int len)
{
	return match_records(hash, buff, len, nullptr, 0);
}

// One completed token: a pattern, or pattern:command[:parameter].
int ftrace_process_regex(struct ftrace_hash *hash, char *buff, int len, int enable)
{
	char *next = buff;
	char *func = strsep(&next, ":");
	if (!next) {
		const int ret = ftrace_match_records(hash, func, len);
		if (!ret)
			return -EINVAL;
		return ret < 0 ? ret : 0;
	}
	char *command = strsep(&next, ":");
	MutexGuard guard(ftrace_cmd_mutex);
	struct ftrace_func_command *p;
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(p->name, command) == 0)
			return p->func(hash, func, command, next, enable);
	}
	return -EINVAL;
}

ssize_t ftrace_regex_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos, int enable)
{
	if (!cnt)
		return 0;
	if (ftrace_disabled)
		return -ENODEV;
	struct ftrace_iterator *iter = iter_of(file);
	struct trace_parser *parser = &iter->parser;
	const int read = trace_get_user(parser, ubuf, cnt, ppos);
	if (read >= 0 && trace_parser_loaded(parser) && !trace_parser_cont(parser)) {
		const int ret = ftrace_process_regex(iter->hash, parser->buffer, static_cast<int>(parser->idx), enable);
		trace_parser_clear(parser);
		if (ret < 0)
			return ret;
	}
	return read;
}

} // namespace

extern "C" ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 1);
}

namespace {

ssize_t ftrace_notrace_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return ftrace_regex_write(file, ubuf, cnt, ppos, 0);
}

} // namespace

extern "C" int ftrace_regex_release(struct inode *inode, struct file *file)
{
	struct ftrace_iterator *iter = iter_of(file);
	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	struct trace_parser *parser = &iter->parser;
	if (trace_parser_loaded(parser)) {
		parser->buffer[parser->idx] = 0;
		ftrace_match_records(iter->hash, parser->buffer, static_cast<int>(parser->idx));
	}
	trace_parser_put(parser);
	if (file->f_mode & FMODE_WRITE) {
		struct ftrace_ops *ops = iter->ops;
		const bool filter_hash = iter->flags & FTRACE_ITER_FILTER;
		MutexGuard regex(ops->func_hash->regex_lock);
		struct ftrace_hash **orig_hash =
			filter_hash ? &ops->func_hash->filter_hash : &ops->func_hash->notrace_hash;
		{
			MutexGuard guard(ftrace_lock);
			if (!ftrace_hash_move(ops, filter_hash, orig_hash, iter->hash))
				ftrace_ops_update_code(ops);
		}
		free_ftrace_hash(iter->hash);
	}
	kfree(iter);
	return 0;
}

namespace {

constexpr struct file_operations ftrace_filter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = ftrace_filter_open,
	.release = ftrace_regex_release,
};

constexpr struct file_operations ftrace_notrace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_notrace_write,
	.open = ftrace_notrace_open,
	.release = ftrace_regex_release,
};

// An instance's filter files hold the instance (the set's private data)
// while open, so that its set is not freed under them: the instance's
// removal waits for them to be closed (-EBUSY).
template <unsigned long Flag>
int instance_filter_open(struct inode *inode, struct file *file)
{
	auto *ops = static_cast<struct ftrace_ops *>(inode->i_private);
	auto *tr = static_cast<struct trace_array *>(ops->private_data);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	const int ret = ftrace_regex_open(ops, Flag, inode, file);
	if (ret)
		trace_array_put(tr);
	return ret;
}

int instance_filter_release(struct inode *inode, struct file *file)
{
	auto *ops = static_cast<struct ftrace_ops *>(inode->i_private);
	ftrace_regex_release(inode, file);
	trace_array_put(static_cast<struct trace_array *>(ops->private_data));
	return 0;
}

constexpr struct file_operations instance_filter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = instance_filter_open<FTRACE_ITER_FILTER | FTRACE_ITER_DO_HASH>,
	.release = instance_filter_release,
};

constexpr struct file_operations instance_notrace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_notrace_write,
	.open = instance_filter_open<FTRACE_ITER_NOTRACE>,
	.release = instance_filter_release,
};

} // namespace

extern "C" {

void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent)
{
	trace_create_file("set_ftrace_filter", 0644, parent, ops, &instance_filter_fops);
	trace_create_file("set_ftrace_notrace", 0644, parent, ops, &instance_notrace_fops);
}

void ftrace_destroy_filter_files(struct ftrace_ops *ops)
{
	MutexGuard guard(ftrace_lock);
	if (ops->flags & FTRACE_OPS_FL_ENABLED)
		ftrace_shutdown(ops, 0);
	ops->flags |= FTRACE_OPS_FL_DELETED;
}

} // extern "C"

namespace {

// ---- The "mod" command ---------------------------------------------------------------------

int ftrace_mod_callback(struct ftrace_hash *hash, char *func, char *, char *param, int)
{
	if (!param)
		return -EINVAL;
	char *mod = strsep(&param, ":");
	if (!strlen(mod))
		return -EINVAL;
	int not_ = 0;
	int len = static_cast<int>(strlen(func));
	if (strcmp(func, "*") == 0) {
		func = nullptr;
		len = 0;
	} else if (strcmp(func, "!") == 0 || strcmp(func, "!*") == 0) {
		func = nullptr;
		len = 0;
		not_ = 1;
	}
	const int ret = match_records(hash, func ? func : const_cast<char *>(""), len, mod, not_);
	if (!ret)
		return -EINVAL;
	return ret < 0 ? ret : 0;
}

constinit struct ftrace_func_command ftrace_mod_cmd = {
	.list = {nullptr, nullptr},
	.name = "mod",
	.func = ftrace_mod_callback,
};

int __init ftrace_mod_cmd_init(void)
{
	return register_ftrace_command(&ftrace_mod_cmd);
}
core_initcall(ftrace_mod_cmd_init);

// ---- set_ftrace_pid ---------------------------------------------------------------------------

struct ftrace_pid {
	struct list_head list;
	struct pid *pid;
};

void set_idle_trace(bool on)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct task_struct *idle = idle_task(cpu);
		if (on)
			idle->trace |= 1;
		else
			idle->trace &= ~1UL;
	}
}

void set_pid_trace(struct pid *pid, bool on)
{
	if (pid == &init_struct_pid) {
		set_idle_trace(on);
		return;
	}
	RcuReadGuard rcu;
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		return;
	if (on)
		task->trace |= 1;
	else
		task->trace &= ~1UL;
}

// The pid list changed: the trampolines' routine is chosen again unless
// they call the stub. The filter itself takes effect on the top-level
// tracer when that tracer starts (ftrace_init_array_ops).
void pid_list_changed_locked()
{
	lockdep_assert_held(&ftrace_lock);
	if (ftrace_trace_function == ftrace_stub)
		return;
	update_ftrace_function();
	ftrace_startup_enable(0);
}

void clear_ftrace_pid_list()
{
	MutexGuard guard(ftrace_lock);
	struct ftrace_pid *fpid, *safe;
	list_for_each_entry_safe(fpid, safe, &ftrace_pids, list) {
		set_pid_trace(fpid->pid, false);
		if (fpid->pid != &init_struct_pid)
			put_pid(fpid->pid);
		list_del(&fpid->list);
		kfree(fpid);
	}
	pid_list_changed_locked();
}

// Returns with ftrace_lock held; fpid_stop releases it.
void *fpid_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&ftrace_lock);
	if (list_empty(&ftrace_pids) && !*pos)
		return reinterpret_cast<void *>(1);
	return seq_list_start(&ftrace_pids, *pos);
}

void *fpid_next(struct seq_file *, void *v, loff_t *pos)
{
	if (v == reinterpret_cast<void *>(1))
		return nullptr;
	return seq_list_next(v, &ftrace_pids, pos);
}

void fpid_stop(struct seq_file *, void *)
{
	mutex_unlock(&ftrace_lock);
}

int fpid_show(struct seq_file *m, void *v)
{
	if (v == reinterpret_cast<void *>(1)) {
		seq_puts(m, "no pid\n");
		return 0;
	}
	const auto *fpid = list_entry(static_cast<struct list_head *>(v), struct ftrace_pid, list);
	if (fpid->pid == &init_struct_pid)
		seq_puts(m, "swapper tasks\n");
	else
		seq_printf(m, "%u\n", static_cast<unsigned>(pid_vnr(fpid->pid)));
	return 0;
}

constexpr struct seq_operations ftrace_pid_sops = {
	.start = fpid_start,
	.stop = fpid_stop,
	.next = fpid_next,
	.show = fpid_show,
};

int ftrace_pid_open(struct inode *, struct file *file)
{
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC))
		clear_ftrace_pid_list();
	if (file->f_mode & FMODE_READ)
		return seq_open(file, &ftrace_pid_sops);
	return 0;
}

int ftrace_pid_add(int p)
{
	MutexGuard guard(ftrace_lock);
	struct pid *pid = p == 0 ? &init_struct_pid : find_get_pid(p);
	if (!pid)
		return -EINVAL;
	struct ftrace_pid *fpid;
	list_for_each_entry(fpid, &ftrace_pids, list) {
		if (fpid->pid == pid) {
			if (pid != &init_struct_pid)
				put_pid(pid);
			return 0;
		}
	}
	fpid = static_cast<struct ftrace_pid *>(kmalloc(sizeof(*fpid), GFP_KERNEL));
	if (!fpid) {
		if (pid != &init_struct_pid)
			put_pid(pid);
		return -ENOMEM;
	}
	list_add(&fpid->list, &ftrace_pids);
	fpid->pid = pid;
	set_pid_trace(pid, true);
	pid_list_changed_locked();
	return 0;
}

ssize_t ftrace_pid_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	char buf[64];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	char *tmp = strim(buf);
	if (strlen(tmp) == 0)
		return 1;
	long val;
	const int ret = kstrtol(tmp, 10, &val);
	if (ret < 0)
		return ret;
	const int err = ftrace_pid_add(static_cast<int>(val));
	return err ? err : static_cast<ssize_t>(cnt);
}

int ftrace_pid_release(struct inode *inode, struct file *file)
{
	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	return 0;
}

constexpr struct file_operations ftrace_pid_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_pid_write,
	.open = ftrace_pid_open,
	.release = ftrace_pid_release,
};


} // namespace

extern "C" {

int register_ftrace_command(struct ftrace_func_command *cmd)
{
	MutexGuard guard(ftrace_cmd_mutex);
	struct ftrace_func_command *p;
	list_for_each_entry(p, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0)
			return -EBUSY;
	}
	list_add(&cmd->list, &ftrace_commands);
	return 0;
}

int unregister_ftrace_command(struct ftrace_func_command *cmd)
{
	MutexGuard guard(ftrace_cmd_mutex);
	struct ftrace_func_command *p, *n;
	list_for_each_entry_safe(p, n, &ftrace_commands, list) {
		if (strcmp(cmd->name, p->name) == 0) {
			list_del_init(&p->list);
			return 0;
		}
	}
	return -ENODEV;
}

} // extern "C"

// ---- Function probes: registration ------------------------------------------------------------

namespace {

const char *record_name(unsigned long ip, char *buf)
{
	unsigned long size, offset;
	char *modname = nullptr;
	return kallsyms_lookup(ip, &size, &offset, &modname, buf);
}

void enable_probe_set_locked()
{
	lockdep_assert_held(&ftrace_lock);
	if (ftrace_probe_registered) {
		if (ftrace_enabled)
			ftrace_run_update_code(FTRACE_UPDATE_CALLS);
		return;
	}
	if (probe_table_empty())
		return;
	if (!ftrace_startup(&trace_probe_ops, 0))
		ftrace_probe_registered = true;
}

// Stopped before its hash empties: an empty filter would make the set run
// for every function.
void disable_probe_set_locked()
{
	lockdep_assert_held(&ftrace_lock);
	if (!ftrace_probe_registered || !probe_table_empty())
		return;
	ftrace_shutdown(&trace_probe_ops, 0);
	ftrace_probe_registered = false;
}

} // namespace

extern "C" {

int register_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data)
{
	char *search;
	int not_;
	const int type = filter_parse_regex(glob, static_cast<int>(strlen(glob)), &search, &not_);
	const int len = static_cast<int>(strlen(search));
	if (WARN_ON(not_))
		return -EINVAL;
	ftrace_ops_init(&trace_probe_ops);
	MutexGuard regex(trace_probe_ops.func_hash->regex_lock);
	struct ftrace_hash **orig_hash = &trace_probe_ops.func_hash->filter_hash;
	struct ftrace_hash *hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *orig_hash);
	if (!hash)
		return -ENOMEM;
	if (ftrace_disabled) {
		free_ftrace_hash(hash);
		return -ENODEV;
	}
	int count = 0;
	{
		MutexGuard guard(ftrace_lock);
		char name[KSYM_NAME_LEN];
		bool failed = false;
		for (struct ftrace_page *pg = ftrace_pages_start; pg && !failed; pg = pg->next) {
			for (int i = 0; i < pg->index; i++) {
				struct dyn_ftrace *rec = &pg->records[i];
				const char *sym = record_name(rec->ip, name);
				if (!sym || !ftrace_match(sym, search, len, type))
					continue;
				auto *entry = static_cast<struct ftrace_func_probe *>(kzalloc(sizeof(struct ftrace_func_probe), GFP_KERNEL));
				if (!entry) {
					if (!count)
						count = -ENOMEM;
					failed = true;
					break;
				}
				count++;
				entry->data = data;
				// An action may refuse a function: it is skipped.
				if (ops->init && ops->init(ops, rec->ip, &entry->data) < 0) {
					kfree(entry);
					continue;
				}
				if (!ftrace_lookup_ip(hash, rec->ip)) {
					const int ret = add_hash_entry(hash, rec->ip);
					if (ret < 0) {
						kfree(entry);
						count = ret;
						failed = true;
						break;
					}
				}
				entry->ops = ops;
				entry->ip = rec->ip;
				hlist_add_head_rcu(&entry->node, &ftrace_func_hash[probe_bucket(rec->ip)]);
			}
		}
		const int ret = ftrace_hash_move(&trace_probe_ops, 1, orig_hash, hash);
		if (ret < 0)
			count = ret;
		enable_probe_set_locked();
	}
	free_ftrace_hash(hash);
	return count;
}

} // extern "C"

namespace {

void __unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data, int flags)
{
	char *search = nullptr;
	int type = MATCH_FULL, len = 0;
	if (glob && (!strcmp(glob, "*") || !strlen(glob))) {
		glob = nullptr;
	} else if (glob) {
		int not_;
		type = filter_parse_regex(glob, static_cast<int>(strlen(glob)), &search, &not_);
		len = static_cast<int>(strlen(search));
		// "!" is no removal pattern here.
		if (WARN_ON(not_))
			return;
	}
	ftrace_ops_init(&trace_probe_ops);
	MutexGuard regex(trace_probe_ops.func_hash->regex_lock);
	struct ftrace_hash **orig_hash = &trace_probe_ops.func_hash->filter_hash;
	struct ftrace_hash *hash = alloc_and_copy_ftrace_hash(FTRACE_HASH_DEFAULT_BITS, *orig_hash);
	if (!hash)
		return;
	LIST_HEAD(free_list);
	char name[KSYM_NAME_LEN];
	for (int i = 0; i < FTRACE_FUNC_HASHSIZE; i++) {
		struct ftrace_func_probe *entry;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(entry, tmp, &ftrace_func_hash[i], node) {
			if ((flags & PROBE_TEST_FUNC) && entry->ops != ops)
				continue;
			if ((flags & PROBE_TEST_DATA) && entry->data != data)
				continue;
			if (glob) {
				const char *sym = record_name(entry->ip, name);
				if (!sym || !ftrace_match(sym, search, len, type))
					continue;
			}
			struct ftrace_func_entry *rec_entry = ftrace_lookup_ip(hash, entry->ip);
			if (rec_entry)
				free_hash_entry(hash, rec_entry);
			hlist_del_rcu(&entry->node);
			list_add(&entry->free_list, &free_list);
		}
	}
	{
		MutexGuard guard(ftrace_lock);
		disable_probe_set_locked();
		if (!ftrace_hash_move(&trace_probe_ops, 1, orig_hash, hash) && ftrace_probe_registered &&
		    ftrace_enabled)
			ftrace_run_update_code(FTRACE_UPDATE_CALLS);
		// No processor may still be in a probe that is freed below.
		synchronize_sched();
		struct ftrace_func_probe *entry, *n;
		list_for_each_entry_safe(entry, n, &free_list, free_list) {
			list_del(&entry->free_list);
			if (entry->ops->free)
				entry->ops->free(entry->ops, entry->ip, &entry->data);
			kfree(entry);
		}
	}
	free_ftrace_hash(hash);
}

} // namespace

extern "C" {

void unregister_ftrace_function_probe(char *glob, struct ftrace_probe_ops *ops, void *data)
{
	__unregister_ftrace_function_probe(glob, ops, data, PROBE_TEST_FUNC | PROBE_TEST_DATA);
}

void unregister_ftrace_function_probe_func(char *glob, struct ftrace_probe_ops *ops)
{
	__unregister_ftrace_function_probe(glob, ops, nullptr, PROBE_TEST_FUNC);
}

void unregister_ftrace_function_probe_all(char *glob)
{
	__unregister_ftrace_function_probe(glob, nullptr, nullptr, 0);
}

} // extern "C"

// ---- Graph function tables ------------------------------------------------------------------

extern "C" {
DEFINE_MUTEX(graph_lock);
unsigned long ftrace_graph_funcs[FTRACE_GRAPH_MAX_FUNCS];     // under graph_lock
unsigned long ftrace_graph_notrace_funcs[FTRACE_GRAPH_MAX_FUNCS];
int ftrace_graph_count;
int ftrace_graph_notrace_count;

// Adds the functions matching the pattern to the table (or removes them
// for a "!" pattern): 0 if something was added, removed or already
// present; -EINVAL if nothing matched, -EBUSY when adding to a full table.
int ftrace_set_func(unsigned long *array, int *idx, int size, char *buffer)
{
	char *search;
	int not_;
	const int type = filter_parse_regex(buffer, static_cast<int>(strlen(buffer)), &search, &not_);
	if (!not_ && *idx >= size)
		return -EBUSY;
	if (ftrace_disabled)
		return -ENODEV;
	const int search_len = static_cast<int>(strlen(search));
	MutexGuard guard(ftrace_lock);
	if (ftrace_disabled)
		return -ENODEV;
	bool fail = true;
	char name[KSYM_NAME_LEN];
	for (struct ftrace_page *pg = ftrace_pages_start; pg; pg = pg->next) {
		for (int i = 0; i < pg->index; i++) {
			struct dyn_ftrace *rec = &pg->records[i];
			const char *sym = record_name(rec->ip, name);
			if (!sym || !ftrace_match(sym, search, search_len, type))
				continue;
			int at = -1;
			for (int j = 0; j < *idx; j++)
				if (array[j] == rec->ip) {
					at = j;
					break;
				}
			if (not_) {
				if (at < 0)
					continue;
				fail = false;
				(*idx)--;
				array[at] = array[*idx];
				array[*idx] = 0;
				continue;
			}
			fail = false;
			if (at >= 0)
				continue;
			array[(*idx)++] = rec->ip;
			if (*idx >= size)
				return 0;
		}
	}
	return fail ? -EINVAL : 0;
}
}

namespace {

struct ftrace_graph_data {
	unsigned long *table;
	int size;
	int *count;
	const struct seq_operations *seq_ops;
};

// Stands for the single "all functions" line of an empty table.
void *const graph_all_marker = reinterpret_cast<void *>(1);

// Returns with graph_lock held; g_stop releases it.
void *g_start(struct seq_file *m, loff_t *pos)
{
	auto *fgd = static_cast<struct ftrace_graph_data *>(m->private_);
	mutex_lock(&graph_lock);
	if (!*fgd->count && !*pos)
		return graph_all_marker;
	return *pos < *fgd->count ? &fgd->table[*pos] : nullptr;
}

void *g_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *fgd = static_cast<struct ftrace_graph_data *>(m->private_);
	(*pos)++;
	return *pos < *fgd->count ? &fgd->table[*pos] : nullptr;
}

void g_stop(struct seq_file *, void *)
{
	mutex_unlock(&graph_lock);
}

int g_show(struct seq_file *m, void *v)
{
	if (v == graph_all_marker) {
		seq_puts(m, "#### all functions enabled ####\n");
		return 0;
	}
	seq_printf(m, "%ps\n", reinterpret_cast<void *>(*static_cast<unsigned long *>(v)));
	return 0;
}

constexpr struct seq_operations ftrace_graph_seq_ops = {
	.start = g_start,
	.stop = g_stop,
	.next = g_next,
	.show = g_show,
};

int __ftrace_graph_open(struct file *file, struct ftrace_graph_data *fgd)
{
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		MutexGuard guard(graph_lock);
		*fgd->count = 0;
		memset(fgd->table, 0, fgd->size * sizeof(*fgd->table));
	}
	if (file->f_mode & FMODE_READ) {
		const int ret = seq_open(file, fgd->seq_ops);
		if (ret)
			return ret;
		static_cast<struct seq_file *>(file->private_data)->private_ = fgd;
	} else {
		file->private_data = fgd;
	}
	return 0;
}

int graph_open(struct file *file, unsigned long *table, int *count)
{
	if (ftrace_disabled)
		return -ENODEV;
	auto *fgd = static_cast<struct ftrace_graph_data *>(kmalloc(sizeof(struct ftrace_graph_data), GFP_KERNEL));
	if (!fgd)
		return -ENOMEM;
	fgd->table = table;
	fgd->size = FTRACE_GRAPH_MAX_FUNCS;
	fgd->count = count;
	fgd->seq_ops = &ftrace_graph_seq_ops;
	const int ret = __ftrace_graph_open(file, fgd);
	if (ret < 0)
		kfree(fgd);
	return ret;
}

int ftrace_graph_open(struct inode *, struct file *file)
{
	return graph_open(file, ftrace_graph_funcs, &ftrace_graph_count);
}

int ftrace_graph_notrace_open(struct inode *, struct file *file)
{
	return graph_open(file, ftrace_graph_notrace_funcs, &ftrace_graph_notrace_count);
}

struct ftrace_graph_data *graph_data_of(struct file *file)
{
	if (file->f_mode & FMODE_READ)
		return static_cast<struct ftrace_graph_data *>(static_cast<struct seq_file *>(file->private_data)->private_);
	return static_cast<struct ftrace_graph_data *>(file->private_data);
}

int ftrace_graph_release(struct inode *inode, struct file *file)
{
	struct ftrace_graph_data *fgd = graph_data_of(file);
	if (file->f_mode & FMODE_READ)
		seq_release(inode, file);
	kfree(fgd);
	return 0;
}

ssize_t ftrace_graph_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	struct trace_parser parser;
	if (trace_parser_get_init(&parser, FTRACE_BUFF_MAX))
		return -ENOMEM;
	ssize_t read = trace_get_user(&parser, ubuf, cnt, ppos);
	if (read >= 0 && trace_parser_loaded(&parser)) {
		parser.buffer[parser.idx] = 0;
		struct ftrace_graph_data *fgd = graph_data_of(file);
		MutexGuard guard(graph_lock);
		const int ret = ftrace_set_func(fgd->table, fgd->count, fgd->size, parser.buffer);
		if (ret)
			read = ret;
	}
	trace_parser_put(&parser);
	return read;
}

constexpr struct file_operations ftrace_graph_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_open,
	.release = ftrace_graph_release,
};

constexpr struct file_operations ftrace_graph_notrace_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_graph_write,
	.open = ftrace_graph_notrace_open,
	.release = ftrace_graph_release,
};

} // namespace

namespace {

int __init ftrace_init_debugfs(void)
{
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	trace_create_file("available_filter_functions", 0444, d_tracer, nullptr, &ftrace_avail_fops);
	trace_create_file("enabled_functions", 0444, d_tracer, nullptr, &ftrace_enabled_fops);
	trace_create_file("set_ftrace_filter", 0644, d_tracer, &global_ops, &ftrace_filter_fops);
	trace_create_file("set_ftrace_notrace", 0644, d_tracer, &global_ops, &ftrace_notrace_fops);
	trace_create_file("set_ftrace_pid", 0644, d_tracer, nullptr, &ftrace_pid_fops);
	trace_create_file("set_graph_function", 0644, d_tracer, nullptr, &ftrace_graph_fops);
	trace_create_file("set_graph_notrace", 0644, d_tracer, nullptr, &ftrace_graph_notrace_fops);
	return 0;
}
fs_initcall(ftrace_init_debugfs);

} // namespace
