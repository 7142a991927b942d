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
