/*
 * Kernel entry and exit paths: the exception stubs, the interrupt stubs,
 * the NMI entry, their return paths, and the first run of a new thread.
 *
 * Every stub builds a struct pt_regs where the processor left its
 * five-word frame (ip, cs, flags, sp, ss). orig_ax holds the complemented
 * vector for interrupts, -1 for exceptions without an error code, and the
 * error code (until the stub hands it to the handler) for the others.
 *
 * Constants named ASM_* come from asm-offsets.cpp, which takes them from
 * the C++ records; frame offsets come from asm/ptrace.h.
 */
#include <asm/desc.h>
#include <asm/irq_vectors.h>
#include <asm/linkage.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/smap.h>
#include <asm/thread_info.h>
#include <asm/unistd_64.h>

#include "entry_frame.h"

/* How far the debug stack's slot is lowered around a debug handler. */
#define DEBUG_STKSHIFT		4096

/*
 * Calls a C function with the stack aligned to 16 bytes, as the compiler
 * expects; bp keeps the unaligned stack pointer (C code preserves it), so
 * bp must hold nothing else across the call.
 */
	.macro CALL_ALIGNED fn
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	\fn
	movq	%rbp, %rsp
	.endm

	.section .entry.text, "ax"

/* ------------------------------------------------------------ interrupts */

/*
 * The body of every interrupt stub, entered with the complemented vector
 * pushed. All gates are interrupt gates: interrupts stay off until the
 * handler enables them.
 */
	.macro INTERRUPT_BODY handler
	/*
	 * The interrupted code may have had user memory open (a user-access
	 * window): the handler runs with it closed. The return restores the
	 * interrupted flags, and the window with them.
	 */
	USER_ACCESS_CLOSE
	cld
	subq	$PTREGS_ORIG_RAX, %rsp
	SAVE_ARGS_BP
	testb	$3, PTREGS_CS(%rsp)
	jz	1f
	swapgs
1:	movq	%rsp, %rdi
	/*
	 * The first interrupt moves to this processor's interrupt stack;
	 * nested ones stay on it. The stack pointer left is pushed on top, so
	 * that stack walks can follow it back.
	 */
	movq	%rsp, %rbp
	incl	%gs:irq_count
	cmovzq	%gs:irq_stack_ptr, %rsp
	pushq	%rbp
	andq	$-16, %rsp
	call	\handler
	jmp	ret_from_intr
	.endm

/*
 * 224 stubs, seven per 32-byte block, for vectors 0x20 to 0xff: each
 * pushes 0x7f - vector (a signed byte) and jumps to the block's shared
 * jump to common_interrupt. The table `interrupt` lists their addresses.
 */
	.pushsection .rodata.interrupt, "a"
	.balign 8
	.globl interrupt
interrupt:
	.popsection

	.balign 32
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept (NR_EXTERNAL_VECTORS + 6) / 7
	.balign 32
	.rept 7
	.if vector < NR_VECTORS
1:	pushq	$(0x7f - vector)
	.if ((vector - FIRST_EXTERNAL_VECTOR) % 7) != 6
	jmp	2f
	.endif
	.pushsection .rodata.interrupt, "a"
	.quad	1b
	.popsection
	vector = vector + 1
	.endif
	.endr
2:	jmp	common_interrupt
	.endr
	.if vector != NR_VECTORS
	.error "the external interrupt stubs do not cover every vector"
	.endif

/* The stubs above pushed 0x7f - vector: make orig_ax ~vector. */
	.balign 16
common_interrupt:
	addq	$-0x80, (%rsp)
	INTERRUPT_BODY do_IRQ
END common_interrupt

	.macro apicinterrupt num sym do_sym
ENTRY \sym
	pushq	$~(\num)
	INTERRUPT_BODY \do_sym
END \sym
	.endm

	apicinterrupt IRQ_MOVE_CLEANUP_VECTOR irq_move_cleanup_interrupt smp_irq_move_cleanup_interrupt
	apicinterrupt LOCAL_TIMER_VECTOR apic_timer_interrupt smp_apic_timer_interrupt
	apicinterrupt LOCAL_TIMER_VECTOR trace_apic_timer_interrupt smp_trace_apic_timer_interrupt
	apicinterrupt POSTED_INTR_VECTOR kvm_posted_intr_ipi smp_kvm_posted_intr_ipi
	apicinterrupt HYPERVISOR_CALLBACK_VECTOR hyperv_callback_vector hyperv_vector_handler
	apicinterrupt HYPERVISOR_CALLBACK_VECTOR xen_hvm_callback_vector xen_evtchn_do_upcall
	apicinterrupt XEN_STANDIN_CALLBACK_VECTOR xen_standin_callback_interrupt xen_standin_do_callback
	apicinterrupt IRQ_WORK_VECTOR irq_work_interrupt smp_irq_work_interrupt
	apicinterrupt IRQ_WORK_VECTOR trace_irq_work_interrupt smp_trace_irq_work_interrupt
	apicinterrupt X86_PLATFORM_IPI_VECTOR x86_platform_ipi smp_x86_platform_ipi
	apicinterrupt X86_PLATFORM_IPI_VECTOR trace_x86_platform_ipi smp_trace_x86_platform_ipi
	apicinterrupt REBOOT_VECTOR reboot_interrupt smp_reboot_interrupt
	apicinterrupt THRESHOLD_APIC_VECTOR threshold_interrupt smp_threshold_interrupt
	apicinterrupt THRESHOLD_APIC_VECTOR trace_threshold_interrupt smp_trace_threshold_interrupt
	apicinterrupt THERMAL_APIC_VECTOR thermal_interrupt smp_thermal_interrupt
	apicinterrupt THERMAL_APIC_VECTOR trace_thermal_interrupt smp_trace_thermal_interrupt
	apicinterrupt CALL_FUNCTION_SINGLE_VECTOR call_function_single_interrupt smp_call_function_single_interrupt
	apicinterrupt CALL_FUNCTION_SINGLE_VECTOR trace_call_function_single_interrupt smp_trace_call_function_single_interrupt
	apicinterrupt CALL_FUNCTION_VECTOR call_function_interrupt smp_call_function_interrupt
	apicinterrupt CALL_FUNCTION_VECTOR trace_call_function_interrupt smp_trace_call_function_interrupt
	apicinterrupt RESCHEDULE_VECTOR reschedule_interrupt smp_reschedule_interrupt
	apicinterrupt RESCHEDULE_VECTOR trace_reschedule_interrupt smp_trace_reschedule_interrupt
	apicinterrupt ERROR_APIC_VECTOR error_interrupt smp_error_interrupt
	apicinterrupt ERROR_APIC_VECTOR trace_error_interrupt smp_trace_error_interrupt
	apicinterrupt SPURIOUS_APIC_VECTOR spurious_interrupt smp_spurious_interrupt
	apicinterrupt SPURIOUS_APIC_VECTOR trace_spurious_interrupt smp_trace_spurious_interrupt

/*
 * Back from an interrupt handler: leave the interrupt stack and return.
 * bp holds the frame (the handler preserved it).
 */
ENTRY ret_from_intr
	cli
	decl	%gs:irq_count
	movq	%rbp, %rsp
	testb	$3, PTREGS_CS(%rsp)
	jz	retint_restore_args
	/* Returns to kernel code never reschedule. */
	jmp	retint_user
END ret_from_intr

/*
 * The return to user mode, shared by interrupts and exceptions: the stack
 * points at the frame, the nine call-clobbered registers and bp are in
 * it, bx and r12..r15 are live. Interrupts are off.
 */
ENTRY retint_user
retint_check:
	GET_THREAD_INFO %rcx
	movl	ASM_TI_flags(%rcx), %edx
	andl	$ASM__TIF_WORK_MASK, %edx
	jnz	retint_careful
	.globl retint_swapgs
retint_swapgs:
	swapgs
retint_restore_args:
	RESTORE_ARGS_BP
	addq	$PTREGS_RIP, %rsp

/*
 * The interrupt return, with the stack at the five-word frame and every
 * register restored. A stack segment from the local descriptor table may
 * be 16-bit, and a return to one leaves bits 16..31 of our stack pointer
 * in the user's: such returns leave from this CPU's espfix alias stack,
 * whose bits 16..31 are the user's own (espfix_64.cpp).
 */
	.globl irq_return
irq_return:
	testb	$SEGMENT_TI_MASK, PTREGS_SS - PTREGS_RIP(%rsp)
	jnz	irq_return_ldt
	.globl native_irq_return_iret
native_irq_return_iret:
	iretq

/*
 * The frame goes to the slot through its writable address: ax, then ip,
 * cs, flags, sp, ss; the stack moves to the alias that keeps the user's
 * bits 16..31, and the return runs from there. A fault of that return
 * cannot push its frame on the read-only alias and becomes a double
 * fault, which do_double_fault hands to the task as a general protection
 * fault.
 *
 * Nothing is stored below the stack pointer: on the NMI stack that is the
 * NMI's saved frame, which a repeat copies back. di is kept in a per-CPU
 * word instead; nothing that interrupts this code takes this route (it
 * returns to kernel code).
 *
 * On the NMI stack a nested NMI may rewrite the frame while it is copied
 * (to run the handler once more at repeat_nmi): the copy is then dropped
 * and the rewritten frame returned to as usual. A nested NMI in the three
 * instructions between that test and the switch of stacks is not
 * repeated.
 */
irq_return_ldt:
	swapgs
	movq	%rdi, %gs:espfix_scratch
	movq	%gs:espfix_waddr, %rdi
	movq	%rax, 0*8(%rdi)
	movq	PTREGS_RIP - PTREGS_RIP(%rsp), %rax
	movq	%rax, 1*8(%rdi)
	movq	PTREGS_CS - PTREGS_RIP(%rsp), %rax
	movq	%rax, 2*8(%rdi)
	movq	PTREGS_EFLAGS - PTREGS_RIP(%rsp), %rax
	movq	%rax, 3*8(%rdi)
	movq	PTREGS_SS - PTREGS_RIP(%rsp), %rax
	movq	%rax, 5*8(%rdi)
	movq	PTREGS_RSP - PTREGS_RIP(%rsp), %rax
	movq	%rax, 4*8(%rdi)
	andl	$0xffff0000, %eax	/* the user's bits 16..31 */
	orq	%gs:espfix_stack, %rax
	leaq	repeat_nmi(%rip), %rdi
	cmpq	%rdi, PTREGS_RIP - PTREGS_RIP(%rsp)
	je	irq_return_ldt_rewritten
	movq	%gs:espfix_scratch, %rdi
	swapgs
	movq	%rax, %rsp
	popq	%rax
	jmp	native_irq_return_iret

irq_return_ldt_rewritten:
	movq	%gs:espfix_waddr, %rdi
	movq	0*8(%rdi), %rax
	movq	%gs:espfix_scratch, %rdi
	swapgs
	jmp	native_irq_return_iret

retint_careful:
	testl	$ASM__TIF_NEED_RESCHED, %edx
	jz	retint_signal
	sti
	CALL_ALIGNED schedule
	cli
	jmp	retint_check

retint_signal:
	testl	$ASM__TIF_DO_NOTIFY_MASK, %edx
	jz	retint_swapgs
	sti
	SAVE_REST
	movq	$-1, PTREGS_ORIG_RAX(%rsp)
	movq	%rsp, %rdi
	xorl	%esi, %esi
	CALL_ALIGNED do_notify_resume
	RESTORE_REST
	cli
	jmp	retint_check
END retint_user

/* ------------------------------------------------------------ exceptions */

/*
 * Plain exceptions: reserve the fifteen register slots below the error
 * code (pushing -1 first where the processor pushes none), save through
 * error_entry, call the handler with the frame and the error code.
 */
	.macro zeroentry sym do_sym
ENTRY \sym
	pushq	$-1
	subq	$PTREGS_ORIG_RAX, %rsp
	call	error_entry
	movq	%rsp, %rdi
	xorl	%esi, %esi
	CALL_ALIGNED \do_sym
	jmp	error_exit
END \sym
	.endm

	.macro errorentry sym do_sym
ENTRY \sym
	subq	$PTREGS_ORIG_RAX, %rsp
	call	error_entry
	movq	%rsp, %rdi
	movq	PTREGS_ORIG_RAX(%rsp), %rsi
	movq	$-1, PTREGS_ORIG_RAX(%rsp)
	CALL_ALIGNED \do_sym
	jmp	error_exit
END \sym
	.endm

/*
 * Exceptions that may arrive at any instruction, even between a GS swap
 * and the stack switch: the GS base register itself says whether to swap.
 * Those on the debug stack lower its stack-table slot around the handler,
 * so that a nested debug exception or breakpoint lands below this frame.
 */
	.macro paranoidentry sym do_sym errcode=0 shift_ist=0 indirect=0
ENTRY \sym
	.if \errcode == 0
	pushq	$-1
	.endif
	subq	$PTREGS_ORIG_RAX, %rsp
	call	save_paranoid
	movq	%rsp, %rdi
	.if \errcode
	movq	PTREGS_ORIG_RAX(%rsp), %rsi
	movq	$-1, PTREGS_ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	.if \shift_ist
	movl	$ASM_TSS_debug_ist, %eax
	subq	$DEBUG_STKSHIFT, %gs:init_tss(%rax)
	.endif
	.if \indirect
	CALL_ALIGNED *\do_sym(%rip)
	.else
	CALL_ALIGNED \do_sym
	.endif
	.if \shift_ist
	movl	$ASM_TSS_debug_ist, %eax
	addq	$DEBUG_STKSHIFT, %gs:init_tss(%rax)
	.endif
	jmp	paranoid_exit
END \sym
	.endm

	zeroentry divide_error do_divide_error
	zeroentry overflow do_overflow
	zeroentry bounds do_bounds
	zeroentry invalid_op do_invalid_op
	zeroentry device_not_available do_device_not_available
	zeroentry coprocessor_segment_overrun do_coprocessor_segment_overrun
	zeroentry spurious_interrupt_bug do_spurious_interrupt_bug
	zeroentry coprocessor_error do_coprocessor_error
	zeroentry simd_coprocessor_error do_simd_coprocessor_error
	errorentry invalid_TSS do_invalid_TSS
	errorentry segment_not_present do_segment_not_present
	errorentry stack_segment do_stack_segment
	errorentry general_protection do_general_protection
	errorentry alignment_check do_alignment_check
	errorentry page_fault do_page_fault
	errorentry trace_page_fault trace_do_page_fault
	errorentry async_page_fault do_async_page_fault
	paranoidentry double_fault do_double_fault errcode=1
	paranoidentry debug do_debug shift_ist=1
	paranoidentry int3 do_int3 shift_ist=1
	paranoidentry machine_check machine_check_vector indirect=1

/*
 * Saves the registers of a plain exception (the frame lies above our
 * return address) and leaves ebx telling error_exit whether to swap the
 * GS base back: 0 swap (user mode), 1 do not (kernel mode).
 */
ENTRY error_entry
	USER_ACCESS_CLOSE	/* as for interrupts */
	cld
	SAVE_ARGS_BP 8
	SAVE_REST 8
	xorl	%ebx, %ebx
	testb	$3, 8+PTREGS_CS(%rsp)
	jz	error_kernelspace
	swapgs
error_sti:
	ret

/*
 * Kernel mode, except for two places where the user GS base is loaded:
 * the interrupt return to user mode and the GS selector load.
 */
error_kernelspace:
	incl	%ebx
	leaq	native_irq_return_iret(%rip), %rcx
	cmpq	%rcx, 8+PTREGS_RIP(%rsp)
	je	error_bad_iret
	movl	%ecx, %eax		/* the address truncated to 32 bits */
	cmpq	%rax, 8+PTREGS_RIP(%rsp)
	je	bstep_iret
	leaq	gs_change(%rip), %rcx
	cmpq	%rcx, 8+PTREGS_RIP(%rsp)
	jne	error_sti
	swapgs
	ret

bstep_iret:
	movq	%rcx, 8+PTREGS_RIP(%rsp)
error_bad_iret:
	/*
	 * The interrupt return to user mode faulted: handle it as a fault of
	 * the user mode it was returning to, on a frame rebuilt at the top of
	 * the task's stack (our return address comes along).
	 */
	swapgs
	movq	%rsp, %rdi
	call	fixup_bad_iret
	movq	%rax, %rsp
	decl	%ebx
	jmp	error_sti
END error_entry

/* ebx: 0 swap the GS base back and do the user-return work, 1 not. */
ENTRY error_exit
	movl	%ebx, %eax
	RESTORE_REST
	cli
	testl	%eax, %eax
	jnz	retint_restore_args
	jmp	retint_user
END error_exit

/*
 * Saves all registers; ebx 1: the kernel GS base was already loaded (no
 * swap on exit), 0: swapped, swap back on exit.
 */
ENTRY save_paranoid
	USER_ACCESS_CLOSE	/* as for interrupts */
	cld
	SAVE_ARGS_BP 8
	SAVE_REST 8
	movl	$1, %ebx
	movl	$ASM_MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f		/* a kernel address: the kernel base is loaded */
	swapgs
	xorl	%ebx, %ebx
1:	ret
END save_paranoid

ENTRY paranoid_exit
	cli
	testl	%ebx, %ebx
	jnz	paranoid_restore
	testb	$3, PTREGS_CS(%rsp)
	jnz	paranoid_userspace
paranoid_swapgs:
	swapgs
paranoid_restore:
	RESTORE_REST
	RESTORE_ARGS_BP
	addq	$PTREGS_RIP, %rsp
	jmp	irq_return

/*
 * Back to user mode with work to do: leave the exception stack first, as
 * the work may sleep.
 */
paranoid_userspace:
	GET_THREAD_INFO %rcx
	movl	ASM_TI_flags(%rcx), %r12d
	andl	$ASM__TIF_WORK_MASK, %r12d
	jz	paranoid_swapgs
	movq	%rsp, %rdi
	CALL_ALIGNED sync_regs
	movq	%rax, %rsp
	testl	$ASM__TIF_NEED_RESCHED, %r12d
	jz	paranoid_notify
	sti
	CALL_ALIGNED schedule
	cli
	jmp	paranoid_userspace
paranoid_notify:
	sti
	movq	%rsp, %rdi
	xorl	%esi, %esi
	movl	%r12d, %edx
	CALL_ALIGNED do_notify_resume
	cli
	jmp	paranoid_userspace
END paranoid_exit

/* ------------------------------------------------------------ NMI */

/*
 * The NMI runs on its own stack (top T). An NMI can arrive inside another
 * once a nested exception's interrupt return has ended the processor's
 * NMI blocking; it then overwrites the processor frame at T-40. So the
 * first NMI keeps two copies below it:
 *   T-48      scratch register during the nesting test
 *   T-56      1 while an NMI runs on this processor
 *   T-96      copied frame: what the final return uses (a nested NMI
 *             rewrites it to return to repeat_nmi)
 *   T-136     saved frame: the interrupted context, never rewritten
 *   below     orig_ax and the registers of struct pt_regs
 */
ENTRY nmi
	pushq	%rdx
	/* User code cannot be inside an NMI. */
	cmpq	$ASM_KERNEL_CS, 16(%rsp)
	jne	first_nmi
	cmpq	$1, -8(%rsp)
	je	nested_nmi
	/*
	 * The word is clear, but the previous NMI may not have returned yet:
	 * the interrupted stack pointer then lies on this NMI stack.
	 */
	leaq	48(%rsp), %rdx
	cmpq	%rdx, 32(%rsp)
	ja	first_nmi
	subq	$4096, %rdx
	cmpq	%rdx, 32(%rsp)
	jb	first_nmi

nested_nmi:
	/* The first NMI is already preparing a repeat. */
	leaq	repeat_nmi(%rip), %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	leaq	end_repeat_nmi(%rip), %rdx
	cmpq	8(%rsp), %rdx
	ja	nested_nmi_out
1:
	/*
	 * Make the first NMI's final return land on repeat_nmi, which runs
	 * the handler once more for the NMI latched here. The flags are those
	 * this NMI interrupted: kernel code with interrupts off.
	 */
	leaq	repeat_nmi(%rip), %rdx
	movq	%rdx, -48(%rsp)
	movq	$ASM_KERNEL_CS, -40(%rsp)
	movq	24(%rsp), %rdx
	movq	%rdx, -32(%rsp)
	leaq	-88(%rsp), %rdx
	movq	%rdx, -24(%rsp)
	movq	$ASM_KERNEL_DS, -16(%rsp)
nested_nmi_out:
	popq	%rdx
	iretq

first_nmi:
	popq	%rdx
	subq	$8, %rsp		/* over the scratch slot */
	pushq	$1			/* NMI running */
	subq	$40, %rsp		/* the copied frame */
	/* The saved frame: a copy of the processor's. */
	.rept 5
	pushq	88(%rsp)
	.endr

	.globl repeat_nmi
repeat_nmi:
	/* Entered here with the stack at the saved frame, on a repeat too. */
	movq	$1, 80(%rsp)
	addq	$80, %rsp
	.rept 5
	pushq	-48(%rsp)
	.endr
	subq	$40, %rsp
	.globl end_repeat_nmi
end_repeat_nmi:
	pushq	$-1
	subq	$PTREGS_ORIG_RAX, %rsp
	call	save_paranoid
	/* Keep CR2: the NMI may have interrupted a page fault's entry. */
	movq	%cr2, %r12
	movq	%rsp, %rdi
	movq	$-1, %rsi
	CALL_ALIGNED do_nmi
	movq	%cr2, %rcx
	cmpq	%rcx, %r12
	je	1f
	movq	%r12, %cr2
1:	testl	%ebx, %ebx
	jnz	nmi_restore
	swapgs
nmi_restore:
	RESTORE_REST
	RESTORE_ARGS_BP
	/* Over the registers, orig_ax and the saved frame. */
	addq	$PTREGS_RIP + 40, %rsp
	/*
	 * From here a nested NMI is recognised by its stack pointer alone,
	 * and rewrites the copied frame we are about to return with. The
	 * return is the common one: a return to user code may need the
	 * espfix stack, and a faulting one becomes the user's fault.
	 */
	movq	$0, 40(%rsp)
	jmp	irq_return
END nmi

/* ------------------------------------------------------------ helpers */

/* Runs __do_softirq on this processor's interrupt stack; interrupts off. */
ENTRY do_softirq_own_stack
	pushq	%rbp
	movq	%rsp, %rbp
	incl	%gs:irq_count
	cmovzq	%gs:irq_stack_ptr, %rsp
	pushq	%rbp
	andq	$-16, %rsp
	call	__do_softirq
	leaveq
	decl	%gs:irq_count
	ret
END do_softirq_own_stack

/*
 * Loads a user GS selector while the user GS base is active. A bad
 * selector faults at gs_change; error_entry swaps to the kernel base and
 * the fix-up loads the null selector instead.
 */
ENTRY native_load_gs_index
	pushfq
	cli
	swapgs
	.globl gs_change
gs_change:
	movl	%edi, %gs
2:	mfence
	swapgs
	popfq
	ret
END native_load_gs_index

	.pushsection .fixup, "ax"
bad_gs:
	swapgs
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
	.popsection
	.pushsection __ex_table, "a"
	.balign 4
	.long	gs_change - .
	.long	bad_gs - .
	.popsection

/*
 * Entered from the context switch with %rsp at the new task's register
 * frame, %rdi the task switched away from and %r8 the new task's
 * thread_info.
 */
ENTRY ret_from_fork
	lock andl $ASM_TIF_FORK_CLEAR, ASM_TI_flags(%r8)
	pushq	$0x0002
	popfq
	/* The frame is 168 bytes below a 16 KiB boundary: realign for calls. */
	subq	$8, %rsp
	call	schedule_tail
	addq	$8, %rsp
	RESTORE_FULL
	testb	$3, PTREGS_CS(%rsp)
	jnz	int_ret_from_sys_call	/* a user task: the child of fork */
	/* A kernel thread: the function in %rbx, its argument in %rbp. */
	subq	$8, %rsp
	movq	%rbp, %rdi
	call	*%rbx
	addq	$8, %rsp
	/*
	 * The function returned, which it does only after loading a user
	 * program into this task (start_thread): enter it with ax 0.
	 */
	testb	$3, PTREGS_CS(%rsp)
	jz	1f
	movq	$0, PTREGS_RAX(%rsp)
	RESTORE_FULL
	jmp	int_ret_from_sys_call
1:	call	ret_from_fork_to_user
	ud2
END ret_from_fork

/* ------------------------------------------------------------ system calls */

/*
 * The frame of a system call is the struct pt_regs at the top of the
 * task's stack; kernel_stack points at its ip slot. The fast path stores
 * only the partial frame: r11, r10, r9, r8, ax, dx, si, di, orig_ax and ip.
 * Handlers are ordinary functions that preserve bx, bp and r12..r15, so
 * those stay live in their registers unless a full frame is stored.
 *
 * Calls run with the stack pointer 8 below the frame, which keeps it
 * aligned to 16 bytes (the frame starts 168 bytes below a 16 KiB boundary).
 */

/*
 * The frame lies at the top of the task's stack and the thread_info at its
 * base, so from the frame the thread's flags word is a fixed distance away:
 * the fast paths read it with one instruction. kernel_stack (written by
 * the context switch as the stack's top minus 40) must keep pointing at
 * the frame's ip slot for this to hold.
 */
#define SYSCALL_FRAME_TI_flags	(TI_flags - (THREAD_SIZE - PTREGS_SIZE))
	.if PTREGS_SIZE - PTREGS_RIP != 40
	.error "kernel_stack no longer points at the system-call frame's ip slot"
	.endif

/*
 * Completes the top of a partial frame: the user stack pointer, the
 * selectors, the flags (held in the r11 slot); cx was lost to the return
 * address. Clobbers r11.
 */
	.macro FIXUP_TOP_OF_STACK base=0
	movq	%gs:old_rsp, %r11
	movq	%r11, \base+PTREGS_RSP(%rsp)
	movq	$ASM_USER_DS, \base+PTREGS_SS(%rsp)
	movq	$ASM_USER_CS, \base+PTREGS_CS(%rsp)
	movq	$-1, \base+PTREGS_RCX(%rsp)
	movq	\base+PTREGS_R11(%rsp), %r11
	movq	%r11, \base+PTREGS_EFLAGS(%rsp)
	.endm

/* The opposite, for frames that leave by sysret: a handler's change of
 * the user stack pointer or flags takes effect. Clobbers r11. */
	.macro RESTORE_TOP_OF_STACK base=0
	movq	\base+PTREGS_RSP(%rsp), %r11
	movq	%r11, %gs:old_rsp
	movq	\base+PTREGS_EFLAGS(%rsp), %r11
	movq	%r11, \base+PTREGS_R11(%rsp)
	.endm

/*
 * Bounds a call number in %rax: jumps to \ok with a number the table
 * holds, falls through for one it does not. The 64-bit numbers need one
 * comparison; the x32 numbers (bit 30 set, cut to 32 bits) reach their
 * slots only when syscall.x32 is set.
 */
	.macro SYSCALL_BOUND ok
	cmpq	$__NR_x32_first - 1, %rax
	jbe	\ok
	cmpb	$0, x32_enabled(%rip)
	je	1f
	andl	$~__X32_SYSCALL_BIT, %eax
	cmpq	$NR_syscalls_64 - 1, %rax
	jbe	\ok
1:
	.endm

/*
 * The target of the syscall instruction: interrupts are off, cx holds the
 * return address, r11 the user's flags, ax the number, and di, si, dx,
 * r10, r8, r9 the arguments.
 */
ENTRY system_call
	swapgs
	.globl system_call_after_swapgs
system_call_after_swapgs:
	movq	%rsp, %gs:old_rsp
	movq	%gs:kernel_stack, %rsp
	sti
	subq	$PTREGS_RIP, %rsp
	movq	%rdi, PTREGS_RDI(%rsp)
	movq	%rsi, PTREGS_RSI(%rsp)
	movq	%rdx, PTREGS_RDX(%rsp)
	movq	%rax, PTREGS_RAX(%rsp)
	movq	%r8, PTREGS_R8(%rsp)
	movq	%r9, PTREGS_R9(%rsp)
	movq	%r10, PTREGS_R10(%rsp)
	movq	%r11, PTREGS_R11(%rsp)
	movq	%rax, PTREGS_ORIG_RAX(%rsp)
	movq	%rcx, PTREGS_RIP(%rsp)
	testl	$ASM__TIF_WORK_SYSCALL_ENTRY, SYSCALL_FRAME_TI_flags(%rsp)
	jnz	tracesys
	SYSCALL_BOUND system_call_fastpath
	movq	$ASM_MINUS_ENOSYS, PTREGS_RAX(%rsp)
	jmp	ret_from_sys_call
system_call_fastpath:
	movq	%r10, %rcx
	subq	$8, %rsp
	call	*sys_call_table(, %rax, 8)
	addq	$8, %rsp
	movq	%rax, PTREGS_RAX(%rsp)

/* The fast exit; the work mask is in %edi. */
	.globl ret_from_sys_call
ret_from_sys_call:
	movl	$ASM__TIF_ALLWORK_MASK, %edi
sysret_check:
	cli
	movl	SYSCALL_FRAME_TI_flags(%rsp), %edx
	andl	%edi, %edx
	jnz	sysret_careful
	movq	PTREGS_RIP(%rsp), %rcx
	movq	PTREGS_R11(%rsp), %r11
	movq	PTREGS_R10(%rsp), %r10
	movq	PTREGS_R9(%rsp), %r9
	movq	PTREGS_R8(%rsp), %r8
	movq	PTREGS_RAX(%rsp), %rax
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDI(%rsp), %rdi
	movq	%gs:old_rsp, %rsp
	swapgs
	sysretq

sysret_careful:
	btl	$ASM_TIF_NEED_RESCHED, %edx
	jnc	sysret_signal
	sti
	pushq	%rdi
	call	schedule
	popq	%rdi
	jmp	sysret_check

/* Anything else is done on the full exit, which returns by iret. */
sysret_signal:
	sti
	FIXUP_TOP_OF_STACK
	jmp	int_check_syscall_exit_work

/* Entry work (tracing, seccomp, audit): on a completed, full frame. */
tracesys:
	SAVE_FULL
	movq	$ASM_MINUS_ENOSYS, PTREGS_RAX(%rsp)
	FIXUP_TOP_OF_STACK
	movq	%rsp, %rdi
	subq	$8, %rsp
	call	syscall_trace_enter
	addq	$8, %rsp
	/* The tracer may have changed the arguments. */
	RESTORE_FULL
	movq	PTREGS_RDI(%rsp), %rdi
	movq	PTREGS_RSI(%rsp), %rsi
	movq	PTREGS_RDX(%rsp), %rdx
	movq	PTREGS_R10(%rsp), %r10
	movq	PTREGS_R8(%rsp), %r8
	movq	PTREGS_R9(%rsp), %r9
	SYSCALL_BOUND tracesys_call
	jmp	int_ret_from_sys_call	/* skipped: ax as it stands */
tracesys_call:
	movq	%r10, %rcx
	subq	$8, %rsp
	call	*sys_call_table(, %rax, 8)
	addq	$8, %rsp
	movq	%rax, PTREGS_RAX(%rsp)
	/* fall through */

/*
 * The full exit, on a completed frame with bx, bp and r12..r15 live. Each
 * round reads the flags with interrupts off: rescheduling first, exit
 * tracing once, then signals and resume work.
 */
	.globl int_ret_from_sys_call
int_ret_from_sys_call:
	cli
	movl	$ASM__TIF_ALLWORK_MASK, %edi
int_with_check:
	GET_THREAD_INFO %rcx
	movl	ASM_TI_flags(%rcx), %edx
	andl	%edi, %edx
	jnz	int_careful
	andl	$ASM_TS_COMPAT_CLEAR, ASM_TI_status(%rcx)
	movq	%rbp, PTREGS_RBP(%rsp)
	jmp	retint_swapgs

int_careful:
	btl	$ASM_TIF_NEED_RESCHED, %edx
	jnc	int_very_careful
	sti
	pushq	%rdi
	call	schedule
	popq	%rdi
	cli
	jmp	int_with_check

int_very_careful:
	sti
int_check_syscall_exit_work:
	SAVE_FULL
	testl	$ASM__TIF_WORK_SYSCALL_EXIT, %edx
	jz	int_signal
	pushq	%rdi
	leaq	8(%rsp), %rdi
	call	syscall_trace_leave
	popq	%rdi
	andl	$ASM_TIF_EXIT_WORK_DONE, %edi
	jmp	int_restore_rest

int_signal:
	testl	$ASM__TIF_DO_NOTIFY_MASK, %edx
	jz	1f
	movq	%rsp, %rdi
	xorl	%esi, %esi
	subq	$8, %rsp
	call	do_notify_resume
	addq	$8, %rsp
1:	movl	$ASM__TIF_WORK_MASK, %edi
int_restore_rest:
	RESTORE_FULL
	cli
	jmp	int_with_check
END system_call

/*
 * Calls that fork: the child copies the whole frame, so it is completed
 * and stored first. Entered by the table call: the frame lies 16 bytes up
 * (the return address and the alignment word). Returns into the fast exit.
 */
	.macro FORK_LIKE name
ENTRY stub_\name
	SAVE_FULL 16
	FIXUP_TOP_OF_STACK 16
	subq	$8, %rsp
	call	sys_\name
	addq	$8, %rsp
	RESTORE_TOP_OF_STACK 16
	ret
END stub_\name
	.endm

	FORK_LIKE clone
	FORK_LIKE fork
	FORK_LIKE vfork

/* iopl changes the flags the user gets back: only the top is needed. */
ENTRY stub_iopl
	FIXUP_TOP_OF_STACK 16
	subq	$8, %rsp
	call	sys_iopl
	addq	$8, %rsp
	RESTORE_TOP_OF_STACK 16
	ret
END stub_iopl

/*
 * Calls that replace the whole frame (a new program, a signal return):
 * every register of the new frame reaches the user, through iret.
 */
	.macro PTREGSCALL_FULL stub func
ENTRY \stub
	addq	$16, %rsp
	SAVE_FULL
	FIXUP_TOP_OF_STACK
	subq	$8, %rsp
	call	\func
	addq	$8, %rsp
	movq	%rax, PTREGS_RAX(%rsp)
	RESTORE_FULL
	jmp	int_ret_from_sys_call
END \stub
	.endm

	PTREGSCALL_FULL stub_execve SyS_execve
	PTREGSCALL_FULL stub_rt_sigreturn sys_rt_sigreturn
	PTREGSCALL_FULL stub_x32_rt_sigreturn sys32_x32_rt_sigreturn
	PTREGSCALL_FULL stub_x32_execve compat_sys_execve

/*
 * The compatibility-mode targets of syscall and sysenter until the 32-bit
 * entry exists: the call fails with -ENOSYS without touching the stack.
 */
ENTRY ignore_sysret
	movq	$ASM_MINUS_ENOSYS, %rax
	sysretl
END ignore_sysret

/* The user stack pointer of the system call in progress on this CPU. */
	.section .data..percpu, "aw"
	.balign 8
	.globl old_rsp
old_rsp:
	.quad	0
	.section .entry.text, "ax"

/* The interrupt-stack nesting count: -1 while off the interrupt stack. */
	.section .data..percpu, "aw"
	.balign 4
	.globl irq_count
irq_count:
	.long	-1

	.section .note.GNU-stack, "", @progbits
