// devpts mount options: each option and its errors as one table, the reset
// to defaults, the remount rule (a bad option changes nothing; a good one
// resets what it does not name, newinstance kept) and the listing text.
#include <gtest/gtest.h>

#include <string>

#include "kapi.h"

#include <varno/errno.h>

#include "../../fs/devpts/devpts_options.h"

namespace {

// Identifiers 0 to 99999 map to themselves plus 100000, as in a user
// namespace; others are not mappable.
kuid_t map_uid(uid_t uid) { return uid < 100000 ? kuid_t{uid + 100000} : INVALID_UID; }
kgid_t map_gid(gid_t gid) { return gid < 100000 ? kgid_t{gid + 100000} : INVALID_GID; }
constexpr struct pts_id_map ids = {map_uid, map_gid};

struct pts_mount_opts defaults()
{
	struct pts_mount_opts o{};
	o.uid = GLOBAL_ROOT_UID;
	o.gid = GLOBAL_ROOT_GID;
	o.mode = 0600;
	o.ptmxmode = 0;
	o.max = 1 << 20;
	return o;
}

int parse(const char *text, pts_parse_op op, struct pts_mount_opts *o, bool *bogus)
{
	std::string copy = text;
	return devpts_parse_options(copy.data(), op, o, &ids, bogus);
}

std::string shown(const struct pts_mount_opts &o)
{
	char buf[128];
	devpts_format_options(buf, sizeof(buf), &o, __kuid_val(o.uid), __kgid_val(o.gid));
	return buf;
}

struct Case {
	const char *options;
	int err;
	bool bogus;
	const char *listing; // on success, with uid/gid as mapped
	int newinstance;
};

TEST(devpts_options, option_table)
{
	const Case cases[] = {
		{"", 0, false, ",mode=600,ptmxmode=000", 0},
		{",,", 0, false, ",mode=600,ptmxmode=000", 0},
		{"uid=5,gid=7", 0, false, ",uid=100005,gid=100007,mode=600,ptmxmode=000", 0},
		{"uid=100000", -EINVAL, false, nullptr, 0},
		{"uid=abc", -EINVAL, true, nullptr, 0},
		{"gid=-1", -EINVAL, true, nullptr, 0},
		{"mode=620", 0, false, ",mode=620,ptmxmode=000", 0},
		{"mode=017777", 0, false, ",mode=7777,ptmxmode=000", 0},
		{"mode=9", -EINVAL, true, nullptr, 0},
		{"ptmxmode=0666", 0, false, ",mode=600,ptmxmode=666", 0},
		{"ptmxmode=x", -EINVAL, true, nullptr, 0},
		{"newinstance,max=2", 0, false, ",mode=600,ptmxmode=000,max=2", 1},
		{"max=0", 0, false, ",mode=600,ptmxmode=000,max=0", 0},
		{"max=1048576", 0, false, ",mode=600,ptmxmode=000", 0},
		{"max=1048577", -EINVAL, false, nullptr, 0},
		{"max=-1", -EINVAL, false, nullptr, 0},
		{"max=99999999999", -EINVAL, false, nullptr, 0},
		{"gid=5,nosuch", -EINVAL, true, nullptr, 0},
		{"newinstance=1", -EINVAL, true, nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.options);
		struct pts_mount_opts o{};
		// Whatever was there is reset first.
		o.mode = 0777;
		o.setuid = 1;
		o.newinstance = 1;
		bool bogus = !c.bogus;
		EXPECT_EQ(parse(c.options, pts_parse_op::mount, &o, &bogus), c.err);
		EXPECT_EQ(bogus, c.bogus);
		if (!c.err) {
			EXPECT_EQ(shown(o), c.listing);
			EXPECT_EQ(o.newinstance, c.newinstance);
		}
	}
}

TEST(devpts_options, remount_rule)
{
	struct pts_mount_opts o = defaults();
	bool bogus;
	ASSERT_EQ(parse("newinstance,uid=3,mode=620,ptmxmode=666,max=2", pts_parse_op::mount, &o, &bogus), 0);
	const struct pts_mount_opts before = o;

	// A bad option anywhere leaves every option as it was.
	const char *bad[] = {"mode=644,bogus", "ptmxmode=8", "max=2000000,mode=644", "uid=200000"};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		std::string copy = text;
		EXPECT_EQ(devpts_remount_options(copy.data(), &o, &ids, &bogus), -EINVAL);
		EXPECT_EQ(0, memcmp(&o, &before, sizeof(o)));
		EXPECT_EQ(shown(o), ",uid=100003,mode=620,ptmxmode=666,max=2");
	}

	// A good one resets what it does not name; newinstance stays.
	std::string copy = "mode=640";
	EXPECT_EQ(devpts_remount_options(copy.data(), &o, &ids, &bogus), 0);
	EXPECT_EQ(shown(o), ",mode=640,ptmxmode=000");
	EXPECT_EQ(o.newinstance, 1);
	copy = "newinstance";
	struct pts_mount_opts shared = defaults();
	EXPECT_EQ(devpts_remount_options(copy.data(), &shared, &ids, &bogus), 0);
	EXPECT_EQ(shared.newinstance, 0);
}

TEST(devpts_options, listing_fits_or_truncates)
{
	struct pts_mount_opts o = defaults();
	o.setuid = o.setgid = 1;
	o.max = 7;
	char buf[128];
	EXPECT_EQ(devpts_format_options(buf, sizeof(buf), &o, 4294967294u, 12), 50);
	EXPECT_STREQ(buf, ",uid=4294967294,gid=12,mode=600,ptmxmode=000,max=7");
	char small[10];
	devpts_format_options(small, sizeof(small), &o, 1, 2);
	EXPECT_STREQ(small, ",uid=1,gi");
}

} // namespace
