// SEVarno's hook table and start-up: the module registers with the
// security framework when "security=sevarno" chooses it, labels the boot
// task "kernel" and starts permissive unless "enforcing=" says otherwise.
// No policy is loaded here: until the first load the security server
// grants everything and superblocks wait for sevarno_complete_init.
#include <varno/cred.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <uapi/varno/personality.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/objsec.h"
#include "include/security.h"

// Written only by start-up, before any user task runs.
int sevarno_enabled = 1;
// Set by "enforcing=" and later by the control file system's enforce file;
// read without a lock, as every reader takes the value it sees.
int sevarno_enforcing = 0;
int default_noexec = 0;
struct kmem_cache *sel_inode_cache;

namespace {

// "enforcing=N": any base (0x hexadecimal, leading 0 octal); a value that
// is no number leaves the mode as it was. Always handled.
int __init enforcing_setup(char *str)
{
	unsigned long enforcing;
	if (str && !kstrtoul(str, 0, &enforcing))
		sevarno_enforcing = enforcing ? 1 : 0;
	return 1;
}

} // namespace
__setup("enforcing=", enforcing_setup);

// The hooks of every file the module has; the framework's defaults fill the
// other slots.
constinit struct security_operations sevarno_ops = [] {
	struct security_operations ops{};
	constexpr char name[] = "sevarno";
	for (size_t i = 0; i < sizeof(name); ++i)
		ops.name[i] = name[i];
	// Audit rules.
	ops.audit_rule_init = sevarno_audit_rule_init;
	ops.audit_rule_known = sevarno_audit_rule_known;
	ops.audit_rule_match = sevarno_audit_rule_match;
	ops.audit_rule_free = sevarno_audit_rule_free;
	return ops;
}();

extern "C" int sevarno_is_enabled(void)
{
	return sevarno_enabled ? 1 : 0;
}
EXPORT_SYMBOL_GPL(sevarno_is_enabled);

namespace {

// The boot task's real credential: labelled "kernel", before and after.
__init void cred_init_security()
{
	auto *tsec = static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct),
									 GFP_KERNEL));
	if (!tsec)
		panic("SEVarno:  Failed to initialize initial task.\n");
	tsec->osid = tsec->sid = SECINITSID_KERNEL;
	const_cast<struct cred *>(current->real_cred)->security = tsec;
}

} // namespace

extern "C" int __init sevarno_init(void)
{
	if (!security_module_enable(&sevarno_ops)) {
		sevarno_enabled = 0;
		return 0;
	}
	if (!sevarno_enabled) {
		pr_info("SEVarno:  Disabled at boot.\n");
		return 0;
	}
	pr_info("SEVarno:  Initializing.\n");
	cred_init_security();
	default_noexec = !(current->personality & READ_IMPLIES_EXEC);
	sel_inode_cache = kmem_cache_create("sevarno_inode_security", sizeof(struct inode_security_struct), 0,
					    SLAB_PANIC, nullptr);
	avc_init();
	if (register_security(&sevarno_ops))
		panic("SEVarno: Unable to register with kernel.\n");
	if (sevarno_enforcing)
		printk(KERN_DEBUG "SEVarno:  Starting in enforcing mode\n");
	else
		printk(KERN_DEBUG "SEVarno:  Starting in permissive mode\n");
	return 0;
}
