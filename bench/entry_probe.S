/*
 * The smallest image QEMU boots the way it boots the kernel (the PVH entry
 * note): its entry reads the time-stamp counter, prints it on the first
 * serial port as "bench: image entry at tsc 0x<hex>" and ends QEMU through
 * the debug-exit port. Under -icount the counter counts guest instructions,
 * so this is the firmware's share of a boot, which bench/run.sh takes off
 * the count that the benchmark /init reads.
 */
	.section .note.pvh, "a"
	.balign 4
	.long 4			/* name size */
	.long 4			/* descriptor size */
	.long 18		/* the 32-bit physical entry address */
	.asciz "Xen"
	.long probe_entry

	.text
	.code32
	.globl probe_entry
probe_entry:
	rdtsc
	movl $stack_top, %esp
	movl %eax, %edi
	movl %edx, %esi
	movl $prefix, %ebx
1:	movb (%ebx), %al
	testb %al, %al
	jz 2f
	call putc
	incl %ebx
	jmp 1b
2:	movl %esi, %ebp
	call puthex32
	movl %edi, %ebp
	call puthex32
	movb $'\n', %al
	call putc
	movw $0x501, %dx
	movb $0, %al
	outb %al, %dx
3:	hlt
	jmp 3b

/* %ebp in eight hex digits. */
puthex32:
	movl $8, %ecx
4:	roll $4, %ebp
	movl %ebp, %eax
	andl $15, %eax
	movb hexdigits(%eax), %al
	pushl %ecx
	call putc
	popl %ecx
	loop 4b
	ret

/* %al to COM1, after the transmitter is empty. */
putc:
	movb %al, %ah
	movw $0x3fd, %dx
5:	inb %dx, %al
	testb $0x20, %al
	jz 5b
	movw $0x3f8, %dx
	movb %ah, %al
	outb %al, %dx
	ret

	.section .rodata
prefix:	.asciz "bench: image entry at tsc 0x"
hexdigits: .ascii "0123456789abcdef"

	.bss
	.balign 16
	.skip 256
stack_top:
