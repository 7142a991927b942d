// The ISA DMA channel registry.
#include <varno/errno.h>
#include <varno/isa_dma.h>
#include <varno/ktest.h>

// Channel 4 is the cascade from boot; channels above 7 do not exist; a
// claimed channel refuses a second claimant until it is freed.
KTEST(isa_dma, channels_are_claimed_once)
{
	KT_EXPECT_EQ(request_dma(4, "ktest"), -EBUSY);
	KT_EXPECT_EQ(request_dma(8, "ktest"), -EINVAL);
	KT_ASSERT_EQ(request_dma(3, "ktest"), 0);
	KT_EXPECT_EQ(request_dma(3, "ktest-again"), -EBUSY);
	free_dma(3);
	KT_EXPECT_EQ(request_dma(3, "ktest-again"), 0);
	free_dma(3);
}

// Freeing a channel that is not taken, or one that does not exist, warns
// and changes nothing.
KTEST(isa_dma, freeing_a_free_or_missing_channel_warns)
{
	const int free_free = ktest_log_count("Trying to free free DMA5\n");
	const int missing = ktest_log_count("Trying to free DMA9\n");
	KT_ASSERT(free_free >= 0 && missing >= 0);
	KT_ASSERT_EQ(request_dma(5, "ktest"), 0);
	free_dma(5);
	KT_EXPECT_EQ(ktest_log_count("Trying to free free DMA5\n"), free_free);
	free_dma(5);
	KT_EXPECT_EQ(ktest_log_count("Trying to free free DMA5\n"), free_free + 1);
	free_dma(9);
	KT_EXPECT_EQ(ktest_log_count("Trying to free DMA9\n"), missing + 1);
	// The cascade is untouched throughout.
	KT_EXPECT_EQ(request_dma(4, "ktest"), -EBUSY);
}
