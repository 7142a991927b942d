// AppArmor's hook arithmetic on plain values: the permissions an open or a
// mapping asks for, whether the per-file cache covers a request, and the
// lookup of a switch's mode name.
#pragma once

#include <varno/types.h>

namespace lsm_rules {

// The request bits these rules produce (the file permission bits).
inline constexpr u32 REQ_EXEC = 0x1, REQ_WRITE = 0x2, REQ_READ = 0x4, REQ_APPEND = 0x8, REQ_CREATE = 0x10,
			 REQ_EXEC_MMAP = 0x800;

// Open modes and flags as the file layer gives them.
inline constexpr u32 OPEN_MODE_READ = 0x1, OPEN_MODE_WRITE = 0x2;
inline constexpr u32 OPEN_FLAG_CREAT = 0x40, OPEN_FLAG_TRUNC = 0x200, OPEN_FLAG_APPEND = 0x400;

// Mapping protection and flags.
inline constexpr unsigned long MAP_PROT_READ = 0x1, MAP_PROT_WRITE = 0x2, MAP_PROT_EXEC = 0x4;
inline constexpr unsigned long MAP_FLAG_PRIVATE = 0x2;

// What an open asks: read and write by the access mode; with append, write
// becomes append; truncation asks write, creation asks create.
constexpr u32 open_request(u32 f_mode, u32 f_flags)
{
	u32 perms = 0;
	if (f_mode & OPEN_MODE_WRITE)
		perms |= REQ_WRITE;
	if (f_mode & OPEN_MODE_READ)
		perms |= REQ_READ;
	if ((f_flags & OPEN_FLAG_APPEND) && (perms & REQ_WRITE))
		perms = (perms & ~REQ_WRITE) | REQ_APPEND;
	if (f_flags & OPEN_FLAG_TRUNC)
		perms |= REQ_WRITE;
	if (f_flags & OPEN_FLAG_CREAT)
		perms |= REQ_CREATE;
	return perms;
}

// What a mapping asks: writing a private mapping never reaches the file.
constexpr u32 mmap_request(unsigned long prot, unsigned long flags)
{
	u32 mask = 0;
	if (prot & MAP_PROT_READ)
		mask |= REQ_READ;
	if ((prot & MAP_PROT_WRITE) && !(flags & MAP_FLAG_PRIVATE))
		mask |= REQ_WRITE;
	if (prot & MAP_PROT_EXEC)
		mask |= REQ_EXEC_MMAP;
	return mask;
}

// True when the permissions granted at open cover the request.
constexpr bool mask_is_cached(u32 mask, u32 allow)
{
	return (mask & ~allow) == 0;
}

// The index of val among count names, compared exactly; -1 when absent.
constexpr int name_index(const char *const *names, int count, const char *val)
{
	for (int i = 0; i < count; ++i) {
		const char *a = names[i], *b = val;
		while (*a && *a == *b) {
			++a;
			++b;
		}
		if (*a == *b)
			return i;
	}
	return -1;
}

} // namespace lsm_rules
