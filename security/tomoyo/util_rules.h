// TOMOYO's text rules on plain strings: the byte encoding, valid words and
// domain names, the wildcard language and its matching, numbers with their
// radix, IP address ranges, the line and token helpers of the policy
// parsers, and the calendar date of a time stamp. util.cpp wraps them in
// the module's C-linkage interface; the host tests check them as tables.
//
// Every string here is NUL-terminated; a component is [start, end) inside
// such a string, so reading the byte at `end` is always allowed.
#pragma once

#include <varno/digit_value.h>
#include <varno/inet.h>
#include <varno/types.h>

// How a number was written (so it prints back the same way); the radix
// each bound of a number union remembers.
enum tomoyo_value_type : u8 {
	TOMOYO_VALUE_TYPE_INVALID = 0,
	TOMOYO_VALUE_TYPE_DECIMAL = 1,
	TOMOYO_VALUE_TYPE_OCTAL = 2,
	TOMOYO_VALUE_TYPE_HEXADECIMAL = 3,
};

namespace tomoyo_rules {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_xdigit(unsigned char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes that stand for themselves in the encoding (the backslash aside).
constexpr bool is_plain(unsigned char c) { return c > ' ' && c < 127; }
// Bytes that do not split words in a policy line.
constexpr bool is_word_byte(unsigned char c) { return c > ' ' && c < 127; }

constexpr size_t length(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

constexpr const char *find_char(const char *s, char c)
{
	for (; *s; s++)
		if (*s == c)
			return s;
	return nullptr;
}

constexpr int compare_prefix(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
		if (!a[i])
			return 0;
	}
	return 0;
}

constexpr int compare(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<unsigned char>(*b);
}

// The first occurrence of needle in haystack, or null.
constexpr const char *find_string(const char *haystack, const char *needle)
{
	const size_t n = length(needle);
	for (; *haystack; haystack++)
		if (!compare_prefix(haystack, needle, n))
			return haystack;
	return n ? nullptr : haystack;
}

// "\ooo" with the first digit 0-3: the three digits at s.
constexpr bool byte_range(const char *s)
{
	return s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7';
}

// The bucket of an interned name: the top 8 bits of hash times the 64-bit
// golden-ratio constant, modulo 2^64.
constexpr unsigned int name_bucket(u32 hash)
{
	return static_cast<unsigned int>((static_cast<u64>(hash) * 0x9E37FFFFFFFC0001ULL) >> 56);
}

// ---------------------------------------------------------------------------
// Encoding.

// Characters the encoding of len bytes needs (no terminator).
constexpr size_t encoded_length(const unsigned char *bytes, size_t len)
{
	size_t n = 0;
	for (size_t i = 0; i < len; i++)
		n += bytes[i] == '\\' ? 2 : is_plain(bytes[i]) ? 1 : 4;
	return n;
}

// Writes the encoding of one byte at out (1, 2 or 4 characters, no
// terminator); returns how many.
constexpr int encode_byte(char *out, unsigned char c)
{
	if (c == '\\') {
		out[0] = '\\';
		out[1] = '\\';
		return 2;
	}
	if (is_plain(c)) {
		out[0] = static_cast<char>(c);
		return 1;
	}
	out[0] = '\\';
	out[1] = static_cast<char>((c >> 6) + '0');
	out[2] = static_cast<char>(((c >> 3) & 7) + '0');
	out[3] = static_cast<char>((c & 7) + '0');
	return 4;
}

// Writes the encoding of len bytes at out (encoded_length bytes, no
// terminator); returns the end.
constexpr char *encode_into(char *out, const unsigned char *bytes, size_t len)
{
	for (size_t i = 0; i < len; i++)
		out += encode_byte(out, bytes[i]);
	return out;
}

// ---------------------------------------------------------------------------
// Validity.

// The first len bytes of string form a valid word or pattern.
constexpr bool correct_word2(const char *string, size_t len)
{
	const char *const start = string;
	bool in_repetition = false;
	if (!len)
		return false;
	while (len--) {
		unsigned char c = static_cast<unsigned char>(*string++);
		if (c == '\\') {
			if (!len--)
				return false;
			c = static_cast<unsigned char>(*string++);
			if (c >= '0' && c <= '3') {
				if (len < 2)
					return false;
				const unsigned char d = static_cast<unsigned char>(string[0]);
				const unsigned char e = static_cast<unsigned char>(string[1]);
				if (d < '0' || d > '7' || e < '0' || e > '7')
					return false;
				const unsigned int value = ((c - '0') << 6) + ((d - '0') << 3) + (e - '0');
				// Only bytes the encoding escapes may be written this way.
				if (value > ' ' && value < 127)
					return false;
				string += 2;
				len -= 2;
				continue;
			}
			switch (c) {
			case '\\':
			case '$':
			case '+':
			case '?':
			case '*':
			case '@':
			case 'x':
			case 'X':
			case 'a':
			case 'A':
			case '-':
				continue;
			case '{':
				// "/\{": the slash sits three bytes back.
				if (string - start < 3 || string[-3] != '/')
					return false;
				in_repetition = true;
				continue;
			case '}':
				if (!len || *string != '/' || !in_repetition)
					return false;
				in_repetition = false;
				continue;
			default:
				return false;
			}
		} else if (in_repetition && c == '/') {
			return false;
		} else if (!is_plain(c)) {
			return false;
		}
	}
	return !in_repetition;
}

constexpr bool correct_word(const char *string) { return correct_word2(string, length(string)); }

constexpr bool correct_path(const char *filename) { return *filename == '/' && correct_word(filename); }

// The first word of buffer names a namespace: "<", a valid word, ">".
constexpr bool domain_def(const char *buffer)
{
	if (*buffer != '<')
		return false;
	const char *blank = find_char(buffer, ' ');
	const size_t len = blank ? static_cast<size_t>(blank - buffer) : length(buffer);
	return len >= 2 && buffer[len - 1] == '>' && correct_word2(buffer + 1, len - 2);
}

constexpr bool correct_domain(const char *domainname)
{
	if (!domainname || !domain_def(domainname))
		return false;
	domainname = find_char(domainname, ' ');
	if (!domainname)
		return true;
	domainname++;
	for (;;) {
		const char *blank = find_char(domainname, ' ');
		if (!blank)
			break;
		if (*domainname != '/' || !correct_word2(domainname, static_cast<size_t>(blank - domainname)))
			return false;
		domainname = blank + 1;
	}
	return correct_path(domainname);
}

// ---------------------------------------------------------------------------
// Patterns.

// Bytes before the first backslash that begins a wildcard.
constexpr size_t const_length(const char *name)
{
	size_t len = 0;
	while (name[len]) {
		if (name[len] == '\\') {
			if (name[len + 1] == '\\') {
				len += 2;
				continue;
			}
			if (byte_range(name + len + 1)) {
				len += 4;
				continue;
			}
			break;
		}
		len++;
	}
	return len;
}

// The constant part as the 16-bit const_len keeps it. A longer one is cut
// back to just after a "/", where component matching can take over without
// splitting an escape, or to nothing.
constexpr u16 const_len_field(const char *name, size_t const_len)
{
	size_t cut = const_len;
	if (cut > 0xffff) {
		cut = 0xffff;
		while (cut && name[cut - 1] != '/')
			cut--;
	}
	return static_cast<u16>(cut);
}

// "\*" or "\@" at p (inside [p, end)).
constexpr bool is_star_pair(const char *p, const char *end)
{
	return end - p >= 2 && p[0] == '\\' && (p[1] == '*' || p[1] == '@');
}

// One component against one wildcard piece (no subtraction).
constexpr bool file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
				     const char *pattern_end)
{
	while (filename < filename_end && pattern < pattern_end) {
		if (*pattern != '\\') {
			if (*filename++ != *pattern++)
				return false;
			continue;
		}
		const unsigned char c = static_cast<unsigned char>(*filename);
		pattern++;
		if (pattern == pattern_end)
			return false;
		switch (*pattern) {
		case '?':
			if (c == '/')
				return false;
			if (c == '\\') {
				if (filename + 1 < filename_end && filename[1] == '\\')
					filename++;
				else if (filename_end - filename >= 4 && byte_range(filename + 1))
					filename += 3;
				else
					return false;
			}
			break;
		case '\\':
			if (c != '\\' || filename + 1 >= filename_end || filename[1] != '\\')
				return false;
			filename++;
			break;
		case '+':
			if (!is_digit(c))
				return false;
			break;
		case 'x':
			if (!is_xdigit(c))
				return false;
			break;
		case 'a':
			if (!is_alpha(c))
				return false;
			break;
		case '0':
		case '1':
		case '2':
		case '3':
			if (c == '\\' && filename_end - filename >= 4 && pattern_end - pattern >= 3 &&
			    byte_range(filename + 1) && !compare_prefix(filename + 1, pattern, 3)) {
				filename += 3;
				pattern += 2;
				break;
			}
			return false;
		case '*':
		case '@': {
			const bool no_dot = *pattern == '@';
			for (long i = 0; i <= filename_end - filename; i++) {
				if (file_matches_pattern2(filename + i, filename_end, pattern + 1, pattern_end))
					return true;
				if (i == filename_end - filename)
					break;
				const char d = filename[i];
				if (d == '.' && no_dot)
					break;
				if (d != '\\')
					continue;
				if (filename + i + 1 < filename_end && filename[i + 1] == '\\')
					i++;
				else if (filename_end - (filename + i) >= 4 && byte_range(filename + i + 1))
					i += 3;
				else
					break;
			}
			return false;
		}
		case '$':
		case 'X':
		case 'A': {
			const char kind = *pattern;
			long j = 0;
			const long room = filename_end - filename;
			auto in_class = [kind](unsigned char b) {
				return kind == '$' ? is_digit(b) : kind == 'X' ? is_xdigit(b) : is_alpha(b);
			};
			while (j < room && in_class(static_cast<unsigned char>(filename[j])))
				j++;
			for (long i = 1; i <= j; i++)
				if (file_matches_pattern2(filename + i, filename_end, pattern + 1, pattern_end))
					return true;
			return false;
		}
		default:
			return false;
		}
		filename++;
		pattern++;
	}
	while (is_star_pair(pattern, pattern_end))
		pattern += 2;
	return filename == filename_end && pattern == pattern_end;
}

// One component against one pattern component: the first "\-" piece must
// match and none of the later ones may.
constexpr bool file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
				    const char *pattern_end)
{
	const char *piece = pattern;
	bool first = true;
	while (pattern_end - pattern >= 2) {
		if (*pattern++ != '\\')
			continue;
		// A backslash pair is taken as a unit.
		if (*pattern++ != '-')
			continue;
		const bool matched = file_matches_pattern2(filename, filename_end, piece, pattern - 2);
		if (first ? !matched : matched)
			return false;
		first = false;
		piece = pattern;
	}
	const bool matched = file_matches_pattern2(filename, filename_end, piece, pattern_end);
	return first ? matched : !matched;
}

constexpr const char *component_end(const char *s)
{
	const char *slash = find_char(s, '/');
	return slash ? slash : s + length(s);
}

// The rest of a name against the rest of a pattern, component by
// component; pattern_start bounds the look-behind of "\{".
constexpr bool path_matches_pattern2(const char *f, const char *p, const char *pattern_start)
{
	while (*f && *p) {
		const char *f_delimiter = component_end(f);
		const char *p_delimiter = component_end(p);
		if (p[0] == '\\' && p[1] == '{') {
			// "/\{...\}/" with at least one character inside.
			if (p == pattern_start || p[-1] != '/' || p_delimiter - p < 5 || *p_delimiter != '/' ||
			    p_delimiter[-1] != '}' || p_delimiter[-2] != '\\')
				return false;
			for (;;) {
				if (!file_matches_pattern(f, f_delimiter, p + 2, p_delimiter - 2))
					return false;
				f = f_delimiter;
				if (!*f)
					return false;
				f++;
				if (path_matches_pattern2(f, p_delimiter + 1, pattern_start))
					return true;
				f_delimiter = find_char(f, '/');
				if (!f_delimiter)
					return false;
			}
		}
		if (!file_matches_pattern(f, f_delimiter, p, p_delimiter))
			return false;
		f = f_delimiter;
		if (*f)
			f++;
		p = p_delimiter;
		if (*p)
			p++;
	}
	while (p[0] == '\\' && (p[1] == '*' || p[1] == '@'))
		p += 2;
	return !*f && !*p;
}

constexpr bool ends_with_slash(const char *s)
{
	const size_t n = length(s);
	return n && s[n - 1] == '/';
}

// An encoded name against a pattern whose first pattern_const_len bytes hold
// no wildcard. A pattern without wildcards is compared as a string.
constexpr bool path_matches_pattern(const char *filename, const char *pattern, size_t pattern_const_len)
{
	if (!pattern[pattern_const_len])
		return !compare(filename, pattern);
	if (ends_with_slash(filename) != ends_with_slash(pattern))
		return false;
	if (compare_prefix(filename, pattern, pattern_const_len))
		return false;
	return path_matches_pattern2(filename + pattern_const_len, pattern + pattern_const_len, pattern);
}

// ---------------------------------------------------------------------------
// Lines and tokens.

// Drops leading and trailing runs of blanks and unprintable bytes and turns
// each inner run into one blank, in place.
constexpr void normalize_line(unsigned char *buffer)
{
	unsigned char *sp = buffer;
	unsigned char *dp = buffer;
	bool first = true;
	while (*sp && !is_word_byte(*sp))
		sp++;
	while (*sp) {
		if (!first)
			*dp++ = ' ';
		first = false;
		while (is_word_byte(*sp))
			*dp++ = *sp++;
		while (*sp && !is_word_byte(*sp))
			sp++;
	}
	*dp = '\0';
}

// keyword's first occurrence in the "/"-separated list starts an item.
constexpr bool permstr(const char *string, const char *keyword)
{
	const char *cp = find_string(string, keyword);
	return cp && (cp == string || cp[-1] == '/');
}

constexpr bool str_starts(char **src, const char *find)
{
	const size_t len = length(find);
	if (compare_prefix(*src, find, len))
		return false;
	*src += len;
	return true;
}

// The text up to the next blank, terminated there; *data moves past it.
constexpr char *read_token(char **data)
{
	char *pos = *data;
	char *blank = pos;
	while (*blank && *blank != ' ')
		blank++;
	if (*blank)
		*blank++ = '\0';
	*data = blank;
	return pos;
}

// A domain name that may hold blanks: it runs over each blank followed by
// "/" and ends at the first other blank, which is terminated; *data moves
// past it.
constexpr char *read_domainname(char **data)
{
	char *start = *data;
	char *pos = start;
	while (*pos) {
		if (pos[0] == ' ' && pos[1] != '/') {
			*pos++ = '\0';
			break;
		}
		pos++;
	}
	*data = pos;
	return start;
}

// ---------------------------------------------------------------------------
// Numbers.

// Reads one number in its radix at *str; 0 when no digit was read. Values
// beyond an unsigned long saturate.
constexpr u8 parse_ulong(unsigned long *result, char **str)
{
	const char *cp = *str;
	unsigned int base = 10;
	u8 type = TOMOYO_VALUE_TYPE_DECIMAL;
	if (cp[0] == '0') {
		if (cp[1] == 'x' || cp[1] == 'X') {
			base = 16;
			type = TOMOYO_VALUE_TYPE_HEXADECIMAL;
			cp += 2;
		} else if (cp[1] >= '0' && cp[1] <= '7') {
			base = 8;
			type = TOMOYO_VALUE_TYPE_OCTAL;
			cp++;
		}
	}
	unsigned long value = 0;
	bool overflow = false;
	const char *digits = cp;
	for (;; cp++) {
		// Anything but a digit of the base ends the number.
		const unsigned int d = static_cast<unsigned int>(digit_value(*cp));
		if (d >= base)
			break;
		if (value > (~0UL - d) / base)
			overflow = true;
		else
			value = value * base + d;
	}
	if (cp == digits)
		return TOMOYO_VALUE_TYPE_INVALID;
	*result = overflow ? ~0UL : value;
	*str = const_cast<char *>(cp);
	return type;
}

// One number N or "N-M" with M >= N, making up the whole of word.
constexpr bool parse_number_range(char *word, unsigned long values[2], u8 types[2])
{
	char *data = word;
	unsigned long v = 0;
	u8 type = parse_ulong(&v, &data);
	if (!type)
		return false;
	values[0] = v;
	types[0] = type;
	if (!*data) {
		values[1] = v;
		types[1] = type;
		return true;
	}
	if (*data++ != '-')
		return false;
	type = parse_ulong(&v, &data);
	if (!type || *data || v < values[0])
		return false;
	values[1] = v;
	types[1] = type;
	return true;
}

// The digits of value in base (2..16, upper-case letters) at out; returns
// how many were written (at most 22 for an unsigned long in octal).
constexpr int format_unsigned(char *out, unsigned long value, unsigned int base)
{
	char digits[24] = {};
	int n = 0;
	do {
		digits[n++] = "0123456789ABCDEF"[value % base];
		value /= base;
	} while (value);
	for (int i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	return n;
}

// "%lu", "0%lo" or "0x%lX" by type, or "type(%u)" for an unknown type,
// cut to buffer_len - 1 characters and terminated like snprintf.
constexpr void print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type)
{
	if (buffer_len <= 0)
		return;
	char text[40] = {};
	int n = 0;
	if (type == TOMOYO_VALUE_TYPE_DECIMAL) {
		n = format_unsigned(text, value, 10);
	} else if (type == TOMOYO_VALUE_TYPE_OCTAL) {
		text[n++] = '0';
		n += format_unsigned(text + n, value, 8);
	} else if (type == TOMOYO_VALUE_TYPE_HEXADECIMAL) {
		text[n++] = '0';
		text[n++] = 'x';
		n += format_unsigned(text + n, value, 16);
	} else {
		for (const char *p = "type("; *p; p++)
			text[n++] = *p;
		n += format_unsigned(text + n, type, 10);
		text[n++] = ')';
	}
	const int copy = n < buffer_len - 1 ? n : buffer_len - 1;
	for (int i = 0; i < copy; i++)
		buffer[i] = text[i];
	buffer[copy] = '\0';
}

// ---------------------------------------------------------------------------
// IP address ranges.

// One address, or two of one family joined by "-", making up the whole of
// address; min and max get 16 bytes each (IPv4 uses the first 4).
inline bool parse_ip_range(const char *address, u8 min[16], u8 max[16], bool *is_ipv6)
{
	const char *end = nullptr;
	int (*pton)(const char *, int, u8 *, int, const char **) = nullptr;
	unsigned int size = 0;
	if (!find_char(address, ':') && in4_pton(address, -1, min, '-', &end) > 0) {
		pton = in4_pton;
		size = 4;
		*is_ipv6 = false;
	} else if (in6_pton(address, -1, min, '-', &end) > 0) {
		pton = in6_pton;
		size = 16;
		*is_ipv6 = true;
	} else {
		return false;
	}
	if (!*end) {
		for (unsigned int i = 0; i < size; i++)
			max[i] = min[i];
		return true;
	}
	if (*end++ != '-' || pton(end, -1, max, '\0', &end) <= 0 || *end)
		return false;
	return true;
}

// ---------------------------------------------------------------------------
// Time.

// Seconds since 1970-01-01 00:00:00 as a calendar date in *stamp (a
// record with year, month 1..12, day 1..31, hour, min and sec); every year
// whose number is divisible by 4 is a leap year.
template <typename Stamp>
constexpr void convert_time(s64 time, Stamp *stamp)
{
	constexpr u16 cumulative[2][11] = {
		{31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
		{31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
	};
	if (time < 0)
		time = 0;
	stamp->sec = static_cast<u8>(time % 60);
	time /= 60;
	stamp->min = static_cast<u8>(time % 60);
	time /= 60;
	stamp->hour = static_cast<u8>(time % 24);
	time /= 24;
	s64 year = 1970;
	for (;;) {
		// From 1972 on, whole runs of four years (one leap year and three
		// others) go at once, so that a far date takes no longer than a
		// near one.
		if (!(year & 3) && time >= 4 * 365 + 1) {
			const s64 runs = time / (4 * 365 + 1);
			year += 4 * runs;
			time -= runs * (4 * 365 + 1);
		}
		const s64 days = (year & 3) ? 365 : 366;
		if (time < days)
			break;
		time -= days;
		year++;
	}
	const bool leap = !(year & 3);
	int month = 0;
	while (month < 11 && time >= cumulative[leap][month])
		month++;
	stamp->year = static_cast<u16>(year);
	stamp->month = static_cast<u8>(month + 1);
	stamp->day = static_cast<u8>(time - (month ? cumulative[leap][month - 1] : 0) + 1);
}

} // namespace tomoyo_rules
