// The text rules of the AppArmor process attributes, apart from tasks and
// profiles: splitting a written value into command and argument, the
// command words, and the change_hat argument (token, caret, hat names).
// procattr.cpp calls these; host tests check them.
#pragma once

#include <varno/ctype.h>
#include <varno/digit_value.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/types.h>

namespace aa_procattr_rules {

enum class command { changehat, permhat, changeprofile, permprofile, exec, unknown };

// A written value split into its command word and argument.
struct request {
	char *command;
	char *args;
	// From the argument's start to the end of the written value.
	size_t args_size;
};

// Splits `value` (`size` bytes, NUL at value[size]) in place: trims white
// space at both ends, cuts the command at the first space and skips the
// spaces before the argument. -EINVAL without an argument.
inline int split_request(char *value, size_t size, request *out)
{
	char *end = value + size;
	while (end > value && (end[-1] == '\0' || isspace(static_cast<unsigned char>(end[-1]))))
		end--;
	*end = '\0';
	char *start = value;
	while (isspace(static_cast<unsigned char>(*start)))
		start++;
	char *space = strchr(start, ' ');
	if (!space)
		return -EINVAL;
	*space = '\0';
	char *args = space + 1;
	while (isspace(static_cast<unsigned char>(*args)))
		args++;
	if (!*args)
		return -EINVAL;
	out->command = start;
	out->args = args;
	out->args_size = size - static_cast<size_t>(args - value);
	return 0;
}

// The command a word names on the attribute "current" or "exec".
inline command parse_command(const char *attr, const char *word)
{
	if (strcmp(attr, "current") == 0) {
		if (strcmp(word, "changehat") == 0)
			return command::changehat;
		if (strcmp(word, "permhat") == 0)
			return command::permhat;
		if (strcmp(word, "changeprofile") == 0)
			return command::changeprofile;
		if (strcmp(word, "permprofile") == 0)
			return command::permprofile;
	} else if (strcmp(attr, "exec") == 0) {
		if (strcmp(word, "exec") == 0)
			return command::exec;
	}
	return command::unknown;
}

// Why a change_hat argument was refused.
enum class changehat_error { none, invalid_input, null_hat_and_magic };

// A parsed change_hat argument.
struct changehat_args {
	u64 token;
	// The hat text after the caret, or null when the list is empty.
	const char *hat;
	const char **hats;
	int count;
};

// Parses "hex-token^hat\0hat\0..." of `size` bytes (NUL at args[size]).
// Up to `max` names land in `hats`; more are ignored. A token of more than
// 64 bits is invalid input.
inline changehat_error parse_changehat(char *args, size_t size, const char **hats, int max, changehat_args *out)
{
	u64 token = 0;
	char *p = args;
	for (; isxdigit(static_cast<unsigned char>(*p)); p++) {
		if (token >> 60)
			return changehat_error::invalid_input;
		token = token << 4 | static_cast<unsigned int>(digit_value(*p));
	}
	if (p == args || *p != '^')
		return changehat_error::invalid_input;
	char *hat = p + 1;
	out->token = token;
	out->hats = hats;
	out->count = 0;
	out->hat = *hat ? hat : nullptr;
	if (!out->hat) {
		if (!token)
			return changehat_error::null_hat_and_magic;
		return changehat_error::none;
	}
	char *end = args + size;
	while (hat < end && out->count < max) {
		hats[out->count++] = hat;
		hat += strlen(hat) + 1;
	}
	return changehat_error::none;
}

} // namespace aa_procattr_rules
