// The device quirks' plain decisions: the boards that hide the SMBus, the
// chipsets' decode windows, the register values the storage-mode and
// northbridge fixes write, the V-Link slot range, the ACS answers, and the
// ASPM filter's writes.
#include <gtest/gtest.h>

#include <varno/pci_quirks_rules.h>

namespace {

TEST(PciSmbusHidingBoards, HostBridgeTable)
{
	struct row {
		u16 device, subvendor, subdevice;
		bool hides;
	};
	const row rows[] = {
		{0x1a30, 0x1043, 0x8088, true},	 {0x1a30, 0x1043, 0x8089, false}, {0x2570, 0x103c, 0x12bd, true},
		{0x2578, 0x103c, 0x12bf, true},	 {0x3340, 0x144d, 0xc00c, true},  {0x24c2, 0x0e11, 0x00b9, true},
		{0x24c2, 0x0e11, 0x00bb, false}, {0x1132, 0x0e11, 0x001a, true},  {0x3340, 0x1043, 0x8088, false},
		{0x7123, 0x0e11, 0xb16c, true},	 {0x2530, 0x103c, 0x8030, false},
	};
	for (const row &r : rows)
		EXPECT_EQ(pci_host_bridge_hides_smbus(r.device, r.subvendor, r.subdevice), r.hides)
			<< std::hex << r.device << " " << r.subvendor << ":" << r.subdevice;
}

TEST(PciDecodeWindows, Piix4IoWindowNeedsEveryEnableBit)
{
	// Enable bits 22-21, mask 0x3 (size 4), base 0x1237 -> 0x1234.
	const pci_decode_window on = pci_piix4_io_window(0x00631237, 3u << 21);
	EXPECT_TRUE(on.enabled);
	EXPECT_EQ(on.size, 4u);
	EXPECT_EQ(on.base, 0x1234u);
	EXPECT_FALSE(pci_piix4_io_window(0x00231237, 3u << 21).enabled);
	// An empty mask is a one-byte window.
	const pci_decode_window one = pci_piix4_io_window(0x001000ff, 1u << 20);
	EXPECT_TRUE(one.enabled);
	EXPECT_EQ(one.size, 1u);
	EXPECT_EQ(one.base, 0xffu);
}

TEST(PciDecodeWindows, Piix4MemWindow)
{
	EXPECT_FALSE(pci_piix4_mem_window(0xfec0007f).enabled);
	// Mask bits 1-0 stand for address bits 17-16: a 256 KiB window.
	const pci_decode_window w = pci_piix4_mem_window(0xfec30083);
	EXPECT_TRUE(w.enabled);
	EXPECT_EQ(w.size, 0x40000u);
	EXPECT_EQ(w.base, 0xfec00000u);
}

TEST(PciDecodeWindows, IchGenericDecodes)
{
	const pci_decode_window ich6 = pci_ich6_generic_decode(0x00000a01 | 0x7c, 128);
	EXPECT_TRUE(ich6.enabled);
	EXPECT_EQ(ich6.base, 0x0a00u);
	EXPECT_FALSE(pci_ich6_generic_decode(0x00000a00, 16).enabled);
	const pci_ich7_decode ich7 = pci_ich7_generic_decode(0x00fc0a01);
	EXPECT_TRUE(ich7.enabled);
	EXPECT_EQ(ich7.base, 0x0a00u);
	EXPECT_EQ(ich7.mask, 0xffu);
	EXPECT_EQ(pci_ich7_generic_decode(0x00040291).mask, 0x07u);
	EXPECT_FALSE(pci_ich7_generic_decode(0x00fc0a00).enabled);
}

TEST(PciIoRegion, BaseBelowTheSizeClaimsNothing)
{
	EXPECT_EQ(pci_io_region_base(0x003f, 64), 0u);
	EXPECT_EQ(pci_io_region_base(0xb001, 64), 0xb000u);
	EXPECT_EQ(pci_io_region_base(0x0601, 128), 0x0600u);
}

TEST(PciViaWriteQueue, RegisterAndMask)
{
	struct row {
		u16 device;
		u8 revision;
		u8 reg, mask;
	};
	const row rows[] = {
		{0x0305, 0x80, 0x55, 0x1f}, {0x0305, 0x81, 0x55, 0x3f}, {0x0305, 0x84, 0x55, 0x3f},
		{0x3099, 0x00, 0x95, 0x1f}, {0x3102, 0x84, 0x55, 0x1f}, {0x3112, 0x00, 0x55, 0x1f},
	};
	for (const row &r : rows) {
		const pci_via_write_queue q = pci_via_write_queue_register(r.device, r.revision);
		EXPECT_EQ(q.reg, r.reg) << std::hex << r.device;
		EXPECT_EQ(q.mask, r.mask) << std::hex << r.device;
	}
	// Revision 0x84 of the 0305 tests bits 7-6 only: 0x3f and 0x25 are
	// left alone, 0x9f and 0x5f become 0x1f.
	const pci_via_write_queue q = pci_via_write_queue_register(0x0305, 0x84);
	EXPECT_EQ(0x3f & ~q.mask, 0);
	EXPECT_EQ(0x25 & ~q.mask, 0);
	EXPECT_EQ(0x9f & q.mask, 0x1f);
	EXPECT_EQ(0x5f & q.mask, 0x1f);
}

TEST(PciViaVlink, SlotRange)
{
	EXPECT_EQ(pci_via_vlink_low_slot(0x0686, 7), 7);
	EXPECT_EQ(pci_via_vlink_low_slot(0x8231, 7), 17);
	EXPECT_EQ(pci_via_vlink_low_slot(0x3177, 7), 16);
	EXPECT_EQ(pci_via_vlink_low_slot(0x3337, 7), 15);
	EXPECT_EQ(pci_via_vlink_low_slot(0x3040, 7), -1);
	EXPECT_TRUE(pci_via_vlink_applies(15, 18, 11, 0, 16));
	EXPECT_FALSE(pci_via_vlink_applies(15, 18, 11, 1, 16)); // another bus
	EXPECT_FALSE(pci_via_vlink_applies(15, 18, 11, 0, 19));
	EXPECT_FALSE(pci_via_vlink_applies(15, 18, 16, 0, 16)); // not a legacy IRQ
	EXPECT_FALSE(pci_via_vlink_applies(15, 18, 0, 0, 16));
	EXPECT_FALSE(pci_via_vlink_applies(-1, 18, 11, 0, 16)); // no bridge seen
}

TEST(PciJmicron, ModeRegisters)
{
	struct row {
		u16 device;
		u32 conf1, conf5;
	};
	const u32 keep = ~0x00cff302u;
	const row rows[] = {
		{0x2360, (0xffffffffu & keep) | 0x0002a100u, 0xfeffffffu},
		{0x2361, (0xffffffffu & keep) | 0x00c2a1b3u, 0xfeffffffu},
		{0x2365, (0xffffffffu & keep) | 0x00c2a1b3u, 0xffffffffu},
		{0x2368, (0xffffffffu & keep) | 0x00c00000u, 0xfeffffffu},
	};
	for (const row &r : rows) {
		const pci_jmicron_mode m = pci_jmicron_ata_mode(r.device, 0xffffffffu, 0xffffffffu);
		EXPECT_EQ(m.conf1, r.conf1) << std::hex << r.device;
		EXPECT_EQ(m.conf5, r.conf5) << std::hex << r.device;
	}
	const pci_jmicron_mode zero = pci_jmicron_ata_mode(0x2369, 0, 0);
	EXPECT_EQ(zero.conf1, 0x00c2a1b3u);
	EXPECT_EQ(zero.conf5, 0u);
}

TEST(PciNetmos, ParallelPortsLeaveTheSerialClass)
{
	const pci_netmos_ports p = pci_netmos_decode(0x9845, 0x1000, 0x0012);
	EXPECT_TRUE(p.reclassify);
	EXPECT_EQ(p.parallel, 1u);
	EXPECT_EQ(p.serial, 2u);
	EXPECT_FALSE(pci_netmos_decode(0x9845, 0x1000, 0x0002).reclassify);
	// IBM's 9835 keeps its serial class.
	EXPECT_FALSE(pci_netmos_decode(0x9835, 0x1014, 0x0299).reclassify);
	EXPECT_TRUE(pci_netmos_decode(0x9835, 0x1000, 0x0012).reclassify);
	EXPECT_FALSE(pci_netmos_decode(0x9865, 0x1000, 0x0012).reclassify);
}

TEST(PciIdeSamemode, OnlyAMixedModeChanges)
{
	EXPECT_FALSE(pci_ide_samemode(0x8a).changed);
	EXPECT_FALSE(pci_ide_samemode(0x8f).changed);
	const pci_ide_mode m = pci_ide_samemode(0x8b);
	EXPECT_TRUE(m.changed);
	EXPECT_EQ(m.prog_if, 0x8a);
	EXPECT_EQ(pci_ide_samemode(0x8e).prog_if, 0x8a);
}

TEST(PciIntelPchAcs, IdList)
{
	int count = 0;
	for (unsigned int id = 0; id <= 0xffff; id++)
		count += pci_intel_pch_acs_id(static_cast<u16>(id));
	EXPECT_EQ(count, 96);
	EXPECT_TRUE(pci_intel_pch_acs_id(0x1c10));
	EXPECT_TRUE(pci_intel_pch_acs_id(0x1d1e));
	EXPECT_FALSE(pci_intel_pch_acs_id(0x1d11));
	EXPECT_FALSE(pci_intel_pch_acs_id(0x9c1c));
	EXPECT_FALSE(pci_intel_pch_acs_id(0x3b41));
}

TEST(PciAcsAnswers, IntelPchAndAmdSouthBridge)
{
	// Without the workaround the port provides nothing: only an empty
	// request is met.
	EXPECT_EQ(pci_intel_pch_acs_answer(0, false), 1);
	EXPECT_EQ(pci_intel_pch_acs_answer(PCI_ACS_SV, false), 0);
	EXPECT_EQ(pci_intel_pch_acs_answer(PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF, true), 1);
	EXPECT_EQ(pci_intel_pch_acs_answer(PCI_ACS_RR | PCI_ACS_EC, true), 0);
	EXPECT_EQ(pci_amd_sb_acs_answer(PCI_ACS_RR | PCI_ACS_CR), 1);
	EXPECT_EQ(pci_amd_sb_acs_answer(PCI_ACS_SV | PCI_ACS_UF), 1); // not considered
	EXPECT_EQ(pci_amd_sb_acs_answer(PCI_ACS_RR | PCI_ACS_EC), 0);
	EXPECT_EQ(pci_amd_sb_acs_answer(PCI_ACS_DT), 0);
}

TEST(PciAspmFilter, OnlyTheLinkControlOffsetLosesItsAspmBits)
{
	EXPECT_EQ(pci_aspm_offset_index(0x3597, 0), 16);
	EXPECT_EQ(pci_aspm_offset_index(0x3595, 7), 7);
	EXPECT_EQ(pci_aspm_offset_index(0x359b, 0), -1);
	EXPECT_EQ(pci_aspm_offset_index(0x3594, 0), -1);
	EXPECT_EQ(pci_aspm_filtered_write(0x50, 0x50, 0x0043), 0x0040u);
	EXPECT_EQ(pci_aspm_filtered_write(0x50, 0x52, 0x0043), 0x0043u);
	EXPECT_EQ(pci_aspm_filtered_write(0, 0, 0x0043), 0x0043u);
}

TEST(PciQuirkIds, ChelsioAndI450nx)
{
	EXPECT_TRUE(pci_chelsio_reset_id(0x4401));
	EXPECT_FALSE(pci_chelsio_reset_id(0x5401));
	EXPECT_FALSE(pci_chelsio_reset_id(0x0030));
	const pci_i450nx_buses none = pci_i450nx_scan(0, 3, 3);
	EXPECT_EQ(none.first, -1);
	EXPECT_EQ(none.second, -1);
	const pci_i450nx_buses both = pci_i450nx_scan(2, 2, 4);
	EXPECT_EQ(both.first, 2);
	EXPECT_EQ(both.second, 3);
}

} // namespace
