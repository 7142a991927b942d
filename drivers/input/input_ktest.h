// What the in-kernel tests of the input core and of its handlers (the
// console keyboard, SysRq, the Macintosh button emulation) share.
#pragma once

#include <varno/errno.h>
#include <varno/input.h>
#include <varno/input_rules.h>
#include <varno/kbd_kern.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>

namespace input_ktest {

// The report that ends a packet from dev.
inline void report(struct input_dev *dev) { input_event(dev, input_ev::syn, input_code::syn_report, 0); }

// A key event from dev in a packet of its own, as a keyboard driver sends
// it.
inline void key_packet(struct input_dev *dev, unsigned int code, int value)
{
	input_event(dev, input_ev::key, code, value);
	report(dev);
}

// A press and a release of code, each its own packet.
inline void tap(struct input_dev *dev, unsigned int code)
{
	key_packet(dev, code, 1);
	key_packet(dev, code, 0);
}

// A device registered for a scope (freed unregistered when registration
// fails), unregistered at its end or at release().
struct DeviceScope {
	struct input_dev *dev;
	int error;
	explicit DeviceScope(struct input_dev *d) : dev(d), error(d ? input_register_device(d) : -ENOMEM)
	{
		if (error && dev)
			input_free_device(dev);
	}
	~DeviceScope() { release(); }
	void release()
	{
		if (!error && dev)
			input_unregister_device(dev);
		dev = nullptr;
	}
};

// The console keyboard let go for a scope: it attaches to every key
// device and opens it, which a test counting opens or handles must not see.
// A handler that was not registered (kbd_init failed, or an outer scope
// holds it) is left alone; failing to register it again fails the case.
struct WithoutConsoleKeyboard {
	explicit WithoutConsoleKeyboard(struct ktest *t) : t_(t), was_registered_(!list_empty(&kbd_handler.node))
	{
		if (was_registered_)
			input_unregister_handler(&kbd_handler);
	}
	~WithoutConsoleKeyboard()
	{
		if (was_registered_ && input_register_handler(&kbd_handler))
			ktest_fail(t_, __FILE__, __LINE__, "the console keyboard could not be registered again");
	}
	WithoutConsoleKeyboard(const WithoutConsoleKeyboard &) = delete;
	WithoutConsoleKeyboard &operator=(const WithoutConsoleKeyboard &) = delete;

private:
	struct ktest *t_;
	bool was_registered_;
};

// A handler that attaches to one key device its match takes, opens it and
// records up to 64 of the values it sends (under the device's
// event_lock), waking wake after each batch when set.
struct Recorder {
	struct input_handler handler;
	struct input_handle handle;
	bool connected;
	unsigned int count;
	struct input_value vals[64];
	wait_queue_head_t *wake;
};

inline Recorder *recorder_of(struct input_handler *handler) { return container_of(handler, Recorder, handler); }

inline void recorder_events(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
	Recorder *r = recorder_of(handle->handler);
	for (unsigned int i = 0; i < count && r->count < sizeof(r->vals) / sizeof(r->vals[0]); i++)
		r->vals[r->count++] = vals[i];
	if (r->wake)
		wake_up(r->wake);
}

inline int recorder_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	Recorder *r = recorder_of(handler);
	if (r->connected)
		return -EBUSY;
	r->handle = {};
	r->handle.dev = dev;
	r->handle.handler = handler;
	r->handle.name = handler->name;
	if (int error = input_register_handle(&r->handle))
		return error;
	if (int error = input_open_device(&r->handle)) {
		input_unregister_handle(&r->handle);
		return error;
	}
	r->connected = true;
	return 0;
}

inline void recorder_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	recorder_of(handle->handler)->connected = false;
}

inline constexpr struct input_device_id recorder_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::key}},
	{},
};

// Starts r afresh as the handler name matching with match; what
// input_register_handler returned.
inline int recorder_register(Recorder *r, const char *name, bool (*match)(struct input_handler *, struct input_dev *),
			     wait_queue_head_t *wake = nullptr)
{
	*r = {};
	r->wake = wake;
	r->handler.events = recorder_events;
	r->handler.match = match;
	r->handler.connect = recorder_connect;
	r->handler.disconnect = recorder_disconnect;
	r->handler.name = name;
	r->handler.id_table = recorder_ids;
	return input_register_handler(&r->handler);
}

// Whether r recorded a value of type, code and value; read under the
// device's event_lock, and false while r is attached to nothing.
inline bool recorder_has(Recorder *r, unsigned int type, unsigned int code, int value)
{
	if (!r->connected)
		return false;
	SpinLockIrqSaveGuard guard(r->handle.dev->event_lock);
	for (unsigned int i = 0; i < r->count; i++) {
		const struct input_value &v = r->vals[i];
		if (v.type == type && v.code == code && v.value == value)
			return true;
	}
	return false;
}

// How many of the values r recorded are of type (none while r is
// attached to nothing).
inline unsigned int recorder_count(Recorder *r, unsigned int type)
{
	if (!r->connected)
		return 0;
	SpinLockIrqSaveGuard guard(r->handle.dev->event_lock);
	unsigned int n = 0;
	for (unsigned int i = 0; i < r->count; i++)
		n += r->vals[i].type == type;
	return n;
}

// How many of the device's handles are named name: a handler's own, for a
// handler that names its handles after itself.
inline unsigned int handles_named(struct input_dev *dev, const char *name)
{
	MutexGuard guard(dev->mutex);
	unsigned int n = 0;
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node) n += handle->name && !strcmp(handle->name, name);
	return n;
}

} // namespace input_ktest
