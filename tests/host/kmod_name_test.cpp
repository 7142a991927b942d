// The names a module request may hand to the module loader: names made
// from outside input (file-system types, algorithm and character-set
// names) that would split into words, look like options or paths, or not
// fit are refused; and the limit of concurrent requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <varno/errno.h>
#include <varno/kmod_name.h>

namespace {

int check(const std::string &name)
{
	return module_request_name_check(name.c_str(), name.size());
}

TEST(ModuleRequestName, OrdinaryAliasesPass)
{
	for (const char *name : {"fs-ext4", "crypto-sha256", "crypto-cbc(aes)-all", "nls_iso8859-1",
				 "char-major-10-200", "tty-ldisc-3", "personality-8", "cryptomgr", "ts_kmp",
				 "a"})
		EXPECT_EQ(check(name), 0) << name;
}

TEST(ModuleRequestName, OutsideInputThatWouldMisleadTheLoaderIsRefused)
{
	struct {
		std::string name;
		const char *why;
	} cases[] = {
		{"", "empty"},
		{"-", "a lone dash"},
		{"-fs", "leading dash: an option to the loader"},
		{"--help", "leading dashes"},
		{"fs-../../tmp/x", "a path"},
		{"/tmp/evil", "an absolute path"},
		{"fs-a b", "a space splits the word"},
		{"fs-a\tb", "a tab"},
		{"fs-a\nb", "a new line"},
		{"fs-a\rb", "a carriage return"},
		{std::string("fs-a\x1b[2J", 9), "an escape sequence"},
		{"fs-\x7f", "delete"},
		{std::string("fs-\x01"), "a control character"},
		{" fs-ext4", "leading white space"},
		{"fs-ext4 ", "trailing white space"},
	};
	for (auto &c : cases)
		EXPECT_EQ(check(c.name), -EINVAL) << c.why;
}

TEST(ModuleRequestName, AnInnerDashOrHighBytesAreKept)
{
	EXPECT_EQ(check("fs-a-b"), 0);
	EXPECT_EQ(check("nls_\xe9"), 0);
}

TEST(ModuleRequestName, FiftySixCharactersOrMoreAreTooLong)
{
	EXPECT_EQ(check(std::string(MODULE_NAME_LEN - 1, 'x')), 0);
	EXPECT_EQ(check(std::string(MODULE_NAME_LEN, 'x')), -ENAMETOOLONG);
	EXPECT_EQ(check(std::string(200, 'x')), -ENAMETOOLONG);
	// The formatter's full length counts, not the cut text in the buffer:
	// a long name is refused even if its first 55 characters would pass.
	std::string cut(MODULE_NAME_LEN - 1, 'y');
	EXPECT_EQ(module_request_name_check(cut.c_str(), 80), -ENAMETOOLONG);
	// Too long wins over the content checks, as in the request's order.
	EXPECT_EQ(check("-" + std::string(MODULE_NAME_LEN, 'z')), -ENAMETOOLONG);
}

TEST(ModuleRequestLimit, HalfTheThreadsAtMostFifty)
{
	struct {
		int max_threads, limit;
	} cases[] = {{0, 0}, {1, 0}, {20, 10}, {99, 49}, {100, 50}, {101, 50}, {32000, 50}};
	for (auto &c : cases)
		EXPECT_EQ(module_request_limit(c.max_threads), c.limit) << c.max_threads;
}

} // namespace
