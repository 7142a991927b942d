// The exception table: sorting keeps every entry's absolute addresses,
// the search finds exactly the listed instructions, and the user-access-
// error kind starts at its threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <varno/extable.h>

namespace {

// A table in a test buffer; addresses are absolute, as the fields encode
// them relative to themselves.
struct Table {
	std::vector<exception_table_entry> e;

	explicit Table(size_t n) : e(n) {}
	void set(size_t i, unsigned long insn, unsigned long fixup)
	{
		e[i].insn = static_cast<int>(insn - reinterpret_cast<unsigned long>(&e[i].insn));
		e[i].fixup = static_cast<int>(fixup - reinterpret_cast<unsigned long>(&e[i].fixup));
	}
	exception_table_entry *begin() { return e.data(); }
	exception_table_entry *end() { return e.data() + e.size(); }
};

// Addresses near the table, so that every offset fits 32 bits.
unsigned long base_of(Table &t) { return reinterpret_cast<unsigned long>(t.begin()) + 0x100000; }

} // namespace

TEST(Extable, SortKeepsAbsoluteAddressesAndOrdersThem)
{
	Table t(6);
	unsigned long base = base_of(t);
	const unsigned long insns[] = {0x50, 0x10, 0x40, 0x30, 0x20, 0x60};
	for (size_t i = 0; i < 6; i++)
		t.set(i, base + insns[i], base + 0x1000 + insns[i] * 2);

	sort_extable(t.begin(), t.end());

	for (size_t i = 0; i < 6; i++) {
		unsigned long insn = ex_insn_addr(&t.e[i]);
		EXPECT_EQ(insn, base + 0x10 * (i + 1));
		// Each fix-up still belongs to its own instruction.
		EXPECT_EQ(ex_fixup_addr(&t.e[i]), base + 0x1000 + (insn - base) * 2);
	}
}

TEST(Extable, EmptyTableSortsToItselfAndFindsNothing)
{
	Table t(1);
	sort_extable(t.begin(), t.begin());
	EXPECT_EQ(search_extable(t.begin(), t.begin() - 1, 0x1234), nullptr);
}

TEST(Extable, SearchFindsFirstLastAndNothingBetween)
{
	Table t(5);
	unsigned long base = base_of(t);
	for (size_t i = 0; i < 5; i++)
		t.set(i, base + 0x10 * i, base + 0x800);
	const exception_table_entry *first = t.begin(), *last = t.end() - 1;

	EXPECT_EQ(search_extable(first, last, base), &t.e[0]);
	EXPECT_EQ(search_extable(first, last, base + 0x40), &t.e[4]);
	EXPECT_EQ(search_extable(first, last, base + 0x20), &t.e[2]);
	EXPECT_EQ(search_extable(first, last, base + 0x18), nullptr);
	EXPECT_EQ(search_extable(first, last, base - 1), nullptr);
	EXPECT_EQ(search_extable(first, last, base + 0x41), nullptr);
}

// fixup minus insn, as raw field values: 0x7fffffeb is an ordinary entry,
// 0x7fffffec the first of the user-access-error kind.
TEST(Extable, UserAccessErrorKindStartsAtItsThreshold)
{
	exception_table_entry e;
	e.insn = 0;
	e.fixup = 0x7fffffeb;
	EXPECT_FALSE(ex_is_uaccess_err(&e));
	e.fixup = 0x7fffffec;
	EXPECT_TRUE(ex_is_uaccess_err(&e));
	e.insn = -16;
	e.fixup = 0x7fffffdc;
	EXPECT_TRUE(ex_is_uaccess_err(&e));
	e.insn = 100;
	e.fixup = -100;
	EXPECT_FALSE(ex_is_uaccess_err(&e));
}
