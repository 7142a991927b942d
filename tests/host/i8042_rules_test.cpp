// The keyboard controller's rules: the command encoding, where a byte goes
// with which flags (with and without a multiplexer, including its error
// bytes), the acknowledgements the panic blink swallows and how answers of
// the auxiliary and multiplexer tests are judged.
#include <gtest/gtest.h>

#include <varno/i8042_rules.h>

namespace {

using namespace i8042_rules;

TEST(i8042_rules, command_encodes_its_byte_parameters_and_results)
{
	struct Case {
		int command;
		u8 byte;
		unsigned int params, results;
	};
	const Case cases[] = {
		{I8042_CMD_CTL_RCTR, 0x20, 0, 1},  {I8042_CMD_CTL_WCTR, 0x60, 1, 0},
		{I8042_CMD_CTL_TEST, 0xaa, 0, 1},  {I8042_CMD_AUX_TEST, 0xa9, 0, 1},
		{I8042_CMD_AUX_LOOP, 0xd3, 1, 1},  {I8042_CMD_AUX_LOOP_NORESULT, 0xd3, 1, 0},
		{I8042_CMD_MUX_SEND + 3, 0x93, 1, 0}, {I8042_CMD_MUX_PFX + 2, 0x92, 0, 0},
		{I8042_CMD_AUX_SEND, 0xd4, 1, 0},  {I8042_CMD_NULL, 0xff, 0, 0},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(serio_rules::command_byte(c.command), c.byte);
		EXPECT_EQ(serio_rules::command_params(c.command), c.params);
		EXPECT_EQ(serio_rules::command_results(c.command), c.results);
	}
}

TEST(i8042_rules, plain_bytes_go_to_the_keyboard_or_aux_port_with_error_flags)
{
	struct Case {
		u8 str;
		bool notimeout;
		int port;
		unsigned int flags;
	};
	const Case cases[] = {
		{0x01, false, I8042_KBD_PORT_NO, 0},
		{0x21, false, I8042_AUX_PORT_NO, 0},
		{0x81, false, I8042_KBD_PORT_NO, SERIO_PARITY},
		{0x41, false, I8042_KBD_PORT_NO, SERIO_TIMEOUT},
		{0x41, true, I8042_KBD_PORT_NO, 0}, // time-outs ignored
		{0xe1, false, I8042_AUX_PORT_NO, SERIO_PARITY | SERIO_TIMEOUT},
	};
	for (const Case &c : cases) {
		Route r = route_byte(c.str, 0x1c, false, c.notimeout, 0, false);
		EXPECT_EQ(r.port, c.port) << int(c.str);
		EXPECT_EQ(r.flags, c.flags) << int(c.str);
		EXPECT_EQ(r.data, 0x1c);
		EXPECT_FALSE(r.from_mux);
	}
}

TEST(i8042_rules, multiplexed_bytes_take_their_port_from_the_status)
{
	// Bits 6-7 name the port; they are no error flags then.
	for (int n = 0; n < 4; n++) {
		Route r = route_byte(static_cast<u8>(0x21 | (n << 6)), 0x08, true, false, 0, false);
		EXPECT_EQ(r.port, I8042_MUX_PORT_NO + n);
		EXPECT_EQ(r.flags, 0u);
		EXPECT_TRUE(r.from_mux);
	}
	// A keyboard byte is routed as without a multiplexer.
	EXPECT_EQ(route_byte(0x01, 0x1c, true, false, 0, false).port, I8042_KBD_PORT_NO);
}

TEST(i8042_rules, multiplexer_errors_become_0xfe_or_follow_the_last_port)
{
	const u8 err = 0x25; // aux data, multiplexer error, port 0
	struct Case {
		u8 data;
		bool recent;
		int port;
		unsigned int flags;
		u8 delivered;
	};
	const u8 last_str = 0x21 | (2 << 6); // the last byte came from port 2
	const Case cases[] = {
		{0xfc, true, I8042_MUX_PORT_NO, SERIO_TIMEOUT, 0xfe},
		{0xfd, true, I8042_MUX_PORT_NO, SERIO_TIMEOUT, 0xfe},
		{0xfe, true, I8042_MUX_PORT_NO, SERIO_TIMEOUT, 0xfe},
		{0xff, true, I8042_MUX_PORT_NO, SERIO_PARITY, 0xfe},
		{0x41, true, I8042_MUX_PORT_NO + 2, 0, 0x41}, // within 100 ms: the last byte's port
		{0x41, false, I8042_MUX_PORT_NO, SERIO_TIMEOUT, 0xfe},
	};
	for (const Case &c : cases) {
		Route r = route_byte(err, c.data, true, false, last_str, c.recent);
		EXPECT_EQ(r.port, c.port) << int(c.data);
		EXPECT_EQ(r.flags, c.flags) << int(c.data);
		EXPECT_EQ(r.data, c.delivered) << int(c.data);
	}
	EXPECT_EQ(route_byte(err, 0x41, true, false, last_str, true).status, last_str);
}

TEST(i8042_rules, only_keyboard_acknowledgements_are_swallowed)
{
	EXPECT_TRUE(is_kbd_ack(0x01, 0xfa));
	EXPECT_TRUE(is_kbd_ack(0x01, 0xfe));
	EXPECT_FALSE(is_kbd_ack(0x21, 0xfa)); // from the mouse
	EXPECT_FALSE(is_kbd_ack(0x01, 0x1c));
}

TEST(i8042_rules, aux_and_mux_answers_are_judged)
{
	for (u8 ok : {0x00, 0xfa, 0xff})
		EXPECT_TRUE(aux_test_passed(ok));
	for (u8 bad : {0x01, 0x02, 0xfe})
		EXPECT_FALSE(aux_test_passed(bad));
	EXPECT_FALSE(mux_version_valid(0xa4, 0xa4)); // echoed: no multiplexer
	EXPECT_FALSE(mux_version_valid(0xa4, 0xac));
	EXPECT_TRUE(mux_version_valid(0xa4, 0x11));
}

} // namespace

namespace {

using i8042_rules::PnpChecked;
using i8042_rules::PnpFound;

constexpr PnpFound pc_defaults = {0x60, 0x64, 1, 12};

TEST(i8042_rules, pnp_ports_beside_the_defaults_or_zero_are_replaced)
{
	EXPECT_TRUE(i8042_rules::pnp_port_invalid(0, 0x60));
	EXPECT_TRUE(i8042_rules::pnp_port_invalid(0x62, 0x60));
	EXPECT_FALSE(i8042_rules::pnp_port_invalid(0x60, 0x60));
	EXPECT_FALSE(i8042_rules::pnp_port_invalid(0x70, 0x60)); // another block: the firmware's word
	const PnpChecked c = i8042_rules::pnp_check({0x62, 0x64, 1, 12}, pc_defaults, false, false);
	EXPECT_TRUE(c.bad_data);
	EXPECT_EQ(c.data_reg, 0x60u);
	EXPECT_FALSE(c.trusted);
}

TEST(i8042_rules, missing_aux_irq_disables_the_port_only_when_all_else_was_sound)
{
	struct Case {
		PnpFound found;
		bool noaux;
		bool aux_disabled, no_aux_irq, trusted;
		int aux_irq;
	} cases[] = {
		{{0x60, 0x64, 1, 0}, false, true, false, true, 0},
		{{0x60, 0x64, 0, 0}, false, false, true, false, 12}, // no keyboard irq either
		{{0x62, 0x64, 1, 0}, false, false, true, false, 12}, // a port was replaced
		{{0x60, 0x64, 1, 0}, true, false, false, true, 0},   // noaux: nothing to decide
		{{0x60, 0x64, 1, 12}, false, false, false, true, 12},
	};
	for (const Case &c : cases) {
		const PnpChecked r = i8042_rules::pnp_check(c.found, pc_defaults, false, c.noaux);
		EXPECT_EQ(r.aux_disabled, c.aux_disabled);
		EXPECT_EQ(r.no_aux_irq, c.no_aux_irq);
		EXPECT_EQ(r.trusted, c.trusted);
		EXPECT_EQ(r.aux_irq, c.aux_irq);
	}
	const PnpChecked k = i8042_rules::pnp_check({0x60, 0x64, 0, 12}, pc_defaults, false, false);
	EXPECT_TRUE(k.no_kbd_irq);
	EXPECT_EQ(k.kbd_irq, 1);
	EXPECT_TRUE(i8042_rules::pnp_check({0x60, 0x64, 0, 12}, pc_defaults, true, false).trusted);
}

} // namespace
