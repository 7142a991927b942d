// The x86-64 half of the module loader: memory in the module range (within
// +-2 GiB of the image, as -mcmodel=kernel code needs), the relocations,
// and the code patching a module gets before it runs.
#include <asm/alternative.h>
#include <asm/module.h>
#include <asm/paravirt.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/jump_label.h>
#include <varno/memblock.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/vmalloc.h>


extern "C" {

void *module_alloc(unsigned long size)
{
	// The range is a whole number of pages, so comparing the size itself
	// is the same as comparing it rounded up, without the rounding that
	// wraps a size near 2^64 round to 0.
	static_assert((MODULES_END - MODULES_VADDR) % PAGE_SIZE == 0);
	if (size == 0 || size > MODULES_END - MODULES_VADDR)
		return nullptr;
	return __vmalloc_node_range(size, 1, MODULES_VADDR, MODULES_END, static_cast<gfp_t>(GFP_KERNEL) | GFP_HIGHMEM,
				    PAGE_KERNEL_EXEC, NUMA_NO_NODE, __builtin_return_address(0));
}

void module_memfree(void *region)
{
	vfree(region);
}

// The layout needs nothing special on this machine: no stubs, no sections
// to add.
int module_frob_arch_sections(Elf64_Ehdr *, Elf64_Shdr *, char *, struct module *)
{
	return 0;
}

unsigned int arch_mod_section_prepend(struct module *, unsigned int)
{
	return 0;
}

// The records were checked against their target section and the symbol
// table when the object was read (module_elf_check).
int apply_relocate_add(Elf64_Shdr *sechdrs, const char *, unsigned int symindex, unsigned int relsec,
		       struct module *mod)
{
	const Elf64_Shdr &rel = sechdrs[relsec];
	const auto *records = reinterpret_cast<const Elf64_Rela *>(rel.sh_addr);
	const auto *syms = reinterpret_cast<const Elf64_Sym *>(sechdrs[symindex].sh_addr);
	const unsigned long base = sechdrs[rel.sh_info].sh_addr;
	for (unsigned long i = 0; i < rel.sh_size / sizeof(Elf64_Rela); i++) {
		const Elf64_Rela &r = records[i];
		const unsigned long loc = base + r.r_offset;
		const u32 type = ELF64_R_TYPE(r.r_info);
		const u64 value = syms[ELF64_R_SYM(r.r_info)].st_value + static_cast<u64>(r.r_addend);
		RelocationField field;
		switch (x86_64_relocation(type, value, loc, &field)) {
		case RelocationResult::ok:
			break;
		case RelocationResult::unknown:
			printk(KERN_ERR "module: %s: Unknown rela relocation: %llu\n", mod->name,
			       static_cast<unsigned long long>(type));
			return -ENOEXEC;
		case RelocationResult::overflow:
			printk(KERN_ERR "module: overflow in relocation type %d val %Lx\n", static_cast<int>(type),
			       static_cast<unsigned long long>(value));
			printk(KERN_ERR "module: `%s' likely not compiled with -mcmodel=kernel\n", mod->name);
			return -ENOEXEC;
		}
		memcpy(reinterpret_cast<void *>(loc), &field.bits, field.width);
	}
	return 0;
}

// The module is not running yet: its alternatives, paravirtual sites and
// jump-label sites are written in place, and the LOCK prefixes of its
// ".text" follow the processors online from now on. The sections were
// checked to lie inside the object when it was read.
int module_finalize(const Elf64_Ehdr *hdr, const Elf64_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = reinterpret_cast<const char *>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
	const Elf64_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr, *para = nullptr;
	for (unsigned int i = 0; i < hdr->e_shnum; i++) {
		const Elf64_Shdr &s = sechdrs[i];
		if (!(s.sh_flags & SHF_ALLOC))
			continue;
		const char *name = secstrings + s.sh_name;
		if (strcmp(name, ".text") == 0)
			text = &s;
		else if (strcmp(name, ".altinstructions") == 0)
			alt = &s;
		else if (strcmp(name, ".smp_locks") == 0)
			locks = &s;
		else if (strcmp(name, ".parainstructions") == 0)
			para = &s;
	}
	if (alt) {
		auto *start = reinterpret_cast<struct alt_instr *>(alt->sh_addr);
		apply_alternatives(start, start + alt->sh_size / sizeof(struct alt_instr));
	}
	if (locks && text) {
		const auto *start = reinterpret_cast<const s32 *>(locks->sh_addr);
		auto *code = reinterpret_cast<u8 *>(text->sh_addr);
		alternatives_smp_module_add(mod, mod->name, start, start + locks->sh_size / sizeof(s32), code,
					    code + text->sh_size);
	}
	if (para) {
		auto *start = reinterpret_cast<struct paravirt_patch_site *>(para->sh_addr);
		apply_paravirt(start, start + para->sh_size / sizeof(struct paravirt_patch_site));
	}
	jump_label_apply_nops(mod);
	return 0;
}

void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
}

} // extern "C"
