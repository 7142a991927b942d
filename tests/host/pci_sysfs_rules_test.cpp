// The plain decisions behind the PCI device files and SR-IOV: how much of
// configuration space a reader sees, whether a mapping fits a BAR, DMA mask widths, bus speed names,
// where virtual functions sit and which enables are refused.
#include <gtest/gtest.h>

#include <varno/pci_iov_rules.h>
#include <varno/pci_sysfs_rules.h>

#include <string>

namespace {

TEST(PciConfigReadable, SizeByPrivilegeAndHeader)
{
	struct row {
		unsigned int cfg_size;
		bool privileged;
		u8 hdr_type;
		unsigned int size;
	};
	const row rows[] = {
		{256, true, 0, 256}, {4096, true, 0, 4096}, {4096, false, 0, 64},
		{256, false, 1, 64}, {256, false, 2, 128},  {4096, true, 2, 4096},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_config_readable_size(r.cfg_size, r.privileged, r.hdr_type), r.size)
			<< r.cfg_size << " " << r.privileged << " " << int(r.hdr_type);
}

TEST(PciConfigClip, OffsetsAtAndPastTheEnd)
{
	// An unprivileged reader: 64 bytes visible.
	EXPECT_EQ(pci_config_clip(64, 16, 64), 0u);
	EXPECT_EQ(pci_config_clip(60, 16, 64), 4u);
	EXPECT_EQ(pci_config_clip(0, 256, 64), 64u);
	EXPECT_EQ(pci_config_clip(-1, 4, 64), 0u);
	EXPECT_EQ(pci_config_clip(4095, 8, 4096), 1u);
}

TEST(PciMmapFits, WithinTheBarPages)
{
	constexpr unsigned int shift = 12;
	EXPECT_TRUE(pci_mmap_fits(0, 1, 4096, shift));	   // the single page
	EXPECT_FALSE(pci_mmap_fits(1, 1, 4096, shift));	   // one page beyond
	EXPECT_FALSE(pci_mmap_fits(0, 2, 4096, shift));	   // longer than the BAR
	EXPECT_TRUE(pci_mmap_fits(0, 1, 256, shift));	   // a small BAR fills its page
	EXPECT_TRUE(pci_mmap_fits(3, 1, 16384, shift));
	EXPECT_FALSE(pci_mmap_fits(3, 2, 16384, shift));
	EXPECT_FALSE(pci_mmap_fits(0, 1, 0, shift));
}

TEST(PciMaskBits, HighestBitPlusOne)
{
	EXPECT_EQ(pci_mask_bits(0), 0);
	EXPECT_EQ(pci_mask_bits(1), 1);
	EXPECT_EQ(pci_mask_bits(0xffffffffull), 32);
	EXPECT_EQ(pci_mask_bits(~0ull), 64);
	EXPECT_EQ(pci_mask_bits(0x00ffffffull), 24);
}

TEST(PciBusSpeedName, EveryCode)
{
	EXPECT_EQ(std::string(pci_bus_speed_name(0)), "33 MHz PCI");
	EXPECT_EQ(std::string(pci_bus_speed_name(4)), "133 MHz PCI-X");
	for (unsigned int code = 5; code <= 8; code++)
		EXPECT_EQ(pci_bus_speed_name(code), nullptr) << code;
	EXPECT_EQ(std::string(pci_bus_speed_name(9)), "66 MHz PCI-X 266");
	EXPECT_EQ(std::string(pci_bus_speed_name(12)), "Unknown AGP");
	EXPECT_EQ(std::string(pci_bus_speed_name(16)), "8x AGP");
	EXPECT_EQ(std::string(pci_bus_speed_name(19)), "133 MHz PCI-X 533");
	EXPECT_EQ(std::string(pci_bus_speed_name(20)), "2.5 GT/s PCIe");
	EXPECT_EQ(std::string(pci_bus_speed_name(22)), "8.0 GT/s PCIe");
	EXPECT_EQ(std::string(pci_bus_speed_name(23)), "Unknown");
	EXPECT_EQ(std::string(pci_bus_speed_name(0xff)), "Unknown");
}

TEST(PciVfLocation, RoutingIdToBusAndDevfn)
{
	// PF at devfn 0 with offset 0x80 and stride 2: VF 127 is 0x17E.
	pci_vf_place p = pci_vf_location(0, 0x80, 2, 127);
	EXPECT_EQ(p.bus_offset, 1u);
	EXPECT_EQ(p.devfn, 0x7eu);
	p = pci_vf_location(0, 0x80, 2, 0);
	EXPECT_EQ(p.bus_offset, 0u);
	EXPECT_EQ(p.devfn, 0x80u);
	p = pci_vf_location(0x08, 1, 1, 3);
	EXPECT_EQ(p.bus_offset, 0u);
	EXPECT_EQ(p.devfn, 0x0cu);
}

TEST(PciVfOffsets, OffsetAndStride)
{
	EXPECT_FALSE(pci_vf_offsets_valid(0, 1, 1));
	EXPECT_TRUE(pci_vf_offsets_valid(1, 0, 1));
	EXPECT_FALSE(pci_vf_offsets_valid(1, 0, 2));
	EXPECT_TRUE(pci_vf_offsets_valid(0x80, 2, 128));
}

TEST(PciSriovEnableCheck, CountsAndCapability)
{
	struct row {
		int n;
		u16 total, initial;
		bool migration;
		int err;
	};
	const row rows[] = {
		{4, 8, 8, false, 0},
		{8, 8, 8, false, 0},
		{9, 8, 8, false, -EINVAL},
		{-1, 8, 8, false, -EINVAL},
		{4, 8, 2, true, 0},	   // migration: more than initial may be asked
		{4, 8, 2, false, -EIO},	   // initial below total without migration
		{1, 8, 9, true, -EIO},	   // initial above total
		{9, 8, 2, true, -EINVAL},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_sriov_enable_check(r.n, r.total, r.initial, r.migration), r.err)
			<< r.n << " " << r.total << " " << r.initial << " " << r.migration;
}

TEST(PciSriovPageSize, LowestSupported)
{
	EXPECT_EQ(pci_sriov_page_size(0), 0u);
	EXPECT_EQ(pci_sriov_page_size(0x553), 0x1u);
	EXPECT_EQ(pci_sriov_page_size(0x550), 0x10u);
}

} // namespace
