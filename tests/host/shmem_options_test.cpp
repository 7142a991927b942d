// tmpfs mount options: the size forms and suffixes, percentages of RAM
// (refused rather than wrapped when the arithmetic would overflow), the
// comma-before-digit rule, the messages of bad options, what a remount
// ignores, and the remount rules for limits against usage.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include <varno/shmem_options.h>

extern "C" int kern_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

#include "printk_text.h"

namespace {

constexpr unsigned long RAM_PAGES = 32768; // 128 MiB

// A stand-in for the policy text parser: "default" gives no policy,
// "interleave" and "bind:N" give a made-up policy, anything else is
// refused. Puts are counted so that no parsed policy is lost.
struct mempolicy *const FAKE_POLICY = reinterpret_cast<struct mempolicy *>(0x1000);
int policies_live;

int fake_parse(char *text, struct mempolicy **mpol)
{
	const std::string t = text;
	if (t == "default") {
		*mpol = nullptr;
		return 0;
	}
	if (t == "interleave" || t.rfind("bind:", 0) == 0) {
		*mpol = FAKE_POLICY;
		policies_live++;
		return 0;
	}
	return 1;
}

void fake_put(struct mempolicy *mpol)
{
	if (mpol)
		policies_live--;
}

constexpr shmem_policy_parser fake_policies = {fake_parse, fake_put};

struct Parsed {
	int result;
	shmem_option_values values;
	std::string log;
};

Parsed parse(const char *text, bool remount = false, bool (*id_ok)(unsigned int, bool) = nullptr)
{
	Parsed p{};
	p.values.max_blocks = 111;
	p.values.max_inodes = 222;
	p.values.mode = 01777;
	std::string copy = text;
	log_text.clear();
	p.values.mpol = nullptr;
	p.result = shmem_parse_option_text(copy.data(), &p.values, RAM_PAGES, remount, id_ok, &fake_policies);
	p.log = log_text;
	// Skip the level prefix of the message.
	if (p.log.size() > 2 && p.log[0] == '\001')
		p.log = p.log.substr(2);
	return p;
}

TEST(TmpfsSize, FormsSuffixesAndPercentages)
{
	const struct {
		const char *value;
		unsigned long pages;
	} cases[] = {
		{"0", 0},
		{"1", 1}, // rounded up to a whole page
		{"4096", 1},
		{"4097", 2},
		{"16k", 4},
		{"16K", 4},
		{"1m", 256},
		{"1M", 256},
		{"1g", 262144},
		{"0x1000", 1},
		{"010k", 2}, // octal after a leading 0
		{"50%", 16384},
		{"100%", 32768},
		{"1%", 328}, // ceil(32768 * 4096 / 100 / 4096)
		{"0%", 0},
		{"16777215g", 4398046248960UL},
	};
	for (const auto &c : cases) {
		unsigned long pages = 12345;
		EXPECT_TRUE(shmem_parse_size(c.value, RAM_PAGES, &pages)) << c.value;
		EXPECT_EQ(pages, c.pages) << c.value;
	}
}

TEST(TmpfsSize, MalformedAndOverflowingValuesAreRefused)
{
	for (const char *value : {"", "k", "1q", "1kk", "10%%", "%", "1k%x", "-1", "0x", "09",
				  // Beyond 64 bits: the number, the suffix shift, the
				  // percentage product. None may wrap to a small limit.
				  "18446744073709551616", "17179869184g", "18446744073709551615k",
				  "562949953421312%", "400000000000000%", "16777216g%"}) {
		unsigned long pages = 12345;
		EXPECT_FALSE(shmem_parse_size(value, RAM_PAGES, &pages)) << value;
		EXPECT_EQ(pages, 12345u) << value;
	}
	// The largest percentage whose product fits is still accepted.
	unsigned long pages = 0;
	EXPECT_TRUE(shmem_parse_size("137438953471%", RAM_PAGES, &pages));
	EXPECT_FALSE(shmem_parse_size("137438953472%", RAM_PAGES, &pages));
}

TEST(TmpfsOptions, ValuesAndMessages)
{
	const struct {
		const char *text;
		int result;
		const char *log;
	} cases[] = {
		{"", 0, ""},
		{",,", 0, ""},
		{"size=16k,nr_inodes=4", 0, ""},
		{"nr_blocks=2k", 0, ""},
		{"size", 1, "tmpfs: No value for mount option 'size'\n"},
		{"size=1,ro", 1, "tmpfs: No value for mount option 'ro'\n"},
		{"bogus=1", 1, "tmpfs: Bad mount option bogus\n"},
		{"size=1q", 1, "tmpfs: Bad value '1q' for mount option 'size'\n"},
		{"size=99999999999999999999", 1,
		 "tmpfs: Bad value '99999999999999999999' for mount option 'size'\n"},
		{"size=400000000000000%", 1, "tmpfs: Bad value '400000000000000%' for mount option 'size'\n"},
		{"nr_inodes=10%", 1, "tmpfs: Bad value '10%' for mount option 'nr_inodes'\n"},
		{"mode=8", 1, "tmpfs: Bad value '8' for mount option 'mode'\n"},
		{"uid=1x", 1, "tmpfs: Bad value '1x' for mount option 'uid'\n"},
		{"gid=4294967296", 1, "tmpfs: Bad value '4294967296' for mount option 'gid'\n"},
		{"mpol=default", 0, ""},
		{"mpol=prefer:x", 1, "tmpfs: Bad value 'prefer:x' for mount option 'mpol'\n"},
	};
	for (const auto &c : cases) {
		const Parsed p = parse(c.text);
		EXPECT_EQ(p.result, c.result) << c.text;
		EXPECT_EQ(p.log, c.log) << c.text;
	}
	Parsed p = parse("size=16k,nr_inodes=1k,mode=1750,uid=0x10,gid=010");
	EXPECT_EQ(p.values.max_blocks, 4u);
	EXPECT_EQ(p.values.max_inodes, 1024u);
	EXPECT_EQ(p.values.mode, 01750);
	EXPECT_TRUE(p.values.uid_set && p.values.gid_set);
	EXPECT_EQ(p.values.uid, 16u);
	EXPECT_EQ(p.values.gid, 8u);
	// mode keeps only the permission bits.
	EXPECT_EQ(parse("mode=177777").values.mode, 07777);
}

TEST(TmpfsOptions, CommaBeforeDigitStaysInTheOption)
{
	// "mpol=prefer:0,2" is one option: its comma is followed by a digit.
	Parsed p = parse("mode=700,mpol=prefer:0,2,uid=5");
	EXPECT_EQ(p.result, 1);
	EXPECT_EQ(p.log, "tmpfs: Bad value 'prefer:0,2' for mount option 'mpol'\n");
	// The same rule glues a size to what follows.
	p = parse("size=1,2");
	EXPECT_EQ(p.log, "tmpfs: Bad value '1,2' for mount option 'size'\n");
	// A mode option, a comma and a uid option set both.
	p = parse("mode=700,uid=5");
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.values.mode, 0700);
	EXPECT_EQ(p.values.uid, 5u);
}

TEST(TmpfsOptions, LastPolicyWinsAndNoneIsLost)
{
	const struct {
		const char *text;
		int result;
		bool policy;
	} cases[] = {
		{"mpol=interleave", 0, true},
		{"mpol=bind:0,1,mode=700", 0, true},   // the node list keeps its comma
		{"mpol=interleave,mpol=default", 0, false}, // the later one replaces it
		{"mpol=default,mpol=bind:1", 0, true},
		{"mpol=bind:1,mpol=interleave", 0, true},
		{"mpol=interleave,size=1x", 1, false}, // a later bad option drops it
		{"mpol=interleave,bogus=1", 1, false},
		{"mpol=interleave,nr_inodes", 1, false},
		{"mpol=interleave,mpol=local:1", 1, false},
	};
	for (const auto &c : cases) {
		policies_live = 0;
		const Parsed p = parse(c.text);
		EXPECT_EQ(p.result, c.result) << c.text;
		EXPECT_EQ(p.values.mpol != nullptr, c.policy) << c.text;
		// Exactly the policy handed back is still held.
		EXPECT_EQ(policies_live, c.policy ? 1 : 0) << c.text;
	}
	// Without a parser every policy text is refused.
	std::string copy = "mpol=default";
	shmem_option_values values{};
	log_text.clear();
	EXPECT_EQ(shmem_parse_option_text(copy.data(), &values, RAM_PAGES, false, nullptr, nullptr), 1);
	EXPECT_EQ(values.mpol, nullptr);
}

TEST(TmpfsOptions, RemountIgnoresModeAndOwners)
{
	bool (*never)(unsigned int, bool) = [](unsigned int, bool) { return false; };
	Parsed p = parse("size=8k,mode=700,uid=5,gid=6", true, never);
	EXPECT_EQ(p.result, 0);
	EXPECT_EQ(p.values.max_blocks, 2u);
	EXPECT_EQ(p.values.mode, 01777);
	EXPECT_FALSE(p.values.uid_set || p.values.gid_set);
	// On a mount, an id that does not map is a bad value.
	p = parse("uid=5", false, never);
	EXPECT_EQ(p.result, 1);
	EXPECT_EQ(p.log, "tmpfs: Bad value '5' for mount option 'uid'\n");
	// Values untouched by the options stay.
	p = parse("nr_inodes=9");
	EXPECT_EQ(p.values.max_blocks, 111u);
}

TEST(TmpfsRemount, LimitsAgainstUsage)
{
	const struct {
		unsigned long old_blocks, old_inodes, used_blocks, inodes_in_use, new_blocks, new_inodes;
		bool allowed;
	} cases[] = {
		{100, 100, 10, 5, 50, 50, true},    // shrink above the usage
		{100, 100, 10, 5, 10, 5, true},	    // down to exactly the usage
		{100, 100, 10, 5, 9, 50, false},    // blocks below the usage
		{100, 100, 10, 5, 50, 4, false},    // inodes below the usage
		{0, 0, 0, 0, 50, 0, false},	    // none to some: usage never counted
		{0, 0, 0, 0, 0, 50, false},	    // the same for inodes
		{0, 0, 0, 0, 0, 0, true},	    // none stays none
		{100, 100, 10, 5, 0, 100, false},   // some to none while pages are in use
		{100, 100, 0, 5, 0, 100, true},	    // some to none with no page in use
		{100, 100, 0, 5, 100, 0, false},    // inodes to none while inodes are in use
	};
	for (const auto &c : cases)
		EXPECT_EQ(shmem_remount_allowed(c.old_blocks, c.old_inodes, c.used_blocks, c.inodes_in_use,
						c.new_blocks, c.new_inodes),
			  c.allowed)
			<< c.old_blocks << " " << c.new_blocks << " " << c.old_inodes << " " << c.new_inodes;
}

} // namespace
