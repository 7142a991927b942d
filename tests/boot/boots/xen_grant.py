# The Xen guest over the stand-in hypervisor: grant tables and the split drivers' rings.

# The grant table and the split drivers' rings over the stand-in, with
# version 1 (the layout a guest asks for).
ktest_boot('xen_grant_table_v1', words='xen_standin ktest=grant_table,xenbus_ring', timeout=300,
           expect=['xen:grant_table: Grant tables using version 1 layout', 'Grant table initialized'])
# A hypervisor that offers only version 2: status frames, sub-page and
# transitive grants.
ktest_boot('xen_grant_table_v2', words='xen_standin=gnttab_v2 ktest=grant_table,xenbus_ring', timeout=300,
           expect=['xen:grant_table: Grant tables using version 2 layout', 'Grant table initialized'])
# A grant the back end never lets go of: the 60th failed retry of the
# deferred timer's work says it is still pending, and it is freed once the
# back end unmaps.
ktest_boot('xen_grant_deferred_still_pending',
           words='xen_standin ktest=grant_table.the_60th_failed_retry_says_still_pending', timeout=240,
           expect=['xen:grant_table: g.e. 0x[0-9a-f]+ still pending'])
# A version-2 table grown past one status frame (a maximum of 16 frames).
ktest_boot('xen_grant_table_v2_status_frames',
           words='xen_standin=gnttab_v2,gnttab_frames=16 ktest=grant_table.a_version_2_table_grows_past_one_status_frame',
           timeout=240, expect=['xen:grant_table: Grant tables using version 2 layout'])
