// Small routines for code that runs before the command line is parsed, and
// a digit count.
#include <asm/cmdline.h>

namespace {

constexpr int COMMAND_LINE_SIZE = 2048;

constexpr bool separates(char c)
{
	return static_cast<unsigned char>(c) <= ' ';
}

} // namespace

extern "C" int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	if (!cmdline)
		return -1;
	// Walks word by word: pos is the 1-based place of the word's first
	// character; opt points into option while the word still matches it.
	int pos = 0;
	for (int i = 0; i < COMMAND_LINE_SIZE && cmdline[i];) {
		if (separates(cmdline[i])) {
			i++;
			continue;
		}
		pos = i + 1;
		const char *opt = option;
		while (i < COMMAND_LINE_SIZE && cmdline[i] && !separates(cmdline[i]) && *opt &&
		       cmdline[i] == *opt) {
			i++;
			opt++;
		}
		bool word_ends = i >= COMMAND_LINE_SIZE || !cmdline[i] || separates(cmdline[i]);
		if (!*opt && word_ends)
			return pos;
		// Skip the rest of this word.
		while (i < COMMAND_LINE_SIZE && cmdline[i] && !separates(cmdline[i]))
			i++;
	}
	return 0;
}

extern "C" int num_digits(int val)
{
	int m = 10;
	int d = 1;
	if (val < 0) {
		d++;
		val = -val;
	}
	while (val >= m) {
		m *= 10;
		d++;
	}
	return d;
}
