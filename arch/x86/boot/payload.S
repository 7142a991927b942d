/* The flat kernel image the shim places in memory. */
	.section .rodata.payload, "a"
	.balign 4096
	.globl kernel_payload, kernel_payload_end
kernel_payload:
	.incbin	KERNEL_BIN
kernel_payload_end:

	.section .note.GNU-stack, "", @progbits
