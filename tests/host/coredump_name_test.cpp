// The expansion of core_pattern: every specifier, a trailing %, unknown
// specifiers, core_uses_pid, escaping of names, and the handler form that
// splits the pattern into words before expanding, so that a task or host
// name with white space in it stays one argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varno/coredump_name.h>

namespace {

core_name_facts facts()
{
	core_name_facts f{};
	f.pid = 42;
	f.global_pid = 1042;
	f.uid = 1000;
	f.gid = 100;
	f.dumpable = 2;
	f.signr = 11;
	f.time = 1700000000;
	f.hostname = "box";
	f.comm = "crash";
	f.exe_path = "/usr/bin/crash";
	f.core_limit = 4096;
	f.core_uses_pid = false;
	return f;
}

std::vector<std::string> expand(const char *pattern, const core_name_facts &f, bool *is_pipe = nullptr)
{
	char buf[512];
	size_t needed = 0;
	int argc = -1;
	bool pipe = false;
	long used = core_pattern_expand(pattern, &f, buf, sizeof(buf), &needed, &argc, &pipe);
	EXPECT_GE(used, 0);
	EXPECT_EQ(static_cast<size_t>(used), needed);
	if (is_pipe)
		*is_pipe = pipe;
	std::vector<std::string> words;
	const char *p = buf;
	for (int i = 0; i < argc; i++) {
		words.emplace_back(p);
		p += words.back().size() + 1;
	}
	EXPECT_EQ(p, buf + used);
	return words;
}

TEST(CorePattern, EverySpecifier)
{
	static const struct {
		const char *pattern;
		const char *want;
	} cases[] = {
		{"core", "core"},
		{"%%", "%"},
		{"%p", "42"},
		{"%P", "1042"},
		{"%u", "1000"},
		{"%g", "100"},
		{"%d", "2"},
		{"%s", "11"},
		{"%t", "1700000000"},
		{"%h", "box"},
		{"%e", "crash"},
		{"%E", "!usr!bin!crash"},
		{"%c", "4096"},
		{"core.%z.x", "core..x"}, // unknown: nothing
		{"core%", "core"},	  // a lone % at the end is dropped
		{"/cores/%e-%p-%s", "/cores/crash-42-11"},
		{"a b%pc", "a b42c"}, // a file name is never split
	};
	const core_name_facts f = facts();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pattern);
		bool pipe = true;
		std::vector<std::string> words = expand(c.pattern, f, &pipe);
		EXPECT_FALSE(pipe);
		ASSERT_EQ(words.size(), 1u);
		EXPECT_EQ(words[0], c.want);
	}
}

TEST(CorePattern, NamesAreEscapedAndUnknownPathsSaySo)
{
	core_name_facts f = facts();
	f.comm = "a/b";
	f.hostname = "h/x";
	f.exe_path = nullptr;
	EXPECT_EQ(expand("%e %h %E", f)[0], "a!b h!x a!b (path unknown)");
}

TEST(CorePattern, UsesPidOnlyWithoutPercentP)
{
	core_name_facts f = facts();
	f.core_uses_pid = true;
	EXPECT_EQ(expand("core", f)[0], "core.42");
	EXPECT_EQ(expand("core-%p", f)[0], "core-42");
	bool pipe = false;
	EXPECT_EQ(expand("|/bin/h", f, &pipe), std::vector<std::string>{"/bin/h"});
	EXPECT_TRUE(pipe);
}

TEST(CorePattern, HandlerWordsAreSplitBeforeExpansion)
{
	core_name_facts f = facts();
	f.comm = "evil --flag x";
	f.hostname = "my host";
	bool pipe = false;
	std::vector<std::string> words = expand("|/usr/lib/handler  %p\t%e %h%% %z", f, &pipe);
	EXPECT_TRUE(pipe);
	EXPECT_EQ(words, (std::vector<std::string>{"/usr/lib/handler", "42", "evil --flag x", "my host%", ""}));
	EXPECT_EQ(expand("|", f, &pipe).size(), 0u);
}

TEST(CorePattern, TooSmallABufferReportsTheSizeNeeded)
{
	const core_name_facts f = facts();
	char small[4];
	size_t needed = 0;
	int argc;
	bool pipe;
	EXPECT_EQ(core_pattern_expand("/cores/%e", &f, small, sizeof(small), &needed, &argc, &pipe), -ENOSPC);
	EXPECT_EQ(needed, sizeof("/cores/crash"));
	char fits[sizeof("/cores/crash")];
	EXPECT_EQ(core_pattern_expand("/cores/%e", &f, fits, sizeof(fits), &needed, &argc, &pipe),
		  static_cast<long>(sizeof(fits)));
	EXPECT_STREQ(fits, "/cores/crash");
}

} // namespace
