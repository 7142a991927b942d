// What this kernel knows of the hypervisor when it runs as a Xen guest:
// the kind of domain and the start-of-day information.
#include <varno/export.h>
#include <varno/xen.h>

extern "C" {
constinit enum xen_domain xen_domain_type = xen_domain::none;
EXPORT_SYMBOL(xen_domain_type);
constinit struct start_info *xen_start_info;
EXPORT_SYMBOL(xen_start_info);
constinit bool xen_has_pv_devices;
EXPORT_SYMBOL(xen_has_pv_devices);
}
