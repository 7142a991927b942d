// Oops reports, stack dumps and stack traces.
//
// The walker follows a stack across this processor's exception stacks and
// its interrupt stack back to the task's own stack, reporting every word
// that is a kernel text address; those on the frame-pointer chain are
// reliable, the others are printed with "? ".
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/user_stack_rules.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/kexec.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/stacktrace.h>
#include <varno/uaccess.h>
#include <varno/kprobes.h>

extern "C" {
int kstack_depth_to_print = 3 * 4;
int code_bytes = 64;
}

namespace {

// The interrupt stack: 16 KiB, of which the top 64 bytes are unused.
constexpr unsigned long IRQ_STACK_SIZE = 16384;
constexpr unsigned long IRQ_STACK_USED = IRQ_STACK_SIZE - 64;
constexpr unsigned long EXCEPTION_STKSZ = 4096;
constexpr unsigned long DEBUG_STKSZ = 8192;
constexpr int MAX_CODE_BYTES = 8192;
// The direct map's base: code bytes below it are not read.
constexpr unsigned long PAGE_OFFSET_BASE = 0xffff880000000000UL;

// Names of the exception stacks, by stack-table slot; the lower half of
// the debug stack is a fifth, "#DB[1]".
const char *const x86_stack_ids[] = {"#DF", "NMI", "#DB", "#MC"};
const char debug_lower_half_id[] = "#DB[1]";
constexpr unsigned int DEBUG_LOWER_HALF_BIT = N_EXCEPTION_STACKS;

// The exception stack of this processor that holds the address, unless
// already visited (one bit per stack in *used); NULL when none.
unsigned long *in_exception_stack(unsigned int cpu, unsigned long stack, unsigned int *used,
				  const char **id)
{
	for (unsigned int k = 0; k < N_EXCEPTION_STACKS; k++) {
		unsigned long end = per_cpu(orig_ist, cpu).ist[k];
		if (!end)
			continue;
		if (stack < end && stack >= end - EXCEPTION_STKSZ) {
			if (*used & (1U << k))
				break;
			*used |= 1U << k;
			*id = x86_stack_ids[k];
			return reinterpret_cast<unsigned long *>(end);
		}
		// The debug stack is twice the size of the others; its lower
		// half is reported as a stack of its own.
		if (k == DEBUG_STACK - 1 && stack < end - EXCEPTION_STKSZ &&
		    stack >= end - DEBUG_STKSZ) {
			if (*used & (1U << DEBUG_LOWER_HALF_BIT))
				break;
			*used |= 1U << DEBUG_LOWER_HALF_BIT;
			*id = debug_lower_half_id;
			return reinterpret_cast<unsigned long *>(end - EXCEPTION_STKSZ);
		}
	}
	return nullptr;
}

bool in_irq_stack(unsigned long *stack, unsigned long *irq_stack, unsigned long *irq_stack_end)
{
	return stack >= irq_stack && stack < irq_stack_end;
}

// Whether [p, p + size) may be read: inside the 16 KiB below the end of an
// exception or interrupt stack, or inside the task's own stack above its
// thread_info.
bool valid_stack_ptr(struct thread_info *tinfo, void *p, unsigned int size, void *end)
{
	auto addr = reinterpret_cast<unsigned long>(p);
	if (end) {
		auto e = reinterpret_cast<unsigned long>(end);
		return addr <= e - size && addr >= e - THREAD_SIZE;
	}
	auto t = reinterpret_cast<unsigned long>(tinfo);
	return addr > t && addr < t + THREAD_SIZE - size;
}

struct stack_frame {
	struct stack_frame *next_frame;
	unsigned long return_address;
};

// A return address the graph tracer replaced with its trampoline: the
// true one is on the task's return stack, where the walk meets them
// newest first; *graph counts those already reported.
void print_ftrace_graph_addr(unsigned long addr, void *data, const struct stacktrace_ops *ops,
			     struct thread_info *tinfo, int *graph)
{
	if (addr != reinterpret_cast<unsigned long>(return_to_handler) || !graph)
		return;
	struct task_struct *task = tinfo->task;
	const struct ftrace_ret_stack *ret_stack = READ_ONCE(task->ret_stack);
	if (!ret_stack)
		return;
	int index = READ_ONCE(task->curr_ret_stack);
	// Inside a function left out of the graph the index is lowered.
	if (index < -1)
		index += FTRACE_NOTRACE_DEPTH;
	if (index < 0 || index >= FTRACE_RETFUNC_DEPTH || *graph > index)
		return;
	ops->address(data, ret_stack[index - *graph].ret, 1);
	(*graph)++;
}

// Inlined, so that the frame is the caller's own.
__always_inline unsigned long caller_frame()
{
	return reinterpret_cast<unsigned long>(__builtin_frame_address(0));
}

// ---------------------------------------------------------------- printing

void print_trace_address(void *data, unsigned long addr, int reliable)
{
	touch_nmi_watchdog();
	printk("%s [<%p>] %s%pB\n", static_cast<const char *>(data), reinterpret_cast<void *>(addr),
	       reliable ? "" : "? ", reinterpret_cast<void *>(addr));
}

int print_trace_stack(void *data, const char *name)
{
	printk("%s <%s> ", static_cast<const char *>(data), name);
	return 0;
}

constexpr stacktrace_ops print_trace_ops = {print_trace_address, print_trace_stack,
					    print_context_stack};

// ---------------------------------------------------------------- oops state

// die_lock: held by die_owner while it prints; an oops inside an oops on
// the same processor nests instead of waiting for itself.
int die_lock;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;

bool die_trylock()
{
	int expected = 0;
	return __atomic_compare_exchange_n(&die_lock, &expected, 1, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- walkers

unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack,
				  unsigned long bp, const struct stacktrace_ops *ops, void *data,
				  unsigned long *end, int *graph)
{
	auto *frame = reinterpret_cast<struct stack_frame *>(bp);

	while (valid_stack_ptr(tinfo, stack, sizeof(*stack), end)) {
		unsigned long addr = *stack;
		if (__kernel_text_address(addr)) {
			if (reinterpret_cast<unsigned long>(stack) ==
			    reinterpret_cast<unsigned long>(frame) + sizeof(long)) {
				ops->address(data, addr, 1);
				frame = frame->next_frame;
			} else {
				ops->address(data, addr, 0);
			}
			print_ftrace_graph_addr(addr, data, ops, tinfo, graph);
		}
		stack++;
	}
	return reinterpret_cast<unsigned long>(frame);
}
EXPORT_SYMBOL_GPL(print_context_stack);

unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
				     unsigned long bp, const struct stacktrace_ops *ops,
				     void *data, unsigned long *end, int *)
{
	auto *frame = reinterpret_cast<struct stack_frame *>(bp);
	unsigned long *ret_addr = &frame->return_address;

	while (valid_stack_ptr(tinfo, ret_addr, sizeof(*ret_addr), end)) {
		unsigned long addr = *ret_addr;
		if (!__kernel_text_address(addr))
			break;
		ops->address(data, addr, 1);
		frame = frame->next_frame;
		ret_addr = &frame->return_address;
	}
	(void)stack;
	return reinterpret_cast<unsigned long>(frame);
}
EXPORT_SYMBOL_GPL(print_context_stack_bp);

// Never in line: the walk of the current task starts at this function's
// own frame, so the first address it reports is the return into its
// caller, and the frames recorders skip are counted from there.
noinline void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			 unsigned long bp, const struct stacktrace_ops *ops, void *data)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	auto *irq_stack_end = reinterpret_cast<unsigned long *>(per_cpu(irq_stack_ptr, cpu));
	auto *irq_stack = reinterpret_cast<unsigned long *>(
		reinterpret_cast<unsigned long>(irq_stack_end) - IRQ_STACK_USED);
	unsigned int used = 0;
	bool irq_visited = false;
	int graph = 0;
	unsigned long dummy;

	if (!task)
		task = current;
	if (!stack) {
		if (regs)
			stack = reinterpret_cast<unsigned long *>(regs->sp);
		else if (task != current)
			stack = reinterpret_cast<unsigned long *>(task->thread.sp);
		else
			stack = &dummy;
	}
	if (!bp) {
		if (regs)
			bp = regs->bp;
		else if (task == current)
			bp = caller_frame();
		else if (task->thread.sp)
			bp = *reinterpret_cast<unsigned long *>(task->thread.sp);
	}

	struct thread_info *tinfo = task_thread_info(task);
	auto in_task_stack = [tinfo](unsigned long *p) {
		auto a = reinterpret_cast<unsigned long>(p);
		auto t = reinterpret_cast<unsigned long>(tinfo);
		return a >= t && a < t + THREAD_SIZE;
	};

	for (;;) {
		if (in_task_stack(stack))
			break;
		const char *id;
		unsigned long *estack_end =
			in_exception_stack(cpu, reinterpret_cast<unsigned long>(stack), &used, &id);
		if (estack_end) {
			if (ops->stack(data, id) < 0)
				break;
			bp = ops->walk_stack(tinfo, stack, bp, ops, data, estack_end, &graph);
			ops->stack(data, "<EOE>");
			// The interrupted stack pointer, in the processor's frame
			// at the top of the exception stack.
			stack = reinterpret_cast<unsigned long *>(estack_end[-2]);
			continue;
		}
		if (!irq_visited && irq_stack_end) {
			if (in_irq_stack(stack, irq_stack, irq_stack_end)) {
				if (ops->stack(data, "IRQ") < 0)
					break;
				bp = ops->walk_stack(tinfo, stack, bp, ops, data, irq_stack_end, &graph);
				// The stack pointer the interrupt entry left.
				stack = reinterpret_cast<unsigned long *>(irq_stack_end[-1]);
				irq_visited = true;
				ops->stack(data, "EOI");
				continue;
			}
			ops->stack(data, "UNK");
		}
		break;
	}
	ops->walk_stack(tinfo, stack, bp, ops, data, nullptr, &graph);
}
EXPORT_SYMBOL(dump_trace);

// ---------------------------------------------------------------- reports

void printk_address(unsigned long address)
{
	pr_cont(" [<%p>] %pS\n", reinterpret_cast<void *>(address), reinterpret_cast<void *>(address));
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			unsigned long bp, const char *log_lvl)
{
	printk("%sCall Trace:\n", log_lvl);
	dump_trace(task, regs, stack, bp, &print_trace_ops, const_cast<char *>(log_lvl));
}

void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		unsigned long bp)
{
	show_trace_log_lvl(task, regs, stack, bp, "");
}

void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			unsigned long bp, const char *log_lvl)
{
	unsigned int cpu = static_cast<unsigned int>(smp_processor_id());
	auto *irq_stack_end = reinterpret_cast<unsigned long *>(per_cpu(irq_stack_ptr, cpu));
	auto *irq_stack = reinterpret_cast<unsigned long *>(
		reinterpret_cast<unsigned long>(irq_stack_end) - IRQ_STACK_USED);
	unsigned long here;

	if (!sp)
		sp = task ? reinterpret_cast<unsigned long *>(task->thread.sp) : &here;

	unsigned long *stack = sp;
	for (int i = 0; i < kstack_depth_to_print; i++) {
		if (stack >= irq_stack && stack <= irq_stack_end) {
			if (stack == irq_stack_end) {
				stack = reinterpret_cast<unsigned long *>(irq_stack_end[-1]);
				pr_cont(" <EOI> ");
			}
		} else if ((reinterpret_cast<unsigned long>(stack) & (THREAD_SIZE - 1)) == 0) {
			break;
		}
		if (i && (i % 4) == 0)
			pr_cont("\n");
		pr_cont(" %016lx", *stack++);
		touch_nmi_watchdog();
	}
	pr_cont("\n");
	show_trace_log_lvl(task, regs, sp, bp, log_lvl);
}

// Only the running task can be walked today: other tasks' saved stacks
// come with their switch frames, which the walker reads the same way.
void show_stack(struct task_struct *task, unsigned long *sp)
{
	unsigned long bp = 0;
	unsigned long here;
	if (!task || task == current) {
		if (!sp)
			sp = &here;
		bp = caller_frame();
	}
	show_stack_log_lvl(task, nullptr, sp, bp, "");
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	__show_regs(regs, 1);

	if (!user_mode(regs)) {
		int code_prologue = code_bytes * 43 / 64;
		int code_len = code_bytes;
		auto ip = regs->ip - static_cast<unsigned long>(code_prologue);
		unsigned char c;

		printk(KERN_DEFAULT "Stack:\n");
		show_stack_log_lvl(nullptr, regs, reinterpret_cast<unsigned long *>(regs->sp), 0,
				   KERN_DEFAULT);

		printk(KERN_DEFAULT "Code: ");
		if (ip < PAGE_OFFSET_BASE || probe_kernel_read(&c, reinterpret_cast<void *>(ip), 1)) {
			// Start at the instruction pointer instead.
			ip = regs->ip;
			code_len = code_len - code_prologue + 1;
		}
		for (int i = 0; i < code_len; i++, ip++) {
			if (ip < PAGE_OFFSET_BASE ||
			    probe_kernel_read(&c, reinterpret_cast<void *>(ip), 1)) {
				pr_cont(" Bad RIP value.");
				break;
			}
			if (ip == regs->ip)
				pr_cont("<%02x> ", c);
			else
				pr_cont("%02x ", c);
		}
	}
	pr_cont("\n");
}

int is_valid_bugaddr(unsigned long addr)
{
	unsigned short ud2;
	if (probe_kernel_read(&ud2, reinterpret_cast<void *>(addr), sizeof(ud2)))
		return 0;
	return ud2 == 0x0b0f;
}

unsigned long oops_begin(void)
{
	unsigned long flags;

	oops_enter();
	local_irq_save(flags);
	int cpu = smp_processor_id();
	if (!die_trylock()) {
		// An oops inside an oops on this processor goes on without the
		// lock; other processors wait for the first to finish.
		if (cpu != __atomic_load_n(&die_owner, __ATOMIC_RELAXED)) {
			while (!die_trylock())
				cpu_relax();
		}
	}
	die_nest_count++;
	die_owner = cpu;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}
EXPORT_SYMBOL_GPL(oops_begin);

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);

	bust_spinlocks(0);
	die_owner = -1;
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	die_nest_count--;
	if (!die_nest_count)
		__atomic_store_n(&die_lock, 0, __ATOMIC_RELEASE);
	local_irq_restore(flags);
	oops_exit();

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	do_exit(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	printk(KERN_DEFAULT "%s: %04lx [#%d] ", str, err & 0xffff, ++die_counter);
	pr_cont("SMP ");
	pr_cont("\n");
	if (notify_die(DIE_OOPS, str, regs, err, static_cast<int>(current->thread.trap_nr),
		       SIGSEGV) == NOTIFY_STOP)
		return 1;

	print_modules();
	show_regs(regs);
	printk(KERN_ALERT "RIP ");
	printk_address(regs->ip);
	printk(" RSP <%016lx>\n", regs->sp);
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (!user_mode(regs))
		report_bug(regs->ip, regs);
	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

// ---------------------------------------------------------------- recorder

} // extern "C"

namespace {

// A recording in progress: the caller's trace, and whether the walk is
// still inside the frames its skip leaves out.
struct stack_recording {
	struct stack_trace *trace;
	bool skipping;
};

// The skip counts frames: return addresses on the frame-pointer chain.
// Stale text addresses in the unused words of a skipped frame (left there
// by earlier, deeper calls) go with that frame, so that what a caller
// skips does not depend on what the stack held before; the recording
// starts at the first return address past the skipped frames, and only
// after that are unreliable addresses recorded too.
void save_stack_address(void *data, unsigned long addr, int reliable)
{
	auto *rec = static_cast<struct stack_recording *>(data);
	struct stack_trace *trace = rec->trace;
	if (rec->skipping) {
		if (!reliable)
			return;
		if (trace->skip > 0) {
			trace->skip--;
			return;
		}
		rec->skipping = false;
	}
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = addr;
}

// The scheduler's own functions (its text section and the lock functions)
// say nothing about where a sleeping task waits: they are left out.
void save_stack_address_nosched(void *data, unsigned long addr, int reliable)
{
	if (in_sched_functions(addr))
		return;
	save_stack_address(data, addr, reliable);
}

int save_stack_stack(void *, const char *)
{
	return 0;
}

constexpr stacktrace_ops save_stack_ops = {save_stack_address, save_stack_stack,
					   print_context_stack};
constexpr stacktrace_ops save_stack_ops_nosched = {save_stack_address_nosched, save_stack_stack,
						   print_context_stack};

void terminate(struct stack_trace *trace)
{
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = ~0UL;
}

// Walks into trace (from regs when given) and ends it with the terminator.
// Always in line, so that the first frame the walk reports is the
// save_stack_trace variant's own, the one its callers' skips count first.
__always_inline void record_stack(struct task_struct *task, struct pt_regs *regs, const stacktrace_ops *ops,
				  struct stack_trace *trace)
{
	struct stack_recording rec = {trace, trace->skip > 0};
	dump_trace(task, regs, nullptr, 0, ops, &rec);
	terminate(trace);
}

} // namespace

extern "C" {

void save_stack_trace(struct stack_trace *trace)
{
	record_stack(current, nullptr, &save_stack_ops, trace);
}
EXPORT_SYMBOL_GPL(save_stack_trace);

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
	record_stack(current, regs, &save_stack_ops, trace);
}

void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace)
{
	record_stack(tsk, nullptr, &save_stack_ops_nosched, trace);
}
EXPORT_SYMBOL_GPL(save_stack_trace_tsk);

// The user program's own frame-pointer chain, from its frame on this
// task's kernel stack. Kernel threads have no user stack. Frames are read
// without serving page faults, so this runs in any context; a frame
// pointer the program left pointing at kernel memory is never followed.
void save_stack_trace_user(struct stack_trace *trace)
{
	if (current->mm) {
		const struct pt_regs *regs = task_pt_regs(current);
		auto read = [](unsigned long at, user_stack_rules::user_frame &frame) {
			return copy_from_user_nmi(&frame, reinterpret_cast<const void __user *>(at),
						  sizeof(frame)) == 0;
		};
		user_stack_rules::record_user_frames(trace->entries, trace->nr_entries,
						     trace->max_entries, regs->ip, regs->bp, regs->sp,
						     USER_ADDR_LIMIT, read);
	}
	terminate(trace);
}

} // extern "C"

// ---------------------------------------------------------------- options

static int __init kstack_setup(char *s)
{
	if (!s)
		return -EINVAL;
	unsigned long long value;
	int ret = kstrtoull(s, 0, &value);
	if (ret)
		return ret;
	kstack_depth_to_print = static_cast<int>(value > 0x7fffffff ? 0x7fffffff : value);
	return 0;
}
early_param("kstack", kstack_setup);

static int __init code_bytes_setup(char *s)
{
	if (!s)
		return 0;
	unsigned long long value;
	if (kstrtoull(s, 0, &value))
		return 0;
	code_bytes = value > MAX_CODE_BYTES ? MAX_CODE_BYTES : static_cast<int>(value);
	return 1;
}
__setup("code_bytes=", code_bytes_setup);

// On the trap, fault and NMI paths a probe's own handling runs through:
// a probe here would recurse, so none may be placed.
NOKPROBE_SYMBOL(__die);
NOKPROBE_SYMBOL(oops_end);
NOKPROBE_SYMBOL(oops_begin);
