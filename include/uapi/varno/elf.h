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
inline constexpr unsigned char ELFCLASS32 = 1;
inline constexpr unsigned char ELFCLASS64 = 2;

// Identification bytes of a file this system writes.
inline constexpr unsigned int EI_DATA = 5;
inline constexpr unsigned int EI_VERSION = 6;
inline constexpr unsigned int EI_OSABI = 7;
inline constexpr unsigned char ELFDATA2LSB = 1;
inline constexpr unsigned char EV_CURRENT = 1;

// Object types and the machine.
inline constexpr Elf64_Half ET_EXEC = 2;
inline constexpr Elf64_Half ET_DYN = 3;
inline constexpr Elf64_Half ET_CORE = 4;
inline constexpr Elf64_Half EM_386 = 3;
inline constexpr Elf64_Half EM_486 = 6;
inline constexpr Elf64_Half EM_X86_64 = 62;

// Program-header types and flags.
inline constexpr Elf64_Word PT_NULL = 0;
inline constexpr Elf64_Word PT_LOAD = 1;
inline constexpr Elf64_Word PT_INTERP = 3;
inline constexpr Elf64_Word PT_NOTE = 4;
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

// The 32-bit records (i386 and x32 programs).
using Elf32_Addr = u32;
using Elf32_Half = u16;
using Elf32_Off = u32;
using Elf32_Word = u32;

struct elf32_hdr {
	unsigned char e_ident[EI_NIDENT];
	Elf32_Half e_type;
	Elf32_Half e_machine;
	Elf32_Word e_version;
	Elf32_Addr e_entry;
	Elf32_Off e_phoff;
	Elf32_Off e_shoff;
	Elf32_Word e_flags;
	Elf32_Half e_ehsize;
	Elf32_Half e_phentsize;
	Elf32_Half e_phnum;
	Elf32_Half e_shentsize;
	Elf32_Half e_shnum;
	Elf32_Half e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);
static_assert(__builtin_offsetof(elf32_hdr, e_machine) == 18);
static_assert(__builtin_offsetof(elf32_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(elf32_hdr, e_phoff) == 28);
static_assert(__builtin_offsetof(elf32_hdr, e_flags) == 36);
static_assert(__builtin_offsetof(elf32_hdr, e_phentsize) == 42);
static_assert(__builtin_offsetof(elf32_hdr, e_phnum) == 44);

struct elf32_phdr {
	Elf32_Word p_type;
	Elf32_Off p_offset;
	Elf32_Addr p_vaddr;
	Elf32_Addr p_paddr;
	Elf32_Word p_filesz;
	Elf32_Word p_memsz;
	Elf32_Word p_flags;
	Elf32_Word p_align;
};
static_assert(sizeof(elf32_phdr) == 32);
static_assert(__builtin_offsetof(elf32_phdr, p_offset) == 4);
static_assert(__builtin_offsetof(elf32_phdr, p_vaddr) == 8);
static_assert(__builtin_offsetof(elf32_phdr, p_filesz) == 16);
static_assert(__builtin_offsetof(elf32_phdr, p_memsz) == 20);
static_assert(__builtin_offsetof(elf32_phdr, p_flags) == 24);

// Relocatable objects (loadable modules): sections, symbols, relocations.
inline constexpr Elf64_Half ET_REL = 1;
inline constexpr Elf64_Half SHN_UNDEF = 0;
inline constexpr Elf64_Half SHN_LORESERVE = 0xff00;
inline constexpr Elf64_Half SHN_ABS = 0xfff1;
inline constexpr Elf64_Half SHN_COMMON = 0xfff2;
inline constexpr Elf64_Word SHT_NULL = 0;
inline constexpr Elf64_Word SHT_PROGBITS = 1;
inline constexpr Elf64_Word SHT_SYMTAB = 2;
inline constexpr Elf64_Word SHT_STRTAB = 3;
inline constexpr Elf64_Word SHT_RELA = 4;
inline constexpr Elf64_Word SHT_NOTE = 7;
inline constexpr Elf64_Word SHT_NOBITS = 8;
inline constexpr Elf64_Word SHT_REL = 9;
inline constexpr Elf64_Xword SHF_WRITE = 1;
inline constexpr Elf64_Xword SHF_ALLOC = 2;
inline constexpr Elf64_Xword SHF_EXECINSTR = 4;
inline constexpr unsigned char STB_LOCAL = 0;
inline constexpr unsigned char STB_GLOBAL = 1;
inline constexpr unsigned char STB_WEAK = 2;
inline constexpr unsigned char STT_NOTYPE = 0;
inline constexpr unsigned char STT_OBJECT = 1;
inline constexpr unsigned char STT_FUNC = 2;
inline constexpr unsigned char STT_SECTION = 3;
inline constexpr unsigned char STT_FILE = 4;
constexpr unsigned char ELF64_ST_BIND(unsigned char info) { return info >> 4; }
constexpr unsigned char ELF64_ST_TYPE(unsigned char info) { return info & 0xf; }

// x86-64 relocation types.
inline constexpr u32 R_X86_64_NONE = 0;
inline constexpr u32 R_X86_64_64 = 1;
inline constexpr u32 R_X86_64_PC32 = 2;
inline constexpr u32 R_X86_64_PLT32 = 4;
inline constexpr u32 R_X86_64_32 = 10;
inline constexpr u32 R_X86_64_32S = 11;
constexpr u32 ELF64_R_SYM(u64 info) { return static_cast<u32>(info >> 32); }
constexpr u32 ELF64_R_TYPE(u64 info) { return static_cast<u32>(info); }

struct elf64_shdr {
	Elf64_Word sh_name;
	Elf64_Word sh_type;
	Elf64_Xword sh_flags;
	Elf64_Addr sh_addr;
	Elf64_Off sh_offset;
	Elf64_Xword sh_size;
	Elf64_Word sh_link;
	Elf64_Word sh_info;
	Elf64_Xword sh_addralign;
	Elf64_Xword sh_entsize;
};
static_assert(sizeof(elf64_shdr) == 64);
static_assert(__builtin_offsetof(elf64_shdr, sh_flags) == 8);
static_assert(__builtin_offsetof(elf64_shdr, sh_addr) == 16);
static_assert(__builtin_offsetof(elf64_shdr, sh_offset) == 24);
static_assert(__builtin_offsetof(elf64_shdr, sh_size) == 32);
static_assert(__builtin_offsetof(elf64_shdr, sh_link) == 40);
static_assert(__builtin_offsetof(elf64_shdr, sh_info) == 44);
static_assert(__builtin_offsetof(elf64_shdr, sh_addralign) == 48);
static_assert(__builtin_offsetof(elf64_shdr, sh_entsize) == 56);

struct elf64_sym {
	Elf64_Word st_name;
	unsigned char st_info;
	unsigned char st_other;
	Elf64_Half st_shndx;
	Elf64_Addr st_value;
	Elf64_Xword st_size;
};
static_assert(sizeof(elf64_sym) == 24);
static_assert(__builtin_offsetof(elf64_sym, st_info) == 4);
static_assert(__builtin_offsetof(elf64_sym, st_shndx) == 6);
static_assert(__builtin_offsetof(elf64_sym, st_value) == 8);
static_assert(__builtin_offsetof(elf64_sym, st_size) == 16);

struct elf64_rela {
	Elf64_Addr r_offset;
	Elf64_Xword r_info;
	s64 r_addend;
};
static_assert(sizeof(elf64_rela) == 24);
static_assert(__builtin_offsetof(elf64_rela, r_info) == 8);
static_assert(__builtin_offsetof(elf64_rela, r_addend) == 16);

// The 32-bit section header: in a core file of a 32-bit process, the one
// that carries the real program-header count.
struct elf32_shdr {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);
static_assert(__builtin_offsetof(elf32_shdr, sh_size) == 20);
static_assert(__builtin_offsetof(elf32_shdr, sh_link) == 24);
static_assert(__builtin_offsetof(elf32_shdr, sh_info) == 28);

// A program-header count too large for e_phnum: the real count is in the
// sh_info of section header 0.
inline constexpr Elf64_Half PN_XNUM = 0xffff;

// A note record's header; the name and then the data follow, each padded
// to a multiple of 4 bytes.
struct elf64_note {
	Elf64_Word n_namesz;
	Elf64_Word n_descsz;
	Elf64_Word n_type;
};
static_assert(sizeof(elf64_note) == 12);
static_assert(__builtin_offsetof(elf64_note, n_descsz) == 4);
static_assert(__builtin_offsetof(elf64_note, n_type) == 8);

// Note types of core files.
inline constexpr Elf64_Word NT_PRSTATUS = 1;
inline constexpr Elf64_Word NT_PRFPREG = 2;
inline constexpr Elf64_Word NT_PRPSINFO = 3;
// The raw task record of the reader of /proc/kcore.
inline constexpr Elf64_Word NT_TASKSTRUCT = 4;
inline constexpr Elf64_Word NT_AUXV = 6;
inline constexpr Elf64_Word NT_SIGINFO = 0x53494749;
inline constexpr Elf64_Word NT_FILE = 0x46494c45;

using Elf64_Ehdr = elf64_hdr;
using Elf64_Shdr = elf64_shdr;
using Elf64_Sym = elf64_sym;
using Elf64_Rela = elf64_rela;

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
inline constexpr unsigned long AT_SYSINFO = 32;
inline constexpr unsigned long AT_SYSINFO_EHDR = 33;
// Words of an address space's saved copy of the vector.
inline constexpr unsigned int AT_VECTOR_SIZE = 46;
