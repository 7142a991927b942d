// The checks a module object passes before the loader reads it: every
// offset, size, index and string it names must lie inside the object.
//
// A bad object is refused with -ENOEXEC and never read beyond its length.
// Sums are tested without wrap (size <= len, offset <= len - size): an
// offset plus a size can pass 2^64 and come out small.
#include "module_internal.h"

#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

// Module code and data lie in a range of this many bytes; no section of a
// loadable object can be larger.
constexpr unsigned long MODULE_RANGE_BYTES = 0x5f000000UL;
constexpr unsigned long PAGE_BYTES = 4096;

bool fits(unsigned long offset, unsigned long size, unsigned long len)
{
	return size <= len && offset <= len - size;
}

// A string table: inside the object, not empty and ending in NUL, so every
// offset below its size starts a terminated string.
bool string_table_ok(const Elf64_Shdr &sec)
{
	if (sec.sh_type == SHT_NOBITS || sec.sh_size == 0)
		return false;
	const char *bytes = reinterpret_cast<const char *>(sec.sh_addr);
	return bytes[sec.sh_size - 1] == '\0';
}

// A table of fixed-size records read in place: whole records, aligned.
bool record_table_ok(const Elf64_Shdr &sec, unsigned long record)
{
	return sec.sh_type != SHT_NOBITS && sec.sh_size % record == 0 && sec.sh_offset % 8 == 0;
}

// Bytes a relocation of this type writes; 0 for types that write nothing
// or that the relocator refuses by itself.
unsigned long relocation_width(u32 type)
{
	switch (type) {
	case R_X86_64_64:
		return 8;
	case R_X86_64_PC32:
	case R_X86_64_32:
	case R_X86_64_32S:
		return 4;
	default:
		return 0;
	}
}

// The section the relocations patch (sh_info) is known to exist.
int check_relocations(const struct load_info *info, unsigned int relsec, unsigned int symindex)
{
	const Elf64_Shdr &rel = info->sechdrs[relsec];
	if (!(info->sechdrs[rel.sh_info].sh_flags & SHF_ALLOC))
		return 0; // never applied
	if (rel.sh_link != symindex || !record_table_ok(rel, sizeof(Elf64_Rela)))
		return -ENOEXEC;
	const Elf64_Shdr &target = info->sechdrs[rel.sh_info];
	const unsigned long nsyms = info->sechdrs[symindex].sh_size / sizeof(Elf64_Sym);
	const auto *records = reinterpret_cast<const Elf64_Rela *>(rel.sh_addr);
	for (unsigned long i = 0; i < rel.sh_size / sizeof(Elf64_Rela); i++) {
		if (ELF64_R_SYM(records[i].r_info) >= nsyms)
			return -ENOEXEC;
		unsigned long width = relocation_width(ELF64_R_TYPE(records[i].r_info));
		if (width && !fits(records[i].r_offset, width, target.sh_size))
			return -ENOEXEC;
	}
	return 0;
}

int check_symbols(const struct load_info *info, unsigned int symindex)
{
	const Elf64_Ehdr *hdr = info->hdr;
	const Elf64_Shdr &symsec = info->sechdrs[symindex];
	if (!record_table_ok(symsec, sizeof(Elf64_Sym)) || symsec.sh_link == 0 ||
	    symsec.sh_link >= hdr->e_shnum)
		return -ENOEXEC;
	const Elf64_Shdr &strsec = info->sechdrs[symsec.sh_link];
	if (!string_table_ok(strsec))
		return -ENOEXEC;
	const auto *syms = reinterpret_cast<const Elf64_Sym *>(symsec.sh_addr);
	for (unsigned long i = 0; i < symsec.sh_size / sizeof(Elf64_Sym); i++) {
		if (syms[i].st_name >= strsec.sh_size)
			return -ENOEXEC;
		unsigned int shndx = syms[i].st_shndx;
		if (shndx >= hdr->e_shnum && shndx != SHN_ABS && shndx != SHN_COMMON)
			return -ENOEXEC;
	}
	return 0;
}

} // namespace

extern "C" {

int module_elf_check(struct load_info *info)
{
	Elf64_Ehdr *hdr = info->hdr;
	const unsigned long len = info->len;
	if (len < sizeof(*hdr))
		return -ENOEXEC;
	if (hdr->e_ident[0] != ELFMAG0 || hdr->e_ident[1] != ELFMAG1 || hdr->e_ident[2] != ELFMAG2 ||
	    hdr->e_ident[3] != ELFMAG3 || hdr->e_type != ET_REL || hdr->e_machine != EM_X86_64 ||
	    hdr->e_shentsize != sizeof(Elf64_Shdr) || hdr->e_shoff >= len ||
	    hdr->e_shnum * sizeof(Elf64_Shdr) > len - hdr->e_shoff || hdr->e_shoff % 8 != 0)
		return -ENOEXEC;
	if (hdr->e_shnum == 0 || hdr->e_shstrndx >= hdr->e_shnum)
		return -ENOEXEC;

	char *base = reinterpret_cast<char *>(hdr);
	Elf64_Shdr *sechdrs = reinterpret_cast<Elf64_Shdr *>(base + hdr->e_shoff);
	info->sechdrs = sechdrs;
	sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		Elf64_Shdr &sec = sechdrs[i];
		if (sec.sh_type != SHT_NOBITS && !fits(sec.sh_offset, sec.sh_size, len)) {
			printk(KERN_ERR "Module len %lu truncated\n", len);
			return -ENOEXEC;
		}
		// Placement rounds up to the alignment and adds the size: both
		// bounded so that the region sizes cannot wrap.
		if (sec.sh_size > MODULE_RANGE_BYTES || (sec.sh_addralign & (sec.sh_addralign - 1)))
			return -ENOEXEC;
		sec.sh_addr = reinterpret_cast<unsigned long>(base + sec.sh_offset);
	}

	const Elf64_Shdr &names = sechdrs[hdr->e_shstrndx];
	if (hdr->e_shstrndx == 0 || !string_table_ok(names))
		return -ENOEXEC;
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (sechdrs[i].sh_name >= names.sh_size)
			return -ENOEXEC;
	info->secstrings = reinterpret_cast<char *>(names.sh_addr);
	// Alignments above a page are refused for every section the loader
	// places; the per-CPU template gets its own allocation, whose
	// alignment the loader cuts to a page.
	const unsigned int percpu = module_find_sec(info, ".data..percpu");
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (sechdrs[i].sh_addralign > PAGE_BYTES && i != percpu)
			return -ENOEXEC;

	unsigned int symindex = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (sechdrs[i].sh_type == SHT_SYMTAB) {
			symindex = i;
			break;
		}
	}
	if (symindex) {
		int err = check_symbols(info, symindex);
		if (err)
			return err;
	}
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (sechdrs[i].sh_type != SHT_RELA && sechdrs[i].sh_type != SHT_REL)
			continue;
		// Relocations for a section that does not exist: skipping them
		// would run the code they were meant to fix up unrelocated.
		if (sechdrs[i].sh_info >= hdr->e_shnum)
			return -ENOEXEC;
		if (sechdrs[i].sh_type != SHT_RELA)
			continue;
		// Relocations need a symbol table to name their symbols.
		if (!symindex)
			return -ENOEXEC;
		int err = check_relocations(info, i, symindex);
		if (err)
			return err;
	}
	return 0;
}

unsigned int module_find_section(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, const char *secstrings,
				 const char *name)
{
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		const Elf64_Shdr &sec = sechdrs[i];
		if ((sec.sh_flags & SHF_ALLOC) && strcmp(secstrings + sec.sh_name, name) == 0)
			return i;
	}
	return 0;
}

unsigned int module_find_sec(const struct load_info *info, const char *name)
{
	return module_find_section(info->hdr, info->sechdrs, info->secstrings, name);
}

} // extern "C"
