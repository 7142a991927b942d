// The x86-64 system-call classes, registered with the audit service at
// start-up, and the classification of a call for its permission filter.
#include <asm/audit_classes.h>
#include <varno/audit.h>
#include <varno/init.h>
#include <varno/printk.h>

extern "C" int audit_classify_arch(int arch)
{
	return static_cast<u32>(arch) == AUDIT_ARCH_I386;
}

extern "C" int audit_classify_syscall(int abi, unsigned int syscall)
{
	return audit_classify_syscall_rule(abi, syscall);
}

extern "C" int ia32_classify_syscall(unsigned int syscall)
{
	return ia32_classify_syscall_rule(syscall);
}

static int __init audit_classes_init(void)
{
	for (const auto &t : audit_class_tables) {
		if (int err = audit_register_class(t.cls, t.list))
			pr_err("audit: system-call class %d not registered: %d\n", t.cls, err);
	}
	return 0;
}
device_initcall(audit_classes_init);
