// File handles on the root file system lent export operations for the
// test (ramfs has none of its own): the generic encoding and its overflow
// answer, a round trip from a path to a handle and back to an open file,
// directories, the generic name search, handles of removed files, and
// the calls' refusals.
#include <uapi/varno/fcntl.h>
#include <uapi/varno/inotify.h>
#include <varno/fsnotify_backend.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

namespace {

struct handle_buf {
	u32 handle_bytes;
	int handle_type;
	unsigned char f_handle[128];
};

// The inodes the test can find again by number: ramfs keeps no index.
struct inode *known[4];

struct dentry *kt_fh_to_dentry(struct super_block *, struct fid *fid, int fh_len, int fh_type)
{
	if (fh_len < 2 || (fh_type != FILEID_INO32_GEN && fh_type != FILEID_INO32_GEN_PARENT))
		return nullptr;
	for (struct inode *inode : known) {
		if (inode && static_cast<u32>(inode->i_ino) == fid->i32.ino && inode->i_generation == fid->i32.gen &&
		    inode->i_nlink) {
			struct inode *held = igrab(inode);
			return held ? d_obtain_alias(held) : static_cast<struct dentry *>(ERR_PTR(-ESTALE));
		}
	}
	return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
}

const struct export_operations kt_export_ops = {nullptr, kt_fh_to_dentry, nullptr, nullptr, nullptr, nullptr};

// The root file system's own operations (if any) give way to ops for the
// guard's life and come back after it.
struct lent_export_ops {
	struct super_block *sb;
	const struct export_operations *own;
	lent_export_ops(struct super_block *s, const struct export_operations *ops) : sb(s), own(s->s_export_op)
	{
		sb->s_export_op = ops;
	}
	~lent_export_ops()
	{
		sb->s_export_op = own;
		for (struct inode *&inode : known)
			inode = nullptr;
	}
};

struct inode *inode_of(const char *name)
{
	struct path path;
	KernelAddrLimitGuard ds;
	if (user_path_at(AT_FDCWD, name, 0, &path))
		return nullptr;
	struct inode *inode = path.dentry->d_inode;
	path_put(&path);
	return inode;
}

bool write_file(const char *path, const char *text)
{
	KernelAddrLimitGuard ds;
	long fd = sys_open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
	if (fd < 0)
		return false;
	long n = sys_write(static_cast<unsigned int>(fd), text, strlen(text));
	sys_close(static_cast<unsigned int>(fd));
	return n == static_cast<long>(strlen(text));
}

} // namespace

KTEST(fhandle, round_trip_overflow_and_removed_files)
{
	{
		KernelAddrLimitGuard ds;
		long r = sys_mkdir("/kt_fh", 0755);
		KT_ASSERT(r == 0 || r == -EEXIST);
	}
	KT_ASSERT(write_file("/kt_fh/file", "handle me"));
	KT_ASSERT(write_file("/kt_fh/gone", "soon removed"));
	KernelAddrLimitGuard ds;

	// Without export operations the file system cannot hand out handles.
	handle_buf h = {};
	int mnt_id = -1;
	h.handle_bytes = 128;
	{
		lent_export_ops none(current->fs->root.mnt->mnt_sb, nullptr);
		KT_EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/file", reinterpret_cast<struct file_handle *>(&h), &mnt_id, 0), static_cast<long>(-EOPNOTSUPP));
		KT_EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/file", reinterpret_cast<struct file_handle *>(&h), &mnt_id, 1), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&h), O_RDONLY), static_cast<long>(-ESTALE));
	}

	lent_export_ops lent(current->fs->root.mnt->mnt_sb, &kt_export_ops);
	known[0] = inode_of("/kt_fh/file");
	known[1] = inode_of("/kt_fh");
	known[2] = inode_of("/kt_fh/gone");
	KT_ASSERT(known[0] && known[1] && known[2]);

	{
		// Without the capability nothing of the handle is read: an
		// unmapped handle still gives -EPERM.
		struct cred *c = prepare_creds();
		KT_ASSERT(c);
		cap_lower(c->cap_effective, CAP_DAC_READ_SEARCH);
		const struct cred *old = override_creds(c);
		long r = sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(8), O_RDONLY);
		revert_creds(old);
		put_cred(c);
		KT_EXPECT_EQ(r, static_cast<long>(-EPERM));
	}

	// No room: the header says what is needed.
	h.handle_bytes = 0;
	KT_EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/file", reinterpret_cast<struct file_handle *>(&h), &mnt_id, 0), static_cast<long>(-EOVERFLOW));
	KT_EXPECT_EQ(h.handle_bytes, 8u);
	KT_EXPECT_EQ(h.handle_type, FILEID_INVALID);
	h.handle_bytes = 129;
	KT_EXPECT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/file", reinterpret_cast<struct file_handle *>(&h), &mnt_id, 0), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&h), O_RDONLY), static_cast<long>(-EINVAL));
	h.handle_bytes = 0;
	KT_EXPECT_EQ(sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&h), O_RDONLY), static_cast<long>(-EINVAL));

	// A path to a handle and back to the same file.
	h.handle_bytes = 128;
	KT_ASSERT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/file", reinterpret_cast<struct file_handle *>(&h), &mnt_id, 0), 0L);
	KT_EXPECT_EQ(h.handle_bytes, 8u);
	KT_EXPECT_EQ(h.handle_type, FILEID_INO32_GEN);
	KT_EXPECT(mnt_id >= 0);
	long fd = sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&h), O_RDONLY);
	KT_ASSERT(fd >= 0);
	char buf[16] = {};
	KT_EXPECT_EQ(sys_read(static_cast<unsigned int>(fd), buf, sizeof(buf) - 1), 9L);
	KT_EXPECT_STREQ(buf, "handle me");
	sys_close(static_cast<unsigned int>(fd));

	// An open through a handle is heard by a watch on the file, as any
	// other open is.
	{
		long ifd = sys_inotify_init1(INW_NONBLOCK);
		KT_ASSERT(ifd >= 0);
		KT_EXPECT(sys_inotify_add_watch(static_cast<int>(ifd), "/kt_fh/file", FSN_OPEN) >= 0);
		fd = sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&h), O_RDONLY);
		KT_EXPECT(fd >= 0);
		if (fd >= 0)
			sys_close(static_cast<unsigned int>(fd));
		// The event is queued by the open itself, before it returns.
		struct inotify_event ev = {};
		char evbuf[64] = {};
		long len = sys_read(static_cast<unsigned int>(ifd), evbuf, sizeof(evbuf));
		KT_EXPECT(len >= static_cast<long>(sizeof(ev)));
		if (len >= static_cast<long>(sizeof(ev)))
			memcpy(&ev, evbuf, sizeof(ev));
		KT_EXPECT(ev.mask & FSN_OPEN);
		sys_close(static_cast<unsigned int>(ifd));
	}
	KT_EXPECT_EQ(sys_open_by_handle_at(12345, reinterpret_cast<struct file_handle *>(&h), O_RDONLY), static_cast<long>(-EBADF));

	// A directory opens as itself; the generic search finds a child's name.
	handle_buf d = {};
	d.handle_bytes = 128;
	KT_ASSERT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh", reinterpret_cast<struct file_handle *>(&d), &mnt_id, 0), 0L);
	fd = sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&d), O_RDONLY | O_DIRECTORY);
	KT_EXPECT(fd >= 0);
	if (fd >= 0)
		sys_close(static_cast<unsigned int>(fd));
	{
		struct path dir, child;
		KT_ASSERT_EQ(user_path_at(AT_FDCWD, "/kt_fh", 0, &dir), 0);
		KT_ASSERT_EQ(user_path_at(AT_FDCWD, "/kt_fh/file", 0, &child), 0);
		char name[256] = {};
		KT_EXPECT_EQ(exportfs_get_name(dir.mnt, dir.dentry, name, child.dentry), 0);
		KT_EXPECT_STREQ(name, "file");
		KT_EXPECT_EQ(exportfs_get_name(dir.mnt, child.dentry, name, dir.dentry), -ENOTDIR);
		path_put(&child);
		path_put(&dir);
	}

	// A handle of a removed file no longer opens.
	handle_buf g = {};
	g.handle_bytes = 128;
	KT_ASSERT_EQ(sys_name_to_handle_at(AT_FDCWD, "/kt_fh/gone", reinterpret_cast<struct file_handle *>(&g), &mnt_id, 0), 0L);
	known[2] = nullptr;
	KT_ASSERT_EQ(sys_unlink("/kt_fh/gone"), 0L);
	KT_EXPECT_EQ(sys_open_by_handle_at(AT_FDCWD, reinterpret_cast<struct file_handle *>(&g), O_RDONLY), static_cast<long>(-ESTALE));
}
