// Byte-string and memory routines.
//
// The compiler itself emits calls to memcpy, memset and memmove, so those
// three are written with the architecture's block moves (asm/string_64.h):
// a loop in C could be recognised as a fill or copy idiom and compiled into
// a call to the very function being defined.
#include <asm/string_64.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/word-at-a-time.h>

// ------------------------------------------------------------ block moves

extern "C" void *memcpy(void *dest, const void *src, size_t n)
{
	arch_copy_forward(dest, src, n);
	return dest;
}
EXPORT_SYMBOL(memcpy);

extern "C" void *memset(void *s, int c, size_t n)
{
	arch_fill(s, c, n);
	return s;
}
EXPORT_SYMBOL(memset);

extern "C" void *memmove(void *dest, const void *src, size_t n)
{
	uintptr_t d = reinterpret_cast<uintptr_t>(dest);
	uintptr_t s = reinterpret_cast<uintptr_t>(src);

	// A forward copy is safe unless the destination starts inside the source.
	if (d <= s || d - s >= n)
		return memcpy(dest, src, n);

	arch_copy_backward(dest, src, n);
	return dest;
}
EXPORT_SYMBOL(memmove);

extern "C" int memcmp(const void *s1, const void *s2, size_t n)
{
	const unsigned char *a = static_cast<const unsigned char *>(s1);
	const unsigned char *b = static_cast<const unsigned char *>(s2);
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return a[i] - b[i];
	}
	return 0;
}
EXPORT_SYMBOL(memcmp);

// ------------------------------------------------------------ word scans
//
// strlen, strnlen and memchr read words instead of bytes, through one walk.
// The first eight bytes are read at once when they lie on one page; then
// whole aligned words, from the next one on (or, when those eight bytes
// would cross a page, from the one holding the start). An aligned word
// never straddles a page, so the bytes read before the start or past the
// end lie on a page the range itself touches; they are forced to values
// that cannot match, or the match is bounded by the length.

namespace {

using scan_word = u64 __attribute__((may_alias));
using unaligned_scan_word = u64 __attribute__((may_alias, aligned(1)));
// The smallest page: eight bytes from an address this far below its end
// lie on one page whatever the page size.
constexpr uintptr_t scan_page_size = 4096;

// The index of the lowest flagged byte of a non-zero word_zero_bytes mask
// (the only exact flag: the borrow can flag bytes above a zero byte too).
constexpr size_t first_flagged_byte(u64 mask)
{
	return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
}

// The bytes of the first word that lie before the range, set to all ones.
constexpr u64 before_start(uintptr_t start)
{
	return (1ULL << ((start % 8) * 8)) - 1;
}

// True when the eight bytes from `start` lie on one page.
constexpr bool first_word_on_one_page(uintptr_t start)
{
	return start % scan_page_size <= scan_page_size - 8;
}

// The offset from `start` of the first byte that is `c`: among the next
// `count` when Bounded (`count` when none is), else with no end (strlen's
// walk, with `c` 0 and no length to test).
template <bool Bounded>
__attribute__((no_sanitize_address, always_inline)) inline size_t
scan_for_byte(const void *start, unsigned char c, size_t count)
{
	if (Bounded && !count)
		return 0;
	const uintptr_t from = reinterpret_cast<uintptr_t>(start);
	const u64 pattern = c * WORD_ONE_BITS;
	const scan_word *w;
	u64 z;
	if (first_word_on_one_page(from)) {
		z = word_zero_bytes(*static_cast<const unaligned_scan_word *>(start) ^ pattern);
		if (z) {
			const size_t found = first_flagged_byte(z);
			return !Bounded || found < count ? found : count;
		}
		if (Bounded && count <= 8)
			return count;
		// The bytes up to the next aligned word hold no match.
		w = reinterpret_cast<const scan_word *>((from & ~7UL) + 8);
		z = word_zero_bytes(*w ^ pattern);
	} else {
		w = reinterpret_cast<const scan_word *>(from & ~7UL);
		z = word_zero_bytes((*w ^ pattern) | before_start(from));
	}
	// Offsets from `start` wrap below it for a first word that begins
	// before it; a flagged byte of that word lies at or past the start, so
	// the sums come out right.
	for (;;) {
		if (z) {
			const size_t found = reinterpret_cast<uintptr_t>(w) - from + first_flagged_byte(z);
			return !Bounded || found < count ? found : count;
		}
		if (Bounded && reinterpret_cast<uintptr_t>(w) + 8 - from >= count)
			return count;
		z = word_zero_bytes(*++w ^ pattern);
	}
}

} // namespace

extern "C" __attribute__((no_sanitize_address)) void *memchr(const void *s, int c, size_t n)
{
	const size_t at = scan_for_byte<true>(s, static_cast<unsigned char>(c), n);
	return at < n ? const_cast<unsigned char *>(static_cast<const unsigned char *>(s) + at) : nullptr;
}
EXPORT_SYMBOL(memchr);

extern "C" void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = static_cast<unsigned char *>(addr);
	while (size && *p != static_cast<unsigned char>(c)) {
		p++;
		size--;
	}
	return p;
}
EXPORT_SYMBOL(memscan);

static const u8 *check_bytes(const u8 *start, u8 value, size_t bytes)
{
	for (; bytes; start++, bytes--) {
		if (*start != value)
			return start;
	}
	return nullptr;
}

extern "C" void *memchr_inv(const void *start, int c, size_t bytes)
{
	// Word reads through a type that may alias anything.
	using word_t = u64 __attribute__((may_alias));
	const u8 *p = static_cast<const u8 *>(start);
	u8 value = static_cast<u8>(c);

	if (bytes <= 16)
		return const_cast<u8 *>(check_bytes(p, value, bytes));

	u64 value64 = value * 0x0101010101010101ULL;
	size_t prefix = reinterpret_cast<uintptr_t>(p) % 8;
	if (prefix) {
		prefix = 8 - prefix;
		if (const u8 *r = check_bytes(p, value, prefix))
			return const_cast<u8 *>(r);
		p += prefix;
		bytes -= prefix;
	}

	for (size_t words = bytes / 8; words; words--, p += 8) {
		if (*reinterpret_cast<const word_t *>(p) != value64)
			return const_cast<u8 *>(check_bytes(p, value, 8));
	}
	return const_cast<u8 *>(check_bytes(p, value, bytes % 8));
}
EXPORT_SYMBOL(memchr_inv);

extern "C" void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	// The buffer counts as read afterwards, so the fill is not a dead store.
	asm volatile("" : : "r"(s) : "memory");
}
EXPORT_SYMBOL(memzero_explicit);

// ------------------------------------------------------ copy and append

extern "C" char *strcpy(char *dest, const char *src)
{
	char *d = dest;
	while ((*d++ = *src++) != '\0')
		;
	return dest;
}
EXPORT_SYMBOL(strcpy);

extern "C" char *strncpy(char *dest, const char *src, size_t count)
{
	// Exactly count bytes: the source, then NULs.
	for (char *d = dest; count; d++, count--) {
		*d = *src;
		if (*src)
			src++;
	}
	return dest;
}
EXPORT_SYMBOL(strncpy);

extern "C" size_t strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}
EXPORT_SYMBOL(strlcpy);

extern "C" char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}
EXPORT_SYMBOL(strcat);

extern "C" char *strncat(char *dest, const char *src, size_t count)
{
	if (count) {
		char *d = dest + strlen(dest);
		while (count-- && *src)
			*d++ = *src++;
		*d = '\0';
	}
	return dest;
}
EXPORT_SYMBOL(strncat);

extern "C" size_t strlcat(char *dest, const char *src, size_t count)
{
	// A destination not terminated within its size is a caller bug; it is
	// caught before anything past the size is read.
	size_t dsize = strnlen(dest, count);
	BUG_ON(dsize >= count);

	size_t len = strlen(src);
	size_t res = dsize + len;
	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}
EXPORT_SYMBOL(strlcat);

// ------------------------------------------------------------ comparison

extern "C" int strcmp(const char *cs, const char *ct)
{
	for (;;) {
		unsigned char c1 = *cs++;
		unsigned char c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}
EXPORT_SYMBOL(strcmp);

extern "C" int strncmp(const char *cs, const char *ct, size_t count)
{
	for (; count; count--) {
		unsigned char c1 = *cs++;
		unsigned char c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}
EXPORT_SYMBOL(strncmp);

extern "C" int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;
	do {
		c1 = tolower(static_cast<unsigned char>(*s1++));
		c2 = tolower(static_cast<unsigned char>(*s2++));
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}
EXPORT_SYMBOL(strcasecmp);

extern "C" int strncasecmp(const char *s1, const char *s2, size_t n)
{
	int c1 = 0, c2 = 0;
	for (; n; n--) {
		c1 = tolower(static_cast<unsigned char>(*s1++));
		c2 = tolower(static_cast<unsigned char>(*s2++));
		if (c1 != c2 || c1 == 0)
			break;
	}
	return c1 - c2;
}
EXPORT_SYMBOL(strncasecmp);

extern "C" int strnicmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1 = 0, c2 = 0;
	if (!len)
		return 0;
	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return static_cast<int>(c1) - static_cast<int>(c2);
}
EXPORT_SYMBOL(strnicmp);

// ---------------------------------------------------------------- search

// The word walk above, with no end.
extern "C" __attribute__((no_sanitize_address)) size_t strlen(const char *s)
{
	return scan_for_byte<false>(s, 0, 0);
}
EXPORT_SYMBOL(strlen);

extern "C" __attribute__((no_sanitize_address)) size_t strnlen(const char *s, size_t count)
{
	return scan_for_byte<true>(s, 0, count);
}
EXPORT_SYMBOL(strnlen);

extern "C" char *strchr(const char *s, int c)
{
	for (; *s != static_cast<char>(c); s++) {
		if (!*s)
			return nullptr;
	}
	return const_cast<char *>(s);
}
EXPORT_SYMBOL(strchr);

extern "C" char *strchrnul(const char *s, int c)
{
	while (*s && *s != static_cast<char>(c))
		s++;
	return const_cast<char *>(s);
}
EXPORT_SYMBOL(strchrnul);

extern "C" char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == static_cast<char>(c))
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}
EXPORT_SYMBOL(strrchr);

extern "C" char *strnchr(const char *s, size_t count, int c)
{
	for (; count-- && *s; s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
	}
	return nullptr;
}
EXPORT_SYMBOL(strnchr);

extern "C" size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	while (s[n] && strchr(accept, s[n]))
		n++;
	return n;
}
EXPORT_SYMBOL(strspn);

extern "C" size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	while (s[n] && !strchr(reject, s[n]))
		n++;
	return n;
}
EXPORT_SYMBOL(strcspn);

extern "C" char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++) {
		if (strchr(ct, *cs))
			return const_cast<char *>(cs);
	}
	return nullptr;
}
EXPORT_SYMBOL(strpbrk);

extern "C" char *strsep(char **s, const char *ct)
{
	char *begin = *s;
	if (!begin)
		return nullptr;
	char *end = strpbrk(begin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return begin;
}
EXPORT_SYMBOL(strsep);

extern "C" char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++) {
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	}
	return nullptr;
}
EXPORT_SYMBOL(strstr);

extern "C" char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	// The haystack ends at its NUL even when len reaches further.
	for (len = strnlen(s1, len); len >= l2; len--, s1++) {
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	}
	return nullptr;
}
EXPORT_SYMBOL(strnstr);

// ------------------------------------------------------- white space, flags

extern "C" char *skip_spaces(const char *str)
{
	while (isspace(*str))
		str++;
	return const_cast<char *>(str);
}
EXPORT_SYMBOL(skip_spaces);

extern "C" char *strim(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}
EXPORT_SYMBOL(strim);

extern "C" bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}
EXPORT_SYMBOL(sysfs_streq);

extern "C" int strtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	default:
		return -EINVAL;
	}
}
EXPORT_SYMBOL(strtobool);

// ------------------------------------------------------------------ UCS-2

extern "C" unsigned long ucs2_strnlen(const ucs2_char_t *s, size_t maxlength)
{
	unsigned long length = 0;
	while (length < maxlength && s[length])
		length++;
	return length;
}
EXPORT_SYMBOL(ucs2_strnlen);

extern "C" unsigned long ucs2_strlen(const ucs2_char_t *s)
{
	return ucs2_strnlen(s, ~0UL);
}
EXPORT_SYMBOL(ucs2_strlen);

// Bytes of the string without its terminator, looking at most at maxlength bytes.
extern "C" unsigned long ucs2_strsize(const ucs2_char_t *data, unsigned long maxlength)
{
	return ucs2_strnlen(data, maxlength / sizeof(ucs2_char_t)) * sizeof(ucs2_char_t);
}
EXPORT_SYMBOL(ucs2_strsize);

extern "C" int ucs2_strncmp(const ucs2_char_t *a, const ucs2_char_t *b, size_t len)
{
	for (; len; len--, a++, b++) {
		if (*a < *b)
			return -1;
		if (*a > *b)
			return 1;
		if (!*a)
			break;
	}
	return 0;
}
EXPORT_SYMBOL(ucs2_strncmp);

// ------------------------------------------------------------ size texts

extern "C" int string_get_size(u64 size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB",
					       "EB", "ZB", "YB", nullptr};
	static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB",
					      "EiB", "ZiB", "YiB", nullptr};
	const bool binary = units == STRING_UNITS_2;
	const char *const *unit = binary ? units_2 : units_10;
	const unsigned int divisor = binary ? 1024 : 1000;
	char fraction[8] = "";
	u64 remainder = 0;

	if (size >= divisor) {
		// Only the remainder of the last division makes the fraction.
		while (unit[1] && size >= divisor) {
			remainder = size % divisor;
			size /= divisor;
			unit++;
		}

		// Three significant digits in all: two decimals below 10, one below 100.
		int j = 0;
		for (u64 cap = size; cap * 10 < 1000; cap *= 10)
			j++;
		if (j) {
			remainder = remainder * 1000 / divisor;
			snprintf(fraction, sizeof(fraction), ".%03lld",
				 static_cast<long long>(remainder));
			fraction[j + 1] = '\0';	// truncated, not rounded
		}
	}

	snprintf(buf, static_cast<size_t>(len), "%lld%s %s", static_cast<long long>(size),
		 fraction, *unit);
	return 0;
}
EXPORT_SYMBOL(string_get_size);

// --------------------------------------------------------- escape decoding

// Each decoder looks at the byte after the backslash; on a match it writes
// one byte and moves both cursors past what it used.

static bool unescape_space(char **src, char **dst)
{
	char c;
	switch (**src) {
	case 'n': c = '\n'; break;
	case 'r': c = '\r'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

static bool unescape_octal(char **src, char **dst)
{
	char *q = *src;
	if (!isodigit(*q))
		return false;

	// At most three digits, and only while the value still fits a byte.
	u8 num = *q++ & 7;
	while (num < 32 && isodigit(*q) && q - *src < 3) {
		num = static_cast<u8>(num << 3);
		num = static_cast<u8>(num + (*q++ & 7));
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

static bool unescape_hex(char **src, char **dst)
{
	char *q = *src;
	if (*q++ != 'x')
		return false;

	int num = hex_to_bin(*q++);
	if (num < 0)
		return false;
	int digit = hex_to_bin(*q);
	if (digit >= 0) {
		q++;
		num = (num << 4) | digit;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = q;
	return true;
}

static bool unescape_special(char **src, char **dst)
{
	char c;
	switch (**src) {
	case '"': c = '"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\x1b'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

extern "C" int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	// Nowhere to put even the terminator.
	if (!size)
		return 0;

	// size counts the room left including the terminator's byte.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return static_cast<int>(out - dst);
}
EXPORT_SYMBOL(string_unescape);
