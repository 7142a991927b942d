// The tracing file tree under debugfs ("tracing"): the control files of
// every instance, the top-level files, the options directory, and the
// shared helpers of their handlers (open and release with an instance
// reference, the word parser, the copy-out of a text buffer).
//
// Every file's private pointer is its instance (option files: the option);
// per-CPU files keep their CPU plus one in the inode (0: all CPUs).
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/lockdep.h>
#include <varno/trace_seq.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/irqflags.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include "trace.h"
#include "trace_entries.h"
#include "trace_files.h"

namespace {

// Guards every instance's tracing_cpumask.
DEFINE_MUTEX(tracing_cpumask_update_lock);

struct dentry *d_tracer; // the top-level "tracing" directory

} // namespace

// ---- Shared helpers ---------------------------------------------------------------

extern "C" int tracing_get_cpu(struct inode *inode)
{
	if (inode->i_cdev)
		return static_cast<int>(reinterpret_cast<long>(inode->i_cdev)) - 1;
	return RING_BUFFER_ALL_CPUS;
}

extern "C" int tracing_open_generic(struct inode *inode, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

extern "C" int tracing_open_generic_tr(struct inode *inode, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

extern "C" int tracing_release_generic_tr(struct inode *inode, struct file *)
{
	trace_array_put(static_cast<struct trace_array *>(inode->i_private));
	return 0;
}

extern "C" int tracing_single_release_tr(struct inode *inode, struct file *file)
{
	trace_array_put(static_cast<struct trace_array *>(inode->i_private));
	return single_release(inode, file);
}

extern "C" loff_t tracing_lseek(struct file *file, loff_t offset, int whence)
{
	if (file->f_mode & FMODE_READ)
		return seq_lseek(file, offset, whence);
	file->f_pos = 0;
	return 0;
}

extern "C" ssize_t tracing_write_stub(struct file *, const char __user *, size_t count, loff_t *)
{
	return static_cast<ssize_t>(count);
}

extern "C" int trace_parser_get_init(struct trace_parser *parser, int size)
{
	memset(parser, 0, sizeof(*parser));
	parser->buffer = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	if (!parser->buffer)
		return 1;
	parser->size = size;
	return 0;
}

extern "C" void trace_parser_put(struct trace_parser *parser) { kfree(parser->buffer); }

extern "C" int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!*ppos)
		trace_parser_clear(parser);
	ssize_t read = 0;
	char ch;
	if (get_user(ch, ubuf++))
		return -EFAULT;
	read++;
	cnt--;
	// A word cut by the end of the last write continues; otherwise the
	// white space before it is skipped.
	if (!parser->cont) {
		while (cnt && isspace(ch)) {
			if (get_user(ch, ubuf++))
				return -EFAULT;
			read++;
			cnt--;
		}
		if (isspace(ch)) {
			*ppos += read;
			return static_cast<int>(read);
		}
		parser->idx = 0;
	}
	while (cnt && !isspace(ch)) {
		if (parser->idx < parser->size - 1) {
			parser->buffer[parser->idx++] = ch;
		} else {
			return -EINVAL;
		}
		if (get_user(ch, ubuf++))
			return -EFAULT;
		read++;
		cnt--;
	}
	if (isspace(ch)) {
		parser->buffer[parser->idx] = 0;
		parser->cont = false;
	} else if (parser->idx < parser->size - 1) {
		parser->cont = true;
		parser->buffer[parser->idx++] = ch;
	} else {
		return -EINVAL;
	}
	*ppos += read;
	return static_cast<int>(read);
}

extern "C" ssize_t trace_seq_to_user(struct trace_seq *s, char __user *ubuf, size_t cnt)
{
	if (!cnt)
		return 0;
	if (s->len <= s->readpos)
		return -EBUSY;
	const size_t len = min(static_cast<size_t>(s->len - s->readpos), cnt);
	const unsigned long left = copy_to_user(ubuf, s->buffer + s->readpos, len);
	if (left == len)
		return -EFAULT;
	const size_t copied = len - left;
	s->readpos += static_cast<unsigned>(copied);
	return static_cast<ssize_t>(copied);
}

namespace {

// Reads `text` (a small formatted value) at *ppos.
ssize_t read_text(char __user *ubuf, size_t cnt, loff_t *ppos, const char *text, int len)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, text, static_cast<size_t>(len));
}

// ---- available_tracers ----------------------------------------------------------------

bool trace_ok_for_array(struct tracer *t, struct trace_array *tr)
{
	return (tr->flags & TRACE_ARRAY_FL_GLOBAL) || t->allow_instances;
}

struct tracer *get_tracer_for_array(struct trace_array *tr, struct tracer *t)
{
	while (t && !trace_ok_for_array(t, tr))
		t = t->next;
	return t;
}

void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	auto *t = static_cast<struct tracer *>(v);
	(*pos)++;
	return t ? get_tracer_for_array(tr, t->next) : nullptr;
}

void *t_start(struct seq_file *m, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	mutex_lock(&trace_types_lock);
	struct tracer *t = get_tracer_for_array(tr, trace_types);
	for (loff_t l = 0; t && l < *pos; t = static_cast<struct tracer *>(t_next(m, t, &l)))
		;
	return t;
}

void t_stop(struct seq_file *, void *) { mutex_unlock(&trace_types_lock); }

int t_show(struct seq_file *m, void *v)
{
	auto *t = static_cast<struct tracer *>(v);
	if (!t)
		return 0;
	seq_printf(m, "%s", t->name);
	seq_putc(m, t->next ? ' ' : '\n');
	return 0;
}

constexpr struct seq_operations show_traces_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int show_traces_open(struct inode *inode, struct file *file)
{
	if (tracing_disabled)
		return -ENODEV;
	const int ret = seq_open(file, &show_traces_seq_ops);
	if (ret)
		return ret;
	static_cast<struct seq_file *>(file->private_data)->private_ = inode->i_private;
	return 0;
}

constexpr struct file_operations show_traces_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = show_traces_open,
	.release = seq_release,
};

// ---- current_tracer -------------------------------------------------------------------

constexpr size_t MAX_TRACER_SIZE = 100;

ssize_t tracing_set_trace_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[MAX_TRACER_SIZE + 2];
	int r;
	{
		MutexGuard guard(trace_types_lock);
		r = scnprintf(buf, sizeof(buf), "%s\n", tr->current_trace->name);
	}
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t tracing_set_trace_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[MAX_TRACER_SIZE + 1];
	const size_t ret = min(cnt, MAX_TRACER_SIZE);
	if (copy_from_user(buf, ubuf, ret))
		return -EFAULT;
	buf[ret] = 0;
	// Trailing white space goes; the first character stays.
	for (size_t i = ret; i-- > 1 && isspace(buf[i]);)
		buf[i] = 0;
	const int err = tracing_set_tracer(tr, buf);
	if (err)
		return err;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations set_tracer_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_set_trace_read,
	.write = tracing_set_trace_write,
	.open = tracing_open_generic,
};

// ---- tracing_cpumask ---------------------------------------------------------------------

// 16 groups of 8 hex digits, commas, a newline and the end.
constexpr size_t CPUMASK_TEXT_SIZE = NR_CPUS / 4 + NR_CPUS / 32 + 2;

ssize_t tracing_cpumask_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	char text[CPUMASK_TEXT_SIZE];
	int len;
	{
		MutexGuard guard(tracing_cpumask_update_lock);
		len = cpumask_scnprintf(text, sizeof(text), &tr->tracing_cpumask);
		if (count < static_cast<size_t>(len) + 2)
			return -EINVAL;
		len += scnprintf(text + len, sizeof(text) - len, "\n");
	}
	return read_text(ubuf, count, ppos, text, len);
}

ssize_t tracing_cpumask_write(struct file *filp, const char __user *ubuf, size_t count, loff_t *)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	struct cpumask new_mask;
	const int err = cpumask_parse_user(ubuf, static_cast<int>(count), &new_mask);
	if (err)
		return err;
	MutexGuard guard(tracing_cpumask_update_lock);
	{
		IrqSaveGuard irqs_off;
		arch_spin_lock(&tr->max_lock);
		int cpu;
		for_each_cpu(cpu, &tracing_buffer_mask) {
			if (!tr->trace_buffer.data)
				break;
			const bool was = cpumask_test_cpu(cpu, &tr->tracing_cpumask);
			const bool now = cpumask_test_cpu(cpu, &new_mask);
			if (was && !now) {
				atomic_inc(&per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled);
				ring_buffer_record_disable_cpu(tr->trace_buffer.buffer, cpu);
			}
			if (!was && now) {
				atomic_dec(&per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled);
				ring_buffer_record_enable_cpu(tr->trace_buffer.buffer, cpu);
			}
		}
		arch_spin_unlock(&tr->max_lock);
	}
	cpumask_copy(&tr->tracing_cpumask, &new_mask);
	return static_cast<ssize_t>(count);
}

constexpr struct file_operations tracing_cpumask_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_cpumask_read,
	.write = tracing_cpumask_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// ---- trace_options -----------------------------------------------------------------------

int tracing_trace_options_show(struct seq_file *m, void *)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	MutexGuard guard(trace_types_lock);
	for (int i = 0; i < TRACE_NR_OPTIONS; i++)
		seq_printf(m, (trace_flags & (1UL << i)) ? "%s\n" : "no%s\n", trace_options[i]);
	const struct tracer_flags *flags = tr->current_trace->flags;
	for (int i = 0; flags && flags->opts[i].name; i++) {
		const struct tracer_opt *opt = &flags->opts[i];
		seq_printf(m, (flags->val & opt->bit) ? "%s\n" : "no%s\n", opt->name);
	}
	return 0;
}

// A one-show file of a trace array, holding the array while it is open
// (the release puts it).
int single_open_holding_array(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	if (tracing_disabled)
		return -ENODEV;
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	const int ret = single_open(file, show, inode->i_private);
	if (ret < 0)
		trace_array_put(tr);
	return ret;
}

int tracing_trace_options_open(struct inode *inode, struct file *file)
{
	return single_open_holding_array(inode, file, tracing_trace_options_show);
}

// Writes of one word shorter than `Limit` bytes, applied by `Apply`.
template <size_t Limit, int (*Apply)(struct trace_array *, char *)>
ssize_t single_word_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *m = static_cast<struct seq_file *>(filp->private_data);
	auto *tr = static_cast<struct trace_array *>(m->private_);
	char buf[Limit];
	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	const int ret = Apply(tr, buf);
	if (ret < 0)
		return ret;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations tracing_iter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = single_word_write<64, trace_set_options>,
	.open = tracing_trace_options_open,
	.release = tracing_single_release_tr,
};

// ---- buffer_size_kb, buffer_total_size_kb, free_buffer ---------------------------------

unsigned long cpu_entries(struct trace_array *tr, int cpu)
{
	return per_cpu_ptr(tr->trace_buffer.data, cpu)->entries;
}

ssize_t tracing_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	const int cpu = tracing_get_cpu(inode);
	char buf[64];
	int r;
	{
		MutexGuard guard(trace_types_lock);
		if (cpu == RING_BUFFER_ALL_CPUS) {
			unsigned long size = 0;
			bool same = true;
			bool first = true;
			int c;
			for_each_cpu(c, &tracing_buffer_mask) {
				if (first) {
					size = cpu_entries(tr, c);
					first = false;
				} else if (size != cpu_entries(tr, c)) {
					same = false;
					break;
				}
			}
			if (!same)
				r = scnprintf(buf, sizeof(buf), "X\n");
			else if (!ring_buffer_expanded)
				r = scnprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size >> 10, trace_buf_size >> 10);
			else
				r = scnprintf(buf, sizeof(buf), "%lu\n", size >> 10);
		} else {
			r = scnprintf(buf, sizeof(buf), "%lu\n", cpu_entries(tr, cpu) >> 10);
		}
	}
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t tracing_entries_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	unsigned long val;
	const int err = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (err)
		return err;
	if (!val)
		return -EINVAL;
	// A size whose bytes do not fit a long is too big to allocate; it must
	// not wrap to a small one.
	if (val > ULONG_MAX >> 10)
		return -ENOMEM;
	const int cpu = tracing_get_cpu(inode);
	{
		MutexGuard guard(trace_types_lock);
		if (cpu != RING_BUFFER_ALL_CPUS && !cpumask_test_cpu(cpu, &tracing_buffer_mask))
			return -EINVAL;
		if (__tracing_resize_ring_buffer(tr, val << 10, cpu) < 0)
			return -ENOMEM;
	}
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations tracing_entries_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_entries_read,
	.write = tracing_entries_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

ssize_t tracing_total_entries_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	unsigned long size = 0;
	unsigned long expanded_size = 0;
	{
		MutexGuard guard(trace_types_lock);
		int cpu;
		for_each_cpu(cpu, &tracing_buffer_mask) {
			size += cpu_entries(tr, cpu) >> 10;
			if (!ring_buffer_expanded)
				expanded_size += trace_buf_size >> 10;
		}
	}
	char buf[64];
	const int r = ring_buffer_expanded
			      ? scnprintf(buf, sizeof(buf), "%lu\n", size)
			      : scnprintf(buf, sizeof(buf), "%lu (expanded: %lu)\n", size, expanded_size);
	return read_text(ubuf, cnt, ppos, buf, r);
}

constexpr struct file_operations tracing_total_entries_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_total_entries_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

int tracing_free_buffer_release(struct inode *inode, struct file *)
{
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	if (trace_flags & TRACE_ITER_STOP_ON_FREE)
		tracer_tracing_off(tr);
	{
		MutexGuard guard(trace_types_lock);
		__tracing_resize_ring_buffer(tr, 0, RING_BUFFER_ALL_CPUS);
	}
	trace_array_put(tr);
	return 0;
}

constexpr struct file_operations tracing_free_buffer_fops = {
	.write = tracing_write_stub,
	.open = tracing_open_generic_tr,
	.release = tracing_free_buffer_release,
};

// ---- trace_marker ---------------------------------------------------------------------------

// Longest marker text; longer writes are cut to it.
constexpr size_t TRACE_BUF_SIZE = 1024;

} // namespace

extern "C" ssize_t tracing_mark_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *fpos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	if (tracing_disabled || !(trace_flags & TRACE_ITER_MARKERS))
		return -EINVAL;
	cnt = min(cnt, TRACE_BUF_SIZE);
	// The text is taken before the reservation, which may not fault.
	auto *text = static_cast<char *>(kmalloc(cnt + 2, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, ubuf, cnt)) {
		kfree(text);
		return -EFAULT;
	}
	unsigned long irq_flags;
	local_save_flags(irq_flags);
	const size_t size = sizeof(struct print_entry) + cnt + 2;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, irq_flags, preempt_count());
	if (!event) {
		kfree(text);
		return -EBADF;
	}
	auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
	entry->ip = reinterpret_cast<unsigned long>(&tracing_mark_write);
	memcpy(entry->buf, text, cnt);
	kfree(text);
	if (cnt && entry->buf[cnt - 1] == '\n') {
		entry->buf[cnt] = '\0';
	} else {
		entry->buf[cnt] = '\n';
		entry->buf[cnt + 1] = '\0';
	}
	__buffer_unlock_commit(buffer, event);
	*fpos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

namespace {

constexpr struct file_operations tracing_mark_fops = {
	.llseek = generic_file_llseek,
	.write = tracing_mark_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// ---- trace_clock -----------------------------------------------------------------------------

int tracing_clock_show(struct seq_file *m, void *)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	for (int i = 0; i < TRACE_NR_CLOCKS; i++)
		seq_printf(m, "%s%s%s%s", i ? " " : "", i == tr->clock_id ? "[" : "", trace_clocks[i].name,
			   i == tr->clock_id ? "]" : "");
	seq_putc(m, '\n');
	return 0;
}

int tracing_clock_open(struct inode *inode, struct file *file)
{
	return single_open_holding_array(inode, file, tracing_clock_show);
}

int apply_clock(struct trace_array *tr, char *buf) { return tracing_set_clock(tr, strim(buf)); }

constexpr struct file_operations trace_clock_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = single_word_write<64, apply_clock>,
	.open = tracing_clock_open,
	.release = tracing_single_release_tr,
};

// ---- tracing_on -----------------------------------------------------------------------------

ssize_t rb_simple_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	char buf[64];
	const int r = scnprintf(buf, sizeof(buf), "%d\n", tracer_tracing_is_on(tr));
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t rb_simple_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *tr = static_cast<struct trace_array *>(filp->private_data);
	unsigned long val;
	const int err = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (err)
		return err;
	if (tr->trace_buffer.buffer) {
		MutexGuard guard(trace_types_lock);
		if (val) {
			tracer_tracing_on(tr);
			if (tr->current_trace->start)
				tr->current_trace->start(tr);
		} else {
			tracer_tracing_off(tr);
			if (tr->current_trace->stop)
				tr->current_trace->stop(tr);
		}
	}
	(*ppos)++;
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations rb_simple_fops = {
	.llseek = default_llseek,
	.read = rb_simple_read,
	.write = rb_simple_write,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// ---- tracing_max_latency, tracing_thresh --------------------------------------------------

ssize_t tracing_max_lat_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *ptr = static_cast<unsigned long *>(filp->private_data);
	char buf[64];
	const int r = scnprintf(buf, sizeof(buf), "%ld\n",
				*ptr == static_cast<unsigned long>(-1) ? -1L : static_cast<long>(*ptr / 1000));
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t tracing_max_lat_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *)
{
	auto *ptr = static_cast<unsigned long *>(filp->private_data);
	unsigned long val;
	const int err = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (err)
		return err;
	*ptr = val * 1000;
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations tracing_max_lat_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_max_lat_read,
	.write = tracing_max_lat_write,
	.open = tracing_open_generic,
};

// An instance's tracing_max_latency holds the instance while open, so
// that the instance is not removed under it.
struct trace_array *max_latency_owner(struct inode *inode)
{
	return container_of(static_cast<unsigned long *>(inode->i_private), struct trace_array, max_latency);
}

int tracing_max_lat_open_tr(struct inode *inode, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	if (trace_array_get(max_latency_owner(inode)) < 0)
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

int tracing_max_lat_release_tr(struct inode *inode, struct file *)
{
	trace_array_put(max_latency_owner(inode));
	return 0;
}

constexpr struct file_operations tracing_max_lat_tr_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_max_lat_read,
	.write = tracing_max_lat_write,
	.open = tracing_max_lat_open_tr,
	.release = tracing_max_lat_release_tr,
};

// ---- per_cpu/cpuN/stats ----------------------------------------------------------------------

ssize_t tracing_stats_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(filp);
	auto *tr = static_cast<struct trace_array *>(inode->i_private);
	struct ring_buffer *buf = tr->trace_buffer.buffer;
	const int cpu = tracing_get_cpu(inode);
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	trace_seq_printf(s, "entries: %ld\n", static_cast<long>(ring_buffer_entries_cpu(buf, cpu)));
	trace_seq_printf(s, "overrun: %ld\n", static_cast<long>(ring_buffer_overrun_cpu(buf, cpu)));
	trace_seq_printf(s, "commit overrun: %ld\n", static_cast<long>(ring_buffer_commit_overrun_cpu(buf, cpu)));
	trace_seq_printf(s, "bytes: %ld\n", static_cast<long>(ring_buffer_bytes_cpu(buf, cpu)));
	const u64 oldest = ring_buffer_oldest_event_ts(buf, cpu);
	const u64 now = ring_buffer_time_stamp(buf, cpu);
	if (trace_clocks[tr->clock_id].in_ns) {
		auto print_ts = [s](const char *what, u64 t) {
			const unsigned long long usec = ns2usecs(t);
			trace_seq_printf(s, "%s ts: %5llu.%06lu\n", what, usec / 1000000,
					 static_cast<unsigned long>(usec % 1000000));
		};
		print_ts("oldest event", oldest);
		print_ts("now", now);
	} else {
		trace_seq_printf(s, "oldest event ts: %llu\n", static_cast<unsigned long long>(oldest));
		trace_seq_printf(s, "now ts: %llu\n", static_cast<unsigned long long>(now));
	}
	trace_seq_printf(s, "dropped events: %ld\n", static_cast<long>(ring_buffer_dropped_events_cpu(buf, cpu)));
	trace_seq_printf(s, "read events: %ld\n", static_cast<long>(ring_buffer_read_events_cpu(buf, cpu)));
	const ssize_t ret = simple_read_from_buffer(ubuf, count, ppos, s->buffer, s->len);
	kfree(s);
	return ret;
}

constexpr struct file_operations tracing_stats_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_stats_read,
	.open = tracing_open_generic_tr,
	.release = tracing_release_generic_tr,
};

// ---- README -------------------------------------------------------------------------------------

constexpr char readme_msg[] =
	"tracing mini-HOWTO:\n\n"
	"# echo 0 > tracing_on : quick way to disable tracing\n"
	"# echo 1 > tracing_on : quick way to re-enable tracing\n\n"
	" Important files:\n"
	"  trace\t\t\t- The static contents of the buffer\n"
	"\t\t\t  To clear the buffer write into this file: echo > trace\n"
	"  trace_pipe\t\t- A consuming read to see the contents of the buffer\n"
	"  current_tracer\t- function and latency tracers\n"
	"  available_tracers\t- list of configured tracers for current_tracer\n"
	"  buffer_size_kb\t- view and modify size of per cpu buffer\n"
	"  buffer_total_size_kb  - view total size of all cpu buffers\n\n"
	"  trace_clock\t\t-change the clock used to order events\n"
	"       local:   Per cpu clock but may not be synced across CPUs\n"
	"      global:   Synced across CPUs but slows tracing down.\n"
	"     counter:   Not a clock, but just an increment\n"
	"      uptime:   Jiffy counter from time of boot\n"
	"        perf:   Same clock that perf events use\n"
	"     x86-tsc:   TSC cycle counter\n"
	"\n  trace_marker\t\t- Writes into this file writes into the kernel buffer\n"
	"  tracing_cpumask\t- Limit which CPUs to trace\n"
	"  instances\t\t- Make sub-buffers with: mkdir instances/foo\n"
	"\t\t\t  Remove sub-buffer with rmdir\n"
	"  trace_options\t\t- Set format or modify how tracing happens\n"
	"\t\t\t  Disable an option by adding a suffix 'no' to the option name\n"
	"  saved_cmdlines_size\t- echo command number in here to store comm-pid list\n"
	"\n  available_filter_functions - list of functions that can be filtered on\n"
	"  set_ftrace_filter\t- echo function name in here to only trace these functions\n"
	"            accepts: func_full_name, *func_end, func_begin*, *func_middle*\n"
	"            modules: Can select a group via module\n"
	"             Format: :mod:<module-name>\n"
	"           triggers: a command to perform when function is hit\n"
	"             Format: <function>:<trigger>[:count]\n"
	"            trigger: traceon, traceoff, enable_event:<system>:<event>,\n"
	"                     disable_event:<system>:<event>, stacktrace, snapshot,\n"
	"                     dump, cpudump\n"
	"  set_ftrace_notrace\t- echo function name in here to never trace.\n"
	"  set_ftrace_pid\t- Write pid(s) to only function trace those pids (function)\n"
	"  set_graph_function\t- Trace the nested calls of a function (function_graph)\n"
	"  max_graph_depth\t- Trace a limited depth of nested calls (0 is unlimited)\n"
	"\n  snapshot\t\t- Like 'trace' but shows the content of the static snapshot buffer\n"
	"\t\t\t  echo 0 frees, echo 1 allocates and takes a snapshot, echo 2 clears it\n"
	"  stack_trace\t\t- Shows the max stack trace when active\n"
	"  stack_max_size\t- Shows current max stack size that was traced\n"
	"  stack_trace_filter\t- Like set_ftrace_filter but limits what stack_trace traces\n"
	"\n  events/\t\t- Directory containing all trace event subsystems:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of all events\n"
	"  events/<system>/\t- Directory containing all trace events for <system>:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of all <system> events\n"
	"      filter\t\t- If set, only events passing filter are traced\n"
	"  events/<system>/<event>/\t- Directory containing control files for <event>:\n"
	"      enable\t\t- Write 0/1 to enable/disable tracing of <event>\n"
	"      filter\t\t- If set, only events passing filter are traced\n"
	"      trigger\t\t- If set, a command to perform when event is hit\n"
	"\t    Format: <trigger>[:count][if <filter>]\n"
	"\t   trigger: traceon, traceoff, enable_event:<system>:<event>,\n"
	"\t            disable_event:<system>:<event>, stacktrace, snapshot\n"
	"\t   example: echo traceoff > events/block/block_unplug/trigger\n"
	"\t            echo traceoff:3 > events/block/block_unplug/trigger\n"
	"\t            echo 'enable_event:kmem:kmalloc:3 if nr_rq > 1' > \\\n"
	"\t                  events/block/block_unplug/trigger\n"
	"\t   The first disables tracing every time block_unplug is hit.\n"
	"\t   The second disables tracing the first 3 times block_unplug is hit.\n"
	"\t   The third enables the kmalloc event the first 3 times block_unplug\n"
	"\t     is hit and has value of greater than 1 for the 'nr_rq' event field.\n"
	"\t   To remove a trigger, echo it prefixed with '!' to the trigger file.\n";

ssize_t tracing_readme_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return simple_read_from_buffer(ubuf, cnt, ppos, readme_msg, sizeof(readme_msg) - 1);
}

constexpr struct file_operations tracing_readme_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_readme_read,
	.open = tracing_open_generic,
};

// ---- saved_cmdlines, saved_cmdlines_size ------------------------------------------------

void *saved_cmdlines_next_op(struct seq_file *, void *v, loff_t *pos)
{
	(*pos)++;
	return saved_cmdlines_next(static_cast<unsigned *>(v));
}

void *saved_cmdlines_start(struct seq_file *, loff_t *pos)
{
	trace_cmdline_lock_acquire();
	unsigned *v = saved_cmdlines_next(nullptr);
	for (loff_t l = 0; v && l < *pos; l++)
		v = saved_cmdlines_next(v);
	return v;
}

void saved_cmdlines_stop(struct seq_file *, void *) { trace_cmdline_lock_release(); }

int saved_cmdlines_show(struct seq_file *m, void *v)
{
	char buf[TASK_COMM_LEN];
	const int pid = static_cast<int>(*static_cast<unsigned *>(v));
	__trace_find_cmdline(pid, buf);
	seq_printf(m, "%d %s\n", pid, buf);
	return 0;
}

constexpr struct seq_operations tracing_saved_cmdlines_seq_ops = {
	.start = saved_cmdlines_start,
	.stop = saved_cmdlines_stop,
	.next = saved_cmdlines_next_op,
	.show = saved_cmdlines_show,
};

int tracing_saved_cmdlines_open(struct inode *, struct file *filp)
{
	if (tracing_disabled)
		return -ENODEV;
	return seq_open(filp, &tracing_saved_cmdlines_seq_ops);
}

constexpr struct file_operations tracing_saved_cmdlines_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tracing_saved_cmdlines_open,
	.release = seq_release,
};

ssize_t tracing_saved_cmdlines_size_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	const int r = scnprintf(buf, sizeof(buf), "%u\n", tracing_saved_cmdlines_size());
	return read_text(ubuf, cnt, ppos, buf, r);
}

ssize_t tracing_saved_cmdlines_size_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	const int err = kstrtoul_from_user(ubuf, cnt, 10, &val);
	if (err)
		return err;
	if (!val || val > 32768)
		return -EINVAL;
	const int ret = tracing_resize_saved_cmdlines(static_cast<unsigned>(val));
	if (ret < 0)
		return ret;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations tracing_saved_cmdlines_size_fops = {
	.read = tracing_saved_cmdlines_size_read,
	.write = tracing_saved_cmdlines_size_write,
	.open = tracing_open_generic,
};

// ---- dyn_ftrace_total_info ----------------------------------------------------------

// Guards ftrace_dyn_info_buffer, shared by all readers.
DEFINE_MUTEX(dyn_info_mutex);
char ftrace_dyn_info_buffer[1024];

ssize_t tracing_read_dyn_info(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	MutexGuard guard(dyn_info_mutex);
	char *buf = ftrace_dyn_info_buffer;
	constexpr int size = sizeof(ftrace_dyn_info_buffer);
	int r = scnprintf(buf, size, "%ld ", static_cast<long>(ftrace_update_tot_cnt));
	r += ftrace_arch_read_dyn_info(buf + r, (size - 1) - r);
	buf[r++] = '\n';
	return read_text(ubuf, cnt, ppos, buf, r);
}

constexpr struct file_operations tracing_dyn_info_fops = {
	.llseek = generic_file_llseek,
	.read = tracing_read_dyn_info,
	.open = tracing_open_generic,
};

// ---- The options directory ------------------------------------------------------------------

ssize_t trace_options_core_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	const long index = reinterpret_cast<long>(filp->private_data);
	const char *buf = (trace_flags & (1UL << index)) ? "1\n" : "0\n";
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

// An option file's write: "0" or "1" in decimal; its parse error, or
// -EINVAL for another number.
int option_value_from_user(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	const int err = kstrtoul_from_user(ubuf, cnt, 10, val);
	if (err)
		return err;
	return *val > 1 ? -EINVAL : 0;
}

ssize_t trace_options_core_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	const long index = reinterpret_cast<long>(filp->private_data);
	unsigned long val;
	if (const int err = option_value_from_user(ubuf, cnt, &val))
		return err;
	int ret;
	{
		MutexGuard guard(trace_types_lock);
		ret = set_tracer_flag(&global_trace, 1U << index, static_cast<int>(val));
	}
	if (ret < 0)
		return ret;
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations trace_options_core_fops = {
	.llseek = generic_file_llseek,
	.read = trace_options_core_read,
	.write = trace_options_core_write,
	.open = tracing_open_generic,
};

ssize_t trace_options_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
	const char *buf = (topt->flags->val & topt->opt->bit) ? "1\n" : "0\n";
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t trace_options_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *topt = static_cast<struct trace_option_dentry *>(filp->private_data);
	unsigned long val;
	if (const int err = option_value_from_user(ubuf, cnt, &val))
		return err;
	if (!!(topt->flags->val & topt->opt->bit) != !!val) {
		MutexGuard guard(trace_types_lock);
		const int ret = __set_tracer_option(topt->tr, topt->flags, topt->opt, !val);
		if (ret)
			return ret;
	}
	*ppos += static_cast<loff_t>(cnt);
	return static_cast<ssize_t>(cnt);
}

constexpr struct file_operations trace_options_fops = {
	.llseek = generic_file_llseek,
	.read = trace_options_read,
	.write = trace_options_write,
	.open = tracing_open_generic,
};

// The option files of the top level's current tracer, ended by an entry
// without file; under trace_types_lock.
struct trace_option_dentry *topts;

} // namespace

// ---- Creating the tree -----------------------------------------------------------------------

extern "C" struct dentry *tracing_init_dentry_tr(struct trace_array *tr)
{
	if (tr->dir)
		return tr->dir;
	if (!debugfs_initialized())
		return nullptr;
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
		tr->dir = debugfs_create_dir("tracing", nullptr);
	static bool warned;
	if (!tr->dir && !warned) {
		warned = true;
		pr_warning("Could not create debugfs directory 'tracing'\n");
	}
	return tr->dir;
}

extern "C" struct dentry *tracing_init_dentry(void) { return tracing_init_dentry_tr(&global_trace); }

extern "C" struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
					    const struct file_operations *fops)
{
	struct dentry *ret = debugfs_create_file(name, mode, parent, data, fops);
	if (!ret)
		pr_warning("Could not create debugfs '%s' entry\n", name);
	return ret;
}

extern "C" struct dentry *trace_create_cpu_file(const char *name, umode_t mode, struct dentry *parent,
						void *data, long cpu, const struct file_operations *fops)
{
	struct dentry *ret = trace_create_file(name, mode, parent, data, fops);
	if (ret)
		ret->d_inode->i_cdev = reinterpret_cast<struct cdev *>(cpu + 1);
	return ret;
}

namespace {

struct dentry *trace_options_init_dentry(struct trace_array *tr)
{
	if (tr->options)
		return tr->options;
	struct dentry *d = tracing_init_dentry_tr(tr);
	if (!d)
		return nullptr;
	tr->options = debugfs_create_dir("options", d);
	if (!tr->options)
		pr_warning("Could not create debugfs directory 'options'\n");
	return tr->options;
}

void destroy_trace_option_files(struct trace_option_dentry *t)
{
	if (!t)
		return;
	for (int cnt = 0; t[cnt].opt; cnt++)
		debugfs_remove(t[cnt].entry);
	kfree(t);
}

struct trace_option_dentry *create_trace_option_files(struct trace_array *tr, struct tracer *tracer)
{
	struct tracer_flags *flags = tracer->flags;
	if (!flags || !flags->opts)
		return nullptr;
	struct dentry *t_options = trace_options_init_dentry(tr);
	if (!t_options)
		return nullptr;
	int cnt = 0;
	while (flags->opts[cnt].name)
		cnt++;
	auto *files = static_cast<struct trace_option_dentry *>(
		kcalloc(cnt + 1, sizeof(struct trace_option_dentry), GFP_KERNEL));
	if (!files)
		return nullptr;
	for (int i = 0; i < cnt; i++) {
		files[i].flags = flags;
		files[i].opt = &flags->opts[i];
		files[i].tr = tr;
		files[i].entry =
			trace_create_file(flags->opts[i].name, 0644, t_options, &files[i], &trace_options_fops);
	}
	return files;
}

void create_trace_options_dir(struct trace_array *tr)
{
	struct dentry *t_options = trace_options_init_dentry(tr);
	if (!t_options)
		return;
	for (long i = 0; i < TRACE_NR_OPTIONS; i++)
		trace_create_file(trace_options[i], 0644, t_options, reinterpret_cast<void *>(i),
				  &trace_options_core_fops);
}

void tracing_init_debugfs_percpu(struct trace_array *tr, long cpu)
{
	struct dentry *d_percpu = tr->percpu_dir;
	if (!d_percpu) {
		d_percpu = tr->percpu_dir = debugfs_create_dir("per_cpu", tr->dir);
		if (!d_percpu) {
			pr_warning("Could not create debugfs 'per_cpu' entry\n");
			return;
		}
	}
	char cpu_dir[30];
	snprintf(cpu_dir, sizeof(cpu_dir), "cpu%ld", cpu);
	struct dentry *d_cpu = debugfs_create_dir(cpu_dir, d_percpu);
	if (!d_cpu) {
		pr_warning("Could not create debugfs '%s' entry\n", cpu_dir);
		return;
	}
	trace_create_cpu_file("trace_pipe", 0444, d_cpu, tr, cpu, &tracing_pipe_fops);
	trace_create_cpu_file("trace", 0644, d_cpu, tr, cpu, &tracing_fops);
	trace_create_cpu_file("trace_pipe_raw", 0444, d_cpu, tr, cpu, &tracing_buffers_fops);
	trace_create_cpu_file("stats", 0444, d_cpu, tr, cpu, &tracing_stats_fops);
	trace_create_cpu_file("buffer_size_kb", 0444, d_cpu, tr, cpu, &tracing_entries_fops);
	trace_create_cpu_file("snapshot", 0644, d_cpu, tr, cpu, &snapshot_fops);
	trace_create_cpu_file("snapshot_raw", 0444, d_cpu, tr, cpu, &snapshot_raw_fops);
}

} // namespace

extern "C" void update_tracer_options(struct trace_array *tr, struct tracer *t)
{
	lockdep_assert_held(&trace_types_lock);
	if (!tr->dir)
		return;
	destroy_trace_option_files(topts);
	topts = create_trace_option_files(tr, t);
}

extern "C" void init_tracer_debugfs(struct trace_array *tr, struct dentry *d_tracer)
{
	trace_create_file("available_tracers", 0444, d_tracer, tr, &show_traces_fops);
	trace_create_file("current_tracer", 0644, d_tracer, tr, &set_tracer_fops);
	trace_create_file("tracing_cpumask", 0644, d_tracer, tr, &tracing_cpumask_fops);
	trace_create_file("trace_options", 0644, d_tracer, tr, &tracing_iter_fops);
	trace_create_file("trace", 0644, d_tracer, tr, &tracing_fops);
	trace_create_file("trace_pipe", 0444, d_tracer, tr, &tracing_pipe_fops);
	trace_create_file("buffer_size_kb", 0644, d_tracer, tr, &tracing_entries_fops);
	trace_create_file("buffer_total_size_kb", 0444, d_tracer, tr, &tracing_total_entries_fops);
	trace_create_file("free_buffer", 0200, d_tracer, tr, &tracing_free_buffer_fops);
	trace_create_file("trace_marker", 0220, d_tracer, tr, &tracing_mark_fops);
	trace_create_file("trace_clock", 0644, d_tracer, tr, &trace_clock_fops);
	trace_create_file("tracing_on", 0644, d_tracer, tr, &rb_simple_fops);
	trace_create_file("tracing_max_latency", 0644, d_tracer, &tr->max_latency, &tracing_max_lat_tr_fops);
	if (ftrace_create_function_files(tr, d_tracer))
		WARN(1, "Could not allocate function filter files");
	trace_create_file("snapshot", 0644, d_tracer, tr, &snapshot_fops);
	int cpu;
	for_each_cpu(cpu, &tracing_buffer_mask)
		tracing_init_debugfs_percpu(tr, cpu);
}

static int __init tracer_init_debugfs(void)
{
	trace_access_lock_init();
	d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	init_tracer_debugfs(&global_trace, d_tracer);
	trace_create_file("tracing_thresh", 0644, d_tracer, &tracing_thresh, &tracing_max_lat_fops);
	trace_create_file("README", 0444, d_tracer, nullptr, &tracing_readme_fops);
	trace_create_file("saved_cmdlines", 0444, d_tracer, nullptr, &tracing_saved_cmdlines_fops);
	trace_create_file("saved_cmdlines_size", 0644, d_tracer, nullptr, &tracing_saved_cmdlines_size_fops);
	trace_create_file("dyn_ftrace_total_info", 0444, d_tracer, &ftrace_update_tot_cnt, &tracing_dyn_info_fops);
	create_trace_options_dir(&global_trace);
	create_trace_instances(d_tracer);
	{
		MutexGuard guard(trace_types_lock);
		update_tracer_options(&global_trace, global_trace.current_trace);
	}
	return 0;
}
fs_initcall(tracer_init_debugfs);
