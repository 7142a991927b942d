// The mount call's flag decoding: per-mount flags, the superblock flags
// left over, the old magic, remount atime rules and propagation types.
#include <gtest/gtest.h>

#include "mount_flags_kernel.h"

namespace {
struct FlagCase {
	unsigned long flags;
	int existing;
	unsigned long sb_flags;
	int mnt_flags;
};

const FlagCase kCases[] = {
	// Relative atime unless noatime.
	{0, 0, 0, MNT_RELATIME},
	{MS_NOATIME, 0, 0, MNT_NOATIME},
	{MS_STRICTATIME, 0, 0, 0},
	{MS_NOATIME | MS_STRICTATIME, 0, 0, 0},
	{MS_NODIRATIME, 0, 0, MNT_RELATIME | MNT_NODIRATIME},
	// The per-mount bits leave the superblock flags; read-only stays.
	{MS_NOSUID | MS_NODEV | MS_NOEXEC, 0, 0, MNT_RELATIME | MNT_NOSUID | MNT_NODEV | MNT_NOEXEC},
	{MS_RDONLY | MS_SYNCHRONOUS, 0, MS_RDONLY | MS_SYNCHRONOUS, MNT_RELATIME | MNT_READONLY},
	{MS_BORN | MS_ACTIVE | MS_KERNMOUNT | MS_RELATIME, 0, 0, MNT_RELATIME},
	// The old magic in the top 16 bits is discarded; other top bits stay.
	{MS_MGC_VAL | MS_RDONLY, 0, MS_RDONLY, MNT_RELATIME | MNT_READONLY},
	{0xC0EE0000UL | MS_RDONLY, 0, (0xC0EE0000UL & ~(MS_BORN | MS_ACTIVE | MS_RELATIME | MS_KERNMOUNT)) | MS_RDONLY,
	 MNT_RELATIME | MNT_READONLY},
	// A remount without an atime flag keeps the mount's atime mode.
	{MS_REMOUNT, MNT_NOATIME | MNT_NODIRATIME | MNT_NOSUID, MS_REMOUNT, MNT_NOATIME | MNT_NODIRATIME},
	{MS_REMOUNT | MS_RDONLY, 0, MS_REMOUNT | MS_RDONLY, MNT_READONLY},
	{MS_REMOUNT | MS_STRICTATIME, MNT_NOATIME, MS_REMOUNT, 0},
	{MS_REMOUNT | MS_NOATIME, MNT_RELATIME, MS_REMOUNT, MNT_NOATIME},
};
} // namespace

TEST(MountFlags, DecodingTable)
{
	for (const FlagCase &c : kCases) {
		struct mount_flag_split s = split_mount_flags(c.flags, c.existing);
		EXPECT_EQ(s.sb_flags, c.sb_flags) << std::hex << c.flags;
		EXPECT_EQ(s.mnt_flags, c.mnt_flags) << std::hex << c.flags;
	}
}

TEST(MountFlags, PropagationTypeIsExactlyOne)
{
	EXPECT_EQ(propagation_type(MS_SHARED), MS_SHARED);
	EXPECT_EQ(propagation_type(MS_PRIVATE | MS_REC), MS_PRIVATE);
	EXPECT_EQ(propagation_type(MS_SLAVE | MS_SILENT | MS_REC), MS_SLAVE);
	EXPECT_EQ(propagation_type(MS_UNBINDABLE), MS_UNBINDABLE);
	EXPECT_EQ(propagation_type(MS_SHARED | MS_PRIVATE), 0UL);
	EXPECT_EQ(propagation_type(MS_SHARED | MS_RDONLY), 0UL);
	EXPECT_EQ(propagation_type(MS_REC), 0UL);
}

TEST(MountFlags, AbiValues)
{
	EXPECT_EQ(MS_RMT_MASK, 0x800051UL);
	EXPECT_EQ(MS_NOUSER, 1UL << 31);
	EXPECT_EQ(MNT_INTERNAL_FLAGS, 0x7005200);
	EXPECT_EQ(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW, 0xf);
}
