/* Benchmark, run as /init (rdinit=/tests/helper-bench-aio) under -icount:
 * the guest instructions (time-stamp counter ticks) of one asynchronous
 * 4 KiB read of a cached tmpfs file, submitted with io_submit and reaped
 * with io_getevents, in batches of 1 and of 64 requests per call pair,
 * averaged over many requests and printed; then the machine powers off. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "aio_abi.h"
#include "bench_tsc.h"

#define REQUESTS 4096
#define MAX_BATCH 64

static char bufs[MAX_BATCH][4096];
static struct iocb cbs[MAX_BATCH];
static struct iocb *list[MAX_BATCH];
static struct io_event events[MAX_BATCH];

/* Requests per call pair `batch`: the instructions per request, or 0. */
static unsigned long long reads(unsigned long ctx, int fd, int batch)
{
	for (int i = 0; i < batch; i++) {
		memset(&cbs[i], 0, sizeof(cbs[i]));
		cbs[i].aio_lio_opcode = IOCB_CMD_PREAD;
		cbs[i].aio_fildes = (uint32_t)fd;
		cbs[i].aio_buf = (uint64_t)(uintptr_t)bufs[i];
		cbs[i].aio_nbytes = 4096;
		cbs[i].aio_offset = (int64_t)i * 4096;
		list[i] = &cbs[i];
	}
	unsigned long long start = rdtsc();
	for (int done = 0; done < REQUESTS; done += batch) {
		if (syscall(SYS_io_submit, ctx, (long)batch, list) != batch)
			return 0;
		if (syscall(SYS_io_getevents, ctx, (long)batch, (long)batch, events, NULL) != batch)
			return 0;
	}
	return (rdtsc() - start) / REQUESTS;
}

int main(void)
{
	mkdir("/tmp", 01777);
	mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
	int fd = open("/tmp/bench-aio", O_RDWR | O_CREAT | O_TRUNC, 0600);
	unsigned long ctx = 0;
	int ok = fd >= 0 && syscall(SYS_io_setup, 256, &ctx) == 0;
	for (int i = 0; i < MAX_BATCH && ok; i++)
		ok = pwrite(fd, bufs[i], 4096, (off_t)i * 4096) == 4096;
	for (int batch = 1; batch <= MAX_BATCH; batch *= 64) {
		unsigned long long per = ok ? reads(ctx, fd, batch) : 0;
		if (per)
			printf("bench: AIO 4 KiB read submitted and reaped, batches of %d: %llu guest instructions\n",
			       batch, per);
		else
			printf("bench: AIO 4 KiB read, batches of %d: not measured\n", batch);
	}
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
