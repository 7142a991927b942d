/*
 * The register-level routines of a paravirtual Xen guest:
 *
 * - the direct interrupt-flag operations, which read and write this CPU's
 *   registered vcpu_info (the per-CPU xen_vcpu_info) and keep every
 *   register but their result, short enough to be copied into the call
 *   sites (xen_patch); the two that may force event delivery end in a call
 *   to check_events, whose displacement xen_patch moves with the copy;
 * - the entries the hypervisor enters the kernel by on a system call or
 *   an exception (its frame holds the user's RCX and R11 first), and the
 *   returns to user mode, which go through the iret hypercall because the
 *   guest kernel cannot execute sysret, sysexit or iret to user mode.
 *
 * The hypervisor's numbers come from arch/x86/xen/cpu.h, which pins them
 * against the records they describe.
 */
#include <asm/desc.h>
#include <asm/linkage.h>
#include <asm/ptrace.h>
#include "cpu.h"

	.text

/* ------------------------------------------------- interrupt-flag operations */

/*
 * Unmask events; when one is pending, have the hypervisor deliver it. The
 * store comes before the read, so an event arriving in between is either
 * delivered at once or seen here as pending.
 */
ENTRY xen_irq_enable_direct
	movb	$0, %gs:xen_vcpu_info + XEN_vcpu_info_mask
	testb	$0xff, %gs:xen_vcpu_info + XEN_vcpu_info_pending
	jz	1f
	.globl	xen_irq_enable_direct_reloc
xen_irq_enable_direct_reloc = . + 1
	call	check_events
1:
	.globl	xen_irq_enable_direct_end
xen_irq_enable_direct_end:
	ret
END xen_irq_enable_direct

ENTRY xen_irq_disable_direct
	movb	$1, %gs:xen_vcpu_info + XEN_vcpu_info_mask
	.globl	xen_irq_disable_direct_end
xen_irq_disable_direct_end:
	ret
END xen_irq_disable_direct

/*
 * The flags word: AH = 2 (bit 9, interrupts enabled) when events are not
 * masked, else 0. The rest of the result is undefined.
 */
ENTRY xen_save_fl_direct
	testb	$0xff, %gs:xen_vcpu_info + XEN_vcpu_info_mask
	setz	%ah
	addb	%ah, %ah
	.globl	xen_save_fl_direct_end
xen_save_fl_direct_end:
	ret
END xen_save_fl_direct

/*
 * Mask events unless bit 9 of the argument is set; then, when an event is
 * pending and events are unmasked (the word {pending, mask} is 0x0001),
 * force its delivery.
 */
ENTRY xen_restore_fl_direct
	testw	$XEN_EFLAGS_IF, %di
	setz	%gs:xen_vcpu_info + XEN_vcpu_info_mask
	cmpw	$0x0001, %gs:xen_vcpu_info + XEN_vcpu_info_pending
	jnz	1f
	.globl	xen_restore_fl_direct_reloc
xen_restore_fl_direct_reloc = . + 1
	call	check_events
1:
	.globl	xen_restore_fl_direct_end
xen_restore_fl_direct_end:
	ret
END xen_restore_fl_direct

/*
 * The slow path of the two above: forces delivery of pending events,
 * keeping every caller-saved register.
 */
ENTRY check_events
	push	%rax
	push	%rcx
	push	%rdx
	push	%rsi
	push	%rdi
	push	%r8
	push	%r9
	push	%r10
	push	%r11
	call	xen_force_evtchn_callback
	pop	%r11
	pop	%r10
	pop	%r9
	pop	%r8
	pop	%rdi
	pop	%rsi
	pop	%rdx
	pop	%rcx
	pop	%rax
	ret
END check_events

/* CR2 of this CPU as the hypervisor left it in vcpu_info. */
ENTRY xen_read_cr2_direct
	movq	%gs:xen_vcpu_info + XEN_vcpu_info_arch_cr2, %rax
	ret
END xen_read_cr2_direct

/* ------------------------------------------------------- entries and returns */

/*
 * Called first by an exception entry: the hypervisor's frame holds the
 * user's RCX and R11 above the return address. Reload them and return
 * with those two words gone, leaving the processor-style frame.
 */
ENTRY xen_adjust_exception_frame
	movq	8(%rsp), %rcx
	movq	16(%rsp), %r11
	ret	$16
END xen_adjust_exception_frame

/*
 * System-call entries: the frame is RCX, R11, then RIP, CS, RFLAGS, RSP,
 * SS. Take the user registers and stack from it and continue in the
 * native entry after its stack switch would have been made.
 */
	.macro XEN_SYSCALL_ENTRY name target
ENTRY \name
	movq	0(%rsp), %rcx
	movq	8(%rsp), %r11
	movq	XEN_ENTRY_FRAME_RSP(%rsp), %rsp
	jmp	\target
END \name
	.endm

	XEN_SYSCALL_ENTRY xen_syscall_target system_call_after_swapgs
	XEN_SYSCALL_ENTRY xen_syscall32_target ia32_cstar_target
	XEN_SYSCALL_ENTRY xen_sysenter_target ia32_sysenter_target

/*
 * Returns to user mode. Each leaves the hypervisor's iret frame (flags
 * word, RIP, CS, RFLAGS, RSP, SS; lowest address first) on the stack and
 * jumps to the iret hypercall, which does not come back.
 */
ENTRY xen_iret
	pushq	$XEN_IRET_FLAGS_NONE
	jmp	hypercall_page + XEN_HYPERCALL_IRET
END xen_iret

/* From a 64-bit system call: RCX is the user's RIP, R11 its flags, RSP
 * already its stack. */
ENTRY xen_sysret64
	movq	%rsp, %gs:old_rsp
	movq	%gs:kernel_stack, %rsp
	pushq	$__USER_DS
	pushq	%gs:old_rsp
	pushq	%r11
	pushq	$__USER_CS
	pushq	%rcx
	pushq	$XEN_IRET_FLAGS_SYSCALL
	jmp	hypercall_page + XEN_HYPERCALL_IRET
END xen_sysret64

/* From a 32-bit SYSCALL: the same into 32-bit code. */
ENTRY xen_sysret32
	movq	%rsp, %gs:old_rsp
	movq	%gs:kernel_stack, %rsp
	pushq	$__USER_DS
	pushq	%gs:old_rsp
	pushq	%r11
	pushq	$__USER32_CS
	pushq	%rcx
	pushq	$XEN_IRET_FLAGS_NONE
	jmp	hypercall_page + XEN_HYPERCALL_IRET
END xen_sysret32

/* From SYSENTER: RCX is the user's stack, RDX its RIP; interrupts on. */
ENTRY xen_sysexit
	pushq	$__USER_DS
	pushq	%rcx
	pushq	$XEN_EFLAGS_IF
	pushq	$__USER32_CS
	pushq	%rdx
	pushq	$XEN_IRET_FLAGS_NONE
	jmp	hypercall_page + XEN_HYPERCALL_IRET
END xen_sysexit

/*
 * The debug, breakpoint and stack-segment exceptions under the
 * hypervisor: no interrupt stacks, so plain entries on the kernel stack
 * after the hypervisor's two extra words are taken off.
 */
	.macro XEN_EXCEPTION name handler has_error_code
ENTRY \name
	call	xen_adjust_exception_frame
	.if \has_error_code == 0
	pushq	$-1
	.endif
	subq	$PTREGS_ORIG_RAX, %rsp
	call	error_entry
	movq	%rsp, %rdi
	.if \has_error_code
	movq	PTREGS_ORIG_RAX(%rsp), %rsi
	movq	$-1, PTREGS_ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	movq	%rsp, %rbp
	andq	$-16, %rsp
	call	\handler
	movq	%rbp, %rsp
	jmp	error_exit
END \name
	.endm

	XEN_EXCEPTION xen_debug do_debug 0
	XEN_EXCEPTION xen_int3 do_int3 0
	XEN_EXCEPTION xen_stack_segment do_stack_segment 1

/*
 * The event callback: the hypervisor enters here (events masked) to
 * deliver pending events; a plain exception stub around
 * xen_do_hypervisor_callback.
 */
	XEN_EXCEPTION xen_hypervisor_callback xen_do_hypervisor_callback 0

/* rdi: the saved registers. The upcall runs on this CPU's interrupt
 * stack unless it is already on it. */
ENTRY xen_do_hypervisor_callback
	pushq	%rbp
	movq	%rsp, %rbp
	incl	%gs:irq_count
	cmovzq	%gs:irq_stack_ptr, %rsp
	pushq	%rbp
	andq	$-16, %rsp
	call	xen_evtchn_do_upcall
	leaveq
	decl	%gs:irq_count
	ret
END xen_do_hypervisor_callback

/*
 * The failsafe callback: reloading a data selector failed on the way back
 * to the guest. The hypervisor's frame is RCX, R11, DS, ES, FS, GS, then
 * the processor-style frame. With the four selectors as saved, the return
 * itself failed: a general protection fault (error code 0) at the return's
 * target. Otherwise the hypervisor has replaced a selector already: go
 * back through the ordinary exit with a full frame that is no system call.
 */
ENTRY xen_failsafe_callback
	movl	%ds, %ecx
	cmpw	%cx, 0x10(%rsp)
	jne	1f
	movl	%es, %ecx
	cmpw	%cx, 0x18(%rsp)
	jne	1f
	movl	%fs, %ecx
	cmpw	%cx, 0x20(%rsp)
	jne	1f
	movl	%gs, %ecx
	cmpw	%cx, 0x28(%rsp)
	jne	1f
	movq	0(%rsp), %rcx
	movq	8(%rsp), %r11
	addq	$0x30, %rsp
	pushq	$0
	jmp	general_protection
1:
	movq	0(%rsp), %rcx
	movq	8(%rsp), %r11
	addq	$0x30, %rsp
	pushq	$-1
	subq	$PTREGS_ORIG_RAX, %rsp
	call	error_entry
	jmp	error_exit
END xen_failsafe_callback
