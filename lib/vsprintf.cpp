// The kernel's formatted output and scanning.
//
// One format decoder drives three walkers: vsnprintf (arguments from a
// va_list), vbin_printf (stores the arguments in a compact buffer) and
// bstr_printf (formats later from that buffer). Output goes through a
// cursor that advances even past the end of the buffer, so its final value
// tells how long the whole output would have been.
#include <asm/current.h>
#include <uapi/varno/in.h>
#include <uapi/varno/in6.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/preempt.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Below this address a pointer is taken as NULL by the string printers.
constexpr uintptr_t NULL_PAGE = 4096;

enum format_type : u8 {
	FORMAT_TYPE_NONE = 0,	// literal text
	FORMAT_TYPE_WIDTH = 1,
	FORMAT_TYPE_PRECISION = 2,
	FORMAT_TYPE_CHAR = 3,
	FORMAT_TYPE_STR = 4,
	FORMAT_TYPE_PTR = 5,
	FORMAT_TYPE_PERCENT_CHAR = 6,
	FORMAT_TYPE_INVALID = 7,
	FORMAT_TYPE_LONG_LONG = 8,
	FORMAT_TYPE_ULONG = 9,
	FORMAT_TYPE_LONG = 10,
	FORMAT_TYPE_UBYTE = 11,
	FORMAT_TYPE_BYTE = 12,
	FORMAT_TYPE_USHORT = 13,
	FORMAT_TYPE_SHORT = 14,
	FORMAT_TYPE_UINT = 15,
	FORMAT_TYPE_INT = 16,
	FORMAT_TYPE_SIZE_T = 17,
	FORMAT_TYPE_PTRDIFF = 18,
};

// Bits of printf_spec::flags.
constexpr u8 ZEROPAD = 0x01;	// "0"
constexpr u8 SIGN = 0x02;	// signed conversion
constexpr u8 PLUS = 0x04;	// "+"
constexpr u8 SPACE = 0x08;	// " "
constexpr u8 LEFT = 0x10;	// "-"
constexpr u8 SMALL = 0x20;	// lower-case hexadecimal: or-ed into the digit
constexpr u8 SPECIAL = 0x40;	// "#": "0x" or "0" prefix

constexpr u8 NO_QUALIFIER = 255;

// One decoded conversion; small enough to travel by value in a register.
struct printf_spec {
	u8 type;	// a format_type
	u8 flags;
	u8 base;	// 8, 10 or 16
	u8 qualifier;	// 'h', 'H' (hh), 'l', 'L' (ll, L), 'z', 'Z', 't' or NO_QUALIFIER
	s16 field_width;	// -1 when not given
	s16 precision;		// -1 when not given
};
static_assert(sizeof(printf_spec) == 8);

// The output cursor and the end of the buffer. Addresses are kept as
// integers because the cursor runs past the end (and from NULL when only
// the length is wanted).
struct print_buf {
	uintptr_t pos;
	uintptr_t end;

	// One byte: the test of room(1), written out for the formatter's most
	// frequent store.
	void put(char c)
	{
		if (pos < end)
			*reinterpret_cast<char *>(pos) = c;
		++pos;
	}

	// How many of the next count bytes still land in the buffer.
	size_t room(size_t count) const
	{
		const size_t left = pos < end ? end - pos : 0;
		return count < left ? count : left;
	}

	// The runs below store through a local cursor and move pos once: a
	// store through pos could be a store to pos itself, so a byte at a
	// time through put reloads it for every byte.
	void fill(char c, int count)
	{
		if (count <= 0)
			return;
		char *to = reinterpret_cast<char *>(pos);
		for (size_t i = 0, n = room(static_cast<size_t>(count)); i < n; i++)
			to[i] = c;
		pos += static_cast<size_t>(count);
	}

	void write(const char *s, size_t count)
	{
		char *to = reinterpret_cast<char *>(pos);
		for (size_t i = 0, n = room(count); i < n; i++)
			to[i] = s[i];
		pos += count;
	}

	// s[0..count) in reverse, s[count - 1] first (digits are made least
	// significant first).
	void write_reversed(const char *s, size_t count)
	{
		char *to = reinterpret_cast<char *>(pos);
		for (size_t i = 0, n = room(count); i < n; i++)
			to[i] = s[count - 1 - i];
		pos += count;
	}
};

// Reads a decimal number; the caller stores it in 16 bits unchecked.
int skip_atoi(const char **s)
{
	unsigned int i = 0;
	while (isdigit(**s))
		i = i * 10 + static_cast<unsigned int>(*((*s)++) - '0');
	return static_cast<int>(i);
}

// Decodes the next literal run or conversion of the format into spec;
// returns how many format characters it used. After FORMAT_TYPE_WIDTH or
// FORMAT_TYPE_PRECISION the caller stores the argument in spec and calls
// again to finish the conversion.
int format_decode(const char *fmt, printf_spec &spec)
{
	const char *start = fmt;

	if (spec.type == FORMAT_TYPE_WIDTH) {
		if (spec.field_width < 0) {
			spec.field_width = static_cast<s16>(-spec.field_width);
			spec.flags |= LEFT;
		}
		spec.type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec.type == FORMAT_TYPE_PRECISION) {
		if (spec.precision < 0)
			spec.precision = 0;
		spec.type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec.type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	// Flags, in any order.
	spec.flags = 0;
	for (;;) {
		++fmt;	// the first pass skips the "%"
		switch (*fmt) {
		case '-': spec.flags |= LEFT; continue;
		case '+': spec.flags |= PLUS; continue;
		case ' ': spec.flags |= SPACE; continue;
		case '#': spec.flags |= SPECIAL; continue;
		case '0': spec.flags |= ZEROPAD; continue;
		}
		break;
	}

	spec.field_width = -1;
	if (isdigit(*fmt)) {
		spec.field_width = static_cast<s16>(skip_atoi(&fmt));
	} else if (*fmt == '*') {
		spec.type = FORMAT_TYPE_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	spec.precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec.precision = static_cast<s16>(skip_atoi(&fmt));
			if (spec.precision < 0)
				spec.precision = 0;
		} else if (*fmt == '*') {
			spec.type = FORMAT_TYPE_PRECISION;
			return static_cast<int>(++fmt - start);
		}
	}

qualifier:
	spec.qualifier = NO_QUALIFIER;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z' || *fmt == 't') {
		spec.qualifier = static_cast<u8>(*fmt++);
		if (spec.qualifier == *fmt) {
			if (spec.qualifier == 'l') {
				spec.qualifier = 'L';
				++fmt;
			} else if (spec.qualifier == 'h') {
				spec.qualifier = 'H';
				++fmt;
			}
		}
	}

	spec.base = 10;
	switch (*fmt) {
	case 'c':
		spec.type = FORMAT_TYPE_CHAR;
		return static_cast<int>(++fmt - start);
	case 's':
		spec.type = FORMAT_TYPE_STR;
		return static_cast<int>(++fmt - start);
	case 'p':
		// The "p" stays: the caller hands what follows it to the
		// extension printer and then skips the extension.
		spec.type = FORMAT_TYPE_PTR;
		return static_cast<int>(fmt - start);
	case '%':
		spec.type = FORMAT_TYPE_PERCENT_CHAR;
		return static_cast<int>(++fmt - start);
	case 'o':
		spec.base = 8;
		break;
	case 'x':
		spec.flags |= SMALL;
		spec.base = 16;
		break;
	case 'X':
		spec.base = 16;
		break;
	case 'd':
	case 'i':
		spec.flags |= SIGN;
		break;
	case 'u':
		break;
	case 'n':
		// Never honoured. The once-flag is set before the warning is
		// printed, so the warning's own formatting cannot come back here.
		WARN_ONCE(1, "Please remove ignored %%n in '%s'\n", fmt);
		[[fallthrough]];
	default:
		// The unknown character is left for the caller to print as text.
		spec.type = FORMAT_TYPE_INVALID;
		return static_cast<int>(fmt - start);
	}

	switch (spec.qualifier) {
	case 'L':
		spec.type = FORMAT_TYPE_LONG_LONG;
		break;
	case 'l':
		spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
		break;
	case 'z':
	case 'Z':
		spec.type = FORMAT_TYPE_SIZE_T;
		break;
	case 't':
		spec.type = FORMAT_TYPE_PTRDIFF;
		break;
	case 'H':
		spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
		break;
	case 'h':
		spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
		break;
	default:
		spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
		break;
	}
	return static_cast<int>(++fmt - start);
}

// ------------------------------------------------------------ decimal digits

// n / 10 by a multiply and a shift, exact for every 32-bit n.
constexpr u32 div10(u32 n)
{
	return static_cast<u32>((static_cast<u64>(n) * 0xCCCCCCCDULL) >> 35);
}
static_assert(div10(0xFFFFFFFFu) == 0xFFFFFFFFu / 10 && div10(99) == 9 && div10(100) == 10);

// The digits of r, least significant first, without leading zeros.
char *put_dec_trunc(char *buf, u32 r)
{
	do {
		u32 q = div10(r);
		*buf++ = static_cast<char>('0' + (r - q * 10));
		r = q;
	} while (r);
	return buf;
}

// Exactly nine digits of r (below 10^9), least significant first.
char *put_dec_full9(char *buf, u32 r)
{
	for (int i = 0; i < 9; i++) {
		u32 q = div10(r);
		*buf++ = static_cast<char>('0' + (r - q * 10));
		r = q;
	}
	return buf;
}

// The decimal digits of n, least significant first: groups of nine with
// one 64-bit division each, the most significant group without zeros.
char *put_dec(char *buf, u64 n)
{
	while (n >= 1000000000) {
		u64 q = n / 1000000000;
		buf = put_dec_full9(buf, static_cast<u32>(n - q * 1000000000));
		n = q;
	}
	return put_dec_trunc(buf, static_cast<u32>(n));
}

// ----------------------------------------------------------------- printers

void number(print_buf &out, unsigned long long num, printf_spec spec)
{
	static const char digits[] = "0123456789ABCDEF";
	char tmp[3 * sizeof(num)];
	const char locase = static_cast<char>(spec.flags & SMALL);
	const bool need_prefix = (spec.flags & SPECIAL) && spec.base != 10;
	const bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	char sign = 0;

	if (spec.flags & LEFT)
		spec.flags &= static_cast<u8>(~ZEROPAD);
	if (spec.flags & SIGN) {
		if (static_cast<long long>(num) < 0) {
			sign = '-';
			num = -num;
			field_width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_prefix) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	int i = 0;
	if (num < spec.base) {
		tmp[i++] = static_cast<char>(digits[num] | locase);
	} else if (spec.base != 10) {
		const unsigned int shift = spec.base == 16 ? 4 : 3;
		const unsigned int mask = spec.base - 1U;
		do {
			tmp[i++] = static_cast<char>(digits[num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	// A precision below the digit count never cuts digits (not even a zero).
	if (i > precision)
		precision = i;
	// What is left of the width after sign, prefix and digits goes
	// before them as blanks, between them as zeros, or after them.
	int pad = field_width - precision;

	if (!(spec.flags & (ZEROPAD | LEFT))) {
		out.fill(' ', pad);
		pad = 0;
	}
	if (sign)
		out.put(sign);
	if (need_prefix) {
		if (spec.base == 16 || !is_zero)
			out.put('0');
		if (spec.base == 16)
			out.put(static_cast<char>('X' | locase));
	}
	if (!(spec.flags & LEFT)) {
		out.fill((spec.flags & ZEROPAD) ? '0' : ' ', pad);
		pad = 0;
	}
	out.fill('0', precision - i);
	out.write_reversed(tmp, static_cast<size_t>(i));
	out.fill(' ', pad);
}

void string(print_buf &out, const char *s, printf_spec spec)
{
	if (reinterpret_cast<uintptr_t>(s) < NULL_PAGE)
		s = "(null)";

	size_t limit = spec.precision < 0 ? ~static_cast<size_t>(0) : static_cast<size_t>(spec.precision);
	size_t len = strnlen(s, limit);
	int pad = 0;
	if (spec.field_width > 0 && len < static_cast<size_t>(spec.field_width))
		pad = spec.field_width - static_cast<int>(len);

	if (!(spec.flags & LEFT))
		out.fill(' ', pad);
	out.write(s, len);
	if (spec.flags & LEFT)
		out.fill(' ', pad);
}

// Hexadecimal digits of a pointer value, or "(null)" for NULL.
constexpr int pointer_width(const printf_spec &spec)
{
	return 2 * static_cast<int>(sizeof(void *)) + ((spec.flags & SPECIAL) ? 2 : 0);
}

void plain_pointer(print_buf &out, const void *ptr, printf_spec spec)
{
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = static_cast<s16>(pointer_width(spec));
		spec.flags |= ZEROPAD;
	}
	spec.base = 16;
	number(out, reinterpret_cast<uintptr_t>(ptr), spec);
}

// ------------------------------------------------------- pointer extensions

// Services of other subsystems that some extensions print through. Each is
// linked only once its owner exists; until then the extension says what it
// can without it.
} // namespace

struct dentry;
struct file;
struct task_struct;

extern "C" {
// Symbols: the symbol table service.
__weak int sprint_symbol(char *buffer, unsigned long address);
__weak int sprint_symbol_no_offset(char *buffer, unsigned long address);
__weak int sprint_backtrace(char *buffer, unsigned long address);

// Credentials: whether a task holds a capability (without an audit
// record), and whether it runs with its real user and group identifiers.
__weak bool has_capability_noaudit(struct task_struct *task, int cap);
__weak bool cred_ids_are_real(struct task_struct *task);

// Directory entries: an entry's name and parent (the root is its own
// parent), and the entry of an open file.
__weak const char *dentry_name_of(const struct dentry *dentry);
__weak const struct dentry *dentry_parent_of(const struct dentry *dentry);
__weak const struct dentry *file_dentry(const struct file *file);

// 0: %pK prints the pointer; 1: only to readers with CAP_SYSLOG that run
// with their real identifiers; 2 or more: never.
int kptr_restrict;
}

namespace {

constexpr int CAP_SYSLOG = 34;

// Socket address families printed by %pIS.
constexpr unsigned short family_inet = 2;
constexpr unsigned short family_inet6 = 10;

// Where an extension builds its text before printing it through string().
template <size_t N>
struct text_buf {
	char text[N];
	print_buf out{reinterpret_cast<uintptr_t>(text), reinterpret_cast<uintptr_t>(text) + N};

	// Ends the text, cutting it when it ran past the buffer.
	const char *finish()
	{
		uintptr_t end = out.end - 1;
		*reinterpret_cast<char *>(out.pos < end ? out.pos : end) = '\0';
		return text;
	}
};

void put_hex_byte(print_buf &out, u8 byte, bool upper = false)
{
	const char *digits = upper ? hex_asc_upper : hex_asc;
	out.put(digits[byte >> 4]);
	out.put(digits[byte & 0x0f]);
}

constexpr printf_spec make_spec(u8 base, s16 width, s16 precision, u8 flags)
{
	printf_spec spec = {};
	spec.base = base;
	spec.field_width = width;
	spec.precision = precision;
	spec.flags = flags;
	spec.qualifier = NO_QUALIFIER;
	return spec;
}

// Blanks before the text just written from start, as a right-justified
// field of the given width would have them; the text moves right, and
// what no longer fits the buffer is dropped.
void widen(print_buf &out, uintptr_t start, int width)
{
	int len = static_cast<int>(out.pos - start);
	if (len >= width)
		return;
	size_t spaces = static_cast<size_t>(width - len);
	if (start < out.end) {
		size_t room = out.end - start;
		char *p = reinterpret_cast<char *>(start);
		if (room <= spaces) {
			memset(p, ' ', room);
		} else {
			size_t stored = min(static_cast<size_t>(len), room - spaces);
			memmove(p + spaces, p, stored);
			memset(p, ' ', spaces);
		}
	}
	out.pos += spaces;
}

void symbol_string(print_buf &out, const void *ptr, printf_spec spec, char kind)
{
	unsigned long address = reinterpret_cast<unsigned long>(ptr);
	char sym[239];
	int (*service)(char *, unsigned long);

	switch (kind) {
	case 'B':
		service = sprint_backtrace;
		break;
	case 's':
	case 'f':
		service = sprint_symbol_no_offset;
		break;
	default:
		service = sprint_symbol;
		break;
	}
	// Without a symbol table no address is known, which the service itself
	// would print the same way.
	if (service)
		service(sym, address);
	else
		snprintf(sym, sizeof(sym), "0x%lx", address);
	string(out, sym, spec);
}

void hex_string(print_buf &out, const u8 *addr, printf_spec spec, const char *ext)
{
	if (spec.field_width == 0)
		return;
	int len = spec.field_width < 0 ? 1 : min(static_cast<int>(spec.field_width), 64);

	char separator;
	switch (ext[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}

	for (int i = 0; i < len; i++) {
		put_hex_byte(out, addr[i]);
		if (separator && i != len - 1)
			out.put(separator);
	}
}

void mac_address_string(print_buf &out, const u8 *addr, printf_spec spec, const char *ext)
{
	text_buf<sizeof("xx:xx:xx:xx:xx:xx")> mac;
	bool reversed = ext[1] == 'R';
	char separator = ext[1] == 'F' ? '-' : ':';

	for (int i = 0; i < 6; i++) {
		put_hex_byte(mac.out, reversed ? addr[5 - i] : addr[i]);
		if (ext[0] == 'M' && i != 5)
			mac.out.put(separator);
	}
	string(out, mac.finish(), spec);
}

// A dotted IPv4 address; fmt is "I4" or "i4" (three digits per part),
// optionally followed by the byte order.
void ip4_string(print_buf &out, const u8 *addr, const char *fmt)
{
	bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	switch (fmt[2]) {
	case 'h':	// host order: this machine is little-endian
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		break;
	}
	for (int i = 0; i < 4; i++, index += step) {
		char digits[3];
		int n = static_cast<int>(put_dec_trunc(digits, addr[index]) - digits);
		if (leading_zeros) {
			for (int pad = n; pad < 3; pad++)
				out.put('0');
		}
		while (n--)
			out.put(digits[n]);
		if (i < 3)
			out.put('.');
	}
}

u16 ip6_group(const u8 *addr, int i)
{
	return static_cast<u16>(addr[2 * i] << 8 | addr[2 * i + 1]);
}

// Eight groups of four hex digits, with ":" between them for "I6".
void ip6_string(print_buf &out, const u8 *addr, char kind)
{
	for (int i = 0; i < 8; i++) {
		put_hex_byte(out, addr[2 * i]);
		put_hex_byte(out, addr[2 * i + 1]);
		if (kind == 'I' && i != 7)
			out.put(':');
	}
}

// The shortest form: the longest run of at least two zero groups becomes
// "::", groups lose their leading zeros, and IPv4-mapped and ISATAP
// addresses end in dotted IPv4.
void ip6_compressed_string(print_buf &out, const u8 *addr)
{
	bool mapped = true;
	for (int i = 0; i < 10; i++)
		mapped = mapped && addr[i] == 0;
	mapped = mapped && addr[10] == 0xff && addr[11] == 0xff;
	bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e && addr[11] == 0xfe;
	bool use_ipv4 = mapped || isatap;
	int range = use_ipv4 ? 6 : 8;

	int longest = 1, colonpos = -1;
	for (int i = 0; i < range; i++) {
		int run = 0;
		for (int j = i; j < range && ip6_group(addr, j) == 0; j++)
			run++;
		if (run > longest) {
			longest = run;
			colonpos = i;
		}
	}

	bool needcolon = false;
	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				out.put(':');
			out.put(':');
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			out.put(':');
		u16 word = ip6_group(addr, i);
		bool started = false;
		for (int shift = 12; shift >= 0; shift -= 4) {
			u8 digit = (word >> shift) & 0x0f;
			if (digit || started || shift == 0) {
				out.put(hex_asc[digit]);
				started = true;
			}
		}
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			out.put(':');
		ip4_string(out, addr + 12, "I4");
	}
}

void ip6_addr_string(print_buf &out, const u8 *addr, printf_spec spec, const char *ext)
{
	text_buf<sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")> ip6;
	if (ext[0] == 'I' && ext[2] == 'c')
		ip6_compressed_string(ip6.out, addr);
	else
		ip6_string(ip6.out, addr, ext[0]);
	string(out, ip6.finish(), spec);
}

void ip4_addr_string(print_buf &out, const u8 *addr, printf_spec spec, const char *ext)
{
	text_buf<sizeof("255.255.255.255")> ip4;
	ip4_string(ip4.out, addr, ext);
	string(out, ip4.finish(), spec);
}

u16 be16(u16 v) { return __builtin_bswap16(v); }
u32 be32(u32 v) { return __builtin_bswap32(v); }

// Port, flow label and scope go through the conversion's own spec, so a
// field width pads them too; what does not fit the buffer is cut.
void ip4_addr_string_sa(print_buf &out, const sockaddr_in *sa, printf_spec spec, const char *ext)
{
	text_buf<sizeof("255.255.255.255") + sizeof(":12345") + 16> ip4;
	char fmt4[3] = {ext[0], '4', 0};
	bool have_p = false;

	for (const char *p = ext + 2; isalpha(*p); p++) {
		switch (*p) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *p;
			break;
		}
	}
	ip4_string(ip4.out, reinterpret_cast<const u8 *>(&sa->sin_addr.s_addr), fmt4);
	if (have_p) {
		ip4.out.put(':');
		number(ip4.out, be16(sa->sin_port), spec);
	}
	string(out, ip4.finish(), spec);
}

void ip6_addr_string_sa(print_buf &out, const sockaddr_in6 *sa, printf_spec spec, const char *ext)
{
	text_buf<sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		 sizeof("/123456789") + sizeof("%1234567890") + 16>
		ip6;
	bool have_p = false, have_s = false, have_f = false, have_c = false;

	for (const char *p = ext + 2; isalpha(*p); p++) {
		switch (*p) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	bool bracket = have_p || have_s || have_f;
	const u8 *addr = sa->sin6_addr.s6_addr;
	if (bracket)
		ip6.out.put('[');
	if (ext[0] == 'I' && have_c)
		ip6_compressed_string(ip6.out, addr);
	else
		ip6_string(ip6.out, addr, ext[0]);
	if (bracket)
		ip6.out.put(']');

	if (have_p) {
		ip6.out.put(':');
		number(ip6.out, be16(sa->sin6_port), spec);
	}
	if (have_f) {
		ip6.out.put('/');
		number(ip6.out, be32(sa->sin6_flowinfo) & 0xfffff, spec);
	}
	if (have_s) {
		ip6.out.put('%');
		number(ip6.out, sa->sin6_scope_id, spec);
	}
	string(out, ip6.finish(), spec);
}

void ip_addr_string(print_buf &out, const void *ptr, printf_spec spec, const char *ext)
{
	switch (ext[1]) {
	case '4':
		ip4_addr_string(out, static_cast<const u8 *>(ptr), spec, ext);
		return;
	case '6':
		ip6_addr_string(out, static_cast<const u8 *>(ptr), spec, ext);
		return;
	case 'S': {
		unsigned short family;
		memcpy(&family, ptr, sizeof(family));
		if (family == family_inet)
			ip4_addr_string_sa(out, static_cast<const sockaddr_in *>(ptr), spec, ext);
		else if (family == family_inet6)
			ip6_addr_string_sa(out, static_cast<const sockaddr_in6 *>(ptr), spec, ext);
		else
			string(out, "(invalid address)", spec);
		return;
	}
	}
	plain_pointer(out, ptr, spec);
}

void uuid_string(print_buf &out, const u8 *addr, printf_spec spec, const char *ext)
{
	static constexpr u8 byte_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 reversed_fields[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	const u8 *index = byte_order;
	bool upper = false;

	switch (ext[1]) {
	case 'L':
		upper = true;
		[[fallthrough]];
	case 'l':
		index = reversed_fields;
		break;
	case 'B':
		upper = true;
		break;
	}

	text_buf<sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")> uuid;
	for (int i = 0; i < 16; i++) {
		put_hex_byte(uuid.out, addr[index[i]], upper);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			uuid.out.put('-');
	}
	string(out, uuid.finish(), spec);
}

void va_format_string(print_buf &out, const va_format *vaf)
{
	va_list va;
	va_copy(va, *vaf->va);
	size_t room = out.pos < out.end ? out.end - out.pos : 0;
	int len = vsnprintf(reinterpret_cast<char *>(out.pos), room, vaf->fmt, va);
	va_end(va);
	out.pos += static_cast<size_t>(len);
}

void restricted_pointer(print_buf &out, const void *ptr, printf_spec spec)
{
	int restrict_level = READ_ONCE(kptr_restrict);

	if (restrict_level == 0) {
		plain_pointer(out, ptr, spec);
		return;
	}
	// Whose privilege would be tested here is a matter of chance.
	if (in_irq() || in_serving_softirq() || in_nmi()) {
		if (spec.field_width == -1)
			spec.field_width = static_cast<s16>(pointer_width(spec));
		string(out, "pK-error", spec);
		return;
	}
	bool privileged = false;
	if (restrict_level == 1 && has_capability_noaudit && cred_ids_are_real) {
		struct task_struct *task = current;
		privileged = has_capability_noaudit(task, CAP_SYSLOG) && cred_ids_are_real(task);
	}
	plain_pointer(out, privileged ? ptr : nullptr, spec);
}

void netdev_feature_string(print_buf &out, const void *ptr, printf_spec spec)
{
	u64 features;
	memcpy(&features, ptr, sizeof(features));
	spec.flags |= SPECIAL | SMALL;
	if (spec.field_width < 0) {
		spec.field_width = 2 + 2 * sizeof(features);
		spec.flags |= ZEROPAD;
	}
	spec.base = 16;
	number(out, features, spec);
}

void address_val(print_buf &out, const void *ptr, printf_spec spec)
{
	u64 address;
	memcpy(&address, ptr, sizeof(address));
	spec.flags |= SPECIAL | SMALL | ZEROPAD;
	spec.field_width = 2 + 2 * sizeof(address);
	spec.base = 16;
	number(out, address, spec);
}

void dentry_name(print_buf &out, const struct dentry *d, printf_spec spec, const char *ext)
{
	if (!dentry_name_of || !dentry_parent_of) {
		plain_pointer(out, d, spec);
		return;
	}

	int depth = (ext[1] >= '2' && ext[1] <= '4') ? ext[1] - '0' : 1;
	const char *names[4];
	int i;
	for (i = 0; i < depth; i++) {
		const struct dentry *parent = dentry_parent_of(d);
		names[i] = dentry_name_of(d);
		if (parent == d) {
			// The root: an empty name after others makes a leading "/".
			if (i)
				names[i] = "";
			i++;
			break;
		}
		d = parent;
	}

	uintptr_t start = out.pos;
	const char *s = names[--i];
	for (int n = 0; n != spec.precision; n++) {
		char c = *s++;
		if (!c) {
			if (!i)
				break;
			c = '/';
			s = names[--i];
		}
		out.put(c);
	}
	if (spec.flags & LEFT)
		out.fill(' ', spec.field_width - static_cast<int>(out.pos - start));
	else
		widen(out, start, spec.field_width);
}

void file_dentry_name(print_buf &out, const struct file *f, printf_spec spec, const char *ext)
{
	if (!file_dentry) {
		plain_pointer(out, f, spec);
		return;
	}
	dentry_name(out, file_dentry(f), spec, ext);
}

// The flag bits and number layouts of %pR.
void resource_string(print_buf &out, const struct resource *res, printf_spec spec, const char *ext)
{
	constexpr printf_spec io_spec = make_spec(16, 6, -1, SPECIAL | SMALL | ZEROPAD);
	constexpr printf_spec mem_spec = make_spec(16, 10, -1, SPECIAL | SMALL | ZEROPAD);
	constexpr printf_spec bus_spec = make_spec(16, 2, -1, SMALL | ZEROPAD);
	constexpr printf_spec dec_spec = make_spec(10, -1, -1, 0);
	constexpr printf_spec flag_spec = make_spec(16, -1, -1, SPECIAL | SMALL);
	constexpr printf_spec str_spec = make_spec(10, -1, 10, LEFT);

	text_buf<75> sym;
	print_buf &p = sym.out;
	bool decode = ext[0] == 'R';
	const printf_spec *specp;

	p.put('[');
	if (res->flags & RESF_IO) {
		string(p, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & RESF_MEM) {
		string(p, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & RESF_IRQ) {
		string(p, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & RESF_DMA) {
		string(p, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & RESF_BUS) {
		string(p, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		string(p, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}

	if (decode && (res->flags & RESF_UNSET)) {
		string(p, "size ", str_spec);
		number(p, res->end - res->start + 1, *specp);
	} else {
		number(p, res->start, *specp);
		if (res->start != res->end) {
			p.put('-');
			number(p, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & RESF_MEM_64)
			string(p, " 64bit", str_spec);
		if (res->flags & RESF_PREFETCH)
			string(p, " pref", str_spec);
		if (res->flags & RESF_WINDOW)
			string(p, " window", str_spec);
		if (res->flags & RESF_DISABLED)
			string(p, " disabled", str_spec);
	} else {
		string(p, " flags ", str_spec);
		number(p, res->flags, flag_spec);
	}
	p.put(']');
	string(out, sym.finish(), spec);
}

// Extensions that read through the pointer; the others print the pointer
// value or the symbol at it.
constexpr bool reads_through(const char *ext)
{
	switch (ext[0]) {
	case 'R': case 'r': case 'h': case 'M': case 'm': case 'U': case 'V': case 'a':
	case 'd': case 'D':
		return true;
	case 'I': case 'i':
		return ext[1] == '4' || ext[1] == '6' || ext[1] == 'S';
	case 'N':
		return ext[1] == 'F';
	default:
		return false;
	}
}

// Prints a %p conversion; ext holds the characters after the "p" (the
// caller skips the letters and digits of the extension afterwards).
void pointer(print_buf &out, const char *ext, const void *ptr, printf_spec spec)
{
	// %pK has its own rule for NULL. Extensions that read the object treat
	// any pointer into the first page as NULL rather than fault on it.
	bool null = !ptr || (reads_through(ext) && reinterpret_cast<uintptr_t>(ptr) < NULL_PAGE);
	if (null && *ext != 'K') {
		if (spec.field_width == -1)
			spec.field_width = static_cast<s16>(pointer_width(spec));
		string(out, "(null)", spec);
		return;
	}

	const u8 *bytes = static_cast<const u8 *>(ptr);
	switch (*ext) {
	case 'F':
	case 'f':
	case 'S':
	case 's':
	case 'B':
		symbol_string(out, ptr, spec, *ext);
		return;
	case 'R':
	case 'r':
		resource_string(out, static_cast<const struct resource *>(ptr), spec, ext);
		return;
	case 'h':
		hex_string(out, bytes, spec, ext);
		return;
	case 'M':
	case 'm':
		mac_address_string(out, bytes, spec, ext);
		return;
	case 'I':
	case 'i':
		ip_addr_string(out, ptr, spec, ext);
		return;
	case 'U':
		uuid_string(out, bytes, spec, ext);
		return;
	case 'V':
		va_format_string(out, static_cast<const va_format *>(ptr));
		return;
	case 'K':
		restricted_pointer(out, ptr, spec);
		return;
	case 'N':
		if (ext[1] == 'F') {
			netdev_feature_string(out, ptr, spec);
			return;
		}
		break;
	case 'a':
		address_val(out, ptr, spec);
		return;
	case 'd':
		dentry_name(out, static_cast<const struct dentry *>(ptr), spec, ext);
		return;
	case 'D':
		file_dentry_name(out, static_cast<const struct file *>(ptr), spec, ext);
		return;
	}
	plain_pointer(out, ptr, spec);
}

// --------------------------------------------------------- argument sources

// Arguments from a va_list.
struct va_source {
	va_list &ap;

	int next_int() { return va_arg(ap, int); }
	char next_char() { return static_cast<char>(va_arg(ap, int)); }
	const char *next_string() { return va_arg(ap, const char *); }
	const void *next_pointer() { return va_arg(ap, const void *); }

	// Narrow types travel as int and are cut back here.
	unsigned long long next_number(u8 type, bool is_signed)
	{
		switch (type) {
		case FORMAT_TYPE_LONG_LONG: return static_cast<unsigned long long>(va_arg(ap, long long));
		case FORMAT_TYPE_ULONG: return va_arg(ap, unsigned long);
		case FORMAT_TYPE_LONG: return static_cast<unsigned long long>(va_arg(ap, long));
		case FORMAT_TYPE_SIZE_T:
			return is_signed ? static_cast<unsigned long long>(va_arg(ap, ssize_t))
					 : va_arg(ap, size_t);
		case FORMAT_TYPE_PTRDIFF: return static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
		case FORMAT_TYPE_UBYTE: return static_cast<unsigned char>(va_arg(ap, int));
		case FORMAT_TYPE_BYTE:
			return static_cast<unsigned long long>(static_cast<signed char>(va_arg(ap, int)));
		case FORMAT_TYPE_USHORT: return static_cast<unsigned short>(va_arg(ap, int));
		case FORMAT_TYPE_SHORT:
			return static_cast<unsigned long long>(static_cast<short>(va_arg(ap, int)));
		case FORMAT_TYPE_UINT: return va_arg(ap, unsigned int);
		default: return static_cast<unsigned long long>(va_arg(ap, int));
		}
	}
};

// Layout of the binary argument buffer: 4-byte values at 4-byte alignment,
// 1-byte values unaligned, 2-byte values at 2-byte alignment, 8-byte values
// at 4-byte alignment as the low word then the high word (little-endian in
// all), strings in place with their NUL.
constexpr size_t bin_align(size_t size) { return size == 8 ? 4 : size; }

// Arguments from a buffer filled by vbin_printf.
struct bin_source {
	const u8 *buf;
	size_t pos;

	u64 read(size_t size)
	{
		pos = ALIGN(pos, bin_align(size));
		u64 v = 0;
		for (size_t i = size; i-- > 0;)
			v = (v << 8) | buf[pos + i];
		pos += size;
		return v;
	}

	int next_int() { return static_cast<int>(static_cast<u32>(read(4))); }
	char next_char() { return static_cast<char>(read(1)); }
	const char *next_string()
	{
		const char *s = reinterpret_cast<const char *>(buf + pos);
		pos += strlen(s) + 1;
		return s;
	}
	const void *next_pointer() { return reinterpret_cast<const void *>(read(8)); }

	unsigned long long next_number(u8 type, bool)
	{
		switch (type) {
		case FORMAT_TYPE_LONG_LONG:
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG:
		case FORMAT_TYPE_SIZE_T:
		case FORMAT_TYPE_PTRDIFF:
			return read(8);
		case FORMAT_TYPE_UBYTE: return static_cast<u8>(read(1));
		case FORMAT_TYPE_BYTE: return static_cast<unsigned long long>(static_cast<s8>(read(1)));
		case FORMAT_TYPE_USHORT: return static_cast<u16>(read(2));
		case FORMAT_TYPE_SHORT: return static_cast<unsigned long long>(static_cast<s16>(read(2)));
		case FORMAT_TYPE_UINT: return static_cast<u32>(read(4));
		default: return static_cast<unsigned long long>(static_cast<s32>(read(4)));
		}
	}
};

// The formatting loop shared by vsnprintf and bstr_printf. The caller has
// already refused a size that is negative as an int.
template <typename Source>
int format(char *buf, size_t size, const char *fmt, Source &args)
{
	uintptr_t start = reinterpret_cast<uintptr_t>(buf);
	print_buf out{start, start + size};
	printf_spec spec = {};

	// A buffer reaching past the top of the address space ends at the top.
	if (out.end < start) {
		out.end = ~static_cast<uintptr_t>(0);
		size = out.end - start;
	}

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, spec);
		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			out.write(old_fmt, static_cast<size_t>(read));
			break;
		case FORMAT_TYPE_WIDTH:
			spec.field_width = static_cast<s16>(args.next_int());
			break;
		case FORMAT_TYPE_PRECISION:
			spec.precision = static_cast<s16>(args.next_int());
			break;
		case FORMAT_TYPE_CHAR: {
			if (!(spec.flags & LEFT))
				out.fill(' ', spec.field_width - 1);
			out.put(args.next_char());
			if (spec.flags & LEFT)
				out.fill(' ', spec.field_width - 1);
			break;
		}
		case FORMAT_TYPE_STR:
			string(out, args.next_string(), spec);
			break;
		case FORMAT_TYPE_PTR:
			pointer(out, fmt + 1, args.next_pointer(), spec);
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
		case FORMAT_TYPE_INVALID:
			out.put('%');
			break;
		default:
			number(out, args.next_number(spec.type, spec.flags & SIGN), spec);
			break;
		}
	}

	if (size) {
		if (out.pos < out.end)
			*reinterpret_cast<char *>(out.pos) = '\0';
		else
			*reinterpret_cast<char *>(out.end - 1) = '\0';
	}
	return static_cast<int>(out.pos - start);
}

} // namespace

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	// Only the low 32 bits are tested: a size computed as a negative int
	// and widened is a caller bug.
	if (WARN_ON_ONCE(static_cast<int>(size) < 0))
		return 0;

	va_list ap;
	va_copy(ap, args);
	va_source source{ap};
	int len = format(buf, size, fmt, source);
	va_end(ap);
	return len;
}
EXPORT_SYMBOL(vsnprintf);

extern "C" int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);
	if (static_cast<size_t>(i) < size)
		return i;
	return size ? static_cast<int>(size - 1) : 0;
}
EXPORT_SYMBOL(vscnprintf);

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(snprintf);

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(scnprintf);

extern "C" int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}
EXPORT_SYMBOL(vsprintf);

extern "C" int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(sprintf);

extern "C" int num_to_str(char *buf, int size, unsigned long long num)
{
	char tmp[3 * sizeof(num)];
	int len = static_cast<int>(put_dec(tmp, num) - tmp);

	if (len > size)
		return 0;
	for (int i = 0; i < len; i++)
		buf[i] = tmp[len - i - 1];
	return len;
}
EXPORT_SYMBOL(num_to_str);

// ------------------------------------------------------------ binary printf

namespace {

// Stores arguments in the binary layout; counts what does not fit.
struct bin_sink {
	u8 *buf;
	size_t pos;
	size_t end;

	void store(u64 value, size_t size)
	{
		pos = ALIGN(pos, bin_align(size));
		if (pos + size <= end) {
			for (size_t i = 0; i < size; i++, value >>= 8)
				buf[pos + i] = static_cast<u8>(value);
		}
		pos += size;
	}
};

} // namespace

extern "C" int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	constexpr size_t max_words = ~static_cast<size_t>(0) / sizeof(u32);
	bin_sink sink{reinterpret_cast<u8 *>(bin_buf), 0,
		      (size > max_words ? max_words : size) * sizeof(u32)};
	printf_spec spec = {};
	va_list ap;
	va_copy(ap, args);

	while (*fmt) {
		fmt += format_decode(fmt, spec);

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_INVALID:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int value = va_arg(ap, int);
			if (spec.type == FORMAT_TYPE_WIDTH)
				spec.field_width = static_cast<s16>(value);
			else
				spec.precision = static_cast<s16>(value);
			sink.store(static_cast<u32>(value), 4);
			break;
		}
		case FORMAT_TYPE_CHAR:
			sink.store(static_cast<u8>(va_arg(ap, int)), 1);
			break;
		case FORMAT_TYPE_STR: {
			const char *s = va_arg(ap, const char *);
			uintptr_t addr = reinterpret_cast<uintptr_t>(s);
			if (addr < NULL_PAGE || addr > ~static_cast<uintptr_t>(0) - NULL_PAGE + 1)
				s = "(null)";
			size_t len = strlen(s) + 1;
			// Written only when it ends strictly before the buffer end.
			if (sink.pos + len < sink.end)
				memcpy(sink.buf + sink.pos, s, len);
			sink.pos += len;
			break;
		}
		case FORMAT_TYPE_PTR:
			sink.store(reinterpret_cast<uintptr_t>(va_arg(ap, const void *)), 8);
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_LONG_LONG:
		case FORMAT_TYPE_ULONG:
		case FORMAT_TYPE_LONG:
		case FORMAT_TYPE_SIZE_T:
		case FORMAT_TYPE_PTRDIFF:
			sink.store(va_arg(ap, unsigned long long), 8);
			break;
		case FORMAT_TYPE_UBYTE:
		case FORMAT_TYPE_BYTE:
			sink.store(static_cast<u8>(va_arg(ap, int)), 1);
			break;
		case FORMAT_TYPE_USHORT:
		case FORMAT_TYPE_SHORT:
			sink.store(static_cast<u16>(va_arg(ap, int)), 2);
			break;
		default:
			sink.store(static_cast<u32>(va_arg(ap, int)), 4);
			break;
		}
	}
	va_end(ap);
	return static_cast<int>(ALIGN(sink.pos, sizeof(u32)) / sizeof(u32));
}
EXPORT_SYMBOL(vbin_printf);

extern "C" int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}
EXPORT_SYMBOL(bprintf);

extern "C" int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	if (WARN_ON_ONCE(static_cast<int>(size) < 0))
		return 0;

	bin_source source{reinterpret_cast<const u8 *>(bin_buf), 0};
	return format(buf, size, fmt, source);
}
EXPORT_SYMBOL(bstr_printf);

// ------------------------------------------------------------ number parsing

extern "C" unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;

	cp = _parse_integer_fixup_radix(cp, &base);
	// Overflow is not reported: the value has wrapped.
	cp += _parse_integer(cp, base, &result) & ~KSTRTOX_OVERFLOW;
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}
EXPORT_SYMBOL(simple_strtoull);

extern "C" unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtoul);

extern "C" long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return static_cast<long long>(-simple_strtoull(cp + 1, endp, base));
	return static_cast<long long>(simple_strtoull(cp, endp, base));
}
EXPORT_SYMBOL(simple_strtoll);

extern "C" long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoll(cp, endp, base);
}
EXPORT_SYMBOL(simple_strtol);

// ------------------------------------------------------------------ scanning

namespace {

// The size qualifier of a conversion: h, l or z, with hh as 'H' and ll as
// 'L'; 0 for none.
char scan_qualifier(const char **fmt)
{
	char qualifier = 0;
	if (**fmt == 'h' || _tolower(**fmt) == 'l' || _tolower(**fmt) == 'z') {
		qualifier = *(*fmt)++;
		if (qualifier == **fmt) {
			if (qualifier == 'h') {
				qualifier = 'H';
				(*fmt)++;
			} else if (qualifier == 'l') {
				qualifier = 'L';
				(*fmt)++;
			}
		}
	}
	return qualifier;
}

// %c: field_width characters (one by default), with no terminator.
const char *scan_chars(char *s, const char *str, int field_width)
{
	if (field_width == -1)
		field_width = 1;
	do {
		*s++ = *str++;
	} while (--field_width > 0 && *str);
	return str;
}

// %s: a word after any white space, of at most field_width characters.
const char *scan_word(char *s, const char *str, int field_width)
{
	if (field_width == -1)
		field_width = 32767;
	str = skip_spaces(str);
	while (*str && !isspace(*str) && field_width--)
		*s++ = *str++;
	*s = '\0';
	return str;
}

// An integer after any white space, of at most field_width characters:
// false when its first digit is not valid for the base. *str moves past it.
bool scan_integer(const char **str, unsigned int base, bool is_sign, int field_width, unsigned long long *result)
{
	const char *start = skip_spaces(*str);
	char digit = *start;
	if (is_sign && digit == '-')
		digit = start[1];
	if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
	    (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
		return false;

	char *next;
	unsigned long long value = is_sign
		? static_cast<unsigned long long>(simple_strtoll(start, &next, base))
		: simple_strtoull(start, &next, base);

	// Too many characters for the width: drop trailing digits.
	if (field_width > 0 && next - start > field_width) {
		// The base is read from the prefix after any sign.
		if (base == 0)
			_parse_integer_fixup_radix(start + (is_sign && *start == '-'), &base);
		while (next - start > field_width) {
			if (is_sign)
				value = static_cast<unsigned long long>(static_cast<long long>(value) /
									static_cast<long long>(base));
			else
				value /= base;
			--next;
		}
	}
	*result = value;
	*str = next;
	return true;
}

} // namespace

extern "C" int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;
	va_list ap;
	va_copy(ap, args);

	while (*fmt) {
		// White space in the format matches any amount of it, even none.
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt + 1);
			str = skip_spaces(str);
		}

		// Anything that is not a conversion must match exactly.
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// A suppressed conversion skips a word of the input.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt)
				fmt++;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		const char qualifier = scan_qualifier(&fmt);

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(ap, int *) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c':
			str = scan_chars(va_arg(ap, char *), str, field_width);
			num++;
			continue;
		case 's':
			str = scan_word(va_arg(ap, char *), str, field_width);
			num++;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				goto out;
			continue;
		default:
			goto out;
		}

		unsigned long long value;
		if (!scan_integer(&str, base, is_sign, field_width, &value))
			break;
		switch (qualifier) {
		case 'H':
			*va_arg(ap, u8 *) = static_cast<u8>(value);
			break;
		case 'h':
			*va_arg(ap, u16 *) = static_cast<u16>(value);
			break;
		case 'l':
		case 'L':
		case 'z':
		case 'Z':
			*va_arg(ap, u64 *) = value;
			break;
		default:
			*va_arg(ap, u32 *) = static_cast<u32>(value);
			break;
		}
		num++;
	}
out:
	va_end(ap);
	return num;
}
EXPORT_SYMBOL(vsscanf);

extern "C" int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}
EXPORT_SYMBOL(sscanf);
