// The backlight class: one device per display backlight in the class
// "backlight", with files to read and set its brightness and power, and
// the framebuffer blanking it follows.
//
// Lock order: ops_lock, then update_lock.
#pragma once

#include <varno/device.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/types.h>
#include <uapi/varno/fb.h>

struct fb_info;

enum backlight_type {
	BACKLIGHT_RAW = 1,	// a direct hardware register
	BACKLIGHT_PLATFORM = 2, // a platform-specific interface
	BACKLIGHT_FIRMWARE = 3, // the standard firmware interface
	BACKLIGHT_TYPE_MAX = 4,
};

// Events of the backlight notifier chain; the data is the device.
enum backlight_notification {
	BACKLIGHT_REGISTERED = 0,
	BACKLIGHT_UNREGISTERED = 1,
};

// Why a brightness change is reported to user space.
enum backlight_update_reason {
	BACKLIGHT_UPDATE_HOTKEY = 0,
	BACKLIGHT_UPDATE_SYSFS = 1,
};

// Bits of backlight_properties.state.
namespace backlight_state {
inline constexpr unsigned int system_suspended = 0x1; // the system is suspended
inline constexpr unsigned int framebuffer_blanked = 0x2; // its framebuffers are blanked
} // namespace backlight_state

// Bits of backlight_ops.options.
namespace backlight_option {
inline constexpr unsigned int update_on_suspend_resume = 0x1; // update on system suspend and resume
} // namespace backlight_option

// The driver's view of the state, copied in at registration.
struct backlight_properties {
	int brightness;	    // requested, 0 to max_brightness
	int max_brightness;
	int power;    // requested power state, a framebuffer blank level (0 on)
	int fb_blank; // the blank level of its framebuffers, as last reported
	enum backlight_type type;
	unsigned int state; // backlight_state::*
};

struct backlight_device;

struct backlight_ops {
	unsigned int options; // backlight_option::*
	// Applies props to the hardware.
	int (*update_status)(struct backlight_device *bd);
	// Reads the actual brightness from the hardware.
	int (*get_brightness)(struct backlight_device *bd);
	// Optional: true when this backlight lights that framebuffer (without
	// it, every framebuffer counts).
	int (*check_fb)(struct backlight_device *bd, struct fb_info *info);
};

struct backlight_device {
	struct backlight_properties props; // ops_lock
	struct mutex update_lock;	   // serialises update_status
	struct mutex ops_lock;		   // guards ops and props against removal
	const struct backlight_ops *ops;   // ops_lock; cleared at unregistration
	struct notifier_block fb_notif;	   // on the framebuffer event chain
	struct list_head entry;		   // in backlight_dev_list, its mutex
	struct device dev;		   // driver data: the driver's pointer
	bool fb_bl_on[fb_device::registry_size];		   // ops_lock; this framebuffer is unblanked
	int use_count;			   // ops_lock; unblanked framebuffers it lights
};

static inline struct backlight_device *to_backlight_device(struct device *dev)
{
	return container_of(dev, struct backlight_device, dev);
}

// The driver's pointer given at registration.
static inline void *bl_get_data(struct backlight_device *bd) { return dev_get_drvdata(&bd->dev); }

extern "C" {
extern struct class_ *backlight_class;

struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
						   const struct backlight_ops *ops,
						   const struct backlight_properties *props);
void backlight_device_unregister(struct backlight_device *bd);
struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props);
void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd);
bool backlight_device_registered(enum backlight_type type);
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason);
int backlight_register_notifier(struct notifier_block *nb);
int backlight_unregister_notifier(struct notifier_block *nb);
}

// Applies the properties to the hardware, when the driver is still there.
static inline int backlight_update_status(struct backlight_device *bd)
{
	MutexGuard guard(bd->update_lock);
	if (bd->ops && bd->ops->update_status)
		return bd->ops->update_status(bd);
	return 0;
}
