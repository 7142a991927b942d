// Stand-ins for the user-space tests of the input core's files
// (/proc/bus/input, the class's sysfs attributes) and of the mouse device:
// made only when the command line holds "input_test_device", so an
// ordinary boot has none. A device and a filter handler that attaches to
// it alone and passes every event on; and a relative mouse that, when it
// is first opened, reports a motion of 300 to the right and then a click
// of its side button, so a reader sees a known stream.
#include <varno/init.h>
#include <varno/input.h>
#include <varno/printk.h>

#include <initializer_list>

namespace {

constinit bool input_test_device_wanted;
constinit struct input_dev *input_test_dev;
constinit struct input_handle input_test_handle;

int __init input_test_device_setup(char *)
{
	input_test_device_wanted = true;
	return 1;
}
__setup("input_test_device", input_test_device_setup);

bool input_test_filter(struct input_handle *, unsigned int, unsigned int, int) { return false; }

bool input_test_match(struct input_handler *, struct input_dev *dev) { return dev == input_test_dev; }

int input_test_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	input_test_handle.dev = dev;
	input_test_handle.handler = handler;
	input_test_handle.name = handler->name;
	return input_register_handle(&input_test_handle);
}

void input_test_disconnect(struct input_handle *handle) { input_unregister_handle(handle); }

constinit const struct input_device_id input_test_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::key}},
	{},
};

constinit struct input_handler input_test_handler = {
	.filter = input_test_filter,
	.match = input_test_match,
	.connect = input_test_connect,
	.disconnect = input_test_disconnect,
	.legacy_minors = true,
	.minor = 64,
	.name = "varno-test",
	.id_table = input_test_ids,
};


int input_test_mouse_open(struct input_dev *dev)
{
	input_event(dev, input_ev::rel, 0, 300);
	input_event(dev, input_ev::syn, input_code::syn_report, 0);
	input_event(dev, input_ev::key, input_code::btn_side, 1);
	input_event(dev, input_ev::syn, input_code::syn_report, 0);
	input_event(dev, input_ev::key, input_code::btn_side, 0);
	input_event(dev, input_ev::syn, input_code::syn_report, 0);
	return 0;
}

int __init input_test_mouse_init()
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return -ENOMEM;
	dev->name = "varno test mouse";
	dev->phys = "varno/input-test1";
	for (unsigned int code : {input_code::btn_left, input_code::btn_side})
		input_set_capability(dev, input_ev::key, code);
	for (unsigned int code : {0u, 1u, input_code::rel_wheel})
		input_set_capability(dev, input_ev::rel, code);
	dev->open = input_test_mouse_open;
	if (int error = input_register_device(dev)) {
		input_free_device(dev);
		return error;
	}
	return 0;
}

int __init input_test_device_init()
{
	if (!input_test_device_wanted)
		return 0;
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return -ENOMEM;
	dev->name = "varno input test device";
	dev->phys = "varno/input-test0";
	dev->uniq = "varno-0001";
	dev->id = {0x06, 0x1d6b, 0x0104, 0x0100};
	for (unsigned int code : {30u, 200u, 600u})
		input_set_capability(dev, input_ev::key, code);
	input_set_capability(dev, input_ev::msc, 4);
	input_set_capability(dev, input_ev::led, 0);
	input_set_capability(dev, input_ev::led, 1);
	dev->propbit[0] = 1UL << 1;
	input_test_dev = dev;
	if (int error = input_register_handler(&input_test_handler)) {
		input_test_dev = nullptr;
		input_free_device(dev);
		return error;
	}
	if (int error = input_register_device(dev)) {
		input_unregister_handler(&input_test_handler);
		input_test_dev = nullptr;
		input_free_device(dev);
		return error;
	}
	return input_test_mouse_init();
}
late_initcall(input_test_device_init);

} // namespace
