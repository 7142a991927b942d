// What a sample says about where it was taken: its address and mode, in
// the host or in a guest, and the x86 stack walkers of its call chain. The
// kernel part follows the frame-pointer chain across exception and
// interrupt stacks with the stack dumper's walker; the user part reads the
// user frame-pointer chain with the copy that is safe in NMI context, in
// 64-bit or 32-bit frames, through the task's segment bases.
#include <asm/desc.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <varno/compiler.h>
#include <varno/mm_types.h>
#include <varno/perf_event.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/uaccess.h>

extern "C" unsigned long task_size_current(void);

namespace {

// A sample's flags word may carry this mark instead of the virtual-8086
// flag: the interrupted code is not to be walked.
constexpr unsigned long PERF_EFLAGS_VM = 1UL << 5;
constexpr unsigned int GDT_SELECTORS_READ = 16;

bool guest_running()
{
	return perf_guest_cbs && perf_guest_cbs->is_in_guest();
}

void backtrace_address(void *data, unsigned long addr, int)
{
	perf_callchain_store(static_cast<struct perf_callchain_entry *>(data), addr);
}

int backtrace_stack(void *, const char *)
{
	return 0;
}

constexpr stacktrace_ops backtrace_ops = {backtrace_address, backtrace_stack, print_context_stack_bp};

// The base of a segment descriptor: bits 16-39 and 56-63.
constexpr unsigned long descriptor_base(u64 raw)
{
	return static_cast<unsigned long>(((raw >> 16) & 0xffffff) | ((raw >> 32) & 0xff000000));
}
static_assert(descriptor_base(0xab0000cdef120000ULL) == 0xabcdef12UL);

// The base of a selector of the current task: from its local table when
// the table bit is set, else from this processor's global table; 0 when
// the index lies outside the table.
unsigned long get_segment_base(unsigned int segment)
{
	const unsigned int idx = segment >> 3;
	if (segment & SEGMENT_TI_MASK) {
		struct mm_struct *mm = current->mm;
		if (!mm)
			return 0;
		struct desc_struct *ldt = READ_ONCE(mm->context.ldt);
		if (idx >= LDT_ENTRIES || !ldt || idx >= READ_ONCE(mm->context.size))
			return 0;
		return descriptor_base(ldt[idx].raw);
	}
	if (idx >= GDT_SELECTORS_READ)
		return 0;
	return descriptor_base(get_cpu_gdt_table(static_cast<unsigned int>(smp_processor_id()))[idx].raw);
}

// Whether a frame of `size` bytes at `fp` lies wholly below the task's
// user limit.
bool frame_below_limit(unsigned long fp, unsigned long size)
{
	const unsigned long limit = task_size_current();
	return fp < limit && size <= limit - fp;
}

template <typename Word>
struct user_frame {
	Word next_frame;
	Word return_address;
};

// Follows the user frame chain from the frame pointer. Frame pointers are
// offsets in the stack segment: every frame is read at the segment's base
// plus its pointer, and each return address is stored plus the code
// segment's base.
template <typename Word>
void walk_user_frames(struct perf_callchain_entry *entry, Word fp, unsigned long stack_base,
		      unsigned long code_base)
{
	while (entry->nr < PERF_MAX_STACK_DEPTH) {
		const unsigned long at = stack_base + static_cast<unsigned long>(fp);
		if (!frame_below_limit(at, sizeof(user_frame<Word>)))
			break;
		user_frame<Word> frame;
		if (copy_from_user_nmi(&frame, reinterpret_cast<const void __user *>(at), sizeof(frame)))
			break;
		perf_callchain_store(entry, static_cast<unsigned long>(frame.return_address) + code_base);
		fp = frame.next_frame;
	}
}

bool compat_user_mode(const struct pt_regs *regs)
{
	return user_mode(regs) && test_ti_thread_flag(current_thread_info(), TIF_IA32);
}

// The exact-IP mark the precise-sampling code leaves in the flags word.
constexpr unsigned long PERF_EFLAGS_EXACT = 1UL << 3;

} // namespace

// In a guest, the guest's address; else the address in the flat space: a
// 32-bit task may run in a code segment of its own local table whose base
// is not 0.
extern "C" unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
	if (guest_running())
		return perf_guest_cbs->get_guest_ip();
	unsigned long ip = regs->ip;
	if (compat_user_mode(regs) && regs->cs != __USER32_CS)
		ip += get_segment_base(static_cast<unsigned int>(regs->cs));
	return ip;
}

extern "C" unsigned long perf_misc_flags(struct pt_regs *regs)
{
	unsigned long misc;
	if (guest_running())
		misc = perf_guest_cbs->is_user_mode() ? PERF_MISC_GUEST_USER : PERF_MISC_GUEST_KERNEL;
	else
		misc = user_mode(regs) ? PERF_MISC_USER : PERF_MISC_KERNEL;
	if (regs->flags & PERF_EFLAGS_EXACT)
		misc |= PERF_MISC_EXACT_IP;
	return misc;
}

extern "C" void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
	if (guest_running())
		return;
	perf_callchain_store(entry, regs->ip);
	dump_trace(nullptr, regs, nullptr, 0, &backtrace_ops, entry);
}

extern "C" void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs)
{
	if (guest_running())
		return;
	if (regs->flags & PERF_EFLAGS_VM)
		return;
	perf_callchain_store(entry, regs->ip);
	if (!current->mm)
		return;
	if (test_ti_thread_flag(current_thread_info(), TIF_IA32)) {
		const unsigned long cs_base = get_segment_base(static_cast<unsigned int>(regs->cs));
		const unsigned long ss_base = get_segment_base(static_cast<unsigned int>(regs->ss));
		walk_user_frames<u32>(entry, static_cast<u32>(regs->bp), ss_base, cs_base);
		return;
	}
	walk_user_frames<unsigned long>(entry, regs->bp, 0, 0);
}
