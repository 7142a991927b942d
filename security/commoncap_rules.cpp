// The capability rules on plain values (see varno/commoncap_rules.h).
#include <varno/commoncap_rules.h>
#include <varno/errno.h>

namespace {
// The attribute is stored little-endian and may sit at any alignment.
u32 le32_at(const unsigned char *p)
{
	return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
	       static_cast<u32>(p[3]) << 24;
}
} // namespace

// The value comes from disk: its size must match its revision exactly,
// only the bytes that size allows are read, and bits above the last
// capability are masked off.
extern "C" int vfs_caps_decode(const void *value, ssize_t size, struct cpu_vfs_cap_data *cpu_caps)
{
	*cpu_caps = {};
	if (size < static_cast<ssize_t>(sizeof(u32)))
		return -EINVAL;
	const unsigned char *bytes = static_cast<const unsigned char *>(value);
	cpu_caps->magic_etc = le32_at(bytes);
	int words;
	switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != static_cast<ssize_t>(XATTR_CAPS_SZ_1))
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != static_cast<ssize_t>(XATTR_CAPS_SZ_2))
			return -EINVAL;
		words = 2;
		break;
	default:
		return -EINVAL;
	}
	for (int i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = le32_at(bytes + 4 + 8 * i);
		cpu_caps->inheritable.cap[i] = le32_at(bytes + 8 + 8 * i);
	}
	cpu_caps->permitted = cap_valid_only(cpu_caps->permitted);
	cpu_caps->inheritable = cap_valid_only(cpu_caps->inheritable);
	return 0;
}

extern "C" int cap_setuid_fixup(int flags, unsigned int securebits, kuid_t root_uid,
				const struct cap_uid_set *old_ids, const struct cap_uid_set *new_ids,
				kernel_cap_t *permitted, kernel_cap_t *effective)
{
	if (flags != LSM_SETID_ID && flags != LSM_SETID_RE && flags != LSM_SETID_RES &&
	    flags != LSM_SETID_FS)
		return -EINVAL;
	if (securebits & issecure_mask(SECURE_NO_SETUID_FIXUP))
		return 0;
	if (flags == LSM_SETID_FS) {
		if (uid_eq(old_ids->fsuid, root_uid) && !uid_eq(new_ids->fsuid, root_uid))
			*effective = cap_drop_fs_set(*effective);
		if (!uid_eq(old_ids->fsuid, root_uid) && uid_eq(new_ids->fsuid, root_uid))
			*effective = cap_raise_fs_set(*effective, *permitted);
		return 0;
	}
	bool old_had_root = uid_eq(old_ids->uid, root_uid) || uid_eq(old_ids->euid, root_uid) ||
			    uid_eq(old_ids->suid, root_uid);
	bool new_has_root = uid_eq(new_ids->uid, root_uid) || uid_eq(new_ids->euid, root_uid) ||
			    uid_eq(new_ids->suid, root_uid);
	if (old_had_root && !new_has_root && !(securebits & issecure_mask(SECURE_KEEP_CAPS))) {
		*permitted = CAP_EMPTY_SET;
		*effective = CAP_EMPTY_SET;
	}
	if (uid_eq(old_ids->euid, root_uid) && !uid_eq(new_ids->euid, root_uid))
		*effective = CAP_EMPTY_SET;
	if (!uid_eq(old_ids->euid, root_uid) && uid_eq(new_ids->euid, root_uid))
		*effective = *permitted;
	return 0;
}

extern "C" int cap_capset_allowed(bool may_setpcap, const struct cap_task_sets *old,
				  const kernel_cap_t *effective, const kernel_cap_t *inheritable,
				  const kernel_cap_t *permitted)
{
	if (!may_setpcap && !cap_issubset(*inheritable, cap_combine(old->inheritable, old->permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->inheritable, old->bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	return 0;
}

extern "C" int cap_keepcaps_change(unsigned int securebits, unsigned long value, unsigned int *result)
{
	if (value > 1)
		return -EINVAL;
	if (securebits & issecure_mask(SECURE_KEEP_CAPS_LOCKED))
		return -EPERM;
	if (value)
		*result = securebits | issecure_mask(SECURE_KEEP_CAPS);
	else
		*result = securebits & ~issecure_mask(SECURE_KEEP_CAPS);
	return 0;
}

// Each lock bit freezes the bit below it and itself: a locked bit may not
// change and a set lock may not be cleared.
extern "C" int cap_securebits_change(unsigned int securebits, unsigned long value, bool may_setpcap)
{
	unsigned long locked_changes = ((securebits & SECURE_ALL_LOCKS) >> 1) & (securebits ^ value);
	unsigned long locks_cleared = securebits & SECURE_ALL_LOCKS & ~value;
	if (locked_changes || locks_cleared || (value & ~static_cast<unsigned long>(SECUREBITS_DEFINED)) ||
	    !may_setpcap)
		return -EPERM;
	return 0;
}

extern "C" int cap_bset_read(const kernel_cap_t *bset, unsigned long cap)
{
	if (cap > static_cast<unsigned long>(CAP_LAST_CAP))
		return -EINVAL;
	return cap_raised(*bset, static_cast<int>(cap)) ? 1 : 0;
}

extern "C" int cap_exec_file_caps(const struct cpu_vfs_cap_data *vcaps, const kernel_cap_t *bset,
				  const kernel_cap_t *inheritable, kernel_cap_t *permitted, bool *effective,
				  bool *has_cap)
{
	*effective = vcaps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	*has_cap = (vcaps->magic_etc & VFS_CAP_REVISION_MASK) != 0;
	bool shortfall = false;
	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		u32 forced = vcaps->permitted.cap[i];
		u32 allowed = vcaps->inheritable.cap[i];
		permitted->cap[i] = (bset->cap[i] & forced) | (inheritable->cap[i] & allowed);
		if (forced & ~permitted->cap[i])
			shortfall = true;
	}
	// A program marked effective must get every forced capability.
	if (*effective && shortfall) {
		*permitted = CAP_EMPTY_SET;
		return -EPERM;
	}
	return 0;
}

extern "C" bool cap_exec_root_rules(unsigned int securebits, kuid_t root_uid,
				    const struct cap_exec_creds *new_creds, bool has_cap,
				    const kernel_cap_t *old_bset, const kernel_cap_t *old_inheritable,
				    kernel_cap_t *permitted, bool *effective)
{
	if (securebits & issecure_mask(SECURE_NOROOT))
		return false;
	if (has_cap && !uid_eq(new_creds->uid, root_uid) && uid_eq(new_creds->euid, root_uid))
		return true;
	if (uid_eq(new_creds->euid, root_uid) || uid_eq(new_creds->uid, root_uid))
		*permitted = cap_combine(*old_bset, *old_inheritable);
	if (uid_eq(new_creds->euid, root_uid))
		*effective = true;
	return false;
}

extern "C" bool cap_exec_gains(const struct cap_exec_creds *new_creds, kuid_t old_uid, kgid_t old_gid,
			       const kernel_cap_t *old_permitted)
{
	return !uid_eq(new_creds->euid, old_uid) || !gid_eq(new_creds->egid, old_gid) ||
	       !cap_issubset(new_creds->permitted, *old_permitted);
}

extern "C" void cap_exec_limit_unsafe(struct cap_exec_creds *new_creds, kuid_t old_uid, kgid_t old_gid,
				      const kernel_cap_t *old_permitted, unsigned int unsafe,
				      bool (*may_setuid)(void))
{
	if (!(unsafe & ~static_cast<unsigned int>(LSM_UNSAFE_PTRACE_CAP)) ||
	    !cap_exec_gains(new_creds, old_uid, old_gid, old_permitted))
		return;
	if (!may_setuid() || (unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
		new_creds->euid = new_creds->uid;
		new_creds->egid = new_creds->gid;
	}
	new_creds->permitted = cap_intersect(new_creds->permitted, *old_permitted);
}
