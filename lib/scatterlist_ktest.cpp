// The mapping iterator over real pages: an atomic mapping is an atomic
// section from the step that maps a piece to the stop that unmaps it, and
// the copies built on it leave no section open.
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>

KTEST(scatterlist, atomic_mapping_is_an_atomic_section)
{
	constexpr unsigned int len = 64;
	char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);
	for (unsigned int i = 0; i < len; i++)
		buf[i] = static_cast<char>(i);
	struct scatterlist sg;
	sg_init_one(&sg, buf, len);
	const int outside = preempt_count_nesting();

	struct sg_mapping_iter miter;
	sg_miter_start(&miter, &sg, 1, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	KT_ASSERT(sg_miter_next(&miter));
	KT_EXPECT_EQ(preempt_count_nesting(), outside + 1);
	KT_EXPECT(miter.addr == buf);
	KT_EXPECT_EQ(miter.length, static_cast<size_t>(len));
	KT_EXPECT(!sg_miter_next(&miter)); // stops the piece, then ends
	KT_EXPECT_EQ(preempt_count_nesting(), outside);
	sg_miter_stop(&miter);
	KT_EXPECT_EQ(preempt_count_nesting(), outside);

	// A normal mapping may sleep: no section.
	sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
	KT_ASSERT(sg_miter_next(&miter));
	KT_EXPECT_EQ(preempt_count_nesting(), outside);
	sg_miter_stop(&miter);

	char out[len];
	KT_EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof(out), 16), static_cast<size_t>(len - 16));
	KT_EXPECT(memcmp(out, buf + 16, len - 16) == 0);
	KT_EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof(out), len + 1), 0UL);
	KT_EXPECT_EQ(preempt_count_nesting(), outside);
	kfree(buf);
}
