// Token tables for option strings ("uid=%u", "mode=%o", ...) and a
// wildcard matcher.
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/parser.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Where the digits of a number at s end (after a "-" when signed and the
// base prefix), or NULL when there is no digit. *overflow reports a value
// beyond 64 bits.
const char *scan_number(const char *s, unsigned int base, bool is_signed, bool *overflow = nullptr)
{
	if (is_signed && *s == '-')
		s++;
	s = _parse_integer_fixup_radix(s, &base);
	unsigned long long value;
	unsigned int rv = _parse_integer(s, base, &value);
	if (overflow)
		*overflow = rv & KSTRTOX_OVERFLOW;
	rv &= ~KSTRTOX_OVERFLOW;
	return rv ? s + rv : nullptr;
}

// Whether the whole of s matches the pattern; the pieces taken by the
// pattern's conversions go to args.
bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t literal = static_cast<size_t>(meta - p);
		if (strncmp(p, s, literal))
			return false;
		s += literal;
		p = meta + 1;

		size_t width = ~static_cast<size_t>(0);
		if (isdigit(*p)) {
			char *after;
			width = simple_strtoul(p, &after, 10);
			p = after;
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		const char *end;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);
			if (rest == 0)
				return false;
			end = s + min(rest, width);
			break;
		}
		case 'd':
			end = scan_number(s, 0, true);
			break;
		case 'u':
			end = scan_number(s, 0, false);
			break;
		case 'o':
			end = scan_number(s, 8, false);
			break;
		case 'x':
			end = scan_number(s, 16, false);
			break;
		default:
			return false;
		}
		if (!end)
			return false;
		args[argc].from = s;
		args[argc].to = const_cast<char *>(end);
		s = args[argc].to;
		argc++;
	}
}

// Parses the piece as a signed int in the base. The piece is not
// NUL-terminated in place, so it is copied first. Characters after the
// digits are not checked.
int match_number(substring_t *s, int *result, unsigned int base)
{
	size_t len = static_cast<size_t>(s->to - s->from);
	char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, s->from, len);
	buf[len] = '\0';

	int ret = 0;
	bool overflow = false;
	if (!scan_number(buf, base, true, &overflow)) {
		ret = -EINVAL;
	} else {
		// Judged by its magnitude: one past 64 bits, or one that a sign
		// would wrap into range ("-18446744073709551615" is not 1), does
		// not fit.
		bool negative = buf[0] == '-';
		unsigned long long magnitude = simple_strtoull(buf + negative, nullptr, base);
		unsigned long long limit = negative ? 1ULL + INT_MAX : INT_MAX;
		if (overflow || magnitude > limit)
			ret = -ERANGE;
		else
			*result = negative ? static_cast<int>(-static_cast<long long>(magnitude))
					   : static_cast<int>(magnitude);
	}
	kfree(buf);
	return ret;
}

} // namespace

extern "C" int match_token(char *s, const struct match_token *table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}
EXPORT_SYMBOL(match_token);

extern "C" int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}
EXPORT_SYMBOL(match_int);

extern "C" int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}
EXPORT_SYMBOL(match_octal);

extern "C" int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}
EXPORT_SYMBOL(match_hex);

// "*" matches any run of characters, also an empty one, and "?" any one
// character. On a mismatch after a star, the star takes one more character
// and matching resumes after it.
extern "C" bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}

	if (*p == '*')
		++p;
	return !*p;
}
EXPORT_SYMBOL(match_wildcard);

// Copies the piece as strlcpy would; returns the piece's length.
extern "C" size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = static_cast<size_t>(src->to - src->from);

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}
EXPORT_SYMBOL(match_strlcpy);

extern "C" char *match_strdup(const substring_t *s)
{
	size_t len = static_cast<size_t>(s->to - s->from);
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (p)
		match_strlcpy(p, s, len + 1);
	return p;
}
EXPORT_SYMBOL(match_strdup);
