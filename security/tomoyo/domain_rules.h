// The arithmetic of TOMOYO's domain transitions, apart from the policy:
// how a transit word of an execute entry is read, the parent of a domain
// name, and how an environment string is decoded into the variable name
// that the "misc env" check sees. Freestanding; domain.cpp calls it.
#pragma once

#include <varno/types.h>

#include "condition_rules.h"

namespace tomoyo_domain_rules {

// What a transit word names.
enum class transit : u8 {
	keep,       // stay in the old domain
	child,      // old domain name, a blank, the candidate
	reset,      // as the reset rule
	initialize, // as the initialize rule
	parent,     // the old domain name without its last word
	domain,     // a whole domain name (begins with "<")
	program,    // old domain name, a blank, the word
};

constexpr bool same_text(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

constexpr transit classify_transit(const char *word)
{
	if (same_text(word, "keep"))
		return transit::keep;
	if (same_text(word, "child"))
		return transit::child;
	if (same_text(word, "reset"))
		return transit::reset;
	if (same_text(word, "initialize"))
		return transit::initialize;
	if (same_text(word, "parent"))
		return transit::parent;
	if (word[0] == '<')
		return transit::domain;
	return transit::program;
}

// The length of the parent of a domain name: up to its last blank (the
// whole name when it has none, as for a namespace root).
constexpr unsigned int parent_length(const char *name)
{
	unsigned int len = 0;
	unsigned int last_blank = 0;
	bool blank_seen = false;
	for (; name[len]; len++) {
		if (name[len] == ' ') {
			last_blank = len;
			blank_seen = true;
		}
	}
	return blank_seen ? last_blank : len;
}

// Bytes of the decode buffer, and how many encoded bytes it takes before
// further bytes of a string are dropped (as for argument strings).
inline constexpr unsigned int ENV_BUFFER = 4096;
inline constexpr unsigned int ENV_ENCODED_LIMIT = tomoyo_rules::max_encoded_arg;
static_assert(ENV_ENCODED_LIMIT + 4 < ENV_BUFFER);

// Decodes one environment string at a time, byte by byte, into buf: the
// variable name, encoded as policy text, NUL-terminated.
struct env_decoder {
	char *buf;
	unsigned int len = 0;
	bool name_done = false;

	// Takes one byte of the string (not its terminating NUL); "=" ends
	// the name.
	constexpr void push(unsigned char c)
	{
		if (name_done)
			return;
		if (c == '=') {
			name_done = true;
			return;
		}
		len = static_cast<unsigned int>(tomoyo_rules::append_arg_byte(buf, len, c));
		buf[len] = '\0';
	}

	// The name of the string taken so far; starts the next string.
	constexpr const char *finish()
	{
		buf[len] = '\0';
		len = 0;
		name_done = false;
		return buf;
	}
};

} // namespace tomoyo_domain_rules
