// The 16-bit user- and group-ID calls of the 32-bit system-call table:
// each widens its arguments (0xffff stays "leave unchanged") and calls the
// 32-bit call, and narrows IDs it returns (an ID above 65535 reads as the
// overflow ID).
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

#include "groups_copy.h"

using old_uid_t = u16;
using old_gid_t = u16;

namespace {
constexpr u32 low2high(u16 id)
{
	return id == 0xffff ? 0xffffffffu : id;
}

old_uid_t high2lowuid(uid_t uid)
{
	return uid & ~0xffffu ? static_cast<old_uid_t>(overflowuid) : static_cast<old_uid_t>(uid);
}

old_gid_t high2lowgid(gid_t gid)
{
	return gid & ~0xffffu ? static_cast<old_gid_t>(overflowgid) : static_cast<old_gid_t>(gid);
}

old_uid_t narrow(kuid_t uid)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), uid));
}

old_gid_t narrow(kgid_t gid)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), gid));
}

// The three IDs in order, stopping at the first fault.
long put_three(u16 a, u16 b, u16 c, u16 __user *pa, u16 __user *pb, u16 __user *pc)
{
	if (put_user(a, pa) || put_user(b, pb) || put_user(c, pc))
		return -EFAULT;
	return 0;
}
} // namespace

extern "C" {
long sys_chown16(const char __user *filename, old_uid_t user, old_gid_t group)
{
	return sys_chown(filename, low2high(user), low2high(group));
}

long sys_lchown16(const char __user *filename, old_uid_t user, old_gid_t group)
{
	return sys_lchown(filename, low2high(user), low2high(group));
}

long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
	return sys_fchown(fd, low2high(user), low2high(group));
}

long sys_setuid16(old_uid_t uid)
{
	return sys_setuid(low2high(uid));
}

long sys_setgid16(old_gid_t gid)
{
	return sys_setgid(low2high(gid));
}

long sys_setfsuid16(old_uid_t uid)
{
	return sys_setfsuid(low2high(uid));
}

long sys_setfsgid16(old_gid_t gid)
{
	return sys_setfsgid(low2high(gid));
}

long sys_setreuid16(old_uid_t ruid, old_uid_t euid)
{
	return sys_setreuid(low2high(ruid), low2high(euid));
}

long sys_setregid16(old_gid_t rgid, old_gid_t egid)
{
	return sys_setregid(low2high(rgid), low2high(egid));
}

long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
	return sys_setresuid(low2high(ruid), low2high(euid), low2high(suid));
}

long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
	return sys_setresgid(low2high(rgid), low2high(egid), low2high(sgid));
}

long sys_getuid16(void)
{
	return narrow(current_uid());
}

long sys_geteuid16(void)
{
	return narrow(current_euid());
}

long sys_getgid16(void)
{
	return narrow(current_gid());
}

long sys_getegid16(void)
{
	return narrow(current_egid());
}

long sys_getresuid16(old_uid_t __user *ruidp, old_uid_t __user *euidp, old_uid_t __user *suidp)
{
	const struct cred *cred = current_cred();
	return put_three(narrow(cred->uid), narrow(cred->euid), narrow(cred->suid), ruidp, euidp, suidp);
}

long sys_getresgid16(old_gid_t __user *rgidp, old_gid_t __user *egidp, old_gid_t __user *sgidp)
{
	const struct cred *cred = current_cred();
	return put_three(narrow(cred->gid), narrow(cred->egid), narrow(cred->sgid), rgidp, egidp, sgidp);
}

long sys_getgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
	return getgroups_to_user(gidsetsize, grouplist,
				 [](struct user_namespace *, kgid_t gid) { return narrow(gid); });
}

// 0xffff reads as -1, which has no mapping: -EINVAL.
long sys_setgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
	return setgroups_from_user(gidsetsize, grouplist, [](struct user_namespace *ns, old_gid_t gid) {
		return make_kgid(ns, low2high(gid));
	});
}
}
