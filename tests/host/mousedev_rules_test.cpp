// The mouse device's protocol: motion split into packets of at most 127,
// button changes that start a new ring entry (and merge once the ring is
// full), the three packet layouts, the replies to PS/2 commands and the
// switch sequences, reads of part of a reply, the touchpad's relative
// motion and the tablet's scaling.
#include <gtest/gtest.h>

#include <vector>

#include <varno/mousedev_rules.h>

namespace {

using namespace mousedev_rules;

constexpr int XRES = 1024, YRES = 768;

mousedev_client_state fresh_client()
{
	mousedev_client_state c = {};
	c.pos_x = XRES / 2;
	c.pos_y = YRES / 2;
	return c;
}

std::vector<int> read_all(mousedev_client_state &c, unsigned int count = 64)
{
	std::vector<int> out;
	u8 buf[64];
	while (true) {
		const unsigned int n = read_reply(c, buf, count);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++)
			out.push_back(buf[i]);
	}
	return out;
}

std::vector<int> reply_to(mousedev_client_state &c, std::initializer_list<u8> bytes)
{
	for (u8 b : bytes)
		write_byte(c, b);
	return read_all(c);
}

TEST(mousedev_rules, large_motion_is_sent_in_several_packets)
{
	mousedev_client_state c = fresh_client();
	mousedev_hw_data p = {};
	p.dx = 300;
	EXPECT_TRUE(add_packet(c, p, 0, XRES, YRES));
	EXPECT_EQ(read_all(c), (std::vector<int>{0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}));
	EXPECT_FALSE(c.ready);
	EXPECT_EQ(c.pos_x, XRES / 2 + 300);
}

TEST(mousedev_rules, negative_motion_sets_the_sign_bits)
{
	mousedev_client_state c = fresh_client();
	mousedev_hw_data p = {};
	p.dx = -5;
	p.dy = -200;
	add_packet(c, p, 0, XRES, YRES);
	EXPECT_EQ(read_all(c), (std::vector<int>{0x38, 0xfb, 0x81, 0x28, 0, 0xb7}));
}

TEST(mousedev_rules, button_change_after_pending_motion_starts_a_new_entry)
{
	mousedev_client_state c = fresh_client();
	mousedev_hw_data move = {};
	move.dx = 10;
	add_packet(c, move, 0, XRES, YRES);
	const mousedev_hw_data still = {};
	add_packet(c, still, 1, XRES, YRES);
	EXPECT_EQ(read_all(c), (std::vector<int>{0x08, 10, 0, 0x09, 0, 0}));

	// With the ring full, further changes merge into the last entry.
	mousedev_client_state full = fresh_client();
	for (unsigned int i = 0; i < 20; i++)
		add_packet(full, move, i & 1, XRES, YRES);
	EXPECT_EQ((full.head + 1) % MOUSEDEV_PACKET_RING, full.tail);
	const std::vector<int> bytes = read_all(full);
	EXPECT_EQ(bytes.size(), 16U * 3);
	// The last entry holds the five merged motions.
	EXPECT_EQ(bytes[15 * 3 + 1], 50);
}

TEST(mousedev_rules, packet_layouts)
{
	struct Case {
		const char *name;
		std::initializer_list<u8> switch_bytes;
		unsigned long buttons;
		int dz;
		std::vector<int> packet; // after the switch's replies
	};
	const Case cases[] = {
		{"PS/2: side shows as middle, wheel dropped", {}, 1UL << 3, 3, {0x0c, 0, 0}},
		{"PS/2: extra shows as right", {}, 1UL << 4, 0, {0x0a, 0, 0}},
		{"wheel: byte 3 is the wheel", {0xf3, 200, 0xf3, 100, 0xf3, 80}, 1UL << 0, -2, {0x09, 0, 0, 0xfe}},
		{"wheel: side as middle", {0xf3, 200, 0xf3, 100, 0xf3, 80}, 1UL << 3, 0, {0x0c, 0, 0, 0}},
		{"five buttons: side and extra in byte 3", {0xf3, 200, 0xf3, 200, 0xf3, 80}, 0x18, 0, {0x08, 0, 0, 0x30}},
		{"five buttons: wheel limited to 7", {0xf3, 200, 0xf3, 200, 0xf3, 80}, 0, 9, {0x08, 0, 0, 0x07, 0x08, 0, 0, 0x02}},
		{"five buttons: negative wheel in the low bits", {0xf3, 200, 0xf3, 200, 0xf3, 80}, 0, -1, {0x08, 0, 0, 0x0f}},
	};
	for (const Case &k : cases) {
		mousedev_client_state c = fresh_client();
		for (u8 b : k.switch_bytes)
			write_byte(c, b);
		read_all(c);
		mousedev_hw_data p = {};
		p.dz = k.dz;
		add_packet(c, p, k.buttons, XRES, YRES);
		EXPECT_EQ(read_all(c), k.packet) << k.name;
	}
}

TEST(mousedev_rules, command_replies)
{
	mousedev_client_state c = fresh_client();
	EXPECT_EQ(reply_to(c, {0xf2}), (std::vector<int>{0xfa, 0}));
	EXPECT_EQ(reply_to(c, {0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2}), (std::vector<int>{0xfa, 3}));
	EXPECT_EQ(reply_to(c, {0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2}), (std::vector<int>{0xfa, 4}));
	EXPECT_EQ(reply_to(c, {0xff}), (std::vector<int>{0xfa, 0xaa, 0x00}));
	EXPECT_EQ(reply_to(c, {0xf2}), (std::vector<int>{0xfa, 0}));
	EXPECT_EQ(reply_to(c, {0xe9}), (std::vector<int>{0xfa, 0x60, 3, 200}));
	EXPECT_EQ(reply_to(c, {0xe8}), (std::vector<int>{0xfa}));
	// A broken sequence does not switch.
	EXPECT_EQ(reply_to(c, {0xf3, 200, 0xf3, 99, 0xf3, 80, 0xf2}), (std::vector<int>{0xfa, 0}));
	// Read data: the acknowledge and a packet.
	mousedev_hw_data p = {};
	p.dx = 4;
	add_packet(c, p, 0, XRES, YRES);
	EXPECT_EQ(reply_to(c, {0xeb}), (std::vector<int>{0xfa, 0x08, 4, 0}));
}

TEST(mousedev_rules, a_short_read_leaves_the_rest_of_the_packet)
{
	mousedev_client_state c = fresh_client();
	mousedev_hw_data p = {};
	p.dx = 1;
	p.dy = 2;
	add_packet(c, p, 0, XRES, YRES);
	u8 buf[4];
	EXPECT_EQ(read_reply(c, buf, 1), 1U);
	EXPECT_EQ(buf[0], 0x08);
	EXPECT_EQ(read_reply(c, buf, 4), 2U);
	EXPECT_EQ(buf[0], 1);
	EXPECT_EQ(buf[1], 2);
	EXPECT_EQ(read_reply(c, buf, 4), 0U);
}

TEST(mousedev_rules, pointer_position_stays_on_the_screen)
{
	mousedev_client_state c = fresh_client();
	mousedev_hw_data p = {};
	p.dx = -5000;
	p.dy = 5000;
	add_packet(c, p, 0, XRES, YRES);
	EXPECT_EQ(c.pos_x, 0);
	EXPECT_EQ(c.pos_y, YRES);
	// An absolute position moves by its difference from the last one.
	mousedev_client_state t = fresh_client();
	mousedev_hw_data a = {};
	a.abs_event = 1;
	a.x = XRES / 2 + 10;
	a.y = YRES / 2 - 3;
	add_packet(t, a, 0, XRES, YRES);
	EXPECT_EQ(t.packets[t.head].dx, 10);
	EXPECT_EQ(t.packets[t.head].dy, -3);
}

TEST(mousedev_rules, touchpad_motion_carries_fractions)
{
	int frac = 0;
	// A range of 1024: each unit is 32 / 128 of a screen unit.
	EXPECT_EQ(touchpad_delta(10, 0, 1024, frac), 2);
	EXPECT_EQ(frac, 64);
	EXPECT_EQ(touchpad_delta(2, 0, 1024, frac), 1);
	EXPECT_EQ(frac, 0);
	// An empty range counts as 512; truncation toward zero.
	frac = 0;
	EXPECT_EQ(touchpad_delta(-3, 0, 0, frac), -1);
	EXPECT_EQ(frac, -64);
}

TEST(mousedev_rules, tablet_scaling)
{
	EXPECT_EQ(tablet_x(1000, 0, 1000, XRES), XRES);
	EXPECT_EQ(tablet_y(1000, 0, 1000, YRES), 0);
	EXPECT_EQ(tablet_x(0, 0, 1000, XRES), 0);
	EXPECT_EQ(tablet_y(0, 0, 1000, YRES), YRES);
	EXPECT_EQ(tablet_x(5000, 0, 1000, XRES), XRES); // clamped
	EXPECT_EQ(tablet_x(-10, 0, 1000, XRES), 0);
	EXPECT_EQ(tablet_x(7, 7, 7, XRES), 0); // an empty range
}

TEST(mousedev_rules, buttons_of_keys)
{
	struct Case {
		unsigned int code;
		int button;
	};
	const Case cases[] = {{272, 0}, {330, 0}, {256, 0}, {273, 1}, {331, 1}, {257, 1}, {274, 2}, {277, 2},
			      {332, 2}, {258, 2}, {275, 3}, {278, 3}, {259, 3}, {276, 4}, {260, 4}, {30, -1}, {288, -1}};
	for (const Case &c : cases)
		EXPECT_EQ(button_of_key(c.code), c.button) << c.code;
}

} // namespace
