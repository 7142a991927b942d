// Local descriptor tables from user mode: an entry written with modify_ldt
// and loaded into a segment register reaches memory through its base, in
// the task and in a forked child, across switches and table growth; reads
// and the refused writes.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/types.h>

extern "C" const char blob_ldt[], blob_ldt_end[];

KTEST(ldt, segment_from_the_table_reaches_memory_and_survives_fork_and_growth)
{
	constexpr unsigned int pages = 5;
	auto *data = static_cast<unsigned char *>(kzalloc(pages * PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	auto word = [&](unsigned int off) { return *reinterpret_cast<const long *>(data + off); };
	struct user_run run = {};
	run.code = blob_ldt;
	run.code_len = static_cast<unsigned long>(blob_ldt_end - blob_ldt);
	run.data_pages = pages;
	run.data_out = data;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.exit_code, 0L);

	KT_EXPECT_EQ(word(0), 0L);
	KT_EXPECT_EQ(word(8), 0x7777L);
	KT_EXPECT_EQ(word(16), 0x7777L); // the child's copy of the table
	KT_EXPECT_EQ(word(24), 0x7777L);
	KT_EXPECT(word(32) > 0);
	KT_EXPECT_EQ(word(40), 0x7777L); // reloaded after switching back
	KT_EXPECT_EQ(word(48), 7L);
	KT_EXPECT_EQ(word(56), 0L);
	KT_EXPECT_EQ(word(64), 0x7777L); // the grown table kept entry 0

	// 1024 entries (8 KiB) read back, the rest of the 16 KiB zeroed.
	KT_EXPECT_EQ(word(72), 0x4000L);
	const unsigned char *table = data + 0x1000;
	const u64 e0 = *reinterpret_cast<const u64 *>(table);
	KT_EXPECT_EQ(e0 & 0xffff, 0xffffUL);                   // limit bits 0-15
	KT_EXPECT_EQ((e0 >> 16) & 0xffffff, USER_RUN_DATA & 0xffffff); // base bits 0-23
	KT_EXPECT_EQ((e0 >> 45) & 3, 3UL);                     // user privilege
	KT_EXPECT_EQ((e0 >> 47) & 1, 1UL);                     // present
	const u64 e600 = *reinterpret_cast<const u64 *>(table + 600 * 8);
	KT_EXPECT_EQ((e600 >> 16) & 0xffffff, 0x1000UL);
	bool rest_zero = true, middle_zero = true;
	for (unsigned int i = 8192; i < 0x4000; i++)
		rest_zero &= table[i] == 0;
	for (unsigned int i = 8; i < 600 * 8; i++)
		middle_zero &= table[i] == 0;
	KT_EXPECT(rest_zero);
	KT_EXPECT(middle_zero);

	// The default table: 128 zero bytes, the rest of the buffer untouched.
	KT_EXPECT_EQ(word(80), 128L);
	KT_EXPECT_EQ(data[0x300], 0);
	KT_EXPECT_EQ(data[0x300 + 127], 0);
	KT_EXPECT_EQ(data[0x300 + 128], 0xff);

	KT_EXPECT_EQ(word(88), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(word(96), static_cast<long>(-ENOSYS));
	KT_EXPECT_EQ(word(104), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(word(112), static_cast<long>(-EINVAL));
	kfree(data);
}
