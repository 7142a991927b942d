// The devices controller's exception lines: the grammar users write, the
// list lines shown, and how one exception matches an access.
#include <gtest/gtest.h>

#include <string>

#include <varno/device_cgroup_rules.h>
#include <varno/errno.h>

namespace {

constexpr short R = DEVCG_ACC_READ, W = DEVCG_ACC_WRITE, M = DEVCG_ACC_MKNOD;

TEST(DeviceExceptionLine, Grammar)
{
	struct {
		const char *line;
		int result; // 1 whole group, 0 rule, else the error
		short type;
		u32 major, minor;
		short access;
	} cases[] = {
		{"a", 1},
		{"a *:* rwm", 1},
		{"all of it", 1},
		{"c 1:3 rw", 0, DEVCG_DEV_CHAR, 1, 3, R | W},
		{"b *:* r", 0, DEVCG_DEV_BLOCK, DEVCG_ANY, DEVCG_ANY, R},
		{"c 1:3 m", 0, DEVCG_DEV_CHAR, 1, 3, M},
		{"c 1:3 mwr", 0, DEVCG_DEV_CHAR, 1, 3, R | W | M},
		{"c 1:3 rwmx", 0, DEVCG_DEV_CHAR, 1, 3, R | W | M}, // the fourth letter is not read
		{"c 1:3 r\nw", 0, DEVCG_DEV_CHAR, 1, 3, R},
		{"c\t5:*\tw", 0, DEVCG_DEV_CHAR, 5, DEVCG_ANY, W},
		{"c 4294967295:0 r", 0, DEVCG_DEV_CHAR, 4294967295U, 0, R},
		{"c 00000000001:2 r", 0, DEVCG_DEV_CHAR, 1, 2, R}, // eleven digits
		{"c 000000000001:2 r", -EINVAL}, // twelve digits
		{"c 4294967296:0 r", -EINVAL},
		{"c 1:3 x", -EINVAL},
		{"c 1 :3 r", -EINVAL},
		{"c  1:3 r", -EINVAL},
		{"c 1:3  r", -EINVAL},
		{"c 1:3", -EINVAL},
		{"c 1:3 ", -EINVAL},
		{"c 1: r", -EINVAL},
		{"c :3 r", -EINVAL},
		{"c 1-3 r", -EINVAL},
		{"c x:3 r", -EINVAL},
		{"c1:3 r", -EINVAL},
		{"d 1:3 r", -EINVAL},
		{"", -EINVAL},
	};
	for (auto &k : cases) {
		dev_exception_rule r;
		int got = devcg_parse_line(k.line, &r);
		EXPECT_EQ(got, k.result) << k.line;
		if (got == 0 && k.result == 0) {
			EXPECT_EQ(r.type, k.type) << k.line;
			EXPECT_EQ(r.major, k.major) << k.line;
			EXPECT_EQ(r.minor, k.minor) << k.line;
			EXPECT_EQ(r.access, k.access) << k.line;
		}
	}
}

TEST(DeviceExceptionLine, ListLines)
{
	struct {
		dev_exception_rule ex;
		const char *line;
	} cases[] = {
		{{1, 3, DEVCG_DEV_CHAR, R | W}, "c 1:3 rw\n"},
		{{1, 3, DEVCG_DEV_CHAR, M | W | R}, "c 1:3 rwm\n"},
		{{DEVCG_ANY, DEVCG_ANY, DEVCG_DEV_ALL, R | W | M}, "a *:* rwm\n"},
		{{8, DEVCG_ANY, DEVCG_DEV_BLOCK, M}, "b 8:* m\n"},
		{{4294967294U, 7, DEVCG_DEV_BLOCK | DEVCG_DEV_CHAR, R}, "X 4294967294:7 r\n"},
	};
	for (auto &k : cases) {
		char buf[DEVCG_LIST_LINE_MAX];
		int n = devcg_format_line(buf, sizeof(buf), &k.ex);
		EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), k.line);
	}
}

TEST(DeviceException, FullAndPartialMatches)
{
	const dev_exception_rule c13rw = {1, 3, DEVCG_DEV_CHAR, R | W};
	const dev_exception_rule c1any_r = {1, DEVCG_ANY, DEVCG_DEV_CHAR, R};
	const dev_exception_rule all = {DEVCG_ANY, DEVCG_ANY, DEVCG_DEV_ALL | DEVCG_DEV_BLOCK | DEVCG_DEV_CHAR, R | W | M};
	struct {
		const dev_exception_rule *ex;
		short type;
		u32 major, minor;
		short access;
		bool full, partial;
	} cases[] = {
		{&c13rw, DEVCG_DEV_CHAR, 1, 3, R, true, true},
		{&c13rw, DEVCG_DEV_CHAR, 1, 3, R | W, true, true},
		{&c13rw, DEVCG_DEV_CHAR, 1, 3, R | M, false, true},
		{&c13rw, DEVCG_DEV_CHAR, 1, 3, M, false, false},
		{&c13rw, DEVCG_DEV_BLOCK, 1, 3, R, false, false},
		{&c13rw, DEVCG_DEV_CHAR, 1, 4, R, false, false},
		// "Any" in the access matches partially, never fully.
		{&c13rw, DEVCG_DEV_CHAR, 1, DEVCG_ANY, R, false, true},
		{&c1any_r, DEVCG_DEV_CHAR, 1, 9, R, true, true},
		{&c1any_r, DEVCG_DEV_CHAR, 2, 9, R, false, false},
		{&all, DEVCG_DEV_BLOCK, 8, 0, R | W | M, true, true},
	};
	for (auto &k : cases) {
		EXPECT_EQ(devcg_match_full(k.ex, k.type, k.major, k.minor, k.access), k.full)
			<< k.major << ":" << k.minor << " access " << k.access;
		EXPECT_EQ(devcg_match_partial(k.ex, k.type, k.major, k.minor, k.access), k.partial)
			<< k.major << ":" << k.minor << " access " << k.access;
	}
}

} // namespace
