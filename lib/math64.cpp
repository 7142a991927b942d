// Small integer arithmetic whose exact edge values callers rely on.
#include <varno/export.h>
#include <varno/math64.h>

extern "C" u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}
EXPORT_SYMBOL(iter_div_u64_rem);

// Bit by bit, from the highest even bit down.
extern "C" unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;

	unsigned long result = 0;
	for (unsigned long bit = 1UL << 62; bit; bit >>= 2) {
		unsigned long trial = result + bit;
		result >>= 1;
		if (x >= trial) {
			x -= trial;
			result += bit;
		}
	}
	return result;
}
EXPORT_SYMBOL(int_sqrt);

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
	if (a < b) {
		unsigned long t = a;
		a = b;
		b = t;
	}
	if (!b)
		return a;
	for (unsigned long r; (r = a % b) != 0;) {
		a = b;
		b = r;
	}
	return b;
}
EXPORT_SYMBOL(gcd);

// Divides before multiplying, so the result is exact whenever it fits.
extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return b ? b : a;
}
EXPORT_SYMBOL(lcm);

extern "C" unsigned _bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}
EXPORT_SYMBOL(_bcd2bin);

extern "C" unsigned char _bin2bcd(unsigned val)
{
	return static_cast<unsigned char>(((val / 10) << 4) + val % 10);
}
EXPORT_SYMBOL(_bin2bcd);
