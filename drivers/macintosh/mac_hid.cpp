// Mouse-button emulation: two keyboard keys act as the middle and right
// buttons of a one-button mouse. While /proc/sys/dev/mac_hid/
// mouse_button_emulation is 1, an emulated mouse is registered together
// with an input filter on every device with keys; the filter swallows
// the two chosen keys and reports them as that mouse's buttons.
//
// mac_hid_emumouse_mutex serialises switching. The emulated device is
// registered before the handler and unregistered after it, so the filter
// always finds it.
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/lockdep.h>
#include <varno/mac_hid_rules.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sysctl.h>

#include <initializer_list>

namespace {

DEFINE_MUTEX(mac_hid_emumouse_mutex);
struct input_dev *mac_hid_emumouse_dev; // under mac_hid_emumouse_mutex

int mouse_emulate_buttons; // under mac_hid_emumouse_mutex
int mouse_button2_keycode = 97;
int mouse_button3_keycode = 100;

// Runs under the source device's event_lock; the emulated device has an
// event_lock of its own.
bool mac_hid_emumouse_filter(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	if (type != input_ev::key)
		return false;
	const unsigned int button =
		mac_hid_button_for(code, READ_ONCE(mouse_button2_keycode), READ_ONCE(mouse_button3_keycode));
	if (!button)
		return false;
	input_event(mac_hid_emumouse_dev, input_ev::key, button, mac_hid_button_value(value));
	input_event(mac_hid_emumouse_dev, input_ev::syn, input_code::syn_report, 0);
	return true;
}

int mac_hid_emumouse_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	// The emulated mouse has keys too; its own buttons never go through
	// the filter.
	if (dev == mac_hid_emumouse_dev)
		return -ENODEV;
	auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "mac-button-emul";
	if (int error = input_register_handle(handle)) {
		pr_err("mac_hid: Failed to register button emulation handle, error %d\n", error);
		kfree(handle);
		return error;
	}
	if (int error = input_open_device(handle)) {
		pr_err("mac_hid: Failed to open input device, error %d\n", error);
		input_unregister_handle(handle);
		kfree(handle);
		return error;
	}
	return 0;
}

void mac_hid_emumouse_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

constinit const struct input_device_id mac_hid_emumouse_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::key}},
	{},
};

constinit struct input_handler mac_hid_emumouse_handler = {
	.filter = mac_hid_emumouse_filter,
	.connect = mac_hid_emumouse_connect,
	.disconnect = mac_hid_emumouse_disconnect,
	.name = "mac-button-emul",
	.id_table = mac_hid_emumouse_ids,
};

int mac_hid_start_emulation_locked()
{
	lockdep_assert_held(&mac_hid_emumouse_mutex);
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return -ENOMEM;
	dev->name = "Macintosh mouse button emulation";
	dev->id = {0x17, 0x0001, 0x0001, 0x0100};
	for (unsigned int code : {input_code::btn_left, input_code::btn_right, input_code::btn_middle})
		input_set_capability(dev, input_ev::key, code);
	for (unsigned int axis : {0u, 1u})
		input_set_capability(dev, input_ev::rel, axis);
	if (int error = input_register_device(dev)) {
		input_free_device(dev);
		return error;
	}
	mac_hid_emumouse_dev = dev;
	if (int error = input_register_handler(&mac_hid_emumouse_handler)) {
		input_unregister_device(dev);
		mac_hid_emumouse_dev = nullptr;
		return error;
	}
	return 0;
}

void mac_hid_stop_emulation_locked()
{
	lockdep_assert_held(&mac_hid_emumouse_mutex);
	input_unregister_handler(&mac_hid_emumouse_handler);
	input_unregister_device(mac_hid_emumouse_dev);
	mac_hid_emumouse_dev = nullptr;
}

// The handler of mouse_button_emulation: 1 starts the emulation, 0 stops
// it, anything else is refused; a failed write leaves the old value. The
// old value is read under the mutex, so that two writers of 1 start it
// once.
int mac_hid_toggle_emumouse(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	KillableMutexGuard guard(mac_hid_emumouse_mutex);
	if (int error = guard.error())
		return error;
	int *valp = static_cast<int *>(table->data);
	const int old_val = *valp;
	int rc = proc_dointvec(table, write, buffer, lenp, ppos);
	if (rc == 0 && write && *valp != old_val) {
		if (*valp == 1)
			rc = mac_hid_start_emulation_locked();
		else if (*valp == 0)
			mac_hid_stop_emulation_locked();
		else
			rc = -EINVAL;
	}
	if (rc)
		*valp = old_val;
	return rc;
}

struct ctl_table mac_hid_files[] = {
	{"mouse_button_emulation", &mouse_emulate_buttons, sizeof(int), 0644, nullptr, mac_hid_toggle_emumouse,
	 nullptr, nullptr, nullptr},
	{"mouse_button2_keycode", &mouse_button2_keycode, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"mouse_button3_keycode", &mouse_button3_keycode, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{},
};

struct ctl_table_header *mac_hid_sysctl_header;

int __init mac_hid_init()
{
	mac_hid_sysctl_header = register_sysctl("dev/mac_hid", mac_hid_files);
	if (!mac_hid_sysctl_header)
		return -ENOMEM;
	return 0;
}
module_init(mac_hid_init);

[[maybe_unused]] void __exit mac_hid_exit()
{
	unregister_sysctl_table(mac_hid_sysctl_header);
	MutexGuard guard(mac_hid_emumouse_mutex);
	if (mouse_emulate_buttons)
		mac_hid_stop_emulation_locked();
}
module_exit(mac_hid_exit);

} // namespace
