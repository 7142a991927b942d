// The bug table of the running image.
#include <varno/bug.h>
#include <varno/ktest.h>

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
	KT_EXPECT(found != nullptr);
	if (!found)
		return;
	KT_EXPECT(is_valid_bugaddr(bug_addr(found)));
	KT_EXPECT(find_bug(bug_addr(found)) == found);
	KT_EXPECT(find_bug(bug_addr(found) + 1) == nullptr);
	KT_EXPECT_EQ(report_bug(reinterpret_cast<unsigned long>(&planted_assertion), nullptr),
		     BUG_TRAP_TYPE_NONE);
}
