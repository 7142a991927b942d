// The bodies of getgroups and setgroups, shared by the 32-bit and the
// 16-bit forms, which differ only in the width of the IDs they copy and how
// an ID turns into a group and back.
#pragma once

#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

// to_user(user_ns, kgid) gives the ID as the caller sees it.
template <typename Id, typename ToUser>
long getgroups_to_user(int gidsetsize, Id __user *grouplist, ToUser to_user)
{
	if (gidsetsize < 0)
		return -EINVAL;
	const struct cred *cred = current_cred();
	struct group_info *group_info = cred->group_info;
	int count = group_info->ngroups;
	if (!gidsetsize)
		return count;
	if (gidsetsize < count)
		return -EINVAL;
	for (int i = 0; i < count; i++) {
		Id gid = to_user(cred->user_ns, GROUP_AT(group_info, i));
		if (put_user(gid, grouplist + i))
			return -EFAULT;
	}
	return count;
}

// to_kgid(user_ns, id) maps an ID; one without a mapping is -EINVAL.
template <typename Id, typename ToKgid>
long setgroups_from_user(int gidsetsize, Id __user *grouplist, ToKgid to_kgid)
{
	if (!may_setgroups())
		return -EPERM;
	if (static_cast<unsigned int>(gidsetsize) > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *group_info = groups_alloc(gidsetsize);
	if (!group_info)
		return -ENOMEM;
	struct user_namespace *user_ns = current_user_ns();
	int retval = 0;
	for (int i = 0; i < gidsetsize; i++) {
		Id gid;
		if (get_user(gid, grouplist + i)) {
			retval = -EFAULT;
			break;
		}
		kgid_t kgid = to_kgid(user_ns, gid);
		if (!gid_valid(kgid)) {
			retval = -EINVAL;
			break;
		}
		GROUP_AT(group_info, i) = kgid;
	}
	if (!retval)
		retval = set_current_groups(group_info);
	put_group_info(group_info);
	return retval;
}
