// Pure rules of TOMOYO's conditions: how one element word splits into its
// two sides, where each operand array sits in the single condition record,
// and how an argument byte is appended to the decoded string. The kernel's
// condition code calls these; the host tests check them with plain values.
#pragma once

#include <varno/types.h>

#include "util_rules.h"

namespace tomoyo_rules {

// One element word, LEFT=RIGHT or LEFT!=RIGHT.
struct element_split {
	size_t left_len;     // bytes of LEFT
	size_t right_offset; // where RIGHT begins in the word
	bool equals;         // false for "!="
};

// Splits at the first "=": false for a word without "=", with an empty
// left side (the word begins with "=" or "!="), or with "==".
constexpr bool split_element(const char *word, element_split *out)
{
	size_t eq = 0;
	while (word[eq] && word[eq] != '=')
		eq++;
	if (!word[eq] || eq == 0)
		return false;
	if (word[eq + 1] == '=')
		return false;
	const bool equals = word[eq - 1] != '!';
	const size_t left_len = equals ? eq : eq - 1;
	if (left_len == 0)
		return false;
	*out = element_split{left_len, eq + 1, equals};
	return true;
}

// How many operands of each kind a condition holds.
struct condition_counts {
	unsigned int condc;
	unsigned int numbers;
	unsigned int names;
	unsigned int argc;
	unsigned int envc;
};

// Size and alignment of one operand kind as the compiler lays it out.
struct operand_shape {
	size_t size;
	size_t align;
};

// Byte offsets of the operand arrays behind the record's header, each
// aligned for its type, and the size of the whole record.
struct condition_layout {
	size_t elements;
	size_t numbers;
	size_t names;
	size_t argv;
	size_t envp;
	size_t size;
};

constexpr size_t align_up(size_t offset, size_t align)
{
	return (offset + align - 1) / align * align;
}

constexpr condition_layout layout_condition(size_t header_size, operand_shape element,
					    operand_shape number, operand_shape name,
					    operand_shape argv, operand_shape envp,
					    const condition_counts &c)
{
	condition_layout l{};
	size_t off = align_up(header_size, element.align);
	l.elements = off;
	off = align_up(off + c.condc * element.size, number.align);
	l.numbers = off;
	off = align_up(off + c.numbers * number.size, name.align);
	l.names = off;
	off = align_up(off + c.names * name.size, argv.align);
	l.argv = off;
	off = align_up(off + c.argc * argv.size, envp.align);
	l.envp = off;
	l.size = off + c.envc * envp.size;
	return l;
}

// A decoded argument keeps at most this many encoded bytes before a last
// escape is appended; the rest of the string is dropped.
constexpr size_t max_encoded_arg = 4086;

// Appends byte c to the encoded argument buf of length len (the buffer has
// room for max_encoded_arg + 4 bytes) in the policy text's encoding;
// returns the new length.
constexpr size_t append_arg_byte(char *buf, size_t len, unsigned char c)
{
	if (len >= max_encoded_arg)
		return len;
	return len + static_cast<size_t>(encode_byte(buf + len, c));
}

} // namespace tomoyo_rules
