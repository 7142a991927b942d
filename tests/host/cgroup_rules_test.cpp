// The mount-option grammar of control-group hierarchies and the order of
// process-ID lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <varno/cgroup_rules.h>
#include <varno/errno.h>

namespace {

// The fixed table with memory disabled, as at boot, and the rest enabled.
const cgroup_option_subsys table[CGROUP_SUBSYS_COUNT] = {
	{"cpuset", true}, {"cpu", true},	 {"cpuacct", true}, {"memory", false},	  {"devices", true},
	{"freezer", true}, {"net_cls", true}, {"blkio", true},	 {"perf_event", true}, {"net_prio", true},
};
constexpr unsigned int enabled_mask = 0x3ffU & ~(1U << 3);

TEST(CgroupMountOptions, TableOfCases)
{
	struct {
		const char *opts;
		int err;
		unsigned int mask;
		unsigned int flags;
	} cases[] = {
		{nullptr, 0, enabled_mask, 0},
		{"", 0, enabled_mask, 0},
		{",,", -EINVAL, 0, 0},
		{"cpu,", -EINVAL, 0, 0},
		{"all", 0, enabled_mask, 0},
		{"all,freezer", -EINVAL, 0, 0},
		{"freezer,all", -EINVAL, 0, 0},
		{"all,memory", -ENOENT, 0, 0},
		{"memory", -ENOENT, 0, 0},
		{"nosuch", -ENOENT, 0, 0},
		{"cpu,freezer", 0, (1U << 1) | (1U << 5), 0},
		{"name=a b", -EINVAL, 0, 0},
		{"name=", -EINVAL, 0, 0},
		{"name=a,name=a", -EINVAL, 0, 0},
		{"name=x.y-z_0", 0, 0, 0},
		{"noprefix,cpuset", 0, 1U, 2},
		{"noprefix,cpu", -EINVAL, 0, 0},
		{"noprefix,freezer", -EINVAL, 0, 0},
		{"none", -EINVAL, 0, 0},
		{"none,name=x", 0, 0, 0},
		{"none,cpu", -EINVAL, 0, 0},
		{"xattr,none,name=q", 0, 0, 4},
		{"release_agent=/a,release_agent=/b,cpu", -EINVAL, 0, 0},
		{"__DEVEL__sane_behavior", 0, 0, 1},
		{"__DEVEL__sane_behavior,cpu", 0, 1U << 1, 1},
		{"__DEVEL__sane_behavior,name=x", -EINVAL, 0, 1},
		{"__DEVEL__sane_behavior,clone_children", -EINVAL, 0, 1},
	};
	for (const auto &c : cases) {
		cgroup_sb_opts opts;
		int err = cgroup_parse_options(c.opts, table, &opts);
		SCOPED_TRACE(c.opts ? c.opts : "(null)");
		EXPECT_EQ(err, c.err);
		if (!err) {
			EXPECT_EQ(opts.subsys_mask, c.mask);
			EXPECT_EQ(opts.flags, c.flags);
		}
	}
}

TEST(CgroupMountOptions, StringsAreCutToTheirLimits)
{
	std::string name(70, 'n');
	std::string opts = "none,name=" + name;
	cgroup_sb_opts o;
	ASSERT_EQ(cgroup_parse_options(opts.c_str(), table, &o), 0);
	EXPECT_TRUE(o.none);
	EXPECT_EQ(o.name_len, 63u);
	EXPECT_EQ(std::string(o.name, o.name_len), name.substr(0, 63));

	std::string agent(5000, 'a');
	opts = "cpu,release_agent=/" + agent + ",clone_children";
	ASSERT_EQ(cgroup_parse_options(opts.c_str(), table, &o), 0);
	EXPECT_EQ(o.release_agent_len, 4095u);
	EXPECT_EQ(o.release_agent[0], '/');
	EXPECT_TRUE(o.cpuset_clone_children);
}

TEST(CgroupMountOptions, SaneBehaviourAsksForItsMessages)
{
	cgroup_sb_opts o;
	ASSERT_EQ(cgroup_parse_options("__DEVEL__sane_behavior", table, &o), 0);
	EXPECT_TRUE(o.sane_warning);
	EXPECT_FALSE(o.sane_conflict);
	ASSERT_EQ(cgroup_parse_options("__DEVEL__sane_behavior,noprefix", table, &o), -EINVAL);
	EXPECT_TRUE(o.sane_conflict);
}

TEST(CgroupPidList, FriedOrderSwapsAdjacentBits)
{
	EXPECT_EQ(cgroup_pid_fry(1, true), 2);
	EXPECT_EQ(cgroup_pid_fry(2, true), 1);
	EXPECT_EQ(cgroup_pid_fry(3, true), 3);
	EXPECT_EQ(cgroup_pid_fry(4, true), 8);
	EXPECT_EQ(cgroup_pid_fry(5, false), 5);
	// Frying twice gives the PID back.
	for (pid_t p = 0; p < 100000; p += 7)
		EXPECT_EQ(cgroup_pid_fry(cgroup_pid_fry(p, true), true), p);
}

TEST(CgroupPidList, SortedAndForProcessesDeduplicated)
{
	struct {
		std::vector<pid_t> in;
		bool fried;
		bool procs;
		std::vector<pid_t> out;
	} cases[] = {
		{{}, false, true, {}},
		{{3, 1, 2}, false, false, {1, 2, 3}},
		{{3, 1, 2}, true, false, {2, 1, 3}},
		{{7, 7, 5, 7, 5}, false, true, {5, 7}},
		{{7, 7, 5, 7, 5}, false, false, {5, 5, 7, 7, 7}},
		{{9, 9, 9}, true, true, {9}},
	};
	for (auto &c : cases) {
		std::vector<pid_t> v = c.in;
		int n = cgroup_pidlist_order(v.data(), static_cast<int>(v.size()), c.fried, c.procs);
		v.resize(static_cast<size_t>(n));
		EXPECT_EQ(v, c.out);
	}
}

} // namespace
