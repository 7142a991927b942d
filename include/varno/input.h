// The input core: devices that produce events, handlers that consume them,
// and the handles pairing the two. A driver declares in its capability
// bitmaps what it can produce, registers, and reports events one at a time;
// the core keeps the device's state, drops what changes nothing, and hands
// each packet (closed by a report) to every open handle.
//
// Lock order: input_mutex, then a device's mutex, then its event_lock.
#pragma once

#include <varno/compiler.h>
#include <varno/device.h>
#include <varno/input_rules.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>

struct file;
struct ff_device;
struct input_mt;

inline constexpr unsigned int INPUT_MAJOR = 13;
inline constexpr unsigned int INPUT_DEVICES = 1024;
inline constexpr unsigned int INPUT_FIRST_DYNAMIC_DEV = 256;

struct input_id {
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
};
static_assert(sizeof(input_id) == 8);
static_assert(__builtin_offsetof(input_id, version) == 6);

struct input_absinfo {
	s32 value;
	s32 minimum;
	s32 maximum;
	s32 fuzz;
	s32 flat;
	s32 resolution;
};
static_assert(sizeof(input_absinfo) == 24);
static_assert(__builtin_offsetof(input_absinfo, resolution) == 20);

struct input_value {
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(input_value) == 8);
static_assert(__builtin_offsetof(input_value, value) == 4);

// Flag of input_keymap_entry: address the entry by index, not scancode.
inline constexpr u8 INPUT_KEYMAP_BY_INDEX = 1 << 0;

struct input_keymap_entry {
	u8 flags;
	u8 len;
	u16 index;
	u32 keycode;
	u8 scancode[32];
};
static_assert(sizeof(input_keymap_entry) == 40);
static_assert(__builtin_offsetof(input_keymap_entry, keycode) == 4);
static_assert(__builtin_offsetof(input_keymap_entry, scancode) == 8);

constexpr unsigned long input_words(unsigned int max) { return input_rules::words_for(max); }

struct input_handle;

struct input_dev {
	const char *name;
	const char *phys;
	const char *uniq;
	struct input_id id;

	unsigned long propbit[input_words(input_max::prop)];
	unsigned long evbit[input_words(input_max::ev)];
	unsigned long keybit[input_words(input_max::key)];
	unsigned long relbit[input_words(input_max::rel)];
	unsigned long absbit[input_words(input_max::abs)];
	unsigned long mscbit[input_words(input_max::msc)];
	unsigned long ledbit[input_words(input_max::led)];
	unsigned long sndbit[input_words(input_max::snd)];
	unsigned long ffbit[input_words(input_max::ff)];
	unsigned long swbit[input_words(input_max::sw)];

	unsigned int hint_events_per_packet;

	unsigned int keycodemax;
	unsigned int keycodesize;
	void *keycode;

	int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke, unsigned int *old_keycode);
	int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);

	struct ff_device *ff;

	// The repeat state, under event_lock. The timer carries the device as
	// its argument exactly when the core runs auto-repeat for it.
	unsigned int repeat_key;
	struct timer_list timer;
	int rep[input_max::rep + 1];

	struct input_mt *mt;
	struct input_absinfo *absinfo; // input_max::abs + 1 entries, or null

	// Current state, under event_lock.
	unsigned long key[input_words(input_max::key)];
	unsigned long led[input_words(input_max::led)];
	unsigned long snd[input_words(input_max::snd)];
	unsigned long sw[input_words(input_max::sw)];

	int (*open)(struct input_dev *dev);
	void (*close)(struct input_dev *dev);
	int (*flush)(struct input_dev *dev, struct file *file);
	int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

	struct input_handle *grab; // written under mutex, read under RCU

	spinlock_t event_lock;
	struct mutex mutex;

	unsigned int users; // under mutex
	bool going_away;    // under mutex: no open succeeds once set

	struct device dev;

	struct list_head h_list; // handles, filters first; written under mutex, read under RCU
	struct list_head node;	 // in input_dev_list, under input_mutex

	// The packet being gathered, under event_lock; sized at registration.
	unsigned int num_vals;
	unsigned int max_vals;
	struct input_value *vals;

	bool devres_managed;
};

// Multi-touch state, allocated zeroed in one piece: the slots follow the
// record, and red (the assignment matrix, num_slots squared entries, only
// with INPUT_MT_TRACK) is a separate allocation it owns.
struct input_mt {
	int trkid; // the next tracking identifier
	int num_slots;
	int slot; // the current slot
	unsigned int flags;
	unsigned int frame; // counts frames; a slot stamped with it was reported in this one
	int *red;
	struct input_mt_slot slots[];
};

// The force-feedback state of a device. The mutex serialises upload, erase
// and flush; effects and effect_owners change only under the device's
// event_lock as well, so playback from an event always sees a whole slot.
struct ff_device {
	int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
	int (*erase)(struct input_dev *dev, int effect_id);
	int (*playback)(struct input_dev *dev, int effect_id, int value);
	void (*set_gain)(struct input_dev *dev, u16 gain);
	void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
	void (*destroy)(struct ff_device *ff);

	void *private_; // the driver's data, freed with the device

	unsigned long ffbit[input_words(input_max::ff)]; // the effects the driver plays itself

	struct mutex mutex;

	int max_effects;
	struct ff_effect *effects;
	struct file *effect_owners[]; // max_effects entries; a slot without owner is free
};

static inline struct input_dev *to_input_dev(struct device *d) { return container_of(d, struct input_dev, dev); }

// One entry of a handler's id table; flags say which identifiers count.
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_BUS = 1 << 0;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_VENDOR = 1 << 1;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_PRODUCT = 1 << 2;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_VERSION = 1 << 3;
// Never tested by the core (every bitmap is compared); they keep an entry
// that uses only bitmaps from reading as the terminator.
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_EVBIT = 1 << 4;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_KEYBIT = 1 << 5;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_RELBIT = 1 << 6;
inline constexpr unsigned long INPUT_DEVICE_ID_MATCH_ABSBIT = 1 << 7;

struct input_device_id {
	unsigned long flags;
	u16 bustype;
	u16 vendor;
	u16 product;
	u16 version;
	unsigned long evbit[input_words(input_max::ev)];
	unsigned long keybit[input_words(input_max::key)];
	unsigned long relbit[input_words(input_max::rel)];
	unsigned long absbit[input_words(input_max::abs)];
	unsigned long mscbit[input_words(input_max::msc)];
	unsigned long ledbit[input_words(input_max::led)];
	unsigned long sndbit[input_words(input_max::snd)];
	unsigned long ffbit[input_words(input_max::ff)];
	unsigned long swbit[input_words(input_max::sw)];
	unsigned long driver_info;
};

// An event consumer. event, events and filter run under the device's
// event_lock with interrupts off and must not sleep.
struct input_handler {
	void *private_;
	void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	void (*events)(struct input_handle *handle, const struct input_value *vals, unsigned int count);
	bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
	bool (*match)(struct input_handler *handler, struct input_dev *dev);
	int (*connect)(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id);
	void (*disconnect)(struct input_handle *handle);
	void (*start)(struct input_handle *handle);

	bool legacy_minors;
	int minor;
	const char *name;
	const struct input_device_id *id_table;

	struct list_head h_list; // its handles, under input_mutex
	struct list_head node;	 // in input_handler_list, under input_mutex
};

// One pairing of a device with a handler; the handler allocates and
// frees it.
struct input_handle {
	void *private_;
	int open; // events reach the handle only while nonzero; under dev->mutex
	const char *name;
	struct input_dev *dev;
	struct input_handler *handler;
	struct list_head d_node;
	struct list_head h_node;
};

extern "C" {
extern struct class_ input_class;

struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(struct input_dev *dev);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz, int flat);

[[nodiscard]] int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);
[[nodiscard]] int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
[[nodiscard]] int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
				  int (*fn)(struct input_handle *handle, void *data));

int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value);

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);
void input_reset_device(struct input_dev *dev);

// Multi-touch slots.
[[nodiscard]] int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(struct input_dev *dev);
void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(struct input_dev *dev, int count);
void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count);
void input_mt_sync_frame(struct input_dev *dev);
int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos, int num_pos);
int input_mt_get_slot_by_key(struct input_dev *dev, int key);

// Force feedback.
[[nodiscard]] int input_ff_create(struct input_dev *dev, unsigned int max_effects);
void input_ff_destroy(struct input_dev *dev);
int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);

// The event and effect layouts of the calling task. 0 or -EFAULT; the
// effect also -EINVAL when size is not the caller's effect size.
int input_event_from_user(const char __user *buffer, struct input_event *event);
int input_event_to_user(char __user *buffer, const struct input_event *event);
int input_ff_effect_from_user(const char __user *buffer, size_t size, struct ff_effect *effect);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);
}

