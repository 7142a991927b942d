// Strict number parsing for text from users and the command line.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// Marks pointers into user memory (also defined by <varno/uaccess.h>).

// Bit set in _parse_integer's result when the value overflowed 64 bits.
constexpr unsigned int KSTRTOX_OVERFLOW = 1U << 31;

extern "C" {
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);

// The same for a string of count bytes in user memory (at most 66 are
// read); -EFAULT when it cannot be read.
[[nodiscard]] int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
[[nodiscard]] int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);

int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
}

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}

[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res)
{
	return _kstrtol(s, base, res);
}

// The value of a numeric boot option ("name=N", N in any base kstrtoul
// reads). False, with *value untouched, when the option has no value or
// it does not read as a number: its handler then reports it not handled.
[[nodiscard]] static inline bool boot_option_ulong(const char *str, unsigned long *value)
{
	return str && kstrtoul(str, 0, value) == 0;
}
