// Pure steps of the architecture set-up: the boot loader's type, the
// reservelow bounds, the initial RAM disk's 64-bit fields, old device
// numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "../../arch/x86/kernel/setup_internal.h"

namespace {

TEST(SetupHelpers, BootloaderTypeUsesTheExtendedTypeForNibbleE)
{
	struct Case {
		u8 type_of_loader, ext_type, ext_ver;
		int type, version;
	} cases[] = {
		{0xe5, 2, 0, 0x125, 0x5},
		{0xe5, 2, 3, 0x125, 0x35},
		{0x72, 9, 1, 0x72, 0x12},
		{0xff, 0, 0, 0xff, 0xf},
		{0x00, 7, 0, 0x00, 0x0},
	};
	for (const Case &c : cases) {
		int type = compute_bootloader_type(c.type_of_loader, c.ext_type);
		EXPECT_EQ(type, c.type) << int(c.type_of_loader);
		EXPECT_EQ(compute_bootloader_version(type, c.ext_ver), c.version) << int(c.type_of_loader);
	}
}

TEST(SetupHelpers, BrkRequestsStayBelowTheAreaEnd)
{
	constexpr unsigned long limit = 0x10000;
	struct Case {
		unsigned long top, size, align, start;
	} cases[] = {
		{0x1000, 0x100, 1, 0x1000},
		{0x1001, 0x100, 0x1000, 0x2000},
		// Exactly up to the end fits; one byte more does not.
		{0xf000, 0x1000, 0x1000, 0xf000},
		{0xf000, 0x1001, 0x1000, 0},
		// The alignment alone carries the start past the end.
		{0xfff8, 8, 0x10000, 0},
		{0xfff8, 0, 0x20000, 0},
		// A size that would wrap the address space.
		{0x1000, ~0UL, 1, 0},
		// A top near the end of the address space wraps when aligned.
		{~0UL - 7, 1, 0x1000, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(brk_request_start(c.top, c.size, c.align, limit), c.start) << std::hex << c.top << " " << c.size;
}

TEST(SetupHelpers, ReservelowIsClampedToOnePageAnd640K)
{
	struct Case {
		unsigned long long value;
		u32 kept;
	} cases[] = {
		{0, 4096}, {1, 4096}, {4095, 4096}, {4096, 4096}, {0x10000, 0x10000},
		{0xa0000, 0xa0000}, {1ULL << 20, 0xa0000}, {~0ULL, 0xa0000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(clamp_reserve_low(c.value), c.kept) << c.value;
}

TEST(SetupHelpers, RamdiskAddressAndSizeTakeTheirHighHalvesFromTheExtendedFields)
{
	static boot_params bp;
	std::memset(&bp, 0, sizeof(bp));
	bp.hdr.ramdisk_image = 0x7f000000;
	bp.hdr.ramdisk_size = 0x00400000;
	EXPECT_EQ(ramdisk_image_of(bp), 0x7f000000u);
	EXPECT_EQ(ramdisk_size_of(bp), 0x400000u);
	bp.ext_ramdisk_image = 0x1;
	bp.ext_ramdisk_size = 0x2;
	bp.hdr.ramdisk_image = 0xfff00000;
	EXPECT_EQ(ramdisk_image_of(bp), 0x1fff00000ULL);
	EXPECT_EQ(ramdisk_size_of(bp), 0x200400000ULL);
}

TEST(SetupHelpers, OldDeviceNumbersPutTheMajorAtBit20)
{
	EXPECT_EQ(old_decode_dev(0x0301), (3u << 20) | 1u);
	EXPECT_EQ(old_decode_dev(0x0000), 0u);
	EXPECT_EQ(old_decode_dev(0xffff), (255u << 20) | 255u);
}

} // namespace
