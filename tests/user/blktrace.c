/* Block I/O tracing of the RAM disk tblk0: set-up, start, stop and
 * tear-down through the block device's trace ioctls with their refusals;
 * the binary records read from the relay files in debugfs while busybox
 * dd and an asynchronous writer run (queue, get-request, insert, issue,
 * complete, plug, unplug and the notes);
 * the msg and dropped files; a tear-down while running; the disk's sysfs
 * directory "trace"; the "blk" tracer printing the same I/O as text; and
 * the block trace events. Everything waits for records or lines, never
 * for time. */
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "aio_abi.h"
#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define BT "/sys/kernel/debug/block/"
#define DEVDIR "/tmp/blktrace-dev"
#define DEV DEVDIR "/tblk0"
#define SYSTRACE "/sys/block/tblk0/trace/"

/* The block-trace ABI. */
struct blk_io_trace {
	uint32_t magic, sequence;
	uint64_t time, sector;
	uint32_t bytes, action, pid, device, cpu;
	uint16_t error, pdu_len;
};
_Static_assert(sizeof(struct blk_io_trace) == 48, "record");
struct blk_user_trace_setup {
	char name[32];
	uint16_t act_mask;
	uint32_t buf_size, buf_nr;
	uint64_t start_lba, end_lba;
	uint32_t pid;
};
_Static_assert(sizeof(struct blk_user_trace_setup) == 72, "setup");
#define BT_SETUP 0xC0481273u
#define BT_START 0x1274u
#define BT_STOP 0x1275u
#define BT_TEARDOWN 0x1276u
#define BT_MAGIC 0x65617407u
#define TC_ACT(c) ((uint32_t)(c) << 16)
#define TC_READ 0x1
#define TC_WRITE 0x2
#define TC_QUEUE 0x10
#define TC_ISSUE 0x40
#define TC_COMPLETE 0x80
#define TC_FS 0x100
#define TC_NOTIFY 0x400
enum { TA_QUEUE = 1, TA_BACKMERGE, TA_FRONTMERGE, TA_GETRQ, TA_SLEEPRQ, TA_REQUEUE, TA_ISSUE, TA_COMPLETE,
       TA_PLUG, TA_UNPLUG_IO, TA_UNPLUG_TIMER, TA_INSERT };
enum { TN_PROCESS = 0, TN_TIMESTAMP, TN_MESSAGE };

#define SECTOR 2048 /* where dd writes: 1 MiB in */

static int dev_fd;
static unsigned int disk_major, disk_minor;

static int trace_ioctl(unsigned long cmd, void *arg)
{
	return ioctl(dev_fd, cmd, arg) == 0 ? 0 : errno;
}

static pid_t start_dd(const char *extra)
{
	pid_t pid = fork();
	if (pid == 0) {
		char of[64];
		snprintf(of, sizeof(of), "of=%s", DEV);
		char *argv[] = {"dd", "if=/dev/zero", of, "bs=4096", "count=16", "seek=256", (char *)extra, NULL};
		char *envp[] = {"PATH=/bin", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	return pid;
}

/* Four 4 KiB direct writes after dd's in one asynchronous submission,
 * each under a plug. */
static pid_t start_aio_writer(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(DEV, O_RDWR | O_DIRECT);
		static char buf[4 * 4096] __attribute__((aligned(4096)));
		memset(buf, 'a', sizeof(buf));
		unsigned long ctx = 0;
		if (fd < 0 || syscall(SYS_io_setup, 8, &ctx))
			_exit(2);
		struct iocb cbs[4], *list[4];
		memset(cbs, 0, sizeof(cbs));
		for (int i = 0; i < 4; i++) {
			cbs[i].aio_lio_opcode = IOCB_CMD_PWRITE;
			cbs[i].aio_fildes = (uint32_t)fd;
			cbs[i].aio_buf = (uint64_t)(uintptr_t)(buf + i * 4096);
			cbs[i].aio_nbytes = 4096;
			cbs[i].aio_offset = (SECTOR + 128) * 512LL + i * 4096;
			list[i] = &cbs[i];
		}
		if (syscall(SYS_io_submit, ctx, 4, list) != 4)
			_exit(3);
		struct io_event ev[4];
		long got = 0;
		while (got < 4) {
			long r = syscall(SYS_io_getevents, ctx, 1, 4 - got, ev, NULL);
			if (r <= 0)
				_exit(4);
			for (long i = 0; i < r; i++)
				if (ev[i].res != 4096)
					_exit(5);
			got += r;
		}
		_exit(0);
	}
	return pid;
}

static void finish(pid_t pid)
{
	int status;
	CHECK(waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- The relay path ---------------------------------------------------------------------- */

struct seen {
	int queue, merge, getrq, insert, issue, complete, plug, unplug, timestamp, process, message;
	int bad_magic;
	uint32_t last_seq[64];
};

static void note_record(struct seen *s, const struct blk_io_trace *t, const unsigned char *pdu)
{
	uint32_t what = t->action & 0xffff;
	uint32_t cat = t->action >> 16;
	if (t->cpu < 64) {
		/* Sequence numbers grow per processor. */
		if (!(cat & TC_NOTIFY)) {
			CHECK(t->sequence > s->last_seq[t->cpu]);
			s->last_seq[t->cpu] = t->sequence;
		}
	}
	if (cat & TC_NOTIFY) {
		if (what == TN_TIMESTAMP && t->pdu_len == 8)
			s->timestamp++;
		if (what == TN_PROCESS && t->pdu_len == 16 && pdu[0])
			s->process++;
		if (what == TN_MESSAGE && t->pdu_len == 127 && pdu[0] == 'm' && pdu[126] == '!')
			s->message++;
		return;
	}
	CHECK_EQ(t->device, disk_major << 20 | disk_minor);
	int in_range = t->sector >= SECTOR && t->sector < SECTOR + 256;
	int write = (cat & TC_WRITE) != 0;
	switch (what) {
	case TA_QUEUE:
		s->queue += in_range && write && (cat & TC_QUEUE);
		break;
	case TA_BACKMERGE:
	case TA_FRONTMERGE:
		s->merge += in_range && write;
		break;
	case TA_GETRQ:
		s->getrq += in_range && write;
		break;
	case TA_INSERT:
		s->insert += in_range && write && (cat & TC_FS);
		break;
	case TA_ISSUE:
		s->issue += in_range && write && (cat & TC_ISSUE) && (cat & TC_FS) && t->bytes >= 4096;
		break;
	case TA_COMPLETE:
		s->complete += in_range && write && (cat & TC_COMPLETE) && !t->error;
		break;
	case TA_PLUG:
		s->plug++;
		break;
	case TA_UNPLUG_IO:
	case TA_UNPLUG_TIMER:
		/* The depth, big-endian. */
		s->unplug += t->pdu_len == 8 && pdu[7] >= 1;
		break;
	}
}

/* Parses whole records of one processor's stream; keeps a partial tail. */
static void parse(struct seen *s, unsigned char *buf, size_t *len)
{
	size_t off = 0;
	while (*len - off >= sizeof(struct blk_io_trace)) {
		struct blk_io_trace t;
		memcpy(&t, buf + off, sizeof(t));
		if (t.magic != BT_MAGIC) {
			s->bad_magic++;
			off++;
			continue;
		}
		if (*len - off < sizeof(t) + t.pdu_len)
			break;
		note_record(s, &t, buf + off + sizeof(t));
		off += sizeof(t) + t.pdu_len;
	}
	memmove(buf, buf + off, *len - off);
	*len -= off;
}

struct stream {
	int fd;
	size_t len;
	unsigned char buf[1 << 16];
};
static struct stream streams[64];
static int nstreams;

static int read_streams(struct seen *s)
{
	int got = 0;
	for (int i = 0; i < nstreams; i++) {
		struct stream *st = &streams[i];
		if (st->len == sizeof(st->buf))
			st->len = 0;
		ssize_t r = read(st->fd, st->buf + st->len, sizeof(st->buf) - st->len);
		if (r > 0) {
			st->len += (size_t)r;
			got = 1;
			parse(s, st->buf, &st->len);
		}
	}
	return got;
}

static int all_seen(const struct seen *s)
{
	return s->queue && s->insert && s->issue && s->complete && s->plug && s->unplug &&
	       s->timestamp && s->process && s->message;
}

static void ioctl_path(void)
{
	struct blk_user_trace_setup buts;
	memset(&buts, 0, sizeof(buts));
	/* Refusals before any set-up. */
	CHECK_EQ(trace_ioctl(BT_START, NULL), EINVAL);
	CHECK_EQ(trace_ioctl(BT_STOP, NULL), EINVAL);
	CHECK_EQ(trace_ioctl(BT_TEARDOWN, NULL), EINVAL);
	buts.buf_size = 65536;
	buts.buf_nr = 0;
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), EINVAL);
	buts.buf_size = 0;
	buts.buf_nr = 4;
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), EINVAL);
	CHECK_EQ(trace_ioctl(BT_SETUP, (void *)16), EFAULT);
	CHECK_EQ(access(BT "tblk0", F_OK), -1);

	buts.buf_size = 65536;
	buts.buf_nr = 4;
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), 0);
	CHECK(!strcmp(buts.name, "tblk0"));
	CHECK_EQ(access(BT "tblk0/dropped", R_OK), 0);
	/* The device has its directory: a second set-up cannot make it. */
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), ENOENT);
	CHECK_EQ(trace_ioctl(BT_STOP, NULL), EINVAL);
	CHECK_EQ(trace_ioctl(BT_START, NULL), 0);
	CHECK_EQ(trace_ioctl(BT_START, NULL), EINVAL);
	expect_content(BT "tblk0/dropped", "0\n");

	long ncpu = sysconf(_SC_NPROCESSORS_CONF);
	for (long cpu = 0; cpu < ncpu && nstreams < 64; cpu++) {
		char path[128];
		snprintf(path, sizeof(path), BT "tblk0/trace%ld", cpu);
		int fd = open(path, O_RDONLY);
		if (fd < 0)
			continue;
		streams[nstreams].fd = fd;
		streams[nstreams].len = 0;
		nstreams++;
	}
	CHECK(nstreams >= 1);

	/* Messages: 127 bytes at most. */
	char msg[129];
	memset(msg, 'm', sizeof(msg));
	msg[126] = '!';
	msg[127] = 0;
	CHECK_EQ(write_file(BT "tblk0/msg", msg), 0);
	msg[127] = 'm';
	msg[128] = 0;
	CHECK_EQ(write_file(BT "tblk0/msg", msg), EINVAL);

	/* The records of dd's writes, read while it runs. */
	struct seen s;
	memset(&s, 0, sizeof(s));
	pid_t dd = start_dd("conv=fsync");
	finish(dd);
	pid_t writer = start_aio_writer();
	int done = 0;
	for (long spins = 0; !all_seen(&s) && spins < 2000000; spins++) {
		if (!read_streams(&s)) {
			int status;
			if (!done && waitpid(writer, &status, WNOHANG) == writer) {
				done = 1;
				CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				/* Stopping flushes the channel's last sub-buffer. */
				CHECK_EQ(trace_ioctl(BT_STOP, NULL), 0);
			}
			sched_yield();
		}
	}
	if (!done)
		finish(writer);
	if (!all_seen(&s))
		printf("records: Q %d M %d G %d I %d D %d C %d P %d U %d time %d process %d message %d bad %d\n",
		       s.queue, s.merge, s.getrq, s.insert, s.issue, s.complete, s.plug, s.unplug, s.timestamp,
		       s.process, s.message, s.bad_magic);
	CHECK(all_seen(&s));
	CHECK_EQ(s.bad_magic, 0);
	if (!done)
		CHECK_EQ(trace_ioctl(BT_STOP, NULL), 0);
	CHECK_EQ(trace_ioctl(BT_STOP, NULL), EINVAL);
	for (int i = 0; i < nstreams; i++)
		close(streams[i].fd);
	nstreams = 0;

	/* Started again, then torn down while running: the trace goes
	 * whole, so the same device can be set up anew. */
	CHECK_EQ(trace_ioctl(BT_START, NULL), 0);
	CHECK_EQ(trace_ioctl(BT_TEARDOWN, NULL), 0);
	CHECK_EQ(access(BT "tblk0", F_OK), -1);
	CHECK_EQ(trace_ioctl(BT_TEARDOWN, NULL), EINVAL);
	memset(&buts, 0, sizeof(buts));
	buts.buf_size = 4096;
	buts.buf_nr = 2;
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), 0);
	CHECK_EQ(trace_ioctl(BT_START, NULL), 0);
	CHECK_EQ(trace_ioctl(BT_TEARDOWN, NULL), 0);
}

/* ---- The sysfs directory and the "blk" tracer ------------------------------------------------ */

/* Reads trace_pipe until a line holds every text of the list (ended by
 * NULL): 1, or 0 at its end. */
static int pipe_until_all(int fd, ...)
{
	for (const char *line; (line = pipe_line(fd)) != NULL;) {
		int found = 1;
		va_list ap;
		va_start(ap, fd);
		for (const char *w; (w = va_arg(ap, const char *)) != NULL;)
			found = found && strstr(line, w) != NULL;
		va_end(ap);
		if (found)
			return 1;
	}
	return 0;
}

static int open_pipe(void)
{
	pipe_forget();
	return open(T "trace_pipe", O_RDONLY);
}

static void sysfs_controls(void)
{
	expect_content(SYSTRACE "enable", "0\n");
	expect_content(SYSTRACE "act_mask", "disabled\n");
	expect_content(SYSTRACE "pid", "disabled\n");
	CHECK_EQ(write_file(SYSTRACE "enable", "0"), EINVAL);
	CHECK_EQ(write_file(SYSTRACE "enable", "x"), EINVAL);
	/* Setting a filter attaches a trace with the defaults. */
	CHECK_EQ(write_file(SYSTRACE "start_lba", "0"), 0);
	expect_content(SYSTRACE "enable", "1\n");
	expect_content(SYSTRACE "act_mask",
		       "read,write,flush,sync,queue,requeue,issue,complete,fs,pc,ahead,meta,discard,drv_data,fua\n");
	expect_content(SYSTRACE "end_lba", "18446744073709551615\n");
	CHECK_EQ(write_file(SYSTRACE "enable", "1"), EBUSY);
	/* An ioctl set-up finds the queue taken. */
	struct blk_user_trace_setup buts;
	memset(&buts, 0, sizeof(buts));
	buts.buf_size = 4096;
	buts.buf_nr = 2;
	CHECK_EQ(trace_ioctl(BT_SETUP, &buts), EBUSY);
	CHECK_EQ(access(BT "tblk0", F_OK), -1);

	static const struct {
		const char *write;
		int err;
		const char *read;
	} masks[] = {
		{"read,WRITE", 0, "read,write\n"},
		{"read,bogus", EINVAL, "read,write\n"},
		{"fs,,issue\n", 0, "issue,fs\n"},
		/* Names that begin like hexadecimal numbers are names. */
		{"fs", 0, "fs\n"},
		{"flush\n", 0, "flush\n"},
		{"fua,discard,drv_data", 0, "discard,drv_data,fua\n"},
		{"8000", 0, "fua\n"},
		{"0", 0, "\n"},
		{"ffff", 0, "read,write,flush,sync,queue,requeue,issue,complete,fs,pc,ahead,meta,discard,drv_data,fua\n"},
	};
	for (size_t i = 0; i < sizeof(masks) / sizeof(masks[0]); i++) {
		CHECK_EQ(write_file(SYSTRACE "act_mask", masks[i].write), masks[i].err);
		expect_content(SYSTRACE "act_mask", masks[i].read);
	}
	CHECK_EQ(write_file(SYSTRACE "pid", "12"), 0);
	expect_content(SYSTRACE "pid", "12\n");
	CHECK_EQ(write_file(SYSTRACE "pid", "zz"), EINVAL);
	CHECK_EQ(write_file(SYSTRACE "pid", "0"), 0);
	CHECK_EQ(write_file(SYSTRACE "enable", "0"), 0);
	expect_content(SYSTRACE "enable", "0\n");
	expect_content(SYSTRACE "start_lba", "disabled\n");
}

static void blk_tracer(void)
{
	char buf[4096];
	CHECK(read_file(T "available_tracers", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "blk") != NULL && strstr(buf, "nop") != NULL);
	CHECK_EQ(write_file(SYSTRACE "enable", "1"), 0);
	CHECK_EQ(write_file(T "current_tracer", "blk"), 0);
	int fd = open_pipe();
	CHECK(fd >= 0);
	pid_t dd = start_dd("conv=fsync");
	char dev[32], q[64], c[64];
	snprintf(dev, sizeof(dev), "%3u,%-3u ", disk_major, disk_minor);
	snprintf(q, sizeof(q), " %d + 8 [", SECTOR);
	snprintf(c, sizeof(c), " %d + ", SECTOR);
	/* "MAJ,MIN    Q   W 2048 + 8 [dd]" with W, or WS for a sync write. */
	CHECK(pipe_until_all(fd, dev, "  Q  ", q, NULL));
	CHECK(pipe_until_all(fd, dev, "  C  ", c, " [0]", NULL));
	finish(dd);
	close(fd);
	/* The classic form: its own columns and header. */
	CHECK_EQ(write_file(T "options/blk_classic", "1"), 0);
	CHECK(read_file(T "trace", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "# DEV   CPU TIMESTAMP     PID ACT FLG\n") != NULL);
	CHECK_EQ(write_file(T "options/blk_classic", "0"), 0);
	CHECK_EQ(write_file(T "current_tracer", "nop"), 0);
	CHECK_EQ(write_file(SYSTRACE "enable", "0"), 0);
}

/* ---- The block trace events ------------------------------------------------------------------- */

static void block_events(void)
{
	char buf[8192];
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	static const char *const names[] = {"block_touch_buffer", "block_dirty_buffer", "block_rq_abort",
					    "block_rq_requeue", "block_rq_complete", "block_rq_insert",
					    "block_rq_issue", "block_bio_bounce", "block_bio_complete",
					    "block_bio_backmerge", "block_bio_frontmerge", "block_bio_queue",
					    "block_getrq", "block_sleeprq", "block_plug", "block_unplug",
					    "block_split", "block_bio_remap", "block_rq_remap"};
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		char want[64];
		snprintf(want, sizeof(want), "block:%s\n", names[i]);
		if (!strstr(buf, want))
			printf("missing %s", want);
		CHECK(strstr(buf, want) != NULL);
	}
	CHECK(read_file(T "events/block/block_rq_issue/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:dev_t dev;\toffset:8;\tsize:4;\tsigned:0;\n"
			  "\tfield:sector_t sector;\toffset:16;\tsize:8;\tsigned:0;\n"
			  "\tfield:unsigned int nr_sector;\toffset:24;\tsize:4;\tsigned:0;\n"
			  "\tfield:unsigned int bytes;\toffset:28;\tsize:4;\tsigned:0;\n"
			  "\tfield:char rwbs[8];\toffset:32;\tsize:8;\tsigned:1;\n"
			  "\tfield:char comm[16];\toffset:40;\tsize:16;\tsigned:1;\n"
			  "\tfield:__data_loc char[] cmd;\toffset:56;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(read_file(T "events/block/block_unplug/format", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\tfield:int nr_rq;\toffset:8;\tsize:4;\tsigned:1;\n"
			  "\tfield:char comm[16];\toffset:12;\tsize:16;\tsigned:1;\n") != NULL);

	CHECK_EQ(write_file(T "events/block/enable", "1"), 0);
	int fd = open_pipe();
	CHECK(fd >= 0);
	pid_t dd = start_dd("conv=fsync");
	char dev[32], queue[64], issue[64], complete[64];
	snprintf(dev, sizeof(dev), ": %u,%u W", disk_major, disk_minor);
	snprintf(queue, sizeof(queue), " %d + 8 [", SECTOR);
	snprintf(issue, sizeof(issue), " 0 () %d + ", SECTOR);
	snprintf(complete, sizeof(complete), " () %d + ", SECTOR);
	CHECK(pipe_until_all(fd, "block_bio_queue", dev, queue, NULL));
	CHECK(pipe_until_all(fd, "block_rq_issue", dev, issue, NULL));
	CHECK(pipe_until_all(fd, "block_rq_complete", dev, complete, " [0]", NULL));
	finish(dd);
	close(fd);
	CHECK_EQ(write_file(T "events/block/enable", "0"), 0);
}

int main(void)
{
	mount_tracing();
	mkdir(DEVDIR, 0755);
	CHECK_OK(mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL));
	char buf[64];
	CHECK(read_file("/sys/block/tblk0/dev", buf, sizeof(buf)) > 0);
	CHECK(sscanf(buf, "%u:%u", &disk_major, &disk_minor) == 2);
	dev_fd = open(DEV, O_RDONLY);
	CHECK(dev_fd >= 0);

	ioctl_path();
	sysfs_controls();
	blk_tracer();
	block_events();

	close(dev_fd);
	umount(DEVDIR);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
