// The bug table of the running image.
#include <varno/bug.h>
#include <varno/ktest.h>
#include <varno/panic.h>
#include <varno/printk.h>

namespace {

constexpr int planted_line = __LINE__ + 3;
noinline void planted_assertion(int x)
{
	BUG_ON(x == 0x12345);
}

} // namespace

KTEST(bug, find_bug_locates_a_planted_site)
{
	planted_assertion(0);

	const struct bug_entry *found = nullptr;
	for (const struct bug_entry *b = __start___bug_table; b < __stop___bug_table; ++b)
		if (b->line == planted_line && !strcmp(bug_file(b), __FILE__))
			found = b;
	KT_ASSERT(found != nullptr);
	KT_EXPECT(is_valid_bugaddr(bug_addr(found)));
	KT_EXPECT(find_bug(bug_addr(found)) == found);
	KT_EXPECT(find_bug(bug_addr(found) + 1) == nullptr);
	KT_EXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&planted_assertion), nullptr),
		     BUG_TRAP_TYPE_NONE);
}

extern "C" const unsigned char ktest_unlisted_ud2[];

// An assertion instruction the table does not describe; never executed.
asm(".pushsection .text\n"
    ".globl ktest_unlisted_ud2\n"
    ".hidden ktest_unlisted_ud2\n"
    "ktest_unlisted_ud2: ud2\n"
    ".popsection\n");

// Reported as a fatal bug with the address alone; the boot test checks
// the line.
KTEST(bug, trap_without_entry_is_a_fatal_bug)
{
	unsigned long addr = reinterpret_cast<unsigned long>(ktest_unlisted_ud2);

	KT_EXPECT(find_bug(addr) == nullptr);
	KT_EXPECT_EQ(report_bug(addr, nullptr), BUG_TRAP_TYPE_BUG);
}

// A trapping warning entry, of the kind a module's table may hold: the trap
// prints the warning report, adds the taint named in the entry's flags and
// resumes after the instruction. The boot test checks that the report
// names this file and the line of the trap.
KTEST(bug, warning_entry_resumes_after_the_trap)
{
	u64 id_before = oops_id;

	pr_info("ktest-expect: WARNING: at %s:%d\n", __FILE__, __LINE__ + 1);
	_BUG_FLAGS(BUGFLAG_TAINT(TAINT_FIRMWARE_WORKAROUND));

	KT_EXPECT(test_taint(TAINT_FIRMWARE_WORKAROUND));
	KT_EXPECT(oops_id != id_before); // the report's end marker was printed
}

// Stops the machine. The boot test checks that the report names this file
// and the line of the BUG(), and that nothing runs afterwards.
KTEST_MANUAL(bug, fatal_bug_stops_start_up)
{
	(void)KT_CURRENT;
	pr_info("ktest-expect: kernel BUG at %s:%d!\n", __FILE__, __LINE__ + 1);
	BUG();
}
