// Trimming a module's table once its initialisation code is freed: only
// the entries for that code go, and every remaining entry still names its
// own instruction and fix-up.
#include <varno/extable.h>
#include <varno/ktest.h>
#include <varno/module.h>
#include <varno/string.h>

namespace {

constexpr unsigned int N = 6;

// A table whose entries name instructions base + 0x10 * i, each with the
// fix-up base + 0x1000 + i. Addresses are absolute; the fields encode them
// relative to themselves, as the loader leaves them.
void fill(exception_table_entry (&t)[N], unsigned long base)
{
	for (unsigned int i = 0; i < N; i++) {
		t[i].insn = static_cast<int>(base + 0x10 * i - reinterpret_cast<unsigned long>(&t[i].insn));
		t[i].fixup = static_cast<int>(base + 0x1000 + i - reinterpret_cast<unsigned long>(&t[i].fixup));
	}
}

struct Case {
	unsigned long init_off; // start of the initialisation region, from base
	unsigned int init_size;
	unsigned int first_kept; // index of the first entry left
	unsigned int kept;
};

} // namespace

KTEST(extable, trim_init_drops_only_the_init_entries_at_either_end)
{
	static exception_table_entry t[N];
	static struct module m;
	const unsigned long base = reinterpret_cast<unsigned long>(t) + 0x100000;
	const Case cases[] = {
		{0x00, 0x20, 2, 4}, // init code below the core code
		{0x40, 0x100, 0, 4}, // init code above it
		{0x00, 0x60, 0, 0}, // nothing but init code
		{0x100, 0x10, 0, N}, // init code with no entries
		{0x00, 0x00, 0, N}, // no init code
	};
	for (const Case &c : cases) {
		fill(t, base);
		memset(&m, 0, sizeof(m));
		m.extable = t;
		m.num_exentries = N;
		m.module_init = reinterpret_cast<void *>(base + c.init_off);
		m.init_size = c.init_size;

		trim_init_extable(&m);

		KT_EXPECT_EQ(m.num_exentries, c.kept);
		if (c.kept)
			KT_EXPECT(m.extable == t + c.first_kept);
		for (unsigned int j = 0; j < m.num_exentries; j++) {
			const unsigned int i = c.first_kept + j;
			KT_EXPECT_EQ(ex_insn_addr(&m.extable[j]), base + 0x10 * i);
			KT_EXPECT_EQ(ex_fixup_addr(&m.extable[j]), base + 0x1000 + i);
		}
	}
}
