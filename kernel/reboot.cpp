// Bringing the machine down in order: the reboot call, the restart, halt
// and power-off sequences, ctrl-alt-del, orderly power-off and the
// "reboot=" option.
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/ctype.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/kexec.h>
#include <varno/kmsg_dump.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/parser.h>
#include <varno/pid.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/suspend.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>
#include <uapi/varno/signal.h>

int C_A_D = 1;
char poweroff_cmd[256] = "/sbin/poweroff";

void (*pm_power_off)(void);
EXPORT_SYMBOL(pm_power_off);
void (*pm_power_off_prepare)(void);
EXPORT_SYMBOL(pm_power_off_prepare);

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
// Serialises the reboot call's commands.
static DEFINE_MUTEX(reboot_mutex);

extern "C" int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}
EXPORT_SYMBOL(register_reboot_notifier);

extern "C" int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
EXPORT_SYMBOL(unregister_reboot_notifier);

extern "C" void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}
EXPORT_SYMBOL(emergency_restart);

extern "C" void migrate_to_reboot_cpu(void)
{
	cpu_hotplug_disable();
	int cpu = reboot_cpu;
	if (cpu < 0 || cpu >= static_cast<int>(nr_cpu_ids) || !cpu_online(cpu))
		cpu = static_cast<int>(cpumask_first(cpu_online_mask));
	// Nobody may move this task off the processor again.
	current->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(current, cpumask_of(static_cast<unsigned int>(cpu)));
}

// The first half of every sequence: notifiers, the state, no more
// user-mode helpers (running ones get 5 seconds to finish), devices.
static void shutdown_prepare(unsigned long event, enum system_states state, char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
	system_state = state;
	usermodehelper_disable();
	device_shutdown();
}

extern "C" void kernel_restart_prepare(char *cmd)
{
	shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd);
}
EXPORT_SYMBOL(kernel_restart_prepare);

extern "C" void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		printk(KERN_EMERG "reboot: Restarting system\n");
	else
		printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_RESTART);
	machine_restart(cmd);
}
EXPORT_SYMBOL(kernel_restart);

extern "C" void kernel_halt(void)
{
	shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	printk(KERN_EMERG "reboot: System halted\n");
	kmsg_dump(KMSG_DUMP_HALT);
	machine_halt();
	// Only when the machine layer came back.
	do_exit(0);
}
EXPORT_SYMBOL(kernel_halt);

extern "C" void kernel_power_off(void)
{
	shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	migrate_to_reboot_cpu();
	syscore_shutdown();
	printk(KERN_EMERG "reboot: Power down\n");
	kmsg_dump(KMSG_DUMP_POWEROFF);
	machine_power_off();
	// Only when the machine layer came back.
	do_exit(0);
}
EXPORT_SYMBOL(kernel_power_off);

static bool magic2_valid(u32 magic2)
{
	return magic2 == REBOOT_MAGIC2 || magic2 == REBOOT_MAGIC2A || magic2 == REBOOT_MAGIC2B ||
	       magic2 == REBOOT_MAGIC2C;
}

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	// The initial pid namespace records no owner: it is the initial user
	// namespace's.
	struct user_namespace *owner = pid_ns->user_ns ? pid_ns->user_ns : &init_user_ns;
	if (!ns_capable(owner, CAP_SYS_BOOT))
		return -EPERM;
	if (static_cast<u32>(magic1) != REBOOT_MAGIC1 || !magic2_valid(static_cast<u32>(magic2)))
		return -EINVAL;

	int ret = reboot_pid_ns(pid_ns, static_cast<int>(cmd));
	if (ret)
		return ret;

	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	MutexGuard guard(reboot_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		return 0;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		return 0;
	case REBOOT_CMD_HALT:
		kernel_halt();
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
	case REBOOT_CMD_RESTART2: {
		char buffer[256];
		long n = strncpy_from_user(buffer, static_cast<const char __user *>(arg), sizeof(buffer) - 1);
		if (n < 0)
			return -EFAULT;
		// Longer commands are cut to 255 bytes.
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
	}
	case REBOOT_CMD_KEXEC:
		return kernel_kexec();
	case REBOOT_CMD_SW_SUSPEND:
		return hibernate();
	default:
		return -EINVAL;
	}
}

static void deferred_cad(struct work_struct *)
{
	kernel_restart(nullptr);
}

// Called from the keyboard's interrupt handler.
extern "C" void ctrl_alt_del(void)
{
	static DECLARE_WORK(cad_work, deferred_cad);
	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_pid(cad_pid, SIGINT, 1);
}

static bool poweroff_force;

static void argv_cleanup(struct subprocess_info *info)
{
	argv_free(info->argv);
}

// Starts the power-off program; 0 once it runs.
static int run_poweroff_cmd()
{
	static char *envp[] = {const_cast<char *>("HOME=/"), const_cast<char *>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
			       nullptr};
	int argc;
	char **argv = argv_split(GFP_KERNEL, poweroff_cmd, &argc);
	if (!argv)
		return -ENOMEM;
	if (!argc) {
		argv_free(argv);
		return -ENOENT;
	}
	struct subprocess_info *info =
		call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, nullptr, argv_cleanup, nullptr);
	if (!info) {
		argv_free(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, UMH_WAIT_EXEC);
}

static void poweroff_work_func(struct work_struct *)
{
	// Without force a program that cannot start ends the request.
	if (run_poweroff_cmd() && poweroff_force) {
		printk(KERN_WARNING "reboot: Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}

extern "C" int orderly_poweroff(bool force)
{
	static DECLARE_WORK(poweroff_work, poweroff_work_func);
	// A forced request is never weakened.
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
	return 0;
}
EXPORT_SYMBOL_GPL(orderly_poweroff);

static int __init reboot_option(char *str)
{
	return reboot_setup(str);
}
__setup("reboot=", reboot_option);
