// A single-record /proc/net file holds its namespace while it is open and
// shows the namespace to its show function.
#include <varno/completion.h>
#include <varno/err.h>
#include <uapi/varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest_proc.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mount.h>
#include <varno/net_namespace.h>
#include <varno/pid.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

int show_namespace(struct seq_file *seq, void *)
{
	seq_puts(seq, seq->private_ == &init_net ? "initial\n" : "other\n");
	return 0;
}

int open_single(struct inode *inode, struct file *file) { return single_open_net(inode, file, show_namespace); }

const struct file_operations single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = open_single,
	.release = single_release_net,
};

struct Observed {
	struct completion done;
	int opened;       // the open's error, or 0
	int held_while_open;
	int held_after_close;
	char text[16];
};

// Runs as a kernel thread, where the last reference to a file may be
// dropped at once.
int open_read_close(void *arg)
{
	auto *o = static_cast<Observed *>(arg);
	const int before = atomic_read(&init_net.count);
	struct file *file = ktest_open_in_proc("self/net/ktest_single");
	if (IS_ERR(file)) {
		o->opened = static_cast<int>(PTR_ERR(file));
		complete(&o->done);
		return 0;
	}
	o->held_while_open = atomic_read(&init_net.count) - before;
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAddrLimitGuard kernel_buffer;
		n = file->f_op->read(file, reinterpret_cast<char __user *>(o->text), sizeof(o->text) - 1, &pos);
	}
	if (n > 0)
		o->text[n] = '\0';
	__fput_sync(file);
	o->held_after_close = atomic_read(&init_net.count) - before;
	complete(&o->done);
	return 0;
}

} // namespace

KTEST(proc, single_net_file_holds_its_namespace_while_open)
{
	KT_ASSERT(init_pid_ns.proc_mnt != nullptr);
	KT_ASSERT_EQ(proc_net_register_file(&init_net, "ktest_single", 0444, &single_fops), 0);
	static Observed o;
	o = {};
	init_completion(&o.done);
	struct task_struct *t = kthread_run(open_read_close, &o, "ktest_single_net");
	KT_ASSERT(!IS_ERR(t));
	wait_for_completion(&o.done);
	proc_net_remove_file(&init_net, "ktest_single");
	KT_ASSERT_EQ(o.opened, 0);
	KT_EXPECT_EQ(o.held_while_open, 1);
	KT_EXPECT_EQ(o.held_after_close, 0);
	KT_EXPECT_STREQ(o.text, "initial\n");
}
