/* Benchmark, run as /init (rdinit=/tests/helper-bench-module) under
 * -icount: the guest instructions (time-stamp counter ticks) of one load
 * (finit_module) and one unload (delete_module) of the small module
 * kmt_base, and of one symbol lookup of a module address (kmt_jump's
 * "symbol" parameter prints one with %pS; reading its "init_branch", a
 * plain string, is subtracted), averaged and printed; then the machine
 * powers off. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench_tsc.h"

#define MODDIR "/lib/modules/0.1.0/kernel/"
#define LOADS 20
#define READS 200

static int load(const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), MODDIR "%s.ko", name);
	int fd = open(path, O_RDONLY);
	int ok = fd >= 0 && syscall(SYS_finit_module, fd, "", 0) == 0;
	if (fd >= 0)
		close(fd);
	return ok;
}

/* Ticks of READS reads of a sysfs file; 0 when it cannot be read. */
static unsigned long long reads(const char *path)
{
	char buf[256];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	unsigned long long start = rdtsc();
	for (int i = 0; i < READS; i++)
		if (pread(fd, buf, sizeof(buf), 0) <= 0) {
			close(fd);
			return 0;
		}
	unsigned long long end = rdtsc();
	close(fd);
	return end - start;
}

int main(void)
{
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	unsigned long long in = 0, out = 0;
	int ok = 1;
	for (int i = 0; i < LOADS && ok; i++) {
		int fd = open(MODDIR "kmt_base.ko", O_RDONLY);
		unsigned long long t0 = rdtsc();
		ok = fd >= 0 && syscall(SYS_finit_module, fd, "", 0) == 0;
		unsigned long long t1 = rdtsc();
		ok = ok && syscall(SYS_delete_module, "kmt_base", 0) == 0;
		unsigned long long t2 = rdtsc();
		if (fd >= 0)
			close(fd);
		in += t1 - t0;
		out += t2 - t1;
	}
	if (ok) {
		printf("bench: insmod of a small module: %llu guest instructions\n", in / LOADS);
		printf("bench: rmmod of a small module: %llu guest instructions\n", out / LOADS);
	} else {
		printf("bench: insmod and rmmod: not measured (a load or unload failed)\n");
	}

	unsigned long long lookup = 0, plain = 0;
	if (load("kmt_jumpkey") && load("kmt_jump")) {
		lookup = reads("/sys/module/kmt_jump/parameters/symbol");
		plain = reads("/sys/module/kmt_jump/parameters/init_branch");
	}
	if (lookup && plain && lookup > plain)
		printf("bench: kallsyms lookup of a module address: %llu guest instructions\n",
		       (lookup - plain) / READS);
	else
		printf("bench: kallsyms lookup of a module address: not measured\n");
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
