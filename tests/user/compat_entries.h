/* The three 32-bit ways into the kernel, for the 32-bit test programs
 * that call each in turn. */
#pragma once

/*
 * long call_int80(long nr, const long args[6]) and call_syscall32(...):
 * the call through int 0x80 (arguments in bx, cx, dx, si, di, bp) and
 * through the syscall instruction (the second in bp, the sixth at the
 * stack pointer).
 */
__asm__(".text\n"
	".globl call_int80\n"
	"call_int80:\n"
	"	push %ebp\n	push %ebx\n	push %esi\n	push %edi\n"
	"	mov 20(%esp), %eax\n"
	"	mov 24(%esp), %ebp\n"
	"	mov 0(%ebp), %ebx\n	mov 4(%ebp), %ecx\n	mov 8(%ebp), %edx\n"
	"	mov 12(%ebp), %esi\n	mov 16(%ebp), %edi\n	mov 20(%ebp), %ebp\n"
	"	int $0x80\n"
	"	pop %edi\n	pop %esi\n	pop %ebx\n	pop %ebp\n"
	"	ret\n"
	".globl call_syscall32\n"
	"call_syscall32:\n"
	"	push %ebp\n	push %ebx\n	push %esi\n	push %edi\n"
	"	mov 20(%esp), %eax\n"
	"	mov 24(%esp), %ecx\n"
	"	push 20(%ecx)\n"
	"	mov 0(%ecx), %ebx\n	mov 4(%ecx), %ebp\n	mov 8(%ecx), %edx\n"
	"	mov 12(%ecx), %esi\n	mov 16(%ecx), %edi\n"
	"	syscall\n"
	"	mov $0x2b, %ecx\n	mov %ecx, %ss\n"
	"	add $4, %esp\n"
	"	pop %edi\n	pop %esi\n	pop %ebx\n	pop %ebp\n"
	"	ret\n");
/* call_vsyscall: the same through the vDSO's __kernel_vsyscall. */
__asm__(".text\n"
	".globl call_vsyscall\n"
	"call_vsyscall:\n"
	"	push %ebp\n	push %ebx\n	push %esi\n	push %edi\n"
	"	mov 20(%esp), %eax\n"
	"	mov 24(%esp), %ebp\n"
	"	mov 0(%ebp), %ebx\n	mov 4(%ebp), %ecx\n	mov 8(%ebp), %edx\n"
	"	mov 12(%ebp), %esi\n	mov 16(%ebp), %edi\n	mov 20(%ebp), %ebp\n"
	"	call *kernel_vsyscall\n"
	"	pop %edi\n	pop %esi\n	pop %ebx\n	pop %ebp\n"
	"	ret\n");
unsigned long kernel_vsyscall;
long call_vsyscall(long nr, const long args[6]);
long call_int80(long nr, const long args[6]);
long call_syscall32(long nr, const long args[6]);

typedef long (*entry_fn)(long, const long *);
