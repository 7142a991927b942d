// Removal of proc entries and sysctl tables while they are in use: the
// remover waits for the calls inside, later calls fail, and each open
// file's release runs exactly once.
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest_proc.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/sysctl.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <uapi/varno/stat.h>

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
	struct file *file = ktest_open_in_proc("ktest_blocking");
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
	struct file *file = ktest_open_in_proc("sys/debug/ktest_blocking");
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
	struct file *again = ktest_open_in_proc("sys/debug/ktest_blocking");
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

namespace {

const struct file_operations plain_fops = {};

// The names of a directory listing after "." and "..", in order.
struct listing {
	struct dir_context ctx;
	char names[8][16];
	loff_t positions[8];
	int n;
	int room; // names the caller's buffer takes before it is full
};

int collect_name(struct dir_context *ctx, const char *name, int len, loff_t pos, u64, unsigned int)
{
	auto *l = reinterpret_cast<struct listing *>(ctx);
	if (l->room-- <= 0)
		return -EINVAL;
	if (len > 0 && name[0] == '.')
		return 0;
	if (l->n < 8 && len < 16) {
		memcpy(l->names[l->n], name, static_cast<size_t>(len));
		l->names[l->n][len] = 0;
		l->positions[l->n] = pos;
		l->n++;
	}
	return 0;
}

} // namespace

KTEST(proc, registration_modes_names_and_shadowing)
{
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	struct proc_dir_entry *dir = proc_mkdir("ktest_tree", nullptr);
	KT_ASSERT(dir != nullptr);
	KT_EXPECT_EQ(dir->mode, static_cast<umode_t>(S_IFDIR | 0555));
	KT_EXPECT_EQ(dir->nlink, 2u);

	// No permission bits: readable by all. A directory mode is refused.
	struct proc_dir_entry *file = proc_create("ktest_tree/plain", 0, nullptr, &plain_fops);
	KT_ASSERT(file != nullptr);
	KT_EXPECT(file->parent == dir);
	KT_EXPECT_EQ(file->mode, static_cast<umode_t>(S_IFREG | 0444));
	KT_EXPECT_EQ(file->nlink, 1u);
	KT_EXPECT(proc_create("ktest_tree/dir", S_IFDIR | 0555, nullptr, &plain_fops) == nullptr);
	KT_EXPECT(proc_create("ktest_nosuchdir/foo", 0444, nullptr, &plain_fops) == nullptr);
	KT_EXPECT(proc_create("ktest_tree/", 0444, nullptr, &plain_fops) == nullptr);

	// A subdirectory counts in its parent's links; a link keeps its target.
	struct proc_dir_entry *sub = proc_mkdir_mode("sub", 0500, dir);
	KT_ASSERT(sub != nullptr);
	KT_EXPECT_EQ(sub->mode, static_cast<umode_t>(S_IFDIR | 0500));
	KT_EXPECT_EQ(dir->nlink, 3u);
	struct proc_dir_entry *link = proc_symlink("link", dir, "plain");
	KT_ASSERT(link != nullptr);
	KT_EXPECT_EQ(link->mode, static_cast<umode_t>(S_IFLNK | 0777));
	KT_EXPECT_EQ(link->size, 5);
	KT_EXPECT(link->low_ino >= 0xF0000000U);

	// A second "plain" shadows the first for lookup and is listed first.
	static int newer_data;
	struct proc_dir_entry *newer = proc_create_data("plain", 0444, dir, &plain_fops, &newer_data);
	KT_ASSERT(newer != nullptr);
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, "ktest_tree/plain", O_RDONLY);
	KT_ASSERT(!IS_ERR(f));
	KT_EXPECT(PDE_DATA(file_inode(f)) == &newer_data);
	KT_EXPECT_EQ(file_inode(f)->i_ino, static_cast<unsigned long>(newer->low_ino));
	fput(f);

	struct file *d = file_open_root(mnt->mnt_root, mnt, "ktest_tree", O_RDONLY | O_DIRECTORY);
	KT_ASSERT(!IS_ERR(d));
	static struct listing l;
	l = {};
	l.ctx.actor = collect_name;
	l.room = 100;
	KT_EXPECT(iterate_dir(d, &l.ctx) >= 0);
	KT_ASSERT_EQ(l.n, 4);
	const char *const order[] = {"plain", "link", "sub", "plain"};
	for (int i = 0; i < 4; i++) {
		KT_EXPECT_STREQ(l.names[i], order[i]);
		KT_EXPECT_EQ(l.positions[i], static_cast<loff_t>(2 + i));
	}
	// A listing stopped inside resumes at the next entry.
	KT_EXPECT_EQ(vfs_llseek(d, 0, SEEK_SET), 0);
	l = {};
	l.ctx.actor = collect_name;
	l.room = 4; // ".", "..", "plain", "link"
	iterate_dir(d, &l.ctx);
	KT_EXPECT_EQ(l.n, 2);
	l.room = 100;
	l.n = 0;
	iterate_dir(d, &l.ctx);
	KT_ASSERT_EQ(l.n, 2);
	KT_EXPECT_STREQ(l.names[0], "sub");
	KT_EXPECT_STREQ(l.names[1], "plain");

	// Removal takes the newer away and leaves the older in its place.
	remove_proc_entry("plain", dir);
	KT_EXPECT_EQ(vfs_llseek(d, 0, SEEK_SET), 0);
	l = {};
	l.ctx.actor = collect_name;
	l.room = 100;
	iterate_dir(d, &l.ctx);
	KT_ASSERT_EQ(l.n, 3);
	KT_EXPECT_STREQ(l.names[0], "link");
	KT_EXPECT_STREQ(l.names[2], "plain");
	fput(d);

	// The subtree goes whole.
	remove_proc_entry("sub", dir);
	KT_EXPECT_EQ(dir->nlink, 2u);
	KT_EXPECT_EQ(remove_proc_subtree("ktest_tree", nullptr), 0);
	KT_EXPECT_EQ(remove_proc_subtree("ktest_tree", nullptr), -ENOENT);
}

namespace {

int sysctl_a = 1, sysctl_b = 2, sysctl_c = 3;
struct ctl_table_poll sysctl_a_poll;

struct ctl_table bad_mode_table[] = {
	{"exec", &sysctl_a, sizeof(int), 0755, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
struct ctl_table no_maxlen_table[] = {
	{"nomax", &sysctl_a, 0, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
struct ctl_table first_table[] = {
	{"a", &sysctl_a, sizeof(int), 0644, nullptr, proc_dointvec, &sysctl_a_poll, nullptr, nullptr},
	{"ro", &sysctl_c, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
struct ctl_table second_table[] = {
	{"b", &sysctl_b, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
struct ctl_table duplicate_table[] = {
	{"a", &sysctl_b, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

// The text of a /proc/sys file, or the error of opening or reading it.
long read_sysctl(const char *name, char *buf, size_t size)
{
	struct file *f = ktest_open_in_proc(name);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAddrLimitGuard kernel_buffers;
	loff_t pos = 0;
	memset(buf, 0, size);
	const long n = f->f_op->read(f, buf, size - 1, &pos);
	fput(f);
	return n;
}

} // namespace

KTEST(proc, sysctl_tables_checked_shared_and_removed)
{
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	init_ctl_table_poll(&sysctl_a_poll);
	// Execute bits and a missing size are refused; nothing is registered.
	KT_EXPECT(register_sysctl("ktest_shared", bad_mode_table) == nullptr);
	KT_EXPECT(register_sysctl("ktest_shared", no_maxlen_table) == nullptr);
	char buf[32];
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared", buf, sizeof(buf)), -ENOENT);

	// Two tables share one directory; a duplicate name is refused and the
	// first table keeps working.
	struct ctl_table_header *first = register_sysctl("ktest_shared/", first_table);
	KT_ASSERT(first != nullptr);
	struct ctl_table_header *second = register_sysctl("/ktest_shared", second_table);
	KT_ASSERT(second != nullptr);
	KT_EXPECT(register_sysctl("ktest_shared", duplicate_table) == nullptr);
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared/a", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared/b", buf, sizeof(buf)), 2);
	KT_EXPECT_STREQ(buf, "2\n");

	// A read-only entry: no write for root either, at open or at write;
	// its mode cannot be changed.
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	struct file *w = file_open_root(mnt->mnt_root, mnt, "sys/ktest_shared/ro", O_WRONLY);
	KT_EXPECT(IS_ERR(w) && PTR_ERR(w) == -EACCES);
	struct file *ro = ktest_open_in_proc("sys/ktest_shared/ro");
	KT_ASSERT(!IS_ERR(ro));
	{
		KernelAddrLimitGuard kernel_buffers;
		loff_t pos = 0;
		KT_EXPECT_EQ(ro->f_op->write(ro, "7\n", 2, &pos), -EPERM);
	}
	struct iattr chmod = {};
	chmod.ia_valid = ATTR_MODE;
	chmod.ia_mode = S_IFREG | 0666;
	struct dentry *dentry = ro->f_path.dentry;
	KT_EXPECT_EQ(dentry->d_inode->i_op->setattr(dentry, &chmod), -EPERM);
	fput(ro);
	KT_EXPECT_EQ(sysctl_c, 3);

	// A pollable entry reports one change once.
	struct file *pf = ktest_open_in_proc("sys/ktest_shared/a");
	KT_ASSERT(!IS_ERR(pf));
	KT_EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x145u);
	proc_sys_poll_notify(&sysctl_a_poll);
	KT_EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x4bu);
	KT_EXPECT_EQ(pf->f_op->poll(pf, nullptr), 0x145u);
	fput(pf);

	// The directory stays while either table is registered.
	unregister_sysctl_table(first);
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared/a", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared/b", buf, sizeof(buf)), 2);
	unregister_sysctl_table(second);
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared/b", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(read_sysctl("sys/ktest_shared", buf, sizeof(buf)), -ENOENT);
}
