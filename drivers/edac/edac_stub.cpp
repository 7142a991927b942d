// What the EDAC drivers share with the always-present kernel: the
// reporting switch, the handler and error counts the NMI handler reads
// and bumps, and the "edac" system subsystem, registered by its first
// user and removed by its last.
#include <varno/device.h>
#include <varno/edac.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
constinit int edac_op_state = EDAC_OPSTATE_INVAL;
EXPORT_SYMBOL_GPL(edac_op_state);
constinit int edac_report_status = EDAC_REPORTING_ENABLED;
EXPORT_SYMBOL_GPL(edac_report_status);
constinit atomic_t edac_handlers = ATOMIC_INIT(0);
EXPORT_SYMBOL_GPL(edac_handlers);
constinit int edac_err_assert;
EXPORT_SYMBOL_GPL(edac_err_assert);
constinit struct bus_type edac_subsys = {.name = "edac"};
EXPORT_SYMBOL_GPL(edac_subsys);
}

namespace {

// Users of edac_subsys; it is registered exactly while this is above 0.
constinit atomic_t edac_subsys_valid = ATOMIC_INIT(0);
// Serialises the first get against the last put, so that no caller is
// handed the subsystem before its registration has finished nor while
// the last user takes it down.
DEFINE_MUTEX(edac_subsys_lock);

struct ReportWord {
	const char *prefix;
	int status;
};
// Compared by prefix, in this order.
constinit const ReportWord report_words[] = {
	{"on", EDAC_REPORTING_ENABLED},
	{"off", EDAC_REPORTING_DISABLED},
	{"force", EDAC_REPORTING_FORCE},
};

} // namespace

extern "C" {

int edac_report_setup(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	for (const ReportWord &word : report_words) {
		if (!strncmp(str, word.prefix, strlen(word.prefix))) {
			edac_report_status = word.status;
			break;
		}
	}
	return 0;
}

int edac_handler_set(void)
{
	if (edac_op_state == EDAC_OPSTATE_POLL)
		return 0;
	return atomic_read(&edac_handlers);
}
EXPORT_SYMBOL_GPL(edac_handler_set);

void edac_atomic_assert_error(void) { edac_err_assert++; }
EXPORT_SYMBOL_GPL(edac_atomic_assert_error);

struct bus_type *edac_get_sysfs_subsys(void)
{
	MutexGuard guard(edac_subsys_lock);
	if (atomic_read(&edac_subsys_valid) == 0 && subsys_system_register(&edac_subsys, nullptr)) {
		printk(KERN_ERR "Error registering toplevel EDAC sysfs dir\n");
		return nullptr;
	}
	atomic_inc(&edac_subsys_valid);
	return &edac_subsys;
}
EXPORT_SYMBOL_GPL(edac_get_sysfs_subsys);

void edac_put_sysfs_subsys(void)
{
	MutexGuard guard(edac_subsys_lock);
	// A put without a get would take down a subsystem others hold.
	if (atomic_read(&edac_subsys_valid) == 0)
		return;
	if (!atomic_dec_and_test(&edac_subsys_valid))
		return;
	// The root directory goes with the bus, so that a later first user
	// can register the subsystem again.
	struct device *root = edac_subsys.dev_root;
	edac_subsys.dev_root = nullptr;
	if (root)
		device_unregister(root);
	bus_unregister(&edac_subsys);
}
EXPORT_SYMBOL_GPL(edac_put_sysfs_subsys);

} // extern "C"

__setup("edac_report=", edac_report_setup);
