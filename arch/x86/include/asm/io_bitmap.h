// A thread's I/O permission bitmap (ioperm), as the thread's end sees it.
#pragma once

extern "C" {
// Frees the exiting thread's bitmap and opens no port to its successor.
void exit_thread_io_bitmap(void);
}
