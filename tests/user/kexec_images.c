/*
 * kexec_load as a loader uses it: the refusals (no CAP_SYS_BOOT, 17
 * segments, unknown flags, overlapping, unaligned and wrapping segments,
 * a crash entry outside the reserved region, bad pointers), and a load
 * and unload of a small normal image seen through
 * /sys/kernel/kexec_loaded. No refused load leaves an image behind.
 */
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "file_text.h"

struct kexec_segment {
	const void *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};
_Static_assert(sizeof(struct kexec_segment) == 32, "32-byte segments");

#define KEXEC_ON_CRASH 0x1
#define KEXEC_PRESERVE_CONTEXT 0x2
#define KEXEC_ARCH_X86_64 (62UL << 16)

#define PAGE 4096UL
/* A destination well inside RAM: a normal image is only copied there at
 * the hand-over. */
#define DEST 0x2000000UL

static long kexec_load(unsigned long entry, unsigned long nr, const struct kexec_segment *segs,
		       unsigned long flags)
{
	return syscall(SYS_kexec_load, entry, nr, segs, flags);
}

static int loaded(const char *file)
{
	char path[64], buf[16];
	snprintf(path, sizeof(path), "/sys/kernel/%s", file);
	if (slurp(path, buf, sizeof(buf)) < 0)
		return -1;
	return atoi(buf);
}

static void refusals(void)
{
	struct kexec_segment seg[17];
	memset(seg, 0, sizeof(seg));
	for (int i = 0; i < 17; i++) {
		seg[i].mem = DEST + i * PAGE;
		seg[i].memsz = PAGE;
	}
	CHECK_ERR(kexec_load(DEST, 17, seg, 0), EINVAL);
	CHECK_ERR(kexec_load(DEST, 1, seg, KEXEC_PRESERVE_CONTEXT), EINVAL);
	CHECK_ERR(kexec_load(DEST, 1, seg, 0x10), EINVAL);
	CHECK_ERR(kexec_load(DEST, 1, seg, 3UL << 16), EINVAL);

	/* Unaligned start and size. */
	struct kexec_segment bad = {NULL, 0, DEST + 1, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &bad, 0), EADDRNOTAVAIL);
	bad = (struct kexec_segment){NULL, 0, DEST, PAGE + 1};
	CHECK_ERR(kexec_load(DEST, 1, &bad, 0), EADDRNOTAVAIL);
	/* Ends that wrap past the top of the address space, with both
	 * image kinds. */
	bad = (struct kexec_segment){NULL, 0, 0x1000, 0UL - 0x1000};
	CHECK_ERR(kexec_load(0x1000, 1, &bad, 0), EADDRNOTAVAIL);
	bad = (struct kexec_segment){NULL, 0, 0x200000, 0UL - 0x100000};
	CHECK_ERR(kexec_load(0x200000, 1, &bad, 0), EADDRNOTAVAIL);
	CHECK_ERR(kexec_load(0x200000, 1, &bad, KEXEC_ON_CRASH), EADDRNOTAVAIL);
	/* Past the physical limit. */
	bad = (struct kexec_segment){NULL, 0, 0x3ffffffff000UL, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &bad, 0), EADDRNOTAVAIL);
	/* More data than memory. */
	bad = (struct kexec_segment){seg, PAGE + 1, DEST, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &bad, 0), EINVAL);

	/* Overlap by one page refused; touching accepted (below). */
	struct kexec_segment two[2] = {{NULL, 0, DEST, 2 * PAGE}, {NULL, 0, DEST + PAGE, PAGE}};
	CHECK_ERR(kexec_load(DEST, 2, two, 0), EINVAL);

	/* Bad pointers: the segment array and a segment's data. */
	CHECK_ERR(kexec_load(DEST, 1, (void *)8, 0), EFAULT);
	bad = (struct kexec_segment){(void *)8, PAGE, DEST, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &bad, 0), EFAULT);

	CHECK_EQ(loaded("kexec_loaded"), 0);

	/* The one-way switch reads 0 and cannot be written back to 0 (it is
	 * not switched on here: later tests load images). */
	char flag[16];
	CHECK(slurp("/proc/sys/kernel/kexec_load_disabled", flag, sizeof(flag)) > 0);
	CHECK_EQ(strcmp(flag, "0\n"), 0);
	CHECK_ERR(write_text("/proc/sys/kernel/kexec_load_disabled", "0"), EINVAL);

	/* Without CAP_SYS_BOOT. */
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		_exit(kexec_load(DEST, 1, seg, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(child);
}

/* With no crash region reserved (this boot has no crashkernel=), no entry
 * lies within it. */
static void crash_refusals(void)
{
	char cmdline[4096];
	CHECK(slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0);
	if (strstr(cmdline, "crashkernel="))
		return;
	struct kexec_segment seg = {NULL, 0, DEST, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &seg, KEXEC_ON_CRASH), EADDRNOTAVAIL);
	CHECK_EQ(loaded("kexec_crash_loaded"), 0);
	/* Unloading when nothing is loaded is fine. */
	CHECK_EQ(kexec_load(0, 0, NULL, KEXEC_ON_CRASH), 0);
}

/* The crash-dump information's place, and the crash region's size, which
 * only shrinks. */
static void crash_files(void)
{
	char buf[64];
	CHECK(slurp("/sys/kernel/vmcoreinfo", buf, sizeof(buf)) > 0);
	unsigned long addr = 0;
	unsigned int size = 0;
	CHECK_EQ(sscanf(buf, "%lx %x", &addr, &size), 2);
	CHECK(addr != 0);
	CHECK_EQ(size, 4132u);

	char cmdline[4096];
	CHECK(slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0);
	if (strstr(cmdline, "crashkernel="))
		return;
	CHECK(slurp("/sys/kernel/kexec_crash_size", buf, sizeof(buf)) > 0);
	CHECK_EQ(strcmp(buf, "0\n"), 0);
	CHECK_OK(write_text("/sys/kernel/kexec_crash_size", "0"));
	CHECK_ERR(write_text("/sys/kernel/kexec_crash_size", "4096"), EINVAL);
	CHECK_ERR(write_text("/sys/kernel/kexec_crash_size", "many"), EINVAL);
}

/* Each processor device says where its crash notes lie, for the crash
 * loader: distinct, non-overlapping buffers of 368 bytes, readable by the
 * owner only. */
static void crash_note_files(void)
{
	unsigned long long seen[64];
	int cpus = 0;
	for (int cpu = 0; cpu < 64; cpu++) {
		char path[96], buf[64];
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/crash_notes", cpu);
		struct stat st;
		if (stat(path, &st) != 0)
			continue;
		CHECK_EQ(st.st_mode & 0777, 0400u);
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		char *end = NULL;
		unsigned long long addr = strtoull(buf, &end, 16);
		CHECK(addr != 0);
		CHECK_EQ(strcmp(end, "\n"), 0);
		for (int i = 0; i < cpus; i++)
			CHECK(addr >= seen[i] + 368 || seen[i] >= addr + 368);
		seen[cpus++] = addr;
		snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/crash_notes_size", cpu);
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		CHECK_EQ(strcmp(buf, "368\n"), 0);
	}
	CHECK(cpus > 0);
}

static void load_and_unload(void)
{
	static unsigned char data[3 * PAGE];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)i;
	/* Touching segments, one with bufsz equal to memsz, one partly
	 * zero-filled; x86-64 named in the flags. */
	struct kexec_segment segs[2] = {
		{data, 2 * PAGE, DEST, 2 * PAGE},
		{data, 100, DEST + 2 * PAGE, PAGE},
	};
	CHECK_EQ(kexec_load(DEST, 2, segs, KEXEC_ARCH_X86_64), 0);
	CHECK_EQ(loaded("kexec_loaded"), 1);
	/* A second load replaces the first. */
	CHECK_EQ(kexec_load(DEST, 1, segs, 0), 0);
	CHECK_EQ(loaded("kexec_loaded"), 1);
	CHECK_EQ(kexec_load(0, 0, NULL, 0), 0);
	CHECK_EQ(loaded("kexec_loaded"), 0);
}

int main(void)
{
	int own_sys = access("/sys/kernel", F_OK) != 0;
	if (own_sys) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	}
	int own_proc = access("/proc/cmdline", F_OK) != 0;
	if (own_proc) {
		mkdir("/proc", 0755);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	}
	refusals();
	crash_refusals();
	crash_files();
	crash_note_files();
	load_and_unload();
	if (own_proc)
		umount("/proc");
	if (own_sys)
		umount("/sys");
	return check_result();
}
