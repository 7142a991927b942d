// Restarting, halting and powering the machine off.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct notifier_block;
struct pid;

// Events of the reboot notifier chain; the data is the restart command or
// null.
inline constexpr unsigned long SYS_RESTART = 1;
inline constexpr unsigned long SYS_HALT = 2;
inline constexpr unsigned long SYS_POWER_OFF = 3;

// The reboot call's magic arguments: the values the C libraries pass.
inline constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
inline constexpr u32 REBOOT_MAGIC2 = 672274793;
inline constexpr u32 REBOOT_MAGIC2A = 85072278;
inline constexpr u32 REBOOT_MAGIC2B = 369367448;
inline constexpr u32 REBOOT_MAGIC2C = 537993216;

// Its commands.
inline constexpr u32 REBOOT_CMD_RESTART = 0x01234567;
inline constexpr u32 REBOOT_CMD_HALT = 0xCDEF0123;
inline constexpr u32 REBOOT_CMD_CAD_ON = 0x89ABCDEF;
inline constexpr u32 REBOOT_CMD_CAD_OFF = 0x00000000;
inline constexpr u32 REBOOT_CMD_POWER_OFF = 0x4321FEDC;
inline constexpr u32 REBOOT_CMD_RESTART2 = 0xA1B2C3D4;
inline constexpr u32 REBOOT_CMD_SW_SUSPEND = 0xD000FCE2;
inline constexpr u32 REBOOT_CMD_KEXEC = 0x45584543;

enum reboot_mode {
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

// The platform's restart method, by the letter of the "reboot=" option.
enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

extern "C" {
extern int C_A_D;
extern struct pid *cad_pid;
extern enum reboot_mode reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_cpu;
extern int reboot_force;
extern int reboot_default;
extern char poweroff_cmd[256];

// The platform's power-off, null when it has none (a power-off then halts).
extern void (*pm_power_off)(void);
extern void (*pm_power_off_prepare)(void);

int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);

void kernel_restart_prepare(char *cmd);
__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt(void);
__noreturn void kernel_power_off(void);
void migrate_to_reboot_cpu(void);
void ctrl_alt_del(void);
int orderly_poweroff(bool force);
// Handles one "reboot=" value; 1 when used up, else a parse error.
int reboot_setup(char *str);

long sys_reboot(int magic1, int magic2, unsigned int cmd, void __user *arg);

// Calls the log dumpers, then restarts at once without shutting devices down.
__noreturn void emergency_restart(void);

// The platform's machine operations.
__noreturn void machine_emergency_restart(void);
__noreturn void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
}
