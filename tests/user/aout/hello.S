/*
 * An i386 program for the a.out loader's tests, position-independent so
 * that one body serves every magic: it checks the data page the header
 * placed (its address is the last word of the text, filled in by
 * make_aout.py), writes "aout ok" and exits 0; with an argument it runs
 * an invalid instruction instead, for a core dump.
 */
	.code32
	.text
	.globl _start
_start:
	call	1f
1:	pop	%esi
	mov	data_addr - 1b(%esi), %edi
	cmpl	$0x41544144, (%edi)	/* "DATA" */
	jne	misplaced
	lea	msg - 1b(%esi), %ecx
	mov	$4, %eax		/* write */
	mov	$1, %ebx
	mov	$msg_end - msg, %edx
	int	$0x80
	cmpl	$1, (%esp)		/* argc */
	jne	crash
	mov	$1, %eax		/* exit */
	xor	%ebx, %ebx
	int	$0x80
misplaced:
	mov	$1, %eax
	mov	$3, %ebx
	int	$0x80
crash:
	mov	$0x2badc0de, %eax
	ud2
msg:	.ascii	"aout ok\n"
msg_end:
	.balign	4
data_addr:
	.long	0
