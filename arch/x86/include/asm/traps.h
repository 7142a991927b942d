// Processor exceptions: vector numbers, the entry stubs and their handlers.
#pragma once

#include <asm/ptrace.h>
#include <varno/types.h>

// Exception vectors.
enum x86_trap : int {
	X86_TRAP_DE = 0,   // divide error
	X86_TRAP_DB = 1,   // debug
	X86_TRAP_NMI = 2,  // non-maskable interrupt
	X86_TRAP_BP = 3,   // breakpoint
	X86_TRAP_OF = 4,   // overflow
	X86_TRAP_BR = 5,   // bound range exceeded
	X86_TRAP_UD = 6,   // invalid opcode
	X86_TRAP_NM = 7,   // device not available
	X86_TRAP_DF = 8,   // double fault
	X86_TRAP_OLD_MF = 9, // coprocessor segment overrun
	X86_TRAP_TS = 10,  // invalid TSS
	X86_TRAP_NP = 11,  // segment not present
	X86_TRAP_SS = 12,  // stack segment
	X86_TRAP_GP = 13,  // general protection
	X86_TRAP_PF = 14,  // page fault
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,  // x87 floating-point exception
	X86_TRAP_AC = 17,  // alignment check
	X86_TRAP_MC = 18,  // machine check
	X86_TRAP_XF = 19,  // SIMD floating-point exception
};

// Page-fault error-code bits.
enum x86_pf_error_code : unsigned long {
	PF_PROT = 1UL << 0,  // protection violation (else: page not present)
	PF_WRITE = 1UL << 1, // write access
	PF_USER = 1UL << 2,  // from user mode
	PF_RSVD = 1UL << 3,  // reserved bit set in a paging entry
	PF_INSTR = 1UL << 4, // instruction fetch
};

extern "C" {
// Entry stubs (assembly), one per exception vector.
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void trace_page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);

// Handlers: the frame and the error code (0 where the processor pushes none).
void do_divide_error(struct pt_regs *regs, long error_code);
void do_debug(struct pt_regs *regs, long error_code);
void do_nmi(struct pt_regs *regs, long error_code);
void do_int3(struct pt_regs *regs, long error_code);
void do_overflow(struct pt_regs *regs, long error_code);
void do_bounds(struct pt_regs *regs, long error_code);
void do_invalid_op(struct pt_regs *regs, long error_code);
void do_device_not_available(struct pt_regs *regs, long error_code);
void do_double_fault(struct pt_regs *regs, long error_code);
void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
void do_invalid_TSS(struct pt_regs *regs, long error_code);
void do_segment_not_present(struct pt_regs *regs, long error_code);
void do_stack_segment(struct pt_regs *regs, long error_code);
void do_general_protection(struct pt_regs *regs, long error_code);
void do_page_fault(struct pt_regs *regs, unsigned long error_code);
void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_machine_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
// The machine-check handler the machine-check stub calls through.
extern void (*machine_check_vector)(struct pt_regs *, long error_code);

void math_state_restore(void);
void math_error(struct pt_regs *regs, int error_code, int trapnr);

// Exception-stack helpers of the entry code.
struct pt_regs *sync_regs(struct pt_regs *eregs);
struct bad_iret_stack;
struct bad_iret_stack *fixup_bad_iret(struct bad_iret_stack *s);

// Trap-table set-up at start-up.
void early_trap_init(void);
void early_trap_pf_init(void);
void trap_init(void);

// Log user traps whose signal the task does not handle ("exception-trace").
extern int show_unhandled_signals;
}

