// The "pstore" file system: every record the back end holds as a
// read-only file in one flat directory; unlinking a file erases its
// record. One superblock serves every mount.
//
// Lock order: the root directory's i_mutex, then allpstore_lock.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>

#include <uapi/varno/stat.h>

#include "internal.h"

namespace {

constexpr unsigned long PSTOREFS_MAGIC = 0x6165676C;
// Longest file name: the longest prefix, the back end's name and an
// identifier.
constexpr size_t PSTORE_NAMELEN = 64;

// One file; allocated together with the record's bytes.
struct pstore_private {
	struct list_head list; // allpstore, under allpstore_lock
	struct pstore_info *psi;
	enum pstore_type_id type;
	u64 id;
	int count;
	ssize_t size;
	char data[];
};

// A function-trace entry.
struct pstore_ftrace_record {
	unsigned long ip;
	unsigned long parent_ip;
	unsigned int cpu;
	unsigned int pad;
};
static_assert(sizeof(pstore_ftrace_record) == 24);

LIST_HEAD(allpstore);
// Guards allpstore; taken from the evict path, with interrupts saved.
constinit DEFINE_SPINLOCK(allpstore_lock);
struct super_block *pstore_sb;

// ---- Function-trace files: a sequence of entries ---------------------------

struct ftrace_seq_data {
	size_t off;
};

void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<ftrace_seq_data *>(kzalloc(sizeof(ftrace_seq_data), GFP_KERNEL));
	if (!data)
		return nullptr;
	data->off = static_cast<size_t>(ps->size) % sizeof(pstore_ftrace_record) +
		    static_cast<size_t>(*pos) * sizeof(pstore_ftrace_record);
	if (data->off + sizeof(pstore_ftrace_record) > static_cast<size_t>(ps->size)) {
		kfree(data);
		return nullptr;
	}
	return data;
}

void pstore_ftrace_seq_stop(struct seq_file *, void *v) { kfree(v); }

void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<ftrace_seq_data *>(v);
	data->off += sizeof(pstore_ftrace_record);
	if (data->off + sizeof(pstore_ftrace_record) > static_cast<size_t>(ps->size))
		return nullptr;
	(*pos)++;
	return data;
}

int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
	auto *ps = static_cast<struct pstore_private *>(s->private_);
	auto *data = static_cast<ftrace_seq_data *>(v);
	pstore_ftrace_record rec;
	memcpy(&rec, ps->data + data->off, sizeof(rec));
	seq_printf(s, "%d %08lx  %08lx  %pf <- %pF\n", static_cast<int>(rec.cpu), rec.ip, rec.parent_ip,
		   reinterpret_cast<void *>(rec.ip), reinterpret_cast<void *>(rec.parent_ip));
	return 0;
}

const struct seq_operations pstore_ftrace_seq_ops = {
	.start = pstore_ftrace_seq_start,
	.stop = pstore_ftrace_seq_stop,
	.next = pstore_ftrace_seq_next,
	.show = pstore_ftrace_seq_show,
};

// ---- Files ------------------------------------------------------------------

int pstore_file_open(struct inode *inode, struct file *file)
{
	auto *ps = static_cast<struct pstore_private *>(inode->i_private);
	if (ps->type != PSTORE_TYPE_FTRACE)
		return 0;
	int err = seq_open(file, &pstore_ftrace_seq_ops);
	if (err < 0)
		return err;
	static_cast<struct seq_file *>(file->private_data)->private_ = ps;
	return 0;
}

int pstore_file_release(struct inode *inode, struct file *file)
{
	auto *ps = static_cast<struct pstore_private *>(inode->i_private);
	return ps->type == PSTORE_TYPE_FTRACE ? seq_release(inode, file) : 0;
}

ssize_t pstore_file_read(struct file *file, char __user *userbuf, size_t count, loff_t *ppos)
{
	auto *ps = static_cast<struct pstore_private *>(file_inode(file)->i_private);
	if (ps->type == PSTORE_TYPE_FTRACE)
		return seq_read(file, userbuf, count, ppos);
	return simple_read_from_buffer(userbuf, count, ppos, ps->data, static_cast<size_t>(ps->size));
}

loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
	auto *ps = static_cast<struct pstore_private *>(file_inode(file)->i_private);
	if (ps->type == PSTORE_TYPE_FTRACE)
		return seq_lseek(file, off, whence);
	return default_llseek(file, off, whence);
}

const struct file_operations pstore_file_operations = {
	.llseek = pstore_file_llseek,
	.read = pstore_file_read,
	.open = pstore_file_open,
	.release = pstore_file_release,
};

// Erases the record behind the file; a back end that cannot erase keeps
// its records, and so the file stays.
int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
	auto *p = static_cast<struct pstore_private *>(d_inode(dentry)->i_private);
	if (!p->psi->erase)
		return -EPERM;
	p->psi->erase(p->type, p->id, p->count, d_inode(dentry)->i_ctime, p->psi);
	return simple_unlink(dir, dentry);
}

void pstore_evict_inode(struct inode *inode)
{
	auto *p = static_cast<struct pstore_private *>(inode->i_private);
	clear_inode(inode);
	if (p) {
		{
			SpinLockIrqSaveGuard guard(allpstore_lock);
			list_del(&p->list);
		}
		kfree(p);
	}
}

const struct inode_operations pstore_dir_inode_operations = {
	.lookup = simple_lookup,
	.unlink = pstore_unlink,
};

struct inode *pstore_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	}
	return inode;
}

int pstore_remount(struct super_block *sb, int *, char *data)
{
	sync_filesystem(sb);
	pstore_parse_options(data);
	return 0;
}

const struct super_operations pstore_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = pstore_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = pstore_remount,
	.show_options = generic_show_options,
};

int pstore_fill_super(struct super_block *sb, void *data, int)
{
	save_mount_options(sb, static_cast<char *>(data));
	pstore_sb = sb;
	sb->s_maxbytes = 0x7fffffffffffffffLL; // the largest signed 64-bit size
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = PSTOREFS_MAGIC;
	sb->s_op = &pstore_ops;
	sb->s_time_gran = 1;

	pstore_parse_options(static_cast<char *>(data));

	struct inode *inode = pstore_get_inode(sb);
	if (inode) {
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = &pstore_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
	}
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;

	pstore_get_records(0);
	return 0;
}

struct dentry *pstore_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, pstore_fill_super);
}

void pstore_kill_sb(struct super_block *sb)
{
	kill_litter_super(sb);
	pstore_sb = nullptr;
}

struct file_system_type pstore_fs_type = {
	.name = "pstore",
	.mount = pstore_mount,
	.kill_sb = pstore_kill_sb,
};

struct kobject *pstore_kobj;

int __init init_pstore_fs()
{
	// The mount point, /sys/fs/pstore.
	pstore_kobj = kobject_create_and_add("pstore", fs_kobj);
	if (!pstore_kobj)
		return -ENOMEM;
	int err = register_filesystem(&pstore_fs_type);
	if (err < 0)
		kobject_put(pstore_kobj);
	return err;
}
device_initcall(init_pstore_fs);

enum { Opt_kmsg_bytes, Opt_err };

constexpr struct match_token tokens[] = {
	{Opt_kmsg_bytes, "kmsg_bytes=%u"},
	{Opt_err, nullptr},
};

} // namespace

extern "C" void pstore_parse_options(char *options)
{
	if (!options)
		return;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int token = match_token(p, tokens, args);
		int option;
		if (token == Opt_kmsg_bytes && !match_int(&args[0], &option))
			pstore_set_kmsg_bytes(option);
	}
}

extern "C" bool pstore_is_mounted(void) { return pstore_sb != nullptr; }

extern "C" int pstore_mkfile(enum pstore_type_id type, char *psname, u64 id, int count, char *data,
			     bool compressed, size_t size, struct timespec time, struct pstore_info *psi)
{
	struct dentry *root = pstore_sb->s_root;
	{
		SpinLockIrqSaveGuard guard(allpstore_lock);
		struct pstore_private *pos;
		list_for_each_entry(pos, &allpstore, list) {
			if (pos->type == type && pos->id == id && pos->psi == psi)
				return -EEXIST;
		}
	}

	struct inode *inode = pstore_get_inode(pstore_sb);
	if (!inode)
		return -ENOMEM;
	inode->i_mode = S_IFREG | 0444;
	inode->i_fop = &pstore_file_operations;
	auto *priv = static_cast<struct pstore_private *>(kmalloc(sizeof(struct pstore_private) + size, GFP_KERNEL));
	if (!priv) {
		iput(inode);
		return -ENOMEM;
	}
	priv->type = type;
	priv->id = id;
	priv->count = count;
	priv->psi = psi;
	INIT_LIST_HEAD(&priv->list);

	char name[PSTORE_NAMELEN];
	pstore_record_name(name, sizeof(name), type, psname, id, compressed);

	MutexGuard guard(d_inode(root)->i_mutex);
	struct dentry *dentry = d_alloc_name(root, name);
	if (!dentry) {
		kfree(priv);
		iput(inode);
		return -ENOMEM;
	}
	memcpy(priv->data, data, size);
	priv->size = static_cast<ssize_t>(size);
	inode->i_size = static_cast<loff_t>(size);
	inode->i_private = priv;
	if (time.tv_sec)
		inode->i_mtime = inode->i_ctime = time;
	d_add(dentry, inode);
	{
		SpinLockIrqSaveGuard list_guard(allpstore_lock);
		list_add(&priv->list, &allpstore);
	}
	return 0;
}
