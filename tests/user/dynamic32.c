/*
 * A dynamic 32-bit program (built -m32 without -static): the kernel maps
 * Debian's i386 loader (/lib/ld-linux.so.2), which loads the C library
 * from /lib/i386-linux-gnu. The 32-bit auxiliary vector names the loader's
 * base, the program's headers and entry, and the vDSO with its
 * __kernel_vsyscall entry, through which the C library makes its calls;
 * the time read through the vDSO agrees with the system call.
 */
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <time.h>

#include "check.h"

#ifndef __i386__
#error "dynamic32 is a 32-bit program"
#endif

extern char _start[];
static __thread int tls_word = 32;

int main(void)
{
	/* The loader ran: it lies at AT_BASE, and the program's headers
	 * and entry are the kernel's, 32-bit words. */
	unsigned long base = getauxval(AT_BASE);
	CHECK(base != 0);
	CHECK_EQ(getauxval(AT_ENTRY), (unsigned long)_start);
	const Elf32_Phdr *phdr = (const Elf32_Phdr *)getauxval(AT_PHDR);
	CHECK(phdr != NULL);
	CHECK_EQ(getauxval(AT_PHENT), sizeof(Elf32_Phdr));
	int interp = 0;
	for (unsigned long i = 0; phdr && i < getauxval(AT_PHNUM); i++)
		interp |= phdr[i].p_type == PT_INTERP;
	CHECK(interp);
	CHECK_EQ(getauxval(AT_PAGESZ), 4096);
	const Elf32_Ehdr *loader = (const Elf32_Ehdr *)base;
	CHECK(!memcmp(loader->e_ident, ELFMAG, SELFMAG) && loader->e_ident[EI_CLASS] == ELFCLASS32);

	/* The vDSO: an ELF32 image with its entry inside. */
	unsigned long vdso = getauxval(AT_SYSINFO_EHDR), entry = getauxval(AT_SYSINFO);
	CHECK(vdso != 0 && entry > vdso && entry < vdso + 0x4000);
	const Elf32_Ehdr *vdso_ehdr = (const Elf32_Ehdr *)vdso;
	CHECK(vdso && vdso_ehdr->e_ident[EI_CLASS] == ELFCLASS32);

	/* The C library's calls go through __kernel_vsyscall; its thread
	 * data through its GS. */
	CHECK_EQ(syscall(SYS_getpid), getpid());
	CHECK_EQ(tls_word, 32);

	/* The time through the vDSO agrees with the system call's. */
	struct timespec a, b, c;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &a));
	CHECK_OK(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &b));
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &c));
	long long ta = a.tv_sec * 1000000000LL + a.tv_nsec, tb = b.tv_sec * 1000000000LL + b.tv_nsec,
		  tc = c.tv_sec * 1000000000LL + c.tv_nsec;
	CHECK(ta <= tb && tb <= tc);
	return check_result();
}
