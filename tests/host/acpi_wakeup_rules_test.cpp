// The range QEMU's wake-up reset writes the boot image back over, and
// whether a kernel placed and reserved as booted survives it.
#include <gtest/gtest.h>

#include <asm/acpi_wakeup_rules.h>

using namespace acpi_wakeup_rules;

namespace {

TEST(AcpiWakeupRules, TheRangeRunsFromOneMegabytePastTheShimAndThePayload)
{
	EXPECT_EQ(boot_image_end(0), 0x200000u);
	EXPECT_EQ(boot_image_end(0x1274d80), 0x200000u + 0x1274d80u);
}

TEST(AcpiWakeupRules, AKernelInsideTheRangeOrRamInItIsRefused)
{
	const u64 end = boot_image_end(0x1274d80); // about 20.5 MiB
	struct {
		u64 kernel_start;
		bool ram_in_image;
		bool keeps;
	} cases[] = {
		{0x1000000, true, false},  // the usual boot: kernel at 16 MiB, RAM below
		{0x1000000, false, false}, // range reserved, kernel still inside it
		{0x2000000, true, false},  // kernel above, the range handed out as RAM
		{0x2000000, false, true},  // kernel above, the range kept from use
		{end, false, true},	   // starting right at the end is enough
		{end - 1, false, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(wake_keeps_kernel(c.kernel_start, end, c.ram_in_image), c.keeps) << std::hex << c.kernel_start;
}

} // namespace
