// The kernfs node tree: nodes and hierarchies, name order, active
// references, activation, removal (also by a node's own method), rename,
// names and paths, and the directory operations of the file system.
//
// Lock order: kernfs_mutex, then kernfs_rename_lock. kernfs_mutex guards
// the tree's shape, activation and every directory's children;
// kernfs_rename_lock (interrupts off) also guards `parent` and `name` so
// that readers which cannot sleep may render names.
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/lockdep.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/time.h>

#include <uapi/varno/stat.h>

#include "kernfs-internal.h"
#include "kernfs_rules.h"

extern "C" {
DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
struct kmem_cache *kernfs_node_cache;
}

namespace {

constexpr size_t kPathBuf = 4096;
char kernfs_pr_cont_buf[kPathBuf]; // under kernfs_rename_lock

bool kernfs_active(const struct kernfs_node *kn)
{
	kernfs_assert_mutex_held();
	return atomic_read(&kn->active) >= 0;
}

struct kernfs_node *rb_to_kn(struct rb_node *rb)
{
	return rb ? rb_entry(rb, struct kernfs_node, rb) : nullptr;
}

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	return kernfs_rules::name_hash(name, reinterpret_cast<unsigned long>(ns));
}

int kernfs_name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if (ns < kn->ns)
		return -1;
	if (ns > kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

// Links kn into its parent's children; -EEXIST on an equal key.
int kernfs_link_sibling(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;
	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		parent = *node;
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

// Unlinks kn; true only for the call that unlinked it.
bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

void kernfs_touch_times(struct kernfs_node *parent)
{
	if (parent && parent->iattr) {
		struct iattr *ia = &parent->iattr->ia_iattr;
		ia->ia_ctime = ia->ia_mtime = current_kernel_time();
	}
}

struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rb = rb_first(&pos->dir.children);
		if (!rb)
			return pos;
		pos = rb_to_kn(rb);
	}
}

struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	kernfs_assert_mutex_held();
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rb = rb_next(&pos->rb);
	if (rb)
		return kernfs_leftmost_descendant(rb_to_kn(rb));
	return pos->parent;
}

// Atomic increment unless negative.
bool active_inc_unless_negative(atomic_t *v)
{
	int c = atomic_read(v);
	for (;;) {
		if (c < 0)
			return false;
		int old = atomic_cmpxchg(v, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
}

void kernfs_warn_ns(const char *what, const char *dir, const char *name)
{
	printk(KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n", what, dir, name);
}

// Whether kn is pos or one of its ancestors; kernfs_mutex is held.
bool kernfs_is_ancestor(const struct kernfs_node *kn, const struct kernfs_node *pos)
{
	kernfs_assert_mutex_held();
	for (; pos; pos = pos->parent)
		if (pos == kn)
			return true;
	return false;
}

// Whether a name with tag ns may live under parent: a tag exactly when
// the parent's namespaces are on. Warns when not.
static bool kernfs_ns_fits(const struct kernfs_node *parent, const char *name, const void *ns)
{
	const bool has_ns = kernfs_ns_enabled(parent);
	if (has_ns == (ns != nullptr))
		return true;
	kernfs_warn_ns(has_ns ? "required" : "invalid", parent->name, name);
	return false;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	kernfs_assert_mutex_held();
	if (!kernfs_ns_fits(parent, name, ns))
		return nullptr;
	const unsigned int hash = kernfs_name_hash(name, ns);
	struct rb_node *node = parent->dir.children.rb_node;
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

// The removal itself; kernfs_mutex is held (and dropped while draining).
void __kernfs_remove(struct kernfs_node *kn)
{
	kernfs_assert_mutex_held();
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	// No new active reference anywhere below from here on.
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

	do {
		pos = kernfs_leftmost_descendant(kn);
		// The tree's reference may go below; this one keeps pos.
		kernfs_get(pos);
		if (kn->flags & KERNFS_ACTIVATED) {
			struct kernfs_root *root = kernfs_root(pos);
			MutexDrop unlocked(kernfs_mutex);
			wait_event(root->deactivate_waitq, atomic_read(&pos->active) == KN_DEACTIVATED_BIAS);
			if (pos->flags & KERNFS_HAS_MMAP)
				kernfs_unmap_bin_file(pos);
		} else {
			WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
		}
		if (!pos->parent || kernfs_unlink_sibling(pos)) {
			kernfs_touch_times(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_activate_locked(struct kernfs_node *kn)
{
	kernfs_assert_mutex_held();
	struct kernfs_node *pos = nullptr;
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode, unsigned flags)
{
	char *copy = nullptr;
	if (!(flags & KERNFS_STATIC_NAME)) {
		copy = kstrdup(name, GFP_KERNEL);
		if (!copy)
			return nullptr;
		name = copy;
	}
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn) {
		kfree(copy);
		return nullptr;
	}
	const int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
	if (ino < 0) {
		kmem_cache_free(kernfs_node_cache, kn);
		kfree(copy);
		return nullptr;
	}
	kn->ino = static_cast<unsigned int>(ino);
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = static_cast<unsigned short>(flags);
	return kn;
}

} // namespace

// ---- Nodes and hierarchies ----

extern "C" struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
					       unsigned flags)
{
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root(parent), name, mode, flags);
	if (kn) {
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

extern "C" int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	int ret;
	{
		MutexGuard guard(kernfs_mutex);
		if (!kernfs_ns_fits(parent, kn->name, kn->ns))
			return -EINVAL;
		if (kernfs_type(parent) != KERNFS_DIR)
			return -EINVAL;
		if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
			return -ENOENT;
		kn->hash = kernfs_name_hash(kn->name, kn->ns);
		ret = kernfs_link_sibling(kn);
		if (ret)
			return ret;
		kernfs_touch_times(parent);
		if (!(kernfs_root(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
			kernfs_activate_locked(kn);
	}
	return 0;
}

extern "C" void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}
EXPORT_SYMBOL_GPL(kernfs_get);

extern "C" void kernfs_put(struct kernfs_node *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	struct kernfs_root *root = kernfs_root(kn);
	for (;;) {
		// The parent's reference held by kn goes with it.
		struct kernfs_node *parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
			  kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		if (!(kn->flags & KERNFS_STATIC_NAME))
			kfree(kn->name);
		if (kn->iattr) {
			kfree(kn->iattr->ia_secdata);
			simple_xattrs_free(&kn->iattr->xattrs);
			kfree(kn->iattr);
		}
		ida_simple_remove(&root->ino_ida, kn->ino);
		kmem_cache_free(kernfs_node_cache, kn);
		if (!parent) {
			// The root node: its hierarchy goes with it.
			ida_destroy(&root->ino_ida);
			kfree(root);
			return;
		}
		kn = parent;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}
EXPORT_SYMBOL_GPL(kernfs_put);

extern "C" struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	SpinLockIrqSaveGuard guard(kernfs_rename_lock);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	return parent;
}

extern "C" void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}

extern "C" struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
	ida_init(&root->ino_ida);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);

	struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | S_IRUGO | S_IXUGO, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

extern "C" void kernfs_destroy_root(struct kernfs_root *root)
{
	kernfs_remove(root->kn);
}

extern "C" struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
						    void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_new_node(parent, name, static_cast<umode_t>(mode | S_IFDIR), KERNFS_DIR);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	kn->dir.root = kernfs_root(kn);
	kn->ns = ns;
	kn->priv = priv;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

// ---- Active references ----

extern "C" struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
	if (!kn || !active_inc_unless_negative(&kn->active))
		return nullptr;
	return kn;
}

extern "C" void kernfs_put_active(struct kernfs_node *kn)
{
	if (!kn)
		return;
	struct kernfs_root *root = kernfs_root(kn);
	if (atomic_dec_return(&kn->active) != KN_DEACTIVATED_BIAS)
		return;
	wake_up_all(&root->deactivate_waitq);
}

extern "C" void kernfs_break_active_protection(struct kernfs_node *kn)
{
	kernfs_put_active(kn);
}

extern "C" void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	atomic_inc(&kn->active);
}

extern "C" void kernfs_activate(struct kernfs_node *kn)
{
	MutexGuard guard(kernfs_mutex);
	kernfs_activate_locked(kn);
}

// ---- Removal ----

extern "C" void kernfs_remove(struct kernfs_node *kn)
{
	MutexGuard guard(kernfs_mutex);
	__kernfs_remove(kn);
}

extern "C" int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		printk(KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	MutexGuard guard(kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	if (!kn)
		return -ENOENT;
	__kernfs_remove(kn);
	return 0;
}

extern "C" bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;
	MutexGuard guard(kernfs_mutex);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		// Another method is removing the node: wait until it is done and
		// every other method has left.
		wait_queue_head_t *waitq = &kernfs_root(kn)->deactivate_waitq;
		for (;;) {
			DEFINE_WAIT(wait);
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) {
				finish_wait(waitq, &wait);
				break;
			}
			guard.call_unlocked([] { schedule(); });
			finish_wait(waitq, &wait);
		}
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	kernfs_unbreak_active_protection(kn);
	return ret;
}

// ---- Rename ----

extern "C" int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
				const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;
	MutexGuard guard(kernfs_mutex);
	if (!kernfs_active(kn) || !kernfs_active(new_parent))
		return -ENOENT;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		return 0;
	// Only a directory has children, and a node moved below itself would
	// leave the hierarchy as a cycle that no walk ends: both are refused.
	if (kernfs_type(new_parent) != KERNFS_DIR || kernfs_is_ancestor(kn, new_parent))
		return -EINVAL;
	if (!kernfs_ns_fits(new_parent, new_name, new_ns))
		return -EINVAL;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		return -EEXIST;

	const char *old_name = nullptr;
	char *copied = nullptr;
	if (strcmp(kn->name, new_name) != 0) {
		copied = kstrdup(new_name, GFP_KERNEL);
		if (!copied)
			return -ENOMEM;
	}

	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	struct kernfs_node *old_parent;
	{
		SpinLockIrqSaveGuard rename_guard(kernfs_rename_lock);
		old_parent = kn->parent;
		kn->parent = new_parent;
		kn->ns = new_ns;
		if (copied) {
			if (!(kn->flags & KERNFS_STATIC_NAME))
				old_name = kn->name;
			kn->flags &= static_cast<unsigned short>(~KERNFS_STATIC_NAME);
			kn->name = copied;
		}
	}
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	kernfs_put(old_parent);
	kfree(old_name);
	return 0;
}

// ---- Lookup and names ----

extern "C" struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	MutexGuard guard(kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
	kernfs_get(kn);
	return kn;
}
EXPORT_SYMBOL_GPL(kernfs_find_and_get_ns);

static const struct kernfs_node *rule_parent(const struct kernfs_node *kn) { return kn->parent; }
static const char *rule_name(const struct kernfs_node *kn) { return kn->name; }

extern "C" int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	SpinLockIrqSaveGuard guard(kernfs_rename_lock);
	const char *name = kn->parent ? kn->name : "/";
	return static_cast<int>(strlcpy(buf, name, buflen));
}

static char *kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
	lockdep_assert_held(&kernfs_rename_lock);
	return kernfs_rules::render_path(static_cast<const struct kernfs_node *>(kn), buf, buflen, rule_parent,
					 rule_name);
}

extern "C" char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
	SpinLockIrqSaveGuard guard(kernfs_rename_lock);
	return kernfs_path_locked(kn, buf, buflen);
}
EXPORT_SYMBOL_GPL(kernfs_path);

extern "C" void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	SpinLockIrqSaveGuard guard(kernfs_rename_lock);
	const char *name = kn->parent ? kn->name : "/";
	strlcpy(kernfs_pr_cont_buf, name, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", kernfs_pr_cont_buf);
}

extern "C" void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	SpinLockIrqSaveGuard guard(kernfs_rename_lock);
	char *p = kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
	pr_cont("%s", p ? p : "<name too long>");
}

// Link targets, relative to the link's directory; kernfs_mutex is held.
extern "C" int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path,
				      size_t pathlen)
{
	kernfs_assert_mutex_held();
	return kernfs_rules::relative_target(static_cast<const struct kernfs_node *>(parent),
					     static_cast<const struct kernfs_node *>(target), path, pathlen,
					     rule_parent, rule_name, -EINVAL, -ENAMETOOLONG);
}

extern "C" struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops)
		return kernfs_dentry_node(dentry);
	return nullptr;
}

// ---- Directory operations ----

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	if (!dentry->d_inode)
		return 0;
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	bool valid;
	{
		MutexGuard guard(kernfs_mutex);
		valid = kernfs_active(kn) && kernfs_dentry_node(dentry->d_parent) == kn->parent &&
			strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) == 0 &&
			(!kn->parent || !kernfs_ns_enabled(kn->parent) || kernfs_info(dentry->d_sb)->ns == kn->ns);
	}
	if (valid)
		return 1;
	// Something mounted below keeps it.
	if (check_submounts_and_drop(dentry) != 0)
		return 1;
	return 0;
}

static void kernfs_dop_release(struct dentry *dentry)
{
	kernfs_put(kernfs_dentry_node(dentry));
}

extern "C" const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
	.d_release = kernfs_dop_release,
};

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);
	MutexGuard guard(kernfs_mutex);
	const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
	struct kernfs_node *kn =
		kernfs_find_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
	if (!kn || !kernfs_active(kn))
		return nullptr;
	kernfs_get(kn);
	dentry->d_fsdata = kn;
	struct inode *inode = kernfs_get_inode(dir->i_sb, kn);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	return d_materialise_unique(dentry, inode);
}

template <typename Call>
static int kernfs_dir_syscall(struct kernfs_node *kn, struct kernfs_node *other, Call call)
{
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (other && !kernfs_get_active(other)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = call();
	if (other)
		kernfs_put_active(other);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	return kernfs_dir_syscall(parent, nullptr, [&] {
		return scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
	});
}

static int kernfs_iop_rmdir(struct inode *, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	return kernfs_dir_syscall(kn, nullptr, [&] { return scops->rmdir(kn); });
}

static int kernfs_iop_rename(struct inode *, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
	struct kernfs_syscall_ops *scops = kernfs_root(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	return kernfs_dir_syscall(kn, new_parent, [&] {
		return scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
	});
}

extern "C" constinit const struct inode_operations kernfs_dir_iops = kernfs_node_iops({
	.lookup = kernfs_iop_lookup,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
});

static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					  struct kernfs_node *pos)
{
	kernfs_assert_mutex_held();
	if (pos) {
		const bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > kernfs_rules::pos_dotdot && hash < kernfs_rules::pos_end) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	// Skip what is inactive or carries another tag.
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = rb_to_kn(node);
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					       struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			pos = rb_to_kn(rb_next(&pos->rb));
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static bool kernfs_emit(struct dir_context *ctx, const char *name, int len, u64 ino, unsigned type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type) == 0;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	constexpr unsigned kDtDir = 4;
	if (ctx->pos == kernfs_rules::pos_dot) {
		if (!kernfs_emit(ctx, ".", 1, dentry->d_inode->i_ino, kDtDir))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == kernfs_rules::pos_dotdot) {
		if (!kernfs_emit(ctx, "..", 2, dentry->d_parent->d_inode->i_ino, kDtDir))
			return 0;
		ctx->pos = 2;
	}
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dentry->d_sb)->ns : nullptr;
	// The node emitted last, with a reference, so that the next call
	// resumes there even between names of equal hash.
	auto *pos = static_cast<struct kernfs_node *>(file->private_data);
	for (bool first = true;; first = false) {
		char *name;
		unsigned type;
		u64 ino;
		{
			MutexGuard guard(kernfs_mutex);
			pos = first ? kernfs_dir_pos(ns, parent, ctx->pos, pos)
				    : kernfs_dir_next_pos(ns, parent, ctx->pos, pos);
			file->private_data = pos;
			if (!pos)
				break;
			kernfs_get(pos);
			ctx->pos = pos->hash;
			// The emit may fault and must not hold the mutex; a rename
			// meanwhile frees the old name, so it is copied.
			name = kstrdup(pos->name, GFP_KERNEL);
			if (!name)
				return -ENOMEM;
			type = (pos->mode >> 12) & 15;
			ino = pos->ino;
		}
		const bool more = kernfs_emit(ctx, name, static_cast<int>(strlen(name)), ino, type);
		kfree(name);
		if (!more)
			return 0;
	}
	ctx->pos = kernfs_rules::pos_end;
	return 0;
}

static loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	MutexGuard guard(inode->i_mutex);
	return generic_file_llseek(file, offset, whence);
}

static int kernfs_dir_fop_release(struct inode *, struct file *file)
{
	kernfs_put(static_cast<struct kernfs_node *>(file->private_data));
	return 0;
}

extern "C" const struct file_operations kernfs_dir_fops = {
	.llseek = kernfs_dir_fop_llseek,
	.read = generic_read_dir,
	.iterate = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};
