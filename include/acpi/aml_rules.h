// The decoders of AML's encodings that the interpreter runs and the host
// tests check: package lengths, name strings, integer constants, names
// written as text by callers, and when a name is searched for upward.
// Each reads only within the bytes it is given and says how many it took.
#pragma once

#include <varno/types.h>

namespace aml_rules {

constexpr u32 name_size = 4;
// The most segments a name string (or a caller's path) may have here.
constexpr u32 max_segments = 32;

// Whether c may stand in a name segment: its first character is a letter
// or '_', the others also digits.
constexpr bool lead_name_char(u8 c)
{
	return (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool name_char(u8 c)
{
	return lead_name_char(c) || (c >= '0' && c <= '9');
}
constexpr bool valid_segment(const u8 *segment)
{
	if (!lead_name_char(segment[0]))
		return false;
	for (u32 i = 1; i < name_size; i++)
		if (!name_char(segment[i]))
			return false;
	return true;
}

// PkgLength: the lead byte's top two bits count the bytes after it; with
// none its low six bits are the length, otherwise its low four bits are
// the lowest and each following byte adds eight more. The length counts
// its own bytes. False for a truncated encoding or a lead byte with
// follow bytes whose bits 4-5 are set.
constexpr bool pkg_length(const u8 *aml, u32 avail, u32 *length, u32 *consumed)
{
	if (avail < 1)
		return false;
	const u8 lead = aml[0];
	const u32 follow = lead >> 6;
	if (avail < 1 + follow)
		return false;
	if (!follow) {
		*length = lead & 0x3f;
	} else {
		if (lead & 0x30)
			return false;
		u32 value = lead & 0x0f;
		for (u32 i = 0; i < follow; i++)
			value |= static_cast<u32>(aml[1 + i]) << (4 + 8 * i);
		*length = value;
	}
	*consumed = 1 + follow;
	return true;
}

// A decoded NameString: a root prefix or a count of parent prefixes, then
// segment_count segments of four bytes at segments (none for a null name).
struct name_path {
	bool root;
	u32 parents;
	u32 segment_count;
	const u8 *segments;
	u32 consumed; // bytes of the encoding
};

constexpr u8 root_prefix = '\\';
constexpr u8 parent_prefix = '^';
constexpr u8 dual_name_prefix = 0x2e;
constexpr u8 multi_name_prefix = 0x2f;
constexpr u8 null_name = 0x00;

// Whether aml starts a NameString (so a term starting so is a name).
constexpr bool starts_name(u8 c)
{
	return lead_name_char(c) || c == root_prefix || c == parent_prefix || c == dual_name_prefix ||
	       c == multi_name_prefix;
}

// Decodes a NameString; false when it runs past avail, has a bad segment,
// a zero-count or over-long multi-name, or both prefixes.
constexpr bool name_string(const u8 *aml, u32 avail, name_path *out)
{
	u32 at = 0;
	out->root = false;
	out->parents = 0;
	if (at < avail && aml[at] == root_prefix) {
		out->root = true;
		at++;
	} else {
		while (at < avail && aml[at] == parent_prefix) {
			out->parents++;
			at++;
		}
	}
	if (at >= avail)
		return false;
	u32 count = 0;
	switch (aml[at]) {
	case null_name:
		count = 0;
		at++;
		break;
	case dual_name_prefix:
		count = 2;
		at++;
		break;
	case multi_name_prefix:
		if (at + 1 >= avail)
			return false;
		count = aml[at + 1];
		at += 2;
		if (count == 0 || count > max_segments)
			return false;
		break;
	default:
		count = 1;
		break;
	}
	if (avail - at < count * name_size)
		return false;
	for (u32 i = 0; i < count; i++)
		if (!valid_segment(aml + at + i * name_size))
			return false;
	out->segment_count = count;
	out->segments = aml + at;
	out->consumed = at + count * name_size;
	return true;
}

// A lone segment without prefixes is searched for in the scope and then
// in each scope above it; every other name is looked up where it says.
constexpr bool searches_upward(const name_path &path)
{
	return !path.root && path.parents == 0 && path.segment_count == 1;
}

// The integer constants: Zero, One, Ones and the four prefixed widths.
constexpr u8 zero_op = 0x00;
constexpr u8 one_op = 0x01;
constexpr u8 ones_op = 0xff;
constexpr u8 byte_prefix = 0x0a;
constexpr u8 word_prefix = 0x0b;
constexpr u8 dword_prefix = 0x0c;
constexpr u8 qword_prefix = 0x0e;

// Decodes one integer constant; false for another opcode or a truncated
// one. Ones is all bits set in 64 bits: the caller narrows it.
constexpr bool integer_constant(const u8 *aml, u32 avail, u64 *value, u32 *consumed)
{
	if (avail < 1)
		return false;
	u32 width = 0;
	switch (aml[0]) {
	case zero_op:
		*value = 0;
		*consumed = 1;
		return true;
	case one_op:
		*value = 1;
		*consumed = 1;
		return true;
	case ones_op:
		*value = ~0ull;
		*consumed = 1;
		return true;
	case byte_prefix:
		width = 1;
		break;
	case word_prefix:
		width = 2;
		break;
	case dword_prefix:
		width = 4;
		break;
	case qword_prefix:
		width = 8;
		break;
	default:
		return false;
	}
	if (avail < 1 + width)
		return false;
	u64 v = 0;
	for (u32 i = 0; i < width; i++)
		v |= static_cast<u64>(aml[1 + i]) << (8 * i);
	*value = v;
	*consumed = 1 + width;
	return true;
}

// A path as callers write it in text: "\\_SB.PCI0", "^^PCI0", "_SB_.LNKA"
// or "_STA"; a segment shorter than four characters is padded with '_'.
struct text_path {
	bool root;
	u32 parents;
	u32 segment_count;
	u8 segments[max_segments][name_size];
};

// Parses text (NUL-terminated within max_length bytes); false for an empty
// or over-long segment, a bad character, or too many segments. "\\" alone
// is the root with no segments.
constexpr bool parse_text_path(const char *text, u32 max_length, text_path *out)
{
	u32 at = 0;
	out->root = false;
	out->parents = 0;
	out->segment_count = 0;
	if (at < max_length && text[at] == '\\') {
		out->root = true;
		at++;
	} else {
		while (at < max_length && text[at] == '^') {
			out->parents++;
			at++;
		}
	}
	if (at >= max_length || text[at] == '\0')
		return out->root || out->parents;
	for (;;) {
		if (out->segment_count == max_segments)
			return false;
		u8 *segment = out->segments[out->segment_count];
		u32 length = 0;
		while (at < max_length && text[at] != '\0' && text[at] != '.') {
			if (length == name_size)
				return false;
			segment[length++] = static_cast<u8>(text[at++]);
		}
		if (length == 0)
			return false;
		for (u32 i = length; i < name_size; i++)
			segment[i] = '_';
		if (!valid_segment(segment))
			return false;
		out->segment_count++;
		if (at >= max_length)
			return false;
		if (text[at] == '\0')
			return true;
		at++; // the '.'
	}
}

// The common path in text, one relative name ("_STA", "PCI0"): its
// padded segment, as parse_text_path would give it. False for anything
// else (a prefix, a second segment, a bad name), which parse_text_path
// then decides.
constexpr bool single_name_segment(const char *text, u8 segment[name_size])
{
	u32 length = 0;
	for (; length < name_size && text[length] != '\0' && text[length] != '.'; length++)
		segment[length] = static_cast<u8>(text[length]);
	if (length == 0 || text[length] != '\0')
		return false;
	for (u32 i = length; i < name_size; i++)
		segment[i] = '_';
	return valid_segment(segment);
}

} // namespace aml_rules
