/*
 * kexec_load from a 32-bit program (built -m32 -static): its 16-byte
 * segments, the x86-64 architecture it must name, the segment limit, and
 * a load and unload seen through /sys/kernel/kexec_loaded.
 */
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "file_text.h"

#ifndef __i386__
#error "kexec32 is a 32-bit program"
#endif

/* The 32-bit table's number. */
#define NR_kexec_load 283

struct compat_kexec_segment {
	uint32_t buf, bufsz, mem, memsz;
};
_Static_assert(sizeof(struct compat_kexec_segment) == 16, "16-byte segments");

#define KEXEC_ARCH_X86_64 (62UL << 16)
#define PAGE 4096U
#define DEST 0x2000000U

static long kexec_load(unsigned long entry, unsigned long nr, const struct compat_kexec_segment *segs,
		       unsigned long flags)
{
	return syscall(NR_kexec_load, entry, nr, segs, flags);
}

static int loaded(void)
{
	char buf[16];
	if (slurp("/sys/kernel/kexec_loaded", buf, sizeof(buf)) < 0)
		return -1;
	return atoi(buf);
}

int main(void)
{
	int own_sys = access("/sys/kernel", F_OK) != 0;
	if (own_sys) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
	}
	static unsigned char data[PAGE];
	memset(data, 0x5a, sizeof(data));
	struct compat_kexec_segment seg[17];
	for (int i = 0; i < 17; i++)
		seg[i] = (struct compat_kexec_segment){(uint32_t)(uintptr_t)data, PAGE, DEST + i * PAGE, PAGE};

	/* The default architecture is refused to a 32-bit caller. */
	CHECK_ERR(kexec_load(DEST, 1, seg, 0), EINVAL);
	CHECK_ERR(kexec_load(DEST, 17, seg, KEXEC_ARCH_X86_64), EINVAL);
	CHECK_ERR(kexec_load(DEST, 1, seg, KEXEC_ARCH_X86_64 | 2), EINVAL);
	CHECK_ERR(kexec_load(DEST, 1, (void *)8, KEXEC_ARCH_X86_64), EFAULT);
	struct compat_kexec_segment bad = {0, 0, DEST + 1, PAGE};
	CHECK_ERR(kexec_load(DEST, 1, &bad, KEXEC_ARCH_X86_64), EADDRNOTAVAIL);
	CHECK_EQ(loaded(), 0);

	CHECK_EQ(kexec_load(DEST, 2, seg, KEXEC_ARCH_X86_64), 0);
	CHECK_EQ(loaded(), 1);
	CHECK_EQ(kexec_load(0, 0, NULL, KEXEC_ARCH_X86_64), 0);
	CHECK_EQ(loaded(), 0);
	if (own_sys)
		umount("/sys");
	return check_result();
}
