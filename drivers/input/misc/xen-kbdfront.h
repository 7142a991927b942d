// The Xen virtual keyboard and pointer front end's start and end, for its
// start-up and its tests.
#pragma once

extern "C" {
int xenkbd_init(void);
void xenkbd_cleanup(void);
}
