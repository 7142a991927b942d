// Which firmware names a request may carry: a relative path of at most
// 255 bytes whose components are neither empty, "." nor "..", so that a
// name never leaves the firmware directories it is looked up in.
#pragma once

#include <varno/types.h>

namespace firmware_name_rules {

inline constexpr size_t max_len = 255;

// Whether `name` (NUL-terminated) may be looked up.
constexpr bool name_ok(const char *name)
{
	if (!name || !name[0] || name[0] == '/')
		return false;
	size_t len = 0;
	size_t component = 0; // bytes of the current component
	size_t dots = 0;      // of which dots
	for (;; len++) {
		const char c = name[len];
		if (len > max_len)
			return false;
		if (c == '/' || c == '\0') {
			if (component == 0)
				return false; // empty: "a//b" or a trailing "/"
			if (dots == component && (dots == 1 || dots == 2))
				return false; // "." or ".."
			if (c == '\0')
				return true;
			component = 0;
			dots = 0;
			continue;
		}
		component++;
		if (c == '.')
			dots++;
	}
}

} // namespace firmware_name_rules
