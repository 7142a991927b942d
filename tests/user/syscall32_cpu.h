/* Whether this processor takes the syscall instruction from 32-bit code:
 * those of AMD's kind do, the others only sysenter and int 0x80. Built
 * into 32-bit and 64-bit test programs alike. */
#ifndef VARNO_USER_SYSCALL32_CPU_H
#define VARNO_USER_SYSCALL32_CPU_H

static inline int has_syscall32(void)
{
	unsigned int a = 0, b, c, d;
	__asm__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163; /* "AuthenticAMD" */
}

#endif
