// devtmpfs: nodes come and go with devices, with the directories their
// names need, and removal never touches what devtmpfs did not make.
#include "base.h"

#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/stat.h>
#include <varno/string.h>

#include <uapi/varno/stat.h>

namespace {

// A mount of the one devtmpfs super block, for looking.
class DevtmpfsView {
public:
	DevtmpfsView()
	{
		struct file_system_type *type = get_fs_type("devtmpfs");
		if (!type)
			return;
		mnt_ = vfs_kern_mount(type, 0, "devtmpfs", nullptr);
		put_filesystem(type);
		if (IS_ERR(mnt_))
			mnt_ = nullptr;
	}
	~DevtmpfsView()
	{
		if (mnt_)
			mntput(mnt_);
	}
	DevtmpfsView(const DevtmpfsView &) = delete;
	DevtmpfsView &operator=(const DevtmpfsView &) = delete;

	bool ready() const { return mnt_ != nullptr; }

	// The mode and device number of `name`; false when it does not exist.
	bool stat(const char *name, umode_t *mode, dev_t *rdev = nullptr) const
	{
		struct path path;
		if (vfs_path_lookup(mnt_->mnt_root, mnt_, name, 0, &path))
			return false;
		struct kstat st;
		int err = vfs_getattr(&path, &st);
		path_put(&path);
		if (err)
			return false;
		*mode = st.mode;
		if (rdev)
			*rdev = st.rdev;
		return true;
	}

	// Removes `name` in `dir` and makes a regular file there instead, as
	// user space could.
	int replace_with_file(const char *dir, const char *name) const
	{
		return change_in(dir, [name](struct inode *inode, struct dentry *parent) {
			struct dentry *dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
			int err = dentry->d_inode ? vfs_unlink(inode, dentry, nullptr) : 0;
			dput(dentry);
			if (err)
				return err;
			dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
			err = vfs_create(inode, dentry, S_IFREG | 0644, true);
			dput(dentry);
			return err;
		});
	}

	int remove(const char *dir, const char *name, bool is_dir) const
	{
		return change_in(dir, [name, is_dir](struct inode *inode, struct dentry *parent) {
			struct dentry *dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
			if (IS_ERR(dentry))
				return static_cast<int>(PTR_ERR(dentry));
			const int err = !dentry->d_inode ? -ENOENT
					: is_dir	 ? vfs_rmdir(inode, dentry)
							 : vfs_unlink(inode, dentry, nullptr);
			dput(dentry);
			return err;
		});
	}

private:
	// What change, called with the directory dir's inode locked and its
	// dentry, returns; or why dir could not be found.
	template <typename Change>
	int change_in(const char *dir, Change change) const
	{
		struct path parent;
		int err = vfs_path_lookup(mnt_->mnt_root, mnt_, dir, LOOKUP_DIRECTORY, &parent);
		if (err)
			return err;
		struct inode *inode = parent.dentry->d_inode;
		{
			MutexGuard guard(inode->i_mutex);
			err = change(inode, parent.dentry);
		}
		path_put(&parent);
		return err;
	}

	struct vfsmount *mnt_ = nullptr;
};

} // namespace

KTEST(devtmpfs, nodes_and_their_directories_follow_the_device)
{
	DevtmpfsView view;
	KT_ASSERT(view.ready());
	struct class_ *cls = class_create(nullptr, "ktdevtmpfs");
	KT_ASSERT(!IS_ERR(cls));
	struct device *dev = device_create(cls, nullptr, MKDEV(251, 1), nullptr, "ktdt!sub!node");
	KT_ASSERT(!IS_ERR(dev));
	umode_t mode;
	dev_t rdev;
	KT_ASSERT(view.stat("ktdt/sub/node", &mode, &rdev));
	KT_EXPECT_EQ(mode, S_IFCHR | 0600);
	KT_EXPECT_EQ(rdev, MKDEV(251, 1));
	KT_ASSERT(view.stat("ktdt/sub", &mode));
	KT_EXPECT_EQ(mode, S_IFDIR | 0755);
	KT_ASSERT(view.stat("ktdt", &mode));
	KT_EXPECT_EQ(mode, S_IFDIR | 0755);
	device_destroy(cls, MKDEV(251, 1));
	KT_EXPECT(!view.stat("ktdt/sub/node", &mode));
	KT_EXPECT(!view.stat("ktdt/sub", &mode));
	KT_EXPECT(!view.stat("ktdt", &mode));
	class_destroy(cls);
}

KTEST(devtmpfs, removal_leaves_what_devtmpfs_did_not_make)
{
	DevtmpfsView view;
	KT_ASSERT(view.ready());
	struct class_ *cls = class_create(nullptr, "ktdevtmpfs2");
	KT_ASSERT(!IS_ERR(cls));

	// A node user space replaced by a file of its own stays.
	struct device *dev = device_create(cls, nullptr, MKDEV(251, 2), nullptr, "ktdt-own");
	KT_ASSERT(!IS_ERR(dev));
	umode_t mode;
	KT_ASSERT(view.stat("ktdt-own", &mode));
	KT_EXPECT(S_ISCHR(mode));
	KT_ASSERT_EQ(view.replace_with_file(".", "ktdt-own"), 0);
	device_destroy(cls, MKDEV(251, 2));
	KT_ASSERT(view.stat("ktdt-own", &mode));
	KT_EXPECT(S_ISREG(mode));
	KT_EXPECT_EQ(view.remove(".", "ktdt-own", false), 0);

	// A directory holding something of user space's stays.
	dev = device_create(cls, nullptr, MKDEV(251, 3), nullptr, "ktdt2!node");
	KT_ASSERT(!IS_ERR(dev));
	KT_ASSERT_EQ(view.replace_with_file("ktdt2", "mine"), 0);
	device_destroy(cls, MKDEV(251, 3));
	KT_EXPECT(!view.stat("ktdt2/node", &mode));
	KT_EXPECT(view.stat("ktdt2/mine", &mode));
	KT_EXPECT(view.stat("ktdt2", &mode));
	KT_EXPECT_EQ(view.remove("ktdt2", "mine", false), 0);
	KT_EXPECT_EQ(view.remove(".", "ktdt2", true), 0);

	// A device of another class with the same node name gets no node,
	// and its removal leaves the first device's node, whose number is
	// not its own.
	struct class_ *other_cls = class_create(nullptr, "ktdevtmpfs3");
	KT_ASSERT(!IS_ERR(other_cls));
	dev = device_create(cls, nullptr, MKDEV(251, 4), nullptr, "ktdt-num");
	KT_ASSERT(!IS_ERR(dev));
	struct device *other = device_create(other_cls, nullptr, MKDEV(251, 5), nullptr, "ktdt-num");
	KT_ASSERT(!IS_ERR(other));
	dev_t rdev;
	KT_ASSERT(view.stat("ktdt-num", &mode, &rdev));
	KT_EXPECT_EQ(rdev, MKDEV(251, 4));
	device_destroy(other_cls, MKDEV(251, 5));
	KT_ASSERT(view.stat("ktdt-num", &mode, &rdev));
	KT_EXPECT_EQ(rdev, MKDEV(251, 4));
	device_destroy(cls, MKDEV(251, 4));
	KT_EXPECT(!view.stat("ktdt-num", &mode));
	class_destroy(other_cls);
	class_destroy(cls);
}
