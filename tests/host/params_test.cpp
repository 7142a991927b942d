// The command-line word splitter and its dispatch to parameters and the
// fallback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varno/err.h>
#include <varno/errno.h>
#include <varno/moduleparam.h>

namespace {

struct Word {
	std::string name;
	std::string value;
	bool has_value;
	bool operator==(const Word &o) const
	{
		return name == o.name && value == o.value && has_value == o.has_value;
	}
};

std::vector<Word> seen;
int fallback_result;

int record(char *param, char *val, const char *)
{
	seen.push_back({param, val ? val : "", val != nullptr});
	return fallback_result;
}

struct SplitCase {
	const char *name;
	const char *line;
	std::vector<Word> words;
	const char *rest; // text after "--", or null
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class ParseArgsSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ParseArgsSplit, SplitsWordsLikeTheBootLine)
{
	seen.clear();
	fallback_result = 0;
	std::string line = GetParam().line;
	std::vector<char> buf(line.begin(), line.end());
	buf.push_back('\0');
	char *rest = parse_args("test", buf.data(), nullptr, 0, 0, 0, record);
	EXPECT_EQ(seen, GetParam().words);
	if (GetParam().rest)
		EXPECT_STREQ(rest, GetParam().rest);
	else
		EXPECT_EQ(rest, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ParseArgsSplit,
	::testing::Values(
		SplitCase{"plain_words", "  ro  root=/dev/sda1 quiet", {{"ro", "", false}, {"root", "/dev/sda1", true}, {"quiet", "", false}}, nullptr},
		SplitCase{"quoted_value", "a=\"b c\" d", {{"a", "b c", true}, {"d", "", false}}, nullptr},
		SplitCase{"quoted_word", "\"a=b c\"", {{"a", "b c", true}}, nullptr},
		SplitCase{"later_equals_belong_to_value", "x=y=z", {{"x", "y=z", true}}, nullptr},
		SplitCase{"leading_equals_is_no_separator", "=v", {{"=v", "", false}}, nullptr},
		SplitCase{"empty_value", "x=", {{"x", "", true}}, nullptr},
		SplitCase{"dashes_end_parsing", "a -- b c", {{"a", "", false}}, "b c"},
		SplitCase{"empty_line", "   ", {}, nullptr},
		SplitCase{"unterminated_quote_runs_to_the_end", "a=\"b c", {{"a", "b c", true}}, nullptr}),
	[](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

TEST(ParseArgs, FallbackFailureStopsWithAnErrorPointer)
{
	seen.clear();
	fallback_result = -EINVAL;
	char line[] = "a b";
	char *ret = parse_args("test", line, nullptr, 0, 0, 0, record);
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -EINVAL);
	EXPECT_EQ(seen.size(), 1u);
}

TEST(ParseArgs, NoFallbackMeansUnknownParameter)
{
	char line[] = "nothing";
	char *ret = parse_args("test", line, nullptr, 0, 0, 0, nullptr);
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -ENOENT);
}

int set_calls;
const char *set_value;
int set_int(const char *val, const kernel_param *) { set_calls++; set_value = val; return 0; }
const kernel_param_ops int_ops = {0, set_int, nullptr, nullptr};
const kernel_param_ops noarg_ops = {KERNEL_PARAM_FL_NOARG, set_int, nullptr, nullptr};

TEST(ParseArgs, ParametersMatchWithDashesAsUnderscoresAndRespectLevels)
{
	kernel_param params[3] = {};
	params[0].name = "log_buf_time";
	params[0].ops = &int_ops;
	params[0].level = -1;
	params[1].name = "late_one";
	params[1].ops = &int_ops;
	params[1].level = 7;
	params[2].name = "flag";
	params[2].ops = &noarg_ops;
	params[2].level = -1;

	set_calls = 0;
	char line[] = "log-buf-time=1 late-one=2 flag";
	EXPECT_EQ(parse_args("test", line, params, 3, -1, -1, nullptr), nullptr);
	EXPECT_EQ(set_calls, 2); // late_one is outside the level range
	EXPECT_EQ(set_value, nullptr);

	char missing[] = "log_buf_time";
	char *ret = parse_args("test", missing, params, 3, -1, -1, nullptr);
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -EINVAL);
}

TEST(ParseArgs, Parameq)
{
	EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(parameq("ab", "abc"));
	EXPECT_TRUE(parameqn("console=ttyS0", "console=", 8));
}

} // namespace
