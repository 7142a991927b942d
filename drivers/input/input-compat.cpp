// Events and force-feedback effects in the layout of the calling task,
// for handlers that exchange them with user programs. A 32-bit task reads
// and writes 16-byte events; x32 tasks share the native 24-byte event but
// the 44-byte effect of every compatibility task.
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/input.h>
#include <varno/uaccess.h>

namespace {

bool compat_event_caller() { return input_compat_rules::uses_compat_event(in_compat_call(), in_x32_syscall()); }

bool compat_effect_caller() { return in_compat_call() || in_x32_syscall(); }

} // namespace

extern "C" int input_event_from_user(const char __user *buffer, struct input_event *event)
{
	if (compat_event_caller()) {
		struct input_event_compat compat;
		if (copy_from_user(&compat, buffer, sizeof(compat)))
			return -EFAULT;
		input_compat_rules::event_from_compat(compat, *event);
		return 0;
	}
	if (copy_from_user(event, buffer, sizeof(*event)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(input_event_from_user);

extern "C" int input_event_to_user(char __user *buffer, const struct input_event *event)
{
	if (compat_event_caller()) {
		struct input_event_compat compat;
		input_compat_rules::event_to_compat(*event, compat);
		if (copy_to_user(buffer, &compat, sizeof(compat)))
			return -EFAULT;
		return 0;
	}
	if (copy_to_user(buffer, event, sizeof(*event)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(input_event_to_user);

extern "C" int input_ff_effect_from_user(const char __user *buffer, size_t size, struct ff_effect *effect)
{
	const bool compat = compat_effect_caller();
	if (size != input_compat_rules::effect_size(compat))
		return -EINVAL;
	if (compat) {
		u8 raw[input_compat_rules::compat_effect_size];
		if (copy_from_user(raw, buffer, sizeof(raw)))
			return -EFAULT;
		input_compat_rules::effect_from_compat(raw, *effect);
		return 0;
	}
	if (copy_from_user(effect, buffer, sizeof(*effect)))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(input_ff_effect_from_user);
