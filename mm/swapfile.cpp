// Swap areas. Present form: no area can be enabled yet, so there are no
// swap slots.
#include <varno/swap.h>

extern "C" {
atomic_long_t nr_swap_pages;
long total_swap_pages;
}
