/*
 * User-mode blob for the local-descriptor-table tests, entered with
 * si = the data pages (shared with the child it forks). Results:
 *   0 modify_ldt write of entry 0     8 read through %fs (selector 7)
 *  16 the child's read through %fs   24 the child's read through %gs
 *  32 wait4's result                 40 read through %fs after the wait
 *  48 %fs after the wait             56 write of entry 600 (growth)
 *  64 read through %fs after growth  72 read of 0x4000 bytes of the table
 *  80 default read of 200 bytes      88 count 15: -EINVAL
 *  96 function 5: -ENOSYS           104 entry 8192: -EINVAL
 * 112 contents 3 (present, new mode): -EINVAL
 * 0x100 user_desc records; 0x200 the word read through the segment;
 * 0x300 the default-table buffer; 0x1000 the table read back.
 */
#include <asm/unistd_64.h>

/*
 * USER_DESC at, entry, base, limit, flags writes a user_desc record at
 * offset at of the data pages (base an immediate or a register);
 * MODIFY_LDT func, rec, count, dst calls modify_ldt(func, the data pages
 * + rec, count) and stores its result at offset dst.
 */
.macro USER_DESC at, entry, base, limit, flags
	movl	$\entry, \at(%r12)
	movl	\base, \at+4(%r12)
	movl	$\limit, \at+8(%r12)
	movl	$\flags, \at+12(%r12)
.endm

.macro MODIFY_LDT func, rec, count, dst
	movl	$__NR_modify_ldt, %eax
	movl	$\func, %edi
	leaq	\rec(%r12), %rsi
	movl	$\count, %edx
	syscall
	movq	%rax, \dst(%r12)
.endm

	.section .rodata, "a"

	.globl blob_ldt, blob_ldt_end
blob_ldt:
	movq	%rsi, %r12
	movq	$0x7777, 0x200(%r12)
	/* entry 0: base = the data pages, 4 GiB in pages, 32-bit data */
	USER_DESC 0x100, 0, %r12d, 0xfffff, 0x51	/* seg_32bit, limit_in_pages, useable */
	MODIFY_LDT 0x11, 0x100, 16, 0
	movl	$7, %eax		/* LDT entry 0, privilege 3 */
	movl	%eax, %fs
	movq	%fs:0x200, %rax
	movq	%rax, 8(%r12)

	movl	$57, %eax		/* fork: the child gets a copy of the table */
	syscall
	testq	%rax, %rax
	jnz	1f
	movq	%fs:0x200, %rax
	movq	%rax, 16(%r12)
	movl	$7, %eax
	movl	%eax, %gs
	movq	%gs:0x200, %rax
	movq	%rax, 24(%r12)
	movl	$60, %eax
	xorl	%edi, %edi
	syscall
	ud2
1:	movq	%rax, %rdi		/* wait4: switches away and back */
	xorl	%esi, %esi
	xorl	%edx, %edx
	xorl	%r10d, %r10d
	movl	$61, %eax
	syscall
	movq	%rax, 32(%r12)
	movq	%fs:0x200, %rax
	movq	%rax, 40(%r12)
	movl	%fs, %eax
	movq	%rax, 48(%r12)

	/* entry 600 grows the table to 1024 entries */
	USER_DESC 0x110, 600, $0x1000, 0xff, 0x01
	MODIFY_LDT 0x11, 0x110, 16, 56
	movq	%fs:0x200, %rax
	movq	%rax, 64(%r12)

	leaq	0x1000(%r12), %rdi	/* the read buffer, filled with 0xff */
	movl	$0x4000, %ecx
	movb	$0xff, %al
	rep stosb
	MODIFY_LDT 0, 0x1000, 0x4000, 72

	leaq	0x300(%r12), %rdi
	movl	$200, %ecx
	movb	$0xff, %al
	rep stosb
	MODIFY_LDT 2, 0x300, 200, 80

	MODIFY_LDT 0x11, 0x100, 15, 88
	MODIFY_LDT 5, 0x100, 16, 96
	movl	$8192, 0x120(%r12)
	MODIFY_LDT 0x11, 0x120, 16, 104
	USER_DESC 0x130, 1, $0x1000, 0xff, 0x07	/* seg_32bit, contents 3 */
	MODIFY_LDT 0x11, 0x130, 16, 112

	movl	$231, %eax
	xorl	%edi, %edi
	syscall
	ud2
blob_ldt_end:
