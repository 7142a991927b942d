// Requests that stay in flight: a test file whose asynchronous read queues
// every request (some with a cancel routine) and completes them only when
// the test says so. Cancellation through io_cancel, and io_destroy while
// requests are in flight (it cancels what can be cancelled and returns only
// once every request has completed, here from another thread), run on an
// address space of the test's own; the context left at the end goes with
// the address space.
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <varno/aio.h>
#include <varno/anon_inodes.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_mm.h>
#include <varno/mmu_context.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/varno/aio_abi.h>
#include <uapi/varno/fcntl.h>

namespace {

constexpr int MAX_QUEUED = 4;

// What the test file holds: the queued requests in submission order, and
// the cancel routine's runs.
struct QueuedReads {
	struct kiocb *reqs[MAX_QUEUED];
	atomic_t queued;
	atomic_t cancelled;
	bool with_cancel[MAX_QUEUED];
};

QueuedReads *fixture;

int cancel_read(struct kiocb *)
{
	atomic_inc(&fixture->cancelled);
	return 0;
}

ssize_t queue_read(struct kiocb *req, const struct iovec *, unsigned long, loff_t)
{
	const int i = atomic_read(&fixture->queued);
	if (i >= MAX_QUEUED)
		return -EAGAIN;
	fixture->reqs[i] = req;
	if (fixture->with_cancel[i])
		kiocb_set_cancel_fn(req, cancel_read);
	atomic_inc(&fixture->queued);
	return -EIOCBQUEUED;
}

const struct file_operations queue_fops = {
	.aio_read = queue_read,
};

int open_queue_file()
{
	struct file *file = anon_inode_getfile("[aio-queue]", &queue_fops, nullptr, O_RDWR);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	const int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(file);
		return fd;
	}
	fd_install(static_cast<unsigned int>(fd), file);
	return fd;
}

struct iocb read_iocb(int fd, char *buf, u64 data)
{
	struct iocb cb = {};
	cb.aio_lio_opcode = IOCB_CMD_PREAD;
	cb.aio_fildes = static_cast<u32>(fd);
	cb.aio_buf = reinterpret_cast<u64>(buf);
	cb.aio_nbytes = 8;
	cb.aio_data = data;
	return cb;
}

long submit(aio_context_t ctx, struct iocb *cb)
{
	struct iocb *list[1] = {cb};
	return sys_io_submit(ctx, 1, list);
}

void cancel_and_complete(struct ktest *__kt, void *)
{
	BorrowedMm borrowed;
	KT_ASSERT(borrowed.get());
	KtestPrivateFiles files;
	QueuedReads q = {};
	q.with_cancel[0] = true;
	q.with_cancel[2] = true;
	fixture = &q;
	const int fd = open_queue_file();
	KT_ASSERT(fd >= 0);

	aio_context_t ctx = 0;
	KT_ASSERT_EQ(sys_io_setup(8, &ctx), 0L);
	char buf[8];
	struct iocb cbs[3] = {read_iocb(fd, buf, 10), read_iocb(fd, buf, 11), read_iocb(fd, buf, 12)};
	struct iocb *list[3] = {&cbs[0], &cbs[1], &cbs[2]};
	KT_ASSERT_EQ(sys_io_submit(ctx, 3, list), 3L);
	KT_ASSERT_EQ(atomic_read(&q.queued), 3);

	// In flight: nothing to collect yet.
	struct io_event ev[4] = {};
	struct timespec zero = {0, 0};
	KT_EXPECT_EQ(sys_io_getevents(ctx, 0, 4, ev, &zero), 0L);

	// A registered routine runs once; a request without one, or already
	// cancelled, cannot be cancelled; a nonzero key matches nothing.
	KT_EXPECT_EQ(sys_io_cancel(ctx, &cbs[0], nullptr), static_cast<long>(-EINPROGRESS));
	KT_EXPECT_EQ(atomic_read(&q.cancelled), 1);
	KT_EXPECT_EQ(sys_io_cancel(ctx, &cbs[0], nullptr), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_io_cancel(ctx, &cbs[1], nullptr), static_cast<long>(-EINVAL));
	cbs[2].aio_key = 1;
	KT_EXPECT_EQ(sys_io_cancel(ctx, &cbs[2], nullptr), static_cast<long>(-EINVAL));
	cbs[2].aio_key = 0;
	KT_EXPECT_EQ(atomic_read(&q.cancelled), 1);

	// The driver completes them, the cancelled one too, in its own order.
	aio_complete(q.reqs[1], 8, 0);
	aio_complete(q.reqs[0], -ECANCELED, 0);
	aio_complete(q.reqs[2], 5, 7);
	KT_ASSERT_EQ(sys_io_getevents(ctx, 3, 4, ev, nullptr), 3L);
	KT_EXPECT_EQ(ev[0].data, 11ULL);
	KT_EXPECT_EQ(ev[0].obj, reinterpret_cast<u64>(&cbs[1]));
	KT_EXPECT_EQ(ev[0].res, 8LL);
	KT_EXPECT_EQ(ev[1].data, 10ULL);
	KT_EXPECT_EQ(ev[1].res, static_cast<s64>(-ECANCELED));
	KT_EXPECT_EQ(ev[2].data, 12ULL);
	KT_EXPECT_EQ(ev[2].res2, 7LL);
	// A completed request is off the cancellable list.
	KT_EXPECT_EQ(sys_io_cancel(ctx, &cbs[2], nullptr), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(sys_io_destroy(ctx), 0L);
	sys_close(static_cast<unsigned int>(fd));
	fixture = nullptr;
}

// Completes every queued request once the cancel routine has run (the
// context is then being destroyed), then waits to be stopped.
int completer(void *arg)
{
	auto *q = static_cast<QueuedReads *>(arg);
	ktest_wait_until([q] { return atomic_read(&q->cancelled) > 0 || kthread_should_stop(); });
	if (atomic_read(&q->cancelled) > 0) {
		for (int i = 0; i < atomic_read(&q->queued); i++)
			aio_complete(q->reqs[i], i, 0);
	}
	ktest_sleep_until_stopped();
	return 0;
}

void destroy_in_flight(struct ktest *__kt, void *)
{
	BorrowedMm borrowed;
	KT_ASSERT(borrowed.get());
	KtestPrivateFiles files;
	QueuedReads q = {};
	q.with_cancel[1] = true;
	fixture = &q;
	const int fd = open_queue_file();
	KT_ASSERT(fd >= 0);

	aio_context_t ctx = 0;
	KT_ASSERT_EQ(sys_io_setup(4, &ctx), 0L);
	char buf[8];
	struct iocb cbs[2] = {read_iocb(fd, buf, 20), read_iocb(fd, buf, 21)};
	KT_ASSERT_EQ(submit(ctx, &cbs[0]), 1L);
	KT_ASSERT_EQ(submit(ctx, &cbs[1]), 1L);

	struct task_struct *t = kthread_run(completer, &q, "aio-completer");
	KT_ASSERT(!IS_ERR(t));
	// Returns only once both requests have completed.
	KT_EXPECT_EQ(sys_io_destroy(ctx), 0L);
	KT_EXPECT_EQ(atomic_read(&q.cancelled), 1);
	kthread_stop(t);
	KT_EXPECT_EQ(sys_io_destroy(ctx), static_cast<long>(-EINVAL));
	KT_EXPECT_EQ(submit(ctx, &cbs[0]), static_cast<long>(-EINVAL));

	// A context still live when the address space goes is destroyed with
	// it.
	aio_context_t left = 0;
	KT_EXPECT_EQ(sys_io_setup(4, &left), 0L);
	sys_close(static_cast<unsigned int>(fd));
	fixture = nullptr;
}

// This thread has no address space of its own and may come back on the
// one the test's thread left loaded: drop it, so that the tests after
// this one find the kernel's own tables.
void leave_borrowed_tables()
{
	PreemptDisableGuard preempt_off;
	if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
}

} // namespace

KTEST(aio, cancel_runs_once_and_completions_fill_the_ring)
{
	ktest_run_in_process(KT_CURRENT, cancel_and_complete, nullptr, true);
	leave_borrowed_tables();
}

KTEST(aio, destroy_waits_for_requests_in_flight)
{
	ktest_run_in_process(KT_CURRENT, destroy_in_flight, nullptr, true);
	leave_borrowed_tables();
}
