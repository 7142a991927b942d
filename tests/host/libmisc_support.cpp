// Stand-ins for the services the parsing, formatting, random-number and
// checksum code under test reaches: one possible processor and an entropy
// pool whose bytes a test chooses.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libmisc_support.h"
#include "prandom_kernel.h"

struct timer_list *last_added_timer;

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

// The stir timer of the random-number code is armed but never fires by
// itself here: a test runs it by hand through last_added_timer. The timer
// wheel has tests of its own.
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
void add_timer(struct timer_list *timer) { last_added_timer = timer; }
void set_timer_slack(struct timer_list *timer, int slack_hz) { timer->slack = slack_hz; }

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
