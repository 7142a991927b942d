// Reading and loading the data-segment registers: a loaded selector reads
// back, and one whose descriptor cannot be loaded leaves the null selector
// instead of faulting. Run on ES and DS, which the kernel does not address
// through; each is put back afterwards.
#include <asm/segment.h>
#include <varno/ktest.h>

namespace {

// Selectors: the user's data segment, the kernel's, one past the end of
// the GDT, and the null selector.
struct selector_case {
	unsigned int load;
	unsigned int reads_back;
};
constexpr selector_case selector_cases[] = {
	{0x2b, 0x2b},
	{0x18, 0x18},
	{0xfff8, 0},
	{0, 0},
};

template <segment_register Reg>
void load_each_case(struct ktest *__kt)
{
	const unsigned int saved = savesegment<Reg>();
	for (const selector_case &c : selector_cases) {
		loadsegment<Reg>(c.load);
		KT_EXPECT_EQ(savesegment<Reg>(), c.reads_back);
	}
	loadsegment<Reg>(saved);
	KT_EXPECT_EQ(savesegment<Reg>(), saved);
}

} // namespace

KTEST(segment, loaded_selectors_read_back_and_bad_ones_leave_null)
{
	load_each_case<segment_register::es>(__kt);
	load_each_case<segment_register::ds>(__kt);
}
