// The checks an exec makes on program files: ELF headers with a table of
// corruptions, program headers against the task size, the image span, and
// the first line of scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/binfmt_parse.h>
#include <varno/errno.h>

namespace {

constexpr unsigned long task_size = 0x7ffffffff000UL;

elf64_hdr good_header()
{
	elf64_hdr h{};
	h.e_ident[0] = 0x7f;
	h.e_ident[1] = 'E';
	h.e_ident[2] = 'L';
	h.e_ident[3] = 'F';
	h.e_ident[EI_CLASS] = ELFCLASS64;
	h.e_type = ET_EXEC;
	h.e_machine = EM_X86_64;
	h.e_version = 1;
	h.e_entry = 0x401000;
	h.e_phoff = 64;
	h.e_ehsize = 64;
	h.e_phentsize = 56;
	h.e_phnum = 2;
	return h;
}

struct corruption {
	const char *what;
	void (*apply)(elf64_hdr &);
	bool loadable;
};

const corruption corruptions[] = {
	{"unchanged", [](elf64_hdr &) {}, true},
	{"position-independent", [](elf64_hdr &h) { h.e_type = ET_DYN; }, true},
	{"bad first magic byte", [](elf64_hdr &h) { h.e_ident[0] = 0x7e; }, false},
	{"bad last magic byte", [](elf64_hdr &h) { h.e_ident[3] = 'G'; }, false},
	{"relocatable object", [](elf64_hdr &h) { h.e_type = 1; }, false},
	{"core file", [](elf64_hdr &h) { h.e_type = 4; }, false},
	{"wrong machine (i386)", [](elf64_hdr &h) { h.e_machine = 3; }, false},
	{"wrong machine (aarch64)", [](elf64_hdr &h) { h.e_machine = 183; }, false},
	{"program header size 32", [](elf64_hdr &h) { h.e_phentsize = 32; }, false},
	{"program header size 64", [](elf64_hdr &h) { h.e_phentsize = 64; }, false},
	{"no program headers", [](elf64_hdr &h) { h.e_phnum = 0; }, false},
	{"1170 program headers", [](elf64_hdr &h) { h.e_phnum = 1170; }, true},
	{"1171 program headers", [](elf64_hdr &h) { h.e_phnum = 1171; }, false},
	{"65535 program headers", [](elf64_hdr &h) { h.e_phnum = 65535; }, false},
};

} // namespace

TEST(BinfmtElf, HeaderCorruptionTable)
{
	for (const corruption &c : corruptions) {
		elf64_hdr h = good_header();
		c.apply(h);
		EXPECT_EQ(elf_header_loadable(&h), c.loadable) << c.what;
	}
}

TEST(BinfmtElf, InterpreterHeaders)
{
	elf64_hdr h = good_header();
	EXPECT_TRUE(elf_interp_header_loadable(&h));
	EXPECT_TRUE(elf_interp_is_elf_for_machine(&h));
	// The interpreter's table may not exceed a page: 73 headers fit, 74 not.
	h.e_phnum = 73;
	EXPECT_TRUE(elf_interp_header_loadable(&h));
	h.e_phnum = 74;
	EXPECT_FALSE(elf_interp_header_loadable(&h));
	// A script or a 32-bit program as interpreter.
	elf64_hdr script{};
	std::memcpy(&script, "#!/bin/sh\n", 10);
	EXPECT_FALSE(elf_interp_is_elf_for_machine(&script));
	h = good_header();
	h.e_machine = 3;
	EXPECT_FALSE(elf_interp_is_elf_for_machine(&h));
}

TEST(BinfmtElf, SegmentsAgainstTheTaskSize)
{
	struct row {
		unsigned long vaddr, filesz, memsz, bias;
		int result;
	} rows[] = {
		{0x400000, 0x1000, 0x2000, 0, 0},
		{0x400000, 0x2000, 0x1000, 0, -EINVAL},                 // file larger than memory
		{task_size, 0, 0x1000, 0, -EINVAL},                      // at the end
		{task_size - 0x1000, 0, 0x1000, 0, 0},                   // ends exactly at the end
		{task_size - 0x1000, 0, 0x2000, 0, -EINVAL},             // reaches past it
		{0x1000, 0, task_size + 1, 0, -EINVAL},                  // absurd size
		{0x1000, 0, ~0UL, 0, -EINVAL},                           // wrapping size
		{0x1000, 0, 0x1000, task_size, -EINVAL},                 // biased past the end
		{0, 0x100, 0x100, 0x555555554000UL, 0},
	};
	for (const row &r : rows) {
		elf64_phdr p{};
		p.p_type = PT_LOAD;
		p.p_vaddr = r.vaddr;
		p.p_filesz = r.filesz;
		p.p_memsz = r.memsz;
		EXPECT_EQ(elf_segment_fits(&p, r.bias, task_size), r.result) << std::hex << r.vaddr << " " << r.memsz;
	}
}

TEST(BinfmtElf, TotalMappingSize)
{
	elf64_phdr p[4]{};
	EXPECT_EQ(elf_total_mapping_size(p, 4), 0UL);
	p[0].p_type = PT_INTERP;
	p[1].p_type = PT_LOAD;
	p[1].p_vaddr = 0x1234;
	p[1].p_memsz = 0x100;
	p[2].p_type = PT_GNU_STACK;
	p[3].p_type = PT_LOAD;
	p[3].p_vaddr = 0x5000;
	p[3].p_memsz = 0x2345;
	EXPECT_EQ(elf_total_mapping_size(p, 4), 0x7345UL - 0x1000UL);
	EXPECT_EQ(elf_total_mapping_size(p, 2), 0x1334UL - 0x1000UL);
}

namespace {

struct parsed {
	int result;
	std::string interp, arg;
	bool has_arg;
};

parsed parse(const std::string &line)
{
	char buf[BINPRM_BUF_SIZE] = {};
	std::memcpy(buf, line.data(), std::min<size_t>(line.size(), sizeof(buf)));
	script_line out{};
	parsed p{script_parse_line(buf, &out), "", "", false};
	if (p.result == 0) {
		p.interp = out.interp;
		p.has_arg = out.arg != nullptr;
		if (out.arg)
			p.arg = out.arg;
	}
	return p;
}

} // namespace

TEST(BinfmtScript, FirstLines)
{
	parsed p = parse("#!/bin/sh\necho hi\n");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.interp, "/bin/sh");
	EXPECT_FALSE(p.has_arg);

	p = parse("#! /usr/bin/env  python -u -x\n");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.interp, "/usr/bin/env");
	EXPECT_EQ(p.arg, "python -u -x");

	p = parse("#!/bin/interp \t arg with  spaces \t \t\nrest");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.interp, "/bin/interp");
	EXPECT_EQ(p.arg, "arg with  spaces");

	EXPECT_EQ(parse("#!   \t \n").result, -ENOEXEC);
	EXPECT_EQ(parse("#!").result, -ENOEXEC);
	EXPECT_EQ(parse("#\n!/bin/sh").result, -ENOEXEC);
	EXPECT_EQ(parse("\x7f" "ELF").result, -ENOEXEC);
	EXPECT_EQ(parse("").result, -ENOEXEC);
}

TEST(BinfmtScript, LongLinesAreCutAt127Bytes)
{
	// The name runs past the buffer: it is cut to the first 125 characters
	// after "#!".
	std::string name = "/" + std::string(200, 'a');
	parsed p = parse("#!" + name + "\n");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.interp, name.substr(0, BINPRM_BUF_SIZE - 1 - 2));
	EXPECT_FALSE(p.has_arg);

	// The cut falls inside the argument.
	std::string arg(200, 'b');
	p = parse("#!/bin/x " + arg);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.interp, "/bin/x");
	EXPECT_EQ(p.arg, arg.substr(0, BINPRM_BUF_SIZE - 1 - 9));
}

TEST(BinfmtSearch, PrintableHeads)
{
	EXPECT_TRUE(binprm_head_printable(reinterpret_cast<const unsigned char *>("abc\t")));
	EXPECT_TRUE(binprm_head_printable(reinterpret_cast<const unsigned char *>("ab\ncd")));
	EXPECT_FALSE(binprm_head_printable(reinterpret_cast<const unsigned char *>("\x7f" "ELF")));
	EXPECT_FALSE(binprm_head_printable(reinterpret_cast<const unsigned char *>("ab\r\n")));
	EXPECT_FALSE(binprm_head_printable(reinterpret_cast<const unsigned char *>("a\x80" "bc")));
}

namespace {

elf32_hdr good_header32(Elf32_Half machine)
{
	elf32_hdr h{};
	std::memcpy(h.e_ident, "\x7f" "ELF", 4);
	h.e_ident[EI_CLASS] = ELFCLASS32;
	h.e_type = ET_EXEC;
	h.e_machine = machine;
	h.e_version = 1;
	h.e_entry = 0x8049000;
	h.e_phoff = 52;
	h.e_ehsize = 52;
	h.e_phentsize = 32;
	h.e_phnum = 2;
	return h;
}

// A 32-bit header bent from a good i386 one, and whether a check takes it
// without the x32 calls and with them.
struct Header32Case {
	const char *what;
	void (*apply)(elf32_hdr &);
	bool plain, with_x32;
};

template <std::size_t N, typename Check>
void expect_header32_cases(const Header32Case (&cases)[N], Check check)
{
	for (const Header32Case &c : cases) {
		elf32_hdr h = good_header32(EM_386);
		c.apply(h);
		EXPECT_EQ(check(&h, false), c.plain) << c.what;
		EXPECT_EQ(check(&h, true), c.with_x32) << c.what;
	}
}

} // namespace

// The 32-bit programs' checks: i386 and i486 always, x86-64 (x32) only
// with the x32 calls enabled; 32-byte headers, 1 to 2048 of them.
TEST(BinfmtElf32, HeaderTable)
{
	const Header32Case rows[] = {
		{"i386", [](elf32_hdr &) {}, true, true},
		{"i486", [](elf32_hdr &h) { h.e_machine = EM_486; }, true, true},
		{"x32", [](elf32_hdr &h) { h.e_machine = EM_X86_64; }, false, true},
		{"aarch32", [](elf32_hdr &h) { h.e_machine = 40; }, false, false},
		{"2048 program headers", [](elf32_hdr &h) { h.e_phnum = 2048; }, true, true},
		{"2049 program headers", [](elf32_hdr &h) { h.e_phnum = 2049; }, false, false},
		{"no program headers", [](elf32_hdr &h) { h.e_phnum = 0; }, false, false},
		{"64-bit program header size", [](elf32_hdr &h) { h.e_phentsize = 56; }, false, false},
		{"core file", [](elf32_hdr &h) { h.e_type = ET_CORE; }, false, false},
		{"bad magic", [](elf32_hdr &h) { h.e_ident[1] = 'e'; }, false, false},
	};
	expect_header32_cases(rows, [](const elf32_hdr *h, bool x32) { return elf32_header_loadable(h, x32); });
}

TEST(BinfmtElf32, Interpreters)
{
	elf32_hdr h = good_header32(EM_386);
	EXPECT_TRUE(elf32_interp_is_elf_for_machine(&h, false));
	// The interpreter's table may not exceed a page: 128 headers fit.
	h.e_phnum = 128;
	EXPECT_TRUE(elf32_interp_header_loadable(&h, false));
	h.e_phnum = 129;
	EXPECT_FALSE(elf32_interp_header_loadable(&h, false));
	// A 64-bit interpreter for a 32-bit program is refused.
	h = good_header32(EM_X86_64);
	h.e_ident[EI_CLASS] = ELFCLASS64;
	EXPECT_FALSE(elf32_interp_is_elf_for_machine(&h, true));
	// The 64-bit loader refuses 32-bit programs of either kind.
	elf64_hdr as64{};
	h = good_header32(EM_X86_64);
	std::memcpy(&as64, &h, sizeof(h));
	EXPECT_FALSE(elf_header_loadable(&as64));
}

// uselib's libraries: an executable of the build's class and machine
// with at most two program headers; the program-header size is not
// looked at.
TEST(BinfmtElfLibrary, HeaderTable)
{
	const Header32Case rows[] = {
		{"i386", [](elf32_hdr &) {}, true, true},
		{"i486", [](elf32_hdr &h) { h.e_machine = EM_486; }, true, true},
		{"x32", [](elf32_hdr &h) { h.e_machine = EM_X86_64; }, false, true},
		{"aarch32", [](elf32_hdr &h) { h.e_machine = 40; }, false, false},
		{"no program headers", [](elf32_hdr &h) { h.e_phnum = 0; }, true, true},
		{"three program headers", [](elf32_hdr &h) { h.e_phnum = 3; }, false, false},
		{"position-independent", [](elf32_hdr &h) { h.e_type = ET_DYN; }, false, false},
		{"64-bit class", [](elf32_hdr &h) { h.e_ident[EI_CLASS] = ELFCLASS64; }, false, false},
		{"64-bit program header size", [](elf32_hdr &h) { h.e_phentsize = 56; }, true, true},
		{"bad magic", [](elf32_hdr &h) { h.e_ident[3] = 'f'; }, false, false},
	};
	expect_header32_cases(rows, [](const elf32_hdr *h, bool x32) { return elf32_library_header_ok(h, x32); });

	struct row64 {
		const char *what;
		void (*apply)(elf64_hdr &);
		bool ok;
	};
	const row64 rows64[] = {
		{"x86-64", [](elf64_hdr &) {}, true},
		{"two program headers", [](elf64_hdr &h) { h.e_phnum = 2; }, true},
		{"three program headers", [](elf64_hdr &h) { h.e_phnum = 3; }, false},
		{"i386 machine", [](elf64_hdr &h) { h.e_machine = EM_386; }, false},
		{"32-bit class", [](elf64_hdr &h) { h.e_ident[EI_CLASS] = ELFCLASS32; }, false},
		{"position-independent", [](elf64_hdr &h) { h.e_type = ET_DYN; }, false},
	};
	for (const row64 &r : rows64) {
		elf64_hdr h{};
		std::memcpy(h.e_ident, "\x7f" "ELF", 4);
		h.e_ident[EI_CLASS] = ELFCLASS64;
		h.e_type = ET_EXEC;
		h.e_machine = EM_X86_64;
		h.e_phentsize = sizeof(elf64_phdr);
		h.e_phnum = 1;
		r.apply(h);
		EXPECT_EQ(elf_library_header_ok(&h), r.ok) << r.what;
	}
}

TEST(BinfmtElf32, SegmentsAgainstTheTaskSize)
{
	constexpr unsigned long task32 = 0xffffe000UL;
	elf32_phdr p{};
	p.p_type = PT_LOAD;
	p.p_vaddr = 0x8048000;
	p.p_filesz = p.p_memsz = 0x1000;
	EXPECT_EQ(elf32_segment_fits(&p, 0, task32), 0);
	p.p_vaddr = 0xfffff000;
	EXPECT_EQ(elf32_segment_fits(&p, 0, task32), -EINVAL);
	p.p_vaddr = 0x1000;
	p.p_filesz = 0x2000;
	EXPECT_EQ(elf32_segment_fits(&p, 0, task32), -EINVAL);
	elf32_phdr two[2] = {p, p};
	two[0].p_vaddr = 0x8048123;
	two[0].p_filesz = two[0].p_memsz = 0x100;
	two[1].p_vaddr = 0x8050000;
	two[1].p_filesz = two[1].p_memsz = 0x345;
	EXPECT_EQ(elf32_total_mapping_size(two, 2), 0x8050345UL - 0x8048000UL);
}
