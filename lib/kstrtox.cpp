// Strict integer parsing: the whole string must be a number, optionally
// followed by one newline; errors leave the result untouched.
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>

extern "C" const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
		s += 2;
	return s;
}

// Scans digits of the base. Returns the count consumed, with
// KSTRTOX_OVERFLOW set when the value no longer fits 64 bits (it wraps).
extern "C" unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	unsigned long long res = 0;
	unsigned int rv = 0;
	bool overflow = false;

	for (;; s++, rv++) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int val;
		if (c >= '0' && c <= '9')
			val = c - '0';
		else if (tolower(static_cast<int>(c)) >= 'a' && tolower(static_cast<int>(c)) <= 'f')
			val = static_cast<unsigned int>(tolower(static_cast<int>(c)) - 'a' + 10);
		else
			break;
		if (val >= base)
			break;
		// Below 2^60 one more step cannot overflow for bases up to 16;
		// a larger base always needs the full test.
		if (unlikely((res & (~0ULL << 60)) || base > 16) && res > (ULLONG_MAX - val) / base)
			overflow = true;
		res = res * base + val;
	}
	*p = res;
	return overflow ? rv | KSTRTOX_OVERFLOW : rv;
}

static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

extern "C" int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}
EXPORT_SYMBOL(kstrtoull);

extern "C" int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<long long>(-tmp) > 0)
			return -ERANGE;
		*res = static_cast<long long>(-tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if (static_cast<long long>(tmp) < 0)
			return -ERANGE;
		*res = static_cast<long long>(tmp);
	}
	return 0;
}
EXPORT_SYMBOL(kstrtoll);

extern "C" int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}
EXPORT_SYMBOL(_kstrtoul);

extern "C" int _kstrtol(const char *s, unsigned int base, long *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	*res = tmp;
	return 0;
}
EXPORT_SYMBOL(_kstrtol);

// Narrower forms: parse at full width, then require the value to fit.
template <typename T>
static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long tmp;
	int rv = kstrtoull(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

template <typename T>
static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long tmp;
	int rv = kstrtoll(s, base, &tmp);
	if (rv < 0)
		return rv;
	if (tmp != static_cast<T>(tmp))
		return -ERANGE;
	*res = static_cast<T>(tmp);
	return 0;
}

extern "C" int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res); }
EXPORT_SYMBOL(kstrtouint);
extern "C" int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res); }
EXPORT_SYMBOL(kstrtoint);
extern "C" int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res); }
EXPORT_SYMBOL(kstrtou16);
extern "C" int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res); }
EXPORT_SYMBOL(kstrtos16);
extern "C" int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res); }
EXPORT_SYMBOL(kstrtou8);
extern "C" int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res); }
EXPORT_SYMBOL(kstrtos8);

// User strings: copied into a buffer with room for a sign, 64 binary
// digits and a newline, terminated, and parsed by the kernel twin. A
// longer string is cut, so it fails to parse rather than being read on.
template <typename T, int (*parse)(const char *, unsigned int, T *)>
static int kstrto_from_user(const char __user *s, size_t count, unsigned int base, T *res)
{
	char buf[1 + sizeof(unsigned long long) * 8 + 1 + 1];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return parse(buf, base, res);
}

#define KSTRTO_FROM_USER(name, type, twin)                                                  \
	extern "C" int name(const char __user *s, size_t count, unsigned int base, type *res) \
	{                                                                                   \
		return kstrto_from_user<type, twin>(s, count, base, res);                   \
	}                                                                                   \
	EXPORT_SYMBOL(name)

KSTRTO_FROM_USER(kstrtoull_from_user, unsigned long long, kstrtoull);
KSTRTO_FROM_USER(kstrtoll_from_user, long long, kstrtoll);
KSTRTO_FROM_USER(kstrtoul_from_user, unsigned long, _kstrtoul);
KSTRTO_FROM_USER(kstrtol_from_user, long, _kstrtol);
KSTRTO_FROM_USER(kstrtouint_from_user, unsigned int, kstrtouint);
KSTRTO_FROM_USER(kstrtoint_from_user, int, kstrtoint);
KSTRTO_FROM_USER(kstrtou16_from_user, u16, kstrtou16);
KSTRTO_FROM_USER(kstrtos16_from_user, s16, kstrtos16);
KSTRTO_FROM_USER(kstrtou8_from_user, u8, kstrtou8);
KSTRTO_FROM_USER(kstrtos8_from_user, s8, kstrtos8);
