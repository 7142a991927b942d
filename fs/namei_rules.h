// The pure decisions of the permission checks and of the path-name copy,
// apart from the inode, credential and allocator they are applied to.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

namespace namei_rules {

inline constexpr int may_exec = 0x1, may_write = 0x2, may_read = 0x4;
inline constexpr unsigned int mode_dir = 0040000, mode_fmt = 00170000;

// The capability overrides of a refusal (by the mode bits or an ACL):
// DAC override (1) before DAC read-search (2). 0 or -EACCES.
template <typename Capable>
int capability_override(unsigned int mode, int mask, Capable capable)
{
	int want = mask & (may_read | may_write | may_exec);
	if ((mode & mode_fmt) == mode_dir) {
		if (capable(1))
			return 0;
		if (!(mask & may_write) && capable(2))
			return 0;
		return -EACCES;
	}
	if (!(mask & may_exec) || (mode & 0111)) {
		if (capable(1))
			return 0;
	}
	if (want == may_read && capable(2))
		return 0;
	return -EACCES;
}

// The mode-bit and capability decision of generic_permission, once the
// owner test has been made and no ACL decided. in_group() is asked only for
// non-owners; capable(cap) only when the bits refuse, overrides in order
// DAC override (1) before DAC read-search (2). 0 or -EACCES.
// In line in the permission check of every walk step.
template <typename InGroup, typename Capable>
[[gnu::always_inline]] inline int mode_permission(unsigned int mode, bool is_owner, InGroup in_group, int mask, Capable capable)
{
	unsigned int bits = mode;
	if (is_owner)
		bits >>= 6;
	else if (in_group())
		bits >>= 3;
	int want = mask & (may_read | may_write | may_exec);
	if ((want & ~static_cast<int>(bits)) == 0)
		return 0;
	return capability_override(mode, mask, capable);
}

// Path-name copy limits: a names_cache buffer holds PATH_MAX bytes; the
// record at its start leaves embedded_max bytes for the name.
inline constexpr long path_max = 4096;

// The copy of getname_flags. copy(dst, limit) -> length copied or negative
// error (a NUL-less copy returns limit); alloc_buffer()/free_buffer(p)
// manage one path_max buffer; alloc_record()/free_record(r) a separate zeroed
// record. Record is the filename record; its size fixes the embedded limit.
// On success *out is the record; returns 0 or a negative error. The empty
// flag is set for a zero-length name; empty_ok accepts it.
template <typename Record, typename Copy, typename AllocBuf, typename FreeBuf, typename AllocRec,
	  typename FreeRec>
[[gnu::always_inline]] inline int copy_name(Copy copy, AllocBuf alloc_buffer, FreeBuf free_buffer, AllocRec alloc_record, FreeRec free_record,
	      bool empty_ok, int *empty, Record **out)
{
	void *buf = alloc_buffer();
	if (!buf)
		return -ENOMEM;
	auto *rec = static_cast<Record *>(buf);
	rec->separate = false;
	char *kname = static_cast<char *>(buf) + sizeof(Record);
	rec->name = kname;
	long max = path_max - static_cast<long>(sizeof(Record));
	long len = copy(kname, max);
	if (len < 0) {
		free_buffer(buf);
		return static_cast<int>(len);
	}
	if (len == max) {
		// Too long for the embedded space: the whole buffer holds the
		// name and the record moves out.
		Record *sep = alloc_record();
		if (!sep) {
			free_buffer(buf);
			return -ENOMEM;
		}
		rec = sep;
		kname = static_cast<char *>(buf);
		rec->name = kname;
		rec->separate = true;
		max = path_max;
		len = copy(kname, max);
		if (len < 0) {
			free_buffer(buf);
			free_record(rec);
			return static_cast<int>(len);
		}
	}
	if (len == 0) {
		if (empty)
			*empty = 1;
		if (!empty_ok) {
			if (rec->separate) {
				free_buffer(buf);
				free_record(rec);
			} else {
				free_buffer(buf);
			}
			return -ENOENT;
		}
	}
	if (len >= path_max) {
		free_buffer(buf);
		if (rec->separate)
			free_record(rec);
		return -ENAMETOOLONG;
	}
	*out = rec;
	return 0;
}

} // namespace namei_rules
