// Single-bit operations on bit arrays and bit scans, x86-64.
//
// The plain forms (set_bit, test_and_set_bit, ...) are atomic: they use a
// locked read-modify-write (a recorded LOCK prefix, switched off while one
// processor runs) and may run concurrently with each other on the
// same word. The __ forms are not atomic and serve maps the caller owns.
// The bit number may exceed 63: it indexes an array of unsigned long.
#pragma once

#include <asm/alternative.h>
#include <varno/compiler.h>
#include <varno/types.h>

// The word that holds bit `nr`, as a memory operand for the bit-test
// instructions (which take the bit offset modulo the operand size when the
// offset is a register and the word address is adjusted by us).
#define BITOP_ADDR(addr, nr) (*(volatile unsigned long *)((addr) + ((nr) >> 6)))
#define BITOP_BIT(nr) ((long)((nr) & 63))

static __always_inline void set_bit(long nr, volatile unsigned long *addr)
{
	asm volatile(SMP_LOCK "btsq %1, %0" : "+m"(BITOP_ADDR(addr, nr)) : "Ir"(BITOP_BIT(nr)) : "memory");
}

static __always_inline void clear_bit(long nr, volatile unsigned long *addr)
{
	asm volatile(SMP_LOCK "btrq %1, %0" : "+m"(BITOP_ADDR(addr, nr)) : "Ir"(BITOP_BIT(nr)) : "memory");
}

static __always_inline void change_bit(long nr, volatile unsigned long *addr)
{
	asm volatile(SMP_LOCK "btcq %1, %0" : "+m"(BITOP_ADDR(addr, nr)) : "Ir"(BITOP_BIT(nr)) : "memory");
}

// Clearing a bit that serves as a lock: a compiler barrier first, so that
// the stores of the critical section are not moved past the release (x86
// keeps store order itself).
static __always_inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	barrier();
	clear_bit(nr, addr);
}

static __always_inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(SMP_LOCK "btsq %2, %1\n\tsetc %0"
		     : "=qm"(old), "+m"(BITOP_ADDR(addr, nr))
		     : "Ir"(BITOP_BIT(nr))
		     : "memory", "cc");
	return old;
}

static __always_inline bool test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
	return test_and_set_bit(nr, addr);
}

static __always_inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(SMP_LOCK "btrq %2, %1\n\tsetc %0"
		     : "=qm"(old), "+m"(BITOP_ADDR(addr, nr))
		     : "Ir"(BITOP_BIT(nr))
		     : "memory", "cc");
	return old;
}

static __always_inline bool test_and_change_bit(long nr, volatile unsigned long *addr)
{
	bool old;
	asm volatile(SMP_LOCK "btcq %2, %1\n\tsetc %0"
		     : "=qm"(old), "+m"(BITOP_ADDR(addr, nr))
		     : "Ir"(BITOP_BIT(nr))
		     : "memory", "cc");
	return old;
}

// Non-atomic forms: plain read-modify-writes of the word, which the
// compiler may combine with neighbouring accesses.
static __always_inline unsigned long *bitop_word(long nr, volatile unsigned long *addr)
{
	return const_cast<unsigned long *>(addr) + (nr >> 6);
}

static __always_inline void __set_bit(long nr, volatile unsigned long *addr)
{
	*bitop_word(nr, addr) |= 1UL << BITOP_BIT(nr);
}

static __always_inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	*bitop_word(nr, addr) &= ~(1UL << BITOP_BIT(nr));
}

static __always_inline void __change_bit(long nr, volatile unsigned long *addr)
{
	*bitop_word(nr, addr) ^= 1UL << BITOP_BIT(nr);
}

static __always_inline void __clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	barrier();
	__clear_bit(nr, addr);
}

static __always_inline bool __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << BITOP_BIT(nr);
	unsigned long *p = bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old | mask;
	return old & mask;
}

static __always_inline bool __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << BITOP_BIT(nr);
	unsigned long *p = bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old & ~mask;
	return old & mask;
}

static __always_inline bool __test_and_change_bit(long nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << BITOP_BIT(nr);
	unsigned long *p = bitop_word(nr, addr);
	unsigned long old = *p;
	*p = old ^ mask;
	return old & mask;
}

static __always_inline bool test_bit(long nr, const volatile unsigned long *addr)
{
	return (addr[nr >> 6] >> (nr & 63)) & 1;
}

// Bit scans. __ffs and __fls leave the result undefined for 0 (callers
// check), ffs and fls count from 1 and return 0 for 0.
static __always_inline unsigned long __ffs(unsigned long word)
{
	asm("rep; bsf %1, %0" : "=r"(word) : "rm"(word));
	return word;
}

static __always_inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

static __always_inline unsigned long __fls(unsigned long word)
{
	asm("bsr %1, %0" : "=r"(word) : "rm"(word));
	return word;
}

#ifndef VARNO_HOST_TEST
// (Host tests take the C library's ffs, which means the same.)
static __always_inline int ffs(int x)
{
	return x ? static_cast<int>(__ffs(static_cast<unsigned int>(x))) + 1 : 0;
}
#endif

static __always_inline int fls(int x)
{
	return x ? static_cast<int>(__fls(static_cast<unsigned int>(x))) + 1 : 0;
}

static __always_inline int fls64(u64 x)
{
	return x ? static_cast<int>(__fls(x)) + 1 : 0;
}

#undef BITOP_ADDR
#undef BITOP_BIT
