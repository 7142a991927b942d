// Splitting a command line into a vector of words.
#include <varno/ctype.h>
#include <varno/export.h>
#include <varno/parser.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The longest string argv_split copies: one less than the largest
// general-purpose allocation.
constexpr size_t ARGV_MAX_COPY = 4 * 1024 * 1024 - 1;

int count_argc(const char *str)
{
	int count = 0;
	bool was_space = true;

	for (; *str; str++) {
		bool space = isspace(*str);
		if (was_space && !space)
			count++;
		was_space = space;
	}
	return count;
}

} // namespace

// The vector has a hidden slot before the one the caller sees: it holds
// the copy of the string that the words point into, so argv_free can
// release it.
extern "C" void argv_free(char **argv)
{
	argv--;
	kfree(argv[0]);
	kfree(argv);
}
EXPORT_SYMBOL(argv_free);

extern "C" char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	size_t len = strnlen(str, ARGV_MAX_COPY);
	char *argv_str = static_cast<char *>(kmalloc(len + 1, gfp));
	if (!argv_str)
		return nullptr;
	memcpy(argv_str, str, len);
	argv_str[len] = '\0';

	int argc = count_argc(argv_str);
	char **argv = static_cast<char **>(kmalloc(sizeof(*argv) * (static_cast<size_t>(argc) + 2), gfp));
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	char **argv_ret = ++argv;
	bool was_space = true;
	for (char *p = argv_str; *p; p++) {
		if (isspace(*p)) {
			was_space = true;
			*p = '\0';
		} else if (was_space) {
			was_space = false;
			*argv++ = p;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}
EXPORT_SYMBOL(argv_split);
