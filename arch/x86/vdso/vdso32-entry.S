/*
 * The 32-bit images' entry points: __kernel_vsyscall, which enters the
 * kernel the way this image's processor allows (VDSO32_ENTRY: 0 int 0x80,
 * 1 syscall, 2 sysenter), and the signal-return trampolines.
 */
	.text
	.globl	__kernel_vsyscall
	.type	__kernel_vsyscall, @function
	.balign	32
__kernel_vsyscall:
#if VDSO32_ENTRY == 0
	int	$0x80
	ret
#elif VDSO32_ENTRY == 1
	/* The second argument travels in bp: cx takes the return address. */
	push	%ebp
	mov	%ecx, %ebp
	syscall
	/* The stack segment is reloaded after a 32-bit sysret. */
	mov	$0x2b, %ecx
	mov	%ecx, %ss
	mov	%ebp, %ecx
	pop	%ebp
	ret
#else
	/* The kernel returns to VDSO32_SYSENTER_RETURN and the pops below. */
	push	%ecx
	push	%edx
	push	%ebp
	mov	%esp, %ebp
	sysenter
	/* An interrupted call restarts here, through int 0x80. */
	.rept 7
	nop
	.endr
	int	$0x80
	.globl	VDSO32_SYSENTER_RETURN
VDSO32_SYSENTER_RETURN:
	pop	%ebp
	pop	%edx
	pop	%ecx
	ret
#endif
	.size	__kernel_vsyscall, . - __kernel_vsyscall

#if VDSO32_ENTRY == 1
#define KERNEL_ENTRY syscall
#else
#define KERNEL_ENTRY int $0x80
#endif

	.globl	__kernel_sigreturn
	.type	__kernel_sigreturn, @function
	.balign	32
__kernel_sigreturn:
	pop	%eax
	mov	$119, %eax
	KERNEL_ENTRY
	.size	__kernel_sigreturn, . - __kernel_sigreturn

	.globl	__kernel_rt_sigreturn
	.type	__kernel_rt_sigreturn, @function
	.balign	32
__kernel_rt_sigreturn:
	mov	$173, %eax
	KERNEL_ENTRY
	.size	__kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/*
 * The hardware-capability note: one entry "nosegneg" whose enable mask
 * (VDSO32_NOTE_MASK) is 0.
 */
	.section .note.gnu.hwcap, "a", @note
	.balign 4
	.long	2f - 1f			/* name size */
	.long	4f - 3f			/* descriptor size */
	.long	2			/* NT_GNU_HWCAP */
1:	.asciz	"GNU"
2:	.balign 4
3:	.long	1			/* one capability */
	.globl	VDSO32_NOTE_MASK
VDSO32_NOTE_MASK:
	.long	0			/* enable mask */
	.byte	0			/* bit 0 */
	.asciz	"nosegneg"
	.balign 4
4:

	.section .note.GNU-stack, "", @progbits
