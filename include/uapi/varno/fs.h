// File-system flags user programs pass: mount and remount flags, unmount
// flags and the sync_file_range flags. One definition for the whole kernel.
#pragma once

// Flags of the mount system call; they also form a superblock's s_flags
// (whose top four bits the kernel keeps for itself, see <varno/fs.h>).
inline constexpr unsigned long MS_RDONLY = 1;
inline constexpr unsigned long MS_NOSUID = 2;
inline constexpr unsigned long MS_NODEV = 4;
inline constexpr unsigned long MS_NOEXEC = 8;
inline constexpr unsigned long MS_SYNCHRONOUS = 16;
inline constexpr unsigned long MS_REMOUNT = 32;
inline constexpr unsigned long MS_MANDLOCK = 64;
inline constexpr unsigned long MS_DIRSYNC = 128;
inline constexpr unsigned long MS_NOATIME = 1024;
inline constexpr unsigned long MS_NODIRATIME = 2048;
inline constexpr unsigned long MS_BIND = 4096;
inline constexpr unsigned long MS_MOVE = 8192;
inline constexpr unsigned long MS_REC = 16384;
inline constexpr unsigned long MS_SILENT = 32768;
inline constexpr unsigned long MS_POSIXACL = 1UL << 16;
inline constexpr unsigned long MS_UNBINDABLE = 1UL << 17;
inline constexpr unsigned long MS_PRIVATE = 1UL << 18;
inline constexpr unsigned long MS_SLAVE = 1UL << 19;
inline constexpr unsigned long MS_SHARED = 1UL << 20;
inline constexpr unsigned long MS_RELATIME = 1UL << 21;
inline constexpr unsigned long MS_KERNMOUNT = 1UL << 22;
inline constexpr unsigned long MS_I_VERSION = 1UL << 23;
inline constexpr unsigned long MS_STRICTATIME = 1UL << 24;

// Superblock flag bits the kernel keeps for itself above the mount flags;
// programs never pass them.
inline constexpr unsigned long MS_NOSEC = 1UL << 28;  // every block-based instance
inline constexpr unsigned long MS_BORN = 1UL << 29;   // the type's mount returned a root
inline constexpr unsigned long MS_ACTIVE = 1UL << 30; // filled and not shut down
inline constexpr unsigned long MS_NOUSER = 1UL << 31; // user mounts may not attach it

// The flags a remount may change on a superblock.
inline constexpr unsigned long MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION;
static_assert(MS_RMT_MASK == 0x800051);

// Old callers put this magic in the top 16 bits of the flags; it is
// discarded.
inline constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
inline constexpr unsigned long MS_MGC_MSK = 0xffff0000;

// Flags of umount2.
inline constexpr int MNT_FORCE = 0x1;
inline constexpr int MNT_DETACH = 0x2;
inline constexpr int MNT_EXPIRE = 0x4;
inline constexpr int UMOUNT_NOFOLLOW = 0x8;

// Flags of sync_file_range.
inline constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 1;
inline constexpr unsigned int SYNC_FILE_RANGE_WRITE = 2;
inline constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 4;
