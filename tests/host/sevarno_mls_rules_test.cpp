// The pure parts of SEVarno's MLS code (category runs, default-range
// choices, login ranges) and the system class table's numbering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../security/sevarno/include/classmap.h"
#include "../../security/sevarno/ss/mls_rules.h"

namespace {

std::string categories(const std::vector<u32> &values)
{
	std::string out;
	std::vector<std::string> names;
	mls_write_categories(
		[&](auto &&fn) {
			for (u32 v : values)
				fn(v);
		},
		[&](u32 value) {
			names.push_back("c" + std::to_string(value - 1));
			return names.back().c_str();
		},
		[&](const char *text) { out += text; });
	return out;
}

TEST(sevarno_mls_rules, category_runs)
{
	struct Case {
		std::vector<u32> values; // category values (c0 is value 1)
		const char *text;
	} cases[] = {
		{{}, ""},
		{{1}, ":c0"},
		{{1, 2}, ":c0,c1"},
		{{1, 2, 3}, ":c0.c2"},
		{{1, 2, 4, 5, 6}, ":c0,c1,c3.c5"},
		{{1, 3, 5}, ":c0,c2,c4"},
		{{2, 3, 4, 5, 9}, ":c1.c4,c8"},
		{{1, 2, 3, 5, 6}, ":c0.c2,c4,c5"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(categories(c.values), c.text);
	}
}

TEST(sevarno_mls_rules, default_range_settings)
{
	struct Case {
		unsigned setting;
		bool known, from_target;
		int low, high;
	} cases[] = {
		{0, false, false, 0, 0}, {1, true, false, 0, 0}, {2, true, false, 1, 1},
		{3, true, false, 0, 1}, {4, true, true, 0, 0}, {5, true, true, 1, 1},
		{6, true, true, 0, 1}, {7, false, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.setting);
		mls_default_range_choice choice{};
		ASSERT_EQ(mls_default_range(c.setting, &choice), c.known);
		if (!c.known)
			continue;
		EXPECT_EQ(choice.from_target, c.from_target);
		EXPECT_EQ(choice.low, c.low);
		EXPECT_EQ(choice.high, c.high);
	}
}

// Levels as plain sensitivities: a dominates b when a >= b.
TEST(sevarno_mls_rules, login_range)
{
	auto dom = [](const int *a, const int *b) { return *a >= *b; };
	struct Case {
		int f_low, f_high, u_low, u_high, u_def;
		bool fits;
		int low, high;
	} cases[] = {
		// The user's default level inside the login range.
		{0, 3, 0, 5, 1, true, 1, 3},
		// Default s1 outside login s2-s3: low s2, which lies between s1 and
		// the user's high level.
		{2, 3, 0, 5, 1, true, 2, 3},
		// Login range above the user's high level: high capped at s2.
		{0, 4, 0, 2, 0, true, 0, 2},
		// Login range below the user's default: low is the user's low.
		{0, 0, 0, 3, 1, true, 0, 0},
		// Login range wholly above the user: nothing fits.
		{4, 5, 0, 2, 1, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.f_low << "-" << c.f_high);
		const int *low = nullptr, *high = nullptr;
		ASSERT_EQ(mls_user_range(&c.f_low, &c.f_high, &c.u_low, &c.u_high, &c.u_def, dom,
					 &low, &high),
			  c.fits);
		if (!c.fits)
			continue;
		EXPECT_EQ(*low, c.low);
		EXPECT_EQ(*high, c.high);
	}
}

TEST(sevarno_classmap, numbering)
{
	EXPECT_STREQ(secclass_map[SECCLASS_PROCESS - 1].name, "process");
	EXPECT_EQ(PROCESS__TRANSITION, 0x2u);
	EXPECT_STREQ(secclass_map[SECCLASS_PROCESS - 1].perms[1], "transition");
	EXPECT_EQ(PROCESS__DYNTRANSITION, 0x800000u);
	EXPECT_STREQ(secclass_map[SECCLASS_PROCESS - 1].perms[23], "dyntransition");
	EXPECT_EQ(SECCLASS_DIR, 7);
	EXPECT_EQ(DIR__SEARCH, 0x800000u);
	EXPECT_STREQ(secclass_map[SECCLASS_DIR - 1].perms[23], "search");
	EXPECT_EQ(SECCLASS_TUN_SOCKET, 49);
	EXPECT_EQ(secclass_map[SECCLASS_MAX].name, nullptr);

	// Every class's list is ended by a null name within 32 entries.
	for (u16 c = 1; c <= SECCLASS_MAX; c++) {
		SCOPED_TRACE(secclass_map[c - 1].name);
		size_t n = 0;
		while (secclass_map[c - 1].perms[n])
			n++;
		EXPECT_LE(n, 32u);
	}
	EXPECT_EQ(secclass_map[SECCLASS_CAPABILITY - 1].perms[31], std::string("setfcap"));
}

TEST(sevarno_classmap, socket_classes)
{
	std::vector<u16> sockets;
	for (u16 c = 0; c <= SECCLASS_MAX + 1; c++)
		if (secclass_is_socket(c))
			sockets.push_back(c);
	std::vector<u16> expected = {14, 15, 16, 17, 20, 21, 22, 23, 24, 30, 31,
				     32, 33, 34, 35, 36, 37, 38, 40, 41, 44, 49};
	EXPECT_EQ(sockets, expected);
}

} // namespace
