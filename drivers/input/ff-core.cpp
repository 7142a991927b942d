// The force-feedback core: keeps the effects user programs upload for a
// driver, checks who owns each one, and turns force-feedback events into
// the driver's calls.
//
// Lock order: the device's mutex (around flush), then the ff mutex, then
// the device's event_lock. The ff mutex serialises upload, erase and
// flush; an effect and its owner change under the event lock too, so an
// event (which arrives under that lock) never sees half a slot. The
// driver's playback runs under the event lock, its upload and erase
// outside it.
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/input.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

using input_ff_rules::EffectCheck;

// 0 when `effect_id` names an owned slot the caller may change: any owner
// for the core itself (no file), else only the file's own.
int check_effect_access(struct ff_device *ff, int effect_id, struct file *file)
{
	if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
		return -EINVAL;
	if (file && ff->effect_owners[effect_id] != file)
		return -EACCES;
	return 0;
}

// Stops and frees one slot. Called with the ff mutex held.
int erase_effect_locked(struct input_dev *dev, int effect_id, struct file *file)
{
	struct ff_device *ff = dev->ff;
	lockdep_assert_held(&ff->mutex);
	if (int error = check_effect_access(ff, effect_id, file))
		return error;
	struct file *owner = ff->effect_owners[effect_id];
	{
		SpinLockIrqSaveGuard guard(dev->event_lock);
		if (ff->playback)
			ff->playback(dev, effect_id, 0);
		ff->effect_owners[effect_id] = nullptr;
	}
	if (ff->erase) {
		if (int error = ff->erase(dev, effect_id)) {
			// The driver still holds the effect: so does its owner. The
			// core erasing for no file must not leave the slot free.
			SpinLockIrqSaveGuard guard(dev->event_lock);
			ff->effect_owners[effect_id] = owner;
			return error;
		}
	}
	return 0;
}

// The device's flush: a closing file takes its effects with it.
int flush_effects(struct input_dev *dev, struct file *file)
{
	struct ff_device *ff = dev->ff;
	pr_debug("ff_core: flushing now\n");
	if (!ff)
		return 0;
	MutexGuard guard(ff->mutex);
	for (int i = 0; i < ff->max_effects; i++)
		(void)erase_effect_locked(dev, i, file);
	return 0;
}

} // namespace

extern "C" int input_ff_create(struct input_dev *dev, unsigned int max_effects)
{
	if (!max_effects) {
		pr_err("ff_core: cannot allocate device without any effects\n");
		return -EINVAL;
	}
	const unsigned long size =
		input_ff_rules::record_size(sizeof(struct ff_device), max_effects, sizeof(struct file *));
	if (!size || max_effects > 0x7fffffffU)
		return -EINVAL;
	auto *ff = static_cast<struct ff_device *>(kzalloc(size, GFP_KERNEL));
	if (!ff)
		return -ENOMEM;
	ff->effects = static_cast<struct ff_effect *>(kcalloc(max_effects, sizeof(struct ff_effect), GFP_KERNEL));
	if (!ff->effects) {
		kfree(ff);
		return -ENOMEM;
	}
	ff->max_effects = static_cast<int>(max_effects);
	mutex_init(&ff->mutex);

	dev->ff = ff;
	dev->flush = flush_effects;
	dev->event = input_ff_event;
	__set_bit(input_ev::ff, dev->evbit);
	for (unsigned int i = 0; i < input_words(input_max::ff); i++)
		ff->ffbit[i] = dev->ffbit[i];
	// Rumble is played as a periodic effect when the driver has those.
	if (test_bit(input_code::ff_periodic, ff->ffbit))
		__set_bit(input_code::ff_rumble, dev->ffbit);
	return 0;
}
EXPORT_SYMBOL(input_ff_create);

extern "C" void input_ff_destroy(struct input_dev *dev)
{
	__clear_bit(input_ev::ff, dev->evbit);
	struct ff_device *ff = dev->ff;
	if (!ff)
		return;
	if (ff->destroy)
		ff->destroy(ff);
	kfree(ff->private_);
	kfree(ff->effects);
	kfree(ff);
	dev->ff = nullptr;
}
EXPORT_SYMBOL(input_ff_destroy);

extern "C" int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file)
{
	struct ff_device *ff = dev->ff;
	// Type 21 set by hand without the core's state has nothing to store in.
	if (!test_bit(input_ev::ff, dev->evbit) || !ff)
		return -ENOSYS;
	switch (input_ff_rules::check_effect(*effect, dev->ffbit)) {
	case EffectCheck::ok:
		break;
	case EffectCheck::bad_type:
		pr_debug("ff_core: invalid or not supported effect type in upload\n");
		return -EINVAL;
	case EffectCheck::bad_waveform:
		pr_debug("ff_core: invalid or not supported wave form in upload\n");
		return -EINVAL;
	}
	if (int error = input_ff_rules::compat_effect(*effect, ff->ffbit))
		return error;

	MutexGuard guard(ff->mutex);
	struct ff_effect *old = nullptr;
	int id = effect->id;
	if (id == -1) {
		for (id = 0; id < ff->max_effects; id++)
			if (!ff->effect_owners[id])
				break;
		if (id >= ff->max_effects)
			return -ENOSPC;
		effect->id = static_cast<s16>(id);
	} else {
		if (int error = check_effect_access(ff, id, file))
			return error;
		old = &ff->effects[id];
		if (!input_ff_rules::effects_compatible(*old, *effect))
			return -EINVAL;
	}
	const int ret = ff->upload ? ff->upload(dev, effect, old) : 0;
	if (!ret) {
		SpinLockIrqSaveGuard lock(dev->event_lock);
		ff->effects[id] = *effect;
		ff->effect_owners[id] = file;
	}
	return ret;
}
EXPORT_SYMBOL(input_ff_upload);

extern "C" int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file)
{
	struct ff_device *ff = dev->ff;
	if (!test_bit(input_ev::ff, dev->evbit) || !ff)
		return -ENOSYS;
	MutexGuard guard(ff->mutex);
	return erase_effect_locked(dev, effect_id, file);
}
EXPORT_SYMBOL(input_ff_erase);

extern "C" int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	struct ff_device *ff = dev->ff;
	if (type != input_ev::ff || !ff)
		return 0;
	lockdep_assert_held(&dev->event_lock);
	switch (code) {
	case input_code::ff_gain:
		if (test_bit(input_code::ff_gain, dev->ffbit) && input_ff_rules::control_value_valid(value) &&
		    ff->set_gain)
			ff->set_gain(dev, static_cast<u16>(value));
		break;
	case input_code::ff_autocenter:
		if (test_bit(input_code::ff_autocenter, dev->ffbit) && input_ff_rules::control_value_valid(value) &&
		    ff->set_autocenter)
			ff->set_autocenter(dev, static_cast<u16>(value));
		break;
	default:
		if (code < static_cast<unsigned int>(ff->max_effects) &&
		    !check_effect_access(ff, static_cast<int>(code), nullptr) && ff->playback)
			ff->playback(dev, static_cast<int>(code), value);
		break;
	}
	return 0;
}
EXPORT_SYMBOL(input_ff_event);
