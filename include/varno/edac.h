// The state the memory-error (EDAC) drivers share with the rest of the
// system, present before any of them loads: the reporting switch set by
// "edac_report=", the handler count the PCI system-error NMI asks about,
// and the reference-counted "edac" system subsystem under which the
// drivers put their sysfs directories.
#pragma once

#include <varno/atomic.h>

struct bus_type;

// Values of edac_report_status.
inline constexpr int EDAC_REPORTING_ENABLED = 0;
inline constexpr int EDAC_REPORTING_DISABLED = 1;
inline constexpr int EDAC_REPORTING_FORCE = 2;

// Values of edac_op_state: -1 until a driver sets it; 0 polls.
inline constexpr int EDAC_OPSTATE_INVAL = -1;
inline constexpr int EDAC_OPSTATE_POLL = 0;

extern "C" {
extern int edac_op_state;
extern int edac_report_status;
extern atomic_t edac_handlers;
extern int edac_err_assert;
extern struct bus_type edac_subsys;

// 0 while the drivers poll, otherwise the number of registered handlers.
int edac_handler_set(void);
// Counts one asserted error (called from the NMI handler).
void edac_atomic_assert_error(void);
// The "edac" subsystem with one more user, registered by the first; null
// when that registration fails.
struct bus_type *edac_get_sysfs_subsys(void);
// One user less; the last one removes the subsystem.
void edac_put_sysfs_subsys(void);
}
