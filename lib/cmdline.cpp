// Boot-option helpers: integers, integer lists and sizes.
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>

// Whether the number at s (an optional minus sign, then digits in the base
// its prefix gives, as simple_strto* read them) overflows 64 bits. A number
// that wraps would read as another, smaller one: such text is no number.
static bool number_overflows(const char *s)
{
	if (*s == '-')
		s++;
	unsigned int base = 0;
	unsigned long long value;
	s = _parse_integer_fixup_radix(s, &base);
	return _parse_integer(s, base, &value) & KSTRTOX_OVERFLOW;
}

// Returns 0 for no number, 1 for a last number, 2 when a "," follows (it
// is consumed) and 3 when a "-" follows (a range; the "-" stays). Without
// a number neither the string nor the integer changes; a number outside the
// range of int counts as none, rather than being cut to another value.
extern "C" int get_option(char **str, int *pint)
{
	char *cur = *str;
	char *end;

	if (!cur || !*cur)
		return 0;
	long value = simple_strtol(cur, &end, 0);
	// A minus sign with no digit after it is no number either.
	if (end == cur + (*cur == '-'))
		return 0;
	if (number_overflows(cur) || value < INT_MIN || value > INT_MAX)
		return 0;
	*pint = static_cast<int>(value);
	*str = end;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}
EXPORT_SYMBOL(get_option);

// Parses a list of integers and inclusive ranges into ints[1..nints-1];
// ints[0] receives the count. A range that does not fit the remaining
// slots is cut short where the slots end.
extern "C" char *get_options(const char *str, int nints, int *ints)
{
	int res, i = 1;

	while (i < nints) {
		res = get_option(const_cast<char **>(&str), ints + i);
		if (res == 0)
			break;
		if (res == 3) {
			// Skip the "-" and look at b without consuming it.
			str++;
			int a = ints[i];
			int b = static_cast<int>(simple_strtol(str, nullptr, 0));
			if (b < a)
				break;
			// Fill a .. b-1; b itself is read into the next slot. The
			// count is 64-bit: b - a may not fit an int.
			long long range_nums = 0;
			for (long long v = a; v < b && i < nints; v++, i++, range_nums++)
				ints[i] = static_cast<int>(v);
			if (range_nums < static_cast<long long>(b) - a)
				break;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = i - 1;
	return const_cast<char *>(str);
}
EXPORT_SYMBOL(get_options);

// A size with an optional K, M or G suffix (powers of 1024). A size that
// does not fit 64 bits, digits or suffix, is no size: 0 is returned and
// *retptr left at ptr, as for text without digits, so that each option
// refuses it with its own message instead of taking the size modulo 2^64.
extern "C" unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	switch (*endptr) {
	case 'G':
	case 'g':
		shift += 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		shift += 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		shift += 10;
		endptr++;
		break;
	default:
		break;
	}

	if (endptr != ptr && (number_overflows(ptr) || ret > (ULLONG_MAX >> shift))) {
		ret = 0;
		endptr = const_cast<char *>(ptr);
	}
	ret <<= shift;
	if (retptr)
		*retptr = endptr;
	return ret;
}
EXPORT_SYMBOL(memparse);
