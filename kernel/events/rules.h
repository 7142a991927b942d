// The arithmetic and checks of the performance-event core that depend on
// nothing but their arguments: ring positions, record sizes, attribute
// checks and period computations. The kernel calls these; host tests run
// them over tables.
#pragma once

#include <asm/perf_regs.h>
#include <uapi/varno/perf_event.h>
#include <varno/bit_length.h>
#include <varno/errno.h>
#include <varno/hash.h>

namespace perf {

// Free space for a writer that respects the reader (tail) in a data area
// of `size` bytes (a power of two): one byte stays free so that a full
// buffer is told from an empty one.
constexpr u64 ring_space(u64 tail, u64 head, u64 size)
{
	return (tail - head - 1) & (size - 1);
}

// Whether a data area of n pages is allowed: 0 or a power of two.
constexpr bool ring_pages_valid(unsigned long n)
{
	return n == 0 || (n & (n - 1)) == 0;
}

// The sizes precomputed per event (read_size, header_size, id_header_size)
// for a read format, sample bits and group size (members plus leader).
constexpr u16 read_size_of(u64 read_format, int nr_events)
{
	u16 size = 0;
	int entry = 8;
	if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		size += 8;
	if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		size += 8;
	if (read_format & PERF_FORMAT_ID)
		entry += 8;
	if (read_format & PERF_FORMAT_GROUP) {
		size += 8;
		return static_cast<u16>(size + nr_events * entry);
	}
	return static_cast<u16>(size + entry);
}

// Eight bytes for each of the sample bits that stands for one word.
template <unsigned int N>
constexpr u16 word_fields_size(u64 sample_type, const u64 (&bits)[N])
{
	u16 size = 0;
	for (u64 bit : bits)
		if (sample_type & bit)
			size += 8;
	return size;
}

constexpr u16 header_size_of(u64 sample_type, u16 read_size)
{
	constexpr u64 bits[] = {PERF_SAMPLE_IP,	    PERF_SAMPLE_ADDR,	  PERF_SAMPLE_PERIOD,
				PERF_SAMPLE_WEIGHT, PERF_SAMPLE_DATA_SRC, PERF_SAMPLE_TRANSACTION};
	const u16 size = word_fields_size(sample_type, bits);
	return sample_type & PERF_SAMPLE_READ ? static_cast<u16>(size + read_size) : size;
}

constexpr u16 id_header_size_of(u64 sample_type)
{
	constexpr u64 bits[] = {PERF_SAMPLE_TID,       PERF_SAMPLE_TIME, PERF_SAMPLE_ID,
				PERF_SAMPLE_STREAM_ID, PERF_SAMPLE_CPU,	 PERF_SAMPLE_IDENTIFIER};
	return word_fields_size(sample_type, bits);
}

// The size the caller gives for its attribute: the number of bytes to
// copy (0 means the first version's 64), or -E2BIG when it is below 64 or
// above one page. Sizes above ours need their tail checked for zeros.
constexpr int attr_copy_size(u32 size)
{
	if (size > 4096)
		return -E2BIG;
	if (size == 0)
		size = PERF_ATTR_SIZE_VER0;
	if (size < PERF_ATTR_SIZE_VER0)
		return -E2BIG;
	return static_cast<int>(size);
}

// Bits 25 to 63 of the flag word (offset 40) are reserved.
constexpr u64 ATTR_FLAGS_RESERVED = ~((1ULL << 25) - 1);

inline u64 attr_flag_word(const struct perf_event_attr &attr)
{
	u64 word = 0;
	__builtin_memcpy(&word, reinterpret_cast<const unsigned char *>(&attr) + 40, sizeof(word));
	return word;
}

// The checks of a copied attribute that need only the attribute and the
// caller's privilege, in the order their errors take precedence: 0 or the
// error. `admin` says whether the caller has CAP_SYS_ADMIN. Branch
// privilege bits left empty are derived in place.
inline int check_attr(struct perf_event_attr *attr, int paranoid, bool admin, int max_sample_rate)
{
	if (attr_flag_word(*attr) & ATTR_FLAGS_RESERVED)
		return -EINVAL;
	if (attr->sample_type & ~(PERF_SAMPLE_MAX - 1))
		return -EINVAL;
	if (attr->read_format & ~(PERF_FORMAT_MAX - 1))
		return -EINVAL;
	if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
		u64 mask = attr->branch_sample_type;
		if (mask & ~(PERF_SAMPLE_BRANCH_MAX - 1))
			return -EINVAL;
		if (!(mask & ~PERF_SAMPLE_BRANCH_PLM_ALL))
			return -EINVAL;
		if (!(mask & PERF_SAMPLE_BRANCH_PLM_ALL)) {
			if (!attr->exclude_user)
				mask |= PERF_SAMPLE_BRANCH_USER;
			if (!attr->exclude_kernel)
				mask |= PERF_SAMPLE_BRANCH_KERNEL;
			if (!attr->exclude_hv)
				mask |= PERF_SAMPLE_BRANCH_HV;
			attr->branch_sample_type = mask;
		}
		if ((mask & (PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)) && paranoid > 1 && !admin)
			return -EACCES;
	}
	if (attr->sample_type & PERF_SAMPLE_REGS_USER) {
		const int err = perf_regs::validate_mask(attr->sample_regs_user);
		if (err)
			return err;
	}
	if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
		if (attr->sample_stack_user >= 65535 || (attr->sample_stack_user & 7))
			return -EINVAL;
	}
	if (!attr->exclude_kernel && paranoid > 1 && !admin)
		return -EACCES;
	if (attr->freq) {
		if (attr->sample_freq > static_cast<u64>(max_sample_rate))
			return -EINVAL;
	} else if (attr->sample_period & (1ULL << 63)) {
		return -EINVAL;
	}
	return 0;
}

// The number of overflows a counting step gives, and the period left
// after them: with the last period p and the count past it v (not
// negative), (p + v) / p overflows and v - n * p left.
struct overflow_split {
	u64 overflows;
	s64 left;
};
constexpr overflow_split split_overflows(u64 period, s64 left)
{
	if (left < 0 || period == 0)
		return {0, left};
	const u64 n = (period + static_cast<u64>(left)) / period;
	return {n, static_cast<s64>(static_cast<u64>(left) - n * period)};
}

// Drops a bit of the longer of two factors (the second on a tie), keeping
// their bit lengths in step.
constexpr void shorten_longer(u64 &a, int &a_fls, u64 &b, int &b_fls)
{
	if (a_fls > b_fls) {
		a >>= 1;
		a_fls--;
	} else {
		b >>= 1;
		b_fls--;
	}
}

// count * 10^9 / (nsec * frequency) without 128-bit arithmetic: operands
// are shortened, longest first, until the products fit in 64 bits.
constexpr u64 period_for(u64 count, u64 nsec, u64 frequency)
{
	u64 sec = 1000000000ULL;
	int count_fls = bit_length(count), nsec_fls = bit_length(nsec), frequency_fls = bit_length(frequency);
	int sec_fls = 30;
	while (count_fls + sec_fls > 64 && nsec_fls + frequency_fls > 64) {
		shorten_longer(nsec, nsec_fls, frequency, frequency_fls);
		shorten_longer(sec, sec_fls, count, count_fls);
	}
	u64 dividend, divisor;
	if (count_fls + sec_fls > 64) {
		divisor = nsec * frequency;
		while (count_fls + sec_fls > 64) {
			shorten_longer(count, count_fls, sec, sec_fls);
			divisor >>= 1;
		}
		dividend = count * sec;
	} else {
		dividend = count * sec;
		while (nsec_fls + frequency_fls > 64) {
			shorten_longer(nsec, nsec_fls, frequency, frequency_fls);
			dividend >>= 1;
		}
		divisor = nsec * frequency;
	}
	if (!divisor)
		return dividend;
	return dividend / divisor;
}

// The low-pass step towards a target period: an eighth of the way
// (rounded toward zero after adding 7), never 0.
constexpr u64 filtered_period(u64 period_now, u64 target)
{
	s64 delta = static_cast<s64>(target - period_now);
	delta = (delta + 7) / 8;
	u64 period = period_now + static_cast<u64>(delta);
	return period ? period : 1;
}

// The bucket of a software event (type, id) in a 256-bucket table.
constexpr unsigned int swevent_hash(u32 type, u64 id)
{
	const u64 val = (static_cast<u64>(type) << 32) | id;
	return static_cast<unsigned int>(hash_64(val, 8));
}

} // namespace perf
