// The "tomoyo" directory of securityfs: nine policy files that forward to
// the control machinery, and "self_domain", through which a process reads
// its own domain and asks for a manual domain transition.
#include "common.h"

#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

// Longest name a manual domain transition accepts.
constexpr size_t TOMOYO_SELF_DOMAIN_MAX = 4085;

// Whether a «task manual_domain_transition» entry names the domain asked
// for: the name must be equal, patterns play no part.
bool tomoyo_check_task_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = container_of(const_cast<struct tomoyo_acl_info *>(ptr), struct tomoyo_task_acl, head);
	return !tomoyo_pathcmp(acl->domainname, r->param.task.domainname);
}

// The domain of the caller's credentials for the manual transition;
// 0, or a negative errno.
int switch_own_domain(struct tomoyo_domain_info *new_domain)
{
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	auto *old_domain = static_cast<struct tomoyo_domain_info *>(cred->security);
	atomic_inc(&new_domain->users);
	cred->security = new_domain;
	if (old_domain)
		atomic_dec(&old_domain->users);
	commit_creds(cred);
	return 0;
}

int tomoyo_open(struct inode *, struct file *file)
{
	const int key = reinterpret_cast<uintptr_t>(file_inode(file)->i_private);
	return tomoyo_open_control(key, file);
}

int tomoyo_release(struct inode *, struct file *file)
{
	tomoyo_close_control(static_cast<struct tomoyo_io_buffer *>(file->private_data));
	return 0;
}

unsigned int tomoyo_poll(struct file *file, struct poll_table_struct *wait)
{
	return tomoyo_poll_control(file, wait);
}

// The control functions count in int: a larger request is served in part.
size_t clamp_count(size_t count)
{
	return count > INT_MAX ? INT_MAX : count;
}

ssize_t tomoyo_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	count = clamp_count(count);
	return tomoyo_read_control(static_cast<struct tomoyo_io_buffer *>(file->private_data), buf, count);
}

ssize_t tomoyo_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	count = clamp_count(count);
	return tomoyo_write_control(static_cast<struct tomoyo_io_buffer *>(file->private_data), buf, count);
}

loff_t tomoyo_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

constinit const struct file_operations tomoyo_operations = {
	.llseek = tomoyo_llseek,
	.read = tomoyo_read,
	.write = tomoyo_write,
	.poll = tomoyo_poll,
	.open = tomoyo_open,
	.release = tomoyo_release,
};

constinit const struct file_operations tomoyo_self_operations = {
	.read = tomoyo_read_self,
	.write = tomoyo_write_self,
};

void __init tomoyo_create_entry(const char *name, const umode_t mode, struct dentry *parent, const u8 key)
{
	securityfs_create_file(name, mode, parent, reinterpret_cast<void *>(static_cast<uintptr_t>(key)),
			       &tomoyo_operations);
}

} // namespace

extern "C" {

ssize_t tomoyo_read_self(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	const char *domain = tomoyo_domain()->domainname->name;
	const loff_t len = strlen(domain);
	loff_t pos = *ppos;
	if (pos >= len || !count)
		return 0;
	if (static_cast<loff_t>(count) > len - pos)
		count = len - pos;
	if (copy_to_user(buf, domain + pos, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

ssize_t tomoyo_write_self(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (!count || count > TOMOYO_SELF_DOMAIN_MAX)
		return -ENOMEM;
	auto *data = static_cast<char *>(kzalloc(count + 1, GFP_NOFS));
	if (!data)
		return -ENOMEM;
	struct DataFree {
		char *p;
		~DataFree() { kfree(p); }
	} data_free{data};
	if (copy_from_user(data, buf, count))
		return -EFAULT;
	tomoyo_normalize_line(reinterpret_cast<unsigned char *>(data));
	if (!tomoyo_correct_domain(reinterpret_cast<const unsigned char *>(data)))
		return -EINVAL;
	struct tomoyo_path_info name;
	name.name = data;
	tomoyo_fill_path_info(&name);
	int error = 0;
	{
		TomoyoReadSection section;
		// The caller's own ACL decides, whatever its profile's mode.
		struct tomoyo_request_info r;
		tomoyo_init_request_info(&r, nullptr, 0);
		r.param_type = TOMOYO_TYPE_MANUAL_TASK_ACL;
		r.param.task.domainname = &name;
		tomoyo_check_acl(&r, tomoyo_check_task_acl);
		if (!r.granted) {
			error = -EPERM;
		} else {
			struct tomoyo_domain_info *new_domain = tomoyo_assign_domain(data, true);
			error = new_domain ? switch_own_domain(new_domain) : -ENOENT;
		}
	}
	return error ? error : static_cast<ssize_t>(count);
}

// Creates the files only when TOMOYO is the active module: the
// initialising task then runs in the kernel domain.
int __init tomoyo_initerface_init(void)
{
	if (current_cred()->security != &tomoyo_kernel_domain)
		return 0;
	struct dentry *tomoyo_dir = securityfs_create_dir("tomoyo", nullptr);
	tomoyo_create_entry("query", 0600, tomoyo_dir, TOMOYO_QUERY);
	tomoyo_create_entry("domain_policy", 0600, tomoyo_dir, TOMOYO_DOMAINPOLICY);
	tomoyo_create_entry("exception_policy", 0600, tomoyo_dir, TOMOYO_EXCEPTIONPOLICY);
	tomoyo_create_entry("audit", 0400, tomoyo_dir, TOMOYO_AUDIT);
	tomoyo_create_entry(".process_status", 0600, tomoyo_dir, TOMOYO_PROCESS_STATUS);
	tomoyo_create_entry("stat", 0644, tomoyo_dir, TOMOYO_STAT);
	tomoyo_create_entry("profile", 0600, tomoyo_dir, TOMOYO_PROFILE);
	tomoyo_create_entry("manager", 0600, tomoyo_dir, TOMOYO_MANAGER);
	tomoyo_create_entry("version", 0400, tomoyo_dir, TOMOYO_VERSION);
	securityfs_create_file("self_domain", 0666, tomoyo_dir, nullptr, &tomoyo_self_operations);
	tomoyo_load_builtin_policy();
	return 0;
}
fs_initcall(tomoyo_initerface_init);

} // extern "C"
