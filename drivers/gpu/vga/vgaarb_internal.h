// What the arbiter's in-kernel tests look at beyond its exported calls.
#pragma once

// Whether a task waits on the arbiter's wait queue.
bool vga_arbiter_has_waiters();
