// What the name-cache files share beyond the public interface: the core
// step of instantiation, for callers that must attach an inode while they
// already hold its i_lock.
#pragma once

#include <varno/compiler.h>
#include <varno/dcache.h>
#include <varno/list_bl.h>

struct inode;

extern "C" {
// Attaches inode (or nothing) to dentry: type bits, alias link, d_inode and
// a d_seq step, all under d_lock. The caller holds inode->i_lock when an
// inode is given, so that no second alias can be added meanwhile.
void __d_instantiate(struct dentry *dentry, struct inode *inode);
}

extern "C" {
// The name hash table, sized at start-up and never moved or resized.
extern struct hlist_bl_head *dentry_hashtable;
extern unsigned int d_hash_shift;

// __d_lookup_rcu for a parent with a d_compare.
struct dentry *__d_lookup_rcu_compare(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
}

// The bucket of (parent, hash): d_hash, in line in the lock-free lookup.
static __always_inline struct hlist_bl_head *d_hash_bucket(const struct dentry *parent, unsigned int hash)
{
	hash += static_cast<unsigned int>(reinterpret_cast<unsigned long>(parent) / 64);
	hash = hash * 0x9e370001U;
	return dentry_hashtable + (d_hash_shift ? (hash >> (32 - d_hash_shift)) : 0);
}

static __always_inline int dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned int tcount)
{
	// Word at a time while whole words remain; the tail byte-wise, so no
	// byte past either name is read.
	while (tcount >= sizeof(unsigned long)) {
		unsigned long a, b;
		__builtin_memcpy(&a, cs, sizeof(a));
		__builtin_memcpy(&b, ct, sizeof(b));
		if (a != b)
			return 1;
		cs += sizeof(unsigned long);
		ct += sizeof(unsigned long);
		tcount -= sizeof(unsigned long);
	}
	while (tcount--) {
		if (*cs++ != *ct++)
			return 1;
	}
	return 0;
}

static __always_inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int tcount)
{
	// The name may change under a lock-free reader: read its pointer once.
	const unsigned char *cs = READ_ONCE(dentry->d_name.name);
	return dentry_string_cmp(cs, ct, tcount);
}

// The steps of __d_lookup_rcu, in line in every step of a lock-free path
// walk: a parent with a d_compare goes to the out-of-line loop (its flag
// is set when the parent is made and never changes), any other compares
// the packed hash and length, then the bytes.
static __always_inline struct dentry *d_lookup_rcu_steps(const struct dentry *parent, const struct qstr *name,
							 unsigned *seqp)
{
	if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
		return __d_lookup_rcu_compare(parent, name, seqp);
	const u64 hashlen = name->hash_len;
	const unsigned char *str = name->name;
	struct hlist_bl_node *node;

	hlist_bl_for_each(node, d_hash_bucket(parent, hashlen_hash(hashlen))) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		const unsigned seq = raw_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
			continue;
		*seqp = seq;
		if (!dentry_cmp(dentry, str, hashlen_len(hashlen)))
			return dentry;
	}
	return nullptr;
}
