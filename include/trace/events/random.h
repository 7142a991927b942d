// The random-number driver's trace events (system "random"). Entropy
// values are in bits; "IP" fields hold the caller's return address. The
// records are seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

extern "C" {
extern struct tracepoint __tracepoint_add_device_randomness;
extern struct tracepoint __tracepoint_mix_pool_bytes;
extern struct tracepoint __tracepoint_mix_pool_bytes_nolock;
extern struct tracepoint __tracepoint_credit_entropy_bits;
extern struct tracepoint __tracepoint_push_to_pool;
extern struct tracepoint __tracepoint_debit_entropy;
extern struct tracepoint __tracepoint_add_input_randomness;
extern struct tracepoint __tracepoint_add_disk_randomness;
extern struct tracepoint __tracepoint_xfer_secondary_pool;
extern struct tracepoint __tracepoint_get_random_bytes;
extern struct tracepoint __tracepoint_get_random_bytes_arch;
extern struct tracepoint __tracepoint_extract_entropy;
extern struct tracepoint __tracepoint_extract_entropy_user;
extern struct tracepoint __tracepoint_random_read;
extern struct tracepoint __tracepoint_urandom_read;
}

// (bytes, IP)
inline constexpr tracepoint_event<__tracepoint_add_device_randomness, int, unsigned long> trace_add_device_randomness;
// (pool name, bytes, IP)
inline constexpr tracepoint_event<__tracepoint_mix_pool_bytes, const char *, int, unsigned long> trace_mix_pool_bytes;
inline constexpr tracepoint_event<__tracepoint_mix_pool_bytes_nolock, const char *, int, unsigned long>
	trace_mix_pool_bytes_nolock;
// (pool name, bits credited, estimate, bits since initialised, IP)
inline constexpr tracepoint_event<__tracepoint_credit_entropy_bits, const char *, int, int, int, unsigned long>
	trace_credit_entropy_bits;
// (pool name, its bits, input pool's bits)
inline constexpr tracepoint_event<__tracepoint_push_to_pool, const char *, int, int> trace_push_to_pool;
// (pool name, bits debited)
inline constexpr tracepoint_event<__tracepoint_debit_entropy, const char *, int> trace_debit_entropy;
// (input pool's bits)
inline constexpr tracepoint_event<__tracepoint_add_input_randomness, int> trace_add_input_randomness;
// (device number, input pool's bits)
inline constexpr tracepoint_event<__tracepoint_add_disk_randomness, dev_t, int> trace_add_disk_randomness;
// (pool name, bits moved, bits asked for, its bits, pull pool's bits)
inline constexpr tracepoint_event<__tracepoint_xfer_secondary_pool, const char *, int, int, int, int>
	trace_xfer_secondary_pool;
// (bytes, IP)
inline constexpr tracepoint_event<__tracepoint_get_random_bytes, int, unsigned long> trace_get_random_bytes;
inline constexpr tracepoint_event<__tracepoint_get_random_bytes_arch, int, unsigned long> trace_get_random_bytes_arch;
// (pool name, bytes, its bits, IP)
inline constexpr tracepoint_event<__tracepoint_extract_entropy, const char *, int, int, unsigned long>
	trace_extract_entropy;
inline constexpr tracepoint_event<__tracepoint_extract_entropy_user, const char *, int, int, unsigned long>
	trace_extract_entropy_user;
// (bits given, bits still wanted, blocking pool's bits, input pool's bits)
inline constexpr tracepoint_event<__tracepoint_random_read, int, int, int, int> trace_random_read;
// (bits given, nonblocking pool's bits, input pool's bits)
inline constexpr tracepoint_event<__tracepoint_urandom_read, int, int, int> trace_urandom_read;

struct random_bytes_ip_record {
	struct trace_entry ent;
	int bytes;
	unsigned long IP;

	void assign(int n, unsigned long ip)
	{
		bytes = n;
		IP = ip;
	}
};
static_assert(__builtin_offsetof(random_bytes_ip_record, bytes) == 8);
static_assert(__builtin_offsetof(random_bytes_ip_record, IP) == 16);
static_assert(sizeof(random_bytes_ip_record) == 24);

struct random_nbytes_ip_record {
	struct trace_entry ent;
	int nbytes;
	unsigned long IP;

	void assign(int n, unsigned long ip)
	{
		nbytes = n;
		IP = ip;
	}
};
static_assert(__builtin_offsetof(random_nbytes_ip_record, nbytes) == 8);
static_assert(__builtin_offsetof(random_nbytes_ip_record, IP) == 16);
static_assert(sizeof(random_nbytes_ip_record) == 24);

struct random__mix_pool_bytes_record {
	struct trace_entry ent;
	const char *pool_name;
	int bytes;
	unsigned long IP;

	void assign(const char *name, int n, unsigned long ip)
	{
		pool_name = name;
		bytes = n;
		IP = ip;
	}
};
static_assert(__builtin_offsetof(random__mix_pool_bytes_record, pool_name) == 8);
static_assert(__builtin_offsetof(random__mix_pool_bytes_record, bytes) == 16);
static_assert(__builtin_offsetof(random__mix_pool_bytes_record, IP) == 24);
static_assert(sizeof(random__mix_pool_bytes_record) == 32);

struct credit_entropy_bits_record {
	struct trace_entry ent;
	const char *pool_name;
	int bits;
	int entropy_count;
	int entropy_total;
	unsigned long IP;

	void assign(const char *name, int b, int count, int total, unsigned long ip)
	{
		pool_name = name;
		bits = b;
		entropy_count = count;
		entropy_total = total;
		IP = ip;
	}
};
static_assert(__builtin_offsetof(credit_entropy_bits_record, bits) == 16);
static_assert(__builtin_offsetof(credit_entropy_bits_record, entropy_count) == 20);
static_assert(__builtin_offsetof(credit_entropy_bits_record, entropy_total) == 24);
static_assert(__builtin_offsetof(credit_entropy_bits_record, IP) == 32);
static_assert(sizeof(credit_entropy_bits_record) == 40);

struct push_to_pool_record {
	struct trace_entry ent;
	const char *pool_name;
	int pool_bits;
	int input_bits;

	void assign(const char *name, int bits, int input)
	{
		pool_name = name;
		pool_bits = bits;
		input_bits = input;
	}
};
static_assert(__builtin_offsetof(push_to_pool_record, pool_bits) == 16);
static_assert(__builtin_offsetof(push_to_pool_record, input_bits) == 20);
static_assert(sizeof(push_to_pool_record) == 24);

struct debit_entropy_record {
	struct trace_entry ent;
	const char *pool_name;
	int debit_bits;

	void assign(const char *name, int bits)
	{
		pool_name = name;
		debit_bits = bits;
	}
};
static_assert(__builtin_offsetof(debit_entropy_record, debit_bits) == 16);
static_assert(sizeof(debit_entropy_record) == 24);

struct add_input_randomness_record {
	struct trace_entry ent;
	int input_bits;

	void assign(int bits) { input_bits = bits; }
};
static_assert(__builtin_offsetof(add_input_randomness_record, input_bits) == 8);
static_assert(sizeof(add_input_randomness_record) == 12);

struct add_disk_randomness_record {
	struct trace_entry ent;
	dev_t dev;
	int input_bits;

	void assign(dev_t d, int bits)
	{
		dev = d;
		input_bits = bits;
	}
};
static_assert(sizeof(dev_t) == 4);
static_assert(__builtin_offsetof(add_disk_randomness_record, dev) == 8);
static_assert(__builtin_offsetof(add_disk_randomness_record, input_bits) == 12);
static_assert(sizeof(add_disk_randomness_record) == 16);

struct xfer_secondary_pool_record {
	struct trace_entry ent;
	const char *pool_name;
	int xfer_bits;
	int request_bits;
	int pool_entropy;
	int input_entropy;

	void assign(const char *name, int xfer, int request, int pool, int input)
	{
		pool_name = name;
		xfer_bits = xfer;
		request_bits = request;
		pool_entropy = pool;
		input_entropy = input;
	}
};
static_assert(__builtin_offsetof(xfer_secondary_pool_record, xfer_bits) == 16);
static_assert(__builtin_offsetof(xfer_secondary_pool_record, input_entropy) == 28);
static_assert(sizeof(xfer_secondary_pool_record) == 32);

struct random__extract_entropy_record {
	struct trace_entry ent;
	const char *pool_name;
	int nbytes;
	int entropy_count;
	unsigned long IP;

	void assign(const char *name, int n, int count, unsigned long ip)
	{
		pool_name = name;
		nbytes = n;
		entropy_count = count;
		IP = ip;
	}
};
static_assert(__builtin_offsetof(random__extract_entropy_record, nbytes) == 16);
static_assert(__builtin_offsetof(random__extract_entropy_record, entropy_count) == 20);
static_assert(__builtin_offsetof(random__extract_entropy_record, IP) == 24);
static_assert(sizeof(random__extract_entropy_record) == 32);

struct random_read_record {
	struct trace_entry ent;
	int got_bits;
	int need_bits;
	int pool_left;
	int input_left;

	void assign(int got, int need, int pool, int input)
	{
		got_bits = got;
		need_bits = need;
		pool_left = pool;
		input_left = input;
	}
};
static_assert(__builtin_offsetof(random_read_record, input_left) == 20);
static_assert(sizeof(random_read_record) == 24);

struct urandom_read_record {
	struct trace_entry ent;
	int got_bits;
	int pool_left;
	int input_left;

	void assign(int got, int pool, int input)
	{
		got_bits = got;
		pool_left = pool;
		input_left = input;
	}
};
static_assert(__builtin_offsetof(urandom_read_record, input_left) == 16);
static_assert(sizeof(urandom_read_record) == 20);
