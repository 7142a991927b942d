// Integer arithmetic helpers: division by repeated subtraction, square
// roots, greatest common divisors and least common multiples, and
// binary-coded decimal.
#pragma once

#include <varno/types.h>

extern "C" {
// dividend / divisor and the remainder, by repeated subtraction: for
// quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

// The largest integer whose square does not exceed x.
unsigned long int_sqrt(unsigned long x);

// gcd(a, 0) = a and gcd(0, 0) = 0.
unsigned long gcd(unsigned long a, unsigned long b);
// The least common multiple; the other value when one is 0.
unsigned long lcm(unsigned long a, unsigned long b);

unsigned _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);
}

static inline unsigned bcd2bin(unsigned char val)
{
	return _bcd2bin(val);
}

static inline unsigned char bin2bcd(unsigned val)
{
	return _bin2bcd(val);
}
