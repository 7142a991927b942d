// The access-list store of in-memory file systems: a list that says no
// more than the mode is kept as the mode alone, a fuller one is cached, and
// one whose equivalent mode cannot be worked out is refused with nothing
// changed. The extended-attribute form at every size and version, and the
// masking on create and chmod, which change private copies only.
#include <initializer_list>

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/posix_acl.h>
#include <varno/shmem_fs.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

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

KTEST(posix_acl, attribute_values_of_every_size_and_version)
{
	// A header and up to two entries, in the little-endian layout.
	struct value {
		u32 version;
		posix_acl_xattr_entry entries[2];
	};
	static_assert(sizeof(value) == 20);
	const value one = {POSIX_ACL_XATTR_VERSION, {{static_cast<u16>(ACL_USER_OBJ), 6, ACL_UNDEFINED_ID}}};
	const value old = {1, {{static_cast<u16>(ACL_USER_OBJ), 6, ACL_UNDEFINED_ID}}};
	const value bad_tag = {POSIX_ACL_XATTR_VERSION, {{0x40, 6, ACL_UNDEFINED_ID}}};
	const value named = {POSIX_ACL_XATTR_VERSION,
			     {{static_cast<u16>(ACL_USER), 4, 1234}, {static_cast<u16>(ACL_GROUP), 2, 4321}}};

	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, nullptr, 0) == nullptr);
	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, &one, 4) == nullptr); // no entries: no list
	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, &one, 2) == ERR_PTR(-EINVAL));
	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, &one, 8) == ERR_PTR(-EINVAL));
	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, &old, 12) == ERR_PTR(-EOPNOTSUPP));
	KT_EXPECT(posix_acl_from_xattr(&init_user_ns, &bad_tag, 12) == ERR_PTR(-EINVAL));

	struct posix_acl *acl = posix_acl_from_xattr(&init_user_ns, &one, 12);
	KT_ASSERT(!IS_ERR_OR_NULL(acl));
	KT_EXPECT_EQ(acl->a_count, 1u);
	KT_EXPECT_EQ(acl->a_entries[0].e_tag, ACL_USER_OBJ);
	KT_EXPECT_EQ(acl->a_entries[0].e_perm, 6);
	posix_acl_release(acl);

	// Named ids come back as they went in; the others as the undefined id.
	acl = posix_acl_from_xattr(&init_user_ns, &named, 20);
	KT_ASSERT(!IS_ERR_OR_NULL(acl));
	KT_EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, nullptr, 0), 20);
	value out = {};
	KT_EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, &out, 19), -ERANGE);
	KT_EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, &out, sizeof(out)), 20);
	KT_EXPECT_EQ(memcmp(&out, &named, sizeof(out)), 0);
	posix_acl_release(acl);
	acl = posix_acl_from_xattr(&init_user_ns, &one, 12);
	KT_ASSERT(!IS_ERR_OR_NULL(acl));
	KT_EXPECT_EQ(posix_acl_to_xattr(&init_user_ns, acl, &out, sizeof(out)), 12);
	KT_EXPECT_EQ(out.entries[0].e_id, ACL_UNDEFINED_ID);
	posix_acl_release(acl);
}

KTEST(posix_acl, masking_on_create_and_rewrite_on_chmod_work_on_private_copies)
{
	// A shared default list with a mask: the new file's group bits are the
	// mask's, limited by the mode asked for.
	static const acl_entry_values with_mask[] = {{ACL_USER_OBJ, 7}, {ACL_GROUP_OBJ, 7}, {ACL_MASK, 5}, {ACL_OTHER, 4}};
	struct posix_acl *shared = make_acl(with_mask, 4);
	KT_ASSERT(shared);
	struct posix_acl *acl = posix_acl_dup(shared);
	umode_t mode = S_IFREG | 0666;
	KT_EXPECT_EQ(__posix_acl_create(&acl, GFP_KERNEL, &mode), 1);
	KT_EXPECT_EQ(mode, static_cast<umode_t>(S_IFREG | 0644));
	KT_ASSERT(acl && acl != shared);
	KT_EXPECT_EQ(acl->a_entries[0].e_perm, 6);
	KT_EXPECT_EQ(acl->a_entries[1].e_perm, 7); // the owning group keeps its bits
	KT_EXPECT_EQ(acl->a_entries[2].e_perm, 4);
	// The shared list is unchanged, and the reference passed in was dropped.
	KT_EXPECT_EQ(shared->a_entries[2].e_perm, 5);
	KT_EXPECT_EQ(atomic_read(&shared->a_refcount), 1);

	// chmod rewrites the mask, not the owning group.
	KT_EXPECT_EQ(__posix_acl_chmod(&acl, GFP_KERNEL, S_IFREG | 0750), 0);
	KT_ASSERT(acl);
	KT_EXPECT_EQ(acl->a_entries[0].e_perm, 7);
	KT_EXPECT_EQ(acl->a_entries[1].e_perm, 7);
	KT_EXPECT_EQ(acl->a_entries[2].e_perm, 5);
	KT_EXPECT_EQ(acl->a_entries[3].e_perm, 0);
	posix_acl_release(acl);

	// A list with neither a mask nor an owning group is inconsistent: -EIO,
	// and nothing is left.
	static const acl_entry_values broken[] = {{ACL_USER_OBJ, 7}, {ACL_OTHER, 7}};
	for (bool create : {true, false}) {
		acl = make_acl(broken, 2);
		KT_ASSERT(acl);
		mode = S_IFREG | 0666;
		int err = create ? __posix_acl_create(&acl, GFP_KERNEL, &mode) : __posix_acl_chmod(&acl, GFP_KERNEL, 0644);
		KT_EXPECT_EQ(err, -EIO);
		KT_EXPECT(acl == nullptr);
		KT_EXPECT_EQ(mode, static_cast<umode_t>(S_IFREG | 0666));
	}
	posix_acl_release(shared);
}
