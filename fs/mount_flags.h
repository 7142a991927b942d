// Decoding the flags of the mount call: the per-mount flags it asks for
// and the superblock flags left for the file system.
#pragma once

#include <uapi/varno/fs.h>
#include <varno/mount.h>

struct mount_flag_split {
	// The call's flags without the magic and the per-mount bits.
	unsigned long sb_flags;
	int mnt_flags;
};

// existing_mnt_flags: the flags of the mount a remount names; its atime
// mode is kept when the remount names no atime flag.
static constexpr struct mount_flag_split split_mount_flags(unsigned long flags, int existing_mnt_flags)
{
	int mnt_flags = 0;
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	if ((flags & MS_REMOUNT) && ((flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) == 0)) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= existing_mnt_flags & MNT_ATIME_MASK;
	}
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME |
		   MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);
	return {flags, mnt_flags};
}

// The one propagation type of a change-type request, or 0.
static constexpr unsigned long propagation_type(unsigned long flags)
{
	unsigned long type = flags & ~(MS_REC | MS_SILENT);
	if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
		return 0;
	return type;
}
