// The audit record path in its smallest form: records are built in a
// buffer and, with no audit daemon to take them, written to the kernel
// log ("audit: type=<type> audit(<seconds>.<ms>:<serial>): <fields>").
// Records are written only while auditing is enabled ("audit=" at boot).
#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/timekeeping.h>

// One record's text; the bytes past the end are dropped.
struct audit_buffer {
	int type;
	size_t len;
	char text[1024];
};

constinit int audit_enabled = 0;
EXPORT_SYMBOL(audit_enabled);

namespace {

constinit int audit_default = 0;
constinit atomic_t audit_serial = ATOMIC_INIT(0);

int __init audit_enable(char *str)
{
	unsigned long long v;
	if (kstrtoull(str, 0, &v))
		return 0;
	audit_default = v ? 1 : 0;
	printk(KERN_INFO "audit: %s\n", v ? "enabled (after initialization)" : "disabled (until reboot)");
	return 1;
}

int __init audit_init(void)
{
	audit_enabled = audit_default;
	return 0;
}

} // namespace

__setup("audit=", audit_enable);
device_initcall(audit_init);

extern "C" {

struct audit_buffer *audit_log_start(struct audit_context *, gfp_t gfp_mask, int type)
{
	if (!audit_enabled)
		return nullptr;
	auto *ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(struct audit_buffer), gfp_mask));
	if (!ab)
		return nullptr;
	ab->type = type;
	ab->len = 0;
	struct timespec now;
	getnstimeofday(&now);
	const unsigned int serial = static_cast<unsigned int>(atomic_inc_return(&audit_serial));
	audit_log_format(ab, "audit(%lu.%03lu:%u): ", static_cast<unsigned long>(now.tv_sec),
			 static_cast<unsigned long>(now.tv_nsec / 1000000), serial);
	return ab;
}
EXPORT_SYMBOL(audit_log_start);

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
	if (!ab)
		return;
	va_list args;
	va_start(args, fmt);
	ab->len += static_cast<size_t>(vscnprintf(ab->text + ab->len, sizeof(ab->text) - ab->len, fmt, args));
	va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

// No security module here labels tasks: there is no context to add.
void audit_log_task_context(struct audit_buffer *) {}
EXPORT_SYMBOL(audit_log_task_context);

void audit_log_end(struct audit_buffer *ab)
{
	if (!ab)
		return;
	printk(KERN_NOTICE "audit: type=%d %s\n", ab->type, ab->text);
	kfree(ab);
}
EXPORT_SYMBOL(audit_log_end);

} // extern "C"
