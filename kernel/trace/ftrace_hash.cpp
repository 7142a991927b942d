// Hashes of call-site addresses, and the glob matching of function names
// that the filter files use to fill them.
//
// A hash that the trampoline callbacks may be reading is never changed in
// place: the owner builds a copy and swaps the pointer, and the old one is
// freed after an RCU-sched grace period (free_ftrace_hash_rcu).
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/hash.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {
// Stands for "no entries"; never freed.
constinit struct ftrace_hash empty_hash = {0, nullptr, 0, {}};
}

namespace {

unsigned long hash_bucket(const struct ftrace_hash *hash, unsigned long ip)
{
	if (!hash->size_bits)
		return 0;
	return static_cast<unsigned long>(hash_64(ip, static_cast<unsigned int>(hash->size_bits)));
}

bool hash_empty(const struct ftrace_hash *hash)
{
	return !hash || !hash->count;
}

} // namespace

extern "C" {

notrace struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip)
{
	if (hash_empty(hash))
		return nullptr;
	struct hlist_node *node = READ_ONCE(hash->buckets[hash_bucket(hash, ip)].first);
	for (; node; node = READ_ONCE(node->next)) {
		auto *entry = container_of(node, struct ftrace_func_entry, hlist);
		if (entry->ip == ip)
			return entry;
	}
	return nullptr;
}

void __add_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	hlist_add_head(&entry->hlist, &hash->buckets[hash_bucket(hash, entry->ip)]);
	hash->count++;
}

int add_hash_entry(struct ftrace_hash *hash, unsigned long ip)
{
	auto *entry = static_cast<struct ftrace_func_entry *>(kmalloc(sizeof(struct ftrace_func_entry), GFP_KERNEL));
	if (!entry)
		return -ENOMEM;
	entry->ip = ip;
	__add_hash_entry(hash, entry);
	return 0;
}

void free_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry)
{
	hlist_del(&entry->hlist);
	kfree(entry);
	hash->count--;
}

void ftrace_hash_clear(struct ftrace_hash *hash)
{
	if (!hash || !hash->count)
		return;
	const unsigned long size = 1UL << hash->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		struct hlist_node *node = hash->buckets[i].first;
		while (node) {
			struct hlist_node *next = node->next;
			free_hash_entry(hash, container_of(node, struct ftrace_func_entry, hlist));
			node = next;
		}
	}
}

void free_ftrace_hash(struct ftrace_hash *hash)
{
	if (!hash || hash == &empty_hash)
		return;
	ftrace_hash_clear(hash);
	kfree(hash->buckets);
	kfree(hash);
}

} // extern "C"

namespace {

void __free_ftrace_hash_rcu(struct rcu_head *rcu)
{
	free_ftrace_hash(container_of(rcu, struct ftrace_hash, rcu));
}

} // namespace

extern "C" {

void free_ftrace_hash_rcu(struct ftrace_hash *hash)
{
	if (!hash || hash == &empty_hash)
		return;
	call_rcu_sched(&hash->rcu, __free_ftrace_hash_rcu);
}

struct ftrace_hash *alloc_ftrace_hash(int size_bits)
{
	auto *hash = static_cast<struct ftrace_hash *>(kzalloc(sizeof(struct ftrace_hash), GFP_KERNEL));
	if (!hash)
		return nullptr;
	const unsigned long size = 1UL << size_bits;
	hash->buckets = static_cast<struct hlist_head *>(kcalloc(size, sizeof(struct hlist_head), GFP_KERNEL));
	if (!hash->buckets) {
		kfree(hash);
		return nullptr;
	}
	hash->size_bits = static_cast<unsigned long>(size_bits);
	return hash;
}

struct ftrace_hash *alloc_and_copy_ftrace_hash(int size_bits, struct ftrace_hash *hash)
{
	struct ftrace_hash *copy = alloc_ftrace_hash(size_bits);
	if (!copy)
		return nullptr;
	if (hash_empty(hash))
		return copy;
	const unsigned long size = 1UL << hash->size_bits;
	for (unsigned long i = 0; i < size; i++) {
		for (struct hlist_node *node = hash->buckets[i].first; node; node = node->next) {
			if (add_hash_entry(copy, container_of(node, struct ftrace_func_entry, hlist)->ip) < 0) {
				free_ftrace_hash(copy);
				return nullptr;
			}
		}
	}
	// A copy that lost entries is a consistency error the caller reports.
	return copy;
}

// Installed hashes get about two entries a bucket: the number of binary
// digits of count / 2, at most FTRACE_HASH_MAX_BITS.
int ftrace_hash_bits_for(unsigned long count)
{
	int bits = 0;
	for (unsigned long size = count / 2; size; size >>= 1)
		bits++;
	return bits > FTRACE_HASH_MAX_BITS ? FTRACE_HASH_MAX_BITS : bits;
}

// ---- Glob matching ---------------------------------------------------------------

int ftrace_match(const char *str, const char *regex, int len, int type)
{
	switch (type) {
	case MATCH_FULL:
		return strcmp(str, regex) == 0;
	case MATCH_FRONT_ONLY:
		return strncmp(str, regex, static_cast<size_t>(len)) == 0;
	case MATCH_MIDDLE_ONLY:
		return strstr(str, regex) != nullptr;
	case MATCH_END_ONLY: {
		const size_t slen = strlen(str);
		return slen >= static_cast<size_t>(len) && memcmp(str + slen - len, regex, static_cast<size_t>(len)) == 0;
	}
	default:
		return 0;
	}
}

} // extern "C"
