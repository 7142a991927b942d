// Constants the entry code needs from C++ records and headers, published as
// absolute symbols, so that the assembly never restates a layout or a flag.
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/errno.h>
#include <varno/sched.h>

#define ASM_CONST(name, value) ".globl " #name "\n\t.set " #name ", %c" #value "\n\t"
// A 32-bit value: the compiler prints constants sign-extended.
#define ASM_CONST32(name, value) \
	".globl " #name "\n\t.set " #name ", (%c" #value ") & 0xffffffff\n\t"

// Never called: only its assembler directives matter.
extern "C" __attribute__((used, section(".discard.asm_offsets"))) void asm_offsets(void)
{
	asm volatile(ASM_CONST(ASM_KERNEL_CS, 0) ASM_CONST(ASM_KERNEL_DS, 1)
			     ASM_CONST(ASM_THREAD_SIZE, 2) ASM_CONST(ASM_TI_flags, 3)
			     ASM_CONST(ASM_TIF_FORK, 4) ASM_CONST(ASM__TIF_NEED_RESCHED, 5)
			     ASM_CONST(ASM__TIF_WORK_MASK, 6) ASM_CONST(ASM__TIF_DO_NOTIFY_MASK, 7)
			     ASM_CONST(ASM_TASK_stack, 8) ASM_CONST(ASM_TSS_debug_ist, 9)
			     ASM_CONST32(ASM_MSR_GS_BASE, 10) ASM_CONST(ASM_THREAD_MASK, 11)
			     ASM_CONST32(ASM_TIF_FORK_CLEAR, 12) ASM_CONST(ASM_TASK_sp0, 13)
		     :
		     : "i"(__KERNEL_CS), "i"(__KERNEL_DS), "i"(THREAD_SIZE), "i"(TI_flags),
		       "i"(TIF_FORK), "i"(_TIF_NEED_RESCHED), "i"(_TIF_WORK_MASK),
		       "i"(_TIF_DO_NOTIFY_MASK), "i"(__builtin_offsetof(task_struct, stack)),
		       // The debug stack's slot in the task-state segment's stack table.
		       "i"(__builtin_offsetof(tss_struct, x86_tss) + __builtin_offsetof(x86_hw_tss, ist) +
			   (DEBUG_STACK - 1) * sizeof(u64)),
		       "i"(MSR_GS_BASE), "i"(-static_cast<long>(THREAD_SIZE)),
		       "i"(~_TIF_FORK),
		       "i"(__builtin_offsetof(task_struct, thread) + __builtin_offsetof(thread_struct, sp0)));
}

// The system-call entry's constants.
extern "C" __attribute__((used, section(".discard.asm_offsets"))) void asm_offsets_syscall(void)
{
	asm volatile(ASM_CONST(ASM_TI_status, 0) ASM_CONST32(ASM__TIF_WORK_SYSCALL_ENTRY, 1)
			     ASM_CONST32(ASM__TIF_WORK_SYSCALL_EXIT, 2)
			     ASM_CONST32(ASM__TIF_ALLWORK_MASK, 3) ASM_CONST32(ASM_TS_COMPAT_CLEAR, 4)
			     ASM_CONST(ASM_USER_CS, 5) ASM_CONST(ASM_USER_DS, 6)
			     ASM_CONST32(ASM_TIF_EXIT_WORK_DONE, 7) ASM_CONST(ASM_MINUS_ENOSYS, 8)
			     ASM_CONST(ASM_TIF_NEED_RESCHED, 9)
		     :
		     : "i"(TI_status), "i"(_TIF_WORK_SYSCALL_ENTRY), "i"(_TIF_WORK_SYSCALL_EXIT),
		       "i"(_TIF_ALLWORK_MASK), "i"(~TS_COMPAT), "i"(__USER_CS), "i"(__USER_DS),
		       "i"(~(_TIF_WORK_SYSCALL_EXIT | _TIF_SYSCALL_EMU)), "i"(-ENOSYS),
		       "i"(TIF_NEED_RESCHED));
}

// The 32-bit entries' constants.
extern "C" __attribute__((used, section(".discard.asm_offsets"))) void asm_offsets_ia32(void)
{
	asm volatile(ASM_CONST(ASM_TI_sysenter_return, 0) ASM_CONST(ASM_TS_COMPAT, 1)
			     ASM_CONST(ASM_USER32_CS, 2) ASM_CONST(ASM_X86_FEATURE_SMAP, 3)
			     ASM_CONST(ASM_X86_EFLAGS_NT, 4) ASM_CONST(ASM_X86_EFLAGS_IF, 5)
			     ASM_CONST(ASM_MINUS_EFAULT, 6) ASM_CONST32(ASM_IA32_USER_LIMIT, 7)
			     ASM_CONST32(ASM_X86_EFLAGS_IF_CLEAR, 8)
		     :
		     : "i"(__builtin_offsetof(thread_info, sysenter_return)), "i"(TS_COMPAT),
		       "i"(__USER32_CS), "i"(X86_FEATURE_SMAP), "i"(X86_EFLAGS_NT), "i"(X86_EFLAGS_IF),
		       "i"(-EFAULT), "i"(static_cast<int>(IA32_PAGE_OFFSET)),
		       "i"(static_cast<int>(~X86_EFLAGS_IF)));
}
