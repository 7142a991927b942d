/* Benchmark, run as /init (rdinit=/tests/helper-bench-sgio) under -icount:
 * the guest instructions (time-stamp counter ticks) of one SCSI INQUIRY
 * sent through SG_IO to /dev/tblk0, averaged over many repetitions and
 * printed; then the machine powers off. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_tsc.h"

#define DEV "/tmp/devtmp/tblk0"
#define ROUNDS 2000
#define SG_IO 0x2285

struct sg_hdr {
	int interface_id, dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp, *sbp;
	unsigned int timeout, flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned int duration, info;
};

int main(void)
{
	mkdir("/tmp", 01777);
	mkdir("/tmp/devtmp", 0755);
	int fd = -1;
	if (mount("devtmpfs", "/tmp/devtmp", "devtmpfs", 0, NULL) == 0 || errno == EBUSY)
		fd = open(DEV, O_RDONLY);
	if (fd < 0) {
		printf("bench: SG_IO INQUIRY on tblk0: not measured (errno %d)\n", errno);
		reboot(RB_POWER_OFF);
		return 0;
	}
	static unsigned char data[96], sense[32];
	unsigned char cdb[6] = {0x12, 0, 0, 0, sizeof(data), 0};
	struct sg_hdr h;
	int ok = 1;
	unsigned long long start = 0;
	/* The first round warms the paths up. */
	for (int i = 0; i <= ROUNDS && ok; i++) {
		if (i == 1)
			start = rdtsc();
		memset(&h, 0, sizeof(h));
		h.interface_id = 'S';
		h.dxfer_direction = -3;
		h.cmd_len = sizeof(cdb);
		h.cmdp = cdb;
		h.dxferp = data;
		h.dxfer_len = sizeof(data);
		h.sbp = sense;
		h.mx_sb_len = sizeof(sense);
		ok = ioctl(fd, SG_IO, &h) == 0 && h.status == 0;
	}
	unsigned long long end = rdtsc();
	if (ok)
		printf("bench: SG_IO INQUIRY on tblk0: %llu guest instructions\n", (end - start) / ROUNDS);
	else
		printf("bench: SG_IO INQUIRY on tblk0: not measured (errno %d, status %d)\n", errno, h.status);
	close(fd);
	reboot(RB_POWER_OFF);
	return 0;
}
