// TOMOYO names of files: the encoded absolute name of an object as the
// policy writes it, from a mounted path, a pseudo file's own naming, a
// socket's family, type and protocol, or the path within a file system
// that was reached without a mount.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/net.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>

#include "common.h"

namespace {

// The first buffer tried; doubled while a name does not fit.
constexpr unsigned int FIRST_BUFFER = 4096;
// Buffers shorter than this never hold a path.
constexpr int MIN_PATH_BUFFER = 256;

bool is_directory(const struct dentry *dentry)
{
	return dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode);
}

// Appends "/" for a directory other than the root; pos starts a name that
// ends at buffer[buflen - 1]: the name is moved one byte to the front.
char *append_dir_slash(char *pos, char *buffer, bool directory)
{
	if (IS_ERR(pos) || !directory || (pos[0] == '/' && pos[1] == '\0'))
		return pos;
	if (pos == buffer)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	const size_t len = strlen(pos);
	memmove(pos - 1, pos, len);
	pos[len - 1] = '/';
	return pos - 1;
}

// Writes text in front of the name at pos.
char *prepend(char *pos, char *buffer, const char *text)
{
	const size_t len = strlen(text);
	if (static_cast<size_t>(pos - buffer) < len)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	pos -= len;
	memcpy(pos, text, len);
	return pos;
}

char *socket_name(const struct path *path, char *buffer, int buflen)
{
	struct inode *inode = path->dentry->d_inode;
	struct socket *sock = inode ? SOCKET_I(inode) : nullptr;
	struct sock *sk = sock ? sock->sk : nullptr;
	if (sk)
		snprintf(buffer, buflen, "socket:[family=%u:type=%u:protocol=%u]", unsigned(sk->sk_family),
			 unsigned(sk->sk_type), unsigned(sk->sk_protocol));
	else
		snprintf(buffer, buflen, "socket:[unknown]");
	return buffer;
}

// Whether the file system renames: its directories can (a regular
// file's own operations never do).
bool supports_rename(const struct super_block *sb)
{
	const struct inode *inode = sb && sb->s_root ? sb->s_root->d_inode : nullptr;
	return inode && inode->i_op && (inode->i_op->rename || inode->i_op->rename2);
}

// The name of the object within its own file system, with the prefix that
// says which file system it is.
char *tomoyo_get_local_path(struct dentry *dentry, char *buffer, int buflen)
{
	if (buflen < MIN_PATH_BUFFER)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	char *pos = dentry_path_raw(dentry, buffer, buflen - 1);
	if (IS_ERR(pos))
		return pos;
	pos = append_dir_slash(pos, buffer, is_directory(dentry));
	if (IS_ERR(pos))
		return pos;
	struct super_block *sb = dentry->d_sb;
	if (sb->s_magic == PROC_SUPER_MAGIC && *pos == '/') {
		// The caller's own process directory reads as "/self/".
		auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);
		const pid_t pid = task_tgid_nr_ns(current, ns);
		char *end = nullptr;
		const unsigned long n = simple_strtoul(pos + 1, &end, 10);
		if (end != pos + 1 && *end == '/' && pid > 0 && n == static_cast<unsigned long>(pid)) {
			// "/N" is replaced by "/self" in front of the rest; the
			// buffer before the name is free.
			end = prepend(end, buffer, "/self");
			if (IS_ERR(end))
				return end;
			pos = end;
		}
		return prepend(pos, buffer, "proc:");
	}
	if (MAJOR(sb->s_dev) && supports_rename(sb)) {
		char prefix[32];
		snprintf(prefix, sizeof(prefix), "dev(%u,%u):", MAJOR(sb->s_dev), MINOR(sb->s_dev));
		return prepend(pos, buffer, prefix);
	}
	char prefix[64];
	snprintf(prefix, sizeof(prefix), "%s:", sb->s_type->name);
	return prepend(pos, buffer, prefix);
}

// The name into a buffer of buflen bytes, or an error: -ENAMETOOLONG asks
// for a larger buffer.
char *name_into(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	buf[buflen - 1] = '\0';
	if (dentry->d_sb && dentry->d_sb->s_magic == SOCKFS_MAGIC)
		return socket_name(path, buf, buflen - 1);
	if (dentry->d_op && dentry->d_op->d_dname)
		return dentry->d_op->d_dname(dentry, buf, buflen - 1);
	if (path->mnt && supports_rename(dentry->d_sb)) {
		if (buflen < MIN_PATH_BUFFER)
			return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
		char *pos = d_absolute_path(path, buf, buflen - 1);
		if (!IS_ERR(pos))
			return append_dir_slash(pos, buf, is_directory(dentry));
		if (PTR_ERR(pos) != -EINVAL)
			return pos;
		// Not reachable from the root: named within its file system.
	}
	return tomoyo_get_local_path(dentry, buf, buflen);
}

} // namespace

extern "C" char *tomoyo_realpath_from_path(const struct path *path)
{
	if (!path->dentry)
		return nullptr;
	for (unsigned int buflen = FIRST_BUFFER;; buflen <<= 1) {
		char *buf = static_cast<char *>(kmalloc(buflen, GFP_NOFS));
		if (!buf)
			break;
		char *pos = name_into(path, buf, static_cast<int>(buflen));
		if (!IS_ERR(pos)) {
			char *name = tomoyo_encode(pos);
			kfree(buf);
			if (name)
				return name;
			break;
		}
		kfree(buf);
		if (PTR_ERR(pos) != -ENAMETOOLONG || buflen >= (1U << 20))
			return nullptr;
	}
	tomoyo_warn_oom(__func__);
	return nullptr;
}

extern "C" char *tomoyo_realpath_nofollow(const char *pathname)
{
	struct path path;
	if (!pathname || kern_path(pathname, 0, &path))
		return nullptr;
	char *buf = tomoyo_realpath_from_path(&path);
	path_put(&path);
	return buf;
}

extern "C" bool tomoyo_get_realpath(struct tomoyo_path_info *buf, const struct path *path)
{
	buf->name = tomoyo_realpath_from_path(path);
	if (!buf->name)
		return false;
	tomoyo_fill_path_info(buf);
	return true;
}

extern "C" void tomoyo_add_slash(struct tomoyo_path_info *buf)
{
	if (buf->is_dir)
		return;
	// The encoder leaves room for at least ten more bytes.
	strcat(const_cast<char *>(buf->name), "/");
	tomoyo_fill_path_info(buf);
}
