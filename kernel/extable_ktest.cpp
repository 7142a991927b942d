// The exception table after start-up: sorted by instruction address, every
// entry still pointing at its own instruction and fix-up.
#include <varno/ktest.h>
#include <varno/types.h>

struct exception_table_entry {
	int insn;
	int fixup;
};

extern "C" {
extern struct exception_table_entry __start___ex_table[], __stop___ex_table[];
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

static unsigned long insn_of(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + static_cast<long>(e->insn);
}

static unsigned long fixup_of(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<long>(e->fixup);
}

static bool in_code(unsigned long a)
{
	return (a >= reinterpret_cast<unsigned long>(_stext) && a < reinterpret_cast<unsigned long>(_etext)) ||
	       (a >= reinterpret_cast<unsigned long>(_sinittext) &&
		a < reinterpret_cast<unsigned long>(_einittext));
}

KTEST(extable, sorted_and_still_pointing_into_code)
{
	KT_EXPECT(__stop___ex_table - __start___ex_table > 1);
	for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
		KT_EXPECT(in_code(insn_of(e)));
		KT_EXPECT(in_code(fixup_of(e)));
		if (e > __start___ex_table)
			KT_EXPECT(insn_of(e - 1) <= insn_of(e));
	}
}
