// The x86-64 half of the module loader: the module range, relocations as
// the loader applies them (with their reports), and the patching a module
// gets from module_finalize.
#include <asm/module.h>
#include <asm/paravirt.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr unsigned long MODULE_RANGE = MODULES_END - MODULES_VADDR;
static_assert(MODULES_VADDR == 0xffffffffa0000000UL && MODULES_END == 0xffffffffff000000UL);

// A page of module memory, freed at scope exit.
class ModulePage {
public:
	ModulePage() : base_(static_cast<u8 *>(module_alloc(PAGE_SIZE)))
	{
		if (base_)
			memset(base_, 0xcc, PAGE_SIZE);
	}
	~ModulePage()
	{
		if (base_)
			module_memfree(base_);
	}
	ModulePage(const ModulePage &) = delete;
	ModulePage &operator=(const ModulePage &) = delete;
	u8 *get() const { return base_; }

private:
	u8 *base_;
};

// A zeroed module record, freed at scope exit: no jump-label sites, no
// lock regions.
class FakeModule {
public:
	explicit FakeModule(const char *name)
	    : mod_(static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL)))
	{
		if (mod_)
			strlcpy(mod_->name, name, sizeof(mod_->name));
	}
	~FakeModule() { kfree(mod_); }
	FakeModule(const FakeModule &) = delete;
	FakeModule &operator=(const FakeModule &) = delete;
	struct module *get() const { return mod_; }

private:
	struct module *mod_;
};

} // namespace

KTEST(module_arch, module_alloc_refuses_sizes_beyond_the_module_range)
{
	const unsigned long too_big[] = {MODULE_RANGE + 1, MODULE_RANGE + PAGE_SIZE, ~0UL, ~0UL - PAGE_SIZE + 2};
	for (unsigned long size : too_big) {
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT(module_alloc(size) == nullptr);
		// Refused by the range check itself: no allocation was tried, so
		// no allocation-failure report either (a size near 2^64 once
		// rounded up to 0 and slipped past the check).
		KT_EXPECT_EQ(ktest_log_records_since(seq, "vmalloc: allocation failure"), 0);
	}
}

KTEST(module_arch, module_memory_is_in_range_writable_executable_and_global)
{
	ModulePage page;
	KT_ASSERT(page.get() != nullptr);
	const auto addr = reinterpret_cast<unsigned long>(page.get());
	KT_EXPECT(addr >= MODULES_VADDR && addr + PAGE_SIZE <= MODULES_END);
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	KT_ASSERT(pte != nullptr);
	KT_EXPECT_EQ(pte_flags(*pte), 0x163UL);
}

namespace {

// One relocation section against one symbol table and one target section,
// laid out as module_elf_check leaves them (sh_addr of each section is
// where its bytes are).
struct RelocationImage {
	static constexpr unsigned int TARGET = 1, SYMTAB = 2, RELA = 3;
	Elf64_Shdr sechdrs[4];
	Elf64_Sym syms[2];
	Elf64_Rela records[4];

	RelocationImage(u8 *target, u64 symbol_value)
	{
		memset(this, 0, sizeof(*this));
		syms[1].st_value = symbol_value;
		sechdrs[TARGET].sh_addr = reinterpret_cast<unsigned long>(target);
		sechdrs[TARGET].sh_size = PAGE_SIZE;
		sechdrs[TARGET].sh_flags = SHF_ALLOC;
		sechdrs[SYMTAB].sh_addr = reinterpret_cast<unsigned long>(syms);
		sechdrs[SYMTAB].sh_size = sizeof(syms);
		sechdrs[RELA].sh_addr = reinterpret_cast<unsigned long>(records);
		sechdrs[RELA].sh_info = TARGET;
		sechdrs[RELA].sh_link = SYMTAB;
	}
	void add(u64 offset, u32 type, s64 addend)
	{
		const unsigned long n = sechdrs[RELA].sh_size / sizeof(Elf64_Rela);
		records[n].r_offset = offset;
		records[n].r_info = (static_cast<u64>(1) << 32) | type;
		records[n].r_addend = addend;
		sechdrs[RELA].sh_size += sizeof(Elf64_Rela);
	}
	int apply(struct module *mod) { return apply_relocate_add(sechdrs, nullptr, SYMTAB, RELA, mod); }
};

u64 load64(const u8 *p)
{
	u64 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

u32 load32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

} // namespace

KTEST(module_arch, relocations_store_their_fields)
{
	ModulePage page;
	FakeModule mod("reloc_ok");
	KT_ASSERT(page.get() && mod.get());
	u8 *t = page.get();
	const u64 sym = 0xffffffff81234000UL;
	RelocationImage img(t, sym);
	img.add(0x00, R_X86_64_64, 8);
	img.add(0x10, R_X86_64_PC32, -4);
	img.add(0x20, R_X86_64_32S, static_cast<s64>(0xffffffff80000000UL - sym));
	img.add(0x30, R_X86_64_NONE, 0);
	KT_ASSERT_EQ(img.apply(mod.get()), 0);
	KT_EXPECT_EQ(load64(t), sym + 8);
	KT_EXPECT_EQ(load32(t + 0x10), static_cast<u32>(sym - 4 - reinterpret_cast<u64>(t + 0x10)));
	KT_EXPECT_EQ(load32(t + 0x20), 0x80000000u);
	KT_EXPECT_EQ(load32(t + 0x30), 0xccccccccu);
}

KTEST(module_arch, bad_relocations_fail_the_load_with_their_report)
{
	struct Case {
		u32 type;
		u64 value;
		const char *first, *second; // the reports, in order
	};
	const Case cases[] = {
		{R_X86_64_32, 0x100000000UL, "module: overflow in relocation type 10 val 100000000",
		 "module: `reloc_bad' likely not compiled with -mcmodel=kernel"},
		{R_X86_64_32S, 0x80000000UL, "module: overflow in relocation type 11 val 80000000",
		 "module: `reloc_bad' likely not compiled with -mcmodel=kernel"},
		{3, 0, "module: reloc_bad: Unknown rela relocation: 3", nullptr},
	};
	for (const Case &c : cases) {
		ModulePage page;
		FakeModule mod("reloc_bad");
		KT_ASSERT(page.get() && mod.get());
		u8 *t = page.get();
		RelocationImage img(t, 0);
		img.add(0x00, R_X86_64_64, 0x1234);
		img.add(0x10, c.type, static_cast<s64>(c.value));
		img.add(0x20, R_X86_64_64, 0x5678);
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(img.apply(mod.get()), -ENOEXEC);
		KT_EXPECT_EQ(ktest_log_records_since(seq, c.first), 1);
		if (c.second)
			KT_EXPECT_EQ(ktest_log_records_since(seq, c.second), 1);
		// What came before stays applied; nothing after is.
		KT_EXPECT_EQ(load64(t), 0x1234UL);
		KT_EXPECT_EQ(load32(t + 0x10), 0xccccccccu);
		KT_EXPECT_EQ(load64(t + 0x20), 0xccccccccccccccccUL);
	}
}

namespace {

// An object's header and section headers as module_finalize sees them:
// section i's bytes at sh_addr, its name in the string table at the end of
// the record.
struct FinalizeImage {
	static constexpr unsigned int MAX = 6;
	Elf64_Ehdr hdr;
	Elf64_Shdr sechdrs[MAX];
	char names[128];
	unsigned int names_len;

	FinalizeImage()
	{
		memset(this, 0, sizeof(*this));
		hdr.e_shnum = 1;
		hdr.e_shstrndx = 0; // set by finish()
		names_len = 1;
	}
	void add(const char *name, void *bytes, unsigned long size, bool alloc)
	{
		Elf64_Shdr &s = sechdrs[hdr.e_shnum++];
		s.sh_name = names_len;
		memcpy(names + names_len, name, strlen(name) + 1);
		names_len += strlen(name) + 1;
		s.sh_addr = reinterpret_cast<unsigned long>(bytes);
		s.sh_size = size;
		s.sh_flags = alloc ? SHF_ALLOC : 0;
	}
	void finish()
	{
		hdr.e_shstrndx = hdr.e_shnum;
		Elf64_Shdr &s = sechdrs[hdr.e_shnum++];
		s.sh_offset = reinterpret_cast<const char *>(names) - reinterpret_cast<const char *>(&hdr);
		s.sh_size = names_len;
	}
	int run(struct module *mod) { return module_finalize(&hdr, sechdrs, mod); }
};

} // namespace

KTEST(module_arch, finalize_patches_the_last_allocated_paravirt_table)
{
	if (strstr(boot_command_line, "noreplace-paravirt"))
		KT_SKIP("paravirt sites are not patched with noreplace-paravirt");
	ModulePage page;
	FakeModule mod("finalize");
	KT_ASSERT(page.get() && mod.get());
	u8 *t = page.get();
	constexpr unsigned int SITES[] = {0x10, 0x20, 0x30};
	struct paravirt_patch_site tables[3] = {};
	for (unsigned int i = 0; i < 3; i++) {
		tables[i].instr = t + SITES[i];
		tables[i].instrtype = PARAVIRT_PATCH(pv_irq_ops.save_fl);
		tables[i].len = 2;
		tables[i].clobbers = CLBR_ANY;
	}
	FinalizeImage img;
	img.add(".text", t, PAGE_SIZE, true);
	img.add(".parainstructions", &tables[0], sizeof(tables[0]), true);
	img.add(".parainstructions", &tables[1], sizeof(tables[1]), true);
	// Not placed in module memory: never read as a table.
	img.add(".parainstructions", &tables[2], sizeof(tables[2]), false);
	img.finish();
	KT_ASSERT_EQ(img.run(mod.get()), 0);
	KT_EXPECT(t[SITES[0]] == 0xcc && t[SITES[0] + 1] == 0xcc);
	KT_EXPECT(t[SITES[1]] == 0x9c && t[SITES[1] + 1] == 0x58);
	KT_EXPECT(t[SITES[2]] == 0xcc && t[SITES[2] + 1] == 0xcc);
}
