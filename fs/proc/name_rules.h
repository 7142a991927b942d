// The pure rules of the per-process files: which names are process ids,
// the state letter of a task, the command-name escape of status, the
// signal-set digits and the core-dump filter's parse. Kept apart from the
// tasks they are applied to so that they can be checked on their own.
#pragma once

#include <varno/digit_value.h>
#include <varno/types.h>

namespace proc_name_rules {

// A decimal id made only of digits, without a leading zero (except "0"
// alone), that never exceeds 429496727 before another digit is added; the
// all-ones value is refused. The empty name counts as 0. ~0U when the name
// is not an id.
constexpr unsigned int name_to_int(const char *name, unsigned int len)
{
	unsigned int n = 0;
	if (len > 1 && *name == '0')
		return ~0U;
	while (len-- > 0) {
		unsigned int c = static_cast<unsigned char>(*name++) - '0';
		if (c > 9)
			return ~0U;
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n = n * 10 + c;
	}
	return n;
}

// The states of task_state_array, by the highest set bit of the run and
// exit states ORed and masked with 0x3f.
inline constexpr const char *task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)",
	"Z (zombie)",
};

constexpr unsigned int task_state_index(long state, int exit_state)
{
	unsigned long value = (static_cast<unsigned long>(state) | static_cast<unsigned long>(exit_state)) & 0x3f;
	unsigned int index = 0;
	while (value) {
		index++;
		value >>= 1;
	}
	return index;
}

// The command name of status: at most len bytes, stopping at a NUL, a
// backslash doubled and a newline written as "\n". Writes through put(c).
template <typename Put>
constexpr void escape_comm(const char *name, unsigned int len, Put put)
{
	for (unsigned int i = 0; i < len && name[i]; i++) {
		char c = name[i];
		if (c == '\\') {
			put('\\');
			put('\\');
		} else if (c == '\n') {
			put('\\');
			put('n');
		} else {
			put(c);
		}
	}
}

// 16 hexadecimal digits of a 64-signal set: signals 61 to 64 first, and in
// each digit the lowest-numbered signal is bit 0.
constexpr void render_sigset(u64 set, char out[16])
{
	for (int i = 0; i < 16; i++) {
		unsigned int x = static_cast<unsigned int>(set >> ((15 - i) * 4)) & 0xf;
		out[i] = static_cast<char>(x < 10 ? '0' + x : 'a' + x - 10);
	}
}

// The core-dump filter write: a number in any base (simple_strtoul, base
// 0), then at most one newline. False when nothing at all was consumed.
constexpr bool parse_coredump_filter(const char *buf, size_t len, unsigned long *value, size_t *consumed)
{
	size_t i = 0;
	unsigned long base = 10, v = 0;
	if (len >= 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X') && len > 2 && digit_value(buf[2]) < 16) {
		base = 16;
		i = 2;
	} else if (len >= 1 && buf[0] == '0') {
		base = 8;
	}
	for (; i < len; i++) {
		const auto d = static_cast<unsigned long>(digit_value(buf[i]));
		if (d >= base)
			break;
		v = v * base + d;
	}
	if (i < len && buf[i] == '\n')
		i++;
	if (i == 0)
		return false;
	*value = v;
	*consumed = i;
	return true;
}

} // namespace proc_name_rules
