// Names of parameterised test cases: each case is named after what it is,
// so that a name is short, readable and the same in every build (never a
// dump of the parameter's bytes, which carries pointer values).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// A test name holds only letters, digits and '_': a space between words
// becomes '_', and every other character of `text` is spelled out as a word
// ("10\n" becomes "10_nl", " 10" becomes "sp_10", "a=b" becomes "a_eq_b"),
// so that texts that differ in punctuation alone keep apart.
inline std::string case_name(std::string_view text)
{
	struct Spelling {
		char c;
		const char *word;
	};
	static constexpr Spelling spellings[] = {
		{'\n', "nl"},  {'\t', "tab"},   {'=', "eq"},	  {'-', "minus"}, {'+', "plus"},
		{'.', "dot"},  {',', "comma"},	{'$', "dollar"}, {'@', "at"},	  {'/', "slash"},
		{':', "colon"}, {'"', "quote"}, {'\'', "apos"},  {'#', "hash"},  {'!', "bang"},
		{'%', "pct"},  {'&', "amp"},	{'*', "star"},	  {'(', "lp"},	  {')', "rp"},
		{' ', "sp"},
	};
	std::string name;
	auto separate = [&name] {
		if (!name.empty() && name.back() != '_')
			name += '_';
	};
	auto alnum_at = [text](size_t i) {
		return i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]));
	};
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (alnum_at(i)) {
			name += c;
			continue;
		}
		// A space between two words separates them; any other is spelled.
		bool inside_word = i > 0 && alnum_at(i - 1) && alnum_at(i + 1);
		if (c == '_' || (c == ' ' && inside_word)) {
			separate();
			continue;
		}
		if (c == '\'' && inside_word) // "disk's" reads "disks"
			continue;
		separate();
		const char *word = nullptr;
		for (const Spelling &s : spellings)
			if (s.c == c)
				word = s.word;
		if (word) {
			name += word;
		} else {
			static constexpr char hex[] = "0123456789abcdef";
			name += 'x';
			name += hex[static_cast<unsigned char>(c) >> 4];
			name += hex[static_cast<unsigned char>(c) & 0xf];
		}
		name += '_';
	}
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	return name.empty() ? "empty" : name;
}

// The name generator for cases that carry their own `name`.
struct CaseName {
	template <class Param> std::string operator()(const ::testing::TestParamInfo<Param> &info) const
	{
		return case_name(info.param.name);
	}
};
