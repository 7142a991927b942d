/*
 * ELF file headers for the tests that write an executable or a core file
 * themselves: a little-endian header of the current version whose program
 * headers follow it at once.
 */
#ifndef VARNO_USER_ELF_HEADER_H
#define VARNO_USER_ELF_HEADER_H

#include <elf.h>
#include <string.h>

/* The identification bytes of a little-endian file of the class. */
static inline void elf_ident(unsigned char ident[EI_NIDENT], unsigned char elf_class)
{
	memset(ident, 0, EI_NIDENT);
	memcpy(ident, ELFMAG, SELFMAG);
	ident[EI_CLASS] = elf_class;
	ident[EI_DATA] = ELFDATA2LSB;
	ident[EI_VERSION] = EV_CURRENT;
}

/* A 64-bit x86-64 header of the type with phnum program headers. */
static inline void elf64_header(Elf64_Ehdr *h, Elf64_Half type, Elf64_Half phnum)
{
	*h = (Elf64_Ehdr){.e_type = type, .e_machine = EM_X86_64, .e_version = EV_CURRENT, .e_phoff = sizeof(*h),
			  .e_ehsize = sizeof(*h), .e_phentsize = sizeof(Elf64_Phdr), .e_phnum = phnum};
	elf_ident(h->e_ident, ELFCLASS64);
}

/* A 32-bit i386 header of the type with phnum program headers. */
static inline void elf32_header(Elf32_Ehdr *h, Elf32_Half type, Elf32_Half phnum)
{
	*h = (Elf32_Ehdr){.e_type = type, .e_machine = EM_386, .e_version = EV_CURRENT, .e_phoff = sizeof(*h),
			  .e_ehsize = sizeof(*h), .e_phentsize = sizeof(Elf32_Phdr), .e_phnum = phnum};
	elf_ident(h->e_ident, ELFCLASS32);
}

#endif
