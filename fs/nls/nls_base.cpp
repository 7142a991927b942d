// UTF-8, UTF-16 and UTF-32 conversions with strict limits (no over-long
// forms, no surrogates, nothing above U+10FFFF), and the built-in table
// that maps bytes to the code points of the same value.
#include <varno/errno.h>
#include <varno/nls.h>

namespace {

struct utf8_row {
	int cmask;
	int cval;
	int shift;
	long lmask;
	long lval;
};

constexpr utf8_row utf8_table[] = {
	{0x80, 0x00, 0 * 6, 0x7F, 0},
	{0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
	{0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
	{0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
	{0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
	{0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
	{0, 0, 0, 0, 0},
};

constexpr bool invalid_code_point(unsigned long l)
{
	return l > MAX_UNICODE || (l & SURROGATE_MASK) == SURROGATE_PAIR;
}

void put_utf16(wchar_t16 *s, unsigned int c, enum utf16_endian endian)
{
	switch (endian) {
	case UTF16_BIG_ENDIAN:
		*s = static_cast<wchar_t16>(((c & 0xff) << 8) | ((c >> 8) & 0xff));
		break;
	default:
		// The host is little-endian.
		*s = static_cast<wchar_t16>(c);
		break;
	}
}

unsigned long get_utf16(unsigned int c, enum utf16_endian endian)
{
	c &= 0xffff;
	if (endian == UTF16_BIG_ENDIAN)
		return ((c & 0xff) << 8) | (c >> 8);
	return c;
}

} // namespace

extern "C" int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
	int nc = 0;
	long c0 = *s;
	long l = c0;
	for (const utf8_row *t = utf8_table; t->cmask; t++) {
		nc++;
		if ((c0 & t->cmask) == t->cval) {
			l &= t->lmask;
			if (l < t->lval || invalid_code_point(static_cast<unsigned long>(l)))
				return -1;
			*pu = static_cast<unicode_t>(l);
			return nc;
		}
		if (inlen <= nc)
			return -1;
		s++;
		int c = (*s ^ 0x80) & 0xFF;
		if (c & 0xC0)
			return -1;
		l = (l << 6) | c;
	}
	return -1;
}

extern "C" int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
	if (!s)
		return 0;
	unsigned long l = u;
	if (invalid_code_point(l))
		return -1;
	int nc = 0;
	for (const utf8_row *t = utf8_table; t->cmask && maxout; t++, maxout--) {
		nc++;
		if (l <= static_cast<unsigned long>(t->lmask)) {
			int c = t->shift;
			*s = static_cast<u8>(t->cval | (l >> c));
			while (c > 0) {
				c -= 6;
				s++;
				*s = static_cast<u8>(0x80 | ((l >> c) & 0x3F));
			}
			return nc;
		}
	}
	return -1;
}

extern "C" int utf8s_to_utf16s(const u8 *s, int inlen, enum utf16_endian endian, wchar_t16 *pwcs, int maxout)
{
	wchar_t16 *op = pwcs;
	while (inlen > 0 && maxout > 0 && *s) {
		if (*s & 0x80) {
			unicode_t u;
			int size = utf8_to_utf32(s, inlen, &u);
			if (size < 0)
				return -EINVAL;
			s += size;
			inlen -= size;
			if (u >= PLANE_SIZE) {
				if (maxout < 2)
					break;
				u -= PLANE_SIZE;
				put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & 0x3ff), endian);
				put_utf16(op++, SURROGATE_PAIR | 0x400 | (u & 0x3ff), endian);
				maxout -= 2;
			} else {
				put_utf16(op++, u, endian);
				maxout--;
			}
		} else {
			put_utf16(op++, *s++, endian);
			inlen--;
			maxout--;
		}
	}
	return static_cast<int>(op - pwcs);
}

extern "C" int utf16s_to_utf8s(const wchar_t16 *pwcs, int inlen, enum utf16_endian endian, u8 *s, int maxout)
{
	u8 *op = s;
	while (inlen > 0 && maxout > 0) {
		unsigned long u = get_utf16(*pwcs, endian);
		if (!u)
			break;
		pwcs++;
		inlen--;
		if (u > 0x7f) {
			if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
				if (u & 0x400) {
					// A low surrogate on its own.
					continue;
				}
				if (inlen <= 0)
					break;
				unsigned long v = get_utf16(*pwcs, endian);
				if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & 0x400)) {
					// A high surrogate on its own.
					continue;
				}
				u = PLANE_SIZE + ((u & 0x3ff) << 10) + (v & 0x3ff);
				pwcs++;
				inlen--;
			}
			int size = utf32_to_utf8(static_cast<unicode_t>(u), op, maxout);
			if (size == -1) {
				// Does not fit, or is not a character: skipped.
			} else {
				op += size;
				maxout -= size;
			}
		} else {
			*op++ = static_cast<u8>(u);
			maxout--;
		}
	}
	return static_cast<int>(op - s);
}

// The built-in table.
namespace {

constexpr auto make_case_table(bool lower)
{
	struct table {
		unsigned char v[256];
	} t{};
	for (int i = 0; i < 256; i++) {
		int c = i;
		if (lower && c >= 'A' && c <= 'Z')
			c += 'a' - 'A';
		else if (!lower && c >= 'a' && c <= 'z')
			c -= 'a' - 'A';
		t.v[i] = static_cast<unsigned char>(c);
	}
	return t;
}

constexpr auto charset2lower = make_case_table(true);
constexpr auto charset2upper = make_case_table(false);

int uni2char(wchar_t16 uni, unsigned char *out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni < 1 || uni > 255)
		return -EINVAL;
	*out = static_cast<unsigned char>(uni);
	return 1;
}

int char2uni(const unsigned char *rawstring, int boundlen, wchar_t16 *uni)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	*uni = *rawstring;
	if (*uni == 0)
		return -EINVAL;
	return 1;
}

} // namespace

struct nls_table nls_default_table = {
	.charset = "default",
	.alias = nullptr,
	.uni2char = uni2char,
	.char2uni = char2uni,
	.charset2lower = charset2lower.v,
	.charset2upper = charset2upper.v,
	.owner = nullptr,
	.next = nullptr,
};
