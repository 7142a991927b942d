OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(efi_pe_entry)

/*
 * Linked at 0 and made flat (objcopy -O binary): the PE headers take the
 * first page, the one section follows, file offsets equal image offsets.
 * The zeroed data lies past the end of the file; the firmware clears it.
 */
SECTIONS
{
	. = 0;
	.efi.header : { KEEP(*(.efi.header)) }
	. = ALIGN(4096);
	efi_text_start = .;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.payload : { *(.payload) . = ALIGN(4096); }
	efi_file_end = .;
	.bss : { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(4096);
	efi_image_end = .;
	/* The headers' numbers: offsets from the image's start, and sizes. */
	efi_rva_entry = ABSOLUTE(efi_pe_entry);
	efi_rva_text = ABSOLUTE(efi_text_start);
	efi_size_code = ABSOLUTE(efi_file_end - efi_text_start);
	efi_size_zeroed = ABSOLUTE(efi_image_end - efi_file_end);
	efi_size_section = ABSOLUTE(efi_image_end - efi_text_start);
	efi_size_image = ABSOLUTE(efi_image_end);
	/* The image has no relocations: code that needs one is refused. */
	.rela.dyn : { *(.rela.*) }
	ASSERT(SIZEOF(.rela.dyn) == 0, "the EFI shim needs relocations; it must be position-independent")
	/DISCARD/ : { *(.eh_frame) *(.comment) *(.note.GNU-stack) *(.note.gnu.*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
