/*
 * The relocation code of the kexec hand-over.
 *
 * relocate_kernel(list head, page list, start, preserve_context) runs first
 * at its link address, switches to the image's identity table, in which
 * this page's link address leads to the copy in the control page, and goes
 * on from the copy: it moves every source page of the entry list to its
 * destination (exchanging the two through the swap page) and enters the
 * new image at start, in 64-bit mode with every general register 0 and the
 * word 0 on top of its stack. Nothing of the running system is touched
 * after the switch. Images that expect to come back are never loaded
 * here, so the code has no way back.
 */
#include <asm/kexec.h>

#define PAGE_SIZE 4096
#define PAGE_MASK 0xfffffffffffff000

#define X86_CR0_PE (1 << 0)
#define X86_CR0_EM (1 << 2)
#define X86_CR0_TS (1 << 3)
#define X86_CR0_WP (1 << 16)
#define X86_CR0_AM (1 << 18)
#define X86_CR0_PG (1 << 31)
#define X86_CR4_PAE (1 << 5)

#define IND_DESTINATION_BIT 0
#define IND_INDIRECTION_BIT 1
#define IND_DONE_BIT 2
#define IND_SOURCE_BIT 3

	.text
	.balign PAGE_SIZE
	.code64
	.globl relocate_kernel
relocate_kernel:
	/* rdi: list head, rsi: page list, rdx: start, rcx: preserve_context */
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushf

	movq	8 * VA_CONTROL_PAGE(%rsi), %r11
	movq	%rsp, KEXEC_RSP(%r11)
	movq	%cr0, %rax
	movq	%rax, KEXEC_CR0(%r11)
	movq	%cr3, %rax
	movq	%rax, KEXEC_CR3(%r11)
	movq	%cr4, %rax
	movq	%rax, KEXEC_CR4(%r11)

	/* Interrupts off, direction up. */
	pushq	$0
	popfq

	movq	8 * PA_CONTROL_PAGE(%rsi), %r8
	movq	8 * PA_TABLE_PAGE(%rsi), %r9
	movq	8 * PA_SWAP_PAGE(%rsi), %r10

	movq	%r9, KEXEC_CP_PA_TABLE_PAGE(%r11)
	movq	%r10, KEXEC_CP_PA_SWAP_PAGE(%r11)
	movq	%rdi, KEXEC_CP_PA_BACKUP_PAGES_MAP(%r11)

	/* The identity table; this page's link address now reads the copy. */
	movq	%r9, %cr3

	leaq	PAGE_SIZE(%r8), %rsp
	addq	$(identity_mapped - relocate_kernel), %r8
	pushq	%r8
	ret

identity_mapped:
	/* r9: identity table, r10: swap page, rdi: list head, rdx: start */
	pushq	$0
	pushq	%rdx

	movq	%cr0, %rax
	andq	$~(X86_CR0_AM | X86_CR0_WP | X86_CR0_TS | X86_CR0_EM), %rax
	orl	$(X86_CR0_PG | X86_CR0_PE), %eax
	movq	%rax, %cr0
	movl	$X86_CR4_PAE, %eax
	movq	%rax, %cr4
	/* Flush the translation buffer. */
	movq	%r9, %cr3

	call	swap_pages

	movq	%cr3, %rax
	movq	%rax, %cr3

	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%esi, %esi
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%r12d, %r12d
	xorl	%r13d, %r13d
	xorl	%r14d, %r14d
	xorl	%r15d, %r15d
	/* Pops start; the word 0 stays on top of the new image's stack. */
	ret

/*
 * Walks the entry list from rdi; exchanges every source page with its
 * destination through the swap page in r10. Uses rax, rbx, rcx, rdx, rsi,
 * rdi.
 */
swap_pages:
	movq	%rdi, %rcx	/* the current word */
	xorl	%edi, %edi	/* the current destination */
	xorl	%ebx, %ebx	/* where the next word is read */
	jmp	1f

0:	movq	(%rbx), %rcx
	addq	$8, %rbx
1:	btq	$IND_DESTINATION_BIT, %rcx
	jnc	2f
	movq	%rcx, %rdi
	andq	$PAGE_MASK, %rdi
	jmp	0b
2:	btq	$IND_INDIRECTION_BIT, %rcx
	jnc	3f
	movq	%rcx, %rbx
	andq	$PAGE_MASK, %rbx
	jmp	0b
3:	btq	$IND_DONE_BIT, %rcx
	jc	4f
	btq	$IND_SOURCE_BIT, %rcx
	jnc	0b

	movq	%rcx, %rsi
	andq	$PAGE_MASK, %rsi
	movq	%rdi, %rdx	/* destination */
	movq	%rsi, %rax	/* source */

	/* source to swap */
	movq	%r10, %rdi
	movl	$(PAGE_SIZE / 8), %ecx
	rep movsq
	/* destination to source */
	movq	%rax, %rdi
	movq	%rdx, %rsi
	movl	$(PAGE_SIZE / 8), %ecx
	rep movsq
	/* swap to destination; rdi ends on the next destination page */
	movq	%rdx, %rdi
	movq	%r10, %rsi
	movl	$(PAGE_SIZE / 8), %ecx
	rep movsq
	jmp	0b
4:	ret

	.globl kexec_control_code_size
	.set kexec_control_code_size, . - relocate_kernel
	/*
	 * The copy always takes the first 2048 bytes of the page; the
	 * assembler refuses this line once the code outgrows them.
	 */
	.org	relocate_kernel + KEXEC_CONTROL_CODE_MAX_SIZE
	.balign PAGE_SIZE

	.section .note.GNU-stack, "", @progbits
