// The bug table: finding the entry of a trapping assertion instruction and
// classifying the trap.
#include <gtest/gtest.h>

#include <cstring>

#include <varno/bug.h>
#include <varno/panic.h>

extern "C" {
extern unsigned long tainted_mask;

// Stand-ins for the architecture and report helpers report_bug() calls.
__attribute__((weak)) int is_valid_bugaddr(unsigned long addr)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(addr);
	return p[0] == 0x0f && p[1] == 0x0b;
}
__attribute__((weak)) void print_oops_end_marker(void) {}
__attribute__((weak)) void print_modules(void) {}
__attribute__((weak)) void show_regs(struct pt_regs *) {}

// Hand-made assertion sites: a fatal one, a warning that adds taint 9, a
// trap without an entry and an ordinary instruction.
extern const unsigned char bug_site_fatal[], bug_site_warn[], bug_site_unlisted[],
	bug_site_plain[];
}

asm(".pushsection .text\n"
    ".globl bug_site_fatal, bug_site_warn, bug_site_unlisted, bug_site_plain\n"
    ".hidden bug_site_fatal, bug_site_warn, bug_site_unlisted, bug_site_plain\n"
    "bug_site_fatal: ud2\n"
    "bug_site_warn: ud2\n"
    "bug_site_unlisted: ud2\n"
    "bug_site_plain: nop\n"
    "\tret\n"
    ".popsection\n"
    ".pushsection .rodata\n"
    "bug_file_fatal: .asciz \"fatal.c\"\n"
    "bug_file_warn: .asciz \"warn.c\"\n"
    ".popsection\n"
    ".pushsection __bug_table, \"a\"\n"
    "\t.balign 4\n"
    "1:\t.long bug_site_fatal - 1b\n"
    "\t.long bug_file_fatal - 1b\n"
    "\t.word 17, 0\n"
    "2:\t.long bug_site_warn - 2b\n"
    "\t.long bug_file_warn - 2b\n"
    "\t.word 42, 0x0901\n"
    ".popsection\n");

namespace {

// A BUG_ON() planted by the macro itself; never taken.
constexpr int planted_line = __LINE__ + 3;
noinline void planted_assertion(int x)
{
	BUG_ON(x == 0x12345);
}

unsigned long addr(const unsigned char *p) { return reinterpret_cast<unsigned long>(p); }

TEST(BugTable, EntryLayoutMatchesTheRecord)
{
	EXPECT_EQ(sizeof(bug_entry), 12U);
	EXPECT_EQ(BUGFLAG_TAINT(TAINT_WARN), 0x0901);
}

TEST(BugTable, FindsHandMadeEntriesByExactAddress)
{
	struct bug_entry *fatal = find_bug(addr(bug_site_fatal));
	ASSERT_NE(fatal, nullptr);
	EXPECT_STREQ(bug_file(fatal), "fatal.c");
	EXPECT_EQ(fatal->line, 17);
	EXPECT_EQ(fatal->flags, 0);

	struct bug_entry *warn = find_bug(addr(bug_site_warn));
	ASSERT_NE(warn, nullptr);
	EXPECT_STREQ(bug_file(warn), "warn.c");
	EXPECT_EQ(warn->line, 42);
	EXPECT_EQ(bug_get_taint(warn), static_cast<unsigned>(TAINT_WARN));
}

TEST(BugTable, MissingEntries)
{
	const unsigned long misses[] = {
		addr(bug_site_unlisted),
		addr(bug_site_fatal) + 1, // inside the instruction, not at it
		addr(bug_site_plain),
		0,
		~0UL,
	};
	for (unsigned long a : misses)
		EXPECT_EQ(find_bug(a), nullptr) << std::hex << a;
}

TEST(BugTable, MacroPlantsTrapAndEntry)
{
	planted_assertion(0);

	const struct bug_entry *found = nullptr;
	for (const struct bug_entry *b = __start___bug_table; b < __stop___bug_table; ++b) {
		const char *file = bug_file(b);
		size_t n = std::strlen(file);
		if (b->line == planted_line && n >= 12 && !std::strcmp(file + n - 12, "bug_test.cpp"))
			found = b;
	}
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->flags, 0);
	const unsigned char *insn = reinterpret_cast<const unsigned char *>(bug_addr(found));
	EXPECT_EQ(insn[0], 0x0f);
	EXPECT_EQ(insn[1], 0x0b);
	EXPECT_EQ(find_bug(bug_addr(found)), found);
}

struct TrapCase {
	const char *what;
	const unsigned char *site;
	enum bug_trap_type expected;
	unsigned long taint_after;
};

TEST(BugTable, ReportClassifiesTheTrap)
{
	const TrapCase cases[] = {
		{"fatal entry", bug_site_fatal, BUG_TRAP_TYPE_BUG, 0},
		{"warning entry taints", bug_site_warn, BUG_TRAP_TYPE_WARN, 1UL << TAINT_WARN},
		{"trap without entry", bug_site_unlisted, BUG_TRAP_TYPE_BUG, 0},
		{"no trap instruction", bug_site_plain, BUG_TRAP_TYPE_NONE, 0},
	};
	for (const TrapCase &c : cases) {
		tainted_mask = 0;
		EXPECT_EQ(report_bug(addr(c.site), nullptr), c.expected) << c.what;
		EXPECT_EQ(tainted_mask, c.taint_after) << c.what;
	}
	tainted_mask = 0;
}

} // namespace
