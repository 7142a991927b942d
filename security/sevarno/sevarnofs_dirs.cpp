// The directories of the SEVarno control file system: "booleans",
// "class" and "policy_capabilities", rebuilt after every policy load, and
// "initial_contexts" and "avc", made at mount.
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/libfs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include "include/avc.h"
#include "include/classmap.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/sevarnofs_rules.h"
#include "sevarnofs.h"

using namespace sevarnofs;
using namespace sevarnofs_rules;

namespace sevarnofs {
struct dentry *bool_dir;
struct dentry *class_dir;
struct dentry *policycap_dir;
} // namespace sevarnofs

namespace {

// ------------------------------------------------------------ booleans

// The booleans of the last load and their pending values (sel_mutex).
int bool_num;
char **bool_pending_names;
int *bool_pending_values;

void free_bool_arrays(int num, char **names, int *values)
{
	if (names) {
		for (int i = 0; i < num; i++)
			kfree(names[i]);
	}
	kfree(names);
	kfree(values);
}

// The index of a boolean file, if its name is that of the pending boolean
// at its index (files of an earlier policy are stale): else -EINVAL.
int bool_index(struct file *filep)
{
	unsigned long index = ino_index(file_inode(filep)->i_ino);
	const char *name = reinterpret_cast<const char *>(filep->f_path.dentry->d_name.name);
	if (index >= static_cast<unsigned long>(bool_num) || strcmp(name, bool_pending_names[index]))
		return -EINVAL;
	return static_cast<int>(index);
}

ssize_t sel_read_bool(struct file *filep, char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sel_mutex);
	int index = bool_index(filep);
	if (index < 0)
		return index;
	int cur_enforcing = security_get_bool_value(index);
	if (cur_enforcing < 0)
		return cur_enforcing;
	return sel_read_formatted(buf, count, ppos, "%d %d", cur_enforcing, bool_pending_values[index]);
}

ssize_t sel_write_bool(struct file *filep, const char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sel_mutex);
	int ret = task_has_security(current, SECURITY__SETBOOL);
	if (ret)
		return ret;
	int index = bool_index(filep);
	if (index < 0)
		return index;
	int new_value;
	ret = sel_write_int(buf, count, ppos, &new_value);
	if (ret)
		return ret;
	bool_pending_values[index] = new_value ? 1 : 0;
	return count;
}

constinit const struct file_operations sel_bool_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_bool,
	.write = sel_write_bool,
};

ssize_t sel_commit_bools_write(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	MutexGuard guard(sel_mutex);
	int ret = task_has_security(current, SECURITY__SETBOOL);
	if (ret)
		return ret;
	int new_value;
	ret = sel_write_int(buf, count, ppos, &new_value);
	if (ret)
		return ret;
	if (new_value && bool_pending_values) {
		ret = security_set_bools(bool_num, bool_pending_values);
		if (ret)
			return ret;
	}
	return count;
}

// The label of a boolean file: the path label of "/booleans/<name>".
int bool_file_sid(const char *name, u32 *sid)
{
	auto *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	int ret;
	size_t len = snprintf(page, PAGE_SIZE, "/%s/%s", "booleans", name);
	if (len >= PAGE_SIZE)
		ret = -ENAMETOOLONG;
	else
		ret = security_genfs_sid("sevarnofs", page, SECCLASS_FILE, sid);
	kfree(page);
	return ret;
}

// ------------------------------------------------------------- classes

// Directory numbers of class and "perms" directories.
unsigned long last_class_ino;

ssize_t sel_read_class(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%d", ino_to_class(file_inode(file)->i_ino));
}

constinit const struct file_operations sel_class_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_class,
};

ssize_t sel_read_perm(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%d", ino_to_perm(file_inode(file)->i_ino));
}

constinit const struct file_operations sel_perm_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_perm,
};

// A name list of the security server, freed on every way out.
struct NameList {
	char **names = nullptr;
	int n = 0;
	NameList() = default;
	NameList(const NameList &) = delete;
	NameList &operator=(const NameList &) = delete;
	~NameList()
	{
		if (names) {
			for (int i = 0; i < n; i++)
				kfree(names[i]);
		}
		kfree(names);
	}
};

int sel_make_perm_files(const char *objclass, u16 classvalue, struct dentry *dir)
{
	NameList perms;
	int rc = security_get_permissions(objclass, &perms.names, &perms.n);
	if (rc)
		return rc;
	for (int i = 0; i < perms.n; i++) {
		if (!perms.names[i])
			continue;
		struct dentry *dentry = sel_make_file(dir, perms.names[i], S_IFREG | S_IRUGO, &sel_perm_ops,
						      perm_to_ino(classvalue, i + 1));
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

int sel_make_class_dir_entries(const char *classname, u16 index, struct dentry *dir)
{
	struct dentry *dentry = sel_make_file(dir, "index", S_IFREG | S_IRUGO, &sel_class_ops, class_to_ino(index));
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	dentry = sel_make_subdir(dir, "perms", &last_class_ino);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	return sel_make_perm_files(classname, index, dentry);
}

// -------------------------------------------------- policy capabilities

ssize_t sel_read_policycap(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = ino_index(file_inode(file)->i_ino);
	return sel_read_formatted(buf, count, ppos, "%d", security_policycap_supported(static_cast<unsigned int>(i)));
}

constinit const struct file_operations sel_policycap_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_policycap,
};

// ---------------------------------------------------- initial contexts

ssize_t sel_read_initcon(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	u32 sid = static_cast<u32>(ino_index(file_inode(file)->i_ino));
	char *con = nullptr;
	u32 len;
	int ret = security_sid_to_context(sid, &con, &len);
	if (ret)
		return ret;
	ssize_t rc = simple_read_from_buffer(buf, count, ppos, con, len);
	kfree(con);
	return rc;
}

constinit const struct file_operations sel_initcon_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_initcon,
};

// ------------------------------------------------------------------ avc

ssize_t sel_read_avc_cache_threshold(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return sel_read_formatted(buf, count, ppos, "%u", READ_ONCE(avc_cache_threshold));
}

ssize_t sel_write_avc_cache_threshold(struct file *, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int new_value;
	int ret = sel_write_uint_checked(SECURITY__SETSECPARAM, buf, count, ppos, &new_value);
	if (ret)
		return ret;
	WRITE_ONCE(avc_cache_threshold, new_value);
	return count;
}

constinit const struct file_operations sel_avc_cache_threshold_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_avc_cache_threshold,
	.write = sel_write_avc_cache_threshold,
};

ssize_t sel_read_avc_hash_stats(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	auto *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	int length = avc_get_hash_stats(page);
	ssize_t ret = simple_read_from_buffer(buf, count, ppos, page, length);
	kfree(page);
	return ret;
}

constinit const struct file_operations sel_avc_hash_stats_ops = {
	.llseek = generic_file_llseek,
	.read = sel_read_avc_hash_stats,
};

int sel_avc_stats_seq_show(struct seq_file *seq, void *)
{
	seq_puts(seq, "lookups hits misses allocations reclaims frees\n");
	unsigned int cpu;
	for_each_possible_cpu(cpu)
	{
		const struct avc_cache_stats *st = avc_cache_stats_cpu(cpu);
		unsigned int lookups = READ_ONCE(st->lookups);
		unsigned int misses = READ_ONCE(st->misses);
		seq_printf(seq, "%u %u %u %u %u %u\n", lookups, lookups - misses, misses, READ_ONCE(st->allocations),
			   READ_ONCE(st->reclaims), READ_ONCE(st->frees));
	}
	return 0;
}

int sel_open_avc_cache_stats(struct inode *, struct file *file)
{
	return single_open(file, sel_avc_stats_seq_show, nullptr);
}

constinit const struct file_operations sel_avc_cache_stats_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sel_open_avc_cache_stats,
	.release = single_release,
};

} // namespace

namespace sevarnofs {

constinit const struct file_operations sel_commit_bools_ops = {
	.llseek = generic_file_llseek,
	.write = sel_commit_bools_write,
};

int sel_make_bools(void)
{
	free_bool_arrays(bool_num, bool_pending_names, bool_pending_values);
	bool_pending_names = nullptr;
	bool_pending_values = nullptr;
	bool_num = 0;
	sel_remove_entries(bool_dir);

	int num = 0;
	char **names = nullptr;
	int *values = nullptr;
	int ret = security_get_bools(&num, &names, &values);
	if (ret)
		goto err;
	for (int i = 0; i < num; i++) {
		u32 sid;
		ret = bool_file_sid(names[i], &sid);
		if (ret)
			goto err;
		struct dentry *dentry = sel_make_file(bool_dir, names[i], S_IFREG | S_IRUGO | S_IWUSR, &sel_bool_ops,
						      i | SEL_BOOL_INO_OFFSET);
		if (IS_ERR(dentry)) {
			ret = PTR_ERR(dentry);
			goto err;
		}
		if (auto *isec = static_cast<struct inode_security_struct *>(dentry->d_inode->i_security)) {
			isec->sid = sid;
			isec->initialized = 1;
		}
	}
	bool_num = num;
	bool_pending_names = names;
	bool_pending_values = values;
	return 0;
err:
	free_bool_arrays(num, names, values);
	sel_remove_entries(bool_dir);
	return ret;
}

int sel_make_classes(void)
{
	sel_remove_entries(class_dir);
	NameList classes;
	int rc = security_get_classes(&classes.names, &classes.n);
	if (rc)
		return rc;
	last_class_ino = first_class_dir_ino(classes.n);
	for (int i = 0; i < classes.n; i++) {
		if (!classes.names[i])
			continue;
		struct dentry *class_name_dir = sel_make_subdir(class_dir, classes.names[i], &last_class_ino);
		if (IS_ERR(class_name_dir))
			return PTR_ERR(class_name_dir);
		rc = sel_make_class_dir_entries(classes.names[i], static_cast<u16>(i + 1), class_name_dir);
		if (rc)
			return rc;
	}
	return 0;
}

int sel_make_policycap(void)
{
	sel_remove_entries(policycap_dir);
	for (unsigned int iter = 0; iter < POLICYDB_CAPABILITY_MAX; iter++) {
		struct dentry *dentry = sel_make_file(policycap_dir, sevarno_policycap_names[iter], S_IFREG | S_IRUGO,
						      &sel_policycap_ops, iter | SEL_POLICYCAP_INO_OFFSET);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

int sel_make_avc_files(struct dentry *dir)
{
	struct {
		const char *name;
		const struct file_operations *ops;
		int mode;
	} const files[] = {
		{"cache_threshold", &sel_avc_cache_threshold_ops, S_IRUGO | S_IWUSR},
		{"hash_stats", &sel_avc_hash_stats_ops, S_IRUGO},
		{"cache_stats", &sel_avc_cache_stats_ops, S_IRUGO},
	};
	for (const auto &f : files) {
		struct dentry *dentry = sel_make_file(dir, f.name, S_IFREG | f.mode, f.ops, ++sel_last_ino);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

int sel_make_initcon_files(struct dentry *dir)
{
	for (u32 i = 1; i <= SECINITSID_NUM; i++) {
		struct dentry *dentry = sel_make_file(dir, security_get_initial_sid_context(i), S_IFREG | S_IRUGO,
						      &sel_initcon_ops, i | SEL_INITCON_INO_OFFSET);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
	}
	return 0;
}

} // namespace sevarnofs
