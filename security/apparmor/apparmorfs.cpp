// The AppArmor policy file system: the "apparmor" tree under securityfs.
//
// The fixed part (policy write files, the profile listing, the feature
// files) is a static table created at file-system start-up. Below
// "policy" every namespace and profile has a directory of its own, made
// and removed under the owning namespace's lock by the policy loader; the
// files of a profile hold a counted reference to its replacement record,
// so that they always show the newest version of the profile.
//
// Lock order: a namespace's lock before its sub-namespaces' locks.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/stat.h>

#include "apparmor.h"
#include "apparmorfs.h"
#include "apparmorfs_rules.h"
#include "audit.h"
#include "context.h"
#include "crypto.h"
#include "lib.h"
#include "match.h"
#include "policy.h"
#include "policy_unpack.h"

namespace {

// ------------------------------------------------------ policy writes

// Frees a policy buffer on every way out.
struct PolicyBuffer {
	char *data;
	explicit PolicyBuffer(char *d) : data(d) {}
	PolicyBuffer(const PolicyBuffer &) = delete;
	PolicyBuffer &operator=(const PolicyBuffer &) = delete;
	~PolicyBuffer() { aa_kvfree(data); }
};

// A policy set arrives in one write at offset 0, from a task that may
// manage policy. The buffer gets alloc_size bytes (at least size), or an
// error pointer.
char *policy_write_buffer(int op, const char __user *userbuf, size_t alloc_size, size_t copy_size, loff_t *pos)
{
	if (*pos != 0)
		return static_cast<char *>(ERR_PTR(-ESPIPE));
	if (!aa_may_manage_policy(op))
		return static_cast<char *>(ERR_PTR(-EACCES));
	auto *data = static_cast<char *>(__aa_kvmalloc(alloc_size, GFP_KERNEL));
	if (!data)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	if (copy_from_user(data, userbuf, copy_size)) {
		aa_kvfree(data);
		return static_cast<char *>(ERR_PTR(-EFAULT));
	}
	return data;
}

ssize_t policy_update(int op, const char __user *buf, size_t size, loff_t *pos, bool noreplace)
{
	// One spare byte: a zero-length write still has a buffer.
	char *data = policy_write_buffer(op, buf, size + 1, size, pos);
	if (IS_ERR(data))
		return PTR_ERR(data);
	PolicyBuffer hold(data);
	return aa_replace_profiles(data, size, noreplace);
}

ssize_t profile_load(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(OP_PROF_LOAD, buf, size, pos, true);
}

ssize_t profile_replace(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
	return policy_update(OP_PROF_REPL, buf, size, pos, false);
}

ssize_t profile_remove(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
	// The name is given a terminating NUL.
	char *data = policy_write_buffer(OP_PROF_RM, buf, size + 1, size, pos);
	if (IS_ERR(data))
		return PTR_ERR(data);
	PolicyBuffer hold(data);
	data[size] = '\0';
	return aa_remove_profiles(data, size);
}

constinit const struct file_operations aa_fs_profile_load = {.llseek = default_llseek, .write = profile_load};
constinit const struct file_operations aa_fs_profile_replace = {.llseek = default_llseek,
								.write = profile_replace};
constinit const struct file_operations aa_fs_profile_remove = {.llseek = default_llseek,
							       .write = profile_remove};

// ------------------------------------------------------- profile files

// The newest profile behind a file's replacement record, counted, or null.
struct NewestProfile {
	struct aa_profile *profile;
	explicit NewestProfile(struct aa_replacedby *r) : profile(r ? aa_get_replacedby_profile(r) : nullptr) {}
	NewestProfile(const NewestProfile &) = delete;
	NewestProfile &operator=(const NewestProfile &) = delete;
	~NewestProfile() { aa_put_profile(profile); }
};

// An open profile file holds its own reference to the replacement record.
int aa_fs_seq_profile_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	struct aa_replacedby *r = aa_get_replacedby(static_cast<struct aa_replacedby *>(inode->i_private));
	int error = single_open(file, show, r);
	if (error)
		aa_put_replacedby(r);
	return error;
}

int aa_fs_seq_profile_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	if (seq)
		aa_put_replacedby(static_cast<struct aa_replacedby *>(seq->private_));
	return single_release(inode, file);
}

int aa_fs_seq_profname_show(struct seq_file *seq, void *)
{
	NewestProfile p(static_cast<struct aa_replacedby *>(seq->private_));
	if (p.profile)
		seq_printf(seq, "%s\n", p.profile->base.name);
	return 0;
}

int aa_fs_seq_profmode_show(struct seq_file *seq, void *)
{
	NewestProfile p(static_cast<struct aa_replacedby *>(seq->private_));
	if (p.profile)
		seq_printf(seq, "%s\n", aa_profile_mode_names[p.profile->mode]);
	return 0;
}

int aa_fs_seq_profattach_show(struct seq_file *seq, void *)
{
	NewestProfile p(static_cast<struct aa_replacedby *>(seq->private_));
	if (!p.profile)
		return 0;
	if (p.profile->attach)
		seq_printf(seq, "%s\n", p.profile->attach);
	else if (p.profile->xmatch)
		seq_puts(seq, "<unknown>\n");
	else
		seq_printf(seq, "%s\n", p.profile->base.name);
	return 0;
}

int aa_fs_seq_hash_show(struct seq_file *seq, void *)
{
	NewestProfile p(static_cast<struct aa_replacedby *>(seq->private_));
	if (!p.profile || !p.profile->hash)
		return 0;
	const unsigned int size = aa_hash_size();
	for (unsigned int i = 0; i < size; i++)
		seq_printf(seq, "%.2x", p.profile->hash[i]);
	seq_puts(seq, "\n");
	return 0;
}

template <int (*Show)(struct seq_file *, void *)>
int profile_file_open(struct inode *inode, struct file *file)
{
	return aa_fs_seq_profile_open(inode, file, Show);
}

template <int (*Show)(struct seq_file *, void *)>
constexpr struct file_operations profile_file_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = profile_file_open<Show>,
	.release = aa_fs_seq_profile_release,
};

// -------------------------------------------------- the profile listing

// The next namespace after ns in a depth-first walk below root: a child
// first, else a sibling of ns or of an ancestor. Entering a namespace
// takes its lock and leaving one drops it, so that the walk holds the
// locks from root down to the namespace it is in.
struct aa_namespace *__next_namespace(struct aa_namespace *root, struct aa_namespace *ns)
{
	if (!list_empty(&ns->sub_ns)) {
		struct aa_namespace *next = list_first_entry(&ns->sub_ns, struct aa_namespace, base.list);
		// Handed over: held until the walk climbs out or p_stop drops it.
		mutex_lock(&next->lock);
		return next;
	}
	struct aa_namespace *parent = ns->parent;
	while (ns != root) {
		mutex_unlock(&ns->lock);
		struct aa_namespace *next = list_next_entry(ns, base.list);
		if (&next->base.list != &parent->sub_ns) {
			// Handed over as above.
			mutex_lock(&next->lock);
			return next;
		}
		ns = parent;
		parent = parent->parent;
	}
	return nullptr;
}

// The first profile of ns or of a namespace after it in the walk.
struct aa_profile *__first_profile(struct aa_namespace *root, struct aa_namespace *ns)
{
	for (; ns; ns = __next_namespace(root, ns)) {
		if (!list_empty(&ns->base.profiles))
			return list_first_entry(&ns->base.profiles, struct aa_profile, base.list);
	}
	return nullptr;
}

// The next profile of p's namespace: a child, else a sibling of p or of
// an ancestor. The namespace's lock is held.
struct aa_profile *__next_profile(struct aa_profile *p)
{
	struct aa_namespace *ns = p->ns;
	if (!list_empty(&p->base.profiles))
		return list_first_entry(&p->base.profiles, struct aa_profile, base.list);
	for (struct aa_profile *parent = p->parent; parent; parent = parent->parent) {
		struct aa_profile *next = list_next_entry(p, base.list);
		if (&next->base.list != &parent->base.profiles)
			return next;
		p = parent;
	}
	struct aa_profile *next = list_next_entry(p, base.list);
	if (&next->base.list != &ns->base.profiles)
		return next;
	return nullptr;
}

struct aa_profile *next_profile(struct aa_namespace *root, struct aa_profile *profile)
{
	if (struct aa_profile *next = __next_profile(profile))
		return next;
	return __first_profile(root, __next_namespace(root, profile->ns));
}

// The listing holds the reader's namespace (counted, locked) from start
// to stop, and the locks of the namespaces the walk is inside.
void *p_start(struct seq_file *f, loff_t *pos)
{
	struct aa_namespace *root = aa_get_namespace(aa_current_profile()->ns);
	f->private_ = root;
	// Handed over to p_stop, across the seq-file calls between them.
	mutex_lock(&root->lock);
	struct aa_profile *profile = __first_profile(root, root);
	for (loff_t l = *pos; profile && l > 0; l--)
		profile = next_profile(root, profile);
	return profile;
}

void *p_next(struct seq_file *f, void *p, loff_t *pos)
{
	auto *root = static_cast<struct aa_namespace *>(f->private_);
	(*pos)++;
	return next_profile(root, static_cast<struct aa_profile *>(p));
}

void p_stop(struct seq_file *f, void *p)
{
	auto *root = static_cast<struct aa_namespace *>(f->private_);
	if (auto *profile = static_cast<struct aa_profile *>(p)) {
		for (struct aa_namespace *ns = profile->ns; ns && ns != root; ns = ns->parent)
			mutex_unlock(&ns->lock);
	}
	mutex_unlock(&root->lock);
	aa_put_namespace(root);
}

int seq_show_profile(struct seq_file *f, void *p)
{
	auto *profile = static_cast<struct aa_profile *>(p);
	auto *root = static_cast<struct aa_namespace *>(f->private_);
	if (profile->ns != root)
		seq_printf(f, ":%s://", aa_ns_name(root, profile->ns));
	seq_printf(f, "%s (%s)\n", profile->base.hname, aa_profile_mode_names[profile->mode]);
	return 0;
}

constinit const struct seq_operations aa_fs_profiles_op = {
	.start = p_start,
	.stop = p_stop,
	.next = p_next,
	.show = seq_show_profile,
};

int profiles_open(struct inode *, struct file *file)
{
	return seq_open(file, &aa_fs_profiles_op);
}

int profiles_release(struct inode *inode, struct file *file)
{
	return seq_release(inode, file);
}

constinit const struct file_operations aa_fs_profiles_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = profiles_open,
	.release = profiles_release,
};

// ------------------------------------------------------ feature files

int aa_fs_seq_show(struct seq_file *seq, void *)
{
	const auto *fs_file = static_cast<const struct aa_fs_entry *>(seq->private_);
	if (!fs_file)
		return 0;
	switch (fs_file->v_type) {
	case AA_FS_TYPE_BOOLEAN:
		seq_printf(seq, "%s\n", fs_file->v.boolean ? "yes" : "no");
		break;
	case AA_FS_TYPE_STRING:
		seq_printf(seq, "%s\n", fs_file->v.string);
		break;
	case AA_FS_TYPE_U64:
		seq_printf(seq, "%#08lx\n", fs_file->v.u64);
		break;
	default:
		break;
	}
	return 0;
}

int aa_fs_seq_open(struct inode *inode, struct file *file)
{
	return single_open(file, aa_fs_seq_show, inode->i_private);
}

constinit const struct file_operations aa_fs_seq_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = aa_fs_seq_open,
	.release = single_release,
};

// An entry of the fixed tree; the value is set by the caller.
constexpr struct aa_fs_entry fs_entry(const char *name, umode_t mode, enum aa_fs_type type,
				      const struct file_operations *fops)
{
	struct aa_fs_entry e{};
	e.name = name;
	e.mode = mode;
	e.v_type = type;
	e.file_ops = fops;
	return e;
}
constexpr struct aa_fs_entry fs_file(const char *name, bool value)
{
	struct aa_fs_entry e = fs_entry(name, 0444, AA_FS_TYPE_BOOLEAN, &aa_fs_seq_file_ops);
	e.v.boolean = value;
	return e;
}
constexpr struct aa_fs_entry fs_file(const char *name, const char *value)
{
	struct aa_fs_entry e = fs_entry(name, 0444, AA_FS_TYPE_STRING, &aa_fs_seq_file_ops);
	e.v.string = value;
	return e;
}
constexpr struct aa_fs_entry fs_file_u64(const char *name, unsigned long value)
{
	struct aa_fs_entry e = fs_entry(name, 0444, AA_FS_TYPE_U64, &aa_fs_seq_file_ops);
	e.v.u64 = value;
	return e;
}
constexpr struct aa_fs_entry fs_file_fops(const char *name, umode_t mode, const struct file_operations *fops)
{
	return fs_entry(name, mode, AA_FS_TYPE_FOPS, fops);
}
constexpr struct aa_fs_entry fs_dir(const char *name, struct aa_fs_entry *files)
{
	struct aa_fs_entry e = fs_entry(name, S_IFDIR | 0755, AA_FS_TYPE_DIR, nullptr);
	e.v.files = files;
	return e;
}

constinit struct aa_fs_entry aa_fs_entry_policy[] = {fs_file("set_load", true), {}};
constinit struct aa_fs_entry aa_fs_entry_domain[] = {
	fs_file("change_hat", true), fs_file("change_hatv", true), fs_file("change_onexec", true),
	fs_file("change_profile", true), {}};
constinit struct aa_fs_entry aa_fs_entry_file[] = {
	fs_file("mask", "create read write exec append mmap_exec link lock"), {}};
constinit struct aa_fs_entry aa_fs_entry_rlimit[] = {
	fs_file("mask", "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice "
			"rtprio rttime"),
	{}};
constinit struct aa_fs_entry aa_fs_entry_caps[] = {
	fs_file("mask", "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap "
			"varno_immutable net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner "
			"sys_module sys_rawio sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice "
			"sys_resource sys_time sys_tty_config mknod lease audit_write audit_control setfcap "
			"mac_override mac_admin syslog wake_alarm block_suspend audit_read"),
	{}};
constinit struct aa_fs_entry aa_fs_entry_features[] = {
	fs_dir("policy", aa_fs_entry_policy), fs_dir("domain", aa_fs_entry_domain),
	fs_dir("file", aa_fs_entry_file),     fs_file_u64("capability", 0xffffff),
	fs_dir("rlimit", aa_fs_entry_rlimit), fs_dir("caps", aa_fs_entry_caps),
	{}};
constinit struct aa_fs_entry aa_fs_entry_apparmor[] = {
	fs_file_fops(".load", 0640, &aa_fs_profile_load),
	fs_file_fops(".replace", 0640, &aa_fs_profile_replace),
	fs_file_fops(".remove", 0640, &aa_fs_profile_remove),
	fs_file_fops("profiles", 0640, &aa_fs_profiles_fops),
	fs_dir("features", aa_fs_entry_features),
	{}};
constinit struct aa_fs_entry aa_fs_root = fs_dir("apparmor", aa_fs_entry_apparmor);

void aafs_remove_file(struct aa_fs_entry *fs_file)
{
	if (!fs_file->dentry)
		return;
	securityfs_remove(fs_file->dentry);
	fs_file->dentry = nullptr;
}

void aafs_remove_dir(struct aa_fs_entry *dir)
{
	for (struct aa_fs_entry *fs_file = dir->v.files; fs_file && fs_file->name; ++fs_file) {
		if (fs_file->v_type == AA_FS_TYPE_DIR)
			aafs_remove_dir(fs_file);
		else
			aafs_remove_file(fs_file);
	}
	aafs_remove_file(dir);
}

int aafs_create_file(struct aa_fs_entry *fs_file, struct dentry *parent)
{
	struct dentry *dentry =
		securityfs_create_file(fs_file->name, S_IFREG | fs_file->mode, parent, fs_file, fs_file->file_ops);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	fs_file->dentry = dentry;
	return 0;
}

// A directory entry and everything below it; a failure removes what was
// made.
int aafs_create_dir(struct aa_fs_entry *dir, struct dentry *parent)
{
	struct dentry *dentry = securityfs_create_dir(dir->name, parent);
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	dir->dentry = dentry;
	for (struct aa_fs_entry *fs_file = dir->v.files; fs_file && fs_file->name; ++fs_file) {
		const int error = fs_file->v_type == AA_FS_TYPE_DIR ? aafs_create_dir(fs_file, dir->dentry)
								     : aafs_create_file(fs_file, dir->dentry);
		if (error) {
			aafs_remove_dir(dir);
			return error;
		}
	}
	return 0;
}

// ----------------------------------------- namespace and profile trees

// A profile file: the replacement record is referenced while it exists.
struct dentry *create_profile_file(struct dentry *dir, const char *name, struct aa_profile *profile,
				   const struct file_operations *fops)
{
	struct aa_replacedby *r = aa_get_replacedby(profile->replacedby);
	struct dentry *dentry = securityfs_create_file(name, S_IFREG | 0444, dir, r, fops);
	if (IS_ERR(dentry))
		aa_put_replacedby(r);
	return dentry;
}

// Makes the directory name once: the mangled name and ".<uniq_id>".
int profile_dirname(struct aa_profile *profile)
{
	if (profile->dirname)
		return 0;
	const char *name = profile->base.name;
	const size_t len = apparmorfs_rules::mangle_name(name, nullptr);
	char id[24];
	const int id_len = snprintf(id, sizeof(id), ".%ld", profile->ns->uniq_id++);
	auto *dirname = static_cast<char *>(kmalloc(len + static_cast<size_t>(id_len) + 1, GFP_KERNEL));
	if (!dirname)
		return -ENOMEM;
	apparmorfs_rules::mangle_name(name, dirname);
	memcpy(dirname + len, id, static_cast<size_t>(id_len) + 1);
	profile->dirname = dirname;
	return 0;
}

// Stores a new entry in its slot, or hands back securityfs's error.
int set_dent(struct dentry **slot, struct dentry *dentry)
{
	if (IS_ERR(dentry))
		return static_cast<int>(PTR_ERR(dentry));
	*slot = dentry;
	return 0;
}

int profile_mkdir_locked(struct aa_profile *profile, struct dentry *parent)
{
	if (!parent) {
		// A child goes into its parent's "profiles" directory, made when
		// the first child arrives.
		struct aa_profile *p = profile->parent;
		if (!p)
			return -EINVAL;
		if (!p->dents[AAFS_PROF_PROFS]) {
			if (int error = set_dent(&p->dents[AAFS_PROF_PROFS],
						 securityfs_create_dir("profiles", p->dents[AAFS_PROF_DIR])))
				return error;
		}
		parent = p->dents[AAFS_PROF_PROFS];
	}
	if (int error = profile_dirname(profile))
		return error;
	if (int error = set_dent(&profile->dents[AAFS_PROF_DIR], securityfs_create_dir(profile->dirname, parent)))
		return error;
	struct dentry *dir = profile->dents[AAFS_PROF_DIR];
	if (int error = set_dent(&profile->dents[AAFS_PROF_NAME],
				 create_profile_file(dir, "name", profile, &profile_file_fops<aa_fs_seq_profname_show>)))
		return error;
	if (int error = set_dent(&profile->dents[AAFS_PROF_MODE],
				 create_profile_file(dir, "mode", profile, &profile_file_fops<aa_fs_seq_profmode_show>)))
		return error;
	if (int error = set_dent(&profile->dents[AAFS_PROF_ATTACH],
				 create_profile_file(dir, "attach", profile, &profile_file_fops<aa_fs_seq_profattach_show>)))
		return error;
	if (profile->hash) {
		if (int error = set_dent(&profile->dents[AAFS_PROF_HASH],
					 create_profile_file(dir, "sha1", profile, &profile_file_fops<aa_fs_seq_hash_show>)))
			return error;
	}
	struct aa_profile *child;
	list_for_each_entry(child, &profile->base.profiles, base.list)
	{
		if (!profile->dents[AAFS_PROF_PROFS]) {
			if (int error = set_dent(&profile->dents[AAFS_PROF_PROFS], securityfs_create_dir("profiles", dir)))
				return error;
		}
		if (int error = __aa_fs_profile_mkdir(child, profile->dents[AAFS_PROF_PROFS]))
			return error;
	}
	return 0;
}

int namespace_mkdir_locked(struct aa_namespace *ns, struct dentry *parent, const char *name)
{
	if (!name)
		name = ns->base.name;
	if (int error = set_dent(&ns->dents[AAFS_NS_DIR], securityfs_create_dir(name, parent)))
		return error;
	struct dentry *dir = ns->dents[AAFS_NS_DIR];
	if (int error = set_dent(&ns->dents[AAFS_NS_PROFS], securityfs_create_dir("profiles", dir)))
		return error;
	if (int error = set_dent(&ns->dents[AAFS_NS_NS], securityfs_create_dir("namespaces", dir)))
		return error;
	struct aa_profile *child;
	list_for_each_entry(child, &ns->base.profiles, base.list)
	{
		if (int error = __aa_fs_profile_mkdir(child, ns->dents[AAFS_NS_PROFS]))
			return error;
	}
	struct aa_namespace *sub;
	list_for_each_entry(sub, &ns->sub_ns, base.list)
	{
		MutexGuard guard(sub->lock);
		if (int error = __aa_fs_namespace_mkdir(sub, ns->dents[AAFS_NS_NS], nullptr))
			return error;
	}
	return 0;
}

} // namespace

extern "C" {

void __aa_fs_profile_rmdir(struct aa_profile *profile)
{
	if (!profile)
		return;
	struct aa_profile *child;
	list_for_each_entry(child, &profile->base.profiles, base.list)
		__aa_fs_profile_rmdir(child);
	for (int i = AAFS_PROF_SIZEOF - 1; i >= 0; --i) {
		struct dentry *dentry = profile->dents[i];
		if (!dentry)
			continue;
		// Directories carry no record; files one reference each.
		auto *r = static_cast<struct aa_replacedby *>(dentry->d_inode ? dentry->d_inode->i_private : nullptr);
		securityfs_remove(dentry);
		if (i != AAFS_PROF_DIR && i != AAFS_PROF_PROFS)
			aa_put_replacedby(r);
		profile->dents[i] = nullptr;
	}
}

int __aa_fs_profile_mkdir(struct aa_profile *profile, struct dentry *parent)
{
	const int error = profile_mkdir_locked(profile, parent);
	if (error)
		__aa_fs_profile_rmdir(profile);
	return error;
}

void __aa_fs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_)
{
	if (!new_->dents[AAFS_PROF_DIR]) {
		for (int i = 0; i < AAFS_PROF_SIZEOF; i++) {
			new_->dents[i] = old->dents[i];
			old->dents[i] = nullptr;
		}
		return;
	}
	// new has a directory of its own (it was loaded under another name):
	// the children it took over from old get theirs again inside it, and
	// old's entries go. old has no children left by now.
	struct aa_profile *child;
	list_for_each_entry(child, &new_->base.profiles, base.list)
	{
		struct dentry *dir = child->dents[AAFS_PROF_DIR];
		if (dir && new_->dents[AAFS_PROF_PROFS] && dir->d_parent == new_->dents[AAFS_PROF_PROFS])
			continue;
		__aa_fs_profile_rmdir(child);
		__aa_fs_profile_mkdir(child, nullptr);
	}
	__aa_fs_profile_rmdir(old);
}

void __aa_fs_namespace_rmdir(struct aa_namespace *ns)
{
	if (!ns)
		return;
	struct aa_profile *child;
	list_for_each_entry(child, &ns->base.profiles, base.list)
		__aa_fs_profile_rmdir(child);
	struct aa_namespace *sub;
	list_for_each_entry(sub, &ns->sub_ns, base.list)
	{
		MutexGuard guard(sub->lock);
		__aa_fs_namespace_rmdir(sub);
	}
	for (int i = AAFS_NS_SIZEOF - 1; i >= 0; --i) {
		securityfs_remove(ns->dents[i]);
		ns->dents[i] = nullptr;
	}
}

int __aa_fs_namespace_mkdir(struct aa_namespace *ns, struct dentry *parent, const char *name)
{
	const int error = namespace_mkdir_locked(ns, parent, name);
	if (error)
		__aa_fs_namespace_rmdir(ns);
	return error;
}

void aa_destroy_aafs(void)
{
	aafs_remove_dir(&aa_fs_root);
}

int aa_create_aafs(void)
{
	if (!aa_initialized)
		return 0;
	if (aa_fs_root.dentry) {
		AA_ERROR("%s: AppArmor securityfs already exists\n", __func__);
		return -EEXIST;
	}
	int error = aafs_create_dir(&aa_fs_root, nullptr);
	if (!error) {
		MutexGuard guard(root_ns->lock);
		error = __aa_fs_namespace_mkdir(root_ns, aa_fs_root.dentry, "policy");
	}
	if (error) {
		aa_destroy_aafs();
		AA_ERROR("Error creating AppArmor securityfs\n");
		return error;
	}
	aa_info_message("AppArmor Filesystem Enabled");
	return 0;
}

} // extern "C"

fs_initcall(aa_create_aafs);
