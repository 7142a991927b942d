// Tests of the reboot call's checks and commands that return, and of the
// "reboot=" option. Restart and power-off themselves run only on request
// (ktest=reboot.power_off / reboot.restart), in boot tests that expect the
// machine to go away.
#include <varno/errno.h>
#include <varno/kmsg_dump.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/syscore_ops.h>

#include "reboot_option_ktest.h"

namespace {

struct reboot_settings {
	enum reboot_mode mode;
	enum reboot_type type;
	int cpu, force, deflt;

	static reboot_settings save() { return {reboot_mode, reboot_type, reboot_cpu, reboot_force, reboot_default}; }
	void restore() const
	{
		reboot_mode = mode;
		reboot_type = type;
		reboot_cpu = cpu;
		reboot_force = force;
		reboot_default = deflt;
	}
};

} // namespace

KTEST(reboot, option_values)
{
	const struct reboot_option_case cases[] = {
		{"s2", 1, REBOOT_COLD, BOOT_ACPI, 2, 0},
		{"smp3", 1, REBOOT_COLD, BOOT_ACPI, 3, 0},
		{"s", 1, REBOOT_SOFT, BOOT_ACPI, 0, 0},
		// The number must be the whole rest: parsing stops at the error.
		{"s1,w", -EINVAL, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"b,f", 1, REBOOT_COLD, BOOT_BIOS, 0, 1},
		{"warm,k", 1, REBOOT_WARM, BOOT_KBD, 0, 0},
		{"hard,t", 1, REBOOT_HARD, BOOT_TRIPLE, 0, 0},
		{"gpio,e,p", 1, REBOOT_GPIO, BOOT_CF9_FORCE, 0, 0},
		{"x,cold", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		// Malformed words: empty items, "smp" without a number, numbers
		// that do not parse or do not fit, the safe PCI letter (not a
		// word of the option).
		{"", 1, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{",,k,", 1, REBOOT_COLD, BOOT_KBD, 0, 0},
		{"smp", 1, REBOOT_SOFT, BOOT_ACPI, 0, 0},
		{"s0x", -EINVAL, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"s99999999999", -ERANGE, REBOOT_COLD, BOOT_ACPI, 0, 0},
		{"q,t", 1, REBOOT_COLD, BOOT_TRIPLE, 0, 0},
	};
	reboot_settings saved = reboot_settings::save();
	for (auto &c : cases) {
		reboot_option_start();
		char option[16];
		strlcpy(option, c.option, sizeof(option));
		KT_EXPECT_EQ(reboot_setup(option), c.result);
		KT_EXPECT_EQ(static_cast<int>(reboot_mode), static_cast<int>(c.mode));
		KT_EXPECT_EQ(static_cast<int>(reboot_type), static_cast<int>(c.type));
		KT_EXPECT_EQ(reboot_cpu, c.cpu);
		KT_EXPECT_EQ(reboot_force, c.force);
		KT_EXPECT_EQ(reboot_default, 0);
	}
	saved.restore();
}

KTEST(reboot, call_checks_magic_and_commands)
{
	const int m1 = static_cast<int>(REBOOT_MAGIC1);
	const int m2 = static_cast<int>(REBOOT_MAGIC2);
	KT_EXPECT_EQ(sys_reboot(0x12345678, m2, REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, 0x12345678, REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, m2, 0x12345678, nullptr), -EINVAL);

	int saved = C_A_D;
	// Every accepted second magic value.
	const u32 magic2[] = {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C};
	for (u32 m : magic2) {
		KT_EXPECT_EQ(sys_reboot(m1, static_cast<int>(m), REBOOT_CMD_CAD_OFF, nullptr), 0);
		KT_EXPECT_EQ(C_A_D, 0);
		KT_EXPECT_EQ(sys_reboot(m1, static_cast<int>(m), REBOOT_CMD_CAD_ON, nullptr), 0);
		KT_EXPECT_EQ(C_A_D, 1);
	}
	C_A_D = saved;
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_KEXEC, nullptr), -EINVAL); // no image loaded
}

// With ctrl-alt-del turned off the keys only send SIGINT to the process
// that handles them (init, or whoever cad_pid names).
KTEST(reboot, ctrl_alt_del_turned_off_signals_its_handler)
{
	int saved_cad = C_A_D;
	struct pid *saved_pid = cad_pid;
	allow_signal(SIGINT);
	flush_signals(current);
	C_A_D = 0;
	cad_pid = task_pid(current);
	ctrl_alt_del();
	// A signal to a process waits in its shared queue.
	KT_EXPECT(sigismember(&current->signal->shared_pending.signal, SIGINT));
	cad_pid = saved_pid;
	C_A_D = saved_cad;
	flush_signals(current);
	disallow_signal(SIGINT);
}

namespace {

// Says in the log which event the chain was called with, and the command.
int record_event(struct notifier_block *, unsigned long event, void *data)
{
	printk(KERN_INFO "ktest: reboot notifier: event %lu command %s\n", event,
	       data ? static_cast<const char *>(data) : "(none)");
	return NOTIFY_DONE;
}

struct notifier_block announce = {record_event, nullptr, 0};

// The system-core shutdown runs after the devices are shut down and before
// the machine layer's line: it says so, and asks for that line to follow.
const char *machine_line;

void syscore_announce()
{
	printk(KERN_INFO "ktest: system-core shutdown in state %d\n", static_cast<int>(system_state));
	printk(KERN_INFO "ktest-expect: %s\n", machine_line);
}

struct syscore_ops syscore_announcer = {{}, nullptr, nullptr, syscore_announce};

void announce_syscore_shutdown(enum system_states state, const char *line)
{
	machine_line = line;
	register_syscore_ops(&syscore_announcer);
	printk(KERN_INFO "ktest-expect: ktest: system-core shutdown in state %d\n", static_cast<int>(state));
}

// The restart's log dump runs after the sequence moved to its processor
// ("reboot=s<N>"): the dumper says which one it runs on.
void dump_where(struct kmsg_dumper *, enum kmsg_dump_reason reason)
{
	printk(KERN_INFO "ktest: log dump for reason %d on processor %d\n", static_cast<int>(reason),
	       smp_processor_id());
}

struct kmsg_dumper where_dumper = {{}, dump_where, KMSG_DUMP_UNDEF, false, false, 0, 0, 0, 0};

} // namespace

KTEST_MANUAL(reboot, power_off)
{
	KT_ASSERT(pm_power_off != nullptr);
	KT_ASSERT_EQ(register_reboot_notifier(&announce), 0);
	announce_syscore_shutdown(SYSTEM_POWER_OFF, "reboot: Power down");
	sys_reboot(static_cast<int>(REBOOT_MAGIC1), static_cast<int>(REBOOT_MAGIC2), REBOOT_CMD_POWER_OFF, nullptr);
	KT_EXPECT(!"the power-off returned");
}

KTEST_MANUAL(reboot, restart)
{
	KT_ASSERT_EQ(register_reboot_notifier(&announce), 0);
	static char command[] = "ktest";
	// Dumps past an oops happen only when asked for; the machine goes away
	// after this one, so nothing is left to restore.
	always_kmsg_dump = true;
	KT_ASSERT_EQ(kmsg_dump_register(&where_dumper), 0);
	announce_syscore_shutdown(SYSTEM_RESTART, "reboot: Restarting system with command 'ktest'");
	kernel_restart(command);
}

KTEST_MANUAL(reboot, halt)
{
	KT_ASSERT_EQ(register_reboot_notifier(&announce), 0);
	announce_syscore_shutdown(SYSTEM_HALT, "reboot: System halted");
	sys_reboot(static_cast<int>(REBOOT_MAGIC1), static_cast<int>(REBOOT_MAGIC2), REBOOT_CMD_HALT, nullptr);
	KT_EXPECT(!"the halt returned");
}

// A forced orderly power-off whose program cannot start says so and powers
// the machine off itself.
KTEST_MANUAL(reboot, forced_orderly_power_off)
{
	KT_ASSERT_EQ(register_reboot_notifier(&announce), 0);
	strlcpy(poweroff_cmd, "/ktest/no-such-poweroff-program", sizeof(poweroff_cmd));
	KT_ASSERT_EQ(orderly_poweroff(true), 0);
	// The machine goes away from the work item; this test never ends.
	for (;;)
		schedule_timeout_uninterruptible(MAX_SCHEDULE_TIMEOUT);
}
