// The EDAC reporting switch read from its boot option, the handler test
// the NMI handler makes, and the "edac" subsystem registered by its first
// user and removed by its last, ready to be registered again.
#include <varno/device.h>
#include <varno/edac.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/scope_exit.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" int edac_report_setup(char *str);

namespace {

// Whether /sys/devices/system/edac and /sys/bus/edac are there.
bool edac_dirs_present()
{
	struct kernfs_node *system = ktest_sysfs_child(ktest_sysfs_child(sysfs_root_kn, "devices"), "system");
	struct kernfs_node *bus = ktest_sysfs_child(sysfs_root_kn, "bus");
	return ktest_sysfs_has(system, "edac") && ktest_sysfs_has(bus, "edac");
}

} // namespace

KTEST(edac, report_option_matches_by_prefix_in_order)
{
	RestoreOnExit<int> status{edac_report_status};
	struct Case {
		const char *value;
		int before;
		int after;
	};
	const Case cases[] = {
		{"on", EDAC_REPORTING_DISABLED, EDAC_REPORTING_ENABLED},
		{"only", EDAC_REPORTING_DISABLED, EDAC_REPORTING_ENABLED},
		{"off", EDAC_REPORTING_ENABLED, EDAC_REPORTING_DISABLED},
		{"offx", EDAC_REPORTING_FORCE, EDAC_REPORTING_DISABLED},
		{"force", EDAC_REPORTING_ENABLED, EDAC_REPORTING_FORCE},
		{"forced", EDAC_REPORTING_DISABLED, EDAC_REPORTING_FORCE},
		{"yes", EDAC_REPORTING_FORCE, EDAC_REPORTING_FORCE},
		{"o", EDAC_REPORTING_DISABLED, EDAC_REPORTING_DISABLED},
		{"ON", EDAC_REPORTING_DISABLED, EDAC_REPORTING_DISABLED},
	};
	for (const Case &c : cases) {
		char value[16];
		strlcpy(value, c.value, sizeof(value));
		edac_report_status = c.before;
		KT_EXPECT_EQ(edac_report_setup(value), 0);
		KT_EXPECT_EQ(edac_report_status, c.after);
	}
	edac_report_status = EDAC_REPORTING_DISABLED;
	char empty[1] = "";
	KT_EXPECT_EQ(edac_report_setup(empty), -EINVAL);
	KT_EXPECT_EQ(edac_report_setup(nullptr), -EINVAL);
	KT_EXPECT_EQ(edac_report_status, EDAC_REPORTING_DISABLED);
}

KTEST(edac, handler_set_is_zero_while_polling)
{
	RestoreOnExit<int> state{edac_op_state};
	const int handlers = atomic_read(&edac_handlers);
	atomic_add(2, &edac_handlers);
	edac_op_state = EDAC_OPSTATE_POLL;
	KT_EXPECT_EQ(edac_handler_set(), 0);
	edac_op_state = 1;
	KT_EXPECT_EQ(edac_handler_set(), handlers + 2);
	atomic_sub(2, &edac_handlers);
	const int errors = edac_err_assert;
	edac_atomic_assert_error();
	edac_atomic_assert_error();
	KT_EXPECT_EQ(edac_err_assert, errors + 2);
	edac_err_assert = errors;
}

KTEST(edac, subsystem_lives_from_first_get_to_last_put)
{
	if (edac_dirs_present())
		KT_SKIP("the edac subsystem is already in use");
	for (int round = 0; round < 2; round++) {
		struct bus_type *first = edac_get_sysfs_subsys();
		KT_ASSERT(first == &edac_subsys);
		KT_EXPECT(edac_dirs_present());
		KT_ASSERT(edac_get_sysfs_subsys() == &edac_subsys);
		edac_put_sysfs_subsys();
		KT_EXPECT(edac_dirs_present());
		edac_put_sysfs_subsys();
		KT_EXPECT(!edac_dirs_present());
		// A put too many takes nothing down.
		edac_put_sysfs_subsys();
	}
}

// The option as the boot gave it: the last "edac_report=" word of the
// command line decides, and without one reporting stays enabled.
KTEST(edac, boot_option_set_the_status)
{
	int expected = EDAC_REPORTING_ENABLED;
	for (const char *p = saved_command_line; p && (p = strstr(p, "edac_report=")); p += strlen("edac_report=")) {
		if (p != saved_command_line && p[-1] != ' ')
			continue;
		const char *value = p + strlen("edac_report=");
		if (!strncmp(value, "on", 2))
			expected = EDAC_REPORTING_ENABLED;
		else if (!strncmp(value, "off", 3))
			expected = EDAC_REPORTING_DISABLED;
		else if (!strncmp(value, "force", 5))
			expected = EDAC_REPORTING_FORCE;
	}
	KT_EXPECT_EQ(edac_report_status, expected);
}
