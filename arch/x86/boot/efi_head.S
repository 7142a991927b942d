/*
 * The EFI boot shim's PE/COFF headers and its ways in and out.
 *
 * The image is linked at address 0 and made flat: file offsets are image
 * offsets (relative virtual addresses), the headers take the first page
 * and one section holding code, data, the carried kernel image and the
 * zeroed data follows. The code is position-independent and the image has
 * no relocations, so the firmware may load it anywhere; the headers do
 * not say the relocations were stripped, which would bind the image to its
 * preferred address.
 */

#define PE_MACHINE_X86_64	0x8664
#define PE_OPT_MAGIC_PE32PLUS	0x020b
#define PE_SUBSYSTEM_EFI_APP	10
/* Executable image, no line numbers, no debug data, large addresses. */
#define PE_CHARACTERISTICS	0x0226
/* Code, executable, readable, writable. */
#define PE_SECTION_FLAGS	0xe0000020
#define PE_PAGE			0x1000

	.section .efi.header, "a"
	.globl efi_image_start
efi_image_start:
	.ascii	"MZ"
	.fill	0x3a, 1, 0
	.long	pe_header - efi_image_start	/* e_lfanew */

pe_header:
	.ascii	"PE\0\0"
	.word	PE_MACHINE_X86_64
	.word	1				/* sections */
	.long	0				/* time stamp */
	.long	0				/* symbol table */
	.long	0				/* symbols */
	.word	optional_header_end - optional_header
	.word	PE_CHARACTERISTICS

optional_header:
	.word	PE_OPT_MAGIC_PE32PLUS
	.byte	0, 0				/* linker version */
	.long	efi_size_code			/* size of code */
	.long	0				/* initialised data */
	.long	efi_size_zeroed			/* zeroed data */
	.long	efi_rva_entry			/* entry point */
	.long	efi_rva_text			/* base of code */
	.quad	0x10000000			/* preferred image base */
	.long	PE_PAGE				/* section alignment */
	.long	PE_PAGE				/* file alignment */
	.word	0, 0				/* OS version */
	.word	0, 0				/* image version */
	.word	0, 0				/* subsystem version */
	.long	0				/* Win32 version */
	.long	efi_size_image			/* size of image */
	.long	efi_rva_text			/* size of headers */
	.long	0				/* checksum */
	.word	PE_SUBSYSTEM_EFI_APP
	.word	0				/* DLL characteristics */
	.quad	0x10000, 0x10000		/* stack reserve, commit */
	.quad	0, 0				/* heap reserve, commit */
	.long	0				/* loader flags */
	.long	16				/* data directories */
	.fill	16 * 2, 4, 0			/* none: no exports, no relocations */
optional_header_end:

	.ascii	".text\0\0\0"
	.long	efi_size_section		/* size in memory */
	.long	efi_rva_text			/* its address */
	.long	efi_size_code			/* size in the file */
	.long	efi_rva_text			/* its place in the file */
	.long	0, 0				/* relocations, line numbers */
	.word	0, 0
	.long	PE_SECTION_FLAGS

	.text
	.code64
	/*
	 * The firmware's entry: RCX the image handle, RDX the system table,
	 * the firmware's calling convention, which efi_shim_main keeps.
	 */
	.globl efi_pe_entry
efi_pe_entry:
	jmp	efi_shim_main

	/*
	 * efi_shim_enter(pml4, entry, boot_params): our identity tables and
	 * GDT, then the image's entry with RSI holding the block, as the PVH
	 * shim enters it. Interrupts are off.
	 */
	.globl efi_shim_enter
efi_shim_enter:
	cli
	movq	%rdx, %r12
	movq	%rsi, %r13
	movq	%rdi, %cr3
	leaq	efi_shim_gdt(%rip), %rax
	movq	%rax, efi_shim_gdt_desc + 2(%rip)
	lgdt	efi_shim_gdt_desc(%rip)
	leaq	efi_shim_stack_top(%rip), %rsp
	pushq	$0x18
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:	movl	$0x10, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	%r12, %rsi
	jmp	*%r13

	.data
	.balign 16
efi_shim_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
	.quad	0x00af9a000000ffff	/* 0x18: 64-bit code */
efi_shim_gdt_desc:
	.word	4 * 8 - 1
	.quad	0

	.bss
	.balign 16
	.skip	16384
efi_shim_stack_top:

	.section .note.GNU-stack, "", @progbits
