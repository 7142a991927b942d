// POSIX access control lists: the entry record, the extended-attribute
// format, and the pure rules (validity, equivalent mode, the permission
// walk, the masking on create and the rewrite on chmod), apart from the
// inodes, credentials and allocators they are applied to.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>
#include <varno/uidgid.h>

// Entry tags.
inline constexpr short ACL_USER_OBJ = 0x01;
inline constexpr short ACL_USER = 0x02;
inline constexpr short ACL_GROUP_OBJ = 0x04;
inline constexpr short ACL_GROUP = 0x08;
inline constexpr short ACL_MASK = 0x10;
inline constexpr short ACL_OTHER = 0x20;
// Permission bits.
inline constexpr unsigned short ACL_READ = 0x04;
inline constexpr unsigned short ACL_WRITE = 0x02;
inline constexpr unsigned short ACL_EXECUTE = 0x01;
// The two lists an inode may have.
inline constexpr int ACL_TYPE_ACCESS = 0x8000;
inline constexpr int ACL_TYPE_DEFAULT = 0x4000;
inline constexpr u32 ACL_UNDEFINED_ID = 0xFFFFFFFFu;

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

// The extended-attribute form (little-endian): a version word, then one
// record per entry; the value is exactly 4 + 8 * count bytes.
inline constexpr u32 POSIX_ACL_XATTR_VERSION = 0x0002;
struct posix_acl_xattr_entry {
	u16 e_tag;
	u16 e_perm;
	u32 e_id;
};
struct posix_acl_xattr_header {
	u32 a_version;
	// posix_acl_xattr_entry a_entries[] follow.
};
static_assert(sizeof(posix_acl_xattr_header) == 4);
static_assert(sizeof(posix_acl_xattr_entry) == 8);
static_assert(__builtin_offsetof(posix_acl_xattr_entry, e_tag) == 0);
static_assert(__builtin_offsetof(posix_acl_xattr_entry, e_perm) == 2);
static_assert(__builtin_offsetof(posix_acl_xattr_entry, e_id) == 4);

static constexpr inline size_t posix_acl_xattr_size(size_t count)
{
	return sizeof(posix_acl_xattr_header) + count * sizeof(posix_acl_xattr_entry);
}

// The entry count of a value of size bytes, or -1 when no count fits.
static constexpr inline long posix_acl_xattr_count(size_t size)
{
	if (size < sizeof(posix_acl_xattr_header))
		return -1;
	size -= sizeof(posix_acl_xattr_header);
	if (size % sizeof(posix_acl_xattr_entry))
		return -1;
	return static_cast<long>(size / sizeof(posix_acl_xattr_entry));
}

namespace posix_acl_rules {

// 0 for a well-formed list: owner, named users, owning group, named groups,
// the mask (needed when there is a named entry), other; else -EINVAL.
inline int valid(const posix_acl_entry *entries, unsigned int count)
{
	enum class Want { user_obj, users, groups, other, done };
	if (count == 0)
		return -EINVAL;
	Want state = Want::user_obj;
	bool needs_mask = false;
	for (unsigned int i = 0; i < count; i++) {
		const posix_acl_entry &pa = entries[i];
		if (pa.e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa.e_tag) {
		case ACL_USER_OBJ:
			if (state != Want::user_obj)
				return -EINVAL;
			state = Want::users;
			break;
		case ACL_USER:
			if (state != Want::users || !uid_valid(pa.e_uid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_GROUP_OBJ:
			if (state != Want::users)
				return -EINVAL;
			state = Want::groups;
			break;
		case ACL_GROUP:
			if (state != Want::groups || !gid_valid(pa.e_gid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_MASK:
			if (state != Want::groups)
				return -EINVAL;
			state = Want::other;
			break;
		case ACL_OTHER:
			if (state == Want::other || (state == Want::groups && !needs_mask)) {
				state = Want::done;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
	}
	return state == Want::done ? 0 : -EINVAL;
}

// 1 when the list says more than permission bits can, 0 when it does
// not; the nine bits it stands for replace those of *mode (when given).
inline int equiv_mode(const posix_acl_entry *entries, unsigned int count, unsigned int *mode)
{
	unsigned int bits = 0;
	int not_equiv = 0;
	for (unsigned int i = 0; i < count; i++) {
		const posix_acl_entry &pa = entries[i];
		switch (pa.e_tag) {
		case ACL_USER_OBJ:
			bits |= (pa.e_perm & 7u) << 6;
			break;
		case ACL_GROUP_OBJ:
			bits |= (pa.e_perm & 7u) << 3;
			break;
		case ACL_OTHER:
			bits |= pa.e_perm & 7u;
			break;
		case ACL_MASK:
			bits = (bits & ~070u) | ((pa.e_perm & 7u) << 3);
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode)
		*mode = (*mode & ~0777u) | bits;
	return not_equiv;
}

// The permission walk. who.is_owner(), who.is_user(uid),
// who.in_group(gid) and who.in_owning_group() answer for the caller; want
// holds read 4, write 2, execute 1 (other bits are not counted).
template <typename Who>
int permission(const posix_acl_entry *entries, unsigned int count, const Who &who, int want)
{
	want &= ACL_READ | ACL_WRITE | ACL_EXECUTE;
	auto direct = [&](const posix_acl_entry &pa) {
		return (pa.e_perm & want) == want ? 0 : -EACCES;
	};
	// A named or group entry counts only as far as the mask after it allows.
	auto masked = [&](unsigned int at) {
		for (unsigned int j = at + 1; j < count; j++) {
			if (entries[j].e_tag == ACL_MASK)
				return (entries[at].e_perm & entries[j].e_perm & want) == want ? 0 : -EACCES;
		}
		return direct(entries[at]);
	};
	bool found = false;
	for (unsigned int i = 0; i < count; i++) {
		const posix_acl_entry &pa = entries[i];
		switch (pa.e_tag) {
		case ACL_USER_OBJ:
			if (who.is_owner())
				return direct(pa);
			break;
		case ACL_USER:
			if (who.is_user(pa.e_uid))
				return masked(i);
			break;
		case ACL_GROUP_OBJ:
			if (who.in_owning_group()) {
				found = true;
				if ((pa.e_perm & want) == want)
					return masked(i);
			}
			break;
		case ACL_GROUP:
			if (who.in_group(pa.e_gid)) {
				found = true;
				if ((pa.e_perm & want) == want)
					return masked(i);
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found)
				return -EACCES;
			return direct(pa);
		default:
			return -EIO;
		}
	}
	return -EIO;
}

// Limits a new inode's inherited list by its requested mode and the mode
// by the list: 1 when the list stays more than a mode, 0 when not, -EIO
// for an inconsistent list.
inline int create_masq(posix_acl_entry *entries, unsigned int count, unsigned int *mode_p)
{
	unsigned int mode = *mode_p;
	posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	int not_equiv = 0;
	for (unsigned int i = 0; i < count; i++) {
		posix_acl_entry &pa = entries[i];
		switch (pa.e_tag) {
		case ACL_USER_OBJ:
			pa.e_perm = static_cast<unsigned short>(pa.e_perm & ((mode >> 6) & 7));
			mode &= (pa.e_perm << 6) | ~0700u;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = &pa;
			break;
		case ACL_OTHER:
			pa.e_perm = static_cast<unsigned short>(pa.e_perm & (mode & 7));
			mode &= pa.e_perm | ~0007u;
			break;
		case ACL_MASK:
			mask_obj = &pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	posix_acl_entry *limit = mask_obj ? mask_obj : group_obj;
	if (!limit)
		return -EIO;
	limit->e_perm = static_cast<unsigned short>(limit->e_perm & ((mode >> 3) & 7));
	mode &= (limit->e_perm << 3) | ~0070u;
	*mode_p = (*mode_p & ~0777u) | mode;
	return not_equiv;
}

// The rewrite of chmod: owner, other and the mask (or, without one, the
// owning group) take the new bits; named entries stay. 0 or -EIO.
inline int chmod_masq(posix_acl_entry *entries, unsigned int count, unsigned int mode)
{
	posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	for (unsigned int i = 0; i < count; i++) {
		posix_acl_entry &pa = entries[i];
		switch (pa.e_tag) {
		case ACL_USER_OBJ:
			pa.e_perm = static_cast<unsigned short>((mode & 0700) >> 6);
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = &pa;
			break;
		case ACL_MASK:
			mask_obj = &pa;
			break;
		case ACL_OTHER:
			pa.e_perm = static_cast<unsigned short>(mode & 0007);
			break;
		default:
			return -EIO;
		}
	}
	posix_acl_entry *limit = mask_obj ? mask_obj : group_obj;
	if (!limit)
		return -EIO;
	limit->e_perm = static_cast<unsigned short>((mode & 0070) >> 3);
	return 0;
}

} // namespace posix_acl_rules
