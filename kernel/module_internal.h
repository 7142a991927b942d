// The module loader's private records and the object checks it runs
// before it trusts any offset, index or string of a module object.
#pragma once

#include <varno/types.h>
#include <uapi/varno/elf.h>

struct module;

// The loader's working record for one load; lives on the caller's stack.
struct load_info {
	Elf64_Ehdr *hdr; // the copy of the object (vmalloc)
	unsigned long len;
	Elf64_Shdr *sechdrs;
	char *secstrings;
	char *strtab;
	unsigned long symoffs, stroffs;
	void *debug;
	unsigned int num_debug;
	bool sig_ok;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

extern "C" {
// Checks the ELF header and every section header, string table, symbol and
// relocation record of the object against its length, and points each
// section's sh_addr at its bytes in the copy. 0 or -ENOEXEC; the object is
// not otherwise changed. After it passes, every section name, symbol name,
// symbol section index and relocation target lies inside the object.
int module_elf_check(struct load_info *info);

// module_find_section over the object of this load.
unsigned int module_find_sec(const struct load_info *info, const char *name);

// module_signing.cpp: checks the signature appended to the object of
// *modlen bytes and on success shortens *modlen to the object alone.
int mod_verify_sig(const void *mod, unsigned long *modlen);
}
