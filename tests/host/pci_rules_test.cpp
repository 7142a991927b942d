// The PCI core's plain decisions: the errno of every configuration result
// code, id rows against functions (wildcards, subsystem ids, class under
// its mask), the alignment of configuration accesses, and what a BAR's
// sizing read-back says.
#include <gtest/gtest.h>

#include <varno/pci_rules.h>

namespace {

TEST(PciResultToErrno, EveryCode)
{
	struct row {
		int code;
		int err;
	};
	const row rows[] = {
		{0, 0},		   {-EINVAL, -EINVAL}, {0x81, -ENOENT}, {0x82, -ERANGE}, {0x83, -ENOTTY},
		{0x84, -ERANGE}, {0x85, -ERANGE},    {0x86, -ENODEV}, {0x87, -EFAULT}, {0x88, -EIO},
		{0x89, -ENOSPC}, {0x8a, -ERANGE},    {1, -ERANGE},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_result_to_errno(r.code), r.err) << std::hex << r.code;
}

TEST(PciIdRow, MatchesTable)
{
	constexpr u32 any = 0xffffffffu;
	const pci_function_ids ubox{0x8086, 0x3ce0, 0x1028, 0x04f8, 0x088000};
	struct row {
		const char *name;
		u32 vendor, device, subvendor, subdevice, class_, class_mask;
		bool match;
	};
	const row rows[] = {
		{"exact ids, any subsystem", 0x8086, 0x3ce0, any, any, 0, 0, true},
		{"other device", 0x8086, 0x3ce1, any, any, 0, 0, false},
		{"other vendor", 0x8087, 0x3ce0, any, any, 0, 0, false},
		{"any vendor and device", any, any, any, any, 0, 0, true},
		{"subsystem ids equal", 0x8086, 0x3ce0, 0x1028, 0x04f8, 0, 0, true},
		{"subsystem device differs", 0x8086, 0x3ce0, 0x1028, 0x04f9, 0, 0, false},
		{"class equal under a full mask", any, any, any, any, 0x088000, 0xffffff, true},
		{"class differs under a full mask", any, any, any, any, 0x060000, 0xffffff, false},
		{"base class only", any, any, any, any, 0x08ff00, 0xff0000, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_id_row_matches(r.vendor, r.device, r.subvendor, r.subdevice, r.class_, r.class_mask, ubox),
			  r.match)
			<< r.name;
}

TEST(PciConfigAccess, AlignmentTable)
{
	EXPECT_TRUE(pci_config_aligned(0x3, 1));
	EXPECT_TRUE(pci_config_aligned(0x2, 2));
	EXPECT_FALSE(pci_config_aligned(0x3, 2));
	EXPECT_TRUE(pci_config_aligned(0x228, 4));
	EXPECT_FALSE(pci_config_aligned(0x22a, 4));
	EXPECT_FALSE(pci_config_aligned(0x1, 4));
}

TEST(PciBarSizing, DecodeTable)
{
	struct row {
		const char *name;
		u64 value, readback, mask;
		u64 start, size;
	};
	const row rows[] = {
		{"16 MiB prefetchable memory", 0xfd000008, 0xff000008, 0xfffffff0, 0xfd000000, 0x1000000},
		{"4 KiB memory", 0xfebf0000, 0xfffff000, 0xfffffff0, 0xfebf0000, 0x1000},
		{"16-port I/O with the top half reading 0", 0xc001, 0x0000fff1, 0xfffc, 0xc000, 0x10},
		{"unimplemented", 0, 0, 0xfffffff0, 0, 0},
		{"64-bit memory above 4 GiB", 0x800000000cULL, 0xffffffffff00000cULL, ~0xfULL, 0x8000000000ULL, 0x1000000},
	};
	for (const row &r : rows) {
		const pci_bar_size bar = pci_bar_decode(r.value, r.readback, r.mask);
		EXPECT_EQ(bar.size, r.size) << r.name;
		if (r.size) {
			EXPECT_EQ(bar.start, r.start) << r.name;
		}
	}
}

} // namespace
