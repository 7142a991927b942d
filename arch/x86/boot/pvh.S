/*
 * Entry of the boot shim, the stand-in for a boot loader.
 *
 * QEMU's -kernel loads this 32-bit image and enters it through its PVH
 * entry note in 32-bit protected mode, paging off, EBX pointing at the
 * start-of-day information. shim_main() chooses the kernel image's place
 * and fills the boot-parameter block; the code here then enters long mode
 * with an identity mapping of the first 4 GiB, copies the image to its
 * place eight bytes a step, and jumps to the image's entry with RSI
 * holding the block's physical address.
 */

#define MSR_EFER 0xc0000080

	.section .note.pvh, "a"
	.balign 4
	.long	4		/* owner name size */
	.long	4		/* descriptor size */
	.long	18		/* physical 32-bit entry point */
	.asciz	"Xen"
	.long	pvh_start

	.text
	.code32
	.globl pvh_start
pvh_start:
	cli
	cld
	lgdt	shim_gdt_desc
	ljmp	$0x08, $1f
1:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	$shim_stack_top, %esp

	pushl	%ebx
	call	shim_main
	addl	$4, %esp

	/* Long mode: PAE, the identity tables, EFER.LME, then paging. */
	movl	%cr4, %eax
	orl	$0x20, %eax
	movl	%eax, %cr4
	movl	$shim_pml4, %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	orl	$0x100, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x18, $2f

	.code64
2:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	/*
	 * The payload to the image's place. The image may start inside the
	 * payload's own tail (the shim's code, data and stack lie below the
	 * payload and the placement check keeps the image off them): a
	 * destination above the source is copied from the end down, so that
	 * no byte is overwritten before it is read.
	 */
	movl	shim_kernel_entry(%rip), %edi
	movl	$kernel_payload, %esi
	movl	shim_payload_size(%rip), %ecx
	movl	%ecx, %edx
	cmpq	%rsi, %rdi
	ja	3f
	/* Upwards: whole quadwords, then the rest. */
	shrl	$3, %ecx
	rep movsq
	movl	%edx, %ecx
	andl	$7, %ecx
	rep movsb
	jmp	4f
	/* Downwards: the odd bytes at the end, then whole quadwords. */
3:	leaq	-1(%rsi,%rcx), %rsi
	leaq	-1(%rdi,%rcx), %rdi
	andl	$7, %ecx
	std
	rep movsb
	subq	$7, %rsi
	subq	$7, %rdi
	movl	%edx, %ecx
	shrl	$3, %ecx
	rep movsq
	cld
4:
	movl	shim_boot_params_addr(%rip), %esi
	movl	shim_kernel_entry(%rip), %eax
	jmp	*%rax

	.data
	.balign 16
shim_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
	.quad	0x00af9a000000ffff	/* 0x18: 64-bit code */
shim_gdt_desc:
	.word	4 * 8 - 1
	.long	shim_gdt

	.bss
	.balign 16
	.skip	16384
shim_stack_top:

	.section .note.GNU-stack, "", @progbits
