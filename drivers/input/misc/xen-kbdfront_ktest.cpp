// The Xen virtual keyboard and pointer front end against a back end the
// test plays through the Xen services' test mode: probing and connecting
// with the store keys, ring events replayed on the two devices (keys,
// relative and absolute motion, the wheel, unknown types and keys, a ring
// that wraps), the back end's state changes, resume, and failures that
// undo what was made.
#include "xen-kbdfront.h"

#include "../input_ktest.h"

#include <asm/page.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/input.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen_interface.h>
#include <varno/xen_test.h>

#include <initializer_list>

// The front end's devices come from the store's directories, which only
// a boot over the stand-in hypervisor's store daemon has.
#define REQUIRE_STORE_OR_SKIP()                                                              \
	do {                                                                                 \
		if (!xen_domain() || !xen_store_interface || !READ_ONCE(xenstored_ready))   \
			KT_SKIP("not a Xen guest");                                           \
	} while (0)

namespace {

using input_ktest::Recorder;

constexpr const char *NODE = "device/vkbd/0";
constexpr const char *BACKEND = "backend/vkbd/1/0";
constexpr unsigned int KEY_A = 30, BTN_LEFT = 272, REL_X = 0, REL_Y = 1;

constinit Recorder keyboard_recorder, pointer_recorder;

bool keyboard_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strcmp(dev->name, "Xen Virtual Keyboard");
}

bool pointer_match(struct input_handler *, struct input_dev *dev)
{
	return dev->name && !strcmp(dev->name, "Xen Virtual Pointer");
}

// The back end of one virtual keyboard: the test mode, the driver, the
// device and recorders on both input devices. abs: the back end offers
// absolute pointing.
class Backend {
public:
	// failing_write: the front end's first store write fails with it.
	Backend(struct ktest *t, bool abs, int failing_write = 0)
		: mode_({xen_domain::hvm, true, false}), without_console_(t)
	{
		if (abs)
			xen_test_store_write("backend/vkbd/1/0/feature-abs-pointer", "1");
		init_error_ = xenkbd_init();
		if (init_error_)
			return;
		keyboard_error_ = input_ktest::recorder_register(&keyboard_recorder, "ktest-xenkbd-kbd", keyboard_match);
		pointer_error_ = input_ktest::recorder_register(&pointer_recorder, "ktest-xenkbd-ptr", pointer_match);
		if (failing_write)
			xen_test_store_fail_writes(1, failing_write);
		dev_ = xen_test_add_device("vkbd", NODE, BACKEND);
		if (IS_ERR(dev_))
			dev_ = nullptr;
	}
	~Backend()
	{
		if (dev_)
			xen_test_remove_device(dev_);
		if (!pointer_error_ && !init_error_)
			input_unregister_handler(&pointer_recorder.handler);
		if (!keyboard_error_ && !init_error_)
			input_unregister_handler(&keyboard_recorder.handler);
		if (!init_error_)
			xenkbd_cleanup();
	}
	bool ready() const { return !init_error_ && !keyboard_error_ && !pointer_error_ && dev_; }
	bool probed() const { return dev_ && dev_get_drvdata(&dev_->dev); }
	struct xenbus_device *dev() const { return dev_; }
	void forget_device()
	{
		xen_test_remove_device(dev_);
		dev_ = nullptr;
	}

	// The shared page and the channel, as the front end published them.
	struct xenkbd_page *page() const
	{
		long mfn = xen_test_store_number(NODE, "page-ref");
		return mfn > 0 ? static_cast<struct xenkbd_page *>(mfn_to_virt(static_cast<unsigned long>(mfn))) : nullptr;
	}
	int port() const { return static_cast<int>(xen_test_store_number(NODE, "event-channel")); }

	// Puts events on the ring and signals the front end; whether a
	// handler was bound to take the signal.
	bool send(const union xenkbd_in_event *events, size_t count)
	{
		struct xenkbd_page *p = page();
		u32 prod = READ_ONCE(p->in_prod);
		for (size_t i = 0; i < count; i++)
			p->in[prod++ % XENKBD_IN_RING_LEN] = events[i];
		smp_wmb();
		WRITE_ONCE(p->in_prod, prod);
		return xen_test_evtchn_signal(port());
	}
	bool send(std::initializer_list<union xenkbd_in_event> events) { return send(events.begin(), events.size()); }

	void clear_records()
	{
		keyboard_recorder.count = 0;
		pointer_recorder.count = 0;
	}

private:
	XenTestScope mode_;
	input_ktest::WithoutConsoleKeyboard without_console_;
	int init_error_ = -ENODEV;
	int keyboard_error_ = -ENODEV;
	int pointer_error_ = -ENODEV;
	struct xenbus_device *dev_ = nullptr;
};

union xenkbd_in_event key(u32 code, u8 pressed)
{
	union xenkbd_in_event e = {};
	e.key = {XENKBD_TYPE_KEY, pressed, code};
	return e;
}

union xenkbd_in_event motion(s32 x, s32 y, s32 z)
{
	union xenkbd_in_event e = {};
	e.motion = {XENKBD_TYPE_MOTION, x, y, z};
	return e;
}

union xenkbd_in_event position(s32 x, s32 y, s32 z)
{
	union xenkbd_in_event e = {};
	e.pos = {XENKBD_TYPE_POS, x, y, z};
	return e;
}

union xenkbd_in_event other_type(u8 type)
{
	union xenkbd_in_event e = {};
	e.type = type;
	return e;
}

bool kbd_has(unsigned int type, unsigned int code, int value)
{
	return input_ktest::recorder_has(&keyboard_recorder, type, code, value);
}

bool ptr_has(unsigned int type, unsigned int code, int value)
{
	return input_ktest::recorder_has(&pointer_recorder, type, code, value);
}

// The key presses one keyboard sends, in order.
struct KeySequence {
	Recorder recorder;
	unsigned int count;
	unsigned int codes[64];
};
constinit KeySequence key_sequence;

void record_key_sequence(struct input_handle *, const struct input_value *vals, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++)
		if (vals[i].type == input_ev::key && vals[i].value == 1 && key_sequence.count < 64)
			key_sequence.codes[key_sequence.count++] = vals[i].code;
}

} // namespace

KTEST(xen_kbdfront, init_outside_a_guest_with_pv_devices_is_enodev)
{
	KT_EXPECT_EQ(xenkbd_init(), -ENODEV);
	const struct {
		struct xen_test_config config;
	} cases[] = {
		{{xen_domain::none, true, false}},
		{{xen_domain::hvm, false, false}},
		{{xen_domain::pv, true, true}},
	};
	for (const auto &c : cases) {
		XenTestScope mode(c.config);
		KT_EXPECT_EQ(xenkbd_init(), -ENODEV);
	}
}

KTEST(xen_kbdfront, probe_publishes_the_page_and_the_channel_and_creates_both_devices)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready());
	KT_ASSERT(b.probed());
	KT_EXPECT(xen_test_store_is(NODE, "request-abs-pointer", "1"));
	KT_EXPECT(xen_test_store_is(NODE, "state", "3"));
	KT_EXPECT_EQ(b.dev()->state, XenbusStateInitialised);

	struct xenkbd_page *page = b.page();
	KT_ASSERT(page != nullptr);
	domid_t domid;
	unsigned long frame;
	bool readonly;
	KT_ASSERT(xen_test_grant(static_cast<int>(xen_test_store_number(NODE, "page-gref")), &domid, &frame, &readonly));
	KT_EXPECT_EQ(frame, static_cast<unsigned long>(xen_test_store_number(NODE, "page-ref")));
	KT_EXPECT(!readonly);
	KT_EXPECT(xen_test_evtchn_irq(b.port()) > 0);

	KT_ASSERT(keyboard_recorder.connected);
	KT_ASSERT(pointer_recorder.connected);
	struct input_dev *kbd = keyboard_recorder.handle.dev;
	struct input_dev *ptr = pointer_recorder.handle.dev;
	KT_EXPECT_STREQ(kbd->phys, "xenbus/device/vkbd/0");
	KT_EXPECT_EQ(kbd->id.bustype, 1);
	KT_EXPECT_EQ(kbd->id.vendor, 0x5853);
	KT_EXPECT_EQ(kbd->id.product, 0xffff);
	KT_EXPECT_EQ(ptr->id.product, 0xfffe);
	const struct {
		struct input_dev *dev;
		unsigned int code;
		bool declared;
	} keys[] = {
		{kbd, 0, false},   {kbd, 1, true},	 {kbd, 239, true},   {kbd, 240, false}, {kbd, 351, false},
		{kbd, 352, true},  {kbd, 766, true},	 {kbd, 767, false},  {kbd, 272, false}, {ptr, 271, false},
		{ptr, 272, true},  {ptr, 279, true},	 {ptr, 280, false},
	};
	for (const auto &k : keys)
		KT_EXPECT_EQ(input_rules::bit_is_set(k.dev->keybit, k.code), k.declared);
	KT_EXPECT(input_rules::bit_is_set(ptr->evbit, input_ev::abs));
	KT_EXPECT_EQ(ptr->absinfo[0].maximum, 800);
	KT_EXPECT_EQ(ptr->absinfo[1].maximum, 600);
	KT_EXPECT(input_rules::bit_is_set(ptr->relbit, input_code::rel_wheel));
	KT_EXPECT(!input_rules::bit_is_set(ptr->relbit, REL_X));

	// The back end waits for the front end, which then connects.
	xen_test_backend_state(b.dev(), XenbusStateInitWait);
	KT_EXPECT(xen_test_store_is(NODE, "state", "4"));
}

KTEST(xen_kbdfront, a_relative_pointer_without_the_back_ends_offer)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, false);
	KT_ASSERT(b.ready() && b.probed());
	KT_EXPECT(!xen_test_store_has("device/vkbd/0/request-abs-pointer"));
	KT_ASSERT(pointer_recorder.connected);
	struct input_dev *ptr = pointer_recorder.handle.dev;
	KT_EXPECT(!input_rules::bit_is_set(ptr->evbit, input_ev::abs));
	KT_EXPECT(input_rules::bit_is_set(ptr->relbit, REL_X));
	KT_EXPECT(input_rules::bit_is_set(ptr->relbit, REL_Y));

	// Motion: no wheel event for rel_z 0, the wheel turned the other way
	// for rel_z 2.
	b.send({motion(5, -3, 0)});
	KT_EXPECT(ptr_has(input_ev::rel, REL_X, 5));
	KT_EXPECT(ptr_has(input_ev::rel, REL_Y, -3));
	KT_EXPECT_EQ(input_ktest::recorder_count(&pointer_recorder, input_ev::rel), 2u);
	b.send({motion(0, 0, 2)});
	KT_EXPECT(ptr_has(input_ev::rel, input_code::rel_wheel, -2));
	KT_EXPECT(ptr_has(input_ev::syn, input_code::syn_report, 0));
}

// The back end's offer decides the axes, also when the request for
// absolute positions cannot be written; its InitWait asks again.
KTEST(xen_kbdfront, an_absolute_pointer_when_offered_even_if_the_request_fails)
{
	REQUIRE_STORE_OR_SKIP();
	const unsigned long long seq = ktest_log_seq();
	Backend b(__kt, true, -EIO);
	KT_ASSERT(b.ready() && b.probed());
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen_kbdfront: xenkbd: can't request abs-pointer"), 1);
	KT_EXPECT(!xen_test_store_has("device/vkbd/0/request-abs-pointer"));
	KT_ASSERT(pointer_recorder.connected);
	struct input_dev *ptr = pointer_recorder.handle.dev;
	KT_ASSERT(input_rules::bit_is_set(ptr->evbit, input_ev::abs));
	KT_ASSERT(ptr->absinfo != nullptr);
	KT_EXPECT_EQ(ptr->absinfo[0].maximum, 800);
	KT_EXPECT_EQ(ptr->absinfo[1].maximum, 600);
	KT_EXPECT(!input_rules::bit_is_set(ptr->relbit, REL_X));
	KT_EXPECT(!input_rules::bit_is_set(ptr->relbit, REL_Y));
	KT_EXPECT(xen_test_store_is(NODE, "state", "3"));

	xen_test_backend_state(b.dev(), XenbusStateInitWait);
	KT_EXPECT(xen_test_store_is(NODE, "request-abs-pointer", "1"));
	KT_EXPECT(xen_test_store_is(NODE, "state", "4"));
	b.send({position(10, 20, 0)});
	KT_EXPECT(ptr_has(input_ev::abs, input_code::abs_x, 10));
	KT_EXPECT(ptr_has(input_ev::abs, input_code::abs_y, 20));
}

KTEST(xen_kbdfront, ring_events_reach_the_right_device)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready() && b.probed());
	struct xenkbd_page *page = b.page();
	KT_ASSERT(page != nullptr);
	const unsigned int notified = xen_test_evtchn_notifications(b.port());
	const unsigned long long seq = ktest_log_seq();

	// A key the keyboard declares (a press of 5 counts as 1), a button
	// of the pointer's, an absolute position with the wheel, a type
	// nobody knows and a key code beyond every device.
	KT_ASSERT(b.send({key(KEY_A, 5), key(BTN_LEFT, 1), position(120, 340, -1), other_type(9), key(0x300, 1)}));
	KT_EXPECT(kbd_has(input_ev::key, KEY_A, 1));
	KT_EXPECT(kbd_has(input_ev::syn, input_code::syn_report, 0));
	KT_EXPECT(!ptr_has(input_ev::key, KEY_A, 1));
	KT_EXPECT(ptr_has(input_ev::key, BTN_LEFT, 1));
	KT_EXPECT(!kbd_has(input_ev::key, BTN_LEFT, 1));
	KT_EXPECT(ptr_has(input_ev::abs, input_code::abs_x, 120));
	KT_EXPECT(ptr_has(input_ev::abs, input_code::abs_y, 340));
	KT_EXPECT(ptr_has(input_ev::rel, input_code::rel_wheel, 1));
	KT_EXPECT_EQ(input_ktest::recorder_count(&keyboard_recorder, input_ev::key), 1u);
	KT_EXPECT_EQ(input_ktest::recorder_count(&pointer_recorder, input_ev::key), 1u);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen_kbdfront: unhandled keycode 0x300"), 1);

	// Everything was consumed and the back end told so.
	KT_EXPECT_EQ(READ_ONCE(page->in_cons), READ_ONCE(page->in_prod));
	KT_EXPECT_EQ(xen_test_evtchn_notifications(b.port()), notified + 1);

	// A signal with nothing new consumes nothing and says nothing.
	b.clear_records();
	b.send({});
	KT_EXPECT_EQ(xen_test_evtchn_notifications(b.port()), notified + 1);
	KT_EXPECT_EQ(input_ktest::recorder_count(&keyboard_recorder, input_ev::syn), 0u);

	// A release reaches the keyboard.
	b.send({key(KEY_A, 0)});
	KT_EXPECT(kbd_has(input_ev::key, KEY_A, 0));
}

KTEST(xen_kbdfront, a_ring_that_wraps_is_read_by_slot_past_2_to_the_32)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready() && b.probed());
	struct xenkbd_page *page = b.page();
	KT_ASSERT(page != nullptr);
	// Counters 30 short of wrapping, at no multiple of the ring length.
	// 2^32 is 1 modulo 51, so indices 2^32 - 1 and 0 share slot 0: both
	// sides compute the slot alike, and a back end must not have both
	// on the ring at once. The first batch ends just at the wrap.
	const u32 start = 0u - 30u;
	WRITE_ONCE(page->in_cons, start);
	WRITE_ONCE(page->in_prod, start);

	unsigned int presses = 0;
	for (int batch = 0; batch < 3; batch++) {
		b.clear_records();
		// 30 events a batch: press and release in turn, so that each
		// changes the key's state and is delivered.
		union xenkbd_in_event events[30];
		for (int i = 0; i < 30; i++)
			events[i] = key(KEY_A, i % 2 == 0);
		KT_ASSERT(b.send(events, 30));
		KT_EXPECT_EQ(input_ktest::recorder_count(&keyboard_recorder, input_ev::key), 30u);
		presses += 30;
		KT_EXPECT_EQ(READ_ONCE(page->in_cons), start + presses);
	}
	KT_EXPECT(READ_ONCE(page->in_cons) < start);
}

KTEST(xen_kbdfront, a_back_end_more_than_a_ring_ahead_replays_only_the_last_ring)
{
	REQUIRE_STORE_OR_SKIP();
	// Registered before the keyboard exists, so its own event function
	// is in place when it attaches.
	KT_ASSERT_EQ(input_ktest::recorder_register(&key_sequence.recorder, "ktest-xenkbd-seq", keyboard_match), 0);
	key_sequence.recorder.handler.events = record_key_sequence;
	key_sequence.count = 0;
	ScopeExit unregister([] { input_unregister_handler(&key_sequence.recorder.handler); });
	Backend b(__kt, false);
	KT_ASSERT(b.ready() && b.probed());
	KT_ASSERT(key_sequence.recorder.connected);
	struct xenkbd_page *page = b.page();
	KT_ASSERT(page != nullptr);
	// Slot s holds a press of key s + 1: which slots were replayed, and
	// in which order, is read off the keys pressed.
	for (u32 slot = 0; slot < XENKBD_IN_RING_LEN; slot++)
		page->in[slot] = key(slot + 1, 1);
	smp_wmb();
	constexpr u32 PROD = 1000;
	WRITE_ONCE(page->in_prod, PROD);
	KT_ASSERT(xen_test_evtchn_signal(b.port()));
	KT_EXPECT_EQ(READ_ONCE(page->in_cons), PROD);
	// Indices 949 to 999, from slot 949 mod 51 = 31 round to slot 30.
	KT_ASSERT_EQ(key_sequence.count, XENKBD_IN_RING_LEN);
	for (u32 i = 0; i < XENKBD_IN_RING_LEN; i++)
		KT_EXPECT_EQ(key_sequence.codes[i], (PROD - XENKBD_IN_RING_LEN + i) % XENKBD_IN_RING_LEN + 1);
}

KTEST(xen_kbdfront, back_end_state_changes)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready() && b.probed());
	KT_ASSERT(pointer_recorder.connected);
	struct input_dev *ptr = pointer_recorder.handle.dev;

	// States that ask nothing of the front end.
	for (enum xenbus_state s : {XenbusStateInitialising, XenbusStateInitialised, XenbusStateReconfiguring,
				    XenbusStateReconfigured, XenbusStateUnknown}) {
		xen_test_backend_state(b.dev(), s);
		KT_EXPECT(xen_test_store_is(NODE, "state", "3"));
	}

	// Straight to Connected: the abs-pointer request is written again and
	// the front end connects.
	xen_test_store_write("device/vkbd/0/request-abs-pointer", "0");
	xen_test_backend_state(b.dev(), XenbusStateConnected);
	KT_EXPECT(xen_test_store_is(NODE, "request-abs-pointer", "1"));
	KT_EXPECT(xen_test_store_is(NODE, "state", "4"));
	KT_EXPECT_EQ(ptr->absinfo[0].maximum, 800);

	// Connected again: the back end's screen size.
	xen_test_store_write("backend/vkbd/1/0/width", "1024");
	xen_test_store_write("backend/vkbd/1/0/height", "768");
	xen_test_backend_state(b.dev(), XenbusStateConnected);
	KT_EXPECT_EQ(ptr->absinfo[0].maximum, 1024);
	KT_EXPECT_EQ(ptr->absinfo[1].maximum, 768);
	KT_EXPECT_EQ(ptr->absinfo[0].minimum, 0);

	// Closing closes the front end; Closed after that changes nothing.
	xen_test_backend_state(b.dev(), XenbusStateClosing);
	KT_EXPECT(xen_test_store_is(NODE, "state", "6"));
	KT_EXPECT_EQ(b.dev()->state, XenbusStateClosed);
	xen_test_store_write("device/vkbd/0/state", "x");
	xen_test_backend_state(b.dev(), XenbusStateClosed);
	KT_EXPECT(xen_test_store_is(NODE, "state", "x"));
}

KTEST(xen_kbdfront, closed_back_end_closes_a_connected_front_end)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, false);
	KT_ASSERT(b.ready() && b.probed());
	xen_test_backend_state(b.dev(), XenbusStateInitWait);
	KT_EXPECT_EQ(b.dev()->state, XenbusStateConnected);
	xen_test_backend_state(b.dev(), XenbusStateClosed);
	KT_EXPECT_EQ(b.dev()->state, XenbusStateClosed);
	KT_EXPECT(xen_test_store_is(NODE, "state", "6"));
}

KTEST(xen_kbdfront, resume_makes_a_fresh_grant_and_channel_for_the_same_devices)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready() && b.probed());
	struct xenkbd_page *page = b.page();
	KT_ASSERT(page != nullptr);
	b.send({key(KEY_A, 1)});
	const int old_port = b.port();
	const long old_gref = xen_test_store_number(NODE, "page-gref");
	struct input_dev *kbd = keyboard_recorder.handle.dev;
	domid_t domid;
	unsigned long frame;
	bool readonly;

	KT_ASSERT_EQ(xen_test_resume(b.dev()), 0);
	KT_EXPECT_EQ(xen_test_grants_active(), 1u);
	KT_EXPECT_EQ(READ_ONCE(page->in_cons), 0u);
	KT_EXPECT_EQ(READ_ONCE(page->in_prod), 0u);
	KT_EXPECT(b.port() > 0);
	KT_EXPECT(xen_test_evtchn_irq(b.port()) > 0);
	if (b.port() != old_port)
		KT_EXPECT(!xen_test_evtchn_allocated(old_port));
	// The old grant was ended before the new one was made, so the
	// reference may come back; the one published is the one granted.
	const long new_gref = xen_test_store_number(NODE, "page-gref");
	KT_EXPECT(new_gref > 0);
	if (new_gref != old_gref)
		KT_EXPECT(!xen_test_grant(static_cast<int>(old_gref), &domid, &frame, &readonly));
	KT_EXPECT(xen_test_grant(static_cast<int>(new_gref), &domid, &frame, &readonly));
	KT_EXPECT_EQ(frame, virt_to_mfn(page));

	// The same keyboard, still attached, gets the next events.
	b.clear_records();
	b.send({key(KEY_A, 0)});
	KT_ASSERT(keyboard_recorder.connected);
	KT_EXPECT(keyboard_recorder.handle.dev == kbd);
	KT_EXPECT(kbd_has(input_ev::key, KEY_A, 0));
}

KTEST(xen_kbdfront, connect_failures_report_and_undo)
{
	REQUIRE_STORE_OR_SKIP();
	// The transaction must be retried once: the keys appear, once.
	{
		Backend b(__kt, false);
		KT_ASSERT(b.ready() && b.probed());
		xen_test_store_conflicts(1);
		KT_ASSERT_EQ(xen_test_resume(b.dev()), 0);
		KT_EXPECT_EQ(xen_test_transactions_retried(), 1u);
		KT_EXPECT(xen_test_store_number(NODE, "event-channel") > 0);
		KT_EXPECT_EQ(xen_test_grants_active(), 1u);
	}
	// A store write that fails: the transaction is aborted, the fatal
	// error recorded, and the grant and channel are given back.
	{
		Backend b(__kt, false);
		KT_ASSERT(b.ready() && b.probed());
		const int old_port = b.port();
		xen_test_store_fail_writes(1, -EIO);
		const unsigned long long seq = ktest_log_seq();
		KT_EXPECT_EQ(xen_test_resume(b.dev()), -EIO);
		KT_EXPECT_EQ(ktest_log_records_since(seq, "xen_kbdfront vkbd-0: 5 writing xenstore"), 1);
		KT_EXPECT(xen_test_store_is("error/device/vkbd/0", "error", "5 writing xenstore"));
		KT_EXPECT_EQ(xen_test_grants_active(), 0u);
		KT_EXPECT(!xen_test_evtchn_allocated(old_port));
		// Unbinding closed the channel; it was not freed a second time.
		KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
		KT_EXPECT_EQ(b.dev()->state, XenbusStateClosing);
		KT_EXPECT(xen_test_store_is(NODE, "state", "5"));
	}
}

KTEST(xen_kbdfront, remove_takes_both_devices_and_the_grant_away)
{
	REQUIRE_STORE_OR_SKIP();
	Backend b(__kt, true);
	KT_ASSERT(b.ready() && b.probed());
	const int port = b.port();
	KT_ASSERT(keyboard_recorder.connected && pointer_recorder.connected);
	b.forget_device();
	KT_EXPECT(!keyboard_recorder.connected);
	KT_EXPECT(!pointer_recorder.connected);
	KT_EXPECT_EQ(xen_test_grants_active(), 0u);
	// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
}

KTEST(xen_kbdfront, a_probe_that_fails_leaves_nothing_behind)
{
	REQUIRE_STORE_OR_SKIP();
	const unsigned long long seq = ktest_log_seq();
	Backend b(__kt, false, -ENOSPC);
	KT_ASSERT(b.ready());
	KT_EXPECT(!b.probed());
	KT_EXPECT_EQ(ktest_log_records_since(seq, "xen_kbdfront vkbd-0: 28 writing xenstore"), 1);
	KT_EXPECT_EQ(xen_test_evtchn_stray_frees(), 0u);
	KT_EXPECT(!keyboard_recorder.connected);
	KT_EXPECT(!pointer_recorder.connected);
	KT_EXPECT_EQ(xen_test_grants_active(), 0u);
	KT_EXPECT(!xen_test_store_has("device/vkbd/0/page-ref"));
	for (int port = 1; port < 8; port++)
		// The store's own channel stays.
		KT_EXPECT(port == xen_store_evtchn || !xen_test_evtchn_allocated(port));
}
