// The PS/2 library's rules: keyboard identifiers, the command encoding and
// which bytes count as acknowledgements of the byte sent.
#include <gtest/gtest.h>

#include <varno/libps2_rules.h>

namespace {

using namespace ps2_rules;

TEST(libps2_rules, keyboard_identifiers_are_recognised)
{
	for (u8 id : {0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47})
		EXPECT_TRUE(is_keyboard_id(id)) << int(id);
	for (u8 id : {0x00, 0x03, 0x04, 0xaa, 0xfa, 0x83})
		EXPECT_FALSE(is_keyboard_id(id)) << int(id);
}

TEST(libps2_rules, command_counts_its_parameters_and_response_bytes)
{
	EXPECT_EQ(serio_rules::command_params(PS2_CMD_GETID), 0u);
	EXPECT_EQ(serio_rules::command_results(PS2_CMD_GETID), 2u);
	EXPECT_EQ(serio_rules::command_results(PS2_CMD_RESET_BAT), 2u);
	EXPECT_EQ(serio_rules::command_params(0x20eb), 2u);
	EXPECT_EQ(serio_rules::command_params(0x11f0), 1u);
	EXPECT_EQ(serio_rules::command_results(0x11f0), 1u);
}

TEST(libps2_rules, acknowledgement_results)
{
	struct Case {
		u8 data;
		bool nak_pending, waiting_id;
		int expected;
	};
	const Case cases[] = {
		{0xfa, false, false, 0},
		{0xfe, false, false, 0xfe},
		{0xfc, true, false, 0xfc},  // an error after a resend ends the byte
		{0xfc, false, false, -1},   // alone it is no acknowledgement
		{0xfc, false, true, 0},     // ... unless an identifier is awaited
		{0x00, false, true, 0},     // devices that answer the identifier at once
		{0x03, false, true, 0},
		{0x04, false, true, 0},
		{0x00, false, false, -1},
		{0xaa, false, true, -1},
		{0x1c, false, false, -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ack_result(c.data, c.nak_pending, c.waiting_id), c.expected) << int(c.data);
}

} // namespace
