// Multi-touch slots: the per-contact state of a touch device, the single
// pointer emulated from its contacts, and the assignment of new contact
// positions to slots. Every value goes out through input_event, which
// keeps the slot values and the current slot under the device's event
// lock; the driver reports from one context at a time.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/input.h>
#include <varno/slab.h>

namespace {

using namespace input_mt_rules;

// Declares `to` with the range of `from`, without its fuzz: the emulated
// pointer follows the filtered contact values and must not filter again.
void input_mt_copy_abs(struct input_dev *dev, unsigned int to, unsigned int from)
{
	if (!dev->absinfo || !input_rules::bit_is_set(dev->absbit, from))
		return;
	dev->absinfo[to] = dev->absinfo[from];
	dev->absinfo[to].fuzz = 0;
	input_set_capability(dev, input_ev::abs, to);
}

} // namespace

extern "C" int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags)
{
	if (!num_slots)
		return 0;
	if (dev->mt)
		return dev->mt->num_slots == static_cast<int>(num_slots) ? 0 : -EINVAL;
	// The assignment matrix holds num_slots squared ints; a count whose
	// sizes cannot be held is refused like a failed allocation.
	size_t record = 0, matrix = 0;
	if (num_slots > 0x7fffffffU ||
	    __builtin_mul_overflow(static_cast<size_t>(num_slots), sizeof(struct input_mt_slot), &record) ||
	    __builtin_add_overflow(record, sizeof(struct input_mt), &record) ||
	    __builtin_mul_overflow(static_cast<size_t>(num_slots) * num_slots, sizeof(int), &matrix))
		return -ENOMEM;
	auto *mt = static_cast<struct input_mt *>(kzalloc(record, GFP_KERNEL));
	if (!mt)
		return -ENOMEM;
	mt->num_slots = static_cast<int>(num_slots);
	mt->flags = flags;
	input_set_abs_params(dev, input_code::abs_mt_slot, 0, static_cast<int>(num_slots) - 1, 0, 0);
	input_set_abs_params(dev, input_code::abs_mt_tracking_id, 0, 0xffff, 0, 0);

	if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
		input_set_capability(dev, input_ev::key, input_code::btn_touch);
		input_mt_copy_abs(dev, input_code::abs_x, input_code::abs_mt_position_x);
		input_mt_copy_abs(dev, input_code::abs_y, input_code::abs_mt_position_y);
		input_mt_copy_abs(dev, input_code::abs_pressure, input_code::abs_mt_pressure);
	}
	if (flags & INPUT_MT_POINTER) {
		input_set_capability(dev, input_ev::key, input_code::btn_tool_finger);
		input_set_capability(dev, input_ev::key, input_code::btn_tool_doubletap);
		if (num_slots >= 3)
			input_set_capability(dev, input_ev::key, input_code::btn_tool_tripletap);
		if (num_slots >= 4)
			input_set_capability(dev, input_ev::key, input_code::btn_tool_quadtap);
		if (num_slots >= 5)
			input_set_capability(dev, input_ev::key, input_code::btn_tool_quinttap);
		dev->propbit[0] |= 1UL << input_code::prop_pointer;
	}
	if (flags & INPUT_MT_DIRECT)
		dev->propbit[0] |= 1UL << input_code::prop_direct;
	if (flags & INPUT_MT_SEMI_MT)
		dev->propbit[0] |= 1UL << input_code::prop_semi_mt;
	if (flags & INPUT_MT_TRACK) {
		mt->red = static_cast<int *>(kzalloc(matrix, GFP_KERNEL));
		if (!mt->red) {
			kfree(mt);
			return -ENOMEM;
		}
	}
	for (int i = 0; i < mt->num_slots; i++)
		set_value(mt->slots[i], input_code::abs_mt_tracking_id, -1);
	dev->mt = mt;
	return 0;
}
EXPORT_SYMBOL(input_mt_init_slots);

extern "C" void input_mt_destroy_slots(struct input_dev *dev)
{
	if (dev->mt) {
		kfree(dev->mt->red);
		kfree(dev->mt);
	}
	dev->mt = nullptr;
}
EXPORT_SYMBOL(input_mt_destroy_slots);

extern "C" void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active)
{
	struct input_mt *mt = dev->mt;
	if (!mt)
		return;
	struct input_mt_slot &slot = mt->slots[mt->slot];
	slot.frame = mt->frame;
	if (!active) {
		input_event(dev, input_ev::abs, input_code::abs_mt_tracking_id, -1);
		return;
	}
	const int id = tracking_id_for(slot, static_cast<int>(tool_type), mt->trkid);
	input_event(dev, input_ev::abs, input_code::abs_mt_tracking_id, id);
	input_event(dev, input_ev::abs, input_code::abs_mt_tool_type, static_cast<int>(tool_type));
}
EXPORT_SYMBOL(input_mt_report_slot_state);

extern "C" void input_mt_report_finger_count(struct input_dev *dev, int count)
{
	for (const FingerKey &k : finger_keys)
		input_event(dev, input_ev::key, k.code, count == k.count);
}
EXPORT_SYMBOL(input_mt_report_finger_count);

extern "C" void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count)
{
	struct input_mt *mt = dev->mt;
	if (!mt)
		return;
	int count = 0;
	const int oldest = oldest_slot(mt->slots, mt->num_slots, mt->trkid, count);
	input_event(dev, input_ev::key, input_code::btn_touch, count > 0);
	if (use_count)
		input_mt_report_finger_count(dev, count);
	const bool pressure = input_rules::bit_is_set(dev->absbit, input_code::abs_mt_pressure);
	if (oldest >= 0) {
		const struct input_mt_slot &slot = mt->slots[oldest];
		input_event(dev, input_ev::abs, input_code::abs_x, get_value(slot, input_code::abs_mt_position_x));
		input_event(dev, input_ev::abs, input_code::abs_y, get_value(slot, input_code::abs_mt_position_y));
		if (pressure)
			input_event(dev, input_ev::abs, input_code::abs_pressure,
				    get_value(slot, input_code::abs_mt_pressure));
	} else if (pressure) {
		input_event(dev, input_ev::abs, input_code::abs_pressure, 0);
	}
}
EXPORT_SYMBOL(input_mt_report_pointer_emulation);

extern "C" void input_mt_sync_frame(struct input_dev *dev)
{
	struct input_mt *mt = dev->mt;
	if (!mt)
		return;
	if (mt->flags & INPUT_MT_DROP_UNUSED) {
		for (int i = 0; i < mt->num_slots; i++) {
			if (mt->slots[i].frame == mt->frame)
				continue;
			input_event(dev, input_ev::abs, input_code::abs_mt_slot, i);
			input_event(dev, input_ev::abs, input_code::abs_mt_tracking_id, -1);
		}
	}
	input_mt_report_pointer_emulation(dev, (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT));
	mt->frame++;
}
EXPORT_SYMBOL(input_mt_sync_frame);

extern "C" int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int num_pos)
{
	struct input_mt *mt = dev->mt;
	if (!mt || !mt->red)
		return -ENXIO;
	if (num_pos > mt->num_slots)
		return -EINVAL;
	if (num_pos < 1)
		return 0;
	assign_slots(mt->slots, mt->num_slots, mt->red, slots, pos, num_pos);
	return 0;
}
EXPORT_SYMBOL(input_mt_assign_slots);

extern "C" int input_mt_get_slot_by_key(struct input_dev *dev, int key)
{
	struct input_mt *mt = dev->mt;
	if (!mt)
		return -1;
	return slot_by_key(mt->slots, mt->num_slots, static_cast<unsigned int>(key));
}
EXPORT_SYMBOL(input_mt_get_slot_by_key);
