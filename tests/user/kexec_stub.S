/*
 * The first code of a kexec image made by kexec_loader: entered in 64-bit
 * mode with every general register 0 and an identity mapping, it drops to
 * 32-bit protected mode with paging off and enters the boot shim's PVH
 * entry with EBX pointing at the start-of-day information, as QEMU would.
 * Position independent; the loader fills the two words at its end.
 */
	.section .rodata
	.globl kexec_stub_start, kexec_stub_end, kexec_stub_info, kexec_stub_entry
	.code64
kexec_stub_start:
	leaq	stub_gdt(%rip), %rax
	movq	%rax, stub_gdt_desc + 2(%rip)
	lgdt	stub_gdt_desc(%rip)
	leaq	stub_stack_top(%rip), %rsp
	leaq	1f(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq

	.code32
1:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	/* Paging off, then long mode off. */
	movl	%cr0, %eax
	andl	$0x7fffffff, %eax
	movl	%eax, %cr0
	movl	$0xc0000080, %ecx
	rdmsr
	andl	$~0x100, %eax
	wrmsr
	call	2f
2:	popl	%esi
	movl	(kexec_stub_info - 2b)(%esi), %ebx
	movl	(kexec_stub_entry - 2b)(%esi), %eax
	jmp	*%eax

	.balign 16
stub_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
stub_gdt_desc:
	.word	3 * 8 - 1
	.quad	0
	.balign 16
	.skip	256
stub_stack_top:
kexec_stub_info:
	.long	0	/* physical address of the start-of-day information */
kexec_stub_entry:
	.long	0	/* the shim's PVH entry */
kexec_stub_end:

	.section .note.GNU-stack, "", @progbits

/*
 * A crash image for the crash hand-over test: entered as a crash kernel
 * would be, it writes its line to the first serial port (which the dead
 * kernel left set up), then the last line of the dead kernel's
 * VMCOREINFO note (the crash time its crash path appended), whose
 * physical address the loader fills in, and halts.
 */
	.section .rodata
	.globl kexec_crash_stub_start, kexec_crash_stub_end, kexec_crash_stub_note
	.code64
kexec_crash_stub_start:
	movw	$0x3f8, %dx
	leaq	crash_stub_line(%rip), %rsi
	call	crash_stub_puts
	movq	kexec_crash_stub_note(%rip), %rbx
	movl	4(%rbx), %ecx		/* the text's length */
	leaq	24(%rbx), %rsi		/* after the header and "VMCOREINFO" */
	leaq	-1(%rsi,%rcx), %rdi	/* its last character, a line end */
1:	decq	%rdi
	cmpq	%rsi, %rdi
	jb	2f
	cmpb	$0x0a, (%rdi)
	jne	1b
2:	incq	%rdi
	movq	%rdi, %rsi
3:	lodsb
	outb	%al, %dx
	cmpb	$0x0a, %al
	jne	3b
4:	cli
	hlt
	jmp	4b

/* Writes the NUL-terminated line at rsi to the port in dx. */
crash_stub_puts:
	lodsb
	testb	%al, %al
	jz	1f
	outb	%al, %dx
	jmp	crash_stub_puts
1:	ret

crash_stub_line:
	.asciz	"kexec crash image entered\n"
	.balign 8
kexec_crash_stub_note:
	.quad	0	/* physical address of the VMCOREINFO note */
kexec_crash_stub_end:

	.section .note.GNU-stack, "", @progbits

/*
 * The first code of a crash kernel made by kexec_loader: entered in 64-bit
 * mode with an identity mapping, it enters the flat kernel image at its
 * start with RSI holding the boot-parameter block, as the boot shim does.
 * Position independent; the loader fills the two words at its end.
 */
	.section .rodata
	.globl kexec_kernel_stub_start, kexec_kernel_stub_end
	.globl kexec_kernel_stub_params, kexec_kernel_stub_entry
	.code64
kexec_kernel_stub_start:
	movq	kexec_kernel_stub_params(%rip), %rsi
	movq	kexec_kernel_stub_entry(%rip), %rax
	jmp	*%rax
	.balign 8
kexec_kernel_stub_params:
	.quad	0	/* physical address of the boot-parameter block */
kexec_kernel_stub_entry:
	.quad	0	/* physical address of the kernel image's start */
kexec_kernel_stub_end:

	.section .note.GNU-stack, "", @progbits
