/* The version note of every image: owner "Varno", the kernel's version code. */
	.section .note.Varno, "a", @note
	.balign 4
	.long	2f - 1f
	.long	4f - 3f
	.long	0
1:	.asciz	"Varno"
2:	.balign 4
3:	.long	0x00031007
4:	.balign 4

	.section .note.GNU-stack, "", @progbits
