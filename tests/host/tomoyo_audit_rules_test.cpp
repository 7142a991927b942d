// TOMOYO's audit record pieces: the accounted size of a text, the
// file-type words, the first-word cut of learned values, and the argument
// dump of an execution with its cut at the length limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../security/tomoyo/audit_rules.h"

namespace {

using tomoyo_rules::TomoyoArgDump;

// Feeds the strings (each with its NUL) as the argument area holds them.
std::string dump(const std::vector<std::string> &argv, const std::vector<std::string> &envp,
		 size_t size = 8192)
{
	std::vector<char> buf(size, '\x7f');
	TomoyoArgDump out(buf.data(), size, argv.size(), envp.size());
	for (const auto *list : {&argv, &envp}) {
		for (const std::string &s : *list) {
			for (char c : s)
				out.feed(static_cast<unsigned char>(c));
			if (out.wants_more())
				out.feed(0);
		}
	}
	// The last NUL is still fed if a list is left open.
	while (out.wants_more())
		out.feed(0);
	const size_t len = out.finish();
	EXPECT_LT(len, size);
	return std::string(buf.data(), len);
}

TEST(TomoyoAuditRules, AccountedSizeIsAPowerOfTwoFromThirtyTwo)
{
	struct {
		size_t in, out;
	} cases[] = {{0, 32}, {1, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 128}, {4097, 8192}};
	for (const auto &c : cases)
		EXPECT_EQ(tomoyo_rules::tomoyo_round2(c.in), c.out) << c.in;
}

TEST(TomoyoAuditRules, FileTypeWords)
{
	struct {
		unsigned int mode;
		const char *word;
	} cases[] = {{0100644, "file"},   {0, "file"},       {040755, "directory"}, {0120777, "symlink"},
		     {0140755, "socket"}, {020666, "char"},   {060660, "block"},     {010644, "fifo"},
		     {0170000, "unknown"}};
	for (const auto &c : cases)
		EXPECT_STREQ(tomoyo_rules::tomoyo_filetype(c.mode), c.word) << c.mode;
}

TEST(TomoyoAuditRules, TruncateKeepsTheFirstWord)
{
	char a[] = "\"/bin/ls\" argc=1";
	EXPECT_EQ(tomoyo_rules::tomoyo_truncate(a), 9u);
	EXPECT_STREQ(a, "\"/bin/ls\"");
	char b[] = "nowhitespace";
	EXPECT_EQ(tomoyo_rules::tomoyo_truncate(b), 12u);
}

TEST(TomoyoAuditRules, ArgumentDumpQuotesAndEncodes)
{
	EXPECT_EQ(dump({"ls", "-l"}, {"HOME=/"}), "argv[]={ \"ls\" \"-l\" } envp[]={ \"HOME=/\" }");
	EXPECT_EQ(dump({"a\\b", "x y", std::string("\x01\xff", 2)}, {}),
		  "argv[]={ \"a\\\\b\" \"x\\040y\" \"\\001\\377\" } envp[]={ }");
}

TEST(TomoyoAuditRules, NoArgumentsOpensTheEnvironmentAtOnce)
{
	EXPECT_EQ(dump({}, {}), "argv[]={ } envp[]={ }");
	EXPECT_EQ(dump({}, {"A=1"}), "argv[]={ } envp[]={ \"A=1\" }");
}

TEST(TomoyoAuditRules, LongArgumentsAreCutWithAMark)
{
	// The second argument reaches the limit: it goes whole, "... " stands
	// in its place, and the environment starts below the limit again.
	const std::string big(8200, 'a');
	const std::string out = dump({"first", big, "third"}, {"E=1"});
	EXPECT_EQ(out, "argv[]={ \"first\" ... } envp[]={ \"E=1\" }");
	const std::string env = dump({"x"}, {"A=1", big});
	EXPECT_EQ(env, "argv[]={ \"x\" } envp[]={ \"A=1\" ... }");
	// Nothing is written past the limit kept back from the buffer.
	EXPECT_LT(dump({big}, {big}).size(), 8192u - 32u + 16u);
}

} // namespace
