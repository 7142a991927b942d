// The arithmetic of multi-touch slots, force-feedback effects and the
// 32-bit event and effect layouts: tracking identifiers that wrap, the
// oldest contact, slots by key, the dual adjustment and slot assignment,
// effect checks and the rumble emulation, and the wire bytes of both
// layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <varno/input_rules.h>

namespace {

using namespace input_mt_rules;

std::vector<input_mt_slot> free_slots(int n)
{
	std::vector<input_mt_slot> slots(static_cast<size_t>(n));
	for (auto &s : slots) {
		std::memset(&s, 0, sizeof(s));
		set_value(s, input_code::abs_mt_tracking_id, -1);
	}
	return slots;
}

void touch(input_mt_slot &s, int id, int x, int y)
{
	set_value(s, input_code::abs_mt_tracking_id, id);
	set_value(s, input_code::abs_mt_position_x, x);
	set_value(s, input_code::abs_mt_position_y, y);
}

TEST(input_mt_rules, older_tracking_ids_are_decided_by_the_wrapped_difference)
{
	struct Case {
		int id, oldid;
		bool older;
	};
	const Case cases[] = {
		{3, 5, true},	    {5, 3, false},	{5, 5, false},
		{0xfffe, 1, true},  // given just before the counter wrapped
		{1, 0xfffe, false}, {0, 0x8000, true},	{0x7fff, 0, false},
		{0x7fff, 0x10000, false}, // the counter past 0xffff wraps the same way
	};
	for (const Case &c : cases)
		EXPECT_EQ(tracking_id_older(c.id, c.oldid), c.older) << c.id << " vs " << c.oldid;
}

TEST(input_mt_rules, contact_keeps_its_id_until_the_tool_changes)
{
	auto slots = free_slots(1);
	int trkid = 0xffff;
	// A free slot takes the counter, which wraps to 0 after 0xffff.
	EXPECT_EQ(tracking_id_for(slots[0], 0, trkid), 0xffff);
	EXPECT_EQ(trkid, 0x10000);
	set_value(slots[0], input_code::abs_mt_tracking_id, 0xffff);
	EXPECT_EQ(tracking_id_for(slots[0], 0, trkid), 0xffff);
	EXPECT_EQ(tracking_id_for(slots[0], 2, trkid), 0);
	EXPECT_EQ(trkid, 0x10001);
}

TEST(input_mt_rules, oldest_contact_is_the_first_given_id)
{
	auto slots = free_slots(4);
	int count = -1;
	EXPECT_EQ(oldest_slot(slots.data(), 4, 10, count), -1);
	EXPECT_EQ(count, 0);
	touch(slots[0], 8, 0, 0);
	touch(slots[2], 6, 0, 0);
	touch(slots[3], 9, 0, 0);
	EXPECT_EQ(oldest_slot(slots.data(), 4, 10, count), 2);
	EXPECT_EQ(count, 3);
}

TEST(input_mt_rules, slot_by_key_prefers_the_active_holder_then_a_free_slot)
{
	auto slots = free_slots(2);
	EXPECT_EQ(slot_by_key(slots.data(), 2, 7), 0);
	EXPECT_EQ(slots[0].key, 7u);
	touch(slots[0], 1, 0, 0);
	EXPECT_EQ(slot_by_key(slots.data(), 2, 7), 0);
	EXPECT_EQ(slot_by_key(slots.data(), 2, 9), 1);
	touch(slots[1], 2, 0, 0);
	EXPECT_EQ(slot_by_key(slots.data(), 2, 11), -1);
}

TEST(input_mt_rules, dual_adjustment_moves_by_the_midpoint_of_the_two_smallest)
{
	struct Case {
		std::vector<int> in;
		bool eq;
		std::vector<int> out;
		int result;
	};
	const Case cases[] = {
		{{4, 10, 6}, true, {-1, 5, 1}, 1},  // c = (4 + 6 + 1) / 2 = 5
		{{4, 10, 6}, false, {4, 10, 6}, 0}, // positive c needs eq
		{{3}, true, {-1}, 1},		    // one entry: s = f + 1, c = 4 > f
		{{-1, 0}, false, {-1, 0}, 0},	    // c = 0
		{{-6, -4}, false, {2, 4}, 1},	    // c = -9 / 2 = -4, doubled (s < 0)
		{{5, 5}, true, {0, 0}, 0},	    // c = 5 is not above f
	};
	for (const Case &c : cases) {
		std::vector<int> v = c.in;
		EXPECT_EQ(adjust_dual(v.data(), 1, v.data() + v.size(), c.eq), c.result);
		EXPECT_EQ(v, c.out);
	}
	int empty = 0;
	EXPECT_EQ(adjust_dual(&empty, 1, &empty, true), 0);
}

TEST(input_mt_rules, assignment_follows_the_nearest_active_contacts)
{
	auto slots = free_slots(3);
	touch(slots[0], 1, 100, 100);
	touch(slots[2], 2, 500, 500);
	int red[9] = {};
	int out[3] = {};
	// Given in the other order: each position goes to the contact near it.
	const input_mt_pos pos[] = {{490, 510}, {105, 95}};
	assign_slots(slots.data(), 3, red, out, pos, 2);
	EXPECT_EQ(out[0], 2);
	EXPECT_EQ(out[1], 0);

	// A third, new position takes the free slot.
	const input_mt_pos three[] = {{101, 99}, {300, 0}, {500, 499}};
	assign_slots(slots.data(), 3, red, out, three, 3);
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(out[1], 1);
	EXPECT_EQ(out[2], 2);
}

TEST(input_mt_rules, assignment_without_contacts_gives_free_slots_in_order)
{
	auto slots = free_slots(4);
	touch(slots[1], 5, 0, 0);
	set_value(slots[1], input_code::abs_mt_tracking_id, -1);
	int red[16] = {};
	int out[3] = {};
	const input_mt_pos pos[] = {{1, 1}, {2, 2}, {3, 3}};
	assign_slots(slots.data(), 4, red, out, pos, 3);
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(out[1], 1);
	EXPECT_EQ(out[2], 2);
}

// ------------------------------------------------------------ force feedback

using namespace input_ff_rules;

void set(unsigned long *map, unsigned int bit) { map[bit / 64] |= 1UL << (bit % 64); }

ff_effect effect_of(u16 type, u16 waveform = 0)
{
	ff_effect e;
	std::memset(&e, 0, sizeof(e));
	e.type = type;
	e.id = -1;
	e.u.periodic.waveform = waveform;
	return e;
}

TEST(input_ff_rules, effect_check_refuses_undeclared_types_and_waveforms)
{
	unsigned long ffbit[2] = {};
	set(ffbit, input_code::ff_periodic);
	set(ffbit, input_code::ff_sine);
	set(ffbit, input_code::ff_gain);
	struct Case {
		u16 type, waveform;
		EffectCheck expected;
	};
	const Case cases[] = {
		{input_code::ff_periodic, input_code::ff_sine, EffectCheck::ok},
		{input_code::ff_periodic, input_code::ff_custom, EffectCheck::bad_waveform}, // not declared
		{input_code::ff_periodic, input_code::ff_gain, EffectCheck::bad_waveform},   // not a waveform
		{input_code::ff_rumble, 0, EffectCheck::bad_type},			     // not declared
		{input_code::ff_gain, 0, EffectCheck::bad_type},			     // not an effect type
		{0x4f, 0, EffectCheck::bad_type},
	};
	for (const Case &c : cases)
		EXPECT_EQ(check_effect(effect_of(c.type, c.waveform), ffbit), c.expected) << c.type;
}

TEST(input_ff_rules, rumble_becomes_a_full_sine_only_for_periodic_drivers)
{
	unsigned long periodic[2] = {};
	set(periodic, input_code::ff_periodic);
	ff_effect e = effect_of(input_code::ff_rumble);
	e.u.rumble.strong_magnitude = 0x1234;
	ASSERT_EQ(compat_effect(e, periodic), 0);
	EXPECT_EQ(e.type, input_code::ff_periodic);
	EXPECT_EQ(e.u.periodic.waveform, input_code::ff_sine);
	EXPECT_EQ(e.u.periodic.period, 50);
	EXPECT_EQ(e.u.periodic.magnitude, 0x7fff);
	EXPECT_EQ(e.u.periodic.offset, 0);
	EXPECT_EQ(e.u.periodic.phase, 0);
	EXPECT_EQ(e.u.periodic.envelope.attack_length, 0);
	EXPECT_EQ(e.u.periodic.envelope.fade_level, 0);

	unsigned long none[2] = {};
	ff_effect r = effect_of(input_code::ff_rumble);
	EXPECT_EQ(compat_effect(r, none), -EINVAL);
	ff_effect other = effect_of(0x52);
	EXPECT_EQ(compat_effect(other, none), 0); // left for the driver
	EXPECT_EQ(other.type, 0x52);

	unsigned long rumble[2] = {};
	set(rumble, input_code::ff_rumble);
	ff_effect own = effect_of(input_code::ff_rumble);
	EXPECT_EQ(compat_effect(own, rumble), 0);
	EXPECT_EQ(own.type, input_code::ff_rumble);
}

TEST(input_ff_rules, updates_keep_type_and_waveform)
{
	EXPECT_TRUE(effects_compatible(effect_of(0x52), effect_of(0x52)));
	EXPECT_FALSE(effects_compatible(effect_of(0x52), effect_of(0x53)));
	EXPECT_TRUE(effects_compatible(effect_of(0x51, 0x5a), effect_of(0x51, 0x5a)));
	EXPECT_FALSE(effects_compatible(effect_of(0x51, 0x5a), effect_of(0x51, 0x5b)));
}

TEST(input_ff_rules, control_values_and_record_size_limits)
{
	EXPECT_TRUE(control_value_valid(0));
	EXPECT_TRUE(control_value_valid(65535));
	EXPECT_FALSE(control_value_valid(65536));
	EXPECT_EQ(record_size(100, 0, 8), 0ul);
	EXPECT_EQ(record_size(100, 4, 8), 132ul);
	EXPECT_EQ(record_size(100, ~0UL / 8, 8), 0ul);
}

// ------------------------------------------------------------ 32-bit layouts

using namespace input_compat_rules;

TEST(input_compat_rules, event_layout_by_caller)
{
	EXPECT_FALSE(uses_compat_event(false, false));
	EXPECT_TRUE(uses_compat_event(true, false));
	EXPECT_FALSE(uses_compat_event(true, true)); // x32 uses the native event
	EXPECT_EQ(effect_size(true), 44ul);
	EXPECT_EQ(effect_size(false), 48ul);
}

TEST(input_compat_rules, compat_event_bytes_sign_extend_and_truncate)
{
	const u8 wire[16] = {0xfe, 0xff, 0xff, 0xff, 0x10, 0x00, 0x00, 0x00,
			     0x03, 0x00, 0x35, 0x00, 0xff, 0xff, 0xff, 0xff};
	input_event_compat in;
	std::memcpy(&in, wire, sizeof(in));
	input_event ev;
	event_from_compat(in, ev);
	EXPECT_EQ(ev.sec, -2);
	EXPECT_EQ(ev.usec, 16);
	EXPECT_EQ(ev.type, 3);
	EXPECT_EQ(ev.code, 0x35);
	EXPECT_EQ(ev.value, -1);

	ev.sec = 0x100000005LL;
	input_event_compat out;
	event_to_compat(ev, out);
	u8 bytes[16];
	std::memcpy(bytes, &out, sizeof(bytes));
	const u8 expected[16] = {0x05, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
				 0x03, 0x00, 0x35, 0x00, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

TEST(input_compat_rules, compat_effect_widens_only_a_custom_waveform_pointer)
{
	u8 raw[44] = {};
	raw[0] = 0x51;				  // type
	raw[2] = 0xff, raw[3] = 0xff;		  // id -1
	raw[16] = 0x5d;				  // waveform: custom
	raw[18] = 50;				  // period
	raw[36] = 8;				  // custom_len
	raw[40] = 0x00, raw[41] = 0x10, raw[42] = 0x00, raw[43] = 0xf0; // pointer 0xf0001000
	ff_effect e;
	effect_from_compat(raw, e);
	EXPECT_EQ(e.type, 0x51);
	EXPECT_EQ(e.id, -1);
	EXPECT_EQ(e.u.periodic.waveform, 0x5d);
	EXPECT_EQ(e.u.periodic.period, 50);
	EXPECT_EQ(e.u.periodic.custom_len, 8u);
	EXPECT_EQ(reinterpret_cast<unsigned long>(e.u.periodic.custom_data), 0xf0001000UL);

	raw[16] = 0x5a; // sine: the bytes at 40 are not a pointer to widen
	effect_from_compat(raw, e);
	u8 tail[8];
	std::memcpy(tail, reinterpret_cast<const u8 *>(&e) + 40, 8);
	const u8 expected[8] = {0x00, 0x10, 0x00, 0xf0, 0, 0, 0, 0};
	EXPECT_EQ(std::memcmp(tail, expected, 8), 0);
}

} // namespace
