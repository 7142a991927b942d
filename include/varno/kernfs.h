// kernfs: an in-memory tree of named nodes (directories, files and
// symbolic links) that sysfs publishes to user space, with the active
// references that let a node be removed while its file methods run, and
// the file operations, inodes and super blocks built on the tree.
#pragma once

#include <varno/atomic.h>
#include <varno/idr.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rbtree.h>
#include <varno/types.h>
#include <varno/wait.h>

struct dentry;
struct file;
struct file_system_type;
struct iattr;
struct kernfs_iattrs;
struct kernfs_node;
struct kernfs_open_node;
struct kernfs_root;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;

// Node type in the low four bits of `flags`, flags above.
enum kernfs_node_type : unsigned short {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
};
inline constexpr unsigned short KERNFS_TYPE_MASK = 0x000f;

enum kernfs_node_flag : unsigned short {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_LOCKDEP = 0x0100,
	KERNFS_STATIC_NAME = 0x0200,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
};

enum kernfs_root_flag : unsigned int {
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

// `active` of a deactivated node without users.
inline constexpr int KN_DEACTIVATED_BIAS = -2147483647; // INT_MIN + 1

struct kernfs_elem_dir {
	unsigned long subdirs; // child directories, for the link count
	struct rb_root children; // ordered by hash, tag, name; under kernfs_mutex
	struct kernfs_root *root;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn; // counted
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open; // under kernfs_open_node_lock
	loff_t size;
	struct kernfs_node *notify_next; // under kernfs_notify_lock; null: not queued
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	// Changes only under kernfs_mutex and kernfs_rename_lock together.
	struct kernfs_node *parent;
	const char *name;
	struct rb_node rb; // in parent's children; empty while unlinked
	const void *ns;
	unsigned int hash;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;
	unsigned short flags;
	umode_t mode;
	unsigned int ino;
	struct kernfs_iattrs *iattr;
};

// What a hierarchy does for mkdir, rmdir and rename from user space.
struct kernfs_syscall_ops {
	int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct ida ino_ida; // under kernfs_mutex
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers; // kernfs_super_info, under kernfs_mutex
	wait_queue_head_t deactivate_waitq;
};

// One per open file of a file node.
struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	void *priv;
	struct mutex mutex; // the owner's operations for this open file, one at a time
	int event;
	struct list_head list; // in the open node's files
	size_t atomic_write_len;
	bool mmapped;
	const struct vm_operations_struct *vm_ops;
};

struct kernfs_ops {
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

static inline unsigned short kernfs_type(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_TYPE_MASK;
}

// The hierarchy a node belongs to: every directory carries it. A node
// being made under a file (which adding refuses) finds it above the file.
static inline struct kernfs_root *kernfs_root(const struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	while ((kn->flags & KERNFS_TYPE_MASK) != KERNFS_DIR)
		kn = kn->parent;
	return kn->dir.root;
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NS;
}

extern "C" {
extern struct mutex kernfs_mutex;

void kernfs_init(void);

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 void *priv, const void *ns);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 loff_t size, const struct kernfs_ops *ops, void *priv,
					 const void *ns, bool name_is_static, void *key);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target);

void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
void kernfs_enable_ns(struct kernfs_node *kn);

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);

void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns);

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
void kernfs_notify(struct kernfs_node *kn);

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
			       unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
						    void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline struct kernfs_node *kernfs_create_file(struct kernfs_node *parent, const char *name,
						     umode_t mode, loff_t size, const struct kernfs_ops *ops,
						     void *priv)
{
	return __kernfs_create_file(parent, name, mode, size, ops, priv, nullptr, false, nullptr);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline struct dentry *kernfs_mount(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
					  unsigned long magic, bool *new_sb_created)
{
	return kernfs_mount_ns(fs_type, flags, root, magic, new_sb_created, nullptr);
}
