// The arithmetic of TOMOYO's file checks, apart from files: which
// permissions an open asks for, how a path-number request prints its
// number, how a device number splits, and which word a mount request
// carries for its flags. Freestanding; file.cpp and mount.cpp call it.
#pragma once

#include <varno/types.h>

namespace tomoyo_file_rules {

// Value types of a printed number (decimal, octal, hexadecimal).
inline constexpr u8 VALUE_DECIMAL = 1;
inline constexpr u8 VALUE_OCTAL = 2;
inline constexpr u8 VALUE_HEX = 3;

// The path operations an open checks, in the order it checks them.
struct open_checks {
	bool read;
	bool write;  // "write", or "append" when the flags hold O_APPEND
	bool append; // the write check is "append"
};

// accmode is flags & 3 (read-only 0, write-only 1, read-write 2, the
// fourth value 3 asks for both like read-write).
constexpr open_checks open_checks_for(unsigned int flags, unsigned int append_flag)
{
	const unsigned int accmode = flags & 3;
	const bool read = accmode != 1;
	const bool write = accmode != 0;
	return {read, write, write && (flags & append_flag) != 0};
}

// Radix of the number of a path-number operation, by its index in the
// path-number permission bits (create 0, mkdir 1, mkfifo 2, mksock 3,
// ioctl 4, chmod 5, chown 6, chgrp 7).
constexpr u8 number_radix(u8 operation)
{
	switch (operation) {
	case 0: case 1: case 2: case 3: case 5:
		return VALUE_OCTAL;
	case 4:
		return VALUE_HEX;
	default:
		return VALUE_DECIMAL;
	}
}

// A device number as the node-creation caller encodes it.
constexpr unsigned int dev_major(unsigned int dev)
{
	return (dev >> 8) & 0xFFF;
}

constexpr unsigned int dev_minor(unsigned int dev)
{
	return (dev & 0xFF) | ((dev >> 12) & 0xFFF00);
}

// Mount flags that choose the request's type word.
inline constexpr unsigned long MS_REMOUNT = 0x20;
inline constexpr unsigned long MS_BIND = 0x1000;
inline constexpr unsigned long MS_MOVE = 0x2000;
inline constexpr unsigned long MS_UNBINDABLE = 0x20000;
inline constexpr unsigned long MS_PRIVATE = 0x40000;
inline constexpr unsigned long MS_SLAVE = 0x80000;
inline constexpr unsigned long MS_SHARED = 0x100000;
inline constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
inline constexpr unsigned long MS_MGC_MSK = 0xFFFF0000;

// How a mount's device operand is treated.
enum class mount_device : u8 {
	unchecked, // taken as given and not compared
	path,      // must resolve to a path (bind and move)
	by_type,   // a file-system type: a path when the type needs a block device
};

struct mount_kind {
	const char *type;    // the type word; nullptr: the given file-system type
	unsigned long flags; // the flags as checked
	int error;           // 0, or einval for conflicting propagation flags
	mount_device device; // for a file-system type: decided by the type
};

// The type word and the flags a mount request is checked with.
constexpr mount_kind classify_mount(unsigned long flags, int einval)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	if (flags & MS_REMOUNT)
		return {"--remount", flags & ~MS_REMOUNT, 0, mount_device::unchecked};
	if (flags & MS_BIND)
		return {"--bind", flags & ~MS_BIND, 0, mount_device::path};
	constexpr struct {
		unsigned long bit;
		const char *word;
	} propagation[] = {
		{MS_SHARED, "--make-shared"},
		{MS_PRIVATE, "--make-private"},
		{MS_SLAVE, "--make-slave"},
		{MS_UNBINDABLE, "--make-unbindable"},
	};
	constexpr unsigned long all = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	for (const auto &p : propagation) {
		if (flags & p.bit) {
			const int error = (flags & (all & ~p.bit)) ? einval : 0;
			return {p.word, flags & ~p.bit, error, mount_device::unchecked};
		}
	}
	if (flags & MS_MOVE)
		return {"--move", flags & ~MS_MOVE, 0, mount_device::path};
	return {nullptr, flags, 0, mount_device::by_type};
}

} // namespace tomoyo_file_rules
