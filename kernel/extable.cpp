// The kernel's exception table: sorted once at start-up, so that searches
// can be binary.
#include <varno/init.h>
#include <varno/types.h>

// Each field is a 32-bit offset from its own address.
struct exception_table_entry {
	int insn;
	int fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

extern "C" {
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
}

static unsigned long ex_insn_addr(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + static_cast<long>(e->insn);
}

static unsigned long ex_fixup_addr(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<long>(e->fixup);
}

// Stores the absolute addresses insn and fixup into *e, relative to e.
static void ex_store(exception_table_entry *e, unsigned long insn, unsigned long fixup)
{
	e->insn = static_cast<int>(insn - reinterpret_cast<unsigned long>(&e->insn));
	e->fixup = static_cast<int>(fixup - reinterpret_cast<unsigned long>(&e->fixup));
}

// Insertion sort by instruction address: the table is short and nearly
// sorted in link order. Entries moved are re-based to their new place.
extern "C" void __init sort_main_extable(void)
{
	exception_table_entry *start = __start___ex_table;
	long n = __stop___ex_table - __start___ex_table;

	for (long i = 1; i < n; i++) {
		unsigned long insn = ex_insn_addr(&start[i]);
		unsigned long fixup = ex_fixup_addr(&start[i]);
		long j = i;
		while (j > 0 && ex_insn_addr(&start[j - 1]) > insn) {
			ex_store(&start[j], ex_insn_addr(&start[j - 1]), ex_fixup_addr(&start[j - 1]));
			j--;
		}
		if (j != i)
			ex_store(&start[j], insn, fixup);
	}
}
