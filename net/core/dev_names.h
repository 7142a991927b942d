// Interface names: what a valid name is, and the "%d" templates that give
// a device the first free numbered name. Pure functions, shared with the
// host tests.
#pragma once

namespace netdev_names {
constexpr int name_size = 16; // IFNAMSIZ: 15 characters and the terminator
}

// Numbers a template can hand out: one page of bits.
constexpr int NETDEV_NAME_UNITS = 32768;

struct NetdevNameTemplate {
	char prefix[netdev_names::name_size];
	int prefix_len;
	char suffix[netdev_names::name_size];
	int suffix_len;
};

constexpr bool netdev_name_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Empty, 16 characters or more, "." and "..", and names with "/", ":" or
// white space are invalid.
constexpr bool netdev_name_valid(const char *name)
{
	if (!name[0])
		return false;
	int len = 0;
	while (len < netdev_names::name_size && name[len])
		len++;
	if (len >= netdev_names::name_size)
		return false;
	if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
		return false;
	for (int i = 0; i < len; i++)
		if (name[i] == '/' || name[i] == ':' || netdev_name_space(name[i]))
			return false;
	return true;
}

// Splits name at its "%d". 1 for a template, 0 for a plain name (stored as
// the prefix), -22 (EINVAL) for a "%" not followed by "d" or a second "%".
constexpr int netdev_name_template_parse(const char *name, NetdevNameTemplate *t)
{
	t->prefix_len = t->suffix_len = 0;
	int pos = -1;
	for (int i = 0; i < netdev_names::name_size - 1 && name[i]; i++) {
		if (name[i] == '%') {
			pos = i;
			break;
		}
	}
	int len = 0;
	while (len < netdev_names::name_size - 1 && name[len])
		len++;
	if (pos < 0) {
		for (int i = 0; i < len; i++)
			t->prefix[i] = name[i];
		t->prefix_len = len;
		return 0;
	}
	if (name[pos + 1] != 'd')
		return -22;
	for (int i = pos + 2; i < len; i++)
		if (name[i] == '%')
			return -22;
	for (int i = 0; i < pos; i++)
		t->prefix[i] = name[i];
	t->prefix_len = pos;
	for (int i = pos + 2; i < len; i++)
		t->suffix[t->suffix_len++] = name[i];
	return 1;
}

// The template printed with unit into buf (16 bytes), cut to 15
// characters.
constexpr void netdev_name_template_print(const NetdevNameTemplate *t, int unit, char *buf)
{
	char digits[12] = {};
	int nd = 0;
	unsigned int u = unit < 0 ? 0U - static_cast<unsigned int>(unit) : static_cast<unsigned int>(unit);
	do {
		digits[nd++] = static_cast<char>('0' + u % 10);
		u /= 10;
	} while (u);
	if (unit < 0)
		digits[nd++] = '-';
	int n = 0;
	const int max = netdev_names::name_size - 1;
	for (int i = 0; i < t->prefix_len && n < max; i++)
		buf[n++] = t->prefix[i];
	while (nd && n < max)
		buf[n++] = digits[--nd];
	for (int i = 0; i < t->suffix_len && n < max; i++)
		buf[n++] = t->suffix[i];
	buf[n] = 0;
}

// Whether name is exactly the template printed with a unit below the
// limit; the unit in *unit. "eth01" does not hold unit 1: printing 1 gives
// "eth1".
constexpr bool netdev_name_template_match(const NetdevNameTemplate *t, const char *name, int *unit)
{
	for (int i = 0; i < t->prefix_len; i++)
		if (name[i] != t->prefix[i])
			return false;
	const char *p = name + t->prefix_len;
	if (*p < '0' || *p > '9')
		return false;
	long value = 0;
	while (*p >= '0' && *p <= '9') {
		value = value * 10 + (*p - '0');
		if (value >= NETDEV_NAME_UNITS)
			return false;
		p++;
	}
	char printed[netdev_names::name_size] = {};
	netdev_name_template_print(t, static_cast<int>(value), printed);
	for (int i = 0; i < netdev_names::name_size; i++) {
		if (printed[i] != name[i])
			return false;
		if (!printed[i])
			break;
	}
	*unit = static_cast<int>(value);
	return true;
}
