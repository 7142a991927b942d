// The bug table of the running image.
#include <varno/bug.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <uapi/varno/elf.h>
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

namespace {

// A module's table as the loader leaves it: section 1 names the sections,
// section 2 is "__bug_table" at its final address. Static, so that the
// 32-bit distances from the entries reach the image's code.
struct PretendModuleObject {
	Elf64_Ehdr hdr = {};
	Elf64_Shdr sechdrs[4] = {};
	char names[24] = "\0.shstrtab\0__bug_table";
	struct bug_entry table[2] = {};
	struct bug_entry unallocated[1] = {};

	void fill(unsigned long site, u64 flags)
	{
		hdr.e_shnum = 3;
		hdr.e_shstrndx = 1;
		sechdrs[1].sh_addr = reinterpret_cast<unsigned long>(names);
		sechdrs[1].sh_size = sizeof(names);
		sechdrs[2].sh_name = 11;
		sechdrs[2].sh_flags = flags;
		sechdrs[2].sh_addr = reinterpret_cast<unsigned long>(table);
		sechdrs[2].sh_size = sizeof(table);
		for (struct bug_entry &b : table)
			b.bug_addr_disp = static_cast<s32>(static_cast<long>(site - reinterpret_cast<unsigned long>(&b)));
		table[1].bug_addr_disp += 1;
	}

	// The allocated table as section 3, behind a namesake without the
	// allocate flag as section 2.
	void fill_behind_unallocated(unsigned long site)
	{
		fill(site, SHF_ALLOC);
		hdr.e_shnum = 4;
		sechdrs[3] = sechdrs[2];
		sechdrs[2].sh_flags = 0;
		sechdrs[2].sh_addr = reinterpret_cast<unsigned long>(unallocated);
		sechdrs[2].sh_size = sizeof(unallocated);
	}
};

} // namespace

KTEST(bug, module_table_is_searched_while_linked)
{
	static constinit PretendModuleObject object;
	object.fill(reinterpret_cast<unsigned long>(ktest_unlisted_ud2), SHF_ALLOC);
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KT_ASSERT(mod != nullptr);
	const unsigned long site = reinterpret_cast<unsigned long>(ktest_unlisted_ud2);
	KT_EXPECT(find_bug(site) == nullptr);
	{
		MutexGuard guard(module_mutex);
		module_bug_finalize(&object.hdr, object.sechdrs, mod);
	}
	KT_EXPECT_EQ(mod->num_bugs, 2U);
	KT_EXPECT(find_bug(site) == &object.table[0]);
	KT_EXPECT(find_bug(site + 1) == &object.table[1]);
	{
		MutexGuard guard(module_mutex);
		module_bug_cleanup(mod);
	}
	KT_EXPECT(find_bug(site) == nullptr);
	kfree(mod);
}

KTEST(bug, module_table_not_allocated_is_not_used)
{
	// Without the allocate flag the table would be read from the object
	// copy that the loader frees after loading.
	static constinit PretendModuleObject object;
	object.fill(reinterpret_cast<unsigned long>(ktest_unlisted_ud2), 0);
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KT_ASSERT(mod != nullptr);
	{
		MutexGuard guard(module_mutex);
		module_bug_finalize(&object.hdr, object.sechdrs, mod);
	}
	KT_EXPECT_EQ(mod->num_bugs, 0U);
	KT_EXPECT(mod->bug_table == nullptr);
	KT_EXPECT(find_bug(reinterpret_cast<unsigned long>(ktest_unlisted_ud2)) == nullptr);
	{
		MutexGuard guard(module_mutex);
		module_bug_cleanup(mod);
	}
	kfree(mod);
}

KTEST(bug, module_table_is_the_first_allocated_namesake)
{
	// A section of the name without the allocate flag is passed over, as
	// the loader passes it over: the allocated one behind it is the table.
	static constinit PretendModuleObject object;
	object.fill_behind_unallocated(reinterpret_cast<unsigned long>(ktest_unlisted_ud2));
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KT_ASSERT(mod != nullptr);
	{
		MutexGuard guard(module_mutex);
		module_bug_finalize(&object.hdr, object.sechdrs, mod);
	}
	KT_EXPECT(mod->bug_table == object.table);
	KT_EXPECT_EQ(mod->num_bugs, 2U);
	{
		MutexGuard guard(module_mutex);
		module_bug_cleanup(mod);
	}
	kfree(mod);
}
