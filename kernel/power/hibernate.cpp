// Hibernation control: the kernel-driven hibernation (the "disk" state and
// the reboot call's software suspend), the sequence that makes the image
// with devices frozen and the other processors offline, how the machine is
// powered down afterwards, the check for an image at boot and the jump
// into it, the platform's callbacks, the boot options and the /sys/power
// files disk, resume, image_size and reserved_size.
//
// The snapshot comes back twice out of the architecture's call: once in
// the kernel that just made the image (in_suspend 1), and once in the
// restored system (in_suspend 0, since in_suspend lives in the no-save
// data that no image holds).
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/ftrace.h>
#include <varno/genhd.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdev_t.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/nmi.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/syscalls.h>
#include <varno/syscore_ops.h>
#include <varno/sysfs.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <trace/events/power.h>
#include "hibernate_rules.h"
#include "power.h"

using namespace hibernate_rules;

// Kept out of every image: after a restore it holds the restoring
// kernel's 0.
__section(".data..nosave") int in_suspend;

constinit atomic_t snapshot_device_available = ATOMIC_INIT(1);
constinit bool freezer_test_done;

namespace {

constinit int nocompress;
constinit int noresume;
constinit int nohibernate;
constinit int resume_wait;
constinit unsigned int resume_delay;
constinit char resume_file[256];

constinit int hibernation_mode = HIBERNATION_SHUTDOWN;	       // under pm_mutex
constinit const struct platform_hibernation_ops *hibernation_ops; // under pm_mutex
constinit bool entering_platform_hibernation;

constexpr pm_message_t pmsg_freeze = {PMEV_FREEZE};
constexpr pm_message_t pmsg_hibernate = {PMEV_HIBERNATE};
constexpr pm_message_t pmsg_quiesce = {PMEV_QUIESCE};
constexpr pm_message_t pmsg_thaw = {PMEV_THAW};
constexpr pm_message_t pmsg_restore = {PMEV_RESTORE};
constexpr pm_message_t pmsg_recover = {PMEV_RECOVER};

bool hibernation_test(int level)
{
	if (pm_test_level != level)
		return false;
	pr_info("hibernation debug: Waiting for 5 seconds.\n");
	for (int i = 0; i < 5000; i++)
		mdelay(1);
	return true;
}

// The platform's callbacks in platform mode; nothing otherwise.
int platform_begin(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->begin() : 0;
}

void platform_end(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->end();
}

int platform_pre_snapshot(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->pre_snapshot() : 0;
}

void platform_leave(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->leave();
}

void platform_finish(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->finish();
}

int platform_pre_restore(int platform_mode)
{
	return platform_mode && hibernation_ops ? hibernation_ops->pre_restore() : 0;
}

void platform_restore_cleanup(int platform_mode)
{
	if (platform_mode && hibernation_ops)
		hibernation_ops->restore_cleanup();
}

void platform_recover(int platform_mode)
{
	if (platform_mode && hibernation_ops && hibernation_ops->recover)
		hibernation_ops->recover();
}

// The function tracer stays off while processors go and come back.
void ftrace_stop(void)
{
	function_trace_stop = 1;
}

void ftrace_start(void)
{
	function_trace_stop = 0;
}

bool take_snapshot_device(void)
{
	return atomic_add_unless(&snapshot_device_available, -1, 0);
}

void give_back_snapshot_device(void)
{
	atomic_inc(&snapshot_device_available);
}

// From the late device phases to the snapshot on the boot processor alone
// and back; returns in both kernels.
int create_image(int platform_mode)
{
	int error = dpm_suspend_end(pmsg_freeze);
	if (error) {
		pr_err("PM: Some devices failed to power down, aborting hibernation\n");
		return error;
	}
	error = platform_pre_snapshot(platform_mode);
	if (!error && !hibernation_test(TEST_PLATFORM)) {
		error = disable_nonboot_cpus();
		if (!error && !hibernation_test(TEST_CPUS)) {
			IrqSaveGuard irqs_off;
			// The clocks stop before the rest of the core hardware and
			// start after it: a restored system finds the clock source
			// of another boot.
			timekeeping_suspend();
			error = syscore_suspend();
			if (error) {
				pr_err("PM: Some system devices failed to power down, aborting hibernation\n");
			} else {
				if (!hibernation_test(TEST_CORE) && !pm_wakeup_pending()) {
					in_suspend = 1;
					save_processor_state();
					trace_suspend_resume("machine_suspend", 4, true);
					error = swsusp_arch_suspend();
					trace_suspend_resume("machine_suspend", 4, false);
					if (error)
						pr_err("PM: Error %d creating hibernation image\n", error);
					restore_processor_state();
					if (!in_suspend)
						events_check_enabled = false;
					platform_leave(platform_mode);
				}
				syscore_resume();
			}
			timekeeping_resume();
		}
		enable_nonboot_cpus();
	}
	platform_finish(platform_mode);
	dpm_resume_start(in_suspend ? (error ? pmsg_recover : pmsg_thaw) : pmsg_restore);
	return error;
}

// Puts the image into place and jumps into it; returns only on failure.
int resume_target_kernel(int platform_mode)
{
	int error = dpm_suspend_end(pmsg_quiesce);
	if (error) {
		pr_err("PM: Some devices failed to power down, aborting resume\n");
		return error;
	}
	error = platform_pre_restore(platform_mode);
	if (!error) {
		error = disable_nonboot_cpus();
		if (!error) {
			IrqSaveGuard irqs_off;
			timekeeping_suspend();
			error = syscore_suspend();
			if (!error) {
				save_processor_state();
				error = swsusp_arch_resume();
				// The jump never comes back when it worked.
				BUG_ON(!error);
				// The loaded pages are of no further use.
				swsusp_free();
				restore_processor_state();
				touch_softlockup_watchdog();
				syscore_resume();
			}
			timekeeping_resume();
		}
		enable_nonboot_cpus();
	}
	platform_restore_cleanup(platform_mode);
	dpm_resume_start(pmsg_recover);
	return error;
}

[[noreturn]] void power_down_halt(void)
{
	kernel_halt();
	pr_crit("PM: Please power down manually\n");
	for (;;)
		cpu_relax();
}

// Never lets the system go on with a valid image on swap, but in the
// suspend mode after a wake-up.
void power_down(void)
{
	switch (hibernation_mode) {
	case HIBERNATION_REBOOT:
		kernel_restart(nullptr);
		break;
	case HIBERNATION_PLATFORM:
		hibernation_platform_enter();
		[[fallthrough]];
	case HIBERNATION_SHUTDOWN:
		if (pm_power_off)
			kernel_power_off();
		break;
	case HIBERNATION_SUSPEND: {
		int error = suspend_devices_and_enter(PM_SUSPEND_MEM);
		if (error) {
			hibernation_mode = hibernation_ops ? HIBERNATION_PLATFORM : HIBERNATION_SHUTDOWN;
			power_down();
		}
		// Woken: the image is of no use any more.
		if (swsusp_unmark())
			pr_err("PM: Swap will be unusable! Try swapon -a.\n");
		return;
	}
	}
	power_down_halt();
}

} // namespace

extern "C" {

bool hibernation_available(void)
{
	return nohibernate == 0;
}

bool system_entering_hibernation(void)
{
	return entering_platform_hibernation;
}
EXPORT_SYMBOL(system_entering_hibernation);

void hibernation_set_ops(const struct platform_hibernation_ops *ops)
{
	if (ops && !(ops->begin && ops->end && ops->pre_snapshot && ops->prepare && ops->finish && ops->enter &&
		     ops->pre_restore && ops->restore_cleanup && ops->leave)) {
		WARN_ON(1);
		return;
	}
	SystemSleepGuard guard;
	hibernation_ops = ops;
	if (ops)
		hibernation_mode = HIBERNATION_PLATFORM;
	else if (hibernation_mode == HIBERNATION_PLATFORM)
		hibernation_mode = HIBERNATION_SHUTDOWN;
}
EXPORT_SYMBOL_GPL(hibernation_set_ops);

const struct platform_hibernation_ops *hibernation_get_ops(void)
{
	SystemSleepGuard guard;
	return hibernation_ops;
}

int hibernation_get_mode(void)
{
	SystemSleepGuard guard;
	return hibernation_mode;
}

void swsusp_show_speed(s64 start_ns, s64 stop_ns, unsigned int nr_pages, const char *msg)
{
	show_speed_numbers n = show_speed(start_ns, stop_ns, nr_pages);
	pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, n.kbytes, n.seconds, n.hundredths,
		n.mb_whole, n.mb_hundredths);
}

int hibernation_snapshot(int platform_mode)
{
	int error = platform_begin(platform_mode);
	if (!error)
		error = hibernate_preallocate_memory();
	if (error) {
		platform_end(platform_mode);
		return error;
	}
	error = freeze_kernel_threads();
	if (error) {
		swsusp_free();
		platform_end(platform_mode);
		return error;
	}
	if (hibernation_test(TEST_FREEZER)) {
		freezer_test_done = true;
		thaw_kernel_threads();
		swsusp_free();
		platform_end(platform_mode);
		return 0;
	}
	error = dpm_prepare(pmsg_freeze);
	if (error) {
		dpm_complete(pmsg_recover);
		thaw_kernel_threads();
		swsusp_free();
		platform_end(platform_mode);
		return error;
	}
	suspend_console();
	ftrace_stop();
	pm_restrict_gfp_mask();
	error = dpm_suspend(pmsg_freeze);
	if (error || hibernation_test(TEST_DEVICES))
		platform_recover(platform_mode);
	else
		error = create_image(platform_mode);

	// Here after the image was made or failed, and again in the restored
	// system.
	if (error || !in_suspend)
		swsusp_free();
	pm_message_t msg = in_suspend ? (error ? pmsg_recover : pmsg_thaw) : pmsg_restore;
	dpm_resume(msg);
	if (error || !in_suspend)
		pm_restore_gfp_mask();
	ftrace_start();
	resume_console();
	dpm_complete(msg);
	platform_end(platform_mode);
	return error;
}

int hibernation_restore(int platform_mode)
{
	pm_prepare_console();
	suspend_console();
	ftrace_stop();
	pm_restrict_gfp_mask();
	int error = dpm_suspend_start(pmsg_quiesce);
	if (!error)
		error = resume_target_kernel(platform_mode);
	dpm_resume_end(pmsg_recover);
	pm_restore_gfp_mask();
	ftrace_start();
	resume_console();
	pm_restore_console();
	return error;
}

int hibernation_platform_enter(void)
{
	if (!hibernation_ops)
		return -ENOSYS;
	int error = hibernation_ops->begin();
	if (error) {
		hibernation_ops->end();
		return error;
	}
	entering_platform_hibernation = true;
	suspend_console();
	ftrace_stop();
	error = dpm_suspend_start(pmsg_hibernate);
	if (error) {
		if (hibernation_ops->recover)
			hibernation_ops->recover();
	} else {
		error = dpm_suspend_end(pmsg_hibernate);
		if (!error) {
			error = hibernation_ops->prepare();
			if (!error) {
				error = disable_nonboot_cpus();
				if (error) {
					enable_nonboot_cpus();
				} else {
					IrqSaveGuard irqs_off;
					syscore_suspend();
					if (pm_wakeup_pending()) {
						syscore_resume();
						error = -EAGAIN;
					} else {
						hibernation_ops->enter();
						// The platform's state was not entered: the
						// image must not be left behind by a running
						// system.
						for (;;)
							cpu_relax();
					}
				}
				if (error == -EAGAIN)
					enable_nonboot_cpus();
			}
			hibernation_ops->finish();
			dpm_resume_start(pmsg_restore);
		}
	}
	entering_platform_hibernation = false;
	dpm_resume_end(pmsg_restore);
	ftrace_start();
	resume_console();
	hibernation_ops->end();
	return error;
}

int hibernate(void)
{
	if (!hibernation_available()) {
		pr_debug("PM: Hibernation not available.\n");
		return -EPERM;
	}
	SystemSleepGuard guard;
	if (!take_snapshot_device())
		return -EBUSY;

	pm_prepare_console();
	int error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
	if (!error) {
		pr_info("PM: Syncing filesystems ... ");
		sys_sync();
		pr_cont("done.\n");
		error = freeze_processes();
	}
	if (!error) {
		{
			DeviceHotplugGuard hotplug;
			error = create_basic_memory_bitmaps();
			if (!error) {
				error = hibernation_snapshot(hibernation_mode == HIBERNATION_PLATFORM);
				if (!error && !freezer_test_done) {
					if (in_suspend) {
						unsigned int flags =
							image_flags(hibernation_mode == HIBERNATION_PLATFORM, nocompress);
						pr_debug("PM: writing image.\n");
						error = swsusp_write(flags);
						swsusp_free();
						if (!error)
							power_down();
						in_suspend = 0;
						pm_restore_gfp_mask();
					} else {
						pr_debug("PM: Image restored successfully.\n");
					}
				}
				free_basic_memory_bitmaps();
			}
		}
		thaw_processes();
		freezer_test_done = false;
	}
	pm_notifier_call_chain(PM_POST_HIBERNATION);
	pm_restore_console();
	give_back_snapshot_device();
	return error;
}

int software_resume(void)
{
	if (noresume || nohibernate)
		return 0;
	int error = 0;
	{
		SystemSleepGuard guard;
		error = [] {
			if (!swsusp_resume_device) {
				if (!resume_file[0])
					return -ENOENT;
				pr_debug("PM: Checking hibernation image partition %s\n", resume_file);
				if (resume_delay) {
					pr_info("Waiting %dsec before reading resume device...\n", resume_delay);
					msleep(resume_delay * 1000);
				}
				swsusp_resume_device = name_to_dev_t(resume_file);
				// A number names the partition before its disk is known.
				if (swsusp_resume_device && resume_file[0] >= '0' && resume_file[0] <= '9' &&
				    resume_wait) {
					int partno;
					struct gendisk *disk;
					while (!(disk = get_gendisk(swsusp_resume_device, &partno)))
						msleep(10);
					put_disk(disk);
				}
				if (!swsusp_resume_device) {
					wait_for_device_probe();
					if (resume_wait) {
						while (!(swsusp_resume_device = name_to_dev_t(resume_file)))
							msleep(10);
						async_synchronize_full();
					}
					swsusp_resume_device = name_to_dev_t(resume_file);
					if (!swsusp_resume_device)
						return -ENODEV;
				}
			}
			pr_debug("PM: Hibernation image partition %d:%d present\n", MAJOR(swsusp_resume_device),
				 MINOR(swsusp_resume_device));
			pr_debug("PM: Looking for hibernation image.\n");
			if (int error = swsusp_check())
				return error;
			if (!take_snapshot_device()) {
				swsusp_close(FMODE_READ);
				return -EBUSY;
			}
			pm_prepare_console();
			int error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
			if (error) {
				swsusp_close(FMODE_READ);
			} else {
				pr_debug("PM: Preparing processes for restore.\n");
				error = freeze_processes();
				if (error) {
					swsusp_close(FMODE_READ);
				} else {
					pr_debug("PM: Loading hibernation image.\n");
					{
						DeviceHotplugGuard hotplug;
						error = create_basic_memory_bitmaps();
						if (!error) {
							unsigned int flags = 0;
							error = swsusp_read(&flags);
							swsusp_close(FMODE_READ);
							if (!error)
								error = hibernation_restore(flags & SF_PLATFORM_MODE);
							pr_err("PM: Failed to load hibernation image, recovering.\n");
							swsusp_free();
							free_basic_memory_bitmaps();
						} else {
							// The resume device is not left open.
							swsusp_close(FMODE_READ);
						}
					}
					thaw_processes();
				}
			}
			pm_notifier_call_chain(PM_POST_RESTORE);
			pm_restore_console();
			give_back_snapshot_device();
			return error;
		}();
	}
	pr_debug("PM: Hibernation image not present or could not be loaded.\n");
	return error;
}

} // extern "C"

namespace {

int __init software_resume_initcall(void)
{
	software_resume();
	return 0;
}

ssize_t disk_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	SystemSleepGuard guard;
	return static_cast<ssize_t>(
		disk_show_text(buf, PAGE_SIZE, hibernation_mode, hibernation_ops != nullptr, hibernation_available()));
}

ssize_t disk_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	if (!hibernation_available())
		return -EPERM;
	SystemSleepGuard guard;
	int mode = disk_mode_from_text(buf, n, hibernation_ops != nullptr);
	if (mode == HIBERNATION_INVALID)
		return -EINVAL;
	hibernation_mode = mode;
	pr_debug("PM: Hibernation mode set to '%s'\n", hibernation_modes[mode]);
	return static_cast<ssize_t>(n);
}

ssize_t resume_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d:%d\n", MAJOR(swsusp_resume_device), MINOR(swsusp_resume_device));
}

ssize_t resume_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	size_t len = n;
	if (len && buf[len - 1] == '\n')
		len--;
	char *name = kstrndup(buf, len, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	dev_t res = name_to_dev_t(name);
	kfree(name);
	if (!res)
		return -EINVAL;
	{
		SystemSleepGuard guard;
		swsusp_resume_device = res;
	}
	pr_info("PM: Starting manual resume from disk\n");
	noresume = 0;
	software_resume();
	return static_cast<ssize_t>(n);
}

ssize_t image_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", image_size);
}

ssize_t image_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long size;
	if (sscanf(buf, "%lu", &size) != 1)
		return -EINVAL;
	image_size = size;
	return static_cast<ssize_t>(n);
}

ssize_t reserved_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", reserved_size);
}

ssize_t reserved_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long size;
	if (sscanf(buf, "%lu", &size) != 1)
		return -EINVAL;
	reserved_size = size;
	return static_cast<ssize_t>(n);
}

struct kobj_attribute disk_attr = {{"disk", 0644}, disk_show, disk_store};
struct kobj_attribute resume_attr = {{"resume", 0644}, resume_show, resume_store};
struct kobj_attribute image_size_attr = {{"image_size", 0644}, image_size_show, image_size_store};
struct kobj_attribute reserved_size_attr = {{"reserved_size", 0644}, reserved_size_show, reserved_size_store};

struct attribute *disk_attrs[] = {
	&disk_attr.attr,
	&resume_attr.attr,
	&image_size_attr.attr,
	&reserved_size_attr.attr,
	nullptr,
};

constinit const struct attribute_group disk_attr_group = {
	.attrs = disk_attrs,
};

int __init pm_disk_init(void)
{
	// The start-up defaults of the two sizes the files show.
	hibernate_image_size_init();
	hibernate_reserved_size_init();
	if (!power_kobj)
		return -ENODEV;
	return sysfs_create_group(power_kobj, &disk_attr_group);
}

int __init resume_setup(char *str)
{
	if (noresume)
		return 1;
	strlcpy(resume_file, str, sizeof(resume_file));
	return 1;
}

int __init resume_offset_setup(char *str)
{
	if (noresume)
		return 1;
	unsigned long long offset;
	if (sscanf(str, "%llu", &offset) == 1)
		swsusp_resume_block = offset;
	return 1;
}

int __init hibernate_setup(char *str)
{
	hibernate_option_effect effect = hibernate_option(str);
	if (effect.noresume)
		noresume = 1;
	if (effect.nohibernate)
		nohibernate = 1;
	if (effect.nocompress)
		nocompress = 1;
	return 1;
}

int __init noresume_setup(char *)
{
	noresume = 1;
	return 1;
}

int __init resumewait_setup(char *)
{
	resume_wait = 1;
	return 1;
}

int __init resumedelay_setup(char *str)
{
	unsigned int delay;
	if (!kstrtouint(str, 0, &delay))
		resume_delay = delay;
	return 1;
}

int __init nohibernate_setup(char *)
{
	noresume = 1;
	nohibernate = 1;
	return 1;
}

// An image made at one kernel address cannot be restored at another.
int __init kaslr_nohibernate_setup(char *str)
{
	return nohibernate_setup(str);
}

} // namespace

late_initcall(software_resume_initcall);
// After the core level has made the power directory.
core_initcall_sync(pm_disk_init);

__setup("noresume", noresume_setup);
__setup("resume_offset=", resume_offset_setup);
__setup("resume=", resume_setup);
__setup("hibernate=", hibernate_setup);
__setup("resumewait", resumewait_setup);
__setup("resumedelay=", resumedelay_setup);
__setup("nohibernate", nohibernate_setup);
__setup("kaslr", kaslr_nohibernate_setup);
