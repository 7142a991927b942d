/*
 * First code of the image.
 *
 * The boot loader enters startup_64 in 64-bit mode with paging on, an
 * identity mapping of low memory, and RSI holding the physical address of
 * the boot-parameter block. The image may sit at any 2 MiB-aligned physical
 * address; the code here runs position-independently until it has fixed up
 * its page tables for where it was put and moved to the high addresses.
 */

#include <asm/desc.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/thread_info.h>

#include "head_ident_map.h"

/* The top-level and second-level slots of the two high mappings. */
#define L4_PAGE_OFFSET		((__PAGE_OFFSET >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define L4_START_KERNEL		((__START_KERNEL_map >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define L3_START_KERNEL		((__START_KERNEL_map >> PUD_SHIFT) & (PTRS_PER_PUD - 1))

	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	/* The load delta: where we run minus where we were linked for. */
	leaq	_text(%rip), %rbp
	subq	$(_text - __START_KERNEL_map), %rbp

	/* No output is possible yet: a bad load address just stops here. */
	testl	$(PMD_SIZE - 1), %ebp
	jnz	bad_address
	leaq	_text(%rip), %rax
	shrq	$MAX_PHYSMEM_BITS, %rax
	jnz	bad_address

	/* Fix up the image's own tables for the delta. */
	addq	%rbp, early_level4_pgt + (L4_START_KERNEL * 8)(%rip)
	addq	%rbp, level3_kernel_pgt + (L3_START_KERNEL * 8)(%rip)
	addq	%rbp, level3_kernel_pgt + (L4_START_KERNEL * 8)(%rip)
	addq	%rbp, level2_fixmap_pgt + (506 * 8)(%rip)

	leaq	level2_kernel_pgt(%rip), %rdi
	leaq	PAGE_SIZE(%rdi), %r8
1:	testb	$1, 0(%rdi)
	jz	2f
	addq	%rbp, 0(%rdi)
2:	addq	$8, %rdi
	cmpq	%r8, %rdi
	jne	1b

	/*
	 * Identity-map the whole image with 2 MiB pages from pool pages 0
	 * and 1, so that the code below survives the switch to our own
	 * top-level table.
	 */
	leaq	_text(%rip), %rdi		/* P, the physical start */
	leaq	_end(%rip), %rcx		/* E, the physical end */
	leaq	early_level4_pgt(%rip), %rbx
	leaq	early_dynamic_pgts(%rip), %r8	/* pool page 0 */
	leaq	PAGE_SIZE(%r8), %r9		/* pool page 1 */
	IDENT_MAP_IMAGE %rdi, %rcx, %rbx, %r8, %r9

	addq	%rbp, phys_base(%rip)

	movq	$(early_level4_pgt - __START_KERNEL_map), %rax
	jmp	1f

	/* Secondary processors arrive here from the real-mode trampoline. */
	.globl secondary_startup_64
secondary_startup_64:
	movq	$(init_level4_pgt - __START_KERNEL_map), %rax
1:
	movl	$0xa0, %ecx			/* PAE and global pages */
	movq	%rcx, %cr4

	addq	phys_base(%rip), %rax
	movq	%rax, %cr3

	movq	$1f, %rax
	jmp	*%rax
1:
	/* From here on the code runs at its high virtual address. */
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$0, %eax			/* system-call enable */
	btl	$20, %edi
	jnc	1f
	btsl	$11, %eax			/* no-execute enable */
	btsq	$63, early_pmd_flags(%rip)
1:	wrmsr

	movl	$0x80050033, %eax		/* PE MP ET NE WP AM PG */
	movq	%rax, %cr0

	movq	stack_start(%rip), %rsp
	pushq	$0
	popfq

	lgdt	early_gdt_descr(%rip)
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs

	/* The GS base reaches this processor's per-CPU area. */
	movl	$MSR_GS_BASE, %ecx
	movl	initial_gs(%rip), %eax
	movl	initial_gs + 4(%rip), %edx
	wrmsr

	movq	%rsi, %rdi			/* boot-parameter block */
	movq	initial_code(%rip), %rax
	pushq	$0				/* stops stack walks */
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

	/* Restarts processor 0 when it comes back from the offline state. */
	.globl start_cpu0
start_cpu0:
	movq	stack_start(%rip), %rsp
	movq	initial_code(%rip), %rax
	pushq	$0
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

bad_address:
	jmp	bad_address

/*
 * Early exception stubs: one per vector 0 to 31, nine bytes apart. Each
 * pushes a zero error code where the processor does not push one, then its
 * vector number, and enters the common body.
 */
	.section .init.text, "ax"
	.globl early_idt_handlers
	.balign 16
early_idt_handlers:
	i = 0
	.rept 32
	.if ((0x27d00 >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	.byte	0xe9
	.long	early_idt_handler - (. + 4)
	i = i + 1
	.fill early_idt_handlers + i * 9 - ., 1, 0xcc
	.if . - early_idt_handlers - i * 9
	.error "an early exception stub is not nine bytes long"
	.endif
	.endr

	.globl early_idt_handler
early_idt_handler:
	/*
	 * Frame: vector at 0(%rsp), error code, RIP, CS, RFLAGS, RSP, SS.
	 * An NMI needs nothing from us.
	 */
	cld
	cmpl	$2, (%rsp)
	je	.Lis_nmi

	cmpl	$2, early_recursion_flag(%rip)
	jz	.Lhalt_loop
	incl	early_recursion_flag(%rip)

	pushq	%rax
	pushq	%rcx
	pushq	%rdx
	pushq	%rsi
	pushq	%rdi
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	/* vector 72(%rsp), error 80, RIP 88, CS 96 */

	cmpl	$__KERNEL_CS, 96(%rsp)
	jne	.Lreport

	cmpl	$14, 72(%rsp)
	jnz	10f
	movq	%cr2, %rdi
	call	early_make_pgtable
	testl	%eax, %eax
	jz	.Ldone
10:
	leaq	88(%rsp), %rdi
	call	early_fixup_exception
	testl	%eax, %eax
	jnz	.Ldone

	/* An invalid opcode may be an assertion: report it from the bug table. */
	cmpl	$6, 72(%rsp)
	jnz	.Lreport
	leaq	88(%rsp), %rdi
	call	early_fixup_bug
	testl	%eax, %eax
	jnz	.Ldone

.Lreport:
	leaq	72(%rsp), %rdi
	call	early_exception_report		/* does not return */
.Lhalt_loop:
	cli
	hlt
	jmp	.Lhalt_loop

.Ldone:
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rdi
	popq	%rsi
	popq	%rdx
	popq	%rcx
	popq	%rax
	decl	early_recursion_flag(%rip)
.Lis_nmi:
	addq	$16, %rsp
	iretq

/* Variables of the entry code. */
	.data
	.balign 8
	.globl phys_base, early_pmd_flags, initial_code, initial_gs, stack_start
	.globl early_gdt_descr, early_gdt_descr_base, early_recursion_flag
phys_base:
	.quad	0
early_pmd_flags:
	.quad	IDENT_LARGE_FLAGS
initial_code:
	.quad	x86_64_start_kernel
initial_gs:
	.quad	init_per_cpu__irq_stack_union
stack_start:
	.quad	init_thread_union + THREAD_SIZE - 8
early_recursion_flag:
	.long	0
	.word	0
early_gdt_descr:
	.word	GDT_ENTRIES * 8 - 1
early_gdt_descr_base:
	.quad	init_per_cpu__gdt_page

/*
 * The boot task's stack, with its thread_info at the base: all zero but
 * the address limit, the top of user space (every task copies it).
 */
	.section .data..init_task, "aw"
	.balign THREAD_SIZE
	.globl init_thread_union
init_thread_union:
	.fill	TI_addr_limit, 1, 0
	.quad	TI_USER_ADDR_LIMIT
	.fill	THREAD_SIZE - TI_addr_limit - 8, 1, 0

/* Page tables built into the image. */
	.section .init.data, "aw"
	.balign PAGE_SIZE
	.globl early_level4_pgt, early_dynamic_pgts
early_level4_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE
early_dynamic_pgts:
	.fill	512 * 64, 8, 0

	.section .data..page_aligned, "aw"
	.balign PAGE_SIZE
	.globl init_level4_pgt, level3_ident_pgt, level2_ident_pgt, level3_kernel_pgt
	.globl level2_kernel_pgt, level2_fixmap_pgt, level1_fixmap_pgt
init_level4_pgt:
	.quad	level3_ident_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.org	init_level4_pgt + L4_PAGE_OFFSET * 8, 0
	.quad	level3_ident_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.org	init_level4_pgt + L4_START_KERNEL * 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + _PAGE_TABLE

level3_ident_pgt:
	.quad	level2_ident_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.fill	511, 8, 0

level2_ident_pgt:
	i = 0
	.rept 512
	.quad	i * PMD_SIZE + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr

level3_kernel_pgt:
	.fill	L3_START_KERNEL, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + _KERNPG_TABLE
	.quad	level2_fixmap_pgt - __START_KERNEL_map + _PAGE_TABLE

level2_kernel_pgt:
	/* 512 MiB of the image mapping, from physical 0. */
	i = 0
	.rept 256
	.quad	i * PMD_SIZE + __PAGE_KERNEL_LARGE_EXEC
	i = i + 1
	.endr
	.fill	256, 8, 0

level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + _PAGE_TABLE
	.fill	5, 8, 0

level1_fixmap_pgt:
	.fill	512, 8, 0

	.section .note.GNU-stack, "", @progbits
