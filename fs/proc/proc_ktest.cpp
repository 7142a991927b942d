// Removal of proc entries and sysctl tables while they are in use: the
// remover waits for the calls inside, later calls fail, and each open
// file's release runs exactly once.
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>

#include "internal.h"

namespace {

struct blocking_entry {
	struct completion inside;   // the reader is in the registrant's read
	struct completion let_go;   // the reader may return
	struct completion removed;  // remove_proc_entry returned
	int releases;
	bool remover_done;
};

blocking_entry *the_entry;

ssize_t blocking_read(struct file *, char __user *, size_t, loff_t *)
{
	complete(&the_entry->inside);
	wait_for_completion(&the_entry->let_go);
	return 0;
}

int counting_release(struct inode *, struct file *)
{
	the_entry->releases++;
	return 0;
}

const struct file_operations blocking_fops = {
	.read = blocking_read,
	.release = counting_release,
};

int reader_thread(void *arg)
{
	auto *file = static_cast<struct file *>(arg);
	loff_t pos = 0;
	file->f_op->read(file, nullptr, 1, &pos);
	return 0;
}

int remover_thread(void *)
{
	remove_proc_entry("ktest_blocking", nullptr);
	__atomic_store_n(&the_entry->remover_done, true, __ATOMIC_RELEASE);
	complete(&the_entry->removed);
	return 0;
}

struct file *open_in_proc(const char *name)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
}

} // namespace

KTEST(proc, removal_waits_for_a_reader_inside)
{
	static blocking_entry e;
	the_entry = &e;
	init_completion(&e.inside);
	init_completion(&e.let_go);
	init_completion(&e.removed);
	e.releases = 0;
	e.remover_done = false;
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	KT_ASSERT(proc_create("ktest_blocking", 0444, nullptr, &blocking_fops) != nullptr);
	struct file *file = open_in_proc("ktest_blocking");
	KT_ASSERT(!IS_ERR(file));

	struct task_struct *reader = kthread_run(reader_thread, file, "ktest_proc_reader");
	KT_ASSERT(!IS_ERR(reader));
	wait_for_completion(&e.inside);
	struct task_struct *remover = kthread_run(remover_thread, nullptr, "ktest_proc_remover");
	KT_ASSERT(!IS_ERR(remover));
	// However long the remover runs, it cannot finish while the read is
	// inside.
	for (int i = 0; i < 100; i++)
		yield();
	KT_EXPECT(!__atomic_load_n(&e.remover_done, __ATOMIC_ACQUIRE));
	complete(&e.let_go);
	wait_for_completion(&e.removed);
	// Removal closed the open file on the registrant's side.
	KT_EXPECT_EQ(e.releases, 1);

	// Calls on the still-open file fail without reaching the registrant.
	loff_t pos = 0;
	KT_EXPECT_EQ(file->f_op->read(file, nullptr, 1, &pos), -EIO);
	struct file other = {};
	KT_EXPECT_EQ(file_inode(file)->i_fop->open(file_inode(file), &other), -ENOENT);
	fput(file);
	KT_EXPECT_EQ(e.releases, 1);
}

namespace {

struct blocking_sysctl {
	struct completion inside, let_go, unregistered;
	bool unregister_done;
	struct ctl_table_header *header;
};

blocking_sysctl *the_sysctl;
int ktest_value = 5;

int blocking_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	complete(&the_sysctl->inside);
	wait_for_completion(&the_sysctl->let_go);
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

struct ctl_table blocking_table[] = {
	{"ktest_blocking", &ktest_value, sizeof(int), 0444, nullptr, blocking_handler, nullptr, nullptr, nullptr},
	{},
};

int sysctl_reader(void *arg)
{
	auto *file = static_cast<struct file *>(arg);
	char buf[16];
	KernelAddrLimitGuard kernel_buffers;
	loff_t pos = 0;
	file->f_op->read(file, buf, sizeof(buf), &pos);
	return 0;
}

int sysctl_unregisterer(void *)
{
	unregister_sysctl_table(the_sysctl->header);
	__atomic_store_n(&the_sysctl->unregister_done, true, __ATOMIC_RELEASE);
	complete(&the_sysctl->unregistered);
	return 0;
}

} // namespace

KTEST(proc, sysctl_unregistration_waits_for_a_handler)
{
	static blocking_sysctl s;
	the_sysctl = &s;
	init_completion(&s.inside);
	init_completion(&s.let_go);
	init_completion(&s.unregistered);
	s.unregister_done = false;
	s.header = register_sysctl("debug", blocking_table);
	KT_ASSERT(s.header != nullptr);
	struct file *file = open_in_proc("sys/debug/ktest_blocking");
	KT_ASSERT(!IS_ERR(file));

	struct task_struct *reader = kthread_run(sysctl_reader, file, "ktest_sysctl_reader");
	KT_ASSERT(!IS_ERR(reader));
	wait_for_completion(&s.inside);
	struct task_struct *unreg = kthread_run(sysctl_unregisterer, nullptr, "ktest_sysctl_unreg");
	KT_ASSERT(!IS_ERR(unreg));
	for (int i = 0; i < 100; i++)
		yield();
	KT_EXPECT(!__atomic_load_n(&s.unregister_done, __ATOMIC_ACQUIRE));
	complete(&s.let_go);
	wait_for_completion(&s.unregistered);

	// The table is gone: reads fail and the name no longer resolves.
	char buf[16];
	loff_t pos = 0;
	{
		KernelAddrLimitGuard kernel_buffers;
		KT_EXPECT_EQ(file->f_op->read(file, buf, sizeof(buf), &pos), -ENOENT);
	}
	fput(file);
	struct file *again = open_in_proc("sys/debug/ktest_blocking");
	KT_EXPECT(IS_ERR(again) && PTR_ERR(again) == -ENOENT);
}

KTEST(proc, overlong_names_are_refused)
{
	char name[300];
	for (size_t i = 0; i < sizeof(name) - 1; i++)
		name[i] = 'a';
	name[256] = 0;
	KT_EXPECT(proc_mkdir(name, nullptr) == nullptr);
	name[255] = 0;
	struct proc_dir_entry *de = proc_mkdir(name, nullptr);
	KT_EXPECT(de != nullptr);
	proc_remove(de);
}
