// The input core over test-only devices and handlers: registration and
// its defaults, matching handlers to devices, packets and the values that
// change nothing, filters that see events first, grabbing, auto-repeat,
// keymaps, handler minors, unregistration with keys held and handles
// open, and the uevent's variables.
#include "input_ktest.h"
#include <varno/device.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/input.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_proc.h>
#include <varno/ktest_wait.h>
#include <varno/poll.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

#include <asm/thread_info.h>

#include <initializer_list>

namespace {

constexpr unsigned int KEY_A = 30, KEY_B = 48, KEY_C = 46, KEY_D = 32;

struct Record {
	struct input_value vals[96];
	unsigned int count;
	unsigned int batches;
	unsigned int starts;
	unsigned int first_seq; // the dispatch order of this handle's first batch
};

struct TestHandle {
	struct input_handle handle;
	Record rec;
	bool used;
	bool opened;
};

struct TestHandler {
	struct input_handler handler;
	TestHandle handles[2];
	unsigned int connects;
	unsigned int disconnects;
	unsigned int filter_code; // the key code the filter swallows
	int connect_error;
	int open_in_disconnect;
	unsigned int values_at_disconnect;
};

// Counts batches across every test handle, for the order of dispatch.
constinit unsigned int dispatch_seq;

TestHandler *handler_of(struct input_handle *handle)
{
	return static_cast<TestHandler *>(handle->handler->private_);
}

Record &record_of(struct input_handle *handle)
{
	return container_of(handle, TestHandle, handle)->rec;
}

void record_values(struct input_handle *handle, const struct input_value *vals, unsigned int count)
{
	Record &rec = record_of(handle);
	if (!rec.batches)
		rec.first_seq = ++dispatch_seq;
	rec.batches++;
	for (unsigned int i = 0; i < count && rec.count < sizeof(rec.vals) / sizeof(rec.vals[0]); i++)
		rec.vals[rec.count++] = vals[i];
}

void record_one(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	const struct input_value v = {static_cast<u16>(type), static_cast<u16>(code), value};
	record_values(handle, &v, 1);
}

bool test_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	record_one(handle, type, code, value);
	return type == input_ev::key && code == handler_of(handle)->filter_code;
}

// Only the devices these tests make.
bool test_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strncmp(dev->name, "ktest input", 11);
}

int test_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	auto *th = static_cast<TestHandler *>(handler->private_);
	if (th->connect_error)
		return th->connect_error;
	for (TestHandle &h : th->handles) {
		if (h.used)
			continue;
		memset(static_cast<void *>(&h), 0, sizeof(h));
		h.used = true;
		h.handle.dev = dev;
		h.handle.handler = handler;
		h.handle.name = handler->name;
		if (int error = input_register_handle(&h.handle)) {
			h.used = false;
			return error;
		}
		th->connects++;
		return 0;
	}
	return -ENOSPC;
}

void test_disconnect(struct input_handle *handle)
{
	TestHandler *th = handler_of(handle);
	auto *h = container_of(handle, TestHandle, handle);
	th->disconnects++;
	th->values_at_disconnect = h->rec.count;
	// The device is going: no open may succeed any more.
	th->open_in_disconnect = input_open_device(handle);
	if (th->open_in_disconnect == 0)
		input_close_device(handle);
	if (h->opened)
		input_close_device(handle);
	input_unregister_handle(handle);
	h->used = false;
}

void test_start(struct input_handle *handle) { record_of(handle).starts++; }

constinit const struct input_device_id key_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {1UL << input_ev::key}},
	{},
};

constinit const struct input_device_id rel_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_RELBIT,
	 .evbit = {1UL << input_ev::rel},
	 .relbit = {1UL << 0}},
	{},
};

constinit TestHandler plain, second, filtering, one_by_one, rel_only;

enum class Kind { batch, single, filter };

int setup_handler(TestHandler &th, const char *name, Kind kind, const struct input_device_id *ids = key_ids)
{
	memset(static_cast<void *>(&th), 0, sizeof(th));
	th.handler.private_ = &th;
	th.handler.name = name;
	th.handler.id_table = ids;
	th.handler.match = test_match;
	th.handler.connect = test_connect;
	th.handler.disconnect = test_disconnect;
	th.handler.start = test_start;
	switch (kind) {
	case Kind::batch:
		th.handler.events = record_values;
		break;
	case Kind::single:
		th.handler.event = record_one;
		break;
	case Kind::filter:
		th.handler.filter = test_filter;
		break;
	}
	return input_register_handler(&th.handler);
}

// Unregisters the handler when the test ends.
struct HandlerScope {
	TestHandler &th;
	int error;
	HandlerScope(TestHandler &t, const char *name, Kind kind, const struct input_device_id *ids = key_ids)
		: th(t), error(setup_handler(t, name, kind, ids))
	{
	}
	~HandlerScope()
	{
		if (!error)
			input_unregister_handler(&th.handler);
	}
};

// A keyboard with four keys; registered by DeviceScope.
struct input_dev *new_keyboard()
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "ktest input keyboard";
	for (unsigned int code : {KEY_A, KEY_B, KEY_C, KEY_D})
		input_set_capability(dev, input_ev::key, code);
	return dev;
}

using input_ktest::DeviceScope;

TestHandle *handle_on(TestHandler &th, struct input_dev *dev)
{
	for (TestHandle &h : th.handles)
		if (h.used && h.handle.dev == dev)
			return &h;
	return nullptr;
}

int open_handle(TestHandle *h)
{
	const int error = input_open_device(&h->handle);
	if (!error)
		h->opened = true;
	return error;
}

void close_handle(TestHandle *h)
{
	input_close_device(&h->handle);
	h->opened = false;
}

void clear_record(TestHandle *h) { h->rec = {}; }

bool value_is(const struct input_value &v, unsigned int type, unsigned int code, int value)
{
	return v.type == type && v.code == code && v.value == value;
}

void key(struct input_dev *dev, unsigned int code, int value) { input_event(dev, input_ev::key, code, value); }
using input_ktest::report;

} // namespace

KTEST(input, device_names_count_up_and_are_never_reused)
{
	struct input_dev *a = input_allocate_device();
	struct input_dev *b = input_allocate_device();
	KT_ASSERT(a && b);
	unsigned int na = 0, nb = 0;
	KT_EXPECT(!strncmp(dev_name(&a->dev), "input", 5));
	for (const char *p = dev_name(&a->dev) + 5; *p; p++)
		na = na * 10 + static_cast<unsigned int>(*p - '0');
	for (const char *p = dev_name(&b->dev) + 5; *p; p++)
		nb = nb * 10 + static_cast<unsigned int>(*p - '0');
	KT_EXPECT_EQ(nb, na + 1);
	input_free_device(b);
	struct input_dev *c = input_allocate_device();
	KT_ASSERT(c);
	unsigned int nc = 0;
	for (const char *p = dev_name(&c->dev) + 5; *p; p++)
		nc = nc * 10 + static_cast<unsigned int>(*p - '0');
	KT_EXPECT_EQ(nc, na + 2);
	input_free_device(a);
	input_free_device(c);
}

KTEST(input, registration_sets_the_defaults)
{
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	input_set_capability(dev, input_ev::key, input_code::key_reserved);
	// A relative axis without its type bit is cleared.
	dev->relbit[0] = 1;
	DeviceScope scope(dev);
	KT_ASSERT_EQ(scope.error, 0);
	KT_EXPECT(dev->evbit[0] & (1UL << input_ev::syn));
	KT_EXPECT(!(dev->keybit[0] & 1));
	KT_EXPECT_EQ(dev->relbit[0], 0UL);
	// Keys only: one report, no axes, and room for seven values.
	KT_EXPECT_EQ(dev->hint_events_per_packet, 8U);
	KT_EXPECT_EQ(dev->max_vals, 10U);
	KT_EXPECT_EQ(dev->rep[input_code::rep_delay], 250);
	KT_EXPECT_EQ(dev->rep[input_code::rep_period], 33);
	KT_EXPECT_EQ(dev->timer.data, reinterpret_cast<unsigned long>(dev));
	KT_EXPECT(dev->getkeycode && dev->setkeycode);
}

KTEST(input, packet_estimate_counts_axes_and_slots)
{
	struct input_dev *dev = input_allocate_device();
	KT_ASSERT(dev);
	dev->name = "ktest input pad";
	input_set_capability(dev, input_ev::rel, 0);
	input_set_capability(dev, input_ev::rel, 1);
	input_set_abs_params(dev, 0, 0, 100, 0, 0);
	input_set_abs_params(dev, input_code::abs_mt_position_x, 0, 100, 0, 0);
	input_set_abs_params(dev, input_code::abs_mt_tracking_id, 0, 9, 0, 0);
	__set_bit(input_ev::abs, dev->evbit);
	dev->hint_events_per_packet = 3;
	DeviceScope scope(dev);
	KT_ASSERT_EQ(scope.error, 0);
	// Ten slots: 10 + 1, x once, two multi-touch axes ten times, two
	// relative axes, seven for keys.
	KT_EXPECT_EQ(dev->hint_events_per_packet, 11U + 1 + 20 + 2 + 7);
}

KTEST(input, driver_preset_repeat_is_not_repeated_by_the_core)
{
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	__set_bit(input_ev::rep, dev->evbit);
	dev->rep[input_code::rep_delay] = 100;
	DeviceScope scope(dev);
	KT_ASSERT_EQ(scope.error, 0);
	KT_EXPECT_EQ(dev->timer.data, 0UL);
	KT_EXPECT_EQ(dev->rep[input_code::rep_period], 0);
	// Repeat events still update the parameters.
	input_event(dev, input_ev::rep, input_code::rep_period, 40);
	KT_EXPECT_EQ(dev->rep[input_code::rep_period], 40);
	key(dev, KEY_A, 1);
	KT_EXPECT(!timer_pending(&dev->timer));
	key(dev, KEY_A, 0);
}

KTEST(input, handlers_attach_only_to_matching_devices)
{
	HandlerScope keys(plain, "ktest-keys", Kind::batch);
	HandlerScope rels(rel_only, "ktest-rel", Kind::batch, rel_ids);
	KT_ASSERT_EQ(keys.error, 0);
	KT_ASSERT_EQ(rels.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	KT_EXPECT_EQ(plain.connects, 1U);
	KT_EXPECT_EQ(rel_only.connects, 0U);

	// A device the handler's match refuses.
	struct input_dev *other = new_keyboard();
	KT_ASSERT(other);
	other->name = "not a test device";
	DeviceScope foreign(other);
	KT_ASSERT_EQ(foreign.error, 0);
	KT_EXPECT_EQ(plain.connects, 1U);

	// A handler registered after the device attaches to it as well.
	HandlerScope late(second, "ktest-late", Kind::batch);
	KT_ASSERT_EQ(late.error, 0);
	KT_EXPECT_EQ(second.connects, 1U);
	kbd.release();
	KT_EXPECT_EQ(plain.disconnects, 1U);
	KT_EXPECT_EQ(second.disconnects, 1U);
}

KTEST(input, connect_failure_is_logged_unless_no_device)
{
	memset(static_cast<void *>(&plain), 0, sizeof(plain));
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	struct Case {
		int error;
		int logged;
	};
	for (const Case c : {Case{-EIO, 1}, Case{-ENODEV, 0}}) {
		const unsigned long long seq = ktest_log_seq();
		TestHandler &th = plain;
		memset(static_cast<void *>(&th), 0, sizeof(th));
		th.handler.private_ = &th;
		th.handler.name = "ktest-failing";
		th.handler.id_table = key_ids;
		th.handler.match = test_match;
		th.handler.connect = test_connect;
		th.handler.disconnect = test_disconnect;
		th.connect_error = c.error;
		KT_ASSERT_EQ(input_register_handler(&th.handler), 0);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "input: failed to attach handler ktest-failing to device input"),
			     c.logged);
		input_unregister_handler(&th.handler);
	}
}

KTEST(input, packets_carry_only_changes)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	input_set_capability(dev, input_ev::rel, 0);
	input_set_abs_params(dev, 0, 0, 1000, 8, 0);
	input_set_abs_params(dev, 1, 0, 1000, 0, 0);
	__set_bit(input_ev::abs, dev->evbit);
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	// Nothing reaches a handle that is not open.
	key(dev, KEY_A, 1);
	report(dev);
	KT_EXPECT_EQ(h->rec.batches, 0U);
	key(dev, KEY_A, 0);
	report(dev);
	KT_ASSERT_EQ(open_handle(h), 0);

	// One value and its report make one batch of two.
	key(dev, KEY_A, 1);
	report(dev);
	KT_ASSERT_EQ(h->rec.batches, 1U);
	KT_ASSERT_EQ(h->rec.count, 2U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::key, KEY_A, 1));
	KT_EXPECT(value_is(h->rec.vals[1], input_ev::syn, input_code::syn_report, 0));

	struct Step {
		unsigned int type, code;
		int value;
		bool delivered;
		int delivered_value;
	};
	const Step steps[] = {
		{input_ev::key, KEY_A, 1, false, 0}, // already down
		{input_ev::key, KEY_B, 0, false, 0}, // already up
		{input_ev::key, KEY_B, 2, true, 2},  // a repeat of a key that is up
		{input_ev::key, KEY_A, 0, true, 0},
		{input_ev::key, 100, 1, false, 0},   // not declared
		{input_ev::rel, 0, 0, false, 0},     // no movement
		{input_ev::rel, 0, -3, true, -3},
		{input_ev::abs, 0, 3, false, 0},     // within half the fuzz of 0
		{input_ev::abs, 0, 100, true, 100},  // beyond twice the fuzz
		{input_ev::abs, 0, 106, true, 101},  // within the fuzz: (3 * 100 + 106) / 4
		{input_ev::abs, 0, 101, false, 0},   // unchanged
		{input_ev::abs, 1, 5, true, 5},      // no fuzz: every change
		{input_ev::abs, 1, 5, false, 0},     // and no repeat
		{input_ev::msc, 0, 1, false, 0},     // type not declared
	};
	for (const Step &s : steps) {
		clear_record(h);
		input_event(dev, s.type, s.code, s.value);
		report(dev);
		if (!s.delivered) {
			KT_EXPECT_EQ(h->rec.count, 0U);
			continue;
		}
		KT_EXPECT_EQ(h->rec.count, 2U);
		KT_EXPECT(value_is(h->rec.vals[0], s.type, s.code, s.delivered_value));
	}
	// A report with nothing before it is not delivered.
	clear_record(h);
	report(dev);
	KT_EXPECT_EQ(h->rec.batches, 0U);
	close_handle(h);
}

KTEST(input, full_buffer_is_delivered_with_a_report_of_the_core)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	struct input_dev *dev = input_allocate_device();
	KT_ASSERT(dev);
	dev->name = "ktest input wide keyboard";
	for (unsigned int code = 1; code <= 9; code++)
		input_set_capability(dev, input_ev::key, code);
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	KT_ASSERT_EQ(dev->max_vals, 10U);
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	for (unsigned int code = 1; code <= 7; code++)
		key(dev, code, 1);
	KT_EXPECT_EQ(h->rec.batches, 0U);
	key(dev, 8, 1);
	KT_ASSERT_EQ(h->rec.batches, 1U);
	KT_ASSERT_EQ(h->rec.count, 9U);
	KT_EXPECT(value_is(h->rec.vals[7], input_ev::key, 8, 1));
	KT_EXPECT(value_is(h->rec.vals[8], input_ev::syn, input_code::syn_report, 1));
	close_handle(h);
}

KTEST(input, handler_without_events_gets_values_one_by_one)
{
	HandlerScope hs(one_by_one, "ktest-single", Kind::single);
	KT_ASSERT_EQ(hs.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(one_by_one, kbd.dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	key(kbd.dev, KEY_C, 1);
	report(kbd.dev);
	KT_EXPECT_EQ(h->rec.batches, 2U);
	KT_EXPECT_EQ(h->rec.count, 2U);
	key(kbd.dev, KEY_C, 0);
	report(kbd.dev);
	close_handle(h);
}

KTEST(input, filter_registered_later_sees_events_first)
{
	HandlerScope ordinary(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(ordinary.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	HandlerScope filter(filtering, "ktest-filter", Kind::filter);
	KT_ASSERT_EQ(filter.error, 0);
	filtering.filter_code = KEY_A;
	TestHandle *h = handle_on(plain, kbd.dev);
	TestHandle *f = handle_on(filtering, kbd.dev);
	KT_ASSERT(h && f);
	KT_EXPECT(list_first_entry(&kbd.dev->h_list, struct input_handle, d_node) == &f->handle);
	KT_ASSERT_EQ(open_handle(h), 0);
	KT_ASSERT_EQ(open_handle(f), 0);

	dispatch_seq = 0;
	key(kbd.dev, KEY_A, 1);
	report(kbd.dev);
	// The filter saw both values, swallowed the key, and the ordinary
	// handle got what was left.
	KT_EXPECT_EQ(f->rec.count, 2U);
	KT_EXPECT(f->rec.first_seq < h->rec.first_seq);
	KT_ASSERT_EQ(h->rec.count, 1U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::syn, input_code::syn_report, 0));

	clear_record(h);
	key(kbd.dev, KEY_B, 1);
	report(kbd.dev);
	KT_ASSERT_EQ(h->rec.count, 2U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::key, KEY_B, 1));
	key(kbd.dev, KEY_B, 0);
	key(kbd.dev, KEY_A, 0);
	report(kbd.dev);
	close_handle(f);
	close_handle(h);
}

KTEST(input, grab_sends_everything_to_the_grabber)
{
	HandlerScope ha(plain, "ktest-keys", Kind::batch);
	HandlerScope hb(second, "ktest-other", Kind::batch);
	KT_ASSERT_EQ(ha.error, 0);
	KT_ASSERT_EQ(hb.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *a = handle_on(plain, kbd.dev);
	TestHandle *b = handle_on(second, kbd.dev);
	KT_ASSERT(a && b);
	KT_ASSERT_EQ(open_handle(a), 0);
	KT_ASSERT_EQ(open_handle(b), 0);
	KT_ASSERT_EQ(input_grab_device(&a->handle), 0);
	KT_EXPECT_EQ(input_grab_device(&b->handle), -EBUSY);
	clear_record(a);
	clear_record(b);

	key(kbd.dev, KEY_A, 1);
	report(kbd.dev);
	KT_EXPECT_EQ(a->rec.count, 2U);
	KT_EXPECT_EQ(b->rec.count, 0U);
	// The other handle's injected events are dropped; the grabber's pass.
	input_inject_event(&b->handle, input_ev::key, KEY_B, 1);
	input_inject_event(&b->handle, input_ev::syn, input_code::syn_report, 0);
	KT_EXPECT_EQ(a->rec.count, 2U);
	KT_EXPECT(!test_bit(KEY_B, kbd.dev->key));
	input_inject_event(&a->handle, input_ev::key, KEY_B, 1);
	input_inject_event(&a->handle, input_ev::syn, input_code::syn_report, 0);
	KT_EXPECT_EQ(a->rec.count, 4U);

	const unsigned int starts_a = a->rec.starts, starts_b = b->rec.starts;
	input_release_device(&a->handle);
	KT_EXPECT_EQ(a->rec.starts, starts_a + 1);
	KT_EXPECT_EQ(b->rec.starts, starts_b + 1);
	key(kbd.dev, KEY_A, 0);
	report(kbd.dev);
	KT_EXPECT_EQ(b->rec.count, 2U);

	// Closing the grabbing handle ends its grab too.
	KT_ASSERT_EQ(input_grab_device(&b->handle), 0);
	close_handle(b);
	KT_EXPECT(kbd.dev->grab == nullptr);
	key(kbd.dev, KEY_B, 0);
	report(kbd.dev);
	close_handle(a);
}

KTEST(input, auto_repeat_runs_until_any_key_is_released)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	__set_bit(input_ev::rep, dev->evbit);
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	input_event(dev, input_ev::rep, input_code::rep_delay, 1);
	input_event(dev, input_ev::rep, input_code::rep_period, 1);
	report(dev);
	KT_EXPECT_EQ(h->rec.count, 3U);
	clear_record(h);
	key(dev, KEY_A, 1);
	report(dev);
	auto repeats = [&] {
		SpinLockIrqSaveGuard guard(dev->event_lock);
		unsigned int n = 0;
		for (unsigned int i = 0; i < h->rec.count; i++)
			n += value_is(h->rec.vals[i], input_ev::key, KEY_A, 2);
		return n;
	};
	KT_EXPECT(ktest_wait_bounded([&] { return repeats() >= 2; }));
	{
		// A repeat comes with its own report.
		SpinLockIrqSaveGuard guard(dev->event_lock);
		KT_EXPECT(value_is(h->rec.vals[2], input_ev::key, KEY_A, 2));
		KT_EXPECT(value_is(h->rec.vals[3], input_ev::syn, input_code::syn_report, 1));
	}
	// Releasing another key stops it.
	key(dev, KEY_B, 1);
	report(dev);
	key(dev, KEY_B, 0);
	report(dev);
	{
		SpinLockIrqSaveGuard guard(dev->event_lock);
		KT_EXPECT(!timer_pending(&dev->timer));
	}
	key(dev, KEY_A, 0);
	report(dev);
	close_handle(h);
}

KTEST(input, unregistering_releases_held_keys_before_disconnect)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, kbd.dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	key(kbd.dev, KEY_A, 1);
	key(kbd.dev, KEY_C, 1);
	report(kbd.dev);
	clear_record(h);
	kbd.release();
	KT_EXPECT_EQ(plain.disconnects, 1U);
	KT_EXPECT_EQ(plain.open_in_disconnect, -ENODEV);
	// Releases in code order, then a report, all before the disconnect.
	KT_ASSERT_EQ(plain.values_at_disconnect, 3U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::key, KEY_A, 0));
	KT_EXPECT(value_is(h->rec.vals[1], input_ev::key, KEY_C, 0));
	KT_EXPECT(value_is(h->rec.vals[2], input_ev::syn, input_code::syn_report, 1));
	KT_EXPECT(!h->used);
}

KTEST(input, console_keyboard_scopes_nest)
{
	KT_ASSERT(!list_empty(&kbd_handler.node));
	{
		input_ktest::WithoutConsoleKeyboard outer{KT_CURRENT};
		KT_EXPECT(list_empty(&kbd_handler.node));
		{
			input_ktest::WithoutConsoleKeyboard inner{KT_CURRENT};
			KT_EXPECT(list_empty(&kbd_handler.node));
		}
		// The inner scope gives back only what it took.
		KT_EXPECT(list_empty(&kbd_handler.node));
		// With no handles the bell and the rate reach nothing.
		struct kbd_repeat rate = {250, 33};
		KT_EXPECT_EQ(kbd_rate(&rate), 0);
		KT_EXPECT_EQ(rate.delay, 0);
		KT_EXPECT_EQ(rate.period, 0);
		kd_mksound(0, 0);
	}
	KT_EXPECT(!list_empty(&kbd_handler.node));
}

KTEST(input, unregistering_a_handler_disconnects_its_handles)
{
	input_ktest::WithoutConsoleKeyboard no_console_keyboard{KT_CURRENT};
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	KT_ASSERT_EQ(setup_handler(plain, "ktest-keys", Kind::batch), 0);
	TestHandle *h = handle_on(plain, kbd.dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	input_unregister_handler(&plain.handler);
	KT_EXPECT_EQ(plain.disconnects, 1U);
	KT_EXPECT(list_empty(&kbd.dev->h_list));
	KT_EXPECT_EQ(kbd.dev->users, 0U);
	// The device still works without handles.
	key(kbd.dev, KEY_A, 1);
	report(kbd.dev);
	key(kbd.dev, KEY_A, 0);
	report(kbd.dev);
}

namespace {
struct OpenCounts {
	int opens, closes, error;
};
constinit OpenCounts open_counts;
int counting_open(struct input_dev *)
{
	open_counts.opens++;
	return open_counts.error;
}
void counting_close(struct input_dev *) { open_counts.closes++; }
} // namespace

KTEST(input, driver_open_runs_for_the_first_user_and_its_failure_is_returned)
{
	input_ktest::WithoutConsoleKeyboard no_console_keyboard{KT_CURRENT};
	HandlerScope ha(plain, "ktest-keys", Kind::batch);
	HandlerScope hb(second, "ktest-other", Kind::batch);
	KT_ASSERT_EQ(ha.error, 0);
	KT_ASSERT_EQ(hb.error, 0);
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	dev->open = counting_open;
	dev->close = counting_close;
	open_counts = {0, 0, -EIO};
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *a = handle_on(plain, dev);
	TestHandle *b = handle_on(second, dev);
	KT_ASSERT(a && b);
	KT_EXPECT_EQ(open_handle(a), -EIO);
	KT_EXPECT_EQ(a->handle.open, 0);
	KT_EXPECT_EQ(dev->users, 0U);
	open_counts.error = 0;
	KT_ASSERT_EQ(open_handle(a), 0);
	KT_ASSERT_EQ(open_handle(b), 0);
	KT_EXPECT_EQ(open_counts.opens, 2);
	close_handle(a);
	KT_EXPECT_EQ(open_counts.closes, 0);
	close_handle(b);
	KT_EXPECT_EQ(open_counts.closes, 1);
}

KTEST(input, keymap_reads_and_moves_entries)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	static u16 keymap[4];
	const u16 initial[4] = {KEY_A, KEY_B, KEY_A, KEY_C};
	memcpy(keymap, initial, sizeof(keymap));
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	dev->keycode = keymap;
	dev->keycodesize = sizeof(keymap[0]);
	dev->keycodemax = 4;
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);

	struct input_keymap_entry ke = {};
	ke.len = 1;
	ke.scancode[0] = 1;
	KT_ASSERT_EQ(input_get_keycode(dev, &ke), 0);
	KT_EXPECT_EQ(ke.keycode, KEY_B);
	KT_EXPECT_EQ(ke.len, 4);
	KT_EXPECT_EQ(ke.index, 1);

	struct BadCase {
		u8 flags, len;
		u16 index;
		u8 scancode0;
		u32 keycode;
	};
	for (const BadCase c : {BadCase{0, 3, 0, 1, KEY_A}, BadCase{0, 1, 0, 4, KEY_A},
				BadCase{INPUT_KEYMAP_BY_INDEX, 0, 9, 0, KEY_A}, BadCase{0, 1, 0, 0, 768}}) {
		struct input_keymap_entry bad = {};
		bad.flags = c.flags;
		bad.len = c.len;
		bad.index = c.index;
		bad.scancode[0] = c.scancode0;
		bad.keycode = c.keycode;
		KT_EXPECT_EQ(input_set_keycode(dev, &bad), -EINVAL);
	}

	// Moving one of two mappings of a code keeps the code declared.
	struct input_keymap_entry move = {};
	move.flags = INPUT_KEYMAP_BY_INDEX;
	move.index = 0;
	move.keycode = KEY_D;
	KT_ASSERT_EQ(input_set_keycode(dev, &move), 0);
	KT_EXPECT(test_bit(KEY_A, dev->keybit));
	KT_EXPECT_EQ(keymap[0], KEY_D);

	// Moving the last mapping of a pressed key releases it.
	key(dev, KEY_C, 1);
	report(dev);
	clear_record(h);
	move.index = 3;
	move.keycode = KEY_D;
	KT_ASSERT_EQ(input_set_keycode(dev, &move), 0);
	KT_EXPECT(!test_bit(KEY_C, dev->keybit));
	KT_EXPECT(!test_bit(KEY_C, dev->key));
	KT_ASSERT_EQ(h->rec.count, 2U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::key, KEY_C, 0));
	KT_EXPECT(value_is(h->rec.vals[1], input_ev::syn, input_code::syn_report, 1));

	// A code too wide for one-byte entries.
	static u8 narrow[2] = {KEY_A, KEY_B};
	dev->keycode = narrow;
	dev->keycodesize = 1;
	dev->keycodemax = 2;
	move.index = 0;
	move.keycode = 300;
	KT_EXPECT_EQ(input_set_keycode(dev, &move), -EINVAL);
	close_handle(h);
}

KTEST(input, full_legacy_range_gives_a_dynamic_minor_only_when_allowed)
{
	const int first = input_get_new_minor(64, 2, false);
	const int second_minor = input_get_new_minor(64, 2, false);
	KT_EXPECT_EQ(first, 64);
	KT_EXPECT_EQ(second_minor, 65);
	KT_EXPECT(input_get_new_minor(64, 2, false) < 0);
	const int dynamic = input_get_new_minor(64, 2, true);
	KT_EXPECT(dynamic >= static_cast<int>(INPUT_FIRST_DYNAMIC_DEV) && dynamic < static_cast<int>(INPUT_DEVICES));
	const int only_dynamic = input_get_new_minor(-1, 0, false);
	KT_EXPECT(only_dynamic >= static_cast<int>(INPUT_FIRST_DYNAMIC_DEV) && only_dynamic != dynamic);
	for (int m : {first, second_minor, dynamic, only_dynamic})
		if (m >= 0)
			input_free_minor(static_cast<unsigned int>(m));
	KT_EXPECT_EQ(input_get_new_minor(64, 2, false), 64);
	input_free_minor(64);
}

KTEST(input, unknown_capability_type_is_logged_and_ignored)
{
	struct input_dev *dev = input_allocate_device();
	KT_ASSERT(dev);
	const unsigned long long seq = ktest_log_seq();
	input_set_capability(dev, 9, 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "input: input_set_capability: unknown type 9 (code 1)"), 1);
	KT_EXPECT_EQ(dev->evbit[0], 0UL);
	// Power events have no bitmap: only the type bit.
	input_set_capability(dev, input_ev::pwr, 5);
	KT_EXPECT_EQ(dev->evbit[0], 1UL << input_ev::pwr);
	// A code past its bitmap, or an axis past the table, would write
	// beyond them: refused.
	input_set_capability(dev, input_ev::key, input_max::key + 1);
	KT_EXPECT(!(dev->evbit[0] & (1UL << input_ev::key)));
	input_set_abs_params(dev, input_max::abs + 1, 0, 1, 0, 0);
	KT_EXPECT(dev->absinfo == nullptr);
	input_free_device(dev);
}

KTEST(input, device_nodes_are_named_under_input)
{
	struct input_dev *dev = input_allocate_device();
	KT_ASSERT(dev);
	char *node = input_class.devnode(&dev->dev, nullptr);
	KT_ASSERT(node);
	KT_EXPECT(!strncmp(node, "input/input", 11));
	KT_EXPECT_STREQ(node + 6, dev_name(&dev->dev));
	kfree(node);
	input_free_device(dev);
}

namespace {
struct LedCall {
	unsigned int type, code;
	int value;
};
constinit LedCall led_calls[8];
constinit unsigned int led_count;
int record_device_event(struct input_dev *, unsigned int type, unsigned int code, int value)
{
	if (led_count < 8)
		led_calls[led_count++] = {type, code, value};
	return 0;
}
} // namespace

KTEST(input, reset_sends_the_led_state_and_releases_keys)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	input_set_capability(dev, input_ev::led, 0);
	input_set_capability(dev, input_ev::led, 1);
	dev->event = record_device_event;
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	led_count = 0;
	input_event(dev, input_ev::led, 1, 1);
	KT_ASSERT_EQ(led_count, 1U);
	key(dev, KEY_B, 1);
	report(dev);
	led_count = 0;
	clear_record(h);
	input_reset_device(dev);
	KT_ASSERT_EQ(led_count, 2U);
	KT_EXPECT(led_calls[0].type == input_ev::led && led_calls[0].code == 0 && led_calls[0].value == 0);
	KT_EXPECT(led_calls[1].type == input_ev::led && led_calls[1].code == 1 && led_calls[1].value == 1);
	KT_ASSERT_EQ(h->rec.count, 2U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::key, KEY_B, 0));
	close_handle(h);
}

KTEST(input, uevent_lists_identity_bitmaps_and_modalias)
{
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	dev->id = {0x11, 0x1, 0xab, 0x2};
	dev->phys = "ktest/input0";
	input_set_capability(dev, input_ev::key, 200);
	input_set_capability(dev, input_ev::msc, 4);
	DeviceScope kbd(dev);
	KT_ASSERT_EQ(kbd.error, 0);
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KT_ASSERT(env);
	KT_ASSERT_EQ(dev->dev.type->uevent(&dev->dev, env), 0);
	const char *expected[] = {
		"PRODUCT=11/1/ab/2",
		"NAME=\"ktest input keyboard\"",
		"PHYS=\"ktest/input0\"",
		"PROP=0",
		"EV=13",
		"KEY=100 0 0 1400140000000",
		"MSC=10",
		"MODALIAS=input:b0011v0001p00ABe0002-e0,1,4,kC8,ram4,lsfw",
	};
	KT_ASSERT_EQ(env->envp_idx, static_cast<int>(sizeof(expected) / sizeof(expected[0])));
	for (int i = 0; i < env->envp_idx; i++)
		KT_EXPECT_STREQ(env->envp[i], expected[i]);

	// A modalias that does not fit fails the uevent.
	for (unsigned int code = 113; code < 700; code++)
		input_set_capability(dev, input_ev::key, code);
	memset(static_cast<void *>(env), 0, sizeof(*env));
	env->buflen = UEVENT_BUFFER_SIZE - 900;
	KT_EXPECT_EQ(dev->dev.type->uevent(&dev->dev, env), -ENOMEM);
	kfree(env);
}

namespace {
constinit struct device managed_parent;
void managed_parent_release(struct device *) {}
} // namespace

KTEST(input, managed_device_is_unregistered_with_its_parent)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	memset(static_cast<void *>(&managed_parent), 0, sizeof(managed_parent));
	device_initialize(&managed_parent);
	managed_parent.release = managed_parent_release;
	KT_ASSERT_EQ(dev_set_name(&managed_parent, "ktest-input-parent"), 0);
	KT_ASSERT_EQ(device_add(&managed_parent), 0);
	struct input_dev *dev = devm_input_allocate_device(&managed_parent);
	KT_ASSERT(dev);
	dev->name = "ktest input managed";
	input_set_capability(dev, input_ev::key, KEY_A);
	KT_ASSERT_EQ(input_register_device(dev), 0);
	KT_EXPECT_EQ(plain.connects, 1U);
	// What the parent's driver unbinding releases: the device is
	// unregistered, then its reference dropped.
	devres_release_all(&managed_parent);
	KT_EXPECT_EQ(plain.disconnects, 1U);
	device_unregister(&managed_parent);
}

KTEST(input, devices_file_poll_reports_each_change_once)
{
	struct file *file = ktest_open_in_proc("bus/input/devices");
	KT_ASSERT(!IS_ERR(file));
	auto poll = [&] { return file->f_op->poll(file, nullptr) & (POLLIN | POLLRDNORM); };
	// A new reader is told of any change since start-up once, then
	// it is quiet.
	poll();
	KT_EXPECT_EQ(poll(), 0U);
	{
		DeviceScope kbd(new_keyboard());
		KT_ASSERT_EQ(kbd.error, 0);
		KT_EXPECT_EQ(poll(), POLLIN | POLLRDNORM);
		KT_EXPECT_EQ(poll(), 0U);
	}
	KT_EXPECT_EQ(poll(), POLLIN | POLLRDNORM);
	{
		HandlerScope hs(plain, "ktest-keys", Kind::batch);
		KT_ASSERT_EQ(hs.error, 0);
		KT_EXPECT_EQ(poll(), POLLIN | POLLRDNORM);
	}
	KT_EXPECT_EQ(poll(), POLLIN | POLLRDNORM);
	KT_EXPECT_EQ(poll(), 0U);
	fput(file);
}

namespace {
int count_handle(struct input_handle *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}
int stop_at_first(struct input_handle *handle, void *data)
{
	*static_cast<struct input_handle **>(data) = handle;
	return 7;
}
int flush_result(struct input_dev *, struct file *) { return 5; }
} // namespace

KTEST(input, for_each_handle_visits_all_until_one_answers)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	DeviceScope one(new_keyboard());
	DeviceScope two(new_keyboard());
	KT_ASSERT_EQ(one.error, 0);
	KT_ASSERT_EQ(two.error, 0);
	int count = 0;
	KT_EXPECT_EQ(input_handler_for_each_handle(&plain.handler, &count, count_handle), 0);
	KT_EXPECT_EQ(count, 2);
	struct input_handle *first = nullptr;
	KT_EXPECT_EQ(input_handler_for_each_handle(&plain.handler, &first, stop_at_first), 7);
	KT_EXPECT(first && first->dev == one.dev);
}

KTEST(input, flush_returns_the_drivers_answer)
{
	HandlerScope hs(plain, "ktest-keys", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	DeviceScope kbd(new_keyboard());
	KT_ASSERT_EQ(kbd.error, 0);
	TestHandle *h = handle_on(plain, kbd.dev);
	KT_ASSERT(h);
	KT_EXPECT_EQ(input_flush_device(&h->handle, nullptr), 0);
	kbd.dev->flush = flush_result;
	KT_EXPECT_EQ(input_flush_device(&h->handle, nullptr), 5);
}

// ------------------------------------------------------------ multi-touch slots

namespace {

constexpr unsigned int MT_X = input_code::abs_mt_position_x, MT_Y = input_code::abs_mt_position_y,
		       MT_ID = input_code::abs_mt_tracking_id, MT_SLOT = input_code::abs_mt_slot,
		       MT_TOOL = input_code::abs_mt_tool_type, MT_PRESSURE = input_code::abs_mt_pressure;

// A touch pad with position, and pressure if asked, per contact; without
// slots and not registered. TouchpadScope gives it both; a case that looks
// at it before registration holds it in an UnregisteredTouchpad.
struct input_dev *new_touchpad(bool pressure)
{
	struct input_dev *dev = input_allocate_device();
	if (!dev)
		return nullptr;
	dev->name = "ktest input touchpad";
	input_set_abs_params(dev, MT_X, 0, 1000, 4, 0);
	input_set_abs_params(dev, MT_Y, 0, 800, 0, 0);
	if (pressure)
		input_set_abs_params(dev, MT_PRESSURE, 0, 255, 0, 0);
	input_set_abs_params(dev, MT_TOOL, 0, 2, 0, 0);
	return dev;
}

// A touch pad given `slots` contacts by input_mt_init_slots with `flags`,
// registered for the scope; freed unregistered when either step fails.
class TouchpadScope {
public:
	TouchpadScope(bool pressure, unsigned int slots, unsigned int flags)
		: scope_(with_slots(new_touchpad(pressure), slots, flags, slots_error_))
	{
	}
	int error() const { return slots_error_ ? slots_error_ : scope_.error; }
	struct input_dev *dev() const { return scope_.dev; }

private:
	static struct input_dev *with_slots(struct input_dev *dev, unsigned int slots, unsigned int flags, int &error)
	{
		error = dev ? input_mt_init_slots(dev, slots, flags) : 0;
		if (error) {
			input_free_device(dev);
			return nullptr;
		}
		return dev;
	}
	int slots_error_ = 0;
	DeviceScope scope_;
};

// A touch pad the case works on before registering it, freed at the end
// unless handed to a DeviceScope first (which frees it if registration
// fails), so that an early return leaks nothing.
class UnregisteredTouchpad {
public:
	explicit UnregisteredTouchpad(bool pressure) : dev(new_touchpad(pressure)) {}
	~UnregisteredTouchpad()
	{
		if (dev)
			input_free_device(dev);
	}
	UnregisteredTouchpad(const UnregisteredTouchpad &) = delete;
	UnregisteredTouchpad &operator=(const UnregisteredTouchpad &) = delete;
	struct input_dev *hand_over()
	{
		struct input_dev *d = dev;
		dev = nullptr;
		return d;
	}
	struct input_dev *dev;
};

void abs(struct input_dev *dev, unsigned int code, int value) { input_event(dev, input_ev::abs, code, value); }

bool recorded(const Record &rec, unsigned int type, unsigned int code, int value)
{
	for (unsigned int i = 0; i < rec.count; i++)
		if (value_is(rec.vals[i], type, code, value))
			return true;
	return false;
}

} // namespace

KTEST(input_mt, init_keeps_its_state_for_the_same_count_only)
{
	UnregisteredTouchpad pad(true);
	KT_ASSERT(pad.dev);
	struct input_dev *dev = pad.dev;
	KT_EXPECT_EQ(input_mt_init_slots(dev, 0, INPUT_MT_POINTER), 0);
	KT_EXPECT(!dev->mt);
	KT_ASSERT_EQ(input_mt_init_slots(dev, 4, INPUT_MT_POINTER | INPUT_MT_SEMI_MT), 0);
	struct input_mt *mt = dev->mt;
	KT_ASSERT(mt);
	KT_EXPECT_EQ(input_mt_init_slots(dev, 4, INPUT_MT_DIRECT), 0);
	KT_EXPECT(dev->mt == mt);
	KT_EXPECT_EQ(input_mt_init_slots(dev, 3, INPUT_MT_POINTER), -EINVAL);
	KT_EXPECT(dev->mt == mt);

	KT_EXPECT_EQ(dev->absinfo[MT_SLOT].maximum, 3);
	KT_EXPECT_EQ(dev->absinfo[MT_ID].maximum, 0xffff);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(mt->slots[i].abs[MT_ID - input_code::abs_mt_first], -1);
	// The emulated pointer takes the contact ranges without their fuzz.
	KT_EXPECT(test_bit(input_code::abs_x, dev->absbit));
	KT_EXPECT_EQ(dev->absinfo[input_code::abs_x].maximum, 1000);
	KT_EXPECT_EQ(dev->absinfo[input_code::abs_x].fuzz, 0);
	KT_EXPECT_EQ(dev->absinfo[input_code::abs_pressure].maximum, 255);
	struct {
		unsigned int code;
		bool declared;
	} const keys[] = {{input_code::btn_touch, true},	  {input_code::btn_tool_finger, true},
			  {input_code::btn_tool_doubletap, true}, {input_code::btn_tool_tripletap, true},
			  {input_code::btn_tool_quadtap, true},	  {input_code::btn_tool_quinttap, false}};
	for (const auto &k : keys)
		KT_EXPECT_EQ(!!test_bit(k.code, dev->keybit), k.declared);
	KT_EXPECT_EQ(dev->propbit[0], (1UL << input_code::prop_pointer) | (1UL << input_code::prop_semi_mt));
	KT_EXPECT(!mt->red);
	// The slot count sizes the packet.
	DeviceScope scope(pad.hand_over());
	KT_ASSERT_EQ(scope.error, 0);
	KT_EXPECT(dev->hint_events_per_packet >= 4U * 6);
}

KTEST(input_mt, slot_value_goes_once_before_the_first_change_of_a_slot)
{
	HandlerScope hs(plain, "ktest-touch", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	TouchpadScope pad(false, 2, INPUT_MT_DIRECT);
	KT_ASSERT_EQ(pad.error(), 0);
	struct input_dev *dev = pad.dev();
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);

	abs(dev, MT_SLOT, 1);
	abs(dev, MT_SLOT, 7); // past the slots: ignored
	KT_EXPECT_EQ(dev->mt->slot, 1);
	abs(dev, MT_Y, 300);
	abs(dev, MT_Y, 300); // unchanged in this slot
	abs(dev, MT_X, 500);
	report(dev);
	KT_ASSERT_EQ(h->rec.count, 4U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::abs, MT_SLOT, 1));
	KT_EXPECT(value_is(h->rec.vals[1], input_ev::abs, MT_Y, 300));
	KT_EXPECT(value_is(h->rec.vals[2], input_ev::abs, MT_X, 500));
	// Slot 0 still holds its own values: 300 is a change there.
	clear_record(h);
	abs(dev, MT_SLOT, 0);
	abs(dev, MT_Y, 300);
	report(dev);
	KT_ASSERT_EQ(h->rec.count, 3U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::abs, MT_SLOT, 0));
	// A selection alone delivers nothing.
	clear_record(h);
	abs(dev, MT_SLOT, 1);
	report(dev);
	KT_EXPECT_EQ(h->rec.count, 0U);
}

KTEST(input_mt, contact_with_a_new_tool_type_gets_a_new_tracking_id)
{
	TouchpadScope pad(false, 2, INPUT_MT_DIRECT);
	KT_ASSERT_EQ(pad.error(), 0);
	struct input_dev *dev = pad.dev();
	struct input_mt *mt = dev->mt;
	auto id_of = [mt](int s) { return mt->slots[s].abs[MT_ID - input_code::abs_mt_first]; };
	input_mt_report_slot_state(dev, 0, true);
	KT_EXPECT_EQ(id_of(0), 0);
	input_mt_report_slot_state(dev, 0, true);
	KT_EXPECT_EQ(id_of(0), 0);
	input_mt_report_slot_state(dev, 1, true);
	KT_EXPECT_EQ(id_of(0), 1);
	KT_EXPECT_EQ(mt->slots[0].abs[MT_TOOL - input_code::abs_mt_first], 1);
	input_mt_report_slot_state(dev, 1, false);
	KT_EXPECT_EQ(id_of(0), -1);
	KT_EXPECT_EQ(mt->trkid, 2);
}

KTEST(input_mt, drop_flag_releases_slots_not_reported_in_the_frame)
{
	HandlerScope hs(plain, "ktest-touch", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	TouchpadScope pad(false, 2, INPUT_MT_DIRECT | INPUT_MT_DROP_UNUSED);
	KT_ASSERT_EQ(pad.error(), 0);
	struct input_dev *dev = pad.dev();
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);
	for (int s : {0, 1}) {
		abs(dev, MT_SLOT, s);
		input_mt_report_slot_state(dev, 0, true);
	}
	input_mt_sync_frame(dev);
	report(dev);
	// Only slot 1 is reported in the next frame: slot 0 is released.
	clear_record(h);
	abs(dev, MT_SLOT, 1);
	input_mt_report_slot_state(dev, 0, true);
	input_mt_sync_frame(dev);
	report(dev);
	KT_EXPECT_EQ(dev->mt->slots[0].abs[MT_ID - input_code::abs_mt_first], -1);
	KT_EXPECT_EQ(dev->mt->slots[1].abs[MT_ID - input_code::abs_mt_first], 1);
	KT_ASSERT(h->rec.count >= 2U);
	KT_EXPECT(value_is(h->rec.vals[0], input_ev::abs, MT_SLOT, 0));
	KT_EXPECT(value_is(h->rec.vals[1], input_ev::abs, MT_ID, -1));
}

KTEST(input_mt, pointer_emulation_follows_the_oldest_contact_and_lifts_to_zero)
{
	HandlerScope hs(plain, "ktest-touch", Kind::batch);
	KT_ASSERT_EQ(hs.error, 0);
	TouchpadScope pad(true, 2, INPUT_MT_POINTER);
	KT_ASSERT_EQ(pad.error(), 0);
	struct input_dev *dev = pad.dev();
	TestHandle *h = handle_on(plain, dev);
	KT_ASSERT(h);
	KT_ASSERT_EQ(open_handle(h), 0);

	abs(dev, MT_SLOT, 1);
	input_mt_report_slot_state(dev, 0, true); // the older contact
	abs(dev, MT_X, 40);
	abs(dev, MT_Y, 30);
	abs(dev, MT_PRESSURE, 20);
	abs(dev, MT_SLOT, 0);
	input_mt_report_slot_state(dev, 0, true);
	abs(dev, MT_X, 900);
	input_mt_sync_frame(dev);
	report(dev);
	KT_EXPECT(recorded(h->rec, input_ev::key, input_code::btn_touch, 1));
	KT_EXPECT(recorded(h->rec, input_ev::key, input_code::btn_tool_doubletap, 1));
	KT_EXPECT(recorded(h->rec, input_ev::abs, input_code::abs_x, 40));
	KT_EXPECT(recorded(h->rec, input_ev::abs, input_code::abs_y, 30));
	KT_EXPECT(recorded(h->rec, input_ev::abs, input_code::abs_pressure, 20));

	clear_record(h);
	for (int s : {0, 1}) {
		abs(dev, MT_SLOT, s);
		input_mt_report_slot_state(dev, 0, false);
	}
	input_mt_sync_frame(dev);
	report(dev);
	KT_EXPECT(recorded(h->rec, input_ev::key, input_code::btn_touch, 0));
	KT_EXPECT(recorded(h->rec, input_ev::key, input_code::btn_tool_doubletap, 0));
	KT_EXPECT(recorded(h->rec, input_ev::abs, input_code::abs_pressure, 0));
}

KTEST(input_mt, assignment_checks_and_free_slots_in_order)
{
	UnregisteredTouchpad pad(false);
	KT_ASSERT(pad.dev);
	struct input_dev *dev = pad.dev;
	int out[4] = {9, 9, 9, 9};
	const struct input_mt_pos pos[] = {{10, 10}, {20, 20}, {30, 30}, {40, 40}};
	KT_EXPECT_EQ(input_mt_assign_slots(dev, out, pos, 2), -ENXIO);
	KT_EXPECT_EQ(input_mt_get_slot_by_key(dev, 5), -1);
	KT_ASSERT_EQ(input_mt_init_slots(dev, 3, INPUT_MT_DIRECT | INPUT_MT_TRACK), 0);
	KT_ASSERT(dev->mt->red);
	DeviceScope scope(pad.hand_over());
	KT_ASSERT_EQ(scope.error, 0);
	KT_EXPECT_EQ(input_mt_assign_slots(dev, out, pos, 4), -EINVAL);
	KT_EXPECT_EQ(input_mt_assign_slots(dev, out, pos, 0), 0);
	KT_EXPECT_EQ(out[0], 9);
	KT_ASSERT_EQ(input_mt_assign_slots(dev, out, pos, 3), 0);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(out[i], i);
	KT_EXPECT_EQ(input_mt_get_slot_by_key(dev, 5), 0);
	KT_EXPECT_EQ(dev->mt->slots[0].key, 5U);
}

// ------------------------------------------------------------ force feedback

namespace {

struct FakeFf {
	int uploads, erases, erase_error;
	int played_id, played_value, plays;
	int gain, autocenter;
	bool destroyed;
};
constinit FakeFf fake_ff;

int fake_upload(struct input_dev *, struct ff_effect *, struct ff_effect *)
{
	fake_ff.uploads++;
	return 0;
}
int fake_erase(struct input_dev *, int)
{
	fake_ff.erases++;
	return fake_ff.erase_error;
}
int fake_playback(struct input_dev *, int id, int value)
{
	fake_ff.plays++;
	fake_ff.played_id = id;
	fake_ff.played_value = value;
	return 0;
}
void fake_gain(struct input_dev *, u16 gain) { fake_ff.gain = gain; }
void fake_destroy(struct ff_device *) { fake_ff.destroyed = true; }

// A device whose driver plays periodic sine effects and sets the gain,
// with `slots` effects; registered by DeviceScope.
struct input_dev *new_ff_device(unsigned int slots)
{
	fake_ff = {};
	fake_ff.gain = -1;
	struct input_dev *dev = new_keyboard();
	if (!dev)
		return nullptr;
	for (unsigned int code : {input_code::ff_periodic, input_code::ff_sine, input_code::ff_gain})
		input_set_capability(dev, input_ev::ff, code);
	if (input_ff_create(dev, slots)) {
		input_free_device(dev);
		return nullptr;
	}
	dev->ff->upload = fake_upload;
	dev->ff->erase = fake_erase;
	dev->ff->playback = fake_playback;
	dev->ff->set_gain = fake_gain;
	dev->ff->destroy = fake_destroy;
	return dev;
}

struct ff_effect sine_effect(int id)
{
	struct ff_effect e = {};
	e.type = input_code::ff_periodic;
	e.id = static_cast<s16>(id);
	e.u.periodic.waveform = input_code::ff_sine;
	return e;
}

// Stand-ins for two open files; only their addresses are compared.
constinit char file_a_token, file_b_token;
struct file *const file_a = reinterpret_cast<struct file *>(&file_a_token);
struct file *const file_b = reinterpret_cast<struct file *>(&file_b_token);

} // namespace

KTEST(input_ff, create_declares_the_type_and_emulates_rumble)
{
	struct input_dev *dev = new_keyboard();
	KT_ASSERT(dev);
	KT_EXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
	KT_EXPECT(!dev->ff);
	input_free_device(dev);

	dev = new_ff_device(2);
	KT_ASSERT(dev);
	KT_EXPECT(test_bit(input_ev::ff, dev->evbit));
	KT_EXPECT(test_bit(input_code::ff_rumble, dev->ffbit));
	KT_EXPECT(!test_bit(input_code::ff_rumble, dev->ff->ffbit));
	KT_EXPECT(dev->event == input_ff_event);
	KT_EXPECT_EQ(dev->ff->max_effects, 2);
	// Rumble is stored as the full-strength sine the driver can play.
	struct ff_effect rumble = {};
	rumble.type = input_code::ff_rumble;
	rumble.id = -1;
	KT_ASSERT_EQ(input_ff_upload(dev, &rumble, file_a), 0);
	KT_EXPECT_EQ(rumble.id, 0);
	KT_EXPECT_EQ(dev->ff->effects[0].type, input_code::ff_periodic);
	KT_EXPECT_EQ(dev->ff->effects[0].u.periodic.waveform, input_code::ff_sine);
	KT_EXPECT_EQ(dev->ff->effects[0].u.periodic.period, 50);
	KT_EXPECT_EQ(dev->ff->effects[0].u.periodic.magnitude, 0x7fff);
	KT_EXPECT(dev->ff->effect_owners[0] == file_a);
	// Freeing the device takes the state and the driver's part with it.
	input_free_device(dev);
	KT_EXPECT(fake_ff.destroyed);
}

KTEST(input_ff, effects_belong_to_the_file_that_uploaded_them)
{
	DeviceScope scope(new_ff_device(2));
	KT_ASSERT_EQ(scope.error, 0);
	struct input_dev *dev = scope.dev;
	struct ff_effect a = sine_effect(-1), b = sine_effect(-1), full = sine_effect(-1);
	KT_ASSERT_EQ(input_ff_upload(dev, &a, file_a), 0);
	KT_ASSERT_EQ(input_ff_upload(dev, &b, file_b), 0);
	KT_EXPECT_EQ(a.id, 0);
	KT_EXPECT_EQ(b.id, 1);
	KT_EXPECT_EQ(input_ff_upload(dev, &full, file_a), -ENOSPC);

	struct ff_effect update = sine_effect(1);
	KT_EXPECT_EQ(input_ff_upload(dev, &update, file_a), -EACCES);
	update.u.periodic.waveform = 0x5b;
	input_set_capability(dev, input_ev::ff, 0x5b);
	KT_EXPECT_EQ(input_ff_upload(dev, &update, file_b), -EINVAL); // another waveform
	struct ff_effect stale = sine_effect(5);
	KT_EXPECT_EQ(input_ff_upload(dev, &stale, file_a), -EINVAL);
	struct ff_effect undeclared = sine_effect(-1);
	undeclared.type = 0x52;
	KT_EXPECT_EQ(input_ff_upload(dev, &undeclared, file_a), -EINVAL);
	KT_EXPECT_EQ(fake_ff.uploads, 2);

	KT_EXPECT_EQ(input_ff_erase(dev, 1, file_a), -EACCES);
	// A failed erase leaves the effect with its owner.
	fake_ff.erase_error = -EIO;
	KT_EXPECT_EQ(input_ff_erase(dev, 0, file_a), -EIO);
	KT_EXPECT(dev->ff->effect_owners[0] == file_a);
	// So does one the core itself tried to erase.
	KT_EXPECT_EQ(input_ff_erase(dev, 1, nullptr), -EIO);
	KT_EXPECT(dev->ff->effect_owners[1] == file_b);
	fake_ff.erase_error = 0;
	// Flushing a file erases its effects only, stopping each first.
	KT_EXPECT_EQ(dev->flush(dev, file_a), 0);
	KT_EXPECT(!dev->ff->effect_owners[0]);
	KT_EXPECT(dev->ff->effect_owners[1] == file_b);
	KT_EXPECT_EQ(fake_ff.played_id, 0);
	KT_EXPECT_EQ(fake_ff.played_value, 0);
	KT_EXPECT_EQ(input_ff_erase(dev, 0, file_a), -EINVAL);
}

KTEST(input_ff, events_play_owned_effects_and_bound_the_gain)
{
	DeviceScope scope(new_ff_device(2));
	KT_ASSERT_EQ(scope.error, 0);
	struct input_dev *dev = scope.dev;
	struct ff_effect a = sine_effect(-1);
	KT_ASSERT_EQ(input_ff_upload(dev, &a, file_a), 0);
	input_event(dev, input_ev::ff, 0, 3);
	KT_EXPECT_EQ(fake_ff.plays, 1);
	KT_EXPECT_EQ(fake_ff.played_value, 3);
	input_event(dev, input_ev::ff, 1, 1); // a free slot plays nothing
	KT_EXPECT_EQ(fake_ff.plays, 1);
	input_event(dev, input_ev::ff, input_code::ff_gain, 65536);
	KT_EXPECT_EQ(fake_ff.gain, -1);
	input_event(dev, input_ev::ff, input_code::ff_gain, 65535);
	KT_EXPECT_EQ(fake_ff.gain, 65535);
	input_ff_destroy(dev);
	KT_EXPECT(!test_bit(input_ev::ff, dev->evbit));
	KT_EXPECT_EQ(input_ff_upload(dev, &a, file_a), -ENOSYS);
	KT_EXPECT_EQ(input_ff_erase(dev, 0, file_a), -ENOSYS);
}

// ------------------------------------------------------------ 32-bit layouts

namespace {

// Marks the running call as one from a 32-bit program for a scope.
struct CompatCallScope {
	CompatCallScope() { current_thread_info()->status |= TS_COMPAT; }
	~CompatCallScope() { current_thread_info()->status &= ~TS_COMPAT; }
};

} // namespace

KTEST(input_compat, effect_size_must_match_the_callers_layout)
{
	KernelAddrLimitGuard wide;
	u8 buf[48] = {};
	buf[0] = input_code::ff_periodic;
	buf[16] = input_code::ff_custom;
	buf[40] = 0x78, buf[41] = 0x56, buf[42] = 0x34, buf[43] = 0x92;
	struct ff_effect e;
	const char *user = reinterpret_cast<const char *>(buf);
	KT_EXPECT_EQ(input_ff_effect_from_user(user, 44, &e), -EINVAL);
	KT_EXPECT_EQ(input_ff_effect_from_user(user, 48, &e), 0);
	{
		CompatCallScope compat;
		KT_EXPECT_EQ(input_ff_effect_from_user(user, 24, &e), -EINVAL);
		KT_EXPECT_EQ(input_ff_effect_from_user(user, 48, &e), -EINVAL);
		KT_ASSERT_EQ(input_ff_effect_from_user(user, 44, &e), 0);
	}
	KT_EXPECT_EQ(reinterpret_cast<unsigned long>(e.u.periodic.custom_data), 0x92345678UL);
}

KTEST(input_compat, events_in_the_callers_layout)
{
	KernelAddrLimitGuard wide;
	struct input_event ev = {-3, 250, input_ev::key, 30, 1};
	u8 buf[24];
	memset(buf, 0xaa, sizeof(buf));
	{
		CompatCallScope compat;
		KT_ASSERT_EQ(input_event_to_user(reinterpret_cast<char *>(buf), &ev), 0);
		struct input_event_compat out;
		memcpy(&out, buf, sizeof(out));
		KT_EXPECT_EQ(out.sec, -3);
		KT_EXPECT_EQ(out.usec, 250);
		KT_EXPECT_EQ(out.code, 30U);
		KT_EXPECT_EQ(buf[16], 0xaa); // nothing past 16 bytes
		struct input_event back = {};
		KT_ASSERT_EQ(input_event_from_user(reinterpret_cast<const char *>(buf), &back), 0);
		KT_EXPECT_EQ(back.sec, -3);
		KT_EXPECT_EQ(back.value, 1);
	}
	KT_ASSERT_EQ(input_event_to_user(reinterpret_cast<char *>(buf), &ev), 0);
	struct input_event native;
	memcpy(&native, buf, sizeof(native));
	KT_EXPECT_EQ(native.sec, -3);
	KT_EXPECT_EQ(native.value, 1);
	// A kernel address from a caller limited to user memory.
	set_fs(USER_ADDR_LIMIT);
	const int fault = input_event_from_user(reinterpret_cast<const char *>(buf), &native);
	set_fs(KERNEL_ADDR_LIMIT);
	KT_EXPECT_EQ(fault, -EFAULT);
}
