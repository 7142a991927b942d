// Virtual consoles as devices: the display-driver registry with binding
// and the vtcon devices, redraw, switching and blanking, the console tty
// driver and its requests, fonts, the colour map and the debugger's entry,
// the kernel-message console, and start-up with /dev/tty0. The consoles
// themselves, their screens and the terminal are in vt.cpp.
//
// Everything on a console runs with the console lock held; the kernel
// message path alone never waits for it (the log's console code holds it
// while it calls us) and keeps two processors apart with a try-lock.
#include <varno/capability.h>
#include <varno/cdev.h>
#include <varno/compat.h>
#include <varno/console.h>
#include <varno/console_struct.h>
#include <varno/consolemap.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/kdev_t.h>
#include <varno/kernel_buffer.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/panic.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/selection.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/timer.h>
#include <varno/tty.h>
#include <varno/tty_port.h>
#include <varno/uaccess.h>
#include <varno/vt_kern.h>
#include <varno/workqueue.h>

#include <uapi/varno/kd.h>

#include "vt_internal.h"
#include "vt_rules.h"

inline constexpr int MAX_NR_CON_DRIVER = 16;
// con_driver.flag bits.
inline constexpr int CON_DRIVER_FLAG_MODULE = 1; // registered by take-over
inline constexpr int CON_DRIVER_FLAG_INIT = 2; // con_startup has run
inline constexpr int CON_DRIVER_FLAG_ATTR = 4; // its sysfs files exist
// Unregistered, its device still to be removed: the entry is not free yet.
inline constexpr int CON_DRIVER_FLAG_ZOMBIE = 8;

inline constexpr int CONSOLE_WRITE_ROOM = 32768;

struct con_driver {
	const struct consw *con;
	const char *desc;
	struct device *dev;
	int node;
	int first;
	int last;
	int flag;
};

enum class BlankState { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };

// The tables and flags below are guarded by the console lock.
static constinit struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];
static constinit int printable;
static constinit int kmsg_con;
constinit int vesa_blank_mode;
static constinit BlankState blank_state = BlankState::blank_off;
static constinit bool ignore_poke;
static constinit bool blank_timer_expired;
static constinit bool do_poke_blanked_console;
static struct timer_list console_timer;
static void console_callback(struct work_struct *);
static DECLARE_WORK(console_work, console_callback);

static struct device *tty0dev;
static struct class_ *vtconsole_class;

// ---- Display drivers ------------------------------------------------

// Holds a reference on a display driver's module for a scope.
class ConswModuleRef {
public:
	[[nodiscard]] explicit ConswModuleRef(const struct consw *csw) : owner_(csw->owner), held_(try_module_get(owner_)) {}
	~ConswModuleRef()
	{
		if (held_)
			module_put(owner_);
	}
	bool held() const { return held_; }
	ConswModuleRef(const ConswModuleRef &) = delete;
	ConswModuleRef &operator=(const ConswModuleRef &) = delete;

private:
	struct module *owner_;
	bool held_;
};

static struct con_driver *find_con_driver(const struct consw *csw)
{
	for (struct con_driver &d : registered_con_driver)
		if (d.con == csw)
			return &d;
	return nullptr;
}

extern "C" int con_is_bound(const struct consw *csw)
{
	warn_console_unlocked();
	for (const struct consw *mapped : con_driver_map)
		if (mapped == csw)
			return 1;
	return 0;
}
EXPORT_SYMBOL(con_is_bound);

extern "C" int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	warn_console_unlocked();
	ConswModuleRef ref(csw);
	if (!ref.held())
		return -ENODEV;
	struct con_driver *con_driver = find_con_driver(csw);
	if (!con_driver)
		return -ENODEV;
	if (!(con_driver->flag & CON_DRIVER_FLAG_INIT)) {
		csw->con_startup();
		con_driver->flag |= CON_DRIVER_FLAG_INIT;
	}
	if (deflt) {
		if (conswitchp)
			module_put(conswitchp->owner);
		__module_get(csw->owner);
		conswitchp = csw;
	}
	if (first < con_driver->first)
		first = con_driver->first;
	if (last > con_driver->last)
		last = con_driver->last;

	struct vc_data *shown = nullptr;
	struct vc_data *last_bound = nullptr;
	for (int i = first; i <= last; i++) {
		module_ref_drop(con_driver_map[i]);
		__module_get(csw->owner);
		con_driver_map[i] = csw;
		struct vc_data *vc = vc_cons[i].d;
		if (!vc || !vc->vc_sw)
			continue;
		last_bound = vc;
		if (con_is_visible(vc)) {
			shown = vc;
			save_screen(vc);
		}
		unsigned int old_was_color = vc->vc_can_do_color;
		vc->vc_sw->con_deinit(vc);
		vc->vc_origin = reinterpret_cast<unsigned long>(vc->vc_screenbuf);
		visual_init(vc, i, 0);
		set_origin(vc);
		update_attr(vc);
		if (old_was_color != vc->vc_can_do_color)
			clear_buffer_attributes(vc);
	}
	const char *desc = con_driver->desc ? con_driver->desc : "";
	if (deflt) {
		if (last_bound)
			pr_info("Console: switching to %s %s %dx%d\n", last_bound->vc_can_do_color ? "colour" : "mono",
				desc, last_bound->vc_cols, last_bound->vc_rows);
		else
			pr_info("Console: switching to %s\n", desc);
	} else if (last_bound) {
		pr_info("Console: switching consoles %d-%d to %s %s %dx%d\n", first + 1, last + 1,
			last_bound->vc_can_do_color ? "colour" : "mono", desc, last_bound->vc_cols,
			last_bound->vc_rows);
	} else {
		pr_info("Console: switching consoles %d-%d to %s\n", first + 1, last + 1, desc);
	}
	if (shown)
		redraw_screen(shown, 0);
	return 0;
}

static DEVICE_ATTR(bind, 0644, show_bind, store_bind);
static DEVICE_ATTR(name, 0444, show_name, nullptr);

struct device *con_driver_device(const struct consw *csw)
{
	ConsoleLockGuard guard;
	struct con_driver *con = find_con_driver(csw);
	return con ? con->dev : nullptr;
}

static int vtconsole_init_device(struct con_driver *con)
{
	con->flag |= CON_DRIVER_FLAG_ATTR;
	dev_set_drvdata(con->dev, con);
	int err = device_create_file(con->dev, &dev_attr_bind);
	if (!err)
		err = device_create_file(con->dev, &dev_attr_name);
	if (err) {
		device_remove_file(con->dev, &dev_attr_bind);
		device_remove_file(con->dev, &dev_attr_name);
		con->flag &= ~CON_DRIVER_FLAG_ATTR;
	}
	return err;
}

static void vtconsole_deinit_device(struct device *dev)
{
	device_remove_file(dev, &dev_attr_bind);
	device_remove_file(dev, &dev_attr_name);
}

static void vtconsole_make_device(struct con_driver *con)
{
	if (!vtconsole_class)
		return;
	struct device *dev = device_create(vtconsole_class, nullptr, MKDEV(0, con->node), nullptr, "vtcon%i",
					   con->node);
	if (IS_ERR(dev)) {
		pr_warn("Unable to create device for %s; errno = %ld\n", con->desc, PTR_ERR(dev));
		con->dev = nullptr;
		return;
	}
	con->dev = dev;
	vtconsole_init_device(con);
}

// Registers a driver taking consoles over: 0, -EBUSY when it is registered
// already, -EINVAL with no free entry, -ENODEV without its module.
static int do_register_con_driver(const struct consw *csw, int first, int last)
{
	warn_console_unlocked();
	ConswModuleRef ref(csw);
	if (!ref.held())
		return -ENODEV;
	if (find_con_driver(csw))
		return -EBUSY;
	const char *desc = csw->con_startup();
	if (!desc)
		return 0;
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		struct con_driver *con = &registered_con_driver[i];
		if (con->con || (con->flag & CON_DRIVER_FLAG_ZOMBIE))
			continue;
		con->con = csw;
		con->desc = desc;
		con->node = i;
		con->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
		con->first = first;
		con->last = last;
		vtconsole_make_device(con);
		return 0;
	}
	return -EINVAL;
}

extern "C" int do_take_over_console(const struct consw *csw, int first, int last, int deflt)
{
	int err = do_register_con_driver(csw, first, last);
	if (err == -EBUSY)
		err = 0;
	if (!err)
		do_bind_con_driver(csw, first, last, deflt);
	return err;
}
EXPORT_SYMBOL_GPL(do_take_over_console);

extern "C" int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	warn_console_unlocked();
	ConswModuleRef ref(csw);
	if (!ref.held())
		return -ENODEV;
	struct con_driver *con_driver = find_con_driver(csw);
	if (!con_driver || !(con_driver->flag & CON_DRIVER_FLAG_MODULE))
		return -ENODEV;
	const struct consw *defcsw = nullptr;
	struct con_driver *def_entry = nullptr;
	for (struct con_driver &d : registered_con_driver) {
		if (d.con && d.con != csw) {
			defcsw = d.con;
			def_entry = &d;
			break;
		}
	}
	if (!defcsw)
		return -ENODEV;
	if (!con_is_bound(csw))
		return 0;
	if (first < con_driver->first)
		first = con_driver->first;
	if (last > con_driver->last)
		last = con_driver->last;
	for (int i = first; i <= last; i++) {
		if (con_driver_map[i] == csw) {
			module_put(csw->owner);
			con_driver_map[i] = nullptr;
		}
	}
	if (!con_is_bound(defcsw)) {
		const struct consw *defconsw = conswitchp;
		defcsw->con_startup();
		def_entry->flag |= CON_DRIVER_FLAG_INIT;
		// A driver's start-up may change the default.
		conswitchp = defconsw;
	}
	if (!con_is_bound(csw))
		con_driver->flag &= ~CON_DRIVER_FLAG_INIT;
	do_bind_con_driver(defcsw, first, last, deflt);
	return 0;
}
EXPORT_SYMBOL_GPL(do_unbind_con_driver);

static void vtconsole_remove_device(const struct con_driver &con)
{
	if (!con.dev)
		return;
	if (con.flag & CON_DRIVER_FLAG_ATTR)
		vtconsole_deinit_device(con.dev);
	device_destroy(vtconsole_class, MKDEV(0, con.node));
}

// Removes the devices of unregistered drivers. Removing a device waits
// for the readers of its files, and "bind" takes the console lock: so the
// removal runs with the console lock let go, and the entry stays reserved
// (its driver already gone for a reader) until its device is removed.
static void con_driver_unregister_callback(struct work_struct *)
{
	for (struct con_driver &con : registered_con_driver) {
		struct con_driver gone = {};
		{
			ConsoleLockGuard guard;
			if (!(con.flag & CON_DRIVER_FLAG_ZOMBIE))
				continue;
			gone = con;
		}
		vtconsole_remove_device(gone);
		ConsoleLockGuard guard;
		con = {};
	}
}

static DECLARE_WORK(con_driver_unregister_work, con_driver_unregister_callback);

extern "C" int do_unregister_con_driver(const struct consw *csw)
{
	warn_console_unlocked();
	if (con_is_bound(csw))
		return -EBUSY;
	if (csw == conswitchp)
		return -EINVAL;
	for (struct con_driver &con : registered_con_driver) {
		// An unbound driver's started flag is gone; the entry is still
		// its registration and is removed with it.
		if (con.con != csw || !(con.flag & CON_DRIVER_FLAG_MODULE))
			continue;
		// The driver may go once this returns: nothing of it stays.
		con.con = nullptr;
		con.desc = nullptr;
		con.flag = CON_DRIVER_FLAG_ZOMBIE | (con.flag & CON_DRIVER_FLAG_ATTR);
		if (system_wq) {
			schedule_work(&con_driver_unregister_work);
			return 0;
		}
		// Before the work queues exist no reader of the files does.
		vtconsole_remove_device(con);
		con = {};
		return 0;
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(do_unregister_con_driver);

extern "C" void give_up_console(const struct consw *csw)
{
	{
		ConsoleLockGuard guard;
		do_unregister_con_driver(csw);
	}
	// The driver's device is gone when this returns.
	flush_work(&con_driver_unregister_work);
}
EXPORT_SYMBOL(give_up_console);

ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
	ConsoleLockGuard guard;
	return snprintf(buf, PAGE_SIZE, "%i\n", con->con ? con_is_bound(con->con) : 0);
}

ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
	// The driver's description goes with it at unregistering.
	ConsoleLockGuard guard;
	return snprintf(buf, PAGE_SIZE, "%s %s\n", (con->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
			con->desc ? con->desc : "");
}

// Finds the next run of consecutive consoles from *from within the entry's
// range mapped to csw; false when there is none.
static bool next_mapped_run(const struct con_driver *con, const struct consw *csw, int *from, int *first,
			    int *last)
{
	int i = *from;
	while (i <= con->last && con_driver_map[i] != csw)
		i++;
	if (i > con->last)
		return false;
	*first = i;
	while (i + 1 <= con->last && con_driver_map[i + 1] == csw)
		i++;
	*last = i;
	*from = i + 1;
	return true;
}

ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct con_driver *con = static_cast<struct con_driver *>(dev_get_drvdata(dev));
	// Text that is no number changes nothing (rather than reading as 0,
	// which would unbind).
	long bind;
	if (kstrtol(buf, 0, &bind))
		return static_cast<ssize_t>(count);
	ConsoleLockGuard guard;
	const struct consw *csw = con->con;
	if (!csw || !(con->flag & CON_DRIVER_FLAG_MODULE))
		return static_cast<ssize_t>(count);
	for (int i = con->first; i <= con->last; i++)
		if (vc_cons[i].d && vc_cons[i].d->vc_mode == KD_GRAPHICS)
			return static_cast<ssize_t>(count);
	if (bind) {
		const struct consw *defcsw = nullptr;
		for (const struct con_driver &d : registered_con_driver) {
			if (d.con && !(d.flag & CON_DRIVER_FLAG_MODULE)) {
				defcsw = d.con;
				break;
			}
		}
		if (!defcsw)
			return static_cast<ssize_t>(count);
		int from = con->first, first, last;
		while (next_mapped_run(con, defcsw, &from, &first, &last))
			do_bind_con_driver(csw, first, last,
					   first == 0 && last == static_cast<int>(MAX_NR_CONSOLES) - 1);
	} else {
		int from = con->first, first, last;
		while (next_mapped_run(con, csw, &from, &first, &last))
			if (do_unbind_con_driver(csw, first, last,
						 first == 0 && last == static_cast<int>(MAX_NR_CONSOLES) - 1))
				break;
	}
	return static_cast<ssize_t>(count);
}

static int __init vtconsole_class_init(void)
{
	struct class_ *cls = class_create(THIS_MODULE, "vtconsole");
	if (IS_ERR(cls)) {
		pr_warn("Unable to create vt console class; errno = %ld\n", PTR_ERR(cls));
		return 0;
	}
	ConsoleLockGuard guard;
	vtconsole_class = cls;
	for (struct con_driver &con : registered_con_driver)
		if (con.con && !con.dev)
			vtconsole_make_device(&con);
	return 0;
}
postcore_initcall(vtconsole_class_init);

// ---- Redraw and switching -------------------------------------------

// An oops may draw a console its driver asks for even in graphics mode,
// unless panics wait forever.
static bool oops_override(const struct vc_data *vc)
{
	return oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0;
}

extern "C" void redraw_screen(struct vc_data *vc, int is_switch)
{
	warn_console_unlocked();
	if (!vc)
		return;
	bool redraw = false;
	if (is_switch) {
		struct vc_data *old_vc = vc_cons[fg_console].d;
		if (old_vc == vc)
			return;
		if (!con_is_visible(vc))
			redraw = true;
		*vc->vc_display_fg = vc;
		fg_console = vc->vc_num;
		if (old_vc) {
			hide_cursor(old_vc);
			if (!con_is_visible(old_vc)) {
				save_screen(old_vc);
				set_origin(old_vc);
			}
		}
		if (tty0dev)
			sysfs_notify(&tty0dev->kobj, nullptr, "active");
	} else {
		hide_cursor(vc);
		redraw = true;
	}
	if (redraw) {
		unsigned int old_was_color = vc->vc_can_do_color;
		set_origin(vc);
		int update = vc->vc_sw->con_switch(vc);
		set_palette(vc);
		if (old_was_color != vc->vc_can_do_color) {
			update_attr(vc);
			clear_buffer_attributes(vc);
		}
		if ((update && vc->vc_mode != KD_GRAPHICS) || oops_override(vc))
			do_update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_screenbuf_size / 2));
	}
	set_cursor(vc);
	if (is_switch) {
		set_leds();
		compute_shiftstate();
		notify_update(vc);
	}
}
EXPORT_SYMBOL(redraw_screen);

extern "C" void schedule_console_callback(void)
{
	schedule_work(&console_work);
}

// Any input unblanks the screen; the keyboard calls this from its event
// delivery, so the unblanking itself waits for the console callback.
extern "C" void vt_poke_blanked_console(void)
{
	WRITE_ONCE(do_poke_blanked_console, true);
	schedule_console_callback();
}

extern "C" int set_console(int nr)
{
	if (nr < 0 || !vc_cons_allocated(static_cast<unsigned>(nr)) || READ_ONCE(vt_dont_switch))
		return -EINVAL;
	struct vc_data *fg = vc_cons[fg_console].d;
	if (fg && fg->vc_mode == KD_GRAPHICS && fg->vt_mode.mode == VT_AUTO)
		return -EINVAL;
	WRITE_ONCE(want_console, nr);
	schedule_console_callback();
	return 0;
}

static void console_callback(struct work_struct *)
{
	ConsoleLockGuard guard;
	// set_console runs from the keyboard's interrupt without the console
	// lock: a request made while this one is carried out (a console key
	// pressed again once the switch shows) is left for the next run of
	// the work, which it has scheduled, instead of being cleared with it.
	const int nr = READ_ONCE(want_console);
	if (nr >= 0) {
		if (nr != fg_console && vc_cons_allocated(static_cast<unsigned>(nr))) {
			if (vc_cons[fg_console].d)
				hide_cursor(vc_cons[fg_console].d);
			// Shown at once, or once the owner of a console under
			// process control lets it go.
			change_console(vc_cons[nr].d);
		}
		cmpxchg(&want_console, nr, -1);
	}
	if (do_poke_blanked_console) {
		do_poke_blanked_console = false;
		poke_blanked_console();
	}
	if (scrollback_delta) {
		clear_selection();
		struct vc_data *vc = vc_cons[fg_console].d;
		if (vc && vc->vc_mode == KD_TEXT && vc->vc_sw->con_scrolldelta)
			vc->vc_sw->con_scrolldelta(vc, scrollback_delta);
		scrollback_delta = 0;
	}
	if (blank_timer_expired) {
		do_blank_screen(0);
		blank_timer_expired = false;
	}
	if (vc_cons[fg_console].d)
		notify_update(vc_cons[fg_console].d);
}

// ---- Blanking -------------------------------------------------------

static void blank_screen_t(unsigned long)
{
	// Too early for the work: try again after another interval.
	if (!system_wq) {
		mod_timer(&console_timer, jiffies + static_cast<unsigned long>(blankinterval) * HZ);
		return;
	}
	blank_timer_expired = true;
	schedule_work(&console_work);
}

static void arm_blank_timer(unsigned long delay)
{
	mod_timer(&console_timer, jiffies + delay);
}

extern "C" void do_blank_screen(int entering_gfx)
{
	warn_console_unlocked();
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	if (console_blanked) {
		if (blank_state == BlankState::blank_vesa_wait) {
			blank_state = BlankState::blank_off;
			vc->vc_sw->con_blank(vc, vesa_blank_mode + 1, 0);
		}
		return;
	}
	if (entering_gfx) {
		hide_cursor(vc);
		save_screen(vc);
		vc->vc_sw->con_blank(vc, -1, 1);
		console_blanked = fg_console + 1;
		blank_state = BlankState::blank_off;
		set_origin(vc);
		return;
	}
	if (blank_state != BlankState::blank_normal_wait)
		return;
	blank_state = BlankState::blank_off;
	if (vc->vc_mode != KD_TEXT) {
		console_blanked = fg_console + 1;
		return;
	}
	hide_cursor(vc);
	del_timer_sync(&console_timer);
	blank_timer_expired = false;
	save_screen(vc);
	int i = vc->vc_sw->con_blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0);
	console_blanked = fg_console + 1;
	if (i)
		set_origin(vc);
	if (console_blank_hook && console_blank_hook(1))
		return;
	if (vesa_off_interval && vesa_blank_mode) {
		blank_state = BlankState::blank_vesa_wait;
		arm_blank_timer(static_cast<unsigned long>(vesa_off_interval));
	}
	vt_event_post(VT_EVENT_BLANK, vc->vc_num, vc->vc_num);
}
EXPORT_SYMBOL(do_blank_screen);

extern "C" void do_unblank_screen(int leaving_gfx)
{
	ignore_poke = false;
	if (!console_blanked)
		return;
	if (!vc_cons_allocated(static_cast<unsigned>(fg_console))) {
		pr_warn("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	struct vc_data *vc = vc_cons[fg_console].d;
	if (vc->vc_mode != KD_TEXT && !oops_override(vc))
		return;
	if (blankinterval) {
		arm_blank_timer(static_cast<unsigned long>(blankinterval) * HZ);
		blank_state = BlankState::blank_normal_wait;
	}
	console_blanked = 0;
	if (vc->vc_sw->con_blank(vc, 0, leaving_gfx) || oops_override(vc))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		console_blank_hook(0);
	set_palette(vc);
	set_cursor(vc);
	vt_event_post(VT_EVENT_UNBLANK, vc->vc_num, vc->vc_num);
}
EXPORT_SYMBOL(do_unblank_screen);

extern "C" void unblank_screen(void)
{
	do_unblank_screen(0);
}

extern "C" void poke_blanked_console(void)
{
	warn_console_unlocked();
	del_timer(&console_timer);
	blank_timer_expired = false;
	if (ignore_poke || !vc_cons[fg_console].d || vc_cons[fg_console].d->vc_mode == KD_GRAPHICS)
		return;
	if (console_blanked) {
		unblank_screen();
	} else if (blankinterval) {
		arm_blank_timer(static_cast<unsigned long>(blankinterval) * HZ);
		blank_state = BlankState::blank_normal_wait;
	}
}

// ---- The console tty driver -----------------------------------------

static int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
	unsigned int currcons = static_cast<unsigned>(tty->index);
	ConsoleLockGuard guard;
	int ret = vc_allocate(currcons);
	if (ret)
		return ret;
	struct vc_data *vc = vc_cons[currcons].d;
	// The tty of an earlier open is still being freed.
	if (vc->port.tty)
		return -ERESTARTSYS;
	ret = tty_port_install(&vc->port, driver, tty);
	if (ret)
		return ret;
	tty->driver_data = vc;
	vc->port.tty = tty;
	if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
		tty->winsize.ws_row = static_cast<unsigned short>(vc->vc_rows);
		tty->winsize.ws_col = static_cast<unsigned short>(vc->vc_cols);
	}
	if (vc->vc_utf)
		tty->termios.c_iflag |= IUTF8;
	else
		tty->termios.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
	return 0;
}

static int con_open(struct tty_struct *, struct file *)
{
	return 0;
}

static void con_close(struct tty_struct *, struct file *) {}

static void con_shutdown(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	ConsoleLockGuard guard;
	if (vc)
		vc->port.tty = nullptr;
}

static void con_flush_chars(struct tty_struct *tty)
{
	if (in_interrupt())
		return;
	ConsoleLockGuard guard;
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	if (vc)
		set_cursor(vc);
}

static int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	if (in_interrupt())
		return count;
	int retval = do_con_write(tty, buf, count);
	con_flush_chars(tty);
	return retval;
}

static int con_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (in_interrupt())
		return 0;
	return do_con_write(tty, &ch, 1);
}

static int con_write_room(struct tty_struct *tty)
{
	return tty->stopped ? 0 : CONSOLE_WRITE_ROOM;
}

static int con_chars_in_buffer(struct tty_struct *)
{
	return 0;
}

static void con_throttle(struct tty_struct *) {}

static void con_unthrottle(struct tty_struct *tty)
{
	struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
	if (vc)
		wake_up_interruptible(&vc->paste_wait);
}

// The stopped state shows on the keyboard's scroll-lock LED.
static void con_stop(struct tty_struct *tty)
{
	int console = tty->index;
	if (vc_cons_allocated(static_cast<unsigned int>(console)))
		vt_kbd_con_stop(console);
}

static void con_start(struct tty_struct *tty)
{
	int console = tty->index;
	if (vc_cons_allocated(static_cast<unsigned int>(console)))
		vt_kbd_con_start(console);
}

static const struct tty_operations con_ops = {
	.install = con_install,
	.open = con_open,
	.close = con_close,
	.shutdown = con_shutdown,
	.write = con_write,
	.put_char = con_put_char,
	.flush_chars = con_flush_chars,
	.write_room = con_write_room,
	.chars_in_buffer = con_chars_in_buffer,
	.ioctl = vt_ioctl,
	.compat_ioctl = vt_compat_ioctl,
	.throttle = con_throttle,
	.unthrottle = con_unthrottle,
	.stop = con_stop,
	.start = con_start,
	.resize = vt_resize,
};

// ---- Console requests -----------------------------------------------

extern "C" int vt_kmsg_redirect(int new_con)
{
	if (new_con == -1)
		return kmsg_con;
	int old = kmsg_con;
	kmsg_con = new_con;
	return old;
}

extern "C" int tiocvarno(struct tty_struct *tty, unsigned long arg)
{
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned char __user *p = reinterpret_cast<unsigned char __user *>(arg);
	unsigned char type;
	if (get_user(type, p))
		return -EFAULT;
	switch (type) {
	case TIOCL_SETSEL: {
		ConsoleLockGuard guard;
		return set_selection(reinterpret_cast<const struct tiocl_selection __user *>(p + 1), tty);
	}
	case TIOCL_PASTESEL:
		return paste_selection(tty);
	case TIOCL_SELLOADLUT: {
		ConsoleLockGuard guard;
		return sel_loadlut(reinterpret_cast<char __user *>(p));
	}
	case TIOCL_UNBLANKSCREEN: {
		ConsoleLockGuard guard;
		unblank_screen();
		return 0;
	}
	case TIOCL_GETMOUSEREPORTING: {
		unsigned char reporting;
		{
			ConsoleLockGuard guard;
			reporting = static_cast<unsigned char>(mouse_reporting());
		}
		return put_user(reporting, p) ? -EFAULT : 0;
	}
	case TIOCL_SETVESABLANK: {
		signed char level;
		if (get_user(level, reinterpret_cast<signed char __user *>(p + 1)))
			return -EFAULT;
		ConsoleLockGuard guard;
		vesa_blank_mode = vt_rules::vesa_blank_level(level);
		return 0;
	}
	case TIOCL_SETKMSGREDIRECT: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		signed char target;
		if (get_user(target, reinterpret_cast<signed char __user *>(p + 1)))
			return -EFAULT;
		// A number naming no console sends messages to the foreground
		// console (vt_console_print checks it).
		if (target != -1)
			vt_kmsg_redirect(target);
		return 0;
	}
	case TIOCL_GETSHIFTSTATE: {
		unsigned char shift = static_cast<unsigned char>(vt_get_shift_state());
		return put_user(shift, p) ? -EFAULT : 0;
	}
	case TIOCL_GETFGCONSOLE:
		return fg_console;
	case TIOCL_SCROLLCONSOLE: {
		int lines;
		if (get_user(lines, reinterpret_cast<int __user *>(p + 4)))
			return -EFAULT;
		ConsoleLockGuard guard;
		if (vc_cons[fg_console].d)
			scrollfront(vc_cons[fg_console].d, lines);
		return 0;
	}
	case TIOCL_BLANKSCREEN: {
		ConsoleLockGuard guard;
		ignore_poke = true;
		do_blank_screen(0);
		return 0;
	}
	case TIOCL_BLANKEDSCREEN:
		return console_blanked;
	case TIOCL_GETKMSGREDIRECT: {
		unsigned char value = static_cast<unsigned char>(vt_kmsg_redirect(-1));
		return put_user(value, p) ? -EFAULT : 0;
	}
	default:
		return -EINVAL;
	}
}

// ---- Fonts, colour map and the debugger ------------------------------

inline constexpr unsigned int MAX_FONT_GLYPHS = 512;
inline constexpr unsigned int MAX_FONT_WIDTH = 32;
inline constexpr unsigned int MAX_FONT_HEIGHT = 32;
inline constexpr unsigned int FONT_ROWS_PER_GLYPH = 32;
inline constexpr unsigned int MAX_FONT_DATA = 65536;
inline constexpr int MAX_FONT_NAME = 32;

static unsigned int font_data_size(unsigned int width, unsigned int charcount)
{
	return (width + 7) / 8 * FONT_ROWS_PER_GLYPH * charcount;
}

// The console a font operation acts on: a tty's own console, which its
// open tty keeps allocated, or the foreground console of the old font
// requests, which can be switched away from and freed whenever the
// console lock is free. So the console is looked up anew each time the
// lock is taken, and is valid only until it is dropped.
class FontConsole {
public:
	static FontConsole of(struct vc_data *vc) { return FontConsole(vc); }
	static FontConsole foreground() { return FontConsole(nullptr); }
	// None only when the foreground console is not allocated.
	struct vc_data *get_locked() const
	{
		warn_console_unlocked();
		return vc_ ? vc_ : vc_cons[fg_console].d;
	}

private:
	explicit FontConsole(struct vc_data *vc) : vc_(vc) {}
	struct vc_data *vc_;
};

// The console in text mode, looked at before the operation sleeps: the
// same check runs again under the lock before the driver is called.
static int font_console_check(FontConsole target)
{
	ConsoleLockGuard guard;
	const struct vc_data *vc = target.get_locked();
	if (!vc)
		return -ENXIO;
	return vc->vc_mode == KD_TEXT ? 0 : -EINVAL;
}

// The console and its driver slot a font operation needs, checked under
// the console lock: the console is found in *vc on success.
template <typename Slot>
static int font_slot_check_locked(FontConsole target, Slot consw::*slot, struct vc_data **vc)
{
	*vc = target.get_locked();
	if (!*vc)
		return -ENXIO;
	if ((*vc)->vc_mode != KD_TEXT)
		return -EINVAL;
	return (*vc)->vc_sw->*slot ? 0 : -ENOSYS;
}

// The old interface leaves the height out: it is the lowest glyph row
// that some glyph uses.
static int guess_font_height(const struct console_font_op *op, unsigned int *height)
{
	for (unsigned int h = FONT_ROWS_PER_GLYPH; h > 0; h--) {
		for (unsigned int i = 0; i < op->charcount; i++) {
			unsigned char row;
			if (get_user(row, op->data + FONT_ROWS_PER_GLYPH * i + h - 1))
				return -EFAULT;
			if (row) {
				*height = h;
				return 0;
			}
		}
	}
	return -EINVAL;
}

static int con_font_set(FontConsole target, struct console_font_op *op)
{
	if (int rc = font_console_check(target))
		return rc;
	if (!op->data || op->charcount > MAX_FONT_GLYPHS)
		return -EINVAL;
	if (!op->height) {
		if (!(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		unsigned int h;
		int err = guess_font_height(op, &h);
		if (err)
			return err;
		op->height = h;
	}
	if (op->width < 1 || op->width > MAX_FONT_WIDTH || op->height > MAX_FONT_HEIGHT)
		return -EINVAL;
	unsigned int size = font_data_size(op->width, op->charcount);
	if (size > MAX_FONT_DATA)
		return -ENOSPC;
	KernelBuffer data(kmalloc(size, GFP_KERNEL));
	if (!data.bytes())
		return -ENOMEM;
	if (copy_from_user(data.bytes(), op->data, size))
		return -EFAULT;
	struct console_font font = {op->width, op->height, op->charcount, data.bytes()};
	ConsoleLockGuard guard;
	struct vc_data *vc;
	if (int rc = font_slot_check_locked(target, &consw::con_font_set, &vc))
		return rc;
	return vc->vc_sw->con_font_set(vc, &font, op->flags);
}

static int con_font_get(FontConsole target, struct console_font_op *op)
{
	KernelBuffer data(op->data ? kmalloc(MAX_FONT_DATA, GFP_KERNEL) : nullptr);
	if (op->data && !data.bytes())
		return -ENOMEM;
	struct console_font font = {0, 0, 0, data.bytes()};
	{
		ConsoleLockGuard guard;
		struct vc_data *vc;
		int rc = font_slot_check_locked(target, &consw::con_font_get, &vc);
		if (!rc)
			rc = vc->vc_sw->con_font_get(vc, &font);
		if (rc)
			return rc;
	}
	int rc = 0;
	unsigned int size = font_data_size(font.width, font.charcount);
	if (op->data && font.charcount > op->charcount)
		rc = -ENOSPC;
	if (!(op->flags & KD_FONT_FLAG_OLD)) {
		if (font.width > op->width || font.height > op->height)
			rc = -ENOSPC;
	} else {
		if (font.width != 8)
			rc = -EIO;
		else if ((op->height && font.height > op->height) || font.height > MAX_FONT_HEIGHT)
			rc = -ENOSPC;
	}
	// Never more than the buffer the driver filled.
	if (op->data && size > MAX_FONT_DATA)
		rc = -ENOSPC;
	if (rc)
		return rc;
	op->height = font.height;
	op->width = font.width;
	op->charcount = font.charcount;
	if (op->data && copy_to_user(op->data, data.bytes(), size))
		return -EFAULT;
	return 0;
}

static int con_font_default(FontConsole target, struct console_font_op *op)
{
	char name[MAX_FONT_NAME];
	if (op->data) {
		long len = strncpy_from_user(name, reinterpret_cast<const char __user *>(op->data), MAX_FONT_NAME - 1);
		if (len < 0)
			return -EFAULT;
		name[len] = 0;
	}
	struct console_font font = {op->width, op->height, 0, nullptr};
	ConsoleLockGuard guard;
	struct vc_data *vc;
	int rc = font_slot_check_locked(target, &consw::con_font_default, &vc);
	if (rc)
		return rc;
	rc = vc->vc_sw->con_font_default(vc, &font, op->data ? name : nullptr);
	if (!rc) {
		op->width = font.width;
		op->height = font.height;
	}
	return rc;
}

static int con_font_copy(FontConsole target, struct console_font_op *op)
{
	int con = static_cast<int>(op->height);
	if (con < 0 || !vc_cons_allocated(static_cast<unsigned>(con)))
		return -ENOTTY;
	ConsoleLockGuard guard;
	struct vc_data *vc = target.get_locked();
	if (vc && con == vc->vc_num)
		return 0;
	if (int rc = font_slot_check_locked(target, &consw::con_font_copy, &vc))
		return rc;
	return vc->vc_sw->con_font_copy(vc, con);
}

static int font_op(FontConsole target, struct console_font_op *op)
{
	switch (op->op) {
	case KD_FONT_OP_SET:
		return con_font_set(target, op);
	case KD_FONT_OP_GET:
		return con_font_get(target, op);
	case KD_FONT_OP_SET_DEFAULT:
		return con_font_default(target, op);
	case KD_FONT_OP_COPY:
		return con_font_copy(target, op);
	default:
		return -ENOSYS;
	}
}

extern "C" int con_font_op(struct vc_data *vc, struct console_font_op *op)
{
	return font_op(FontConsole::of(vc), op);
}

int con_font_op_foreground(struct console_font_op *op)
{
	return font_op(FontConsole::foreground(), op);
}

inline constexpr size_t CMAP_BYTES = 16 * 3;

extern "C" int con_set_cmap(unsigned char __user *arg)
{
	unsigned char colormap[CMAP_BYTES];
	if (copy_from_user(colormap, arg, sizeof(colormap)))
		return -EFAULT;
	ConsoleLockGuard guard;
	for (size_t i = 0, k = 0; i < 16; i++) {
		default_red[i] = colormap[k++];
		default_grn[i] = colormap[k++];
		default_blu[i] = colormap[k++];
	}
	for (struct vc &entry : vc_cons) {
		if (!entry.d)
			continue;
		for (size_t j = 0, k = 0; j < 16; j++) {
			entry.d->vc_palette[k++] = static_cast<unsigned char>(default_red[j]);
			entry.d->vc_palette[k++] = static_cast<unsigned char>(default_grn[j]);
			entry.d->vc_palette[k++] = static_cast<unsigned char>(default_blu[j]);
		}
		set_palette(entry.d);
	}
	return 0;
}

extern "C" int con_get_cmap(unsigned char __user *arg)
{
	unsigned char colormap[CMAP_BYTES];
	{
		ConsoleLockGuard guard;
		for (size_t i = 0, k = 0; i < 16; i++) {
			colormap[k++] = static_cast<unsigned char>(default_red[i]);
			colormap[k++] = static_cast<unsigned char>(default_grn[i]);
			colormap[k++] = static_cast<unsigned char>(default_blu[i]);
		}
	}
	return copy_to_user(arg, colormap, sizeof(colormap)) ? -EFAULT : 0;
}

// What the debugger's entry changed, for its exit to put back.
static constinit int saved_fg_console;
static constinit int saved_last_console;
static constinit int saved_want_console;
static constinit unsigned char saved_vc_mode;
static constinit int saved_console_blanked;

extern "C" int con_debug_enter(struct vc_data *vc)
{
	saved_fg_console = fg_console;
	saved_last_console = last_console;
	saved_want_console = want_console;
	saved_vc_mode = vc->vc_mode;
	saved_console_blanked = console_blanked;
	vc->vc_mode = KD_TEXT;
	console_blanked = 0;
	if (vc->vc_sw->con_debug_enter)
		return vc->vc_sw->con_debug_enter(vc);
	return 0;
}
EXPORT_SYMBOL_GPL(con_debug_enter);

extern "C" int con_debug_leave(void)
{
	fg_console = saved_fg_console;
	last_console = saved_last_console;
	want_console = saved_want_console;
	console_blanked = saved_console_blanked;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return 0;
	vc->vc_mode = saved_vc_mode;
	if (vc->vc_sw->con_debug_leave)
		return vc->vc_sw->con_debug_leave(vc);
	return 0;
}
EXPORT_SYMBOL_GPL(con_debug_leave);

// ---- The kernel-message console -------------------------------------

// Keeps two processors from printing at once; never waited for.
static DEFINE_SPINLOCK(printing_lock);

static void vt_console_print(struct console *, const char *b, unsigned count)
{
	if (!printable)
		return;
	SpinLockIrqSaveGuard guard(printing_lock, try_to_lock);
	if (!guard.owns_lock())
		return;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (!vc)
		return;
	int target = vt_rules::kmsg_target(kmsg_con, fg_console);
	if (vc_cons_allocated(static_cast<unsigned>(target)))
		vc = vc_cons[target].d;
	if (vc->vc_mode != KD_TEXT && !oops_override(vc))
		return;
	if (vc->vc_num == fg_console)
		hide_cursor(vc);

	// Cells are collected into one run per row: `pending` cells from
	// `start`, at columns vc_x onwards, are written but not yet drawn.
	u16 *start = cell_at(vc->vc_pos);
	unsigned int pending = 0;
	auto flush = [&]() {
		if (pending) {
			if (con_is_visible(vc))
				vc->vc_sw->con_putcs(vc, start, static_cast<int>(pending), static_cast<int>(vc->vc_y),
						     static_cast<int>(vc->vc_x));
			vc->vc_x += pending;
			if (vc->vc_need_wrap)
				vc->vc_x--;
			pending = 0;
		}
		vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
	};
	while (count--) {
		unsigned char c = static_cast<unsigned char>(*b++);
		bool control = c == '\n' || c == '\r' || c == '\b';
		if (control || vc->vc_need_wrap) {
			flush();
			if (c == '\b') {
				bs(vc);
			} else if (c == '\r') {
				cr(vc);
			} else {
				lf(vc);
				cr(vc);
			}
			start = cell_at(vc->vc_pos);
			if (control)
				continue;
		}
		start[pending] = static_cast<u16>((vc->vc_attr << 8) + c);
		notify_write(vc, c);
		if (vc->vc_x + pending == vc->vc_cols - 1)
			vc->vc_need_wrap = 1;
		pending++;
	}
	flush();
	set_cursor(vc);
	notify_update(vc);
}

static struct tty_driver *vt_console_device(struct console *c, int *index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return console_driver;
}

constinit struct console vt_console_driver = {
	.name = "tty",
	.write = vt_console_print,
	.device = vt_console_device,
	.unblank = unblank_screen,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// ---- Start-up -------------------------------------------------------

static int __init con_init(void)
{
	const char *display_desc = nullptr;
	struct vc_data *vc;
	{
		ConsoleLockGuard guard;
		if (conswitchp)
			display_desc = conswitchp->con_startup();
		if (!display_desc) {
			fg_console = 0;
			return 0;
		}
		for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
			struct con_driver *con = &registered_con_driver[i];
			if (con->con)
				continue;
			con->con = conswitchp;
			con->desc = display_desc;
			con->flag = CON_DRIVER_FLAG_INIT;
			con->first = 0;
			con->last = MAX_NR_CONSOLES - 1;
			con->node = i;
			break;
		}
		for (const struct consw *&mapped : con_driver_map)
			mapped = conswitchp;
		setup_timer(&console_timer, blank_screen_t, 0);
		// A negative interval would arm the timer for the past.
		if (blankinterval < 0)
			blankinterval = 0;
		if (blankinterval) {
			blank_state = BlankState::blank_normal_wait;
			arm_blank_timer(static_cast<unsigned long>(blankinterval) * HZ);
		}

		// Console 0 is made without sleeping, this early.
		vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_NOWAIT));
		if (!vc)
			panic("Couldn't allocate the first console\n");
		vc_cons[0].d = vc;
		INIT_WORK(&vc_cons[0].SAK_work, vc_SAK);
		tty_port_init(&vc->port);
		visual_init(vc, 0, 1);
		vc->vc_screenbuf = static_cast<unsigned short *>(kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT));
		if (!vc->vc_screenbuf)
			panic("Couldn't allocate the first console\n");
		// A driver that can save its screen keeps what the boot left on it.
		vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);

		fg_console = 0;
		master_display_fg = vc;
		set_origin(vc);
		save_screen(vc);
		gotoxy(vc, static_cast<int>(vc->vc_x), static_cast<int>(vc->vc_y));
		csi_J(vc, 0);
		redraw_screen(vc, 0);
		pr_info("Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc, vc->vc_cols,
			vc->vc_rows);
		printable = 1;
	}
	register_console(&vt_console_driver);
	return 0;
}
console_initcall(con_init, 1);

static ssize_t show_tty_active(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "tty%d\n", fg_console + 1);
}
static DEVICE_ATTR(active, 0444, show_tty_active, nullptr);

static struct cdev vc0_cdev;

extern "C" int __init vty_init(const struct file_operations *console_fops)
{
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	tty0dev = device_create(tty_class, nullptr, MKDEV(TTY_MAJOR, 0), nullptr, "tty0");
	if (IS_ERR(tty0dev))
		tty0dev = nullptr;
	else if (device_create_file(tty0dev, &dev_attr_active) < 0)
		pr_warn("Couldn't create the tty0 active attribute\n");
	vcs_init();

	struct tty_driver *driver = alloc_tty_driver(MAX_NR_CONSOLES);
	if (IS_ERR_OR_NULL(driver))
		panic("Couldn't allocate console driver\n");
	driver->name = "tty";
	driver->name_base = 1;
	driver->major = TTY_MAJOR;
	driver->minor_start = 1;
	driver->type = TTY_DRIVER_TYPE_CONSOLE;
	driver->init_termios = tty_std_termios;
	if (default_utf8)
		driver->init_termios.c_iflag |= IUTF8;
	driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(driver, &con_ops);
	if (tty_register_driver(driver))
		panic("Couldn't register console driver\n");
	console_driver = driver;
	kbd_init();
	console_map_init();
	return 0;
}
