// Stand-ins for the services the parsing, formatting, random-number and
// checksum code under test reaches: one possible processor and an entropy
// pool whose bytes a test chooses.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmisc_support.h"

// The processor maps' layout: 512 bits.
struct cpumask {
	unsigned long bits[8];
};

namespace {

constinit struct cpumask one_cpu = {{1UL}};
std::vector<unsigned char> entropy_bytes;
std::size_t entropy_pos;

} // namespace

extern "C" {
int nr_cpu_ids = 1;
extern const struct cpumask *const cpu_possible_mask = &one_cpu;

// Bounds of the locking functions, which the spinlock code reports.
char __lock_text_start[1], __lock_text_end[1];

// The stir timer of the random-number code is armed but never runs here:
// the timer wheel has tests of its own.
struct timer_list;
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
void add_timer(struct timer_list *) {}

// Hands out the chosen bytes in order, then counts upwards.
void get_random_bytes(void *buf, int nbytes)
{
	auto *out = static_cast<unsigned char *>(buf);
	for (int i = 0; i < nbytes; i++, entropy_pos++)
		out[i] = entropy_pos < entropy_bytes.size() ? entropy_bytes[entropy_pos]
							   : static_cast<unsigned char>(entropy_pos);
}
}

void set_entropy(const void *bytes, std::size_t len)
{
	const auto *p = static_cast<const unsigned char *>(bytes);
	entropy_bytes.assign(p, p + len);
	entropy_pos = 0;
}
