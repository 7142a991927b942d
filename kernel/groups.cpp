// Supplementary group lists and the getgroups and setgroups calls.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#include "groups_copy.h"

extern "C" {
struct group_info init_groups = {
	.usage = ATOMIC_INIT(2),
	.ngroups = 0,
	.nblocks = 0,
	.small_block = {},
};
}

extern "C" struct group_info *groups_alloc(int gidsetsize)
{
	int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	// At least one block, so the first group always has one.
	if (nblocks < 1)
		nblocks = 1;
	auto *group_info = static_cast<struct group_info *>(
		kmalloc(sizeof(struct group_info) + nblocks * sizeof(kgid_t *), GFP_USER));
	if (!group_info)
		return nullptr;
	group_info->ngroups = gidsetsize;
	group_info->nblocks = nblocks;
	atomic_set(&group_info->usage, 1);
	if (gidsetsize <= NGROUPS_SMALL) {
		group_info->blocks[0] = group_info->small_block;
		return group_info;
	}
	for (int i = 0; i < nblocks; i++) {
		auto *b = reinterpret_cast<kgid_t *>(__get_free_page(GFP_USER));
		if (!b) {
			while (--i >= 0)
				free_page(reinterpret_cast<unsigned long>(group_info->blocks[i]));
			kfree(group_info);
			return nullptr;
		}
		group_info->blocks[i] = b;
	}
	return group_info;
}
EXPORT_SYMBOL(groups_alloc);

extern "C" void groups_free(struct group_info *group_info)
{
	if (group_info->blocks[0] != group_info->small_block) {
		for (int i = 0; i < group_info->nblocks; i++)
			free_page(reinterpret_cast<unsigned long>(group_info->blocks[i]));
	}
	kfree(group_info);
}
EXPORT_SYMBOL(groups_free);

// Shell sort with the gaps 1, 4, 13, 40, ... (each three times the last
// plus one), largest first, ascending by unsigned value.
extern "C" void groups_sort(struct group_info *group_info)
{
	int gidsetsize = group_info->ngroups;
	int stride = 1;
	while (stride < gidsetsize)
		stride = 3 * stride + 1;
	for (stride /= 3; stride; stride /= 3) {
		int max = gidsetsize - stride;
		for (int base = 0; base < max; base++) {
			int left = base;
			int right = left + stride;
			kgid_t tmp = GROUP_AT(group_info, right);
			while (left >= 0 && gid_gt(GROUP_AT(group_info, left), tmp)) {
				GROUP_AT(group_info, right) = GROUP_AT(group_info, left);
				right = left;
				left -= stride;
			}
			GROUP_AT(group_info, right) = tmp;
		}
	}
}

extern "C" int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	unsigned int left = 0;
	unsigned int right = static_cast<unsigned int>(group_info->ngroups);
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		kgid_t at = GROUP_AT(group_info, static_cast<int>(mid));
		if (gid_gt(grp, at))
			left = mid + 1;
		else if (gid_lt(grp, at))
			right = mid;
		else
			return 1;
	}
	return 0;
}

extern "C" void set_groups(struct cred *new_cred, struct group_info *group_info)
{
	put_group_info(new_cred->group_info);
	groups_sort(group_info);
	get_group_info(group_info);
	new_cred->group_info = group_info;
}
EXPORT_SYMBOL(set_groups);

extern "C" int set_current_groups(struct group_info *group_info)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, group_info);
	return commit_creds(new_cred);
}
EXPORT_SYMBOL(set_current_groups);

extern "C" int in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_group_p);

extern "C" int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_egroup_p);

extern "C" bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();
	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

extern "C" long sys_getgroups(int gidsetsize, gid_t __user *grouplist)
{
	return getgroups_to_user(gidsetsize, grouplist, from_kgid_munged);
}

extern "C" long sys_setgroups(int gidsetsize, gid_t __user *grouplist)
{
	return setgroups_from_user(gidsetsize, grouplist, make_kgid);
}
