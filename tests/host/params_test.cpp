// The command-line word splitter, its dispatch to parameters and
// fallbacks, the parameter types, and the boot-option passes that build the
// first program's arguments and environment.
#include <gtest/gtest.h>

#include "case_names.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "kapi.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include "sync_kernel.h"
#include "printk_lines.h"

// ------------------------------------------------ the kernel's surroundings

namespace {
bool slab_up;
int mutex_depth;
} // namespace

extern "C" {
bool slab_is_available(void) { return slab_up; }
void mutex_lock(struct mutex *) { mutex_depth++; }
void mutex_unlock(struct mutex *) { mutex_depth--; }

// What the start-up sequence defines.
char boot_command_line[COMMAND_LINE_SIZE];
const char *argv_init[MAX_INIT_ARGS + 2];
const char *envp_init[MAX_INIT_ENVS + 2];
const char *panic_later, *panic_param;
}

namespace {

bool was_printed(const std::string &line)
{
	for (const auto &p : printed) {
		if (p == line)
			return true;
	}
	return false;
}

// A writable copy of a command line that outlives the parse (values point
// into it).
struct Line {
	std::vector<char> buf;
	explicit Line(const std::string &s) : buf(s.begin(), s.end()) { buf.push_back('\0'); }
	char *data() { return buf.data(); }
};

// ------------------------------------------------------------- splitting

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
	Line line(GetParam().line);
	char *rest = parse_args("test", line.data(), nullptr, 0, 0, 0, record);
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
		SplitCase{"tabs_and_newlines_separate", "a\tb\nc", {{"a", "", false}, {"b", "", false}, {"c", "", false}}, nullptr},
		SplitCase{"dashes_end_parsing", "a -- b c", {{"a", "", false}}, "b c"},
		SplitCase{"dashes_with_a_value_are_a_word", "--=x b", {{"--", "x", true}, {"b", "", false}}, nullptr},
		SplitCase{"dashes_at_the_end_leave_empty_rest", "a --", {{"a", "", false}}, ""},
		SplitCase{"empty_line", "   ", {}, nullptr},
		SplitCase{"unterminated_quote_runs_to_the_end", "a=\"b c", {{"a", "b c", true}}, nullptr}),
	CaseName{});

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
	printed.clear();
	char line[] = "nothing";
	char *ret = parse_args("test", line, nullptr, 0, 0, 0, nullptr);
	ASSERT_TRUE(IS_ERR(ret));
	EXPECT_EQ(PTR_ERR(ret), -ENOENT);
	EXPECT_TRUE(was_printed("test: Unknown parameter `nothing'\n"));
	EXPECT_TRUE(was_printed("doing test, parsing ARGS: 'nothing'\n"));
	EXPECT_TRUE(was_printed("Unknown argument 'nothing'\n"));
}

TEST(ParseArgs, Parameq)
{
	EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(parameq("ab", "abc"));
	EXPECT_TRUE(parameqn("console=ttyS0", "console=", 8));
}

// ------------------------------------------------------- parameter types

int v_int;
unsigned int v_uint;
unsigned char v_byte;
short v_short;
unsigned short v_ushort;
long v_long;
unsigned long v_ulong;
bool v_bool, v_invbool;
int v_bint;
char *v_charp;
char v_string[8];
const kparam_string v_string_desc = {sizeof(v_string), v_string};
int v_array[4];
unsigned int v_array_num;
const kparam_array v_array_desc = {4, sizeof(int), &v_array_num, &param_ops_int, v_array};
int v_late;

const kernel_param params[] = {
	{"int_param", &param_ops_int, 0644, -1, {&v_int}},
	{"uint", &param_ops_uint, 0644, -1, {&v_uint}},
	{"byte", &param_ops_byte, 0644, -1, {&v_byte}},
	{"short", &param_ops_short, 0644, -1, {&v_short}},
	{"ushort", &param_ops_ushort, 0644, -1, {&v_ushort}},
	{"long", &param_ops_long, 0644, -1, {&v_long}},
	{"ulong", &param_ops_ulong, 0644, -1, {&v_ulong}},
	{"bool", &param_ops_bool, 0644, -1, {&v_bool}},
	{"invbool", &param_ops_invbool, 0644, -1, {&v_invbool}},
	{"bint", &param_ops_bint, 0644, -1, {&v_bint}},
	{"charp", &param_ops_charp, 0644, -1, {&v_charp}},
	{"string", &param_ops_string, 0644, -1, {const_cast<kparam_string *>(&v_string_desc)}},
	{"array", &param_array_ops, 0644, -1, {const_cast<kparam_array *>(&v_array_desc)}},
	{"late", &param_ops_int, 0644, 7, {&v_late}},
};
constexpr unsigned num_params = sizeof(params) / sizeof(params[0]);

// Parses one line against the table; returns 0 or the error.
long parse(const std::string &text)
{
	static std::vector<Line> lines; // values may point into them
	lines.emplace_back(text);
	char *ret = parse_args("test", lines.back().data(), params, num_params, -1, -1, nullptr);
	EXPECT_FALSE(ret && !IS_ERR(ret));
	EXPECT_EQ(mutex_depth, 0);
	return ret ? PTR_ERR(ret) : 0;
}

struct NumberCase {
	const char *word;
	long result;
	long long value; // what the variable holds afterwards
	long long *(*read)();
};

template <typename T, T *V>
long long *reader()
{
	static long long v;
	v = static_cast<long long>(*V);
	return &v;
}

class ParamNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParamNumbers, ParseWithBaseDetectionAndRangeChecks)
{
	v_int = 7;
	v_uint = 7;
	v_byte = 7;
	v_short = 7;
	v_ushort = 7;
	v_long = 7;
	v_ulong = 7;
	EXPECT_EQ(parse(GetParam().word), GetParam().result) << GetParam().word;
	EXPECT_EQ(*GetParam().read(), GetParam().value) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ParamNumbers,
	::testing::Values(
		NumberCase{"int_param=42", 0, 42, reader<int, &v_int>},
		NumberCase{"int-param=0x10", 0, 16, reader<int, &v_int>},
		NumberCase{"int_param=010", 0, 8, reader<int, &v_int>},
		NumberCase{"int_param=-2147483648", 0, -2147483648LL, reader<int, &v_int>},
		NumberCase{"int_param=2147483648", -ERANGE, 7, reader<int, &v_int>},
		NumberCase{"int_param=5\n", 0, 5, reader<int, &v_int>},
		NumberCase{"int_param=5x", -EINVAL, 7, reader<int, &v_int>},
		NumberCase{"int_param=", -EINVAL, 7, reader<int, &v_int>},
		NumberCase{"int_param", -EINVAL, 7, reader<int, &v_int>},
		NumberCase{"uint=4294967295", 0, 4294967295LL, reader<unsigned int, &v_uint>},
		NumberCase{"uint=-1", -EINVAL, 7, reader<unsigned int, &v_uint>},
		NumberCase{"byte=255", 0, 255, reader<unsigned char, &v_byte>},
		NumberCase{"byte=256", -ERANGE, 7, reader<unsigned char, &v_byte>},
		NumberCase{"short=-32768", 0, -32768, reader<short, &v_short>},
		NumberCase{"short=32768", -ERANGE, 7, reader<short, &v_short>},
		NumberCase{"ushort=65535", 0, 65535, reader<unsigned short, &v_ushort>},
		NumberCase{"long=-9223372036854775808", 0, LLONG_MIN, reader<long, &v_long>},
		NumberCase{"ulong=99999999999999999999", -ERANGE, 7, reader<unsigned long, &v_ulong>}),
	[](const ::testing::TestParamInfo<NumberCase> &info) { return case_name(info.param.word); });

TEST(ParamMessages, InvalidAndTooLargeValuesNameTheParameter)
{
	printed.clear();
	EXPECT_EQ(parse("int_param=zz"), -EINVAL);
	EXPECT_TRUE(was_printed("test: `zz' invalid for parameter `int_param'\n"));
	EXPECT_EQ(parse("int_param"), -EINVAL);
	EXPECT_TRUE(was_printed("test: `' invalid for parameter `int_param'\n"));
}

TEST(ParamMessages, WordsBeforeAFailureTakeEffectWordsAfterDoNot)
{
	v_int = 0;
	v_uint = 0;
	EXPECT_EQ(parse("int_param=1 byte=999 uint=3"), -ERANGE);
	EXPECT_EQ(v_int, 1);
	EXPECT_EQ(v_uint, 0u);
}

TEST(ParamLevels, ParameterOutsideTheLevelRangeIsSkippedSilently)
{
	v_late = 0;
	printed.clear();
	EXPECT_EQ(parse("late=5"), 0);
	EXPECT_EQ(v_late, 0);
	Line line("late=5");
	EXPECT_EQ(parse_args("late", line.data(), params, num_params, 7, 7, nullptr), nullptr);
	EXPECT_EQ(v_late, 5);
}

struct BoolCase {
	const char *word;
	long result;
	bool bool_value;
	bool invbool_value;
	int bint_value;
};

class ParamBools : public ::testing::TestWithParam<BoolCase> {};

TEST_P(ParamBools, AcceptTheirFormsAndKeepTheValueOnError)
{
	v_bool = false;
	v_invbool = true;
	v_bint = 5;
	EXPECT_EQ(parse(GetParam().word), GetParam().result) << GetParam().word;
	EXPECT_EQ(v_bool, GetParam().bool_value) << GetParam().word;
	EXPECT_EQ(v_invbool, GetParam().invbool_value) << GetParam().word;
	EXPECT_EQ(v_bint, GetParam().bint_value) << GetParam().word;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, ParamBools,
	::testing::Values(
		BoolCase{"bool", 0, true, true, 5},
		BoolCase{"bool=y", 0, true, true, 5},
		BoolCase{"bool=Yes", 0, true, true, 5},
		BoolCase{"bool=1", 0, true, true, 5},
		BoolCase{"bool=N", 0, false, true, 5},
		BoolCase{"bool=x", -EINVAL, false, true, 5},
		BoolCase{"bool=", -EINVAL, false, true, 5},
		BoolCase{"invbool", -EINVAL, false, true, 5},
		BoolCase{"invbool=y", 0, false, false, 5},
		BoolCase{"invbool=0", 0, false, true, 5},
		BoolCase{"invbool=?", -EINVAL, false, true, 5},
		BoolCase{"bint", 0, false, true, 1},
		BoolCase{"bint=n", 0, false, true, 0},
		BoolCase{"bint=2", -EINVAL, false, true, 5}),
	[](const ::testing::TestParamInfo<BoolCase> &info) { return case_name(info.param.word); });

TEST(ParamCharp, BeforeTheAllocatorTheValuePointsIntoTheLine)
{
	slab_up = false;
	Line line("charp=hello");
	ASSERT_EQ(parse_args("test", line.data(), params, num_params, -1, -1, nullptr), nullptr);
	EXPECT_EQ(v_charp, line.data() + 6);
	EXPECT_STREQ(v_charp, "hello");
}

TEST(ParamCharp, AfterTheAllocatorTheValueIsACopyReplacedAndFreed)
{
	slab_up = true;
	Line line("charp=one charp=two");
	ASSERT_EQ(parse_args("test", line.data(), params, num_params, -1, -1, nullptr), nullptr);
	std::string second(v_charp);
	EXPECT_EQ(second, "two");
	EXPECT_TRUE(v_charp < line.data() || v_charp >= line.data() + line.buf.size());
	// The copy of "one" was freed on replacement (the sanitizer would see
	// a leak otherwise); freeing the last one leaves nothing behind.
	param_free_charp(&v_charp);
	slab_up = false;
	v_charp = nullptr;
}

TEST(ParamCharp, AcceptsExactly1024Characters)
{
	slab_up = true;
	printed.clear();
	EXPECT_EQ(parse("charp=" + std::string(1024, 'a')), 0);
	EXPECT_EQ(std::string(v_charp), std::string(1024, 'a'));
	param_free_charp(&v_charp);
	v_charp = nullptr;
	EXPECT_EQ(parse("charp=" + std::string(1025, 'b')), -ENOSPC);
	EXPECT_EQ(v_charp, nullptr);
	EXPECT_TRUE(was_printed("charp: string parameter too long\n"));
	EXPECT_TRUE(was_printed("test: `" + std::string(1025, 'b') + "' too large for parameter `charp'\n"));
	slab_up = false;
}

TEST(ParamString, MaxlenCountsTheTerminator)
{
	printed.clear();
	EXPECT_EQ(parse("string=1234567"), 0);
	EXPECT_STREQ(v_string, "1234567");
	EXPECT_EQ(parse("string=12345678"), -ENOSPC);
	EXPECT_STREQ(v_string, "1234567");
	EXPECT_TRUE(was_printed("string: string doesn't fit in 7 chars.\n"));
	char buf[4096];
	EXPECT_EQ(param_ops_string.get(buf, &params[11]), 7);
	EXPECT_STREQ(buf, "1234567");
}

TEST(ParamArray, StoresUpToItsCapacityAndReportsTheOverflow)
{
	printed.clear();
	EXPECT_EQ(parse("array=1,2,3"), 0);
	EXPECT_EQ(v_array_num, 3u);
	char buf[4096];
	EXPECT_EQ(param_array_ops.get(buf, &params[12]), 5);
	EXPECT_STREQ(buf, "1,2,3");

	EXPECT_EQ(parse("array=5,6,7,8,9"), -EINVAL);
	EXPECT_EQ(v_array_num, 4u);
	EXPECT_EQ(v_array[3], 8);
	EXPECT_TRUE(was_printed("array: can only take 4 arguments\n"));

	EXPECT_EQ(parse("array=1,x"), -EINVAL);
	EXPECT_EQ(v_array_num, 1u);
}

TEST(ParamGet, FormatsOfEachType)
{
	char buf[4096];
	v_bool = true;
	EXPECT_EQ(param_ops_bool.get(buf, &params[7]), 1);
	EXPECT_STREQ(buf, "Y");
	v_invbool = true;
	EXPECT_EQ(param_ops_invbool.get(buf, &params[8]), 1);
	EXPECT_STREQ(buf, "N");
	v_short = -3;
	param_ops_short.get(buf, &params[3]);
	EXPECT_STREQ(buf, "-3");
	v_ulong = 18446744073709551615UL;
	param_ops_ulong.get(buf, &params[6]);
	EXPECT_STREQ(buf, "18446744073709551615");
}

// ------------------------------------------------------------ boot options

int root_calls, ro_calls, early_calls, earlycon_calls, early_result;
std::string root_value, ro_rest, early_value;

int root_setup(char *s) { root_calls++; root_value = s; return 1; }
int ro_setup(char *s)
{
	ro_calls++;
	ro_rest = s;
	return *s ? 0 : 1; // a bare option refuses a non-empty rest
}
int early_setup(char *s) { early_calls++; early_value = s ? s : "(null)"; return early_result; }
int earlycon_setup(char *) { earlycon_calls++; return 0; }

} // namespace

extern "C" {
const obs_kernel_param __setup_start[5] = {
	{"root=", root_setup, 0},
	{"ro", ro_setup, 0},
	{"gone", nullptr, 0},
	{"earlyopt", early_setup, 1},
	{"earlycon", earlycon_setup, 1},
};
}
static_assert(sizeof(obs_kernel_param) == 24);
asm(".globl __setup_end\n.set __setup_end, __setup_start + 5 * 24\n");

namespace {

class BootOptions : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &a : argv_init)
			a = nullptr;
		for (auto &e : envp_init)
			e = nullptr;
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=varno";
		panic_later = panic_param = nullptr;
		root_calls = ro_calls = early_calls = earlycon_calls = 0;
		early_result = 0;
		printed.clear();
	}

	// The main pass and, after "--", the init-argument pass, as start-up
	// runs them.
	void boot(const std::string &text)
	{
		lines.emplace_back(text);
		char *rest = parse_args("Booting kernel", lines.back().data(), params, num_params, -1,
					-1, unknown_bootoption);
		if (!IS_ERR_OR_NULL(rest))
			parse_args("Setting init args", rest, nullptr, 0, -1, -1, set_init_arg);
	}

	static std::vector<std::string> vec(const char **v)
	{
		std::vector<std::string> out;
		for (; *v; v++)
			out.push_back(*v);
		return out;
	}

	std::vector<Line> lines;
};

TEST_F(BootOptions, WordsReachArgvAndEnvpInOrder)
{
	boot("single x=1 \"y=a b\" k.p=3 k.flag emergency z=\"c d\" int_param=4");
	EXPECT_EQ(vec(argv_init), (std::vector<std::string>{"init", "single", "emergency"}));
	EXPECT_EQ(vec(envp_init),
		  (std::vector<std::string>{"HOME=/", "TERM=varno", "x=1", "y=a b", "z=c d"}));
	EXPECT_EQ(v_int, 4);
}

TEST_F(BootOptions, AnEnvironmentWordReplacesTheEntryOfTheSameName)
{
	boot("TERM=varno-serial x=1 x=2");
	EXPECT_EQ(vec(envp_init), (std::vector<std::string>{"HOME=/", "TERM=varno-serial", "x=2"}));
}

// A quoted value is moved back over its quote when the word is made
// whole; the name still ends at the '='.
TEST_F(BootOptions, QuotedValuesAreJudgedByTheNameAlone)
{
	boot("TERM=\"vt 100\" x=1 x=\"2 3\" p=\".x\" \"q=.y z\" m.p=\"v w\"");
	EXPECT_EQ(vec(envp_init), (std::vector<std::string>{"HOME=/", "TERM=vt 100", "x=2 3",
							    "p=.x", "q=.y z"}));
}

TEST_F(BootOptions, WordsAfterDashesAreArgumentsUnchanged)
{
	boot("a -- b c=d \"e=f g\"");
	EXPECT_EQ(vec(argv_init), (std::vector<std::string>{"init", "a", "b", "c=d", "e=f g"}));
	EXPECT_EQ(vec(envp_init), (std::vector<std::string>{"HOME=/", "TERM=varno"}));
}

TEST_F(BootOptions, OptionsTakeTheTextAfterTheirName)
{
	boot("root=/dev/sda1 rootwait ro");
	EXPECT_EQ(root_calls, 1);
	EXPECT_EQ(root_value, "/dev/sda1");
	// "rootwait" begins with "ro": offered to it, refused, so it reaches
	// init; the bare "ro" is used up.
	EXPECT_EQ(ro_calls, 2);
	EXPECT_EQ(vec(argv_init), (std::vector<std::string>{"init", "rootwait"}));
}

TEST_F(BootOptions, ObsoleteOptionIsReportedAndUsedUp)
{
	boot("gone");
	EXPECT_TRUE(was_printed("Parameter gone is obsolete, ignored\n"));
	EXPECT_EQ(vec(argv_init), (std::vector<std::string>{"init"}));
}

TEST_F(BootOptions, EarlyOptionsAreNotRunAgainNorPassedOn)
{
	boot("earlyopt earlyopt=3 earlyoptx");
	EXPECT_EQ(early_calls, 0);
	EXPECT_EQ(vec(argv_init), (std::vector<std::string>{"init", "earlyoptx"}));
	EXPECT_EQ(vec(envp_init), (std::vector<std::string>{"HOME=/", "TERM=varno"}));
}

TEST_F(BootOptions, ThirtyOneEnvironmentWordsFitTheThirtySecondPanics)
{
	std::string text;
	for (int i = 0; i < 31; i++)
		text += "e" + std::to_string(i) + "=v ";
	boot(text);
	EXPECT_EQ(panic_later, nullptr);
	boot("last=v after=v");
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "last=v");
	// The overflowing word took the last entry; later words are dropped.
	EXPECT_STREQ(envp_init[MAX_INIT_ENVS + 1], "last=v");
}

TEST_F(BootOptions, ThirtyTwoArgumentsFitTheThirtyThirdPanics)
{
	std::string text;
	for (int i = 0; i < 32; i++)
		text += "a" + std::to_string(i) + " ";
	boot(text);
	EXPECT_EQ(panic_later, nullptr);
	boot("extra");
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "extra");
}

TEST_F(BootOptions, ArgumentsAfterDashesOverflowIntoInit)
{
	std::string text = "--";
	for (int i = 0; i < 33; i++)
		text += " w" + std::to_string(i);
	boot(text);
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "w32");
	EXPECT_EQ(argv_init[MAX_INIT_ARGS + 1], nullptr);
}

TEST_F(BootOptions, InitcallLevelPassOnlyRestoresOtherWords)
{
	Line line("root=/x \"q=a b\" int_param=9");
	v_int = 0;
	EXPECT_EQ(parse_args("core", line.data(), params, num_params, 1, 1, repair_env_string),
		  nullptr);
	EXPECT_EQ(root_calls, 0);
	EXPECT_EQ(v_int, 0);
	EXPECT_STREQ(line.data(), "root=/x");
}

TEST_F(BootOptions, EarlyPassRunsEarlyOptionsAndEarlyconForConsole)
{
	early_result = -EINVAL;
	strncpy(boot_command_line, "earlyopt=1 root=/y console=ttyS0 earlyopt", COMMAND_LINE_SIZE);
	parse_early_param();
	EXPECT_EQ(early_calls, 2);
	EXPECT_EQ(early_value, "(null)");
	EXPECT_EQ(earlycon_calls, 1);
	EXPECT_EQ(root_calls, 0);
	EXPECT_TRUE(was_printed("Malformed early option 'earlyopt'\n"));
	// A second call does nothing.
	parse_early_param();
	EXPECT_EQ(early_calls, 2);
}

} // namespace
