// The uevent environment's limits and the parsing of an action word,
// apart from allocation and sending: at most 32 variables in a buffer of
// 2048 bytes, each followed by its NUL.
#pragma once

#include <varno/types.h>

namespace uevent_rules {

inline constexpr int num_envp = 32;
inline constexpr int buffer_size = 2048;

enum class AddResult { ok, too_many_keys, buffer_too_small };

// Whether a variable of `len` bytes (without its NUL) fits after `used`
// variables taking `buflen` bytes.
constexpr AddResult can_add(int envp_idx, int buflen, size_t len)
{
	if (envp_idx >= num_envp)
		return AddResult::too_many_keys;
	if (len >= static_cast<size_t>(buffer_size - buflen))
		return AddResult::buffer_too_small;
	return AddResult::ok;
}

inline constexpr const char *action_names[] = {"add", "remove", "change", "move", "online", "offline"};
inline constexpr int action_count = 6;

// The action whose word is buf[0..count) after dropping one trailing
// newline or NUL; -1 when there is none (also for an empty word).
constexpr int action_type(const char *buf, size_t count)
{
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -1;
	for (int i = 0; i < action_count; i++) {
		const char *name = action_names[i];
		size_t n = 0;
		while (name[n])
			n++;
		if (n != count)
			continue;
		bool same = true;
		for (size_t j = 0; j < n; j++)
			if (name[j] != buf[j])
				same = false;
		if (same)
			return i;
	}
	return -1;
}

} // namespace uevent_rules
