// Free-form text in the trace from kernel code: constant strings, text
// formatted at once into a per-CPU scratch buffer of the current context
// level, and binary records that keep the format's address and the packed
// arguments. The print formats of modules are kept for good so that
// binary records stay readable, and `printk_formats` lists every format
// address with its text.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/irqflags.h>
#include "trace.h"
#include "trace_entries.h"
#include "trace_files.h"

// The compiled-in binary-print formats and trace-point strings.
extern "C" const char *__start___trace_bprintk_fmt[];
extern "C" const char *__stop___trace_bprintk_fmt[];
extern "C" const char *__start___tracepoint_str[];
extern "C" const char *__stop___tracepoint_str[];

namespace {

// One scratch buffer: the longest text a print record takes, with its end.
constexpr int TRACE_BUF_SIZE = 1024;
// The most 32-bit argument words a binary print record takes.
constexpr int TRACE_BPRINT_MAX_WORDS = 256;
// Frames left out of the writers' stack records, so that each record
// starts in the function that called the writer. Every frame counted
// must stand (never in line, never left by a tail call; barrier() after
// a call keeps it from being the last thing a function does):
// - the stack walk's three (save_stack_trace, __ftrace_trace_stack,
//   ftrace_trace_stack), then __trace_puts or __trace_bputs;
constexpr int PUTS_STACK_SKIP = 4;
// - the walk's three, the print body (__trace_array_vprintk or
//   __trace_vbprintk), the print writer (trace_vprintk or trace_vbprintk),
//   then the front end (__trace_printk, __ftrace_vprintk, __trace_bprintk
//   or __ftrace_vbprintk), which calls the writer itself.
constexpr int PRINT_STACK_SKIP = 6;

struct alignas(8) trace_buffer_struct {
	char buffer[TRACE_BUF_SIZE];
};
static_assert(sizeof(struct trace_buffer_struct) == TRACE_BUF_SIZE);

// One per context level, so that an interrupt never formats into the text
// of the code it interrupted.
struct trace_buffer_struct *trace_percpu_buffer;
struct trace_buffer_struct *trace_percpu_sirq_buffer;
struct trace_buffer_struct *trace_percpu_irq_buffer;
struct trace_buffer_struct *trace_percpu_nmi_buffer;
int buffers_allocated;

// This CPU's buffer for the current context, or none before set-up.
char *get_trace_buf(void)
{
	struct trace_buffer_struct *percpu_buffer;
	if (in_nmi())
		percpu_buffer = READ_ONCE(trace_percpu_nmi_buffer);
	else if (in_irq())
		percpu_buffer = READ_ONCE(trace_percpu_irq_buffer);
	else if (in_softirq())
		percpu_buffer = READ_ONCE(trace_percpu_sirq_buffer);
	else
		percpu_buffer = READ_ONCE(trace_percpu_buffer);
	if (!percpu_buffer)
		return nullptr;
	return this_cpu_ptr(percpu_buffer)->buffer;
}

// The preemption count a record shows: that of its writer's caller.
class PrintRecordSection {
public:
	[[nodiscard]] PrintRecordSection() : pc_(pause_graph()) { preempt_disable(); }
	~PrintRecordSection()
	{
		preempt_enable();
		atomic_dec(&current->tracing_graph_pause);
	}
	PrintRecordSection(const PrintRecordSection &) = delete;
	PrintRecordSection &operator=(const PrintRecordSection &) = delete;
	int pc() const { return pc_; }

private:
	// The function graph leaves this task's calls alone while it writes
	// (the writing would trace itself); the preemption count after that.
	static int pause_graph()
	{
		atomic_inc(&current->tracing_graph_pause);
		return preempt_count();
	}

	int pc_;
};

bool printing_refused(void) { return tracing_disabled || tracing_selftest_running; }

// Runs `write` on this context's scratch buffer with the record section
// open, passing the preemption count its record shows: what `write`
// answers, or 0 when printing is refused or the buffers are not set up.
// This, write_record and the writers' lambdas are always in line: the
// stack record's skip counts the frames from each exported writer, so no
// frame of a helper may stand between (they are in line in the print
// bodies, whose frames PRINT_STACK_SKIP counts).
template <typename Write>
__always_inline int with_trace_buf(Write write)
{
	if (printing_refused())
		return 0;
	PrintRecordSection section;
	char *tbuffer = get_trace_buf();
	if (!tbuffer)
		return 0;
	return write(tbuffer, section.pc());
}

// Writes one record of `type` and `size` bytes into `buffer` with the
// current interrupt flags: its address, then the rest by `fill`. Unless
// the event's filter (when there is one) discards it, the record is
// committed and followed by a stack record that leaves out `skip` frames.
// False when the buffer had no room.
template <typename Entry, typename Fill>
__always_inline bool write_record(struct ring_buffer *buffer, int type, unsigned long size, int pc, int skip,
		  struct ftrace_event_call *filter, unsigned long ip, Fill fill)
{
	unsigned long flags;
	local_save_flags(flags);
	struct ring_buffer_event *event = trace_buffer_lock_reserve(buffer, type, size, flags, pc);
	if (!event)
		return false;
	auto *entry = static_cast<Entry *>(ring_buffer_event_data(event));
	entry->ip = ip;
	fill(entry);
	if (filter && call_filter_check_discard(filter, entry, buffer, event))
		return true;
	__buffer_unlock_commit(buffer, event);
	ftrace_trace_stack(buffer, flags, skip, pc);
	return true;
}

// Writes the text of fmt into a print record of `buffer`: the full text's
// length; a text longer than the scratch buffer records nothing. A frame
// of its own (PRINT_STACK_SKIP counts it).
noinline int __trace_array_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt, va_list args)
{
	return with_trace_buf([&](char *tbuffer, int pc) __attribute__((always_inline)) {
		int len = vsnprintf(tbuffer, TRACE_BUF_SIZE, fmt, args);
		if (len > TRACE_BUF_SIZE)
			return len;
		// Exactly the buffer's length: the text is cut to fit its end.
		if (len == TRACE_BUF_SIZE)
			len = TRACE_BUF_SIZE - 1;
		const unsigned long size = sizeof(struct print_entry) + static_cast<unsigned long>(len) + 1;
		write_record<struct print_entry>(buffer, TRACE_PRINT, size, pc, PRINT_STACK_SKIP, &event_print, ip,
						 [&](struct print_entry *entry) {
							 memcpy(entry->buf, tbuffer, static_cast<size_t>(len));
							 entry->buf[len] = '\0';
						 });
		return len;
	});
}

// A text writer's whole work, in line in each writer (trace_vprintk,
// trace_array_vprintk, trace_array_buf_vprintk), whose own frame then
// stands above the body's: PRINT_STACK_SKIP counts both.
__always_inline int write_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt, va_list args)
{
	const int ret = __trace_array_vprintk(buffer, ip, fmt, args);
	barrier(); // the writer's frame stands
	return ret;
}

} // namespace

extern "C" void trace_printk_init_buffers(void)
{
	if (buffers_allocated)
		return;
	struct trace_buffer_struct *bufs[4] = {};
	for (auto &b : bufs) {
		b = alloc_percpu(struct trace_buffer_struct);
		if (!b) {
			for (auto *f : bufs)
				if (f)
					free_percpu(f);
			WARN(1, "Could not allocate percpu trace_printk buffer");
			return;
		}
	}
	WRITE_ONCE(trace_percpu_buffer, bufs[0]);
	WRITE_ONCE(trace_percpu_sirq_buffer, bufs[1]);
	WRITE_ONCE(trace_percpu_irq_buffer, bufs[2]);
	WRITE_ONCE(trace_percpu_nmi_buffer, bufs[3]);

	pr_warning("\n**********************************************************\n");
	pr_warning("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warning("**                                                      **\n");
	pr_warning("** trace_printk() being used. Allocating extra memory.  **\n");
	pr_warning("**                                                      **\n");
	pr_warning("** This means that this is a DEBUG kernel and it is     **\n");
	pr_warning("** unsafe for produciton use.                           **\n");
	pr_warning("**                                                      **\n");
	pr_warning("** If you see this message and you are not debugging    **\n");
	pr_warning("** the kernel, report this immediately to your vendor!  **\n");
	pr_warning("**                                                      **\n");
	pr_warning("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warning("**********************************************************\n");

	tracing_update_buffers();
	buffers_allocated = 1;
	// A module's formats come after start-up: its names are wanted now.
	if (global_trace.trace_buffer.buffer)
		tracing_start_cmdline_record();
}

extern "C" void trace_printk_start_comm(void)
{
	if (!buffers_allocated)
		return;
	tracing_start_cmdline_record();
}

extern "C" void trace_printk_control(bool enabled)
{
	if (!buffers_allocated)
		return;
	if (enabled)
		tracing_start_cmdline_record();
	else
		tracing_stop_cmdline_record();
}

namespace {

// Writes a binary print record into the top-level buffer: the number of
// argument words. The body of trace_vbprintk, a frame of its own as the
// text writer's body is, so that both kinds of print stand the same frames
// above their stack walk (PRINT_STACK_SKIP counts it).
noinline int __trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	return with_trace_buf([&](char *tbuffer, int pc) __attribute__((always_inline)) {
		auto *words = reinterpret_cast<u32 *>(tbuffer);
		const int len = vbin_printf(words, TRACE_BPRINT_MAX_WORDS, fmt, args);
		if (len > TRACE_BPRINT_MAX_WORDS || len < 0)
			return len;
		const unsigned long size = sizeof(struct bprint_entry) + sizeof(u32) * static_cast<unsigned long>(len);
		write_record<struct bprint_entry>(global_trace.trace_buffer.buffer, TRACE_BPRINT, size, pc,
						  PRINT_STACK_SKIP, &event_bprint, ip,
						  [&](struct bprint_entry *entry) {
							  entry->fmt = fmt;
							  memcpy(entry->buf, words, sizeof(u32) * static_cast<size_t>(len));
						  });
		return len;
	});
}

} // namespace

extern "C" noinline int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
	const int ret = __trace_vbprintk(ip, fmt, args);
	barrier(); // this frame stands: see PRINT_STACK_SKIP
	return ret;
}
EXPORT_SYMBOL_GPL(trace_vbprintk);

// A writer as trace_vprintk is: its frame stands above the body, so that
// trace_array_printk's records start in its caller too.
extern "C" noinline int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt,
					    va_list args)
{
	return write_vprintk(tr->trace_buffer.buffer, ip, fmt, args);
}

namespace {

// trace_array_printk_buf's writer: the frame PRINT_STACK_SKIP counts
// between the body and the front end, as trace_array_vprintk is for
// trace_array_printk.
noinline int trace_array_buf_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt, va_list args)
{
	return write_vprintk(buffer, ip, fmt, args);
}

} // namespace

extern "C" int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	const int ret = trace_array_vprintk(tr, ip, fmt, ap);
	va_end(ap);
	return ret;
}

extern "C" int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
{
	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	const int ret = trace_array_buf_vprintk(buffer, ip, fmt, ap);
	va_end(ap);
	return ret;
}

// trace_array_vprintk on the top-level instance, calling the body itself
// so that it is one frame above it, as trace_vbprintk is.
extern "C" noinline int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	return write_vprintk(global_trace.trace_buffer.buffer, ip, fmt, args);
}
EXPORT_SYMBOL_GPL(trace_vprintk);

// ---- Front ends --------------------------------------------------------------------

namespace {

// The front ends of a kind each call their writer themselves (never one
// through the other), and their frames stand: see PRINT_STACK_SKIP.
__always_inline int vprintk_front(unsigned long ip, const char *fmt, va_list ap)
{
	if (!(trace_flags & TRACE_ITER_PRINTK))
		return 0;
	const int ret = trace_vprintk(ip, fmt, ap);
	barrier();
	return ret;
}

__always_inline int vbprintk_front(unsigned long ip, const char *fmt, va_list ap)
{
	if (!(trace_flags & TRACE_ITER_PRINTK) || !fmt)
		return 0;
	const int ret = trace_vbprintk(ip, fmt, ap);
	barrier();
	return ret;
}

} // namespace

extern "C" int __trace_puts(unsigned long ip, const char *str, int size)
{
	if (!(trace_flags & TRACE_ITER_PRINTK) || printing_refused() || size < 0)
		return 0;
	// The text, a newline if it has none, and the end.
	const unsigned long alloc = sizeof(struct print_entry) + static_cast<unsigned long>(size) + 2;
	const bool written = write_record<struct print_entry>(
		global_trace.trace_buffer.buffer, TRACE_PRINT, alloc, preempt_count(), PUTS_STACK_SKIP, nullptr, ip,
		[&](struct print_entry *entry) {
			memcpy(entry->buf, str, static_cast<size_t>(size));
			if (size && entry->buf[size - 1] == '\n') {
				entry->buf[size] = '\0';
			} else {
				entry->buf[size] = '\n';
				entry->buf[size + 1] = '\0';
			}
		});
	return written ? size : 0;
}
EXPORT_SYMBOL_GPL(__trace_puts);

extern "C" int __trace_bputs(unsigned long ip, const char *str)
{
	if (!(trace_flags & TRACE_ITER_PRINTK) || printing_refused())
		return 0;
	const bool written =
		write_record<struct bputs_entry>(global_trace.trace_buffer.buffer, TRACE_BPUTS, sizeof(struct bputs_entry),
						 preempt_count(), PUTS_STACK_SKIP, nullptr, ip,
						 [&](struct bputs_entry *entry) { entry->str = str; });
	return written ? 1 : 0;
}
EXPORT_SYMBOL_GPL(__trace_bputs);

extern "C" int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap)
{
	return vprintk_front(ip, fmt, ap);
}
EXPORT_SYMBOL_GPL(__ftrace_vprintk);

extern "C" int __trace_printk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int ret = vprintk_front(ip, fmt, ap);
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(__trace_printk);

extern "C" int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap)
{
	return vbprintk_front(ip, fmt, ap);
}
EXPORT_SYMBOL_GPL(__ftrace_vbprintk);

extern "C" int __trace_bprintk(unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int ret = vbprintk_front(ip, fmt, ap);
	va_end(ap);
	return ret;
}
EXPORT_SYMBOL_GPL(__trace_bprintk);

// ---- The print formats of modules ---------------------------------------------------

namespace {

struct trace_bprintk_fmt {
	struct list_head list;
	const char *fmt;
};

// Never shrinks: a record may name a format after its module is gone.
LIST_HEAD(trace_bprintk_fmt_list);
DEFINE_MUTEX(btrace_mutex);

struct trace_bprintk_fmt *lookup_format(const char *fmt)
{
	struct trace_bprintk_fmt *pos;
	list_for_each_entry(pos, &trace_bprintk_fmt_list, list) {
		if (strcmp(pos->fmt, fmt) == 0)
			return pos;
	}
	return nullptr;
}

void hold_module_formats(const char **start, const char **end)
{
	MutexGuard guard(btrace_mutex);
	for (const char **iter = start; iter < end; iter++) {
		if (struct trace_bprintk_fmt *tb_fmt = lookup_format(*iter)) {
			*iter = tb_fmt->fmt;
			continue;
		}
		auto *tb_fmt = static_cast<struct trace_bprintk_fmt *>(kmalloc(sizeof(struct trace_bprintk_fmt), GFP_KERNEL));
		char *fmt = tb_fmt ? kstrdup(*iter, GFP_KERNEL) : nullptr;
		if (!fmt) {
			kfree(tb_fmt);
			// That call site records nothing.
			*iter = nullptr;
			continue;
		}
		tb_fmt->fmt = fmt;
		list_add_tail(&tb_fmt->list, &trace_bprintk_fmt_list);
		*iter = fmt;
	}
}

} // namespace

extern "C" int module_trace_bprintk_format_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *mod = static_cast<struct module *>(data);
	if (val != MODULE_STATE_COMING || !mod->num_trace_bprintk_fmt)
		return 0;
	trace_printk_init_buffers();
	const char **start = mod->trace_bprintk_fmt_start;
	hold_module_formats(start, start + mod->num_trace_bprintk_fmt);
	return 0;
}

namespace {

struct notifier_block module_trace_bprintk_format_nb = {
	.notifier_call = module_trace_bprintk_format_notify,
};

// ---- printk_formats ------------------------------------------------------------------------

long section_length(const char **start, const char **stop)
{
	long n = 0;
	for (const char **p = start; p < stop; p++)
		n++;
	return n;
}
long compiled_formats(void) { return section_length(__start___trace_bprintk_fmt, __stop___trace_bprintk_fmt); }
long tracepoint_strings(void) { return section_length(__start___tracepoint_str, __stop___tracepoint_str); }

// The slot holding format `pos` (its text: *slot), or none past the end.
const char **find_next(loff_t pos)
{
	const long nfmt = compiled_formats();
	if (pos < nfmt)
		return __start___trace_bprintk_fmt + pos;
	pos -= nfmt;
	if (pos < tracepoint_strings())
		return __start___tracepoint_str + pos;
	pos -= tracepoint_strings();
	struct trace_bprintk_fmt *p;
	list_for_each_entry(p, &trace_bprintk_fmt_list, list) {
		if (pos-- == 0)
			return &p->fmt;
	}
	return nullptr;
}

void *t_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&btrace_mutex); // held across the listing's calls; t_stop releases it
	return find_next(*pos);
}

void *t_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return find_next(*pos);
}

void t_stop(struct seq_file *, void *) { mutex_unlock(&btrace_mutex); }

int t_show(struct seq_file *m, void *v)
{
	const char *str = *static_cast<const char **>(v);
	if (!str)
		return 0;
	seq_printf(m, "0x%lx : \"", reinterpret_cast<unsigned long>(str));
	// Tabs, newlines and quotes are escaped so that a format is one line.
	for (; *str; str++) {
		switch (*str) {
		case '\t':
			seq_puts(m, "\\t");
			break;
		case '\n':
			seq_puts(m, "\\n");
			break;
		case '"':
			seq_puts(m, "\\\"");
			break;
		default:
			seq_putc(m, *str);
			break;
		}
	}
	seq_puts(m, "\"\n");
	return 0;
}

constexpr struct seq_operations show_format_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

} // namespace

extern "C" int ftrace_formats_open(struct inode *, struct file *file) { return seq_open(file, &show_format_seq_ops); }

namespace {

constexpr struct file_operations ftrace_formats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_formats_open,
	.release = seq_release,
};

} // namespace

static int __init init_trace_printk(void) { return register_module_notifier(&module_trace_bprintk_format_nb); }
early_initcall(init_trace_printk);

static int __init init_trace_printk_function_export(void)
{
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	trace_create_file("printk_formats", 0444, d_tracer, nullptr, &ftrace_formats_fops);
	return 0;
}
fs_initcall(init_trace_printk_function_export);
