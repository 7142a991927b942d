OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(pvh_start)

PHDRS
{
	text PT_LOAD FLAGS(7);
	payload PT_LOAD FLAGS(4);
	note PT_NOTE;
}

/*
 * The shim's own code, data and stack come first and the image it carries
 * last: with less memory than the image needs, the shim still runs in the
 * first few pages above 1 MiB and says so, where a stack placed after the
 * image would lie past the end of memory.
 */
SECTIONS
{
	. = 0x100000;
	_shim_start = .;
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) }
	.note.pvh : { *(.note.pvh) } :text :note
	.data : { *(.data .data.*) } :text
	.bss : { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(4096);
	.payload : { *(.payload) } :payload
	_shim_end = .;
	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note.GNU-stack) *(.note.gnu.*) }
}
