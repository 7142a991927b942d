// AppArmor: module-wide switches and small shared helpers.
//
// The switches are the module parameters of the module "apparmor" and the
// boot option "apparmor="; they are defined with the hooks (lsm.cpp) and
// read by every part of the module.
#pragma once

#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/types.h>

// Prefix of every AppArmor kernel-log line.
#define AA_PR_PREFIX "AppArmor: "

// Global audit mode and profile audit mode (`audit_mode`).
enum audit_mode {
	AUDIT_NORMAL = 0,
	AUDIT_QUIET_DENIED = 1,
	AUDIT_QUIET = 2,
	AUDIT_NOQUIET = 3,
	AUDIT_ALL = 4,
};

// Global and per-profile enforcement mode (`profile_mode`).
enum profile_mode {
	APPARMOR_ENFORCE = 0,
	APPARMOR_COMPLAIN = 1,
	APPARMOR_KILL = 2,
	APPARMOR_UNCONFINED = 3,
};

extern "C" {
// "enabled": AppArmor is active (boot option, cleared when start-up fails).
extern bool aa_param_enabled;
// "mode": the global enforcement mode.
extern enum profile_mode aa_param_mode;
// "audit": the global audit mode; when not AUDIT_NORMAL it replaces each
// profile's own.
extern enum audit_mode aa_param_audit;
// "audit_header": records start with "apparmor=" and the record type.
extern bool aa_param_audit_header;
// "debug": emit the module's debug-level messages.
extern bool aa_param_debug;
// "lock_policy": refuse every policy change; cannot be cleared once set.
extern bool aa_param_lock_policy;
// "logsyscall": kept, no decision reads it.
extern bool aa_param_logsyscall;
// "paranoid_load": verify DFAs and exec indexes at load.
extern bool aa_param_paranoid_load;
// "path_max": largest path buffer tried when naming.
extern unsigned int aa_param_path_max;
// Set once the module has started (apparmor_init succeeded).
extern bool aa_initialized;

// The names of the modes, indexed by their values.
extern const char *const aa_profile_mode_names[];
extern const char *const aa_audit_mode_names[];

} // extern "C"

// A debug-level message under the debug switch, rate-limited.
#define AA_DEBUG(fmt, ...)                                                                         \
	do {                                                                                       \
		if (aa_param_debug)                                                                \
			printk_ratelimited(KERN_DEBUG AA_PR_PREFIX fmt, ##__VA_ARGS__);                     \
	} while (0)

// Error-level message, rate-limited.
#define AA_ERROR(fmt, ...) pr_err_ratelimited(AA_PR_PREFIX fmt, ##__VA_ARGS__)

// A global mode or the profile's own.
static inline bool aa_complain_mode_of(int profile_mode)
{
	return aa_param_mode == APPARMOR_COMPLAIN || profile_mode == APPARMOR_COMPLAIN;
}
static inline bool aa_kill_mode_of(int profile_mode)
{
	return aa_param_mode == APPARMOR_KILL || profile_mode == APPARMOR_KILL;
}
static inline int aa_audit_mode_of(int profile_audit)
{
	return aa_param_audit != AUDIT_NORMAL ? aa_param_audit : profile_audit;
}
