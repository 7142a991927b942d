// Test controls for the stand-ins in libmisc_support.cpp.
#pragma once

#include <cstddef>

// The entropy pool returns these bytes next, in order.
void set_entropy(const void *bytes, std::size_t len);

// The timer the code under test armed last (add_timer only records it).
extern struct timer_list *last_added_timer;
