// Hibernation's pure decisions: the disk file both ways, the hibernate=
// option, the image flags, the throughput report, the snapshot device's
// request filter and the swap-area device word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../kernel/power/hibernate_rules.h"

namespace {

using namespace hibernate_rules;

std::string disk_text(int mode, bool platform, bool available)
{
	char buf[128];
	size_t n = disk_show_text(buf, sizeof(buf), mode, platform, available);
	EXPECT_EQ(n, strlen(buf));
	return buf;
}

TEST(hibernate_rules, disk_file_shows_modes_with_the_current_bracketed)
{
	EXPECT_EQ(disk_text(HIBERNATION_SHUTDOWN, false, true), "[shutdown] reboot suspend \n");
	EXPECT_EQ(disk_text(HIBERNATION_PLATFORM, true, true), "[platform] shutdown reboot suspend \n");
	EXPECT_EQ(disk_text(HIBERNATION_SUSPEND, true, true), "platform shutdown reboot [suspend] \n");
	EXPECT_EQ(disk_text(HIBERNATION_SHUTDOWN, true, false), "[disabled]\n");
}

TEST(hibernate_rules, disk_file_text_is_cut_to_its_room)
{
	char buf[6];
	EXPECT_EQ(disk_show_text(buf, sizeof(buf), HIBERNATION_SHUTDOWN, false, true), 5u);
	EXPECT_STREQ(buf, "[shut");
}

TEST(hibernate_rules, disk_file_write_matches_whole_names)
{
	struct {
		const char *text;
		bool platform;
		int mode;
	} cases[] = {
		{"shutdown", false, HIBERNATION_SHUTDOWN},  {"shutdown\n", false, HIBERNATION_SHUTDOWN},
		{"reboot", false, HIBERNATION_REBOOT},      {"suspend\n", true, HIBERNATION_SUSPEND},
		{"platform", true, HIBERNATION_PLATFORM},   {"platform", false, HIBERNATION_INVALID},
		{"shut", false, HIBERNATION_INVALID},       {"shutdownx", false, HIBERNATION_INVALID},
		{"", false, HIBERNATION_INVALID},           {"reboot\nx", false, HIBERNATION_REBOOT},
	};
	for (const auto &c : cases)
		EXPECT_EQ(disk_mode_from_text(c.text, strlen(c.text), c.platform), c.mode) << c.text;
	// Only the bytes written count.
	EXPECT_EQ(disk_mode_from_text("rebootxyz", 6, false), HIBERNATION_REBOOT);
}

TEST(hibernate_rules, hibernate_option_compares_prefixes)
{
	struct {
		const char *value;
		bool noresume, nohibernate, nocompress;
	} cases[] = {
		{"noresume", true, false, false},   {"noresumeX", true, false, false},
		{"nocompress", false, false, true}, {"no", true, true, false},
		{"nothing", true, true, false},     {"yes", false, false, false},
		{"n", false, false, false},         {"", false, false, false},
	};
	for (const auto &c : cases) {
		hibernate_option_effect e = hibernate_option(c.value);
		EXPECT_EQ(e.noresume, c.noresume) << c.value;
		EXPECT_EQ(e.nohibernate, c.nohibernate) << c.value;
		EXPECT_EQ(e.nocompress, c.nocompress) << c.value;
	}
}

TEST(hibernate_rules, image_flags_by_mode_and_compression)
{
	EXPECT_EQ(image_flags(false, false), 4u);
	EXPECT_EQ(image_flags(true, false), 5u);
	EXPECT_EQ(image_flags(false, true), 2u);
	EXPECT_EQ(image_flags(true, true), 3u);
}

TEST(hibernate_rules, show_speed_numbers)
{
	// 2560 pages (10 MiB) in 2.5 seconds: 4096 kB/s.
	show_speed_numbers n = show_speed(0, 2500000000LL, 2560);
	EXPECT_EQ(n.kbytes, 10240u);
	EXPECT_EQ(n.seconds, 2u);
	EXPECT_EQ(n.hundredths, 50u);
	EXPECT_EQ(n.mb_whole, 4u);
	EXPECT_EQ(n.mb_hundredths, 9u);
	// Under a hundredth counts as one.
	n = show_speed(100, 100, 1);
	EXPECT_EQ(n.seconds, 0u);
	EXPECT_EQ(n.hundredths, 1u);
	EXPECT_EQ(n.kbytes, 4u);
	EXPECT_EQ(n.mb_whole, 0u);
	EXPECT_EQ(n.mb_hundredths, 40u);
}

TEST(hibernate_rules, ioctl_filter_and_swap_area_device)
{
	EXPECT_TRUE(snapshot_ioctl_known_type(SNAPSHOT_FREEZE));
	EXPECT_TRUE(snapshot_ioctl_known_type(SNAPSHOT_ALLOC_SWAP_PAGE));
	EXPECT_TRUE(snapshot_ioctl_known_type(0x3314));
	EXPECT_FALSE(snapshot_ioctl_known_type(0x3315));
	EXPECT_FALSE(snapshot_ioctl_known_type(0x5401));
	// Major 8, minor 0x12345: minor's low byte, major, minor's high bits.
	EXPECT_EQ(decode_user_dev(0x12300845u), (8u << 20) | 0x12345u);
	EXPECT_EQ(decode_user_dev(0x0u), 0u);
	EXPECT_EQ(decode_user_dev(0xfd01u), (0xfdu << 20) | 1u);
	EXPECT_TRUE(swap_index_valid(0));
	EXPECT_TRUE(swap_index_valid(28));
	EXPECT_FALSE(swap_index_valid(29));
	EXPECT_FALSE(swap_index_valid(-1));
}

} // namespace
