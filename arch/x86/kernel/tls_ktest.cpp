// TLS descriptors set and read through user_desc records in user memory.
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/user_runner.h>
#include <uapi/asm/ldt.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>

extern "C" const char blob_fault[], blob_fault_end[];

namespace {

struct tls_results {
	int allocated[4];
	u32 numbers[3];
	int bad[3];
	int empty_ok;
	int get_result;
	user_desc read_back;
	int out_of_range;
	// Bytes the test's own staging copies failed to move: must stay 0,
	// or the figures above were read from stale user memory.
	unsigned long staging_left;
};
tls_results results;

user_desc data_desc(u32 base)
{
	user_desc d = {};
	d.entry_number = ~0u;
	d.base_addr = base;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.useable = 1;
	return d;
}

long exercise_tls(struct user_run *)
{
	auto *u = reinterpret_cast<user_desc __user *>(USER_RUN_DATA);
	tls_results &r = results;
	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
	// Entry -1 takes the first free slot and writes its number back; with
	// all three used it fails.
	for (int i = 0; i < 4; i++) {
		user_desc d = data_desc(0x1000u * static_cast<u32>(i + 1));
		r.staging_left += copy_to_user(u, &d, sizeof(d));
		r.allocated[i] = do_set_thread_area(current, -1, u, 1);
		if (i < 3)
			get_user(r.numbers[i], &u->entry_number);
	}
	// 16-bit, code and not-present segments are refused.
	for (int i = 0; i < 3; i++) {
		user_desc d = data_desc(0x5000);
		d.entry_number = 12;
		if (i == 0)
			d.seg_32bit = 0;
		else if (i == 1)
			d.contents = 2;
		else
			d.seg_not_present = 1;
		r.staging_left += copy_to_user(u, &d, sizeof(d));
		r.bad[i] = do_set_thread_area(current, -1, u, 1);
	}
	// The empty record clears a slot.
	user_desc empty = {};
	empty.entry_number = 14;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	r.staging_left += copy_to_user(u, &empty, sizeof(empty));
	r.empty_ok = do_set_thread_area(current, -1, u, 1) == 0 && !current->thread.tls_array[2].raw;
	// Read entry 13 back.
	u32 thirteen = 13;
	put_user(thirteen, &u->entry_number);
	r.get_result = do_get_thread_area(current, -1, u);
	r.staging_left += copy_from_user(&r.read_back, u, sizeof(r.read_back));
	r.out_of_range = do_get_thread_area(current, 15, u);
	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
	return 1;
}

} // namespace

KTEST(tls, set_and_get_thread_area)
{
	memset(&results, 0, sizeof(results));
	struct user_run run = user_run_blob(blob_fault, blob_fault_end, nullptr);
	run.before_user = exercise_tls;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	const tls_results &r = results;
	KT_ASSERT_EQ(r.staging_left, 0UL);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(r.allocated[i], 0);
		KT_EXPECT_EQ(r.numbers[i], static_cast<u32>(12 + i));
	}
	KT_EXPECT_EQ(r.allocated[3], -ESRCH);
	for (int bad : r.bad)
		KT_EXPECT_EQ(bad, -EINVAL);
	KT_EXPECT(r.empty_ok);
	KT_EXPECT_EQ(r.get_result, 0);
	KT_EXPECT_EQ(r.read_back.entry_number, 13u);
	KT_EXPECT_EQ(r.read_back.base_addr, 0x2000u);
	KT_EXPECT_EQ(r.read_back.limit, 0xfffffu);
	KT_EXPECT_EQ(r.read_back.seg_32bit, 1u);
	KT_EXPECT_EQ(r.read_back.limit_in_pages, 1u);
	KT_EXPECT_EQ(r.read_back.useable, 1u);
	KT_EXPECT_EQ(r.read_back.read_exec_only, 0u);
	KT_EXPECT_EQ(r.read_back.seg_not_present, 0u);
	KT_EXPECT_EQ(r.out_of_range, -EINVAL);
}

// The descriptor arch_prctl builds for a 32-bit FS base is the one a
// user_desc of the same segment converts to.
KTEST(tls, fill_ldt_matches_the_hardware_layout)
{
	user_desc d = data_desc(0x12345678);
	d.entry_number = 12;
	u64 raw = fill_ldt(&d);
	KT_EXPECT_EQ(raw & 0xffff, 0xffffULL);                 // limit 0..15
	KT_EXPECT_EQ((raw >> 16) & 0xffffff, 0x345678ULL);     // base 0..23
	KT_EXPECT_EQ((raw >> 40) & 0xff, 0xf2ULL);             // present, DPL 3, data rw
	KT_EXPECT_EQ((raw >> 52) & 0xf, 0xdULL);               // avl, 32-bit, 4 KiB units
	KT_EXPECT_EQ(raw >> 56, 0x12ULL);                      // base 24..31
}
