// /proc/sys: every registered table of tunable variables in one tree of
// directories that several registrations share, served through proc
// inodes, with tables unregistered safely while in use.
//
// sysctl_lock guards every tree, and each header's used, count, nreg and
// unregistering. It is dropped around allocation, waiting, handler calls,
// inode creation and emits.
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/dump_stack.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/namei.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>

#include <uapi/varno/dirent.h>
#include <uapi/varno/stat.h>

#include "internal.h"

extern "C" {
extern const struct dentry_operations proc_sys_dentry_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
}

static constinit DEFINE_SPINLOCK(sysctl_lock);

// The one entry of the root directory's table: the empty name.
static struct ctl_table root_table[] = {
	{"", nullptr, 0, S_IFDIR | S_IRUGO | S_IXUGO, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};

static struct ctl_table_root sysctl_table_root;

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root, struct ctl_table_set *set,
			struct ctl_node *node, struct ctl_table *table)
{
	head->ctl_table = table;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	if (node) {
		for (struct ctl_table *entry = table; entry->procname; entry++, node++)
			node->header = head;
	}
}


static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	int minlen = len1 < len2 ? len1 : len2;
	int cmp = memcmp(name1, name2, static_cast<size_t>(minlen));
	if (cmp == 0)
		cmp = len1 - len2;
	return cmp;
}

// Under sysctl_lock.
static struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
				    int namelen)
{
	struct rb_node *node = dir->root.rb_node;
	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, static_cast<int>(strlen(procname)));
		if (cmp < 0) {
			node = node->rb_left;
		} else if (cmp > 0) {
			node = node->rb_right;
		} else {
			*phead = head;
			return entry;
		}
	}
	return nullptr;
}

static void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

static int insert_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = nullptr;
	const char *name = entry->procname;
	int namelen = static_cast<int>(strlen(name));
	while (*p) {
		parent = *p;
		struct ctl_node *parent_node = rb_entry(parent, struct ctl_node, node);
		struct ctl_table_header *parent_head = parent_node->header;
		struct ctl_table *parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
		const char *parent_name = parent_entry->procname;
		int cmp = namecmp(name, namelen, parent_name, static_cast<int>(strlen(parent_name)));
		if (cmp < 0) {
			p = &(*p)->rb_left;
		} else if (cmp > 0) {
			p = &(*p)->rb_right;
		} else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("/%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

static void erase_entry(struct ctl_table_header *head, struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	rb_erase(node, &head->parent->root);
}

static void erase_header(struct ctl_table_header *head)
{
	for (struct ctl_table *entry = head->ctl_table; entry->procname; entry++)
		erase_entry(head, entry);
}

static int insert_links(struct ctl_table_header *head);
static void put_links(struct ctl_table_header *header);

// Directories count too: a directory made in a namespace's set needs its
// link in the common tree, or nothing below it could be reached. Under
// sysctl_lock, which insert_links drops around its allocation.
static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	dir->header.nreg++;
	header->parent = dir;
	if (int err = insert_links(header)) {
		header->parent = nullptr;
		dir->header.nreg--;
		return err;
	}
	struct ctl_table *entry;
	for (entry = header->ctl_table; entry->procname; entry++) {
		int err = insert_entry(header, entry);
		if (err) {
			while (entry-- != header->ctl_table)
				erase_entry(header, entry);
			put_links(header);
			header->parent = nullptr;
			dir->header.nreg--;
			return err;
		}
	}
	return 0;
}

// Takes a use of p unless it is unregistering. Under sysctl_lock.
static bool use_table(struct ctl_table_header *p)
{
	if (p->unregistering)
		return false;
	p->used++;
	return true;
}

static void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used && p->unregistering)
		complete(p->unregistering);
}

// Waits for every user of p to leave, then marks it gone. Under
// sysctl_lock, which is dropped while waiting.
static void start_unregistering(struct ctl_table_header *p)
{
	if (p->used) {
		struct completion wait;
		init_completion(&wait);
		p->unregistering = &wait;
		SpinUnlockScope unlocked(sysctl_lock);
		wait_for_completion(&wait);
	} else {
		// Anything non-null will do.
		p->unregistering = reinterpret_cast<struct completion *>(-1L);
	}
	erase_header(p);
}

static void free_head(struct callback_head *head)
{
	struct ctl_table_header *header = container_of(head, struct ctl_table_header, rcu);
	kfree(header);
}

static void sysctl_head_put_locked(struct ctl_table_header *head)
{
	lockdep_assert_held(&sysctl_lock);
	if (!--head->count)
		call_rcu(&head->rcu, free_head);
}

static void drop_sysctl_table(struct ctl_table_header *header);

static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	SpinLockGuard guard(sysctl_lock);
	if (!use_table(head))
		return static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
	return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	SpinLockGuard guard(sysctl_lock);
	unuse_table(head);
}

static struct ctl_table_set *lookup_header_set(struct ctl_table_root *root, struct nsproxy *namespaces)
{
	struct ctl_table_set *set = &root->default_set;
	if (root->lookup)
		set = root->lookup(root, namespaces);
	return set;
}

static struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
				      int namelen)
{
	SpinLockGuard guard(sysctl_lock);
	struct ctl_table_header *head;
	struct ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	return entry;
}

static struct ctl_node *first_usable_entry(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = nullptr;
	struct ctl_table *entry = nullptr;
	{
		SpinLockGuard guard(sysctl_lock);
		if (struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->root))) {
			head = ctl_node->header;
			entry = &head->ctl_table[ctl_node - head->node];
		}
	}
	*phead = head;
	*pentry = entry;
}

static void next_entry(struct ctl_table_header **phead, struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];
	{
		SpinLockGuard guard(sysctl_lock);
		unuse_table(head);
		ctl_node = first_usable_entry(rb_next(&ctl_node->node));
		head = nullptr;
		if (ctl_node) {
			head = ctl_node->header;
			entry = &head->ctl_table[ctl_node - head->node];
		}
	}
	*phead = head;
	*pentry = entry;
}

extern "C" void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

// ------------------------------------------------------------ permissions

// The caller's class (root user, group 0, others) picks the mode bits; no
// capability overrides them.
static int test_perm(int mode, int op)
{
	if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
		mode >>= 6;
	else if (in_egroup_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode = root->permissions ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 struct ctl_table *table)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	{
		SpinLockGuard guard(sysctl_lock);
		head->count++;
	}
	struct proc_inode *ei = PROC_I(inode);
	ei->sysctl = head;
	ei->sysctl_entry = table;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
	}
	return inode;
}

extern "C" void proc_sys_evict_inode(struct inode *, struct ctl_table_header *head)
{
	SpinLockGuard guard(sysctl_lock);
	sysctl_head_put_locked(head);
}

static struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry, struct nsproxy *namespaces);

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct ctl_table_header *head = grab_header(dir);
	if (IS_ERR(head))
		return ERR_CAST<struct dentry>(head);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
	struct dentry *err = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct ctl_table *p = lookup_entry(&h, ctl_dir, reinterpret_cast<const char *>(name->name),
					   static_cast<int>(name->len));
	if (p) {
		if (S_ISLNK(p->mode)) {
			int ret = sysctl_follow_link(&h, &p, current->nsproxy);
			if (ret) {
				err = static_cast<struct dentry *>(ERR_PTR(ret));
				p = nullptr;
			}
		}
		if (p) {
			struct inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
			if (!inode) {
				err = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
			} else {
				err = nullptr;
				d_set_d_op(dentry, &proc_sys_dentry_operations);
				d_add(dentry, inode);
			}
		}
	}
	if (h)
		sysctl_head_finish(h);
	sysctl_head_finish(head);
	return err;
}

static ssize_t proc_sys_call_handler(struct file *filp, void __user *buf, size_t count, loff_t *ppos, int write)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error = -EPERM;
	// The mode is checked again at each call: opening for writing was
	// checked with the same rule.
	if (!sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ)) {
		error = -EINVAL;
		if (table->proc_handler) {
			size_t res = count;
			error = table->proc_handler(table, write, buf, &res, ppos);
			if (!error)
				error = static_cast<ssize_t>(res);
		}
	}
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, const_cast<char __user *>(buf), count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (table->poll)
		filp->private_data = reinterpret_cast<void *>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
	sysctl_head_finish(head);
	return 0;
}

static unsigned int proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	unsigned int ret = DEFAULT_POLLMASK;
	if (table->proc_handler && table->poll) {
		unsigned long event = reinterpret_cast<unsigned long>(filp->private_data);
		poll_wait(filp, &table->poll->wait, wait);
		if (event != static_cast<unsigned long>(atomic_read(&table->poll->event))) {
			filp->private_data = reinterpret_cast<void *>(static_cast<unsigned long>(atomic_read(&table->poll->event)));
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	sysctl_head_finish(head);
	return ret;
}

// Emits one entry, making its dentry and inode when not cached.
static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
				struct ctl_table *table)
{
	struct dentry *dir = file->f_path.dentry;
	const char *name = table->procname;
	struct qstr qname = QSTR_INIT(name, static_cast<u32>(strlen(name)));
	qname.hash = full_name_hash(name, qname.len);
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (!child)
			return false;
		struct inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
		if (!inode) {
			dput(child);
			return false;
		}
		d_set_d_op(child, &proc_sys_dentry_operations);
		d_add(child, inode);
	}
	struct inode *inode = child->d_inode;
	u64 ino = inode->i_ino;
	unsigned int type = inode->i_mode >> 12;
	dput(child);
	return dir_emit(ctx, name, static_cast<int>(qname.len), ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
				     struct ctl_table *table)
{
	head = sysctl_head_grab(head);
	if (IS_ERR(head))
		return true;
	// The head that is finished is the one a followed link leads to.
	ScopeExit finish([&head] { sysctl_head_finish(head); });
	// A link that cannot be followed is skipped.
	if (S_ISLNK(table->mode) && sysctl_follow_link(&head, &table, current->nsproxy))
		return true;
	return proc_sys_fill_cache(file, ctx, head, table);
}

static bool scan(struct ctl_table_header *head, struct ctl_table *table, unsigned long *pos, struct file *file,
		 struct dir_context *ctx)
{
	if ((*pos)++ < static_cast<unsigned long>(ctx->pos))
		return true;
	bool res;
	if (S_ISLNK(table->mode))
		res = proc_sys_link_fill_cache(file, ctx, head, table);
	else
		res = proc_sys_fill_cache(file, ctx, head, table);
	if (res)
		ctx->pos = static_cast<loff_t>(*pos);
	return res;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	struct ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
	if (!proc_emit_dots(file, ctx)) {
		sysctl_head_finish(head);
		return 0;
	}
	unsigned long pos = 2;
	struct ctl_table_header *h = nullptr;
	struct ctl_table *entry;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (!scan(h, entry, &pos, file, ctx)) {
			sysctl_head_finish(h);
			break;
		}
	}
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
	// Sysctl files are never executable.
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table) // the /proc/sys directory itself
		error = (mask & MAY_WRITE) ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

static int proc_sys_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return static_cast<int>(PTR_ERR(head));
	struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(inode, stat);
	if (table)
		stat->mode = static_cast<umode_t>((stat->mode & S_IFMT) | table->mode);
	sysctl_head_finish(head);
	return 0;
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	return !PROC_I(dentry->d_inode)->sysctl->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
	return !!PROC_I(dentry->d_inode)->sysctl->unregistering;
}

static int sysctl_is_seen(struct ctl_table_header *p)
{
	struct ctl_table_set *set = p->set;
	SpinLockGuard guard(sysctl_lock);
	if (p->unregistering)
		return 0;
	if (!set->is_seen)
		return 1;
	return set->is_seen(set);
}

static int proc_sys_compare(const struct dentry *, const struct dentry *dentry, unsigned int len, const char *str,
			    const struct qstr *name)
{
	// Each namespace finds its own dentries: no match for a header it
	// does not see.
	struct inode *inode = READ_ONCE(dentry->d_inode);
	if (!inode)
		return 1;
	if (name->len != len || memcmp(str, name->name, len))
		return 1;
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

// ------------------------------------------------------------ directories

static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_header *head;
	struct ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (!entry)
		return static_cast<struct ctl_dir *>(ERR_PTR(-ENOENT));
	if (!S_ISDIR(entry->mode))
		return static_cast<struct ctl_dir *>(ERR_PTR(-ENOTDIR));
	return container_of(head, struct ctl_dir, header);
}

static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
	size_t size = sizeof(struct ctl_dir) + sizeof(struct ctl_node) + sizeof(struct ctl_table) * 2 +
		      static_cast<size_t>(namelen) + 1;
	auto *new_d = static_cast<struct ctl_dir *>(kzalloc(size, GFP_KERNEL));
	if (!new_d)
		return nullptr;
	auto *node = reinterpret_cast<struct ctl_node *>(new_d + 1);
	auto *table = reinterpret_cast<struct ctl_table *>(node + 1);
	char *new_name = reinterpret_cast<char *>(table + 2);
	memcpy(new_name, name, static_cast<size_t>(namelen));
	new_name[namelen] = '\0';
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&new_d->header, set->dir.header.root, set, node, table);
	return new_d;
}

// The subdirectory name of dir, found or made and inserted; *made is the
// directory this call made, if any. Under sysctl_lock, which is dropped
// around the allocation.
static struct ctl_dir *find_or_make_subdir(struct ctl_dir *dir, const char *name, int namelen, struct ctl_dir **made)
{
	struct ctl_dir *subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir) || PTR_ERR(subdir) != -ENOENT)
		return subdir;
	{
		SpinUnlockScope unlocked(sysctl_lock);
		*made = new_dir(dir->header.set, name, namelen);
	}
	if (!*made)
		return static_cast<struct ctl_dir *>(ERR_PTR(-ENOMEM));
	// Another registrant may have made it meanwhile.
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir) || PTR_ERR(subdir) != -ENOENT)
		return subdir;
	const int err = insert_header(dir, &(*made)->header);
	return err ? static_cast<struct ctl_dir *>(ERR_PTR(err)) : *made;
}

// The subdirectory name of dir, made when missing, with a registration
// reference; dir's own reference is dropped. Under sysctl_lock, which is
// dropped around the allocation.
static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_dir *made = nullptr;
	struct ctl_dir *subdir = find_or_make_subdir(dir, name, namelen, &made);
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("/%*.*s %ld\n", namelen, namelen, name, PTR_ERR(subdir));
	} else {
		subdir->header.nreg++;
	}
	drop_sysctl_table(&dir->header);
	// The made directory's first reference: the tree holds it now, or
	// nothing does.
	if (made)
		drop_sysctl_table(&made->header);
	return subdir;
}

static struct ctl_dir *xlate_dir(struct ctl_table_set *set, struct ctl_dir *dir)
{
	if (!dir->header.parent)
		return &set->dir;
	struct ctl_dir *parent = xlate_dir(set, dir->header.parent);
	if (IS_ERR(parent))
		return parent;
	const char *procname = dir->header.ctl_table[0].procname;
	return find_subdir(parent, procname, static_cast<int>(strlen(procname)));
}

static int sysctl_follow_link(struct ctl_table_header **phead, struct ctl_table **pentry, struct nsproxy *namespaces)
{
	struct ctl_table_header *head = *phead;
	struct ctl_table *entry = *pentry;
	auto *link_root = static_cast<struct ctl_table_root *>(entry->data);
	SpinLockGuard guard(sysctl_lock);
	struct ctl_table_set *set = lookup_header_set(link_root, namespaces);
	struct ctl_dir *dir = xlate_dir(set, head->parent);
	if (IS_ERR(dir))
		return static_cast<int>(PTR_ERR(dir));
	const char *procname = entry->procname;
	head = nullptr;
	entry = find_entry(&head, dir, procname, static_cast<int>(strlen(procname)));
	if (entry && use_table(head)) {
		unuse_table(*phead);
		*phead = head;
		*pentry = entry;
		return 0;
	}
	return -ENOENT;
}

// ------------------------------------------------------------ table checks

__printf(3, 4) static int sysctl_err(const char *path, struct ctl_table *table, const char *fmt, ...)
{
	char reason[64];
	va_list args;
	va_start(args, fmt);
	vsnprintf(reason, sizeof(reason), fmt, args);
	va_end(args);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, reason);
	return -EINVAL;
}

static int sysctl_check_table(const char *path, struct ctl_table *table)
{
	int err = 0;
	for (; table->procname; table++) {
		if (table->child)
			err = sysctl_err(path, table, "Not a file");
		if (table->proc_handler == proc_dostring || table->proc_handler == proc_dointvec ||
		    table->proc_handler == proc_dointvec_minmax || table->proc_handler == proc_dointvec_jiffies ||
		    table->proc_handler == proc_dointvec_userhz_jiffies ||
		    table->proc_handler == proc_dointvec_ms_jiffies || table->proc_handler == proc_doulongvec_minmax ||
		    table->proc_handler == proc_doulongvec_ms_jiffies_minmax) {
			if (!table->data)
				err = sysctl_err(path, table, "No data");
			if (!table->maxlen)
				err = sysctl_err(path, table, "No maxlen");
		}
		if (!table->proc_handler)
			err = sysctl_err(path, table, "No proc_handler");
		if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode)
			err = sysctl_err(path, table, "bogus .mode 0%o", table->mode);
	}
	return err;
}

// ------------------------------------------------------------ links for namespace sets

static struct ctl_table_header *new_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
	size_t nr_entries = 0, name_bytes = 0;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		nr_entries++;
		name_bytes += strlen(entry->procname) + 1;
	}
	auto *links = static_cast<struct ctl_table_header *>(
		kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries +
				sizeof(struct ctl_table) * (nr_entries + 1) + name_bytes,
			GFP_KERNEL));
	if (!links)
		return nullptr;
	auto *node = reinterpret_cast<struct ctl_node *>(links + 1);
	auto *link_table = reinterpret_cast<struct ctl_table *>(node + nr_entries);
	char *link_name = reinterpret_cast<char *>(&link_table[nr_entries + 1]);
	struct ctl_table *link = link_table;
	for (struct ctl_table *entry = table; entry->procname; entry++, link++) {
		size_t len = strlen(entry->procname) + 1;
		memcpy(link_name, entry->procname, len);
		link->procname = link_name;
		link->mode = S_IFLNK | S_IRWXUGO;
		link->data = link_root;
		link_name += len;
	}
	init_header(links, dir->header.root, dir->header.set, node, link_table);
	links->nreg = static_cast<int>(nr_entries);
	return links;
}

static bool get_links(struct ctl_dir *dir, struct ctl_table *table, struct ctl_table_root *link_root)
{
	struct ctl_table_header *head;
	struct ctl_table *entry;
	for (entry = table; entry->procname; entry++) {
		const char *procname = entry->procname;
		struct ctl_table *link = find_entry(&head, dir, procname, static_cast<int>(strlen(procname)));
		if (!link)
			return false;
		if (S_ISDIR(link->mode) && S_ISDIR(entry->mode))
			continue;
		if (S_ISLNK(link->mode) && link->data == link_root)
			continue;
		return false;
	}
	for (entry = table; entry->procname; entry++) {
		const char *procname = entry->procname;
		find_entry(&head, dir, procname, static_cast<int>(strlen(procname)));
		head->nreg++;
	}
	return true;
}

static int insert_links(struct ctl_table_header *head)
{
	if (head->set == &sysctl_table_root.default_set)
		return 0;
	struct ctl_dir *core_parent = xlate_dir(&sysctl_table_root.default_set, head->parent);
	if (IS_ERR(core_parent))
		return 0;
	if (get_links(core_parent, head->ctl_table, head->root))
		return 0;
	core_parent->header.nreg++;
	struct ctl_table_header *links;
	{
		SpinUnlockScope unlocked(sysctl_lock);
		links = new_links(core_parent, head->ctl_table, head->root);
	}
	int err = -ENOMEM;
	if (links) {
		err = 0;
		if (get_links(core_parent, head->ctl_table, head->root)) {
			kfree(links);
		} else {
			err = insert_header(core_parent, links);
			if (err)
				kfree(links);
		}
	}
	drop_sysctl_table(&core_parent->header);
	return err;
}

static void put_links(struct ctl_table_header *header)
{
	struct ctl_table_set *root_set = &sysctl_table_root.default_set;
	if (header->set == root_set)
		return;
	struct ctl_dir *core_parent = xlate_dir(root_set, header->parent);
	if (IS_ERR(core_parent))
		return;
	for (struct ctl_table *entry = header->ctl_table; entry->procname; entry++) {
		struct ctl_table_header *link_head;
		const char *name = entry->procname;
		struct ctl_table *link = find_entry(&link_head, core_parent, name, static_cast<int>(strlen(name)));
		if (link && ((S_ISDIR(link->mode) && S_ISDIR(entry->mode)) ||
			     (S_ISLNK(link->mode) && link->data == header->root))) {
			drop_sysctl_table(link_head);
		} else {
			pr_err("sysctl link missing during unregister: ");
			sysctl_print_dir(header->parent);
			pr_cont("/%s\n", name);
		}
	}
}

// Under sysctl_lock. A header that was never inserted (a directory made
// by a registrant that lost the race to make it) has no entries in any
// tree and no links to take out: it is only freed.
static void drop_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent) {
		put_links(header);
		start_unregistering(header);
	}
	sysctl_head_put_locked(header);
	if (parent)
		drop_sysctl_table(&parent->header);
}

// ------------------------------------------------------------ registration

// Inserts header at path below set's directory, making the directories on
// the way.
static int add_table(struct ctl_table_set *set, const char *path, struct ctl_table_header *header)
{
	SpinLockGuard guard(sysctl_lock);
	struct ctl_dir *dir = &set->dir;
	// Reference moved down the directory tree by get_subdir.
	dir->header.nreg++;

	for (const char *name = path;;) {
		while (*name == '/')
			name++;
		if (!*name)
			break;
		const char *nextname = strchr(name, '/');
		int namelen = nextname ? static_cast<int>(nextname - name) : static_cast<int>(strlen(name));
		dir = get_subdir(dir, name, namelen);
		if (IS_ERR(dir))
			return static_cast<int>(PTR_ERR(dir));
		name += namelen;
	}

	const int err = insert_header(dir, header);
	drop_sysctl_table(&dir->header);
	return err;
}

extern "C" struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
							    struct ctl_table *table)
{
	struct ctl_table_root *root = set->dir.header.root;
	size_t nr_entries = 0;
	for (struct ctl_table *entry = table; entry->procname; entry++)
		nr_entries++;

	auto *header = static_cast<struct ctl_table_header *>(
		kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * nr_entries, GFP_KERNEL));
	if (!header)
		return nullptr;
	auto *node = reinterpret_cast<struct ctl_node *>(header + 1);
	init_header(header, root, set, node, table);
	if (sysctl_check_table(path, table) || add_table(set, path, header)) {
		kfree(header);
		dump_stack();
		return nullptr;
	}
	return header;
}

extern "C" struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}
EXPORT_SYMBOL(register_sysctl);

static char *append_path(const char *path, char *pos, const char *name)
{
	size_t namelen = strlen(name);
	if ((pos - path) + namelen + 2 >= PATH_MAX)
		return nullptr;
	memcpy(pos, name, namelen);
	pos[namelen] = '/';
	pos[namelen + 1] = '\0';
	return pos + namelen + 1;
}

static int count_subheaders(struct ctl_table *table)
{
	int has_files = 0, nr_subheaders = 0;
	if (!table || !table->procname)
		return 1;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_subheaders += count_subheaders(entry->child);
		else
			has_files = 1;
	}
	return nr_subheaders + has_files;
}

static int register_leaf_sysctl_tables(const char *path, char *pos, struct ctl_table_header ***subheader,
				       struct ctl_table_set *set, struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = nullptr;
	struct ctl_table *files;
	int nr_files = 0, nr_dirs = 0;
	int err = -ENOMEM;
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (entry->child)
			nr_dirs++;
		else
			nr_files++;
	}
	files = table;
	// Files mixed with directories go into a table of their own.
	if (nr_dirs && nr_files) {
		files = static_cast<struct ctl_table *>(
			kzalloc(sizeof(struct ctl_table) * static_cast<size_t>(nr_files + 1), GFP_KERNEL));
		if (!files)
			return err;
		ctl_table_arg = files;
		struct ctl_table *new_entry = files;
		for (struct ctl_table *entry = table; entry->procname; entry++) {
			if (entry->child)
				continue;
			*new_entry++ = *entry;
		}
	}
	if (nr_files || !nr_dirs) {
		struct ctl_table_header *header = __register_sysctl_table(set, path, files);
		if (!header) {
			kfree(ctl_table_arg);
			return err;
		}
		// Remember the copied table to free it at unregistration.
		header->ctl_table_arg = ctl_table_arg;
		**subheader = header;
		(*subheader)++;
	}
	for (struct ctl_table *entry = table; entry->procname; entry++) {
		if (!entry->child)
			continue;
		err = -ENAMETOOLONG;
		char *child_pos = append_path(path, pos, entry->procname);
		if (!child_pos)
			return err;
		err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
		pos[0] = '\0';
		if (err)
			return err;
	}
	return 0;
}

extern "C" struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
							    struct ctl_table *table)
{
	struct ctl_table *ctl_table_arg = table;
	int nr_subheaders = count_subheaders(table);
	struct ctl_table_header *header = nullptr, **subheaders, **subheader;
	char *new_path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!new_path)
		return nullptr;
	ScopeExit free_path([new_path] { kfree(new_path); });
	char *pos = new_path;
	pos[0] = '\0';
	for (const struct ctl_path *component = path; component->procname; component++) {
		pos = append_path(new_path, pos, component->procname);
		if (!pos)
			return nullptr;
	}
	while (table->procname && table->child && !table[1].procname) {
		pos = append_path(new_path, pos, table->procname);
		if (!pos)
			return nullptr;
		table = table->child;
	}
	if (nr_subheaders == 1) {
		header = __register_sysctl_table(set, new_path, table);
		if (header)
			header->ctl_table_arg = ctl_table_arg;
	} else {
		header = static_cast<struct ctl_table_header *>(
			kzalloc(sizeof(*header) + sizeof(*subheaders) * static_cast<size_t>(nr_subheaders), GFP_KERNEL));
		if (!header)
			return nullptr;
		subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
		subheader = subheaders;
		header->ctl_table_arg = ctl_table_arg;
		if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
			while (subheader > subheaders) {
				struct ctl_table_header *subh = *(--subheader);
				struct ctl_table *copy = subh->ctl_table_arg;
				unregister_sysctl_table(subh);
				kfree(copy);
			}
			kfree(header);
			header = nullptr;
		}
	}
	return header;
}

extern "C" struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
	return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}
EXPORT_SYMBOL(register_sysctl_paths);

extern "C" struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	static const struct ctl_path null_path[] = {{}};
	return register_sysctl_paths(null_path, table);
}
EXPORT_SYMBOL(register_sysctl_table);

extern "C" void unregister_sysctl_table(struct ctl_table_header *header)
{
	might_sleep();
	if (!header)
		return;
	int nr_subheaders = count_subheaders(header->ctl_table_arg);
	if (nr_subheaders > 1) {
		auto **subheaders = reinterpret_cast<struct ctl_table_header **>(header + 1);
		for (int i = nr_subheaders - 1; i >= 0; i--) {
			struct ctl_table_header *subh = subheaders[i];
			struct ctl_table *table = subh->ctl_table_arg;
			unregister_sysctl_table(subh);
			kfree(table);
		}
		kfree(header);
		return;
	}
	SpinLockGuard guard(sysctl_lock);
	drop_sysctl_table(header);
}
EXPORT_SYMBOL(unregister_sysctl_table);

extern "C" void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
				 int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table);
}

extern "C" void retire_sysctl_set(struct ctl_table_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

extern "C" void register_sysctl_root(struct ctl_table_root *) {}

extern "C" int __init proc_sys_init(void)
{
	init_header(&sysctl_table_root.default_set.dir.header, &sysctl_table_root, &sysctl_table_root.default_set,
		    nullptr, root_table);
	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_fops = &proc_sys_dir_file_operations;
	proc_sys_root->nlink = 0;
	return sysctl_init();
}
