// Input event arithmetic on plain values: the event types and the highest
// code of each, the noise filter of absolute axes, the estimate of values
// in one packet, the text of a capability bitmap and the modalias string.
// drivers/input/input.cpp applies them; the host tests check them as
// tables.
#pragma once

#include <varno/errno.h>
#include <varno/types.h>

// Event types (the first number of an event).
namespace input_ev {
inline constexpr unsigned int syn = 0;
inline constexpr unsigned int key = 1;
inline constexpr unsigned int rel = 2;
inline constexpr unsigned int abs = 3;
inline constexpr unsigned int msc = 4;
inline constexpr unsigned int sw = 5;
inline constexpr unsigned int led = 17;
inline constexpr unsigned int snd = 18;
inline constexpr unsigned int rep = 20;
inline constexpr unsigned int ff = 21;
inline constexpr unsigned int pwr = 22;
} // namespace input_ev

// The highest code of each bitmap; events beyond it are dropped.
namespace input_max {
inline constexpr unsigned int prop = 31;
inline constexpr unsigned int ev = 31;
inline constexpr unsigned int key = 767;
inline constexpr unsigned int rel = 15;
inline constexpr unsigned int abs = 63;
inline constexpr unsigned int msc = 7;
inline constexpr unsigned int sw = 15;
inline constexpr unsigned int led = 15;
inline constexpr unsigned int snd = 7;
inline constexpr unsigned int rep = 1;
inline constexpr unsigned int ff = 127;
} // namespace input_max

// Codes with a fixed meaning for the core.
namespace input_code {
inline constexpr unsigned int syn_report = 0;
inline constexpr unsigned int syn_config = 1;
inline constexpr unsigned int syn_mt_report = 2;
inline constexpr unsigned int key_reserved = 0;
inline constexpr unsigned int key_leftalt = 56;
inline constexpr unsigned int key_sysrq = 99;
inline constexpr unsigned int key_rightalt = 100;
inline constexpr unsigned int abs_mt_slot = 47;
inline constexpr unsigned int abs_mt_first = 48;
inline constexpr unsigned int abs_mt_last = 61;
inline constexpr unsigned int abs_x = 0;
inline constexpr unsigned int abs_y = 1;
inline constexpr unsigned int abs_pressure = 24;
inline constexpr unsigned int abs_mt_position_x = 53;
inline constexpr unsigned int abs_mt_position_y = 54;
inline constexpr unsigned int abs_mt_tool_type = 55;
inline constexpr unsigned int abs_mt_tracking_id = 57;
inline constexpr unsigned int abs_mt_pressure = 58;
inline constexpr unsigned int rel_wheel = 8;
inline constexpr unsigned int rel_hwheel = 6;
inline constexpr unsigned int msc_raw = 3;
inline constexpr unsigned int msc_scan = 4;
inline constexpr unsigned int led_numl = 0;
inline constexpr unsigned int led_capsl = 1;
inline constexpr unsigned int led_scrolll = 2;
inline constexpr unsigned int led_compose = 3;
inline constexpr unsigned int led_sleep = 5;
inline constexpr unsigned int led_suspend = 6;
inline constexpr unsigned int led_mute = 7;
inline constexpr unsigned int led_misc = 8;
// The bus type of devices behind the PC keyboard controller.
inline constexpr u16 bus_i8042 = 0x11;
inline constexpr unsigned int btn_left = 272;
inline constexpr unsigned int btn_right = 273;
inline constexpr unsigned int btn_middle = 274;
inline constexpr unsigned int btn_side = 275;
inline constexpr unsigned int btn_trigger = 288;
inline constexpr unsigned int btn_tool_finger = 325;
inline constexpr unsigned int btn_tool_quinttap = 328;
inline constexpr unsigned int btn_touch = 330;
inline constexpr unsigned int btn_tool_doubletap = 333;
inline constexpr unsigned int btn_tool_tripletap = 334;
inline constexpr unsigned int btn_tool_quadtap = 335;
inline constexpr unsigned int prop_pointer = 0;
inline constexpr unsigned int prop_direct = 1;
inline constexpr unsigned int prop_semi_mt = 3;
// Force-feedback codes: effect types, periodic waveforms, device controls.
inline constexpr unsigned int ff_rumble = 0x50;
inline constexpr unsigned int ff_periodic = 0x51;
inline constexpr unsigned int ff_effect_min = 0x50;
inline constexpr unsigned int ff_effect_max = 0x57;
inline constexpr unsigned int ff_waveform_min = 0x58;
inline constexpr unsigned int ff_sine = 0x5a;
inline constexpr unsigned int ff_custom = 0x5d;
inline constexpr unsigned int ff_waveform_max = 0x5d;
inline constexpr unsigned int ff_gain = 0x60;
inline constexpr unsigned int ff_autocenter = 0x61;
inline constexpr unsigned int rep_delay = 0;
inline constexpr unsigned int rep_period = 1;
} // namespace input_code

namespace input_rules {

inline constexpr unsigned int bits_per_word = 64;

// Words of a bitmap whose highest code is `max`.
constexpr unsigned int words_for(unsigned int max) { return max / bits_per_word + 1; }

constexpr bool bit_is_set(const unsigned long *map, unsigned int bit)
{
	return (map[bit / bits_per_word] >> (bit % bits_per_word)) & 1;
}

constexpr bool is_mt_axis(unsigned int code)
{
	return code >= input_code::abs_mt_first && code <= input_code::abs_mt_last;
}

// The noise filter of an absolute axis: a new value near the stored one
// is pulled towards it, the more the nearer; with no fuzz every value
// stands. Division truncates toward zero.
constexpr int defuzz(int old_value, int value, int fuzz)
{
	if (fuzz) {
		if (value > old_value - fuzz / 2 && value < old_value + fuzz / 2)
			return old_value;
		if (value > old_value - fuzz && value < old_value + fuzz)
			return (old_value * 3 + value) / 4;
		if (value > old_value - fuzz * 2 && value < old_value + fuzz * 2)
			return (old_value + value) / 2;
	}
	return value;
}

// What the estimate of one packet's values reads of a device.
struct PacketShape {
	const unsigned long *absbit; // words_for(input_max::abs) words
	const unsigned long *relbit; // words_for(input_max::rel) words
	int mt_slots;		     // slots of the multi-touch state, or -1 without one
	int tracking_min, tracking_max; // range of the tracking-identifier axis
};

// Values one packet may carry: a slot selection and every axis once per
// slot, each relative axis once, and room for keys and miscellaneous
// values.
constexpr unsigned int estimate_events_per_packet(const PacketShape &s)
{
	int slots = 0;
	if (s.mt_slots >= 0) {
		slots = s.mt_slots;
	} else if (bit_is_set(s.absbit, input_code::abs_mt_tracking_id)) {
		slots = s.tracking_max - s.tracking_min + 1;
		slots = slots < 2 ? 2 : (slots > 32 ? 32 : slots);
	} else if (bit_is_set(s.absbit, input_code::abs_mt_position_x)) {
		slots = 2;
	}
	unsigned int events = static_cast<unsigned int>(slots) + 1;
	for (unsigned int code = 0; code <= input_max::abs; code++) {
		if (!bit_is_set(s.absbit, code))
			continue;
		if (code == input_code::abs_mt_slot || is_mt_axis(code))
			events += static_cast<unsigned int>(slots);
		else
			events++;
	}
	for (unsigned int code = 0; code <= input_max::rel; code++)
		if (bit_is_set(s.relbit, code))
			events++;
	// Keys and miscellaneous values.
	return events + 7;
}

// Appends text to a bounded buffer, always terminated; `len` counts what
// would have been written, so an overflow shows as len >= size.
struct TextSink {
	char *buf;
	size_t size;
	size_t len = 0;

	constexpr void put(char c)
	{
		if (len + 1 < size)
			buf[len] = c;
		len++;
		if (size)
			buf[len < size ? len : size - 1] = '\0';
	}
	constexpr void puts(const char *s)
	{
		while (*s)
			put(*s++);
	}
	// A number in hexadecimal without leading zeros.
	constexpr void hex(unsigned long v, bool upper)
	{
		const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
		char tmp[16];
		int n = 0;
		do {
			tmp[n++] = digits[v & 0xf];
			v >>= 4;
		} while (v);
		while (n)
			put(tmp[--n]);
	}
	// A number in hexadecimal, at least `width` digits.
	constexpr void hex_width(unsigned long v, int width, bool upper)
	{
		int digits = 1;
		for (unsigned long t = v >> 4; t; t >>= 4)
			digits++;
		for (; digits < width; digits++)
			put('0');
		hex(v, upper);
	}
};

// The text of a capability bitmap: its words from the highest one `max`
// needs down to word 0, leading zero words skipped, each "%lx", one space
// between; "0" when nothing was printed. A 32-bit reader sees each word as
// two halves, high first; a zero high half is skipped while no output has
// begun, every half printed after.
constexpr void format_bitmap(TextSink &out, const unsigned long *map, unsigned int max, bool compat)
{
	bool skip_empty = true;
	const int top = static_cast<int>((max + bits_per_word - 1) / bits_per_word) - 1;
	for (int i = top; i >= 0; i--) {
		const unsigned long word = map[i];
		if (skip_empty && !word)
			continue;
		if (!skip_empty)
			out.put(' ');
		if (compat) {
			const unsigned long high = word >> 32, low = word & 0xffffffffUL;
			if (high || !skip_empty) {
				out.hex(high, false);
				out.put(' ');
			}
			out.hex(low, false);
		} else {
			out.hex(word, false);
		}
		skip_empty = false;
	}
	if (skip_empty)
		out.put('0');
}

// The identifiers and bitmaps a modalias names.
struct ModaliasSource {
	u16 bustype, vendor, product, version;
	const unsigned long *evbit, *keybit, *relbit, *absbit, *mscbit, *ledbit, *sndbit, *ffbit, *swbit;
};

// "input:b%04Xv%04Xp%04Xe%04X-" and the nine sections, each a letter and
// "%X," for every set bit from the section's first code up to its highest
// code (not included). Keys below 113 are never part of it.
constexpr void format_modalias(TextSink &out, const ModaliasSource &s)
{
	out.puts("input:b");
	out.hex_width(s.bustype, 4, true);
	out.put('v');
	out.hex_width(s.vendor, 4, true);
	out.put('p');
	out.hex_width(s.product, 4, true);
	out.put('e');
	out.hex_width(s.version, 4, true);
	out.put('-');
	struct Section {
		char letter;
		const unsigned long *map;
		unsigned int first, max;
	};
	const Section sections[] = {
		{'e', s.evbit, 0, input_max::ev},   {'k', s.keybit, 113, input_max::key},
		{'r', s.relbit, 0, input_max::rel}, {'a', s.absbit, 0, input_max::abs},
		{'m', s.mscbit, 0, input_max::msc}, {'l', s.ledbit, 0, input_max::led},
		{'s', s.sndbit, 0, input_max::snd}, {'f', s.ffbit, 0, input_max::ff},
		{'w', s.swbit, 0, input_max::sw},
	};
	for (const Section &sec : sections) {
		out.put(sec.letter);
		for (unsigned int bit = sec.first; bit < sec.max; bit++) {
			if (bit_is_set(sec.map, bit)) {
				out.hex(bit, true);
				out.put(',');
			}
		}
	}
}

// Whether every bit of `want` below `max` is set in `have`.
constexpr bool bitmap_covers(const unsigned long *want, const unsigned long *have, unsigned int max)
{
	for (unsigned int bit = 0; bit < max; bit++)
		if (bit_is_set(want, bit) && !bit_is_set(have, bit))
			return false;
	return true;
}

} // namespace input_rules

// ------------------------------------------------------------ multi-touch slots

// Flags of input_mt_init_slots.
inline constexpr unsigned int INPUT_MT_POINTER = 0x0001;
inline constexpr unsigned int INPUT_MT_DIRECT = 0x0002;
inline constexpr unsigned int INPUT_MT_DROP_UNUSED = 0x0004;
inline constexpr unsigned int INPUT_MT_TRACK = 0x0008;
inline constexpr unsigned int INPUT_MT_SEMI_MT = 0x0010;

inline constexpr unsigned int input_mt_axes = input_code::abs_mt_last - input_code::abs_mt_first + 1;

// One contact. abs holds the values of the multi-touch axes, index code -
// first multi-touch axis; a tracking identifier of -1 marks the slot free.
struct input_mt_slot {
	int abs[input_mt_axes];
	unsigned int frame; // the frame in which the slot was last reported
	unsigned int key;   // the driver's key for the contact
};
static_assert(sizeof(input_mt_slot) == 64);

// A contact position handed to slot assignment.
struct input_mt_pos {
	s16 x, y;
};
static_assert(sizeof(input_mt_pos) == 4);

namespace input_mt_rules {

constexpr int get_value(const input_mt_slot &slot, unsigned int code)
{
	return slot.abs[code - input_code::abs_mt_first];
}

constexpr void set_value(input_mt_slot &slot, unsigned int code, int value)
{
	slot.abs[code - input_code::abs_mt_first] = value;
}

constexpr bool is_active(const input_mt_slot &slot) { return get_value(slot, input_code::abs_mt_tracking_id) >= 0; }

// Tracking identifiers are 16 bits and wrap: `id` was given before `oldid`
// when their 16-bit difference is negative.
constexpr bool tracking_id_older(int id, int oldid) { return (id - oldid) & 0x8000; }

// The identifier an active contact reports: its own while it keeps its
// tool type, else the next one of the device's counter, which moves on.
constexpr int tracking_id_for(const input_mt_slot &slot, int tool_type, int &trkid)
{
	const int id = get_value(slot, input_code::abs_mt_tracking_id);
	if (id >= 0 && get_value(slot, input_code::abs_mt_tool_type) == tool_type)
		return id;
	return trkid++ & 0xffff;
}

// The key of each finger-count button, in reporting order, with the count
// that presses it.
struct FingerKey {
	unsigned int code;
	int count;
};
inline constexpr FingerKey finger_keys[] = {
	{input_code::btn_tool_finger, 1},    {input_code::btn_tool_doubletap, 2}, {input_code::btn_tool_tripletap, 3},
	{input_code::btn_tool_quadtap, 4},   {input_code::btn_tool_quinttap, 5},
};

// The oldest active contact for pointer emulation, or -1; `count` gets
// the number of active contacts.
constexpr int oldest_slot(const input_mt_slot *slots, int num_slots, int trkid, int &count)
{
	int oldest = -1, oldid = trkid;
	count = 0;
	for (int i = 0; i < num_slots; i++) {
		if (!is_active(slots[i]))
			continue;
		const int id = get_value(slots[i], input_code::abs_mt_tracking_id);
		if (tracking_id_older(id, oldid)) {
			oldest = i;
			oldid = id;
		}
		count++;
	}
	return oldest;
}

// The first active slot holding `key`; else the first free slot, which
// takes the key; else -1.
constexpr int slot_by_key(input_mt_slot *slots, int num_slots, unsigned int key)
{
	for (int i = 0; i < num_slots; i++)
		if (is_active(slots[i]) && slots[i].key == key)
			return i;
	for (int i = 0; i < num_slots; i++) {
		if (!is_active(slots[i])) {
			slots[i].key = key;
			return i;
		}
	}
	return -1;
}

// One dual adjustment of the entries begin, begin + step, ... before end:
// moves them by the midpoint of the two smallest; 1 when that left the
// sequence with a single candidate below zero.
constexpr int adjust_dual(int *begin, int step, int *end, bool eq)
{
	if (begin >= end)
		return 0;
	int f = *begin;
	int s = begin + step < end ? 0x7fffffff : f + 1;
	for (int *p = begin + step; p < end; p += step) {
		if (*p < f) {
			s = f;
			f = *p;
		} else if (*p < s) {
			s = *p;
		}
	}
	int c = (f + s + 1) / 2;
	if (c == 0 || (c > 0 && !eq))
		return 0;
	if (s < 0)
		c *= 2;
	for (int *p = begin; p < end; p += step)
		*p -= c;
	return (c < s && s <= 0) || (f >= 0 && f < c);
}

// Reduces the cost matrix (rows: active slots, nr entries each) until each
// row and column has at most one negative entry, or nrc rounds have run.
constexpr void find_reduced_matrix(int *w, int nr, int nc, int nrc)
{
	for (int k = 0; k < nrc; k++) {
		for (int i = 0; i < nr; i++)
			adjust_dual(w + i, nr, w + i + nrc, nr <= nc);
		int sum = 0;
		for (int i = 0; i < nrc; i += nr)
			sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr);
		if (!sum)
			break;
	}
}

// Gives each position a slot: the active slot nearest to it by the
// reduced cost matrix, else the free slots in order. `red` holds at least
// num_slots * num_pos entries; 1 <= num_pos <= num_slots.
constexpr void assign_slots(const input_mt_slot *mt_slots, int num_slots, int *red, int *slots,
			    const input_mt_pos *pos, int num_pos)
{
	int nrc = 0;
	for (int s = 0; s < num_slots; s++) {
		if (!is_active(mt_slots[s]))
			continue;
		for (int p = 0; p < num_pos; p++) {
			const int dx = get_value(mt_slots[s], input_code::abs_mt_position_x) - pos[p].x;
			const int dy = get_value(mt_slots[s], input_code::abs_mt_position_y) - pos[p].y;
			red[nrc++] = dx * dx + dy * dy;
		}
	}
	find_reduced_matrix(red, num_pos, nrc / num_pos, nrc);

	for (int p = 0; p < num_pos; p++)
		slots[p] = -1;
	const int *w = red;
	for (int s = 0; s < num_slots; s++) {
		if (!is_active(mt_slots[s]))
			continue;
		for (int p = 0; p < num_pos; p++)
			if (*w++ < 0)
				slots[p] = s;
	}
	for (int s = 0; s < num_slots; s++) {
		if (is_active(mt_slots[s]))
			continue;
		for (int p = 0; p < num_pos; p++) {
			if (slots[p] < 0) {
				slots[p] = s;
				break;
			}
		}
	}
}

} // namespace input_mt_rules

// ------------------------------------------------------------ force-feedback effects

struct ff_envelope {
	u16 attack_length;
	u16 attack_level;
	u16 fade_length;
	u16 fade_level;
};
static_assert(sizeof(ff_envelope) == 8);

struct ff_trigger {
	u16 button;
	u16 interval;
};

struct ff_replay {
	u16 length;
	u16 delay;
};

struct ff_constant_effect {
	s16 level;
	struct ff_envelope envelope;
};

struct ff_ramp_effect {
	s16 start_level;
	s16 end_level;
	struct ff_envelope envelope;
};

struct ff_condition_effect {
	u16 right_saturation;
	u16 left_saturation;
	s16 right_coeff;
	s16 left_coeff;
	u16 deadband;
	s16 center;
};
static_assert(sizeof(ff_condition_effect) == 12);

struct ff_periodic_effect {
	u16 waveform;
	u16 period;
	s16 magnitude;
	s16 offset;
	u16 phase;
	struct ff_envelope envelope;
	u32 custom_len;
	s16 *custom_data; // a user pointer
};
static_assert(sizeof(ff_periodic_effect) == 32);
static_assert(__builtin_offsetof(ff_periodic_effect, envelope) == 10);
static_assert(__builtin_offsetof(ff_periodic_effect, custom_len) == 20);
static_assert(__builtin_offsetof(ff_periodic_effect, custom_data) == 24);

struct ff_rumble_effect {
	u16 strong_magnitude;
	u16 weak_magnitude;
};

struct ff_effect {
	u16 type;
	s16 id; // -1 asks for a new slot
	u16 direction;
	struct ff_trigger trigger;
	struct ff_replay replay;
	union {
		struct ff_constant_effect constant;
		struct ff_ramp_effect ramp;
		struct ff_periodic_effect periodic;
		struct ff_condition_effect condition[2];
		struct ff_rumble_effect rumble;
	} u;
};
static_assert(sizeof(ff_effect) == 48);
static_assert(__builtin_offsetof(ff_effect, direction) == 4);
static_assert(__builtin_offsetof(ff_effect, trigger) == 6);
static_assert(__builtin_offsetof(ff_effect, replay) == 10);
static_assert(__builtin_offsetof(ff_effect, u) == 16);

namespace input_ff_rules {

enum class EffectCheck { ok, bad_type, bad_waveform };

// Whether the device's force-feedback bitmap accepts the effect's type and,
// for a periodic effect, its waveform.
constexpr EffectCheck check_effect(const ff_effect &effect, const unsigned long *ffbit)
{
	if (effect.type < input_code::ff_effect_min || effect.type > input_code::ff_effect_max ||
	    !input_rules::bit_is_set(ffbit, effect.type))
		return EffectCheck::bad_type;
	if (effect.type == input_code::ff_periodic &&
	    (effect.u.periodic.waveform < input_code::ff_waveform_min ||
	     effect.u.periodic.waveform > input_code::ff_waveform_max ||
	     !input_rules::bit_is_set(ffbit, effect.u.periodic.waveform)))
		return EffectCheck::bad_waveform;
	return EffectCheck::ok;
}

// An effect the driver does not play itself: rumble becomes a full-strength
// sine when the driver plays periodic effects, and is refused otherwise.
// Other types are left for the driver. 0 or -EINVAL.
constexpr int compat_effect(ff_effect &effect, const unsigned long *driver_ffbit)
{
	if (input_rules::bit_is_set(driver_ffbit, effect.type))
		return 0;
	if (effect.type != input_code::ff_rumble)
		return 0;
	if (!input_rules::bit_is_set(driver_ffbit, input_code::ff_periodic))
		return -EINVAL;
	effect.type = input_code::ff_periodic;
	effect.u.periodic.waveform = input_code::ff_sine;
	effect.u.periodic.period = 50;
	effect.u.periodic.magnitude = 0x7fff;
	effect.u.periodic.offset = 0;
	effect.u.periodic.phase = 0;
	effect.u.periodic.envelope = {};
	return 0;
}

// An update may change an effect's parameters, never its kind.
constexpr bool effects_compatible(const ff_effect &stored, const ff_effect &update)
{
	return stored.type == update.type &&
	       (stored.type != input_code::ff_periodic || stored.u.periodic.waveform == update.u.periodic.waveform);
}

// A gain or autocenter value the device accepts: 0 ... 65535.
constexpr bool control_value_valid(int value) { return value <= 0xffff; }

// The bytes of the force-feedback record with one owner per effect, or 0
// when the count cannot be held.
constexpr unsigned long record_size(unsigned long fixed, unsigned long n, unsigned long owner_size)
{
	if (!n)
		return 0;
	if (n > (~0UL - fixed) / owner_size)
		return 0;
	return fixed + n * owner_size;
}

} // namespace input_ff_rules

// ------------------------------------------------------------ 32-bit layouts

// An event as native programs and x32 programs read and write it.
struct input_event {
	s64 sec;
	s64 usec;
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(input_event) == 24);
static_assert(__builtin_offsetof(input_event, type) == 16);
static_assert(__builtin_offsetof(input_event, value) == 20);

// An event as 32-bit programs read and write it.
struct input_event_compat {
	s32 sec;
	s32 usec;
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(input_event_compat) == 16);
static_assert(__builtin_offsetof(input_event_compat, type) == 8);
static_assert(__builtin_offsetof(input_event_compat, value) == 12);

namespace input_compat_rules {

// Bytes of an effect from a 32-bit or x32 program, and where its custom
// waveform pointer sits.
inline constexpr unsigned long compat_effect_size = 44;
inline constexpr unsigned long compat_custom_data_offset = 40;

// Which event layout a caller uses: only a 32-bit task that is not x32
// reads and writes the 16-byte one.
constexpr bool uses_compat_event(bool compat_task, bool x32_task) { return compat_task && !x32_task; }

constexpr void event_from_compat(const input_event_compat &in, input_event &out)
{
	out.sec = in.sec;
	out.usec = in.usec;
	out.type = in.type;
	out.code = in.code;
	out.value = in.value;
}

constexpr void event_to_compat(const input_event &in, input_event_compat &out)
{
	out.sec = static_cast<s32>(in.sec);
	out.usec = static_cast<s32>(in.usec);
	out.type = in.type;
	out.code = in.code;
	out.value = in.value;
}

// The size a caller must give for an effect: 44 for every compatibility
// task, x32 included, 48 for native ones.
constexpr unsigned long effect_size(bool compat_task)
{
	return compat_task ? compat_effect_size : sizeof(ff_effect);
}

// Builds the native effect from the 44 bytes of a compatibility program:
// the fields up to the pointer stand as they are, the bytes after them are
// zero, and a custom waveform's 32-bit pointer is widened without sign.
inline void effect_from_compat(const u8 (&raw)[compat_effect_size], ff_effect &out)
{
	__builtin_memset(&out, 0, sizeof(out));
	__builtin_memcpy(&out, raw, compat_effect_size);
	if (out.type == input_code::ff_periodic && out.u.periodic.waveform == input_code::ff_custom) {
		u32 ptr = 0;
		__builtin_memcpy(&ptr, raw + compat_custom_data_offset, sizeof(ptr));
		out.u.periodic.custom_data = reinterpret_cast<s16 *>(static_cast<unsigned long>(ptr));
	}
}

} // namespace input_compat_rules
