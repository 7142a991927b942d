// Checks of program-file contents that an exec makes before it trusts
// them (see varno/binfmt_parse.h).
#include <varno/binfmt_parse.h>
#include <varno/errno.h>
#include <varno/string.h>

namespace {

constexpr unsigned long page_size = 4096;

template <typename Hdr>
bool elf_magic(const Hdr *h)
{
	return h->e_ident[0] == ELFMAG0 && h->e_ident[1] == ELFMAG1 && h->e_ident[2] == ELFMAG2 &&
	       h->e_ident[3] == ELFMAG3;
}

bool elf_table_ok(const elf64_hdr *h)
{
	return (h->e_type == ET_EXEC || h->e_type == ET_DYN) && h->e_machine == EM_X86_64 &&
	       h->e_phentsize == sizeof(elf64_phdr) && h->e_phnum >= 1 && h->e_phnum <= ELF_MAX_PHNUM;
}

bool elf32_machine_ok(const elf32_hdr *h, bool x32)
{
	return h->e_machine == EM_386 || h->e_machine == EM_486 || (x32 && h->e_machine == EM_X86_64);
}

bool elf32_table_ok(const elf32_hdr *h, bool x32)
{
	return (h->e_type == ET_EXEC || h->e_type == ET_DYN) && elf32_machine_ok(h, x32) &&
	       h->e_phentsize == sizeof(elf32_phdr) && h->e_phnum >= 1 && h->e_phnum <= ELF32_MAX_PHNUM;
}

template <typename Phdr>
int segment_fits(const Phdr *p, unsigned long bias, unsigned long task_size)
{
	const unsigned long k = p->p_vaddr + bias;
	if (k >= task_size || p->p_filesz > p->p_memsz || p->p_memsz > task_size ||
	    task_size - p->p_memsz < k)
		return -EINVAL;
	return 0;
}

template <typename Phdr>
unsigned long total_mapping_size(const Phdr *phdrs, unsigned int count)
{
	int first = -1, last = -1;
	for (unsigned int i = 0; i < count; i++) {
		if (phdrs[i].p_type != PT_LOAD)
			continue;
		if (first < 0)
			first = static_cast<int>(i);
		last = static_cast<int>(i);
	}
	if (first < 0)
		return 0;
	const unsigned long start = phdrs[first].p_vaddr & ~(page_size - 1);
	const unsigned long end = static_cast<unsigned long>(phdrs[last].p_vaddr) + phdrs[last].p_memsz;
	return end - start;
}

bool blank(char c)
{
	return c == ' ' || c == '\t';
}

} // namespace

extern "C" {

bool elf_header_loadable(const struct elf64_hdr *h)
{
	return elf_magic(h) && elf_table_ok(h);
}

bool elf_interp_header_loadable(const struct elf64_hdr *h)
{
	return elf_table_ok(h) && static_cast<unsigned long>(h->e_phnum) * sizeof(elf64_phdr) <= page_size;
}

bool elf_interp_is_elf_for_machine(const struct elf64_hdr *h)
{
	return elf_magic(h) && h->e_machine == EM_X86_64;
}

int elf_segment_fits(const struct elf64_phdr *p, unsigned long bias, unsigned long task_size)
{
	return segment_fits(p, bias, task_size);
}

unsigned long elf_total_mapping_size(const struct elf64_phdr *phdrs, unsigned int count)
{
	return total_mapping_size(phdrs, count);
}

bool elf_library_header_ok(const struct elf64_hdr *h)
{
	return elf_magic(h) && h->e_ident[EI_CLASS] == ELFCLASS64 && h->e_type == ET_EXEC &&
	       h->e_phnum <= ELF_LIBRARY_MAX_PHNUM && h->e_machine == EM_X86_64;
}

bool elf32_library_header_ok(const struct elf32_hdr *h, bool x32)
{
	return elf_magic(h) && h->e_ident[EI_CLASS] == ELFCLASS32 && h->e_type == ET_EXEC &&
	       h->e_phnum <= ELF_LIBRARY_MAX_PHNUM && elf32_machine_ok(h, x32);
}

bool elf32_header_loadable(const struct elf32_hdr *h, bool x32)
{
	return elf_magic(h) && elf32_table_ok(h, x32);
}

bool elf32_interp_header_loadable(const struct elf32_hdr *h, bool x32)
{
	return elf32_table_ok(h, x32) && static_cast<unsigned long>(h->e_phnum) * sizeof(elf32_phdr) <= page_size;
}

bool elf32_interp_is_elf_for_machine(const struct elf32_hdr *h, bool x32)
{
	return elf_magic(h) && h->e_ident[EI_CLASS] == ELFCLASS32 && elf32_machine_ok(h, x32);
}

int elf32_segment_fits(const struct elf32_phdr *p, unsigned long bias, unsigned long task_size)
{
	return segment_fits(p, bias, task_size);
}

unsigned long elf32_total_mapping_size(const struct elf32_phdr *phdrs, unsigned int count)
{
	return total_mapping_size(phdrs, count);
}

int script_parse_line(char *buf, struct script_line *out)
{
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	buf[BINPRM_BUF_SIZE - 1] = '\0';
	char *end = static_cast<char *>(memchr(buf, '\n', BINPRM_BUF_SIZE));
	if (!end)
		end = buf + BINPRM_BUF_SIZE - 1;
	*end = '\0';
	// Trailing blanks go, back to the start of the buffer at most.
	for (char *cp = end - 1; cp > buf && blank(*cp); cp--)
		*cp = '\0';
	char *cp = buf + 2;
	while (blank(*cp))
		cp++;
	if (*cp == '\0')
		return -ENOEXEC;
	out->interp = cp;
	out->arg = nullptr;
	while (*cp && !blank(*cp))
		cp++;
	while (blank(*cp))
		*cp++ = '\0';
	if (*cp)
		out->arg = cp;
	return 0;
}

bool binprm_head_printable(const unsigned char *buf)
{
	for (int i = 0; i < 4; i++) {
		const unsigned char c = buf[i];
		if (!((c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'))
			return false;
	}
	return true;
}

} // extern "C"
