// Names in the AppArmor policy file system: a profile's directory name is
// its name made safe for a single path component.
#pragma once

#include <varno/types.h>

namespace apparmorfs_rules {

constexpr bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_kept(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
	       c == '_' || c == '-';
}

// Leading '.' and '/' are dropped; then '/' becomes '.', white space
// becomes '_', letters, digits, '.', '_' and '-' stay, anything else is
// dropped. Writes the result to target (without NUL) when it is not null;
// returns its length either way.
constexpr size_t mangle_name(const char *name, char *target)
{
	while (*name == '/' || *name == '.')
		name++;
	size_t len = 0;
	for (; *name; name++) {
		char c;
		if (*name == '/')
			c = '.';
		else if (is_space(*name))
			c = '_';
		else if (is_kept(*name))
			c = *name;
		else
			continue;
		if (target)
			target[len] = c;
		len++;
	}
	return len;
}

} // namespace apparmorfs_rules
