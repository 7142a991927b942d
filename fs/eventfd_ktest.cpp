// Tests of the kernel's side of eventfd (signalling from kernel users,
// which can reach the overflow value writes cannot) and of the files made
// on the shared anonymous inode.
#include <varno/anon_inodes.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/poll.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <uapi/varno/fcntl.h>

namespace {

// Releases what fput queued for this task or the worker.
void settle_fputs()
{
	task_work_run();
	flush_delayed_fput();
}

constexpr u64 all_ones = ~0ULL;

// The wait queue a file's poll operation offers.
wait_queue_head_t *polled_queue;
void remember_queue(struct file *, wait_queue_head_t *whead, poll_table *)
{
	polled_queue = whead;
}

} // namespace

KTEST(eventfd, kernel_signalling_stops_at_overflow_and_reports_an_error)
{
	struct file *f = eventfd_file_create(0, EVENTFD_NONBLOCK);
	KT_ASSERT(!IS_ERR(f));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	KT_ASSERT(!IS_ERR(ctx));

	KT_EXPECT(eventfd_signal(ctx, all_ones - 5) == all_ones - 5);
	// Cut at the overflow value.
	KT_EXPECT_EQ(eventfd_signal(ctx, 10), 5ULL);
	KT_EXPECT_EQ(eventfd_signal(ctx, 1), 0ULL);
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), POLLIN | POLLERR);
	// Even a write of 0 does not fit now.
	u64 cnt = 0;
	KT_EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), 0);
	KT_EXPECT(cnt == all_ones);
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), POLLOUT);
	KT_EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);

	// The kernel user's reference outlives the file.
	fput(f);
	settle_fputs();
	KT_EXPECT_EQ(eventfd_signal(ctx, 3), 3ULL);
	KT_EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), 0);
	KT_EXPECT_EQ(cnt, 3ULL);
	eventfd_ctx_put(ctx);
}

KTEST(eventfd, remove_wait_queue_takes_the_count_atomically)
{
	struct file *f = eventfd_file_create(2, EVENTFD_SEMAPHORE);
	KT_ASSERT(!IS_ERR(f));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	KT_ASSERT(!IS_ERR(ctx));
	poll_table pt;
	init_poll_funcptr(&pt, remember_queue);
	polled_queue = nullptr;
	f->f_op->poll(f, &pt);
	KT_ASSERT(polled_queue);
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	u64 cnt = 0;
	// A semaphore gives one unit per take; the entry is unhooked each time.
	for (int take = 0; take < 2; take++) {
		add_wait_queue(polled_queue, &wait);
		KT_EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &wait, &cnt), 0);
		KT_EXPECT_EQ(cnt, 1ULL);
	}
	// Nothing left: nothing taken, and the entry is unhooked all the same.
	add_wait_queue(polled_queue, &wait);
	KT_EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &wait, &cnt), -EAGAIN);
	KT_EXPECT(!waitqueue_active(polled_queue));
	KT_EXPECT_EQ(eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);
	eventfd_ctx_put(ctx);
	fput(f);
	settle_fputs();

	// Descriptor lookups refuse other kinds of file.
	KT_EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(-1)), -EBADF);
	KT_EXPECT_EQ(PTR_ERR(eventfd_file_create(0, 0x2)), -EINVAL);
}

namespace {
const struct file_operations plain_fops = {};
} // namespace

KTEST(anon_inodes, files_share_one_inode_and_keep_only_access_and_nonblock)
{
	int priv;
	struct file *a = anon_inode_getfile("[ktest-a]", &plain_fops, &priv, O_RDWR | O_CLOEXEC | O_NONBLOCK);
	struct file *b = anon_inode_getfile("[ktest-b]", &plain_fops, nullptr, O_WRONLY | O_APPEND);
	KT_ASSERT(!IS_ERR(a));
	KT_ASSERT(!IS_ERR(b));
	KT_EXPECT(file_inode(a) == file_inode(b));
	KT_EXPECT(a->f_path.dentry != b->f_path.dentry);
	KT_EXPECT_STREQ(reinterpret_cast<const char *>(a->f_path.dentry->d_name.name), "[ktest-a]");
	KT_EXPECT(a->private_data == &priv);
	KT_EXPECT_EQ(a->f_flags, static_cast<unsigned int>(O_RDWR | O_NONBLOCK));
	KT_EXPECT_EQ(b->f_flags, static_cast<unsigned int>(O_WRONLY));
	KT_EXPECT((a->f_mode & (FMODE_READ | FMODE_WRITE)) == (FMODE_READ | FMODE_WRITE));
	KT_EXPECT((b->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_WRITE);
	KT_EXPECT(file_inode(a)->i_mapping == a->f_mapping);
	// The shared inode's display name for the descriptor link.
	char buf[64];
	char *name = a->f_path.dentry->d_op->d_dname(a->f_path.dentry, buf, sizeof(buf));
	KT_ASSERT(!IS_ERR(name));
	KT_EXPECT_STREQ(name, "anon_inode:[ktest-a]");
	fput(a);
	fput(b);
	settle_fputs();
}
