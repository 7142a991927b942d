/*
 * Per-CPU offsets before the per-CPU areas exist: every processor's offset
 * is the template's load address, where the boot processor runs until its
 * own area is set up.
 */
	.section .data..percpu..read_mostly, "aw"
	.balign 8
	.globl this_cpu_off
this_cpu_off:
	.quad	__per_cpu_load

	.data
	.balign 64
	.globl __per_cpu_offset
__per_cpu_offset:
	.rept 512
	.quad	__per_cpu_load
	.endr

	.section .note.GNU-stack, "", @progbits
