// Directory-entry cookies: one cookie per path while a user is registered,
// all forgotten (and the dentries unflagged) when the last one leaves, and
// the lookup's errors.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/dcookies.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/uaccess.h>

KTEST(dcookies, cookies_live_while_a_user_is_registered)
{
	struct path root;
	get_fs_root(current->fs, &root);
	unsigned long cookie = 0;
	KT_EXPECT_EQ(get_dcookie(&root, &cookie), -EINVAL);
	char kbuf[8];
	KT_EXPECT_EQ(sys_lookup_dcookie(0, kbuf, sizeof(kbuf)), -EINVAL);

	struct dcookie_user *a = dcookie_register();
	struct dcookie_user *b = dcookie_register();
	KT_ASSERT(a && b);
	KT_EXPECT_EQ(get_dcookie(&root, &cookie), 0);
	KT_EXPECT_EQ(cookie, reinterpret_cast<unsigned long>(root.dentry));
	KT_EXPECT(root.dentry->d_flags & DCACHE_COOKIE);
	unsigned long again = 0;
	KT_EXPECT_EQ(get_dcookie(&root, &again), 0);
	KT_EXPECT_EQ(again, cookie);

	// "/" and its terminator need 2 bytes; an unmapped buffer faults.
	KT_EXPECT_EQ(sys_lookup_dcookie(cookie, kbuf, 1), -ERANGE);
	KT_EXPECT_EQ(sys_lookup_dcookie(cookie, reinterpret_cast<char *>(8), 2), -EFAULT);
	KT_EXPECT_EQ(sys_lookup_dcookie(cookie + 64, kbuf, sizeof(kbuf)), -EINVAL);
	{
		// Exactly the room for the name and its terminator: the length
		// counts the terminator.
		KernelAddrLimitGuard kernel;
		char name[2] = {'x', 'x'};
		KT_EXPECT_EQ(sys_lookup_dcookie(cookie, name, sizeof(name)), 2L);
		KT_EXPECT_EQ(name[0], '/');
		KT_EXPECT_EQ(name[1], '\0');
	}
	{
		// The capability is asked before anything else.
		struct cred *c = prepare_creds();
		KT_ASSERT(c);
		cap_lower(c->cap_effective, CAP_SYS_ADMIN);
		const struct cred *old = override_creds(c);
		// A cookie that names nothing would give -EINVAL if it were
		// looked up first.
		long unknown = sys_lookup_dcookie(cookie + 64, kbuf, sizeof(kbuf));
		long r = sys_lookup_dcookie(cookie, kbuf, sizeof(kbuf));
		revert_creds(old);
		put_cred(c);
		KT_EXPECT_EQ(unknown, -EPERM);
		KT_EXPECT_EQ(r, -EPERM);
	}

	dcookie_unregister(a);
	KT_EXPECT(root.dentry->d_flags & DCACHE_COOKIE);
	dcookie_unregister(b);
	KT_EXPECT(!(root.dentry->d_flags & DCACHE_COOKIE));
	KT_EXPECT_EQ(sys_lookup_dcookie(cookie, kbuf, sizeof(kbuf)), -EINVAL);
	path_put(&root);
}
