// The choice of a companion among children sharing one "_ADR": scores
// from "_STA" and children, and the running choice in list order.
#include <gtest/gtest.h>

#include <vector>

#include "../../drivers/acpi/glue_rules.h"

namespace {

namespace g = acpi_glue_rules;
using Read = g::StatusRead;

struct Child {
	const char *name;
	Read read;
	unsigned long long sta;
	bool has_children;
};

// The chosen child's name, and how often each was scored.
struct Outcome {
	const char *chosen;
	std::vector<int> scored;
};

Outcome choose(const std::vector<Child> &children, bool check_children)
{
	g::ChildChoice<size_t> choice;
	std::vector<int> scored(children.size(), 0);
	for (size_t i = 0; i < children.size(); i++) {
		if (choice.offer(i, [&](size_t k) {
			    scored[k]++;
			    const Child &c = children[k];
			    return g::child_score(check_children, c.has_children, c.read, c.sta);
		    }))
			break;
	}
	return {choice.have() ? children[choice.result()].name : nullptr, scored};
}

TEST(acpi_glue_rules, companion_choice_among_equal_addresses)
{
	// First with "_STA" 0, second without "_STA": the second (1 beats -ENODEV).
	EXPECT_STREQ(choose({{"A", Read::value, 0, false}, {"B", Read::missing, 0, false}}, false).chosen, "B");
	// Neither with "_STA": the first (ties keep the earlier).
	EXPECT_STREQ(choose({{"A", Read::missing, 0, false}, {"B", Read::missing, 0, false}}, false).chosen, "A");
	// With children wanted, an enabled leaf loses to a bridge without "_STA".
	EXPECT_STREQ(choose({{"A", Read::value, 0xf, false}, {"B", Read::missing, 0, true}}, true).chosen, "B");
	// An enabled match is taken at once; later ones are not looked at.
	const Outcome o = choose({{"A", Read::missing, 0, false},
				  {"B", Read::value, 0xf, false},
				  {"C", Read::value, 0xf, false}},
				 false);
	EXPECT_STREQ(o.chosen, "B");
	EXPECT_EQ(o.scored, (std::vector<int>{1, 1, 0}));
	// A kept enabled match ends the search when the second appears.
	EXPECT_STREQ(choose({{"A", Read::value, 0xf, false}, {"B", Read::value, 0xf, false}}, false).chosen, "A");
	// A lone match is kept unscored, even when disabled.
	const Outcome lone = choose({{"A", Read::failed, 0, false}}, false);
	EXPECT_STREQ(lone.chosen, "A");
	EXPECT_EQ(lone.scored, (std::vector<int>{0}));
	// Both unusable: the first stays.
	EXPECT_STREQ(choose({{"A", Read::failed, 0, false}, {"B", Read::value, 0x1, false}}, false).chosen, "A");
	EXPECT_EQ(choose({}, false).chosen, nullptr);
}

TEST(acpi_glue_rules, scores)
{
	EXPECT_EQ(g::child_score(false, false, Read::missing, 0), g::score_no_status);
	EXPECT_EQ(g::child_score(false, false, Read::failed, 0), g::score_unusable);
	EXPECT_EQ(g::child_score(false, false, Read::value, 0x1), g::score_unusable); // not enabled
	EXPECT_EQ(g::child_score(false, false, Read::value, 0x2), g::score_enabled);
	EXPECT_EQ(g::child_score(true, false, Read::value, 0xf), g::score_unusable);
	EXPECT_EQ(g::child_score(true, true, Read::value, 0xf), g::score_enabled);
}

} // namespace
