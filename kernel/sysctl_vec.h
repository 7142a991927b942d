// The text rules of the /proc/sys value handlers, on kernel buffers: number
// parsing and printing, the element conversions, and the vector walk.
// The handlers copy the user's text in and out around these.
#pragma once

#include <varno/digit_value.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace sysctl_vec {

// A number is looked at through at most 21 characters; one that uses all
// of them is refused.
inline constexpr size_t TMPBUFLEN = 22;
inline constexpr unsigned long LONG_MAX_U = ~0UL >> 1;
inline constexpr int INT_MAX_V = 0x7fffffff;
inline constexpr unsigned long HZ_V = 250;
inline constexpr unsigned long USER_HZ_V = 100;

// Characters allowed right after a number in a vector.
inline constexpr char wspace_sep[] = {' ', '\t', '\n'};

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr size_t skip_spaces(const char **buf, size_t *size)
{
	size_t skipped = 0;
	while (*size && is_space(**buf)) {
		(*buf)++;
		(*size)--;
		skipped++;
	}
	return skipped;
}

// proc_get_long: a number with base detection ("0x" hexadecimal, a
// leading 0 octal, else decimal) and an optional minus sign, followed by
// the end or one of perm_tr. A number beyond 64 bits is refused, not
// wrapped. On success *buf and *size move past it and *tr holds the
// character after it (0 at the end).
constexpr int get_long(const char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
		       size_t perm_tr_len, char *tr)
{
	size_t len = *size;
	if (!len)
		return -EINVAL;
	if (len > TMPBUFLEN - 1)
		len = TMPBUFLEN - 1;
	const char *p = *buf;
	const char *end = p + len;
	*neg = false;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (p == end || !(*p >= '0' && *p <= '9'))
		return -EINVAL;
	unsigned int base = 10;
	if (*p == '0') {
		base = 8;
		if (p + 2 < end && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
			base = 16;
			p += 2;
		}
	}
	unsigned long v = 0;
	for (; p < end; p++) {
		int d = digit_value(*p);
		if (d >= static_cast<int>(base))
			break;
		if (v > (~0UL - static_cast<unsigned long>(d)) / base)
			return -EINVAL; // does not fit 64 bits
		v = v * base + static_cast<unsigned long>(d);
	}
	size_t used = static_cast<size_t>(p - *buf);
	if (used == TMPBUFLEN - 1)
		return -EINVAL;
	if (used < *size && perm_tr_len) {
		bool allowed = false;
		for (size_t i = 0; i < perm_tr_len; i++)
			if (perm_tr[i] == *p)
				allowed = true;
		if (!allowed)
			return -EINVAL;
	}
	if (tr)
		*tr = used < *size ? *p : 0;
	*val = v;
	*buf += used;
	*size -= used;
	return 0;
}

// An output cursor over a kernel buffer: text beyond its end is dropped.
struct Out {
	char *buf;
	size_t left;

	constexpr void put_char(char c)
	{
		if (left) {
			*buf++ = c;
			left--;
		}
	}
	// "%s%lu" with "-" for a negative value; as much as fits.
	constexpr void put_long(unsigned long val, bool neg)
	{
		char tmp[TMPBUFLEN] = {};
		int n = 0;
		do {
			tmp[n++] = static_cast<char>('0' + val % 10);
			val /= 10;
		} while (val);
		if (neg)
			put_char('-');
		while (n)
			put_char(tmp[--n]);
	}
};

// Conversion between a 32-bit element and its shown (sign, magnitude).
// write: false when the value is refused. The plain form refuses what does
// not fit 32 bits instead of truncating it.
enum class IntConv { plain, jiffies, userhz_jiffies, ms_jiffies };

constexpr bool int_fits(bool neg, unsigned long lval)
{
	return neg ? lval <= static_cast<unsigned long>(INT_MAX_V) + 1 : lval <= static_cast<unsigned long>(INT_MAX_V);
}

constexpr bool int_to_element(IntConv conv, bool neg, unsigned long lval, int *out)
{
	switch (conv) {
	case IntConv::plain:
		break;
	case IntConv::jiffies:
		if (lval > LONG_MAX_U / HZ_V)
			return false;
		lval *= HZ_V;
		break;
	case IntConv::userhz_jiffies:
		if (lval > 3689348814741910300UL)
			return false;
		lval = lval / USER_HZ_V * HZ_V + lval % USER_HZ_V * HZ_V / USER_HZ_V;
		break;
	case IntConv::ms_jiffies:
		// Milliseconds to jiffies, rounded up.
		if (lval > LONG_MAX_U - 3)
			return false;
		lval = (lval + (1000 / HZ_V) - 1) / (1000 / HZ_V);
		if (lval > static_cast<unsigned long>(INT_MAX_V))
			return false;
		break;
	}
	if (!int_fits(neg, lval))
		return false;
	*out = neg ? static_cast<int>(-static_cast<long>(lval)) : static_cast<int>(lval);
	return true;
}

constexpr void int_from_element(IntConv conv, int val, bool *neg, unsigned long *lval)
{
	*neg = val < 0;
	unsigned long mag = val < 0 ? static_cast<unsigned long>(-static_cast<long>(val)) : static_cast<unsigned long>(val);
	switch (conv) {
	case IntConv::plain:
		break;
	case IntConv::jiffies:
		mag /= HZ_V;
		break;
	case IntConv::userhz_jiffies:
		mag = mag * USER_HZ_V / HZ_V;
		break;
	case IntConv::ms_jiffies:
		mag = mag * (1000 / HZ_V);
		break;
	}
	*lval = mag;
}

// The outcome of one vector write or read on kernel text: the bytes
// consumed or produced and the error.
struct VecResult {
	size_t len;
	int err;
};

// Writes the text (len bytes, NUL-terminated) into up to n elements; each
// parsed value goes through store(i, neg, lval), which answers false to
// refuse it. Nothing parsed is the parse error or -EINVAL.
template <typename Store>
constexpr VecResult write_vec(const char *text, size_t len, size_t n, Store store)
{
	const char *p = text;
	size_t left = len;
	int err = 0;
	bool first = true;
	for (size_t i = 0; left && i < n; i++, first = false) {
		skip_spaces(&p, &left);
		if (!left)
			break;
		unsigned long lval = 0;
		bool neg = false;
		err = get_long(&p, &left, &lval, &neg, wspace_sep, sizeof(wspace_sep), nullptr);
		if (err)
			break;
		if (!store(i, neg, lval)) {
			err = -EINVAL;
			break;
		}
	}
	if (!err && left)
		skip_spaces(&p, &left);
	if (first)
		return {0, err ? err : -EINVAL};
	return {len - left, err};
}

// Prints n elements, a tab between them and a newline after the last;
// load(i, &neg, &lval) gives each.
template <typename Load>
constexpr size_t read_vec(char *out, size_t room, size_t n, Load load)
{
	Out o{out, room};
	for (size_t i = 0; i < n && o.left; i++) {
		if (i)
			o.put_char('\t');
		bool neg = false;
		unsigned long lval = 0;
		load(i, &neg, &lval);
		o.put_long(lval, neg);
	}
	if (n && o.left)
		o.put_char('\n');
	return room - o.left;
}

} // namespace sysctl_vec
