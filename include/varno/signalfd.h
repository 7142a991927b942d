// What the signal code calls of signalfd.
#pragma once

struct sighand_struct;

extern "C" {
// Before a signal-handler record is freed: hooks on its signalfd queue
// let go.
void signalfd_cleanup(struct sighand_struct *sighand);
}
