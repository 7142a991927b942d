// pelmar's rules: the control word for every set of output groups, the
// group a channel configures, the read command's check for every
// combination of trigger sources and its argument corrections, and the
// interrupt sample.
#include <gtest/gtest.h>

#include <varno/pelmar.h>

namespace {

TEST(PelmarControlWord, EachGroupWithAnOutputLosesItsInputBit)
{
	constexpr unsigned int groups[4] = {PELMAR_GROUP_A, PELMAR_GROUP_B, PELMAR_GROUP_C_LOW, PELMAR_GROUP_C_HIGH};
	constexpr u8 input_bits[4] = {0x10, 0x02, 0x01, 0x08};
	for (unsigned int set = 0; set < 16; set++) {
		unsigned int io_bits = 0;
		u8 want = 0x80;
		for (int g = 0; g < 4; g++) {
			if (set & (1U << g))
				io_bits |= groups[g];
			else
				want |= input_bits[g];
		}
		EXPECT_EQ(pelmar_control_word(io_bits), want) << "io_bits " << std::hex << io_bits;
	}
}

TEST(PelmarControlWord, OneChannelMakesItsGroupOutput)
{
	static const struct {
		unsigned int io_bits;
		u8 word;
	} cases[] = {
		{0, 0x9b},
		{1U << 5, 0x8b}, // the documented case: channel 5 from all inputs
		{1U << 8, 0x99},
		{1U << 15, 0x99},
		{1U << 16, 0x9a},
		{1U << 19, 0x9a},
		{1U << 20, 0x93},
		{1U << 23, 0x93},
		{0xffffff, 0x80},
		// Bits above the 24 channels belong to no group.
		{0xff000000, 0x9b},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pelmar_control_word(c.io_bits), c.word) << "io_bits " << std::hex << c.io_bits;
}

TEST(PelmarGroupMask, ChannelsMapToTheirGroup)
{
	for (unsigned int chan = 0; chan < 24; chan++) {
		unsigned int want = chan < 8 ? 0x0000ffU : chan < 16 ? 0x00ff00U : chan < 20 ? 0x0f0000U : 0xf00000U;
		EXPECT_EQ(pelmar_group_mask(chan), want) << "channel " << chan;
		EXPECT_NE(pelmar_group_mask(chan) & (1U << chan), 0U);
	}
}

acqdev_cmd good_command()
{
	acqdev_cmd cmd{};
	cmd.start_src = ACQDEV_TRIG_NOW;
	cmd.scan_begin_src = ACQDEV_TRIG_EXT;
	cmd.convert_src = ACQDEV_TRIG_FOLLOW;
	cmd.scan_end_src = ACQDEV_TRIG_COUNT;
	cmd.stop_src = ACQDEV_TRIG_NONE;
	cmd.scan_end_arg = 1;
	cmd.chanlist_len = 1;
	return cmd;
}

TEST(PelmarCmdtest, EveryTriggerCombinationOtherThanTheAllowedOneGivesOne)
{
	constexpr unsigned int allowed[5] = {ACQDEV_TRIG_NOW, ACQDEV_TRIG_EXT, ACQDEV_TRIG_FOLLOW, ACQDEV_TRIG_COUNT,
					     ACQDEV_TRIG_NONE};
	// Per source: none, the allowed one, every other single source with
	// and without it, and all sources.
	for (int k = 0; k < 5; k++) {
		for (unsigned int src = 0; src < 0x200; src++) {
			acqdev_cmd cmd = good_command();
			unsigned int *sources[5] = {&cmd.start_src, &cmd.scan_begin_src, &cmd.convert_src,
						    &cmd.scan_end_src, &cmd.stop_src};
			*sources[k] = src;
			int want = src == allowed[k] ? 0 : 1;
			EXPECT_EQ(pelmar_cmdtest_rules(cmd), want) << "source " << k << " = " << std::hex << src;
			EXPECT_EQ(*sources[k], src & allowed[k]);
		}
	}
	// All five at once, each from none / allowed / allowed plus another /
	// another alone.
	for (int combo = 0; combo < 4 * 4 * 4 * 4 * 4; combo++) {
		acqdev_cmd cmd = good_command();
		unsigned int *sources[5] = {&cmd.start_src, &cmd.scan_begin_src, &cmd.convert_src, &cmd.scan_end_src,
					    &cmd.stop_src};
		int want = 0;
		for (int k = 0, c = combo; k < 5; k++, c /= 4) {
			const unsigned int choices[4] = {0, allowed[k], allowed[k] | ACQDEV_TRIG_TIMER, ACQDEV_TRIG_TIMER};
			*sources[k] = choices[c % 4];
			want |= c % 4 != 1;
		}
		EXPECT_EQ(pelmar_cmdtest_rules(cmd), want) << "combination " << combo;
	}
}

TEST(PelmarCmdtest, WrongArgumentsAreCorrectedAndGiveThree)
{
	static const struct {
		unsigned int start, scan_begin, convert, scan_end, stop;
		int result;
	} cases[] = {
		{0, 0, 0, 1, 0, 0},
		{1, 0, 0, 1, 0, 3},
		{0, 1, 0, 1, 0, 3},
		{0, 0, 1, 1, 0, 3},
		{0, 0, 0, 0, 0, 3},
		{0, 0, 0, 2, 0, 3},
		{0, 0, 0, 1, 1, 3},
		{~0U, ~0U, ~0U, ~0U, ~0U, 3},
	};
	for (const auto &c : cases) {
		acqdev_cmd cmd = good_command();
		cmd.start_arg = c.start;
		cmd.scan_begin_arg = c.scan_begin;
		cmd.convert_arg = c.convert;
		cmd.scan_end_arg = c.scan_end;
		cmd.stop_arg = c.stop;
		EXPECT_EQ(pelmar_cmdtest_rules(cmd), c.result);
		EXPECT_EQ(cmd.start_arg, 0U);
		EXPECT_EQ(cmd.scan_begin_arg, 0U);
		EXPECT_EQ(cmd.convert_arg, 0U);
		EXPECT_EQ(cmd.scan_end_arg, cmd.chanlist_len);
		EXPECT_EQ(cmd.stop_arg, 0U);
		// Corrected, the command passes.
		EXPECT_EQ(pelmar_cmdtest_rules(cmd), 0);
	}
}

TEST(PelmarCmdtest, BadSourcesLeaveTheArgumentsAlone)
{
	acqdev_cmd cmd = good_command();
	cmd.stop_src = ACQDEV_TRIG_COUNT;
	cmd.start_arg = 7;
	EXPECT_EQ(pelmar_cmdtest_rules(cmd), 1);
	EXPECT_EQ(cmd.stop_src, 0U);
	EXPECT_EQ(cmd.start_arg, 7U);
}

TEST(PelmarSample, PortBAbovePortA)
{
	EXPECT_EQ(pelmar_sample(0x34, 0x12), 0x1234);
	EXPECT_EQ(pelmar_sample(0xff, 0x00), 0x00ff);
	EXPECT_EQ(pelmar_sample(0x00, 0xff), 0xff00);
}

} // namespace
