// Moving dentries, connecting inodes found by other means to the tree, and
// reading the tree back as path names (d_path, dentry_path, getcwd).
#include "dcache_internal.h"
#include "mount.h"

#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/fs_struct.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

inline bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

template <typename T> inline void swap_vals(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

void switch_names(struct dentry *dentry, struct dentry *target, bool exchange)
{
	if (dname_external(target)) {
		if (dname_external(dentry)) {
			swap_vals(target->d_name.name, dentry->d_name.name);
		} else {
			// dentry's inline name goes to target's inline storage;
			// target's external buffer to dentry.
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else {
		if (dname_external(dentry)) {
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		} else {
			if (!exchange) {
				// Both inline: dentry takes target's name; target
				// keeps its own.
				memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
				dentry->d_name.hash_len = target->d_name.hash_len;
				return;
			}
			for (unsigned i = 0; i < DNAME_INLINE_LEN; i++)
				swap_vals(dentry->d_iname[i], target->d_iname[i]);
		}
	}
	swap_vals(dentry->d_name.hash_len, target->d_name.hash_len);
}

void dentry_lock_for_move(struct dentry *dentry, struct dentry *target)
{
	if (IS_ROOT(dentry) || dentry->d_parent == target->d_parent) {
		spin_lock(&target->d_parent->d_lock);
	} else if (d_ancestor(dentry->d_parent, target->d_parent)) {
		spin_lock(&dentry->d_parent->d_lock);
		spin_lock(&target->d_parent->d_lock);
	} else {
		spin_lock(&target->d_parent->d_lock);
		spin_lock(&dentry->d_parent->d_lock);
	}
	if (target < dentry) {
		spin_lock(&target->d_lock);
		spin_lock(&dentry->d_lock);
	} else {
		spin_lock(&dentry->d_lock);
		spin_lock(&target->d_lock);
	}
}

void dentry_unlock_parents_for_move(struct dentry *dentry, struct dentry *target)
{
	if (target->d_parent != dentry->d_parent)
		spin_unlock(&dentry->d_parent->d_lock);
	if (target->d_parent != target)
		spin_unlock(&target->d_parent->d_lock);
}

// rename_lock is held for writing.
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
	if (!dentry->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	BUG_ON(d_ancestor(dentry, target));
	BUG_ON(d_ancestor(target, dentry));

	dentry_lock_for_move(dentry, target);

	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);

	// dentry goes to target's bucket; target leaves the table (or, on
	// exchange, takes dentry's old place).
	__d_drop(dentry);
	__d_rehash(dentry, d_hash(target->d_parent, target->d_name.hash));
	__d_drop(target);
	if (exchange)
		__d_rehash(target, d_hash(dentry->d_parent, dentry->d_name.hash));

	list_del(&dentry->d_child);
	list_del(&target->d_child);

	switch_names(dentry, target, exchange);

	if (IS_ROOT(dentry)) {
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		INIT_LIST_HEAD(&target->d_child);
	} else {
		swap_vals(dentry->d_parent, target->d_parent);
		list_add(&target->d_child, &target->d_parent->d_subdirs);
	}
	list_add(&dentry->d_child, &dentry->d_parent->d_subdirs);

	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);

	dentry_unlock_parents_for_move(dentry, target);
	// Each dentry that changed parent learns whether its new parent
	// watches its children; only an exchange gives target a new parent.
	if (exchange)
		fsnotify_d_move(target);
	fsnotify_d_move(dentry);
	spin_unlock(&target->d_lock);
	spin_unlock(&dentry->d_lock);
}

} // namespace

extern "C" void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	__d_move(dentry, target, false);
	write_sequnlock(&rename_lock);
}
EXPORT_SYMBOL(d_move);

extern "C" void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	__d_move(dentry1, dentry2, true);
	write_sequnlock(&rename_lock);
}

extern "C" struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

extern "C" int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return 1;
	int result;
	unsigned seq;
	do {
		seq = read_seqbegin(&rename_lock);
		rcu_read_lock();
		result = d_ancestor(old_dentry, new_dentry) != nullptr;
		rcu_read_unlock();
	} while (read_seqretry(&rename_lock, seq));
	return result;
}
EXPORT_SYMBOL(is_subdir);

// A disconnected root alias of a directory inode, referenced; i_lock held.
static struct dentry *find_disconnected_alias(struct inode *inode)
{
	struct dentry *alias;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		SpinLockGuard guard(alias->d_lock);
		if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
			dget_dlock(alias);
			return alias;
		}
	}
	return nullptr;
}

extern "C" struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return ERR_CAST<struct dentry>(inode);

	if (inode && S_ISDIR(inode->i_mode)) {
		struct dentry *alias;
		{
			// A directory has one connected alias: dentry becomes it
			// before i_lock goes, so that a lookup of the same
			// directory racing with this one finds it and does not
			// connect a second.
			SpinLockGuard guard(inode->i_lock);
			alias = find_disconnected_alias(inode);
			if (!alias)
				__d_instantiate(dentry, inode);
		}
		if (alias) {
			BUG_ON(!(alias->d_flags & DCACHE_DISCONNECTED));
			security_d_instantiate(alias, inode);
			d_move(alias, dentry);
			iput(inode);
			return alias;
		}
		security_d_instantiate(dentry, inode);
		d_rehash(dentry);
		return nullptr;
	}
	d_instantiate(dentry, inode);
	if (d_unhashed(dentry))
		d_rehash(dentry);
	return nullptr;
}
EXPORT_SYMBOL(d_splice_alias);

// The alias (a root) takes over dentry's name and parent; dentry becomes a
// root and is not used further. rename_lock is held for writing; returns
// with the alias's d_lock held.
static void __d_materialise_dentry(struct dentry *dentry, struct dentry *anon)
{
	struct dentry *dparent = dentry->d_parent;

	dentry_lock_for_move(anon, dentry);
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&anon->d_seq);

	switch_names(anon, dentry, false);
	anon->d_name.hash_len = dentry->d_name.hash_len;

	dentry->d_parent = dentry;
	list_del_init(&dentry->d_child);
	anon->d_parent = dparent;
	list_del(&anon->d_child);
	list_add(&anon->d_child, &dparent->d_subdirs);

	write_seqcount_end(&dentry->d_seq);
	write_seqcount_end(&anon->d_seq);

	dentry_unlock_parents_for_move(anon, dentry);
	spin_unlock(&dentry->d_lock);
	anon->d_flags &= ~DCACHE_DISCONNECTED;
}

// Moves an existing connected alias onto dentry's place, taking the
// locks a rename would hold; -EBUSY when they cannot be had.
static int __d_unalias(struct dentry *dentry, struct dentry *alias)
{
	auto move = [&] {
		if (unlikely(d_mountpoint(alias)))
			return -EBUSY;
		__d_move(alias, dentry, false);
		return 0;
	};
	if (alias->d_parent == dentry->d_parent)
		return move();
	MutexGuard rename(dentry->d_sb->s_vfs_rename_mutex, try_to_lock);
	if (!rename.owns_lock())
		return -EBUSY;
	MutexGuard parent(alias->d_parent->d_inode->i_mutex, try_to_lock);
	if (!parent.owns_lock())
		return -EBUSY;
	return move();
}

extern "C" struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode)
{
	struct dentry *actual;

	BUG_ON(!d_unhashed(dentry));

	if (!inode) {
		actual = dentry;
		d_instantiate(dentry, nullptr);
		d_rehash(actual);
		return nullptr;
	}

	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias;
		{
			SpinLockGuard guard(inode->i_lock);
			alias = nullptr;
			if (!hlist_empty(&inode->i_dentry)) {
				alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
				dget(alias);
			}
		}
		if (alias) {
			write_seqlock(&rename_lock);
			if (d_ancestor(alias, dentry)) {
				write_sequnlock(&rename_lock);
				printk_ratelimited(KERN_WARNING
						   "VFS: Lookup of '%s' in %s %s would have caused loop\n",
						   reinterpret_cast<const char *>(dentry->d_name.name),
						   inode->i_sb->s_type->name, inode->i_sb->s_id);
				dput(alias);
				return ERR_PTR<struct dentry>(-ELOOP);
			}
			if (IS_ROOT(alias)) {
				// A disconnected root leaves its superblock's list,
				// then takes dentry's name and place. The move takes
				// the alias's lock itself and returns holding it.
				{
					SpinLockGuard guard(alias->d_lock);
					__d_drop(alias);
				}
				__d_materialise_dentry(dentry, alias);
				{
					SpinLockGuard moved(alias->d_lock, adopt_lock);
					write_sequnlock(&rename_lock);
					// Hash the alias under its new name.
					_d_rehash(alias);
				}
				iput(inode);
				return alias;
			}
			int ret = __d_unalias(dentry, alias);
			write_sequnlock(&rename_lock);
			if (ret) {
				dput(alias);
				return ERR_PTR<struct dentry>(ret);
			}
			iput(inode);
			return alias;
		}
	}

	actual = d_instantiate_unique(dentry, inode);
	if (!actual)
		actual = dentry;
	d_rehash(actual);
	if (actual == dentry)
		return nullptr;
	iput(inode);
	return actual;
}
EXPORT_SYMBOL(d_materialise_unique);

extern "C" struct dentry *d_obtain_alias(struct inode *inode)
{
	static const unsigned char slash[] = "/";
	struct qstr anonstring;
	anonstring.hash_len = hashlen_create(0, 1);
	anonstring.name = slash;
	struct dentry *tmp, *res;

	if (!inode)
		return ERR_PTR<struct dentry>(-ESTALE);
	if (IS_ERR(inode))
		return ERR_CAST<struct dentry>(inode);

	// Every way out but the new alias gives back the caller's inode reference.
	res = d_find_any_alias(inode);
	if (res) {
		security_d_instantiate(res, inode);
		iput(inode);
		return res;
	}

	tmp = __d_alloc(inode->i_sb, &anonstring);
	if (!tmp) {
		iput(inode);
		return ERR_PTR<struct dentry>(-ENOMEM);
	}

	{
		SpinLockGuard inode_guard(inode->i_lock);
		// Someone made an alias meanwhile: use it.
		if (!hlist_empty(&inode->i_dentry)) {
			res = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
			dget(res);
		} else {
			unsigned add_flags = d_flags_for_inode(inode) | DCACHE_DISCONNECTED;
			SpinLockGuard guard(tmp->d_lock);
			tmp->d_inode = inode;
			tmp->d_flags |= add_flags;
			hlist_add_head(&tmp->d_u.d_alias, &inode->i_dentry);
			hlist_bl_lock(&tmp->d_sb->s_anon);
			hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
			hlist_bl_unlock(&tmp->d_sb->s_anon);
		}
	}
	if (!res) {
		// The new disconnected root keeps the caller's reference.
		security_d_instantiate(tmp, inode);
		return tmp;
	}
	security_d_instantiate(res, inode);
	dput(tmp);
	iput(inode);
	return res;
}
EXPORT_SYMBOL(d_obtain_alias);

// ---------------------------------------------------------------------------
// Path names, built from the end of a buffer towards its start

static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, static_cast<size_t>(namelen));
	return 0;
}

// A name being renamed may be shorter than its recorded length: stop at
// its NUL.
static int prepend_name(char **buffer, int *buflen, const struct qstr *name)
{
	const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
	u32 dlen = READ_ONCE(name->len);
	*buflen -= static_cast<int>(dlen) + 1;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	char *p = *buffer -= dlen + 1;
	*p++ = '/';
	while (dlen--) {
		char c = *dname++;
		if (!c)
			break;
		*p++ = c;
	}
	return 0;
}

// 0 reached root; 1 the top of a namespace's tree; 2 the top of a detached
// mount; or -ENAMETOOLONG.
static int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
	int error = 0;
	int seq, m_seq = 0;
	char *bptr;
	int blen;

	rcu_read_lock();
restart_mnt:
	read_seqbegin_or_lock(&mount_lock, &m_seq);
	seq = 0;
restart:
	bptr = *buffer;
	blen = *buflen;
	error = 0;
	{
		struct dentry *dentry = path->dentry;
		struct vfsmount *vfsmnt = path->mnt;
		struct mount *mnt = real_mount(vfsmnt);
		read_seqbegin_or_lock(&rename_lock, &seq);
		while (dentry != root->dentry || vfsmnt != root->mnt) {
			if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
				struct mount *parent = READ_ONCE(mnt->mnt_parent);
				if (mnt != parent) {
					dentry = READ_ONCE(mnt->mnt_mountpoint);
					mnt = parent;
					vfsmnt = &mnt->mnt;
					continue;
				}
				if (IS_ROOT(dentry) && (dentry->d_name.len != 1 || dentry->d_name.name[0] != '/')) {
					WARN(1, "Root dentry has weird name <%.*s>\n", static_cast<int>(dentry->d_name.len),
					     reinterpret_cast<const char *>(dentry->d_name.name));
				}
				error = is_mounted(vfsmnt) ? 1 : 2;
				break;
			}
			struct dentry *parent = dentry->d_parent;
			error = prepend_name(&bptr, &blen, &dentry->d_name);
			if (error)
				break;
			dentry = parent;
		}
	}
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	if (need_seqretry(&mount_lock, m_seq)) {
		m_seq = 1;
		goto restart_mnt;
	}
	done_seqretry(&mount_lock, m_seq);
	rcu_read_unlock();

	if (error >= 0 && bptr == *buffer) {
		if (--blen < 0)
			error = -ENAMETOOLONG;
		else
			*--bptr = '/';
	}
	*buffer = bptr;
	*buflen = blen;
	return error;
}

extern "C" char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	char *res = buf + buflen;
	prepend(&res, &buflen, "\0", 1);
	int error = prepend_path(path, root, &res, &buflen);
	if (error < 0)
		return ERR_PTR<char>(error);
	if (error > 0)
		return nullptr;
	return res;
}

extern "C" char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {nullptr, nullptr};
	char *res = buf + buflen;
	prepend(&res, &buflen, "\0", 1);
	int error = prepend_path(path, &root, &res, &buflen);
	if (error > 1)
		error = -EINVAL;
	if (error < 0)
		return ERR_PTR<char>(error);
	return res;
}

static void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
	unsigned seq;
	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
	} while (read_seqcount_retry(&fs->seq, seq));
}

static void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	unsigned seq;
	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	// Pseudo-file-system objects name themselves; a mount's root is named
	// by its place in the mount tree.
	if (dentry->d_op && dentry->d_op->d_dname && dentry != path->mnt->mnt_root)
		return dentry->d_op->d_dname(dentry, buf, buflen);

	struct path root;
	char *res = buf + buflen;
	int error;
	rcu_read_lock();
	get_fs_root_rcu(current->fs, &root);
	error = prepend(&res, &buflen, "\0", 1);
	if (!error && d_unlinked(dentry))
		error = prepend(&res, &buflen, " (deleted)", 10);
	if (!error)
		error = prepend_path(path, &root, &res, &buflen);
	rcu_read_unlock();
	if (error < 0)
		return ERR_PTR<char>(error);
	return res;
}
EXPORT_SYMBOL(d_path);

extern "C" char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char *end = buffer + buflen;
	if (prepend(&end, &buflen, " (deleted)", 11) ||
	    prepend(&end, &buflen, reinterpret_cast<const char *>(dentry->d_name.name),
		    static_cast<int>(dentry->d_name.len)) ||
	    prepend(&end, &buflen, "/", 1))
		end = ERR_PTR<char>(-ENAMETOOLONG);
	return end;
}

extern "C" char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	buffer += buflen - sz;
	return static_cast<char *>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

static char *__dentry_path(struct dentry *d, char *buf, int buflen)
{
	char *end, *retval = nullptr;
	int len, seq = 0;
	int error = 0;

	if (buflen < 2)
		return ERR_PTR<char>(-ENAMETOOLONG);

	rcu_read_lock();
restart:
	{
		struct dentry *dentry = d;
		end = buf + buflen;
		len = buflen;
		prepend(&end, &len, "\0", 1);
		retval = end - 1;
		*retval = '/';
		error = 0;
		read_seqbegin_or_lock(&rename_lock, &seq);
		while (!IS_ROOT(dentry)) {
			struct dentry *parent = dentry->d_parent;
			error = prepend_name(&end, &len, &dentry->d_name);
			if (error)
				break;
			retval = end;
			dentry = parent;
		}
	}
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	rcu_read_unlock();
	if (error)
		return ERR_PTR<char>(-ENAMETOOLONG);
	return retval;
}

extern "C" char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
	return __dentry_path(dentry, buf, buflen);
}
EXPORT_SYMBOL(dentry_path_raw);

extern "C" char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
	char *p = nullptr;
	if (d_unlinked(dentry)) {
		p = buf + buflen;
		if (prepend(&p, &buflen, "//deleted", 10) != 0)
			return ERR_PTR<char>(-ENAMETOOLONG);
		// The path's NUL falls on the first '/' of the suffix.
		buflen++;
	}
	char *retval = __dentry_path(dentry, buf, buflen);
	if (!IS_ERR(retval) && p)
		*p = '/';
	return retval;
}

extern "C" long sys_getcwd(char __user *buf, unsigned long size)
{
	struct path pwd, root;
	char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	struct FreeNamePage {
		char *page;
		~FreeNamePage() { kmem_cache_free(names_cachep, page); }
	} free_page{page};

	rcu_read_lock();
	get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

	if (d_unlinked(pwd.dentry)) {
		rcu_read_unlock();
		return -ENOENT;
	}
	char *cwd = page + PATH_MAX;
	int buflen = PATH_MAX;
	prepend(&cwd, &buflen, "\0", 1);
	const int err = prepend_path(&pwd, &root, &cwd, &buflen);
	rcu_read_unlock();
	if (err < 0)
		return err;
	// Not below the root: say so.
	if (err > 0) {
		if (const int prepend_err = prepend(&cwd, &buflen, "(unreachable)", 13))
			return prepend_err;
	}
	const unsigned long len = static_cast<unsigned long>(PATH_MAX + page - cwd);
	if (len > size)
		return -ERANGE;
	if (copy_to_user(buf, cwd, len))
		return -EFAULT;
	return static_cast<long>(len);
}

// The entry %pD prints for an open file (the entry's name and parent for
// %pd come with the name cache).
extern "C" const struct dentry *file_dentry(const struct file *file)
{
	return file->f_path.dentry;
}
