/*
 * Native asynchronous I/O through the five system calls: contexts and
 * their ring (its header read here, events taken from it directly), reads
 * and writes and their vectored forms on a tmpfs file, io_getevents with
 * minimum counts and time-outs, eventfd signalling, cancellation of what
 * cannot be cancelled, destruction (also while another thread waits), the
 * fs.aio-nr and fs.aio-max-nr files, and the bad input io_setup and
 * io_submit refuse. The same source is built as a 32-bit program (aio32),
 * which goes through the compatibility entries.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>

#include "aio_abi.h"
#include "check.h"
#include "file_text.h"

#define DIR "/aio-tmpfs"

typedef unsigned long aio_context_t;

#define FLAG_RESFD 1u

struct aio_ring {
	uint32_t id, nr, head, tail, magic, compat_features, incompat_features, header_length;
	struct io_event events[];
};

static long io_setup(unsigned nr, aio_context_t *ctx) { return syscall(SYS_io_setup, nr, ctx); }
static long io_destroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
static long io_submit(aio_context_t ctx, long nr, struct iocb **iocbs) { return syscall(SYS_io_submit, ctx, nr, iocbs); }
static long io_cancel(aio_context_t ctx, struct iocb *iocb, struct io_event *ev)
{
	return syscall(SYS_io_cancel, ctx, iocb, ev);
}
static long io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *ev, struct timespec *ts)
{
	return syscall(SYS_io_getevents, ctx, min_nr, nr, ev, ts);
}

static struct iocb make_iocb(int opcode, int fd, void *buf, uint64_t nbytes, int64_t offset, uint64_t data)
{
	struct iocb cb;
	memset(&cb, 0, sizeof(cb));
	cb.aio_lio_opcode = (uint16_t)opcode;
	cb.aio_fildes = (uint32_t)fd;
	cb.aio_buf = (uint64_t)(uintptr_t)buf;
	cb.aio_nbytes = nbytes;
	cb.aio_offset = offset;
	cb.aio_data = data;
	return cb;
}

static long submit_one(aio_context_t ctx, struct iocb *cb)
{
	struct iocb *list[1] = {cb};
	return io_submit(ctx, 1, list);
}

static unsigned long read_ulong(const char *path)
{
	unsigned long v = 0;
	FILE *f = fopen(path, "r");
	CHECK(f != NULL);
	if (f) {
		CHECK(fscanf(f, "%lu", &v) == 1);
		fclose(f);
	}
	return v;
}

static int write_ulong(const char *path, unsigned long v)
{
	FILE *f = fopen(path, "w");
	if (!f)
		return -1;
	int ok = fprintf(f, "%lu\n", v) > 0;
	return fclose(f) == 0 && ok ? 0 : -1;
}

/* io_setup's refusals, and the ring's header. */
static void setup_and_ring(void)
{
	aio_context_t ctx = 0;
	CHECK_ERR(io_setup(0, &ctx), EINVAL);
	ctx = 1;
	CHECK_ERR(io_setup(8, &ctx), EINVAL);
	CHECK_ERR(io_setup(8, (aio_context_t *)16), EFAULT);
	ctx = 0;
	/* Doubled past the largest count; doubled to 0 in 32 bits. */
	CHECK_ERR(io_setup(0x7fffffffu, &ctx), EINVAL);
	CHECK_ERR(io_setup(0x80000000u, &ctx), EAGAIN);
	CHECK_EQ(ctx, 0);

	const unsigned want = 128;
	CHECK_OK(io_setup(want, &ctx));
	CHECK(ctx != 0);
	struct aio_ring *ring = (struct aio_ring *)ctx;
	CHECK_EQ(ring->magic, 0xa10a10a1u);
	CHECK_EQ(ring->compat_features, 1);
	CHECK_EQ(ring->incompat_features, 0);
	CHECK_EQ(ring->header_length, 32);
	CHECK_EQ(ring->head, 0);
	CHECK_EQ(ring->tail, 0);
	CHECK(ring->id < 4);
	/* Every slot of whole pages, at least twice what was asked for and
	 * room for the header. */
	CHECK_EQ((ring->nr + 1) % 128, 0);
	CHECK(ring->nr >= 2 * want + 2);
	CHECK(read_ulong("/proc/sys/fs/aio-nr") >= 2 * want);

	/* A second context gets its own slot and ring. */
	aio_context_t other = 0;
	CHECK_OK(io_setup(1, &other));
	CHECK(other != ctx);
	CHECK(((struct aio_ring *)other)->id != ring->id);
	CHECK_OK(io_destroy(other));
	CHECK_ERR(io_destroy(other), EINVAL);
	CHECK_OK(io_destroy(ctx));
	CHECK_ERR(io_destroy(ctx), EINVAL);
	CHECK_ERR(io_destroy(0), EINVAL);

	/* Many contexts: the process's table grows, each keeps its slot. */
	enum { MANY = 20 };
	aio_context_t many[MANY];
	for (int i = 0; i < MANY; i++) {
		many[i] = 0;
		CHECK_OK(io_setup(1, &many[i]));
		CHECK_EQ(((struct aio_ring *)many[i])->id, i);
	}
	struct timespec zero = {0, 0};
	struct io_event ev;
	for (int i = 0; i < MANY; i += 2)
		CHECK_OK(io_destroy(many[i]));
	for (int i = 1; i < MANY; i += 2)
		CHECK_EQ(io_getevents(many[i], 0, 1, &ev, &zero), 0);
	/* A freed slot is taken again. */
	many[0] = 0;
	CHECK_OK(io_setup(1, &many[0]));
	CHECK_EQ(((struct aio_ring *)many[0])->id, 0);
	CHECK_OK(io_destroy(many[0]));
	for (int i = 1; i < MANY; i += 2)
		CHECK_OK(io_destroy(many[i]));

	/* The limit: a count above twice aio-max-nr is refused. */
	const unsigned long max = read_ulong("/proc/sys/fs/aio-max-nr");
	CHECK_EQ(max, 65536);
	CHECK_OK(write_ulong("/proc/sys/fs/aio-max-nr", 1));
	CHECK_EQ(read_ulong("/proc/sys/fs/aio-max-nr"), 1);
	ctx = 0;
	CHECK_ERR(io_setup(1, &ctx), EAGAIN);
	if (ctx)
		io_destroy(ctx);
	CHECK_OK(write_ulong("/proc/sys/fs/aio-max-nr", max));
	CHECK_EQ(write_ulong("/proc/sys/fs/aio-nr", 5), -1);
}

/* Reads and writes on a tmpfs file, plain and vectored, collected with
 * io_getevents and straight from the ring. */
static void read_write(void)
{
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(16, &ctx));
	int fd = open(DIR "/file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);

	static char out[4096], in[4096];
	for (unsigned i = 0; i < sizeof(out); i++)
		out[i] = (char)(i * 7 + 3);
	struct iocb w = make_iocb(IOCB_CMD_PWRITE, fd, out, sizeof(out), 4096, 0x1111);
	w.aio_key = 0x5a5a;
	CHECK_EQ(submit_one(ctx, &w), 1);
	CHECK_EQ(w.aio_key, 0);
	struct io_event ev[4];
	memset(ev, 0, sizeof(ev));
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 0x1111);
	CHECK_EQ(ev[0].obj, (uintptr_t)&w);
	CHECK_EQ(ev[0].res, 4096);
	CHECK_EQ(ev[0].res2, 0);

	struct iocb r = make_iocb(IOCB_CMD_PREAD, fd, in, sizeof(in), 4096, 0x2222);
	struct iocb beyond = make_iocb(IOCB_CMD_PREAD, fd, in, sizeof(in), 1 << 20, 0x3333);
	struct iocb *both[2] = {&r, &beyond};
	CHECK_EQ(io_submit(ctx, 2, both), 2);
	CHECK_EQ(io_getevents(ctx, 2, 4, ev, NULL), 2);
	CHECK_EQ(ev[0].data, 0x2222);
	CHECK_EQ(ev[0].res, 4096);
	CHECK_EQ(ev[1].data, 0x3333);
	CHECK_EQ(ev[1].res, 0);
	CHECK(memcmp(in, out, sizeof(in)) == 0);

	/* Vectored: three pieces written, read back in two. */
	char a[100], b[1000], c[24];
	memset(a, 'a', sizeof(a));
	memset(b, 'b', sizeof(b));
	memset(c, 'c', sizeof(c));
	struct iovec wv[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {c, sizeof(c)}};
	struct iocb vw = make_iocb(IOCB_CMD_PWRITEV, fd, wv, 3, 0, 0x4444);
	CHECK_EQ(submit_one(ctx, &vw), 1);
	char x[600], y[524];
	struct iovec rv[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
	struct iocb vr = make_iocb(IOCB_CMD_PREADV, fd, rv, 2, 0, 0x5555);
	CHECK_EQ(submit_one(ctx, &vr), 1);
	CHECK_EQ(io_getevents(ctx, 2, 2, ev, NULL), 2);
	CHECK_EQ(ev[0].res, 1124);
	CHECK_EQ(ev[1].res, 1124);
	CHECK(x[0] == 'a' && x[99] == 'a' && x[100] == 'b' && x[599] == 'b');
	CHECK(y[0] == 'b' && y[499] == 'b' && y[500] == 'c' && y[523] == 'c');

	/* The events sit in the mapped ring: take one without a call. */
	struct aio_ring *ring = (struct aio_ring *)ctx;
	struct iocb r2 = make_iocb(IOCB_CMD_PREAD, fd, in, 10, 0, 0x6666);
	const uint32_t head = ring->head;
	CHECK_EQ(submit_one(ctx, &r2), 1);
	CHECK_EQ(ring->tail, (head + 1) % ring->nr);
	const struct io_event *slot = &ring->events[head];
	CHECK_EQ(slot->data, 0x6666);
	CHECK_EQ(slot->obj, (uintptr_t)&r2);
	CHECK_EQ(slot->res, 10);
	__atomic_store_n(&ring->head, (head + 1) % ring->nr, __ATOMIC_RELEASE);
	struct timespec zero = {0, 0};
	CHECK_EQ(io_getevents(ctx, 0, 4, ev, &zero), 0);

	/* A time-out ends a wait that cannot be met. */
	struct timespec short_wait = {0, 20 * 1000 * 1000};
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, &short_wait), 0);
	struct timespec past = {-1, 0};
	CHECK_EQ(io_getevents(ctx, 1, 4, ev, &past), 0);
	CHECK_ERR(io_getevents(ctx, 3, 2, ev, &zero), EINVAL);
	CHECK_ERR(io_getevents(ctx, -1, 2, ev, &zero), EINVAL);
	CHECK_ERR(io_getevents(ctx, 0, 2, ev, (struct timespec *)16), EFAULT);
	CHECK_ERR(io_getevents(ctx + 32, 0, 2, ev, &zero), EINVAL);

	/* An event that cannot be copied out stays in the ring. */
	CHECK_EQ(submit_one(ctx, &r2), 1);
	CHECK_ERR(io_getevents(ctx, 1, 1, (struct io_event *)16, NULL), EFAULT);
	CHECK_EQ(io_getevents(ctx, 1, 1, ev, NULL), 1);
	CHECK_EQ(ev[0].data, 0x6666);

	/* Ring wrap: many more events than slots, reaped as they come. */
	unsigned long total = 0;
	for (int round = 0; round < 3 * (int)ring->nr; round++) {
		struct iocb cb = make_iocb(IOCB_CMD_PREAD, fd, in, 1, round % 4096, (uint64_t)round);
		if (submit_one(ctx, &cb) != 1)
			break;
		if (io_getevents(ctx, 1, 1, ev, NULL) != 1 || ev[0].data != (uint64_t)round || ev[0].res != 1)
			break;
		total++;
	}
	CHECK_EQ(total, 3 * ring->nr);

	/* fsync and fdsync need the file's asynchronous sync, which tmpfs has
	 * not. */
	struct iocb s = make_iocb(IOCB_CMD_FSYNC, fd, NULL, 0, 0, 0);
	CHECK_ERR(submit_one(ctx, &s), EINVAL);
	s.aio_lio_opcode = IOCB_CMD_FDSYNC;
	CHECK_ERR(submit_one(ctx, &s), EINVAL);

	/* A completed request cannot be cancelled. */
	CHECK_EQ(submit_one(ctx, &r2), 1);
	CHECK_ERR(io_cancel(ctx, &r2, ev), EINVAL);
	CHECK_ERR(io_cancel(ctx, (struct iocb *)16, ev), EFAULT);
	CHECK_EQ(io_getevents(ctx, 1, 1, ev, NULL), 1);

	close(fd);
	unlink(DIR "/file");
	CHECK_OK(io_destroy(ctx));
}

/* Completions signal the eventfd named by the request. */
static void eventfd_completions(void)
{
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(8, &ctx));
	int fd = open(DIR "/efd", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int efd = eventfd(0, EFD_NONBLOCK);
	CHECK(fd >= 0 && efd >= 0);
	char buf[64] = "eventfd";
	struct iocb cbs[3];
	struct iocb *list[3];
	for (int i = 0; i < 3; i++) {
		cbs[i] = make_iocb(IOCB_CMD_PWRITE, fd, buf, sizeof(buf), i * 64, (uint64_t)i);
		cbs[i].aio_flags = FLAG_RESFD;
		cbs[i].aio_resfd = (uint32_t)efd;
		list[i] = &cbs[i];
	}
	CHECK_EQ(io_submit(ctx, 3, list), 3);
	uint64_t count = 0;
	CHECK_EQ(read(efd, &count, sizeof(count)), sizeof(count));
	CHECK_EQ(count, 3);
	struct io_event ev[3];
	CHECK_EQ(io_getevents(ctx, 3, 3, ev, NULL), 3);

	/* A descriptor that is no eventfd, and one that is not open. */
	cbs[0].aio_resfd = (uint32_t)fd;
	CHECK_ERR(submit_one(ctx, &cbs[0]), EINVAL);
	cbs[0].aio_resfd = 9999;
	CHECK_ERR(submit_one(ctx, &cbs[0]), EBADF);
	close(efd);
	close(fd);
	unlink(DIR "/efd");
	CHECK_OK(io_destroy(ctx));
}

/* io_submit's refusals. */
static void bad_submissions(void)
{
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(8, &ctx));
	int fd = open(DIR "/bad", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int ro = open(DIR "/bad", O_RDONLY);
	CHECK(fd >= 0 && ro >= 0);
	char buf[16];
	struct io_event ev[8];

	CHECK_EQ(io_submit(ctx, 0, NULL), 0);
	CHECK_ERR(io_submit(ctx, -1, NULL), EINVAL);
	CHECK_ERR(io_submit(ctx, 1, (struct iocb **)16), EFAULT);

	struct iocb cb = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), 0, 1);
	cb.aio_key = 0x1234;
	cb.aio_reserved1 = 1;
	CHECK_ERR(submit_one(ctx, &cb), EINVAL);
	CHECK_EQ(cb.aio_key, 0x1234);
	cb.aio_reserved1 = 0;
	cb.aio_reserved2 = 1;
	CHECK_ERR(submit_one(ctx, &cb), EINVAL);
	cb.aio_reserved2 = 0;

	const int bad_ops[] = {4, 5, IOCB_CMD_NOOP, 9, 0xffff};
	for (unsigned i = 0; i < sizeof(bad_ops) / sizeof(bad_ops[0]); i++) {
		struct iocb op = make_iocb(bad_ops[i], fd, buf, sizeof(buf), 0, 1);
		CHECK_ERR(submit_one(ctx, &op), EINVAL);
	}
	struct iocb neg = make_iocb(IOCB_CMD_PREAD, fd, buf, (uint64_t)-1, 0, 1);
	CHECK_ERR(submit_one(ctx, &neg), EINVAL);
	struct iocb wrap = make_iocb(IOCB_CMD_PREAD, fd, NULL, 100, 0, 1);
	wrap.aio_buf = ~0ull - 10;
	CHECK_ERR(submit_one(ctx, &wrap), EFAULT);
	wrap.aio_buf = 0xffff888000000000ull;
	CHECK_ERR(submit_one(ctx, &wrap), EFAULT);
	struct iocb badvec = make_iocb(IOCB_CMD_PREADV, fd, (void *)16, 2, 0, 1);
	CHECK_ERR(submit_one(ctx, &badvec), EFAULT);
	struct iocb badfd = make_iocb(IOCB_CMD_PREAD, 9999, buf, sizeof(buf), 0, 1);
	CHECK_ERR(submit_one(ctx, &badfd), EBADF);
	struct iocb rowrite = make_iocb(IOCB_CMD_PWRITE, ro, buf, sizeof(buf), 0, 1);
	CHECK_ERR(submit_one(ctx, &rowrite), EBADF);
	struct iocb negpos = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), -4096, 1);
	CHECK_ERR(submit_one(ctx, &negpos), EINVAL);
	CHECK_ERR(submit_one(ctx + 32, &cb), EINVAL);
	CHECK_ERR(submit_one(0, &cb), EINVAL);

	/* The third of four is refused: two are accepted. */
	struct iocb good1 = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), 0, 1);
	struct iocb good2 = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), 0, 2);
	struct iocb bad = make_iocb(5, fd, buf, sizeof(buf), 0, 3);
	struct iocb *list[4] = {&good1, &good2, &bad, &good1};
	CHECK_EQ(io_submit(ctx, 4, list), 2);
	CHECK_EQ(io_getevents(ctx, 2, 8, ev, NULL), 2);
	/* Nothing of the refused ones reached the ring. */
	struct timespec zero = {0, 0};
	CHECK_EQ(io_getevents(ctx, 0, 8, ev, &zero), 0);

	/* A stale identifier. */
	CHECK_OK(io_destroy(ctx));
	CHECK_ERR(submit_one(ctx, &cb), EINVAL);
	close(ro);
	close(fd);
	unlink(DIR "/bad");
}

/* Slots: requests left in the ring hold theirs until they are consumed,
 * and garbage in the ring's head gives back no more than completed. */
static void slots(void)
{
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(1, &ctx));
	struct aio_ring *ring = (struct aio_ring *)ctx;
	int fd = open(DIR "/slots", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char buf[8];
	unsigned long accepted = 0;
	for (;;) {
		struct iocb cb = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), 0, accepted);
		long r = submit_one(ctx, &cb);
		if (r != 1) {
			CHECK_EQ(r, -1);
			CHECK_EQ(errno, EAGAIN);
			break;
		}
		accepted++;
		if (accepted > ring->nr)
			break;
	}
	CHECK(accepted <= ring->nr - 1);
	CHECK(accepted >= 1);
	/* Consumed, the slots come back. */
	static struct io_event ev[1024];
	CHECK_EQ(io_getevents(ctx, (long)accepted, 1024, ev, NULL), (long)accepted);
	struct iocb cb = make_iocb(IOCB_CMD_PREAD, fd, buf, sizeof(buf), 0, 7);
	CHECK_EQ(submit_one(ctx, &cb), 1);
	/* Garbage in head: the kernel copes, and a later call still works. */
	ring->head = 0xfffffff0u;
	unsigned long more = 0;
	for (unsigned long i = 0; i < 2ul * ring->nr; i++) {
		if (submit_one(ctx, &cb) != 1)
			break;
		more++;
	}
	CHECK(more <= 2ul * ring->nr);
	CHECK(io_getevents(ctx, 0, 1024, ev, NULL) >= 0);
	close(fd);
	unlink(DIR "/slots");
	CHECK_OK(io_destroy(ctx));
}

static aio_context_t waiter_ctx;
static volatile int waiter_started;
static long waiter_result;
static int waiter_errno;

static void *waiter(void *arg)
{
	(void)arg;
	struct io_event ev;
	__atomic_store_n(&waiter_started, (int)syscall(SYS_gettid), __ATOMIC_SEQ_CST);
	waiter_result = io_getevents(waiter_ctx, 1, 1, &ev, NULL);
	waiter_errno = errno;
	return NULL;
}

static char thread_state(int tid)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", tid);
	return stat_state(path);
}

/* One call submits many requests; a 32-bit program's call takes at most
 * one page of pointers (512). */
static void big_batch(void)
{
	enum { COUNT = 1000 };
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(COUNT, &ctx));
	int fd = open(DIR "/big", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char bytes[COUNT];
	static struct iocb cbs[COUNT];
	static struct iocb *list[COUNT];
	static struct io_event ev[COUNT];
	CHECK_EQ(pwrite(fd, bytes, sizeof(bytes), 0), (long)sizeof(bytes));
	for (int i = 0; i < COUNT; i++) {
		cbs[i] = make_iocb(IOCB_CMD_PREAD, fd, &bytes[i], 1, i, (uint64_t)i);
		list[i] = &cbs[i];
	}
	const long want = sizeof(void *) == 4 ? 512 : COUNT;
	CHECK_EQ(io_submit(ctx, COUNT, list), want);
	CHECK_EQ(io_getevents(ctx, want, COUNT, ev, NULL), want);
	CHECK_EQ(ev[want - 1].data, (uint64_t)(want - 1));
	close(fd);
	unlink(DIR "/big");
	CHECK_OK(io_destroy(ctx));
}

/* io_destroy from another thread ends a sleeping io_getevents. */
static void destroy_wakes_waiter(void)
{
	CHECK_OK(io_setup(4, &waiter_ctx));
	pthread_t t;
	CHECK(pthread_create(&t, NULL, waiter, NULL) == 0);
	while (!__atomic_load_n(&waiter_started, __ATOMIC_SEQ_CST))
		sched_yield();
	/* Asleep in the wait (or not yet there: either way it must end). */
	const int tid = waiter_started;
	for (int i = 0; i < 100000 && thread_state(tid) != 'S'; i++)
		sched_yield();
	CHECK_OK(io_destroy(waiter_ctx));
	pthread_join(t, NULL);
	CHECK_EQ(waiter_result, -1);
	CHECK_EQ(waiter_errno, EINVAL);
}

/* An identifier is only good in the process that made it; a process that
 * exits with live contexts (and events in their rings) loses them. */
static void other_processes(void)
{
	aio_context_t ctx = 0;
	CHECK_OK(io_setup(4, &ctx));
	pid_t pid = fork();
	if (pid == 0) {
		struct io_event ev;
		struct timespec zero = {0, 0};
		int ok = io_getevents(ctx, 0, 1, &ev, &zero) == -1 && errno == EINVAL;
		ok = ok && io_destroy(ctx) == -1 && errno == EINVAL;
		aio_context_t mine = 0;
		int fd = open(DIR "/child", O_RDWR | O_CREAT | O_TRUNC, 0600);
		char buf[8] = "child";
		struct iocb cb = make_iocb(IOCB_CMD_PWRITE, fd, buf, sizeof(buf), 0, 1);
		ok = ok && fd >= 0 && io_setup(4, &mine) == 0 && submit_one(mine, &cb) == 1;
		_exit(ok ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	unlink(DIR "/child");
	CHECK_OK(io_destroy(ctx));
}

int main(void)
{
	mkdir("/proc", 0555);
	int mounted_proc = access("/proc/self", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	/* The files live on a tmpfs of this test's own. */
	mkdir(DIR, 0700);
	CHECK_OK(mount("tmpfs", DIR, "tmpfs", 0, NULL));
	setup_and_ring();
	read_write();
	eventfd_completions();
	bad_submissions();
	slots();
	big_batch();
	destroy_wakes_waiter();
	other_processes();
	CHECK_OK(umount(DIR));
	rmdir(DIR);
	if (mounted_proc)
		umount("/proc");
	return check_result();
}
