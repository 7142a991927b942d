// The checks an exec makes on the bytes of a program file before it
// trusts them: ELF headers and program headers, and the first line of a
// script. Pure functions over buffers the caller read.
#pragma once

#include <uapi/varno/elf.h>

// Size of the header buffer of an exec: the bytes a script line may use.
inline constexpr unsigned int BINPRM_BUF_SIZE = 128;
// Most program headers an ELF file may have (65536 / 56).
inline constexpr unsigned int ELF_MAX_PHNUM = 65536 / sizeof(elf64_phdr);
// The same for 32-bit programs (65536 / 32).
inline constexpr unsigned int ELF32_MAX_PHNUM = 65536 / sizeof(elf32_phdr);
// Bounds of a PT_INTERP path, its zero included.
inline constexpr unsigned long ELF_MIN_INTERP = 2, ELF_MAX_INTERP = 4096;

struct script_line {
	const char *interp; // the interpreter's path
	const char *arg;    // the single optional argument, or NULL
};

extern "C" {
// Whether a program's header is one this machine loads: magic, type
// ET_EXEC or ET_DYN, machine, program-header size and count.
bool elf_header_loadable(const struct elf64_hdr *h);
// The same for an interpreter, which also needs a table of at most a page.
bool elf_interp_header_loadable(const struct elf64_hdr *h);
// Whether the first four bytes are ELF's magic and the machine this one.
bool elf_interp_is_elf_for_machine(const struct elf64_hdr *h);
// A PT_LOAD header against the task size: 0, or -EINVAL for a segment
// at or past the end, larger in the file than in memory, or reaching past
// the end of the address space.
int elf_segment_fits(const struct elf64_phdr *p, unsigned long bias, unsigned long task_size);
// Span from the page start of the first PT_LOAD to the end of the last;
// 0 when there is none.
unsigned long elf_total_mapping_size(const struct elf64_phdr *phdrs, unsigned int count);
// The first line of a script in buf (BINPRM_BUF_SIZE bytes, changed in
// place): 0 with the interpreter (and argument) found, -ENOEXEC when buf
// is no script or names no interpreter.
int script_parse_line(char *buf, struct script_line *out);
// The 32-bit forms: machine i386 or i486, or x86-64 (an x32 program) when
// x32 is true; 32-byte program headers, at most ELF32_MAX_PHNUM of them;
// an interpreter must also be of the 32-bit class.
bool elf32_header_loadable(const struct elf32_hdr *h, bool x32);
bool elf32_interp_header_loadable(const struct elf32_hdr *h, bool x32);
bool elf32_interp_is_elf_for_machine(const struct elf32_hdr *h, bool x32);
int elf32_segment_fits(const struct elf32_phdr *p, unsigned long bias, unsigned long task_size);
unsigned long elf32_total_mapping_size(const struct elf32_phdr *phdrs, unsigned int count);
// Whether a library for uselib has a header the library loader takes:
// magic, the class of the build, type ET_EXEC, at most two program
// headers and the machine (x86-64; i386 or i486, or x86-64 with x32 for
// the 32-bit build).
bool elf_library_header_ok(const struct elf64_hdr *h);
bool elf32_library_header_ok(const struct elf32_hdr *h, bool x32);
// Most program headers a uselib library may have.
inline constexpr unsigned int ELF_LIBRARY_MAX_PHNUM = 2;
// Whether the first four bytes are text (printable, tab or newline).
bool binprm_head_printable(const unsigned char *buf);
}
