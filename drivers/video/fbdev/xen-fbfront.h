// The Xen virtual framebuffer front end's start and end, and its "video"
// parameter, for its start-up and its tests.
#pragma once

extern "C" {
int xenfb_init(void);
void xenfb_cleanup(void);
// The three values of "xen_fbfront.video": memory in MiB, width, height.
int *xenfb_video_parameter(void);
}
