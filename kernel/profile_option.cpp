// The "profile=" option and the bucket arithmetic (see <varno/profile.h>).
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/profile.h>
#include <varno/string.h>

namespace {

constexpr long BITS_PER_LONG_VALUE = 8 * sizeof(unsigned long);

// "NAME" alone (shift 0) or "NAME,SHIFT": true with the shift when str is
// one of them.
bool parse_named(const char *str, const char *name, long *shift)
{
	size_t len = strlen(name);
	if (strncmp(str, name, len))
		return false;
	*shift = 0;
	if (str[len] == ',') {
		long value;
		if (!kstrtol(str + len + 1, 0, &value))
			*shift = value;
	}
	return true;
}

} // namespace

extern "C" unsigned long profile_buckets(unsigned long text_bytes, long shift)
{
	if (shift < 0 || shift >= BITS_PER_LONG_VALUE)
		return 0;
	return text_bytes >> shift;
}

extern "C" unsigned long profile_bucket(unsigned long offset_from_stext, long shift, unsigned long buckets)
{
	unsigned long bucket = offset_from_stext >> shift;
	return bucket < buckets ? bucket : buckets - 1;
}

extern "C" void profile_parse_option(const char *str, unsigned long text_bytes, struct profile_option *opt)
{
	*opt = {};
	long shift;
	int kind;
	if (!strncmp(str, "sleep", 5)) {
		opt->sleep = true;
		return;
	}
	if (parse_named(str, "schedule", &shift))
		kind = SCHED_PROFILING;
	else if (parse_named(str, "kvm", &shift))
		kind = KVM_PROFILING;
	else if (!kstrtol(str, 0, &shift))
		kind = CPU_PROFILING;
	else
		return;
	opt->shift = shift;
	if (!profile_buckets(text_bytes, shift)) {
		opt->refused = true;
		return;
	}
	opt->prof_on = kind;
}

// The probe steps by an odd number of groups, so it visits every group
// once before it is back where it started.
extern "C" bool profile_hit_cache_add(struct profile_hit_entry *hits, u32 pc, unsigned int nr_hits)
{
	constexpr unsigned int groups = NR_PROFILE_HIT / NR_PROFILE_GRP;
	unsigned int primary = (pc & (groups - 1)) * NR_PROFILE_GRP;
	unsigned int secondary = (~(pc << 1) & (groups - 1)) * NR_PROFILE_GRP;
	unsigned int i = primary;
	do {
		for (unsigned int j = 0; j < NR_PROFILE_GRP; j++) {
			struct profile_hit_entry *hit = &hits[i + j];
			if (hit->pc == pc && hit->hits) {
				hit->hits += nr_hits;
				return true;
			}
			if (!hit->hits) {
				hit->pc = pc;
				hit->hits = nr_hits;
				return true;
			}
		}
		i = (i + secondary) & (NR_PROFILE_HIT - 1);
	} while (i != primary);
	return false;
}
