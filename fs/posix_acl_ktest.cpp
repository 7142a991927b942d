// The access-list store of in-memory file systems: a list that says no
// more than the mode is kept as the mode alone, a fuller one is cached, and
// one whose equivalent mode cannot be worked out is refused with nothing
// changed.
#include <initializer_list>

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/posix_acl.h>
#include <varno/shmem_fs.h>
#include <varno/stat.h>

namespace {

struct acl_entry_values {
	short tag;
	unsigned short perm;
};

// A list of up to four entries; the ids are the undefined one.
struct posix_acl *make_acl(const acl_entry_values *entries, int count)
{
	struct posix_acl *acl = posix_acl_alloc(count, GFP_KERNEL);
	if (!acl)
		return nullptr;
	for (int i = 0; i < count; i++) {
		acl->a_entries[i].e_tag = entries[i].tag;
		acl->a_entries[i].e_perm = entries[i].perm;
		acl->a_entries[i].e_uid = INVALID_UID;
	}
	return acl;
}

constexpr short ACL_UNKNOWN_TAG = 0x40;

} // namespace

KTEST(posix_acl, simple_set_acl_keeps_the_mode_or_the_list_and_refuses_what_it_cannot_read)
{
	enum class Kept { mode_only, list, nothing };
	static const struct {
		acl_entry_values entries[4];
		int count;
		int result;
		umode_t mode; // permission bits afterwards
		Kept kept;
	} cases[] = {
		// Equivalent to a mode.
		{{{ACL_USER_OBJ, 6}, {ACL_GROUP_OBJ, 4}, {ACL_OTHER, 0}},
		 3, 0, 0640, Kept::mode_only},
		// With a mask.
		{{{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 5}, {ACL_OTHER, 1}},
		 4, 0, 0751, Kept::list},
		// The equivalent mode fails: an error, and the inode as it was.
		{{{ACL_USER_OBJ, 7}, {ACL_UNKNOWN_TAG, 7}, {ACL_OTHER, 7}},
		 3, -EINVAL, 0600, Kept::nothing},
	};
	for (const auto &c : cases) {
		struct file *file = shmem_file_setup("ktest", 0, SHMEM_NORESERVE);
		KT_ASSERT(!IS_ERR(file));
		struct inode *inode = file_inode(file);
		inode->i_mode = S_IFREG | 0600;
		inode->i_ctime = {1, 0};
		struct posix_acl *before = get_cached_acl(inode, ACL_TYPE_ACCESS);
		struct posix_acl *acl = make_acl(c.entries, c.count);
		KT_ASSERT(acl);

		KT_EXPECT_EQ(simple_set_acl(inode, acl, ACL_TYPE_ACCESS), c.result);
		KT_EXPECT_EQ(inode->i_mode, static_cast<umode_t>(S_IFREG | c.mode));
		struct posix_acl *cached = get_cached_acl(inode, ACL_TYPE_ACCESS);
		switch (c.kept) {
		case Kept::mode_only:
			KT_EXPECT(cached == nullptr);
			KT_EXPECT(inode->i_ctime.tv_sec != 1);
			break;
		case Kept::list:
			KT_EXPECT(cached == acl);
			KT_EXPECT(inode->i_ctime.tv_sec != 1);
			break;
		case Kept::nothing:
			KT_EXPECT(cached == before);
			KT_EXPECT_EQ(inode->i_ctime.tv_sec, 1l);
			KT_EXPECT_EQ(inode->i_ctime.tv_nsec, 0l);
			break;
		}
		for (struct posix_acl *held : {cached, before})
			if (held != ACL_NOT_CACHED)
				posix_acl_release(held);
		posix_acl_release(acl);
		fput(file);
	}
}
