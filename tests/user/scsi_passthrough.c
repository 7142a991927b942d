/*
 * SCSI command pass-through on the RAM disk tblk0: SG_IO INQUIRY, READ
 * CAPACITY (10) and (16), READ and WRITE (10) with one buffer and with a
 * vector, an unsupported opcode answered with CHECK CONDITION and sense;
 * the command filter (a write command on a read-only open refused, for an
 * opener without the raw-I/O capability); headers with a bad interface
 * id, a long command, a transfer above the queue's maximum, a bad
 * direction or vector, and buffers whose last page is unmapped, each
 * refused with no request or pinned page left behind; the same through
 * bsg's version-4 header on /dev/bsg/tblk0, synchronously and through
 * write and read.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"

#define DEV "/tmp/devtmp/tblk0"
#define BSG "/tmp/devtmp/bsg/tblk0"
#define SECTORS 32768 /* 16 MiB */
#define MAX_BYTES (1024 * 512) /* the queue's largest transfer */

#define SG_IO 0x2285
#define SG_GET_VERSION 0x2282
#define SG_SEND_COMMAND 1
#define BSG_GET_DEPTH 0x2270
#define BSG_SET_DEPTH 0x2271
#define CAP_RAWIO 17

struct sg_iov {
	void *base;
	unsigned long len;
};

struct sg_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp;
	unsigned char *sbp;
	unsigned int timeout;
	unsigned int flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};
_Static_assert(sizeof(struct sg_hdr) == 88, "header layout");

struct sg_v4 {
	int guard;
	unsigned int protocol, subprotocol, request_len;
	unsigned long long request, request_tag;
	unsigned int request_attr, request_priority, request_extra, max_response_len;
	unsigned long long response;
	unsigned int dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	unsigned long long dout_xferp, din_xferp;
	unsigned int timeout, flags;
	unsigned long long usr_ptr;
	unsigned int spare_in, driver_status, transport_status, device_status, retry_delay, info, duration,
		response_len;
	int din_resid, dout_resid;
	unsigned long long generated_tag;
	unsigned int spare_out, padding;
};
_Static_assert(sizeof(struct sg_v4) == 160, "v4 layout");

enum { NONE = -1, TO_DEV = -2, FROM_DEV = -3 };

static unsigned char sense[32];

static void hdr_init(struct sg_hdr *h, unsigned char *cdb, int cdb_len, void *buf, unsigned int len, int dir)
{
	memset(h, 0, sizeof(*h));
	h->interface_id = 'S';
	h->cmdp = cdb;
	h->cmd_len = (unsigned char)cdb_len;
	h->dxferp = buf;
	h->dxfer_len = len;
	h->dxfer_direction = dir;
	h->sbp = sense;
	h->mx_sb_len = sizeof(sense);
}

static unsigned char rw_cdb[10];

/* A READ or WRITE (10) header; rw10 sends it. */
static void rw10_hdr(int write, unsigned int lba, unsigned short blocks, void *buf, unsigned int len,
		     struct sg_hdr *h)
{
	unsigned char cdb[10] = {write ? 0x2A : 0x28, 0, lba >> 24, lba >> 16, lba >> 8, lba, 0, blocks >> 8,
				 blocks};
	memcpy(rw_cdb, cdb, sizeof(cdb));
	hdr_init(h, rw_cdb, 10, buf, len, write ? TO_DEV : FROM_DEV);
}

static int rw10(int fd, int write, unsigned int lba, unsigned short blocks, void *buf, unsigned int len,
		struct sg_hdr *h)
{
	rw10_hdr(write, lba, blocks, buf, len, h);
	return ioctl(fd, SG_IO, h);
}

static void fill(unsigned char *p, size_t n, unsigned int seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(i * 7 + seed * 13 + (i >> 9));
}

static long mem_free_kb(void) { return file_field("/proc/meminfo", "MemFree"); }

static void inquiry_and_capacity(void)
{
	int fd = open(DEV, O_RDONLY);
	CHECK(fd >= 0);
	int version = 0;
	CHECK_OK(ioctl(fd, SG_GET_VERSION, &version));
	CHECK_EQ(version, 30527);

	unsigned char data[96];
	unsigned char inq[6] = {0x12, 0, 0, 0, sizeof(data), 0};
	struct sg_hdr h;
	hdr_init(&h, inq, 6, data, sizeof(data), FROM_DEV);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	CHECK_EQ(h.info, 0);
	CHECK_EQ(h.sb_len_wr, 0);
	CHECK_EQ(h.resid, 96 - 36);
	CHECK_EQ(data[0], 0);
	CHECK(!memcmp(data + 8, "VARNO   ", 8));
	CHECK(!memcmp(data + 16, "tblk", 4));

	unsigned char cap[8];
	unsigned char rc10[10] = {0x25};
	hdr_init(&h, rc10, 10, cap, sizeof(cap), FROM_DEV);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	CHECK_EQ((cap[0] << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3], SECTORS - 1);
	CHECK_EQ((cap[4] << 24) | (cap[5] << 16) | (cap[6] << 8) | cap[7], 512);

	unsigned char cap16[32];
	unsigned char rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
	hdr_init(&h, rc16, 16, cap16, sizeof(cap16), FROM_DEV);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	CHECK_EQ((cap16[6] << 8) | cap16[7], SECTORS - 1);
	CHECK_EQ(cap16[11], 0); /* 512 = 0x00000200 */
	CHECK_EQ(cap16[10], 2);

	/* An opcode the disk does not know: CHECK CONDITION, ILLEGAL
	 * REQUEST, invalid operation code, into an 8-byte sense buffer. */
	unsigned char luns[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
	hdr_init(&h, luns, 12, data, 16, FROM_DEV);
	h.mx_sb_len = 8;
	memset(sense, 0, sizeof(sense));
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 2);
	CHECK_EQ(h.masked_status, 1);
	CHECK_EQ(h.info & 1, 1);
	CHECK_EQ(h.sb_len_wr, 8);
	CHECK_EQ(sense[0], 0x70);
	CHECK_EQ(sense[2], 0x05);
	CHECK_EQ(sense[12], 0); /* beyond the 8 bytes asked for */
	CHECK_EQ(h.resid, 16);
	close(fd);
}

static void read_and_write(void)
{
	static unsigned char buf[8192], back[8192];
	int fd = open(DEV, O_RDWR);
	CHECK(fd >= 0);
	/* Written through the page cache, read as a command. */
	fill(buf, 4096, 1);
	CHECK_EQ(pwrite(fd, buf, 4096, 200 * 512), 4096);
	CHECK_OK(fsync(fd));
	struct sg_hdr h;
	CHECK_OK(rw10(fd, 0, 200, 8, back, 4096, &h));
	CHECK_EQ(h.status, 0);
	CHECK_EQ(h.resid, 0);
	CHECK(!memcmp(buf, back, 4096));

	/* Written as a command, read back as one, from a misaligned buffer
	 * (copied rather than mapped). */
	fill(buf, 8192, 2);
	CHECK_OK(rw10(fd, 1, 300, 2, buf + 3, 1024, &h));
	CHECK_EQ(h.status, 0);
	memset(back, 0, sizeof(back));
	CHECK_OK(rw10(fd, 0, 300, 2, back, 1024, &h));
	CHECK(!memcmp(buf + 3, back, 1024));

	/* A vector of 3 x 4096 with a transfer of 5000 is cut to two
	 * entries; odd segment lengths go through copies. */
	struct sg_iov iov[3] = {{back, 4096}, {back + 4096, 4096}, {buf, 4096}};
	memset(back, 0, sizeof(back));
	rw10_hdr(0, 200, 8, iov, 5000, &h);
	h.iovec_count = 3;
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	CHECK_EQ(h.iovec_count, 2);
	fill(buf, 4096, 1);
	CHECK(!memcmp(back, buf, 4096));
	struct sg_iov odd[2] = {{back, 100}, {back + 1000, 412}};
	memset(back, 0, sizeof(back));
	rw10_hdr(0, 200, 1, odd, 512, &h);
	h.iovec_count = 2;
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	CHECK(!memcmp(back, buf, 100));
	CHECK(!memcmp(back + 1000, buf + 100, 412));

	/* Past the end of the disk: ILLEGAL REQUEST, LBA out of range. */
	CHECK_OK(rw10(fd, 0, SECTORS - 1, 2, back, 1024, &h));
	CHECK_EQ(h.status, 2);
	CHECK_EQ(sense[2], 0x05);
	CHECK_EQ(sense[12], 0x21);
	close(fd);
}

/* Without the raw-I/O capability the filter decides. */
static void the_filter(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (drop_effective(CAP_RAWIO))
			_exit(2);
		static unsigned char buf[512];
		int ro = open(DEV, O_RDONLY), rw = open(DEV, O_RDWR);
		struct sg_hdr h;
		int bad = 0;
		errno = 0;
		bad += rw10(ro, 1, 10, 1, buf, 512, &h) != -1 || errno != EFAULT;
		bad += rw10(ro, 0, 10, 1, buf, 512, &h) != 0 || h.status != 0;
		bad += rw10(rw, 1, 10, 1, buf, 512, &h) != 0 || h.status != 0;
		/* The old interface answers the same refusal -EPERM. */
		struct {
			unsigned int inlen, outlen;
			unsigned char data[10 + 512];
		} sic = {512, 0, {0x2A, 0, 0, 0, 0, 10, 0, 0, 1, 0}};
		errno = 0;
		bad += ioctl(ro, SG_SEND_COMMAND, &sic) != -1 || errno != EPERM;
		bad += ioctl(rw, SG_SEND_COMMAND, &sic) != 0;
		_exit(bad ? 1 : 0);
	}
	CHECK_CHILD_OK(pid);
}

/* Bad headers get their error; repeated more often than the queue has
 * requests, so that a request kept by any of them would stall the last
 * good command; buffers whose last page is unmapped would leave pinned
 * pages behind, which MemFree would show. */
static void bad_headers(void)
{
	int fd = open(DEV, O_RDWR);
	CHECK(fd >= 0);
	static unsigned char data[64];
	unsigned char inq[6] = {0x12, 0, 0, 0, 36, 0};
	unsigned char *unmapped = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(unmapped != MAP_FAILED);
	struct sg_iov bad_iov[2] = {{data, 16}, {unmapped, 20}};
	for (int round = 0; round < 150; round++) {
		struct sg_hdr h;
		hdr_init(&h, inq, 6, data, 36, FROM_DEV);
		h.interface_id = 'T';
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		hdr_init(&h, inq, 17, data, 36, FROM_DEV);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		hdr_init(&h, inq, 6, data, MAX_BYTES + 1, FROM_DEV);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EIO);
		hdr_init(&h, inq, 6, data, 36, NONE);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		hdr_init(&h, (unsigned char *)unmapped, 6, data, 36, FROM_DEV);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
		hdr_init(&h, inq, 6, unmapped, 36, FROM_DEV);
		h.iovec_count = 2;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
		hdr_init(&h, inq, 6, bad_iov, 36, FROM_DEV);
		h.iovec_count = 2;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
		hdr_init(&h, inq, 6, bad_iov, 36, FROM_DEV);
		h.iovec_count = 2000;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		hdr_init(&h, inq, 6, unmapped, 36, FROM_DEV);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
	}
	CHECK_ERR(ioctl(fd, SG_IO, (void *)unmapped), EFAULT);

	/* 127 good pages and an unmapped last one, mapped directly (aligned)
	 * and through copies (misaligned), read and written. */
	long before = mem_free_kb();
	for (int round = 0; round < 40; round++) {
		unsigned char *p = mmap(NULL, MAX_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(p != MAP_FAILED);
		if (p == MAP_FAILED)
			break;
		memset(p, 1, MAX_BYTES);
		CHECK_OK(mprotect(p + MAX_BYTES - 4096, 4096, PROT_NONE));
		struct sg_hdr h;
		CHECK_ERR(rw10(fd, 0, 0, MAX_BYTES / 512, p, MAX_BYTES, &h), EFAULT);
		CHECK_ERR(rw10(fd, 1, 0, MAX_BYTES / 512, p, MAX_BYTES, &h), EFAULT);
		CHECK_ERR(rw10(fd, 0, 0, MAX_BYTES / 512 - 2, p + 8, MAX_BYTES - 1024, &h), EFAULT);
		CHECK_ERR(rw10(fd, 1, 0, MAX_BYTES / 512 - 2, p + 8, MAX_BYTES - 1024, &h), EFAULT);
		CHECK_OK(munmap(p, MAX_BYTES));
	}
	long after = mem_free_kb();
	/* 40 rounds of 127 pinned pages leaked would be about 20 MiB. */
	CHECK(before > 0 && after > before - 4096);
	if (!(after > before - 4096))
		printf("MemFree %ld kB before, %ld kB after\n", before, after);

	struct sg_hdr h;
	hdr_init(&h, inq, 6, data, 36, FROM_DEV);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.status, 0);
	munmap(unmapped, 4096);
	close(fd);
}

static void v4_init(struct sg_v4 *h, unsigned char *cdb, unsigned int cdb_len, void *buf, unsigned int len,
		    int write)
{
	memset(h, 0, sizeof(*h));
	h->guard = 'Q';
	h->request = (unsigned long)cdb;
	h->request_len = cdb_len;
	h->response = (unsigned long)sense;
	h->max_response_len = sizeof(sense);
	if (write) {
		h->dout_xferp = (unsigned long)buf;
		h->dout_xfer_len = len;
	} else {
		h->din_xferp = (unsigned long)buf;
		h->din_xfer_len = len;
	}
}

static void bsg(void)
{
	struct stat st;
	CHECK_OK(stat(BSG, &st));
	CHECK(S_ISCHR(st.st_mode));
	CHECK_OK(lstat("/sys/block/tblk0/queue/bsg", &st));
	int fd = open(BSG, O_RDWR);
	CHECK(fd >= 0);
	static unsigned char data[64], page[4096];
	unsigned char inq[6] = {0x12, 0, 0, 0, 64, 0};
	struct sg_v4 h;
	v4_init(&h, inq, 6, data, 64, 0);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.device_status, 0);
	CHECK_EQ(h.info, 0);
	CHECK_EQ(h.din_resid, 64 - 36);
	CHECK(!memcmp(data + 8, "VARNO", 5));

	/* A 32-byte command block goes into a buffer of its own. */
	unsigned char long_inq[32] = {0x12, 0, 0, 0, 64, 0};
	v4_init(&h, long_inq, 32, data, 64, 0);
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.device_status, 0);

	/* Unknown opcode: sense through the response buffer, cut to 8. */
	unsigned char luns[12] = {0xA0};
	v4_init(&h, luns, 12, data, 16, 0);
	h.max_response_len = 8;
	CHECK_OK(ioctl(fd, SG_IO, &h));
	CHECK_EQ(h.device_status, 2);
	CHECK_EQ(h.info, 1);
	CHECK_EQ(h.response_len, 8);

	/* Bad headers, more often than the queue has requests. */
	unsigned char w10[10] = {0x2A, 0, 0, 0, 0, 10, 0, 0, 1, 0};
	for (int round = 0; round < 150; round++) {
		v4_init(&h, inq, 6, data, 64, 0);
		h.guard = 'P';
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		v4_init(&h, inq, 6, data, 64, 0);
		h.subprotocol = 1;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		v4_init(&h, inq, 6, data, 64, 0);
		h.protocol = 1;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		v4_init(&h, inq, 6, data, MAX_BYTES + 512, 0);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
		v4_init(&h, w10, 10, page, 512, 1);
		h.din_xferp = (unsigned long)data;
		h.din_xfer_len = 64;
		CHECK_ERR(ioctl(fd, SG_IO, &h), EOPNOTSUPP);
		v4_init(&h, inq, 6, (void *)8, 64, 0);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
		v4_init(&h, (unsigned char *)8, 6, data, 64, 0);
		CHECK_ERR(ioctl(fd, SG_IO, &h), EFAULT);
	}

	/*
	 * A command block longer than a request's 16-bit length: refused,
	 * never sent as the 16-byte INQUIRY its cut length would leave.
	 */
	static unsigned char huge_cdb[0x10010] = {0x12, 0, 0, 0, 64, 0};
	v4_init(&h, huge_cdb, sizeof(huge_cdb), data, 64, 0);
	CHECK_ERR(ioctl(fd, SG_IO, &h), EINVAL);
	CHECK_ERR(write(fd, &h, sizeof(h)), EINVAL);

	/* Write and read: two headers in, two out, matched by usr_ptr. */
	struct sg_v4 two[2];
	v4_init(&two[0], inq, 6, data, 64, 0);
	two[0].usr_ptr = 11;
	v4_init(&two[1], w10, 10, page, 512, 1);
	two[1].usr_ptr = 22;
	CHECK_EQ(write(fd, two, sizeof(two)), (long)sizeof(two));
	memset(two, 0, sizeof(two));
	CHECK_EQ(read(fd, two, sizeof(two)), (long)sizeof(two));
	CHECK_EQ(two[0].usr_ptr + two[1].usr_ptr, 33);
	CHECK_EQ(two[0].device_status | two[1].device_status, 0);
	CHECK_ERR(write(fd, two, 200), EINVAL);

	int depth = 0;
	CHECK_OK(ioctl(fd, BSG_GET_DEPTH, &depth));
	CHECK_EQ(depth, 64);
	depth = 0;
	CHECK_ERR(ioctl(fd, BSG_SET_DEPTH, &depth), EINVAL);
	depth = 1;
	CHECK_OK(ioctl(fd, BSG_SET_DEPTH, &depth));
	v4_init(&two[0], inq, 6, data, 64, 0);
	CHECK_EQ(write(fd, two, 160), 160);
	CHECK_ERR(write(fd, two, 160), EINVAL); /* the one slot is taken */
	CHECK_EQ(read(fd, two, 160), 160);
	CHECK_EQ(write(fd, two, 160), 160);
	close(fd); /* reaps the command in flight */

	int nb = open(BSG, O_RDONLY | O_NONBLOCK);
	CHECK(nb >= 0);
	CHECK_ERR(read(nb, two, 160), EAGAIN);
	struct pollfd pfd = {nb, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, POLLOUT);
	close(nb);

	/* The filter: a write command on a read-only open, unprivileged. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		if (drop_effective(CAP_RAWIO))
			_exit(2);
		int ro = open(BSG, O_RDONLY);
		struct sg_v4 w;
		v4_init(&w, w10, 10, page, 512, 1);
		errno = 0;
		int bad = ioctl(ro, SG_IO, &w) != -1 || errno != EPERM;
		v4_init(&w, inq, 6, data, 64, 0);
		bad += ioctl(ro, SG_IO, &w) != 0;
		_exit(bad);
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	mkdir("/tmp/devtmp", 0755);
	/* What is mounted here is unmounted at the end, for the tests after. */
	int dev = mount("devtmpfs", "/tmp/devtmp", "devtmpfs", 0, NULL) == 0;
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	int proc = mount("proc", "/proc", "proc", 0, NULL) == 0;
	int sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	inquiry_and_capacity();
	read_and_write();
	the_filter();
	bad_headers();
	bsg();
	if (sys)
		umount("/sys");
	if (proc)
		umount("/proc");
	if (dev)
		umount("/tmp/devtmp");
	return check_result();
}
