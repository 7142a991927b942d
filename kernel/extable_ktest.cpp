// The exception table after start-up: sorted by instruction address, every
// entry still pointing at its own instruction and fix-up; the two kinds of
// entry as the fix-up paths take them.
#include <asm/thread_info.h>
#include <varno/extable.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/types.h>

extern "C" {
// Each loads from the address in %rdi; 1 when the load faulted and was
// fixed up, 0 when it completed.
int ktest_extable_plain_load(unsigned long addr);
int ktest_extable_uaccess_err_load(unsigned long addr);
extern const char ktest_extable_plain_insn[], ktest_extable_plain_fixup[];
extern const char ktest_extable_uaccess_err_insn[], ktest_extable_uaccess_err_fixup[];
}

asm(".pushsection .text\n"
    ".globl ktest_extable_plain_load, ktest_extable_plain_insn, ktest_extable_plain_fixup\n"
    "ktest_extable_plain_load:\n"
    "\tmovl $1, %eax\n"
    "ktest_extable_plain_insn:\n"
    "\tmovq (%rdi), %rdx\n"
    "\tmovl $0, %eax\n"
    "ktest_extable_plain_fixup:\n"
    "\tret\n"
    ".globl ktest_extable_uaccess_err_load, ktest_extable_uaccess_err_insn\n"
    ".globl ktest_extable_uaccess_err_fixup\n"
    "ktest_extable_uaccess_err_load:\n"
    "\tmovl $1, %eax\n"
    "ktest_extable_uaccess_err_insn:\n"
    "\tmovq (%rdi), %rdx\n"
    "\tmovl $0, %eax\n"
    "ktest_extable_uaccess_err_fixup:\n"
    "\tret\n"
    ".pushsection __ex_table, \"a\"\n"
    "\t.balign 4\n"
    "\t.long ktest_extable_plain_insn - .\n"
    "\t.long ktest_extable_plain_fixup - .\n"
    "\t.long ktest_extable_uaccess_err_insn - .\n"
    "\t.long ktest_extable_uaccess_err_fixup - . + 0x7ffffff0\n"
    ".popsection\n"
    ".popsection\n");

static bool in_code(unsigned long a)
{
	return (a >= reinterpret_cast<unsigned long>(_stext) && a < reinterpret_cast<unsigned long>(_etext)) ||
	       (a >= reinterpret_cast<unsigned long>(_sinittext) &&
		a < reinterpret_cast<unsigned long>(_einittext));
}

KTEST(extable, sorted_and_still_pointing_into_code)
{
	// The build sorted the table in the image: start-up had nothing to do.
	KT_EXPECT_EQ(main_extable_sort_needed, 0u);
	KT_EXPECT(__stop___ex_table - __start___ex_table > 1);
	for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
		KT_EXPECT(in_code(ex_insn_addr(e)));
		unsigned long fixup = ex_fixup_addr(e);
		if (ex_is_uaccess_err(e))
			fixup -= EX_UACCESS_ERR_BIAS;
		KT_EXPECT(in_code(fixup));
		if (e > __start___ex_table)
			KT_EXPECT(ex_insn_addr(e - 1) <= ex_insn_addr(e));
	}
}

KTEST(extable, search_finds_listed_instructions_only)
{
	auto insn = reinterpret_cast<unsigned long>(ktest_extable_plain_insn);
	const exception_table_entry *e = search_exception_tables(insn);
	KT_EXPECT(e != nullptr);
	if (e)
		KT_EXPECT_EQ(ex_fixup_addr(e), reinterpret_cast<unsigned long>(ktest_extable_plain_fixup));
	KT_EXPECT(search_exception_tables(insn + 1) == nullptr);
	KT_EXPECT(core_kernel_text(insn));
	KT_EXPECT(kernel_text_address(insn));
	KT_EXPECT(!core_kernel_text(reinterpret_cast<unsigned long>(_sdata)));
	KT_EXPECT(core_kernel_data(reinterpret_cast<unsigned long>(_sdata)));
	KT_EXPECT(!core_kernel_data(reinterpret_cast<unsigned long>(_edata)));
}

// A fault at an entry of the user-access-error kind resumes at the real
// fix-up and marks the thread; the start-up form refuses such entries.
KTEST(extable, user_access_error_entry)
{
	struct thread_info *ti = current_thread_info();
	ti->uaccess_err = 0;
	KT_EXPECT_EQ(ktest_extable_plain_load(0x1000), 1);
	KT_EXPECT_EQ(ti->uaccess_err, 0U);
	KT_EXPECT_EQ(ktest_extable_uaccess_err_load(0x1000), 1);
	KT_EXPECT_EQ(ti->uaccess_err, 1U);
	ti->uaccess_err = 0;
	unsigned long here = 0;
	KT_EXPECT_EQ(ktest_extable_uaccess_err_load(reinterpret_cast<unsigned long>(&here)), 0);

	unsigned long ip = reinterpret_cast<unsigned long>(ktest_extable_uaccess_err_insn);
	KT_EXPECT_EQ(early_fixup_exception(&ip), 0);
	KT_EXPECT_EQ(ip, reinterpret_cast<unsigned long>(ktest_extable_uaccess_err_insn));
	ip = reinterpret_cast<unsigned long>(ktest_extable_plain_insn);
	KT_EXPECT_EQ(early_fixup_exception(&ip), 1);
	KT_EXPECT_EQ(ip, reinterpret_cast<unsigned long>(ktest_extable_plain_fixup));
}
