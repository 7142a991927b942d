// The SEVarno control file system "sevarnofs", mounted at /sys/fs/sevarno:
// the fixed tree, its inode numbering, the permission model and the core
// control files (load, enforce, checkreqprot, the policy flags, status and
// the policy read-back).
#include "sevarnofs.h"

#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/stat.h>
#include <uapi/varno/stat.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/sevarnofs_rules.h"
#include "ss/policydb_rules.h"

using namespace sevarnofs_rules;

unsigned int sevarno_checkreqprot = 0;
struct path sevarno_null;

namespace {

// "checkreqprot=N": any base; a value that is no number leaves the flag.
int __init checkreqprot_setup(char *str)
{
	unsigned long checkreqprot;
	if (str && !kstrtoul(str, 0, &checkreqprot))
		sevarno_checkreqprot = checkreqprot ? 1 : 0;
	return 1;
}

} // namespace
__setup("checkreqprot=", checkreqprot_setup);

namespace sevarnofs {

DEFINE_MUTEX(sel_mutex);
unsigned long sel_last_ino = SEL_INO_NEXT - 1;

int task_has_security(struct task_struct *tsk, u32 perms)
{
	u32 sid;
	{
		RcuReadGuard rcu;
		const auto *tsec = static_cast<const struct task_security_struct *>(__task_cred(tsk)->security);
		if (!tsec)
			return -EACCES;
		sid = tsec->sid;
	}
	return avc_has_perm(sid, SECINITSID_SECURITY, SECCLASS_SECURITY, perms, nullptr);
}

struct inode *sel_make_inode(struct super_block *sb, int mode)
{
	struct inode *ret = new_inode(sb);
	if (ret) {
		ret->i_mode = mode;
		ret->i_atime = ret->i_mtime = ret->i_ctime = current_fs_time(sb);
	}
	return ret;
}

int sel_make_dir(struct inode *dir, struct dentry *dentry, unsigned long *ino)
{
	struct inode *inode = sel_make_inode(dir->i_sb, S_IFDIR | 0555);
	if (!inode)
		return -ENOMEM;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_ino = ++(*ino);
	// The directory's own "." entry.
	inc_nlink(inode);
	d_add(dentry, inode);
	// Its ".." entry in the parent.
	inc_nlink(dir);
	return 0;
}

struct dentry *sel_make_subdir(struct dentry *dir, const char *name, unsigned long *ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	int ret = sel_make_dir(dir->d_inode, dentry, ino);
	if (ret) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(ret));
	}
	return dentry;
}

struct dentry *sel_make_file(struct dentry *dir, const char *name, int mode, const struct file_operations *fops,
			     unsigned long ino)
{
	struct dentry *dentry = d_alloc_name(dir, name);
	if (!dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	struct inode *inode = sel_make_inode(dir->d_sb, mode);
	if (!inode) {
		dput(dentry);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	inode->i_fop = fops;
	inode->i_ino = ino;
	d_add(dentry, inode);
	return dentry;
}

namespace {

bool positive(const struct dentry *dentry)
{
	return dentry->d_inode && !d_unhashed(dentry);
}

// The first live child of dir, referenced, or null.
struct dentry *first_child(struct dentry *dir)
{
	SpinLockGuard guard(dir->d_lock);
	struct dentry *child;
	list_for_each_entry(child, &dir->d_subdirs, d_child)
	{
		SpinLockGuard child_guard(child->d_lock);
		if (positive(child))
			return dget_dlock(child);
	}
	return nullptr;
}

} // namespace

void sel_remove_entries(struct dentry *de)
{
	while (struct dentry *child = first_child(de)) {
		if (S_ISDIR(child->d_inode->i_mode))
			sel_remove_entries(child);
		{
			MutexGuard guard(de->d_inode->i_mutex);
			int ret = S_ISDIR(child->d_inode->i_mode) ? simple_rmdir(de->d_inode, child)
								  : simple_unlink(de->d_inode, child);
			d_drop(child);
			(void)ret;
		}
		dput(child);
	}
}

namespace {

// Copies a small write into a zeroed page: 0 or the error.
int sel_copy_small_write(const char __user *buf, size_t count, loff_t *ppos, char **pagep)
{
	if (count >= PAGE_SIZE)
		return -ENOMEM;
	// No partial writes.
	if (*ppos != 0)
		return -EINVAL;
	auto *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	if (copy_from_user(page, buf, count)) {
		kfree(page);
		return -EFAULT;
	}
	*pagep = page;
	return 0;
}

} // namespace

int sel_write_int(const char __user *buf, size_t count, loff_t *ppos, int *val)
{
	char *page;
	int ret = sel_copy_small_write(buf, count, ppos, &page);
	if (ret)
		return ret;
	if (sscanf(page, "%d", val) != 1)
		ret = -EINVAL;
	kfree(page);
	return ret;
}

ssize_t sel_read_formatted(char __user *buf, size_t count, loff_t *ppos, const char *fmt, ...)
{
	char tmpbuf[32];
	va_list args;
	va_start(args, fmt);
	ssize_t length = vscnprintf(tmpbuf, sizeof(tmpbuf), fmt, args);
	va_end(args);
	return simple_read_from_buffer(buf, count, ppos, tmpbuf, length);
}

int sel_write_uint_checked(u32 perms, const char __user *buf, size_t count, loff_t *ppos, unsigned int *val)
{
	int ret = task_has_security(current, perms);
	if (ret)
		return ret;
	return sel_write_uint(buf, count, ppos, val);
}

int sel_write_uint(const char __user *buf, size_t count, loff_t *ppos, unsigned int *val)
{
	char *page;
	int ret = sel_copy_small_write(buf, count, ppos, &page);
	if (ret)
		return ret;
	if (sscanf(page, "%u", val) != 1)
		ret = -EINVAL;
	kfree(page);
	return ret;
}

} // namespace sevarnofs

using namespace sevarnofs;

namespace {

struct vfsmount *sevarnofs_mount;
struct kobject *sevarnofs_kobj;
// The policy file is open (sel_mutex).
bool policy_opened;

// ------------------------------------------------------------ enforce

ssize_t sel_read_enforce(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%d", READ_ONCE(sevarno_enforcing));
}

ssize_t sel_write_enforce(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	int new_value;
	int ret = sel_write_int(buf, count, ppos, &new_value);
	if (ret)
		return ret;
	int old_value = READ_ONCE(sevarno_enforcing);
	if (new_value != old_value) {
		ret = task_has_security(current, SECURITY__SETENFORCE);
		if (ret)
			return ret;
		audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_STATUS,
			  "enforcing=%d old_enforcing=%d auid=%u ses=%u", new_value, old_value,
			  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
		WRITE_ONCE(sevarno_enforcing, new_value);
		if (new_value)
			avc_ss_reset(0);
		selnl_notify_setenforce(new_value);
		sevarno_status_update_setenforce(new_value);
	}
	return count;
}

constinit const struct file_operations sel_enforce_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_enforce,
	.write = sel_write_enforce,
};

// -------------------------------------------------------- checkreqprot

ssize_t sel_read_checkreqprot(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%u", READ_ONCE(sevarno_checkreqprot));
}

ssize_t sel_write_checkreqprot(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int new_value;
	int ret = sel_write_uint_checked(SECURITY__SETCHECKREQPROT, buf, count, ppos, &new_value);
	if (ret)
		return ret;
	WRITE_ONCE(sevarno_checkreqprot, new_value ? 1 : 0);
	return count;
}

constinit const struct file_operations sel_checkreqprot_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_checkreqprot,
	.write = sel_write_checkreqprot,
};

// ---------------------------------------------------------------- load

// Frees the copy of a written policy on every way out.
struct PolicyCopy {
	void *data;
	explicit PolicyCopy(void *d) : data(d) {}
	PolicyCopy(const PolicyCopy &) = delete;
	PolicyCopy &operator=(const PolicyCopy &) = delete;
	~PolicyCopy() { vfree(data); }
};

ssize_t sel_write_load(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sel_mutex);
	int ret = task_has_security(current, SECURITY__LOAD_POLICY);
	if (ret)
		return ret;
	// No partial writes.
	if (*ppos != 0)
		return -EINVAL;
	if (count > SEL_LOAD_MAX)
		return -EFBIG;
	PolicyCopy data(vmalloc(count ? count : 1));
	if (!data.data)
		return -ENOMEM;
	if (copy_from_user(data.data, buf, count))
		return -EFAULT;
	ret = security_load_policy(data.data, count);
	if (ret)
		return ret;
	ret = sel_make_bools();
	if (!ret)
		ret = sel_make_classes();
	if (!ret)
		ret = sel_make_policycap();
	audit_log(current->audit_context, GFP_KERNEL, AUDIT_MAC_POLICY_LOAD, "policy loaded auid=%u ses=%u",
		  from_kuid(&init_user_ns, audit_get_loginuid(current)), audit_get_sessionid(current));
	if (ret)
		return ret;
	return count;
}

constinit const struct file_operations sel_load_ops = {
	.llseek = generic_file_llseek,
	.write = sel_write_load,
};

// ---------------------------------------------------- read-only flags

ssize_t sel_read_policyvers(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%u", POLICYDB_VERSION_MAX);
}

constinit const struct file_operations sel_policyvers_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policyvers,
};

ssize_t sel_read_mls(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%d", security_mls_enabled());
}

constinit const struct file_operations sel_mls_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_mls,
};

// reject_unknown and deny_unknown share one read, told apart by inode.
ssize_t sel_read_handle_unknown(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long ino = file_inode(filp)->i_ino;
	int handle_unknown =
		(ino == SEL_REJECT_UNKNOWN) ? security_get_reject_unknown() : !security_get_allow_unknown();
	return sel_read_formatted(buf, count, ppos, "%d", handle_unknown);
}

constinit const struct file_operations sel_handle_unknown_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_handle_unknown,
};

// Present, with no read or write.
constinit const struct file_operations sel_disable_ops = {
	.llseek = generic_file_llseek,
};

// -------------------------------------------------------------- status

int sel_open_handle_status(struct inode *, struct file *filp)
{
	struct page *status = sevarno_kernel_status_page();
	if (!status)
		return -ENOMEM;
	filp->private_data = status;
	return 0;
}

ssize_t sel_read_handle_status(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	auto *status = static_cast<struct page *>(filp->private_data);
	return simple_read_from_buffer(buf, count, ppos, page_address(status), sizeof(struct sevarno_kernel_status));
}

int sel_mmap_handle_status(struct file *filp, struct vm_area_struct *vma)
{
	auto *status = static_cast<struct page *>(filp->private_data);
	unsigned long size = vma->vm_end - vma->vm_start;
	// Only the one page, from its start.
	if (vma->vm_pgoff > 0 || size != PAGE_SIZE)
		return -EIO;
	if (vma->vm_flags & VMA_WRITE)
		return -EPERM;
	// Never writable later either.
	vma->vm_flags &= ~VMA_MAY_WRITE;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(status), size, vma->vm_page_prot);
}

constinit const struct file_operations sel_handle_status_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_handle_status,
	.mmap = sel_mmap_handle_status,
	.open = sel_open_handle_status,
};

// -------------------------------------------------------------- policy

// The snapshot of the active policy an open policy file reads.
struct policy_load_memory {
	size_t len;
	void *data;
};

int sel_open_policy(struct inode *inode, struct file *filp)
{
	MutexGuard guard(sel_mutex);
	int rc = task_has_security(current, SECURITY__READ_POLICY);
	if (rc)
		return rc;
	if (policy_opened)
		return -EBUSY;
	auto *plm = static_cast<struct policy_load_memory *>(kzalloc(sizeof(struct policy_load_memory), GFP_KERNEL));
	if (!plm)
		return -ENOMEM;
	{
		MutexGuard iguard(inode->i_mutex);
		i_size_write(inode, security_policydb_len());
	}
	rc = security_read_policy(&plm->data, &plm->len);
	if (rc) {
		kfree(plm);
		return rc;
	}
	policy_opened = true;
	filp->private_data = plm;
	return 0;
}

int sel_release_policy(struct inode *, struct file *filp)
{
	auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	MutexGuard guard(sel_mutex);
	policy_opened = false;
	vfree(plm->data);
	kfree(plm);
	return 0;
}

ssize_t sel_read_policy(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	auto *plm = static_cast<struct policy_load_memory *>(filp->private_data);
	MutexGuard guard(sel_mutex);
	int ret = task_has_security(current, SECURITY__READ_POLICY);
	if (ret)
		return ret;
	return simple_read_from_buffer(buf, count, ppos, plm->data, plm->len);
}

int sel_mmap_policy_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *plm = static_cast<struct policy_load_memory *>(vma->vm_file->private_data);
	if (vmf->flags & (FLT_MKWRITE | FLT_WRITE))
		return FR_SIGBUS;
	unsigned long offset = vmf->pgoff << PAGE_SHIFT;
	if (offset >= round_up(plm->len, PAGE_SIZE))
		return FR_SIGBUS;
	struct page *page = vmalloc_to_page(static_cast<char *>(plm->data) + offset);
	get_page(page);
	vmf->page = page;
	return 0;
}

int sel_mmap_policy_mkwrite(struct vm_area_struct *, struct vm_fault *)
{
	return FR_SIGBUS;
}

constinit const struct vm_operations_struct sel_mmap_policy_ops = {
	.fault = sel_mmap_policy_fault,
	.page_mkwrite = sel_mmap_policy_mkwrite,
};

int sel_mmap_policy(struct file *, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VMA_SHARED) {
		// Not writable now, and never made so later.
		vma->vm_flags &= ~VMA_MAY_WRITE;
		if (vma->vm_flags & VMA_WRITE)
			return -EACCES;
	}
	vma->vm_flags |= VMA_DONT_EXPAND | VMA_DONT_DUMP;
	vma->vm_ops = &sel_mmap_policy_ops;
	return 0;
}

constinit const struct file_operations sel_policy_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policy,
	.mmap = sel_mmap_policy,
	.open = sel_open_policy,
	.release = sel_release_policy,
};

// ----------------------------------------------------------- the tree

// The fixed files by inode number; the entry at SEL_INO_NEXT ends them.
constexpr auto sevarno_files = [] {
	struct files {
		struct tree_descr entry[SEL_INO_NEXT + 1];
	} f{};
	auto set = [&f](unsigned long ino, const char *name, const struct file_operations *ops, int mode) {
		f.entry[ino] = {name, ops, mode};
	};
	set(SEL_LOAD, "load", &sel_load_ops, S_IRUSR | S_IWUSR);
	set(SEL_ENFORCE, "enforce", &sel_enforce_ops, S_IRUGO | S_IWUSR);
	set(SEL_CONTEXT, "context", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_ACCESS, "access", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_CREATE, "create", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_RELABEL, "relabel", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_USER, "user", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_POLICYVERS, "policyvers", &sel_policyvers_ops, S_IRUGO);
	set(SEL_COMMIT_BOOLS, "commit_pending_bools", &sel_commit_bools_ops, S_IWUSR);
	set(SEL_MLS, "mls", &sel_mls_ops, S_IRUGO);
	set(SEL_DISABLE, "disable", &sel_disable_ops, S_IWUSR);
	set(SEL_MEMBER, "member", &transaction_ops, S_IRUGO | S_IWUGO);
	set(SEL_CHECKREQPROT, "checkreqprot", &sel_checkreqprot_ops, S_IRUGO | S_IWUSR);
	set(SEL_REJECT_UNKNOWN, "reject_unknown", &sel_handle_unknown_ops, S_IRUGO);
	set(SEL_DENY_UNKNOWN, "deny_unknown", &sel_handle_unknown_ops, S_IRUGO);
	set(SEL_STATUS, "status", &sel_handle_status_ops, S_IRUGO);
	set(SEL_POLICY, "policy", &sel_policy_ops, S_IRUGO);
	set(SEL_INO_NEXT, "", nullptr, 0);
	return f;
}();

// The "null" character device with the devnull label.
int sel_make_null(struct dentry *root)
{
	struct dentry *dentry = d_alloc_name(root, "null");
	if (!dentry)
		return -ENOMEM;
	struct inode *inode = sel_make_inode(root->d_sb, S_IFCHR | S_IRUGO | S_IWUGO);
	if (!inode) {
		dput(dentry);
		return -ENOMEM;
	}
	inode->i_ino = ++sel_last_ino;
	init_special_inode(inode, S_IFCHR | S_IRUGO | S_IWUGO, MKDEV(1, 3));
	if (auto *isec = static_cast<struct inode_security_struct *>(inode->i_security)) {
		isec->sid = SECINITSID_DEVNULL;
		isec->sclass = SECCLASS_CHR_FILE;
		isec->initialized = 1;
	}
	d_add(dentry, inode);
	sevarno_null.dentry = dentry;
	return 0;
}

int sel_fill_super(struct super_block *sb, void *, int)
{
	int ret = simple_fill_super(sb, SEVARNO_MAGIC, sevarno_files.entry);
	if (ret)
		goto err;
	{
		struct dentry *root = sb->s_root;
		bool_dir = sel_make_subdir(root, "booleans", &sel_last_ino);
		if (IS_ERR(bool_dir)) {
			ret = PTR_ERR(bool_dir);
			bool_dir = nullptr;
			goto err;
		}
		ret = sel_make_null(root);
		if (ret)
			goto err;
		struct dentry *dentry = sel_make_subdir(root, "avc", &sel_last_ino);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			goto err;
		}
		ret = sel_make_avc_files(dentry);
		if (ret)
			goto err;
		dentry = sel_make_subdir(root, "initial_contexts", &sel_last_ino);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			goto err;
		}
		ret = sel_make_initcon_files(dentry);
		if (ret)
			goto err;
		class_dir = sel_make_subdir(root, "class", &sel_last_ino);
		if (IS_ERR(class_dir)) {
			ret = PTR_ERR(class_dir);
			class_dir = nullptr;
			goto err;
		}
		policycap_dir = sel_make_subdir(root, "policy_capabilities", &sel_last_ino);
		if (IS_ERR(policycap_dir)) {
			ret = PTR_ERR(policycap_dir);
			policycap_dir = nullptr;
			goto err;
		}
	}
	return 0;
err:
	pr_err("SEVarno: %s:  failed while creating inodes\n", "sel_fill_super");
	return ret;
}

struct dentry *sel_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, sel_fill_super);
}

struct file_system_type sel_fs_type = {
	.name = "sevarnofs",
	.mount = sel_mount,
	.kill_sb = kill_litter_super,
};

} // namespace

extern "C" int __init init_sel_fs(void)
{
	if (!sevarno_enabled)
		return 0;
	sevarnofs_kobj = kobject_create_and_add("sevarno", fs_kobj);
	if (!sevarnofs_kobj)
		return -ENOMEM;
	int err = register_filesystem(&sel_fs_type);
	if (err) {
		kobject_put(sevarnofs_kobj);
		return err;
	}
	sevarno_null.mnt = sevarnofs_mount = kern_mount(&sel_fs_type);
	if (IS_ERR(sevarnofs_mount)) {
		pr_err("sevarnofs:  could not mount!\n");
		err = PTR_ERR(sevarnofs_mount);
		sevarnofs_mount = nullptr;
		sevarno_null.mnt = nullptr;
	}
	return err;
}
