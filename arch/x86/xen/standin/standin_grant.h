// The stand-in hypervisor's grant tables, as the tests drive them: the
// stand-in plays the other domain (the back end, domain
// XEN_STANDIN_BACKEND_DOMID) that maps and copies the guest's grants and
// grants pages of its own to the guest.
#pragma once

#include <varno/types.h>
#include <varno/xen/interface/grant_table.h>

// The domain the stand-in plays toward the guest.
inline constexpr domid_t XEN_STANDIN_BACKEND_DOMID = 0;

extern "C" {
// The back end maps the guest's grant ref (read-only or writable): the
// frame's kernel address, with *handle set, or null with *status the
// hypervisor's refusal (bad reference, wrong domain, permission).
void *xen_standin_backend_map(grant_ref_t ref, bool readonly, unsigned int *handle, s16 *status);
// Lets go of that mapping; the grant's reading and writing bits clear
// with its last mapping.
s16 xen_standin_backend_unmap(unsigned int handle);

// A page of the back end granted to the guest: its reference in the back
// end's table, or a negative errno. _page: where the page's contents are
// now (inside the guest's mapping while the guest maps it). _revoke ends
// the grant and frees the page (-EBUSY while the guest maps it).
int xen_standin_backend_grant(bool readonly);
void *xen_standin_backend_page(grant_ref_t ref);
int xen_standin_backend_revoke(grant_ref_t ref);
// How many of the guest's mappings of the back end's grants are live.
unsigned int xen_standin_guest_mappings(void);

// Test knobs: the next `count` operations on reference ref (of the guest
// or the back end) answer "try again" (-12); the next `count` unmaps of
// the guest fail with a general error; the maximum number of frames
// query_size reports (0: the stand-in's default); whether set_version
// forces version 2 (the option `gnttab_v2` sets it at boot).
void xen_standin_grant_eagain(grant_ref_t ref, unsigned int count);
void xen_standin_grant_fail_unmaps(unsigned int count);
void xen_standin_grant_set_max_frames(unsigned int frames);
extern bool xen_standin_grant_v2;
// The platform device's part, which QEMU has no device for: the table's
// guest frames (pages of RAM, where a device offers a window of its
// memory) and the table's set-up; run at boot, and by the tests that need
// the table. 0 (also when the table is there already) or the error.
int xen_standin_grant_setup(void);
// The table's frames the stand-in holds, and its version.
unsigned int xen_standin_grant_frames(void);
int xen_standin_grant_version(void);
}
