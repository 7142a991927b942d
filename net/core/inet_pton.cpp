// Internet addresses from text: the dotted quad and the IPv6 forms (eight
// groups of one to four hexadecimal digits, or one double colon standing
// for one or more zero groups, with an optional dotted-quad tail).
#include <varno/byteorder.h>
#include <varno/export.h>
#include <varno/inet.h>
#include <varno/string.h>

namespace {

// Character classes. A parser state is the set of classes it accepts next,
// plus `nothing_collected` while no group has been read.
constexpr u32 hex_digit = 0x00010000;          // value in the low byte
constexpr u32 decimal_digit = 0x00020000;      // with hex_digit, for 0-9
constexpr u32 group_end_colon = 0x00100000;    // a colon that ends a group
constexpr u32 second_colon = 0x00200000;       // the second colon of "::"
constexpr u32 doubling_colon = 0x00400000;     // a colon that "::" may follow
constexpr u32 colon = group_end_colon | second_colon | doubling_colon;
constexpr u32 dot = 0x00800000;
constexpr u32 delimiter = 0x10000000;
constexpr u32 nothing_collected = 0x20000000;
constexpr u32 unknown = 0x40000000;

// The class of the character at s, where limit is the end of the text.
u32 classify(const char *s, const char *limit, int delim)
{
	if (s >= limit || *s == '\0' || (delim != -1 && *s == static_cast<char>(delim)))
		return delimiter;
	const char c = *s;
	if (c == ':')
		return colon;
	if (c == '.')
		return dot;
	if (c >= '0' && c <= '9')
		return hex_digit | decimal_digit | static_cast<u32>(c - '0');
	if (c >= 'a' && c <= 'f')
		return hex_digit | static_cast<u32>(c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return hex_digit | static_cast<u32>(c - 'A' + 10);
	return delim == -1 ? delimiter : unknown;
}

const char *text_limit(const char *src, int srclen)
{
	return src + (srclen < 0 ? static_cast<int>(strlen(src)) : srclen);
}

} // namespace

extern "C" int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *limit = text_limit(src, srclen);
	u8 addr[4];
	int octets = 0;
	unsigned int value = 0;
	bool digits = false;
	const char *s = src;
	int ok = 0;
	for (;; s++) {
		const u32 c = classify(s, limit, delim);
		if (c & (delimiter | colon | dot)) {
			if (!digits)
				break;
			addr[octets++] = static_cast<u8>(value);
			if (c & dot) {
				if (octets == 4)
					break; // a fifth octet
				value = 0;
				digits = false;
				continue;
			}
			ok = octets == 4;
			break;
		}
		if (!(c & decimal_digit))
			break;
		value = value * 10 + (c & 0xff);
		if (value > 255)
			break;
		digits = true;
	}
	if (ok)
		memcpy(dst, addr, sizeof(addr));
	if (end)
		*end = s;
	return ok;
}
EXPORT_SYMBOL(in4_pton);

extern "C" int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *limit = text_limit(src, srclen);
	u8 buf[16] = {};
	int pos = 0;           // where the next group goes
	int double_colon = -1; // where "::" stands, once seen
	u32 state = doubling_colon | hex_digit | nothing_collected;
	unsigned int group = 0;
	int group_digits = 0;
	const char *group_start = src;
	const char *s = src;
	int ok = 0;
	for (;; s++) {
		const u32 c = classify(s, limit, delim);
		if (!(c & state))
			break;
		if (c & (delimiter | colon)) {
			if (!(state & nothing_collected)) {
				buf[pos++] = static_cast<u8>(group >> 8);
				buf[pos++] = static_cast<u8>(group);
			}
			group = 0;
			group_digits = 0;
			if (c & delimiter) {
				ok = 1;
				break;
			}
			switch (state & colon) {
			case second_colon:
				double_colon = pos;
				state = hex_digit | delimiter;
				if (pos == 16)
					state |= nothing_collected;
				break;
			case group_end_colon | doubling_colon:
				state = hex_digit | second_colon;
				break;
			case group_end_colon:
				state = hex_digit;
				break;
			case doubling_colon:
				state = second_colon;
				break;
			default:
				state = 0;
			}
			group_start = s + 1;
		} else if (c & dot) {
			// The dotted quad must end the address.
			const char *quad_end;
			if (!in4_pton(group_start, static_cast<int>(limit - group_start), buf + pos, delim, &quad_end)) {
				s = quad_end;
				break;
			}
			pos += 4;
			s = quad_end;
			ok = 1;
			break;
		} else {
			group = group << 4 | (c & 0xff);
			group_digits++;
			const bool last_group = pos + 2 >= 16;
			state = group_end_colon | delimiter;
			if (group_digits < 4)
				state |= hex_digit;
			if (double_colon < 0 && !last_group)
				state = (state | doubling_colon) & ~delimiter;
			if (last_group)
				state &= ~(group_end_colon | doubling_colon);
		}
		if ((double_colon >= 0 && pos < 12) || pos == 12)
			state |= dot;
		if (pos >= 16)
			state &= ~(hex_digit | colon);
	}
	if (ok) {
		if (double_colon >= 0) {
			// The groups after "::" move to the end; zeros fill the gap.
			const int tail = pos - double_colon;
			memmove(buf + 16 - tail, buf + double_colon, static_cast<size_t>(tail));
			memset(buf + double_colon, 0, static_cast<size_t>(16 - tail - double_colon));
		}
		memcpy(dst, buf, sizeof(buf));
	}
	if (end)
		*end = s;
	return ok;
}
EXPORT_SYMBOL(in6_pton);

extern "C" u32 in_aton(const char *str)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str == '\0')
			continue;
		u32 val = 0;
		while (*str != '\0' && *str != '.' && *str != '\n') {
			val = val * 10 + static_cast<u32>(*str - '0');
			str++;
		}
		l |= val;
		if (*str != '\0')
			str++;
	}
	return htonl(l);
}
EXPORT_SYMBOL(in_aton);
