// The MP configuration table's length: the range reserved for a table is
// the range that reading it would accept, so a header whose length cannot
// cover the header itself reserves nothing.
#include <asm/mpspec.h>
#include <asm/mpspec_def.h>
#include <asm/page.h>
#include <varno/compiler.h>
#include <varno/ktest.h>
#include <varno/string.h>

// A page for the header, in the kernel image so that it has a physical
// address early mappings reach. The start-up code (get_mpc_size is start-up
// code) is still present while the in-kernel tests run.
static u8 ktest_mpc_page[PAGE_SIZE] __aligned(PAGE_SIZE);

KTEST(mpparse, table_size_is_the_checked_header_length)
{
	struct Case {
		u16 length;
		unsigned long size;
	};
	const Case cases[] = {
		{0, 0},
		{1, 0},
		{sizeof(struct mpc_table) - 1, 0}, // shorter than its own header
		{sizeof(struct mpc_table), sizeof(struct mpc_table)},
		{0x200, 0x200},
		{0xffff, 0xffff},
	};
	auto *mpc = reinterpret_cast<struct mpc_table *>(ktest_mpc_page);
	for (const Case &c : cases) {
		memset(ktest_mpc_page, 0, sizeof(ktest_mpc_page));
		memcpy(mpc->signature, MPC_SIGNATURE, 4);
		mpc->length = c.length;
		KT_EXPECT_EQ(get_mpc_size(__pa_symbol(ktest_mpc_page)), c.size);
	}
}
