/*
 * The layout of every vDSO image: headers, dynamic tables, notes and
 * data, then the code; the image is IMAGE_SIZE bytes, and the mapping
 * goes on with the vvar page and the HPET page after it. Preprocessed
 * with IMAGE_SIZE and VERSION_FILE (the version script's path as a
 * quoted string, so that a path with spaces or macro names stays whole)
 * defined.
 */
SECTIONS
{
	. = SIZEOF_HEADERS;

	.hash		: { *(.hash) }			:text
	.gnu.hash	: { *(.gnu.hash) }
	.dynsym		: { *(.dynsym) }
	.dynstr		: { *(.dynstr) }
	.gnu.version	: { *(.gnu.version) }
	.gnu.version_d	: { *(.gnu.version_d) }
	.gnu.version_r	: { *(.gnu.version_r) }

	.dynamic	: { *(.dynamic) }		:text	:dynamic

	.rodata		: {
		*(.rodata*)
		*(.data*)
		*(.sdata*)
		*(.got.plt) *(.got)
		*(.bss*)
		*(.dynbss*)
	}						:text

	.note		: { *(.note.*) }		:text	:note

	.eh_frame_hdr	: { *(.eh_frame_hdr) }		:text	:eh_frame_hdr
	.eh_frame	: { KEEP (*(.eh_frame)) }	:text

	.altinstructions	: { *(.altinstructions) }
	.altinstr_replacement	: { *(.altinstr_replacement) }

	. = ALIGN(0x40);
	.text		: { *(.text*) }			:text	=0x90909090

	/DISCARD/ : {
		*(.discard*)
		*(.comment)
		*(.note.GNU-stack)
	}

	/* Moving back past the code is an error: the image outgrew its size. */
	. = IMAGE_SIZE;
	vvar_page = .;
	. = . + 4096;
	hpet_page = .;
	. = . + 4096;
	end_mapping = .;
}

PHDRS
{
	text		PT_LOAD		FLAGS(5) FILEHDR PHDRS;
	dynamic		PT_DYNAMIC	FLAGS(4);
	note		PT_NOTE		FLAGS(4);
	eh_frame_hdr	PT_GNU_EH_FRAME;
}

INCLUDE VERSION_FILE
