// Exception-table fix-ups: a faulting instruction listed in __ex_table
// resumes at its fix-up address instead of faulting.
#include <varno/compiler.h>
#include <varno/types.h>

// Each field is a 32-bit offset from its own address.
struct exception_table_entry {
	int insn;
	int fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

extern "C" {
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
int early_fixup_exception(unsigned long *ip);
}

static unsigned long ex_insn_addr(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + e->insn;
}

static unsigned long ex_fixup_addr(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + e->fixup;
}

// The table is not sorted this early, so it is searched linearly.
extern "C" int early_fixup_exception(unsigned long *ip)
{
	for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
		if (ex_insn_addr(e) == *ip) {
			*ip = ex_fixup_addr(e);
			return 1;
		}
	}
	return 0;
}
