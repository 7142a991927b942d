// What the in-kernel tests of control groups look at and borrow: the
// css_set count, whether task links are on yet, and the stand-in entries
// of the controller table, lent out as controllers of the test's own.
#pragma once

#include <varno/cgroup.h>

extern "C" {
// The number of css_sets in the table; taken under css_set_rwsem.
int cgroup_css_set_count(void);
// Whether tasks are linked to their css_sets (from the first mount on).
bool cgroup_task_links_enabled(void);
// Lends the stand-in entry `ssid` of a controller that is not built: it
// gets the attach callbacks of `ops` and becomes enabled, so a mount may
// name it. nullptr when the entry has a built controller or is lent
// already.
struct cgroup_subsys *cgroup_lend_unbuilt_subsys(int ssid, const struct cgroup_subsys *ops);
// Takes a lent entry back: disabled again, without callbacks. False while
// a hierarchy other than the default one still holds it.
bool cgroup_return_unbuilt_subsys(int ssid);
}
