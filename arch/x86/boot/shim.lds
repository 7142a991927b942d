OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(pvh_start)

PHDRS
{
	text PT_LOAD FLAGS(7);
	note PT_NOTE;
}

SECTIONS
{
	. = 0x100000;
	_shim_start = .;
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) }
	.note.pvh : { *(.note.pvh) } :text :note
	.data : { *(.data .data.*) } :text
	.bss : { *(.bss .bss.*) *(COMMON) }
	_shim_end = .;
	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note.GNU-stack) *(.note.gnu.*) }
}
