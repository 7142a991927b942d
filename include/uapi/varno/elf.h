// ELF64 records and constants, as the ELF format and the x86-64 System V
// ABI define them, and the tags of the auxiliary vector.
#pragma once

#include <varno/types.h>

using Elf64_Addr = u64;
using Elf64_Half = u16;
using Elf64_Off = u64;
using Elf64_Word = u32;
using Elf64_Xword = u64;

// Identification bytes.
inline constexpr unsigned int EI_NIDENT = 16;
inline constexpr unsigned int EI_CLASS = 4;
inline constexpr unsigned char ELFMAG0 = 0x7f, ELFMAG1 = 'E', ELFMAG2 = 'L', ELFMAG3 = 'F';
inline constexpr unsigned int SELFMAG = 4;
inline constexpr unsigned char ELFCLASS64 = 2;

// Object types and the machine.
inline constexpr Elf64_Half ET_EXEC = 2;
inline constexpr Elf64_Half ET_DYN = 3;
inline constexpr Elf64_Half EM_X86_64 = 62;

// Program-header types and flags.
inline constexpr Elf64_Word PT_NULL = 0;
inline constexpr Elf64_Word PT_LOAD = 1;
inline constexpr Elf64_Word PT_INTERP = 3;
inline constexpr Elf64_Word PT_GNU_STACK = 0x6474e551;
inline constexpr Elf64_Word PF_X = 1;
inline constexpr Elf64_Word PF_W = 2;
inline constexpr Elf64_Word PF_R = 4;

struct elf64_hdr {
	unsigned char e_ident[EI_NIDENT];
	Elf64_Half e_type;
	Elf64_Half e_machine;
	Elf64_Word e_version;
	Elf64_Addr e_entry;
	Elf64_Off e_phoff;
	Elf64_Off e_shoff;
	Elf64_Word e_flags;
	Elf64_Half e_ehsize;
	Elf64_Half e_phentsize;
	Elf64_Half e_phnum;
	Elf64_Half e_shentsize;
	Elf64_Half e_shnum;
	Elf64_Half e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);
static_assert(__builtin_offsetof(elf64_hdr, e_type) == 16);
static_assert(__builtin_offsetof(elf64_hdr, e_machine) == 18);
static_assert(__builtin_offsetof(elf64_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(elf64_hdr, e_phoff) == 32);
static_assert(__builtin_offsetof(elf64_hdr, e_flags) == 48);
static_assert(__builtin_offsetof(elf64_hdr, e_phentsize) == 54);
static_assert(__builtin_offsetof(elf64_hdr, e_phnum) == 56);
static_assert(__builtin_offsetof(elf64_hdr, e_shstrndx) == 62);

struct elf64_phdr {
	Elf64_Word p_type;
	Elf64_Word p_flags;
	Elf64_Off p_offset;
	Elf64_Addr p_vaddr;
	Elf64_Addr p_paddr;
	Elf64_Xword p_filesz;
	Elf64_Xword p_memsz;
	Elf64_Xword p_align;
};
static_assert(sizeof(elf64_phdr) == 56);
static_assert(__builtin_offsetof(elf64_phdr, p_offset) == 8);
static_assert(__builtin_offsetof(elf64_phdr, p_vaddr) == 16);
static_assert(__builtin_offsetof(elf64_phdr, p_filesz) == 32);
static_assert(__builtin_offsetof(elf64_phdr, p_memsz) == 40);
static_assert(__builtin_offsetof(elf64_phdr, p_align) == 48);

// Auxiliary-vector tags.
inline constexpr unsigned long AT_NULL = 0;
inline constexpr unsigned long AT_EXECFD = 2;
inline constexpr unsigned long AT_PHDR = 3;
inline constexpr unsigned long AT_PHENT = 4;
inline constexpr unsigned long AT_PHNUM = 5;
inline constexpr unsigned long AT_PAGESZ = 6;
inline constexpr unsigned long AT_BASE = 7;
inline constexpr unsigned long AT_FLAGS = 8;
inline constexpr unsigned long AT_ENTRY = 9;
inline constexpr unsigned long AT_UID = 11;
inline constexpr unsigned long AT_EUID = 12;
inline constexpr unsigned long AT_GID = 13;
inline constexpr unsigned long AT_EGID = 14;
inline constexpr unsigned long AT_PLATFORM = 15;
inline constexpr unsigned long AT_HWCAP = 16;
inline constexpr unsigned long AT_CLKTCK = 17;
inline constexpr unsigned long AT_SECURE = 23;
inline constexpr unsigned long AT_RANDOM = 25;
inline constexpr unsigned long AT_EXECFN = 31;
inline constexpr unsigned long AT_SYSINFO_EHDR = 33;
// Words of an address space's saved copy of the vector.
inline constexpr unsigned int AT_VECTOR_SIZE = 46;
