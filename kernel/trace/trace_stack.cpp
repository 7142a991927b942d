// The stack tracer: a function-tracer callback on every traced function
// measures how much of the current task's stack is in use; when that is a
// new maximum it captures the call chain, and for each return address the
// depth at which it sits on the stack. The tracing files stack_max_size,
// stack_trace and stack_trace_filter show and steer it; the sysctl
// kernel.stack_tracer_enabled and the boot option "stacktrace" switch it.
//
// The hook runs in any context on every processor. A per-CPU counter keeps
// it from running again inside itself (and while this processor reads the
// table); only a new maximum takes max_stack_lock, with interrupts off.
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stacktrace.h>
#include <varno/string.h>
#include <varno/sysctl.h>

#include "ftrace_internal.h"
#include "trace.h"
#include "trace_files.h"
#include "trace_stack.h"

namespace {

constexpr int STACK_TRACE_ENTRIES = 500;
constexpr unsigned long END_MARKER = ~0UL;

// Slot 0: the traced function; slots 1..499 the walker's return addresses;
// the last slot stays the end marker. All under max_stack_lock.
struct StackDump {
	unsigned long trace[STACK_TRACE_ENTRIES + 1];
};
consteval StackDump empty_stack_dump()
{
	StackDump dump{};
	for (auto &slot : dump.trace)
		slot = END_MARKER;
	return dump;
}
constinit StackDump stack_dump = empty_stack_dump();
constinit unsigned long *const stack_dump_trace = stack_dump.trace;
// The stack depth in bytes, from the stack's top, of each captured frame.
constinit unsigned stack_dump_index[STACK_TRACE_ENTRIES];

constinit struct stack_trace max_stack_trace = {
	.nr_entries = 0,
	.max_entries = STACK_TRACE_ENTRIES,
	.entries = &stack_dump.trace[0],
	.skip = 0,
};

// The deepest use seen, in bytes, without the tracer's own frame.
constinit unsigned long max_stack_size;
// The tracer's own stack overhead, learned at the first new maximum.
constinit int tracer_frame;
// Guards the table, max_stack_size and tracer_frame; taken with interrupts
// off and this processor's trace_active raised.
constinit arch_spinlock_t max_stack_lock = __ARCH_SPIN_LOCK_UNLOCKED;

DEFINE_PER_CPU(int, trace_active);

// Under stack_sysctl_mutex.
constinit int last_stack_tracer_enabled;
DEFINE_MUTEX(stack_sysctl_mutex);

// The boot option's function list: up to FTRACE_FILTER_SIZE characters of
// it, with room left for the terminating zero.
constexpr int FTRACE_FILTER_SIZE = 2048;
__initdata char stack_trace_filter_buf[FTRACE_FILTER_SIZE + 1];

int &this_cpu_trace_active()
{
	return *this_cpu_ptr(&trace_active);
}

// Holds max_stack_lock with interrupts off and this processor's hook
// silenced: what the file handlers need to read or set the table.
class [[nodiscard]] StackTableGuard {
public:
	StackTableGuard()
	{
		this_cpu_trace_active()++;
		arch_spin_lock(&max_stack_lock);
	}
	~StackTableGuard()
	{
		arch_spin_unlock(&max_stack_lock);
		this_cpu_trace_active()--;
	}
	StackTableGuard(const StackTableGuard &) = delete;
	StackTableGuard &operator=(const StackTableGuard &) = delete;

private:
	IrqSaveGuard irqs_;
};

bool on_task_stack(unsigned long position)
{
	const unsigned long base = reinterpret_cast<unsigned long>(current->stack);
	return position - base < THREAD_SIZE;
}

// Entry n of the table, or none past its end.
unsigned long *table_entry(long n)
{
	if (n < 0 || n >= static_cast<long>(max_stack_trace.nr_entries) || stack_dump_trace[n] == END_MARKER)
		return nullptr;
	return &stack_dump_trace[n];
}

// An entry's own frame: its depth less the next entry's, or its whole depth
// for the last one. Under max_stack_lock.
int frame_size(long i)
{
	if (!table_entry(i + 1))
		return static_cast<int>(stack_dump_index[i]);
	return static_cast<int>(stack_dump_index[i] - stack_dump_index[i + 1]);
}

void print_max_stack()
{
	printk(KERN_EMERG "        Depth    Size   Location    (%d entries)\n"
			  "        -----    ----   --------\n",
	       static_cast<int>(max_stack_trace.nr_entries) - 1);
	for (long i = 0; table_entry(i); i++)
		printk(KERN_EMERG "%3ld) %8d   %5d   %pS\n", i, static_cast<int>(stack_dump_index[i]), frame_size(i),
		       reinterpret_cast<void *>(stack_dump_trace[i]));
}

// Finds each captured return address on the stack, from the current
// position up to the top, and notes its depth. Under max_stack_lock.
void locate_frames_locked(unsigned long *start, unsigned long this_size)
{
	auto *top = reinterpret_cast<unsigned long *>((reinterpret_cast<unsigned long>(start) & ~(THREAD_SIZE - 1)) +
						     THREAD_SIZE);
	unsigned long *p = start;
	for (long i = 0; table_entry(i); i++) {
		// Not found: the depth of the entry before, and a size of 0.
		stack_dump_index[i] = static_cast<unsigned>(this_size);
		for (unsigned long *q = p; q < top; q++) {
			if (*q != stack_dump_trace[i])
				continue;
			this_size = static_cast<unsigned long>(top - q) * sizeof(unsigned long);
			stack_dump_index[i] = static_cast<unsigned>(this_size);
			p = q + 1;
			if (i == 0 && !tracer_frame) {
				tracer_frame = static_cast<int>((q - start) * sizeof(unsigned long));
				max_stack_size -= tracer_frame;
			}
			break;
		}
	}
}

notrace void check_stack(unsigned long ip, unsigned long *stack, unsigned long ret)
{
	const unsigned long position = reinterpret_cast<unsigned long>(stack);
	unsigned long this_size = THREAD_SIZE - (position & (THREAD_SIZE - 1));
	const int known_frame = READ_ONCE(tracer_frame);
	this_size -= known_frame;
	if (this_size <= READ_ONCE(max_stack_size))
		return;
	// Interrupt stacks are not measured.
	if (!on_task_stack(position))
		return;

	IrqSaveGuard irqs;
	arch_spin_lock(&max_stack_lock);
	// Another processor may have learned the frame size meanwhile.
	if (!known_frame && tracer_frame)
		this_size -= tracer_frame;
	if (this_size > max_stack_size) {
		max_stack_size = this_size;
		max_stack_trace.nr_entries = 0;
		// The walker, this routine and the hook are left out; one more
		// frame when the callback is reached through the list
		// dispatcher. The first frame kept is the one the trampoline
		// links, whose return address is the one into the traced
		// function: the first entry, ip.
		max_stack_trace.skip = ftrace_called_from_trampoline(ret) ? 3 : 4;
		save_stack_trace(&max_stack_trace);
		stack_dump_trace[0] = ip;
		if (!max_stack_trace.nr_entries)
			max_stack_trace.nr_entries = 1;
		locate_frames_locked(stack, this_size);
		if (current != &init_task &&
		    *end_of_stack(current) != STACK_END_MAGIC) {
			print_max_stack();
			BUG();
		}
	}
	arch_spin_unlock(&max_stack_lock);
}

notrace void stack_trace_call(unsigned long ip, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	unsigned long stack;
	PreemptDisableGuard preempt;
	int &active = this_cpu_trace_active();
	if (active)
		return;
	active++;
	check_stack(ip + MCOUNT_INSN_SIZE, &stack, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	active--;
}

constinit struct ftrace_ops trace_ops = FTRACE_OPS_INIT(trace_ops, stack_trace_call, FTRACE_OPS_FL_RECURSION_SAFE);

// ---- stack_max_size ------------------------------------------------------------------

ssize_t stack_max_size_read(struct file *, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[64];
	const int r = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(READ_ONCE(max_stack_size)));
	return simple_read_from_buffer(ubuf, count, ppos, buf, static_cast<size_t>(r < 64 ? r : 64));
}

ssize_t stack_max_size_write(struct file *, const char __user *ubuf, size_t count, loff_t *)
{
	unsigned long val;
	const int ret = kstrtoul_from_user(ubuf, count, 10, &val);
	if (ret)
		return ret;
	StackTableGuard table;
	max_stack_size = val;
	return static_cast<ssize_t>(count);
}

constexpr struct file_operations stack_max_size_fops = {
	.llseek = default_llseek,
	.read = stack_max_size_read,
	.write = stack_max_size_write,
	.open = tracing_open_generic,
};

// ---- stack_trace ---------------------------------------------------------------------

// Position 0 is the header, position n + 1 the table's entry n. The whole
// iteration holds the table: taken by t_start, let go by t_stop.
void *t_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return table_entry(static_cast<long>(*pos) - 1);
}

void *t_start(struct seq_file *, loff_t *pos)
{
	local_irq_disable(); // enabled again by t_stop
	this_cpu_trace_active()++;
	arch_spin_lock(&max_stack_lock);
	if (*pos == 0)
		return SEQ_START_TOKEN;
	return table_entry(static_cast<long>(*pos) - 1);
}

void t_stop(struct seq_file *, void *)
{
	arch_spin_unlock(&max_stack_lock);
	this_cpu_trace_active()--;
	local_irq_enable();
}

int t_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(m,
			   "        Depth    Size   Location    (%d entries)\n"
			   "        -----    ----   --------\n",
			   static_cast<int>(max_stack_trace.nr_entries) - 1);
		if (!stack_tracer_enabled && !max_stack_size)
			seq_puts(m, "#\n#  Stack tracer disabled\n#\n"
				    "# To enable the stack tracer, either add 'stacktrace' to the\n"
				    "# kernel command line\n"
				    "# or 'echo 1 > /proc/sys/kernel/stack_tracer_enabled'\n#\n");
		return 0;
	}
	const long i = static_cast<unsigned long *>(v) - stack_dump_trace;
	seq_printf(m, "%3ld) %8d   %5d   ", i, static_cast<int>(stack_dump_index[i]), frame_size(i));
	seq_printf(m, "%pS\n", reinterpret_cast<void *>(stack_dump_trace[i]));
	return 0;
}

constexpr struct seq_operations stack_trace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

int stack_trace_open(struct inode *, struct file *file)
{
	return seq_open(file, &stack_trace_seq_ops);
}

constexpr struct file_operations stack_trace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stack_trace_open,
	.release = seq_release,
};

// ---- stack_trace_filter --------------------------------------------------------------

int stack_trace_filter_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open(&trace_ops, FTRACE_ITER_FILTER, inode, file);
}

constexpr struct file_operations stack_trace_filter_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = stack_trace_filter_open,
	.release = ftrace_regex_release,
};

// ---- Switching -----------------------------------------------------------------------

// The sysctl's boot-time form: "stacktrace", or "stacktrace_filter=LIST"
// (the options match by prefix).
int __init enable_stacktrace(char *str)
{
	constexpr char filter_prefix[] = "_filter=";
	if (strncmp(str, filter_prefix, sizeof(filter_prefix) - 1) == 0)
		strlcpy(stack_trace_filter_buf, str + sizeof(filter_prefix) - 1, sizeof(stack_trace_filter_buf));
	stack_tracer_enabled = 1;
	last_stack_tracer_enabled = 1;
	return 1;
}
__setup("stacktrace", enable_stacktrace);

int __init stack_trace_init(void)
{
	struct dentry *d_tracer = tracing_init_dentry();
	if (!d_tracer)
		return 0;
	trace_create_file("stack_max_size", 0644, d_tracer, nullptr, &stack_max_size_fops);
	trace_create_file("stack_trace", 0444, d_tracer, nullptr, &stack_trace_fops);
	trace_create_file("stack_trace_filter", 0444, d_tracer, nullptr, &stack_trace_filter_fops);
	if (stack_trace_filter_buf[0])
		ftrace_set_early_filter(&trace_ops, stack_trace_filter_buf, 1);
	if (stack_tracer_enabled) {
		MutexGuard guard(stack_sysctl_mutex);
		register_ftrace_function(&trace_ops);
	}
	return 0;
}
device_initcall(stack_trace_init);

} // namespace

extern "C" {

constinit int stack_tracer_enabled;

int stack_trace_sysctl(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	MutexGuard guard(stack_sysctl_mutex);
	const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret || !write || last_stack_tracer_enabled == !!stack_tracer_enabled)
		return ret;
	last_stack_tracer_enabled = !!stack_tracer_enabled;
	if (stack_tracer_enabled)
		register_ftrace_function(&trace_ops);
	else
		unregister_ftrace_function(&trace_ops);
	return ret;
}

unsigned long stack_trace_max_size(void)
{
	return READ_ONCE(max_stack_size);
}

void stack_trace_set_max_size(unsigned long size)
{
	StackTableGuard table;
	max_stack_size = size;
}

int stack_trace_copy_max(unsigned long *entries, unsigned *depths, int room)
{
	StackTableGuard table;
	int n = 0;
	for (; n < room && table_entry(n); n++) {
		entries[n] = stack_dump_trace[n];
		depths[n] = stack_dump_index[n];
	}
	return n;
}

struct ftrace_ops *stack_trace_ops(void)
{
	return &trace_ops;
}

} // extern "C"
