// The module loader's object checks and x86-64 relocation arithmetic: a
// small well-formed relocatable object, and the same object broken one way
// at a time; every break is refused with -ENOEXEC and never read beyond.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "../../kernel/module_internal.h"
#include <asm/module.h>

namespace {

constexpr int ENOEXEC_ = 8;

// Null, .text, .rela.text, .symtab, .strtab, .shstrtab, .bss.
struct Object {
	std::vector<unsigned char> bytes;
	Elf64_Ehdr &hdr() { return *reinterpret_cast<Elf64_Ehdr *>(bytes.data()); }
	Elf64_Shdr &sec(unsigned int i)
	{
		return reinterpret_cast<Elf64_Shdr *>(bytes.data() + hdr().e_shoff)[i];
	}
	Elf64_Sym &sym(unsigned int i)
	{
		return reinterpret_cast<Elf64_Sym *>(bytes.data() + sec(3).sh_offset)[i];
	}
	Elf64_Rela &rela(unsigned int i)
	{
		return reinterpret_cast<Elf64_Rela *>(bytes.data() + sec(2).sh_offset)[i];
	}
};

constexpr char shstrtab[] = "\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0.bss";
constexpr char strtab[] = "\0f\0printk";

Object make_object()
{
	Object o;
	auto put = [&o](const void *p, size_t n) {
		while (o.bytes.size() % 8)
			o.bytes.push_back(0);
		size_t at = o.bytes.size();
		o.bytes.insert(o.bytes.end(), static_cast<const unsigned char *>(p),
			       static_cast<const unsigned char *>(p) + n);
		return at;
	};
	Elf64_Ehdr h = {};
	memcpy(h.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
	h.e_type = ET_REL;
	h.e_machine = EM_X86_64;
	h.e_shentsize = sizeof(Elf64_Shdr);
	h.e_shnum = 7;
	h.e_shstrndx = 5;
	put(&h, sizeof(h));
	unsigned char text[16] = {0xe8, 0, 0, 0, 0, 0xc3};
	size_t text_off = put(text, sizeof(text));
	Elf64_Rela r = {1, (2UL << 32) | R_X86_64_PC32, -4};
	size_t rela_off = put(&r, sizeof(r));
	Elf64_Sym syms[3] = {};
	syms[1] = {1, (STB_GLOBAL << 4) | STT_FUNC, 0, 1, 0, 6};
	syms[2] = {3, (STB_GLOBAL << 4), 0, SHN_UNDEF, 0, 0};
	size_t sym_off = put(syms, sizeof(syms));
	size_t str_off = put(strtab, sizeof(strtab));
	size_t shstr_off = put(shstrtab, sizeof(shstrtab));
	Elf64_Shdr s[7] = {};
	s[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, text_off, sizeof(text), 0, 0, 16, 0};
	s[2] = {7, SHT_RELA, 0, 0, rela_off, sizeof(r), 3, 1, 8, sizeof(Elf64_Rela)};
	s[3] = {18, SHT_SYMTAB, 0, 0, sym_off, sizeof(syms), 4, 2, 8, sizeof(Elf64_Sym)};
	s[4] = {26, SHT_STRTAB, 0, 0, str_off, sizeof(strtab), 0, 0, 1, 0};
	s[5] = {34, SHT_STRTAB, 0, 0, shstr_off, sizeof(shstrtab), 0, 0, 1, 0};
	s[6] = {44, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, 0x7fffffff, 0x1000, 0, 0, 8, 0};
	size_t sh_off = put(s, sizeof(s));
	o.hdr().e_shoff = sh_off;
	return o;
}

int check(Object &o, unsigned long len)
{
	struct load_info info = {};
	info.hdr = reinterpret_cast<Elf64_Ehdr *>(o.bytes.data());
	info.len = len;
	return module_elf_check(&info);
}

int check(Object &o)
{
	return check(o, o.bytes.size());
}

TEST(ModuleElf, WellFormedObjectPasses)
{
	Object o = make_object();
	EXPECT_EQ(check(o), 0);
	// A no-bits section is never checked against the length.
	EXPECT_EQ(o.sec(6).sh_size, 0x1000u);
}

TEST(ModuleElf, BrokenObjectsAreRefused)
{
	struct Case {
		const char *what;
		std::function<void(Object &)> brk;
		long len; // -1: the object's own length
	};
	const Case cases[] = {
		{"63 bytes", [](Object &) {}, 63},
		{"bad magic", [](Object &o) { o.hdr().e_ident[1] = 'X'; }, -1},
		{"wrong machine", [](Object &o) { o.hdr().e_machine = 3; }, -1},
		{"not relocatable", [](Object &o) { o.hdr().e_type = ET_EXEC; }, -1},
		{"section header size", [](Object &o) { o.hdr().e_shentsize = 40; }, -1},
		{"section table at the end", [](Object &o) { o.hdr().e_shoff = o.bytes.size(); }, -1},
		{"section table past the end", [](Object &o) { o.hdr().e_shnum = 100; }, -1},
		{"bad e_shstrndx", [](Object &o) { o.hdr().e_shstrndx = 7; }, -1},
		{"e_shstrndx 0", [](Object &o) { o.hdr().e_shstrndx = 0; }, -1},
		{"e_shstrndx a no-bits section", [](Object &o) { o.hdr().e_shstrndx = 6; }, -1},
		{"section one byte past the end",
		 [](Object &o) { o.sec(5).sh_size = o.bytes.size() - o.sec(5).sh_offset + 1; }, -1},
		{"wrapping section", [](Object &o) { o.sec(1).sh_offset = ~0UL - 7; }, -1},
		{"name past the names", [](Object &o) { o.sec(1).sh_name = 1000; }, -1},
		{"unterminated names", [](Object &o) { o.sec(5).sh_size -= 1; }, -1},
		{"symbol table string link", [](Object &o) { o.sec(3).sh_link = 9; }, -1},
		{"symbol table partial record", [](Object &o) { o.sec(3).sh_size -= 1; }, -1},
		{"symbol name past the strings", [](Object &o) { o.sym(1).st_name = 100; }, -1},
		{"symbol in no section", [](Object &o) { o.sym(1).st_shndx = 7; }, -1},
		{"symbol in a reserved index", [](Object &o) { o.sym(1).st_shndx = 0xff00; }, -1},
		{"relocation offset past its section", [](Object &o) { o.rela(0).r_offset = 13; }, -1},
		{"relocation offset wrapping", [](Object &o) { o.rela(0).r_offset = ~0UL - 1; }, -1},
		{"relocation symbol past the table",
		 [](Object &o) { o.rela(0).r_info = (3UL << 32) | R_X86_64_PC32; }, -1},
		{"relocations not against the symbol table", [](Object &o) { o.sec(2).sh_link = 4; }, -1},
		{"relocation partial record", [](Object &o) { o.sec(2).sh_size = 20; }, -1},
		{"relocations for the section past the last", [](Object &o) { o.sec(2).sh_info = 7; }, -1},
		{"relocations for a section far past the last", [](Object &o) { o.sec(2).sh_info = 0xffffffff; }, -1},
		{"REL relocations for a section past the last",
		 [](Object &o) {
			 o.sec(2).sh_type = SHT_REL;
			 o.sec(2).sh_info = 7;
		 },
		 -1},
		{"huge alignment", [](Object &o) { o.sec(1).sh_addralign = 1UL << 40; }, -1},
		{"alignment not a power of two", [](Object &o) { o.sec(1).sh_addralign = 24; }, -1},
		{"huge no-bits section", [](Object &o) { o.sec(6).sh_size = 1UL << 62; }, -1},
	};
	for (const Case &c : cases) {
		Object o = make_object();
		c.brk(o);
		unsigned long len = c.len < 0 ? o.bytes.size() : static_cast<unsigned long>(c.len);
		EXPECT_EQ(check(o, len), -ENOEXEC_) << c.what;
	}
}

TEST(ModuleElf, RelocationOffsetAtTheLastFieldPasses)
{
	Object o = make_object();
	o.rela(0).r_offset = 12; // the last 4 bytes of 16
	EXPECT_EQ(check(o), 0);
}

TEST(ModuleElf, RelocationsAgainstUnallocatedSectionsAreNotChecked)
{
	Object o = make_object();
	o.sec(1).sh_flags = 0;
	o.rela(0).r_offset = 1000;
	EXPECT_EQ(check(o), 0);
}

TEST(Relocation, Edges)
{
	struct Case {
		u32 type;
		u64 value, loc;
		RelocationResult result;
		u64 bits;
		unsigned int width;
	};
	const u64 loc = 0xffffffffa0001000UL;
	const Case cases[] = {
		{R_X86_64_NONE, 5, loc, RelocationResult::ok, 0, 0},
		{R_X86_64_64, 0xffffffff81000000UL, loc, RelocationResult::ok, 0xffffffff81000000UL, 8},
		{R_X86_64_32, 0xffffffffUL, loc, RelocationResult::ok, 0xffffffffUL, 4},
		{R_X86_64_32, 0x100000000UL, loc, RelocationResult::overflow, 0, 4},
		{R_X86_64_32S, 0xffffffff80000000UL, loc, RelocationResult::ok, 0x80000000UL, 4},
		{R_X86_64_32S, 0xffffffff7fffffffUL, loc, RelocationResult::overflow, 0x7fffffffUL, 4},
		{R_X86_64_32S, 0x7fffffffUL, loc, RelocationResult::ok, 0x7fffffffUL, 4},
		{R_X86_64_32S, 0x80000000UL, loc, RelocationResult::overflow, 0x80000000UL, 4},
		{R_X86_64_PC32, loc + 0x7fffffffUL, loc, RelocationResult::ok, 0x7fffffffUL, 4},
		{R_X86_64_PC32, loc + 0x80000000UL, loc, RelocationResult::overflow, 0x80000000UL, 4},
		{R_X86_64_PC32, loc - 0x80000000UL, loc, RelocationResult::ok, 0x80000000UL, 4},
		{R_X86_64_PC32, loc - 0x80000001UL, loc, RelocationResult::overflow, 0x7fffffffUL, 4},
		{R_X86_64_PLT32, loc, loc, RelocationResult::unknown, 0, 0},
		{3, loc, loc, RelocationResult::unknown, 0, 0},
	};
	for (const Case &c : cases) {
		RelocationField f;
		RelocationResult r = x86_64_relocation(c.type, c.value, c.loc, &f);
		EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.result)) << c.type << " " << std::hex << c.value;
		if (r != RelocationResult::overflow) {
			EXPECT_EQ(f.bits, c.bits) << c.type << " " << std::hex << c.value;
			EXPECT_EQ(f.width, c.width) << c.type;
		}
	}
}

} // namespace
