// Directory-entry cookies: one cookie per path while a user is registered,
// all forgotten (and the dentries unflagged) when the last one leaves, and
// the lookup's errors.
#include <varno/dcache.h>
#include <varno/dcookies.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/path.h>
#include <varno/sched.h>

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

	dcookie_unregister(a);
	KT_EXPECT(root.dentry->d_flags & DCACHE_COOKIE);
	dcookie_unregister(b);
	KT_EXPECT(!(root.dentry->d_flags & DCACHE_COOKIE));
	KT_EXPECT_EQ(sys_lookup_dcookie(cookie, kbuf, sizeof(kbuf)), -EINVAL);
	path_put(&root);
}
