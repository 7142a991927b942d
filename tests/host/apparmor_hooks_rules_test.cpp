// AppArmor's hook arithmetic and policy file system names on plain values.
#include <gtest/gtest.h>

#include <string>

#include "../../security/apparmor/apparmorfs_rules.h"
#include "../../security/apparmor/lsm_rules.h"

namespace {

using namespace lsm_rules;

TEST(AppArmorHookRules, OpenAsksByAccessModeAndFlags)
{
	const struct {
		u32 mode, flags, request;
	} cases[] = {
		{OPEN_MODE_READ, 0, REQ_READ},
		{OPEN_MODE_WRITE, 0, REQ_WRITE},
		{OPEN_MODE_READ | OPEN_MODE_WRITE, 0, REQ_READ | REQ_WRITE},
		{OPEN_MODE_WRITE, OPEN_FLAG_APPEND, REQ_APPEND}, // append and write asks only append
		{OPEN_MODE_READ | OPEN_MODE_WRITE, OPEN_FLAG_APPEND, REQ_READ | REQ_APPEND},
		{OPEN_MODE_READ, OPEN_FLAG_APPEND, REQ_READ},	 // append without write changes nothing
		{OPEN_MODE_WRITE, OPEN_FLAG_APPEND | OPEN_FLAG_TRUNC, REQ_APPEND | REQ_WRITE},
		{OPEN_MODE_READ, OPEN_FLAG_TRUNC, REQ_READ | REQ_WRITE},
		{OPEN_MODE_WRITE, OPEN_FLAG_CREAT, REQ_WRITE | REQ_CREATE},
		{0, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(open_request(c.mode, c.flags), c.request) << c.mode << " " << c.flags;
}

TEST(AppArmorHookRules, MappingAsksWriteOnlyWhenShared)
{
	const struct {
		unsigned long prot, flags;
		u32 request;
	} cases[] = {
		{MAP_PROT_READ, 0, REQ_READ},
		{MAP_PROT_WRITE, 0, REQ_WRITE},
		{MAP_PROT_WRITE, MAP_FLAG_PRIVATE, 0},
		{MAP_PROT_READ | MAP_PROT_WRITE, MAP_FLAG_PRIVATE, REQ_READ},
		{MAP_PROT_EXEC, 0, REQ_EXEC_MMAP},
		{MAP_PROT_READ | MAP_PROT_WRITE | MAP_PROT_EXEC, 1, REQ_READ | REQ_WRITE | REQ_EXEC_MMAP},
		{0, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mmap_request(c.prot, c.flags), c.request) << c.prot << " " << c.flags;
}

TEST(AppArmorHookRules, CacheCoversOnlyGrantedBits)
{
	EXPECT_TRUE(mask_is_cached(REQ_READ, REQ_READ));
	EXPECT_TRUE(mask_is_cached(0, 0));
	// Opened for reading, then written: not covered, revalidated.
	EXPECT_FALSE(mask_is_cached(REQ_WRITE, REQ_READ));
	EXPECT_FALSE(mask_is_cached(REQ_READ | REQ_WRITE, REQ_READ));
	EXPECT_TRUE(mask_is_cached(REQ_READ, REQ_READ | REQ_WRITE));
}

TEST(AppArmorHookRules, ModeNamesMatchExactly)
{
	const char *const names[] = {"enforce", "complain", "kill", "unconfined"};
	EXPECT_EQ(name_index(names, 4, "enforce"), 0);
	EXPECT_EQ(name_index(names, 4, "unconfined"), 3);
	EXPECT_EQ(name_index(names, 4, "Complain"), -1);
	EXPECT_EQ(name_index(names, 4, "complai"), -1);
	EXPECT_EQ(name_index(names, 4, "complain\n"), -1);
	EXPECT_EQ(name_index(names, 4, ""), -1);
}

std::string mangled(const char *name)
{
	char buf[256] = {};
	const size_t len = apparmorfs_rules::mangle_name(name, buf);
	EXPECT_EQ(len, apparmorfs_rules::mangle_name(name, nullptr));
	return std::string(buf, len);
}

TEST(AppArmorFsRules, ProfileNamesBecomeOneComponent)
{
	EXPECT_EQ(mangled("/usr/bin/foo"), "usr.bin.foo");
	EXPECT_EQ(mangled("./..//x"), "x");
	EXPECT_EQ(mangled("a b\tc"), "a_b_c");
	EXPECT_EQ(mangled("/bin/x//hat"), "bin.x..hat");
	EXPECT_EQ(mangled("na$me*?[1]"), "name1");
	EXPECT_EQ(mangled("my-prof_1.2"), "my-prof_1.2");
	EXPECT_EQ(mangled("///"), "");
	EXPECT_EQ(mangled(""), "");
}

} // namespace
