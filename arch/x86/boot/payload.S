/*
 * The flat kernel image the shim places in memory, without its
 * uninitialised data, and the image's whole footprint in memory. The image
 * is a section of its own, laid out after the shim's code, data and stack
 * (see shim.lds).
 */
#include KERNEL_FOOTPRINT_H

	.section .rodata.payload, "a"
	.balign 4
	.globl kernel_footprint
kernel_footprint:
	.long	KERNEL_IMAGE_FOOTPRINT

	.section .payload, "a"
	.balign 4096
	.globl kernel_payload, kernel_payload_end
kernel_payload:
	.incbin	KERNEL_BIN
kernel_payload_end:

	.section .note.GNU-stack, "", @progbits
