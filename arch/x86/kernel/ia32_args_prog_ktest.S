/*
 * A small static 32-bit ELF program for the in-kernel test of the 32-bit
 * entries' arguments, laid out byte by byte: an ELF header and one
 * loadable segment holding the whole file. Through int 0x80, through the
 * vDSO's __kernel_vsyscall (AT_SYSINFO) and, when it is given an argument,
 * through the syscall instruction, it maps an anonymous page at the fixed
 * address 0x90000000 with the descriptor -1 (both with the top bit set:
 * sign-extended, the address would be a kernel one and refused) and
 * unmaps it. Exit status 0 when every entry did both, 10 + the entry's
 * number at the first that did not, 9 without AT_SYSINFO.
 */
	.section .rodata, "a"
	.balign 16

#define LOAD_ADDR 0x08048000
#define WHERE 0x90000000
#define NR_exit 1
#define NR_munmap 91
#define NR_mmap2 192
#define AT_SYSINFO 32
/* PROT_READ | PROT_WRITE; MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS */
#define PROT_RW 3
#define MAP_FIXED_ANON 0x32

	.globl ia32_args_test_elf, ia32_args_test_elf_end
ia32_args_test_elf:
	.byte	0x7f, 'E', 'L', 'F', 1, 1, 1, 0
	.long	0, 0
	.word	2			/* ET_EXEC */
	.word	3			/* i386 */
	.long	1
	.long	LOAD_ADDR + (prog - ia32_args_test_elf)
	.long	phdr - ia32_args_test_elf
	.long	0			/* no section headers */
	.long	0
	.word	52, 32, 1, 0, 0, 0
phdr:
	.long	1			/* PT_LOAD */
	.long	0, LOAD_ADDR, LOAD_ADDR
	.long	ia32_args_test_elf_end - ia32_args_test_elf
	.long	ia32_args_test_elf_end - ia32_args_test_elf
	.long	7			/* read, write, execute: vsys below is written */
	.long	0x1000

	.code32
	/* The six arguments of mmap2 in int 0x80's registers. */
	.macro MMAP_ARGS
	movl	$NR_mmap2, %eax
	movl	$WHERE, %ebx
	movl	$4096, %ecx
	movl	$PROT_RW, %edx
	movl	$MAP_FIXED_ANON, %esi
	movl	$-1, %edi
	xorl	%ebp, %ebp
	.endm

	.macro CHECK_MAPPED entry
	cmpl	$WHERE, %eax
	jne	fail\entry
	.endm

prog:
	movl	(%esp), %eax
	movl	%eax, LOAD_ADDR + (argc - ia32_args_test_elf)
	leal	8(%esp,%eax,4), %esi	/* the environment */
1:	cmpl	$0, (%esi)
	leal	4(%esi), %esi
	jne	1b
2:	movl	(%esi), %eax		/* the auxiliary vector */
	testl	%eax, %eax
	jz	fail9
	cmpl	$AT_SYSINFO, %eax
	je	3f
	addl	$8, %esi
	jmp	2b
3:	movl	4(%esi), %eax
	movl	%eax, LOAD_ADDR + (vsys - ia32_args_test_elf)

	/* int 0x80 */
	MMAP_ARGS
	int	$0x80
	CHECK_MAPPED 1
	movl	$NR_munmap, %eax
	movl	$WHERE, %ebx
	movl	$4096, %ecx
	int	$0x80
	testl	%eax, %eax
	jnz	fail1

	/* __kernel_vsyscall */
	MMAP_ARGS
	call	*LOAD_ADDR + (vsys - ia32_args_test_elf)
	CHECK_MAPPED 2
	movl	$NR_munmap, %eax
	movl	$WHERE, %ebx
	movl	$4096, %ecx
	call	*LOAD_ADDR + (vsys - ia32_args_test_elf)
	testl	%eax, %eax
	jnz	fail2

	/* syscall: the second argument in bp, the sixth on the stack */
	cmpl	$1, LOAD_ADDR + (argc - ia32_args_test_elf)
	je	done
	MMAP_ARGS
	movl	$4096, %ebp
	pushl	$0
	syscall
	movl	$0x2b, %ecx
	movl	%ecx, %ss
	addl	$4, %esp
	CHECK_MAPPED 3
	movl	$NR_munmap, %eax
	movl	$WHERE, %ebx
	movl	$4096, %ebp
	syscall
	movl	$0x2b, %ecx
	movl	%ecx, %ss
	testl	%eax, %eax
	jnz	fail3

done:
	xorl	%ebx, %ebx
	jmp	exit
fail1:	movl	$11, %ebx
	jmp	exit
fail2:	movl	$12, %ebx
	jmp	exit
fail3:	movl	$13, %ebx
	jmp	exit
fail9:	movl	$9, %ebx
exit:	movl	$NR_exit, %eax
	int	$0x80
	hlt

	.balign 4
argc:	.long	0
vsys:	.long	0
	.code64
ia32_args_test_elf_end:

	.section .note.GNU-stack, "", @progbits
