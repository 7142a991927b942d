/*
 * AppArmor binary policy streams built in a test program's memory, for
 * writing to /sys/kernel/security/apparmor/.load, .replace and .remove.
 *
 * A stream is a byte buffer of elements: a one-byte type code, then its
 * payload, little-endian, unaligned. aap_* append one element each; a
 * write past the buffer's capacity marks the stream broken (ok = 0) and
 * writes nothing. aap_write_profile writes one header and one whole profile.
 *
 * File rules come as a DFA blob: aap_dfa builds one from a list of
 * literal strings, each with its accept words (a trie is a DFA). Its tables
 * are big-endian, in the comb layout the kernel reads: state 0 refuses,
 * state 1 starts; each state owns one window of transition slots.
 */
#ifndef VARNO_USER_APPARMOR_POLICY_H
#define VARNO_USER_APPARMOR_POLICY_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum {
	AAP_U32 = 2,
	AAP_U64 = 3,
	AAP_NAME = 4,
	AAP_STRING = 5,
	AAP_BLOB = 6,
	AAP_STRUCT = 7,
	AAP_STRUCTEND = 8,
	AAP_ARRAY = 11,
	AAP_ARRAYEND = 12,
};

struct aap_stream {
	unsigned char *buf;
	size_t cap, len;
	int ok;
};

static inline void aap_init(struct aap_stream *s, void *buf, size_t cap)
{
	s->buf = (unsigned char *)buf;
	s->cap = cap;
	s->len = 0;
	s->ok = 1;
}

static inline void aap_bytes(struct aap_stream *s, const void *p, size_t n)
{
	if (!s->ok || n > s->cap - s->len) {
		s->ok = 0;
		return;
	}
	if (n)
		memcpy(s->buf + s->len, p, n);
	s->len += n;
}

static inline void aap_le(struct aap_stream *s, uint64_t v, int bytes)
{
	unsigned char b[8];
	for (int i = 0; i < bytes; i++)
		b[i] = (unsigned char)(v >> (8 * i));
	aap_bytes(s, b, (size_t)bytes);
}

static inline void aap_code(struct aap_stream *s, int code)
{
	unsigned char c = (unsigned char)code;
	aap_bytes(s, &c, 1);
}

/* The name element in front of a named element (none for NULL). */
static inline void aap_name(struct aap_stream *s, const char *name)
{
	if (!name)
		return;
	aap_code(s, AAP_NAME);
	aap_le(s, strlen(name) + 1, 2);
	aap_bytes(s, name, strlen(name) + 1);
}

static inline void aap_u32(struct aap_stream *s, const char *name, uint32_t v)
{
	aap_name(s, name);
	aap_code(s, AAP_U32);
	aap_le(s, v, 4);
}

static inline void aap_u64(struct aap_stream *s, const char *name, uint64_t v)
{
	aap_name(s, name);
	aap_code(s, AAP_U64);
	aap_le(s, v, 8);
}

/* A string of n bytes, its final NUL included (it may hold inner NULs). */
static inline void aap_strn(struct aap_stream *s, const char *name, const char *str, size_t n)
{
	aap_name(s, name);
	aap_code(s, AAP_STRING);
	aap_le(s, n, 2);
	aap_bytes(s, str, n);
}

static inline void aap_str(struct aap_stream *s, const char *name, const char *str)
{
	aap_strn(s, name, str, strlen(str) + 1);
}

static inline void aap_struct(struct aap_stream *s, const char *name)
{
	aap_name(s, name);
	aap_code(s, AAP_STRUCT);
}

static inline void aap_structend(struct aap_stream *s) { aap_code(s, AAP_STRUCTEND); }

static inline void aap_array(struct aap_stream *s, const char *name, unsigned count)
{
	aap_name(s, name);
	aap_code(s, AAP_ARRAY);
	aap_le(s, count, 2);
}

static inline void aap_arrayend(struct aap_stream *s) { aap_code(s, AAP_ARRAYEND); }

/* A blob "aadfa" holding a DFA (n a multiple of 8, or 0 for an empty blob).
 * The kernel reads the DFA from the blob's first byte at an 8-byte aligned
 * stream offset, so zero bytes are put in front of it up to that offset. */
static inline void aap_dfa_blob(struct aap_stream *s, const void *dfa, size_t n)
{
	static const unsigned char zeros[8] = {0};
	aap_name(s, "aadfa");
	aap_code(s, AAP_BLOB);
	size_t first = s->len + 4;
	size_t pad = n ? (8 - first % 8) % 8 : 0;
	aap_le(s, n + pad, 4);
	aap_bytes(s, zeros, pad);
	aap_bytes(s, dfa, n);
}

/* The header of a profile: the interface version (version < 0: none) and
 * the namespace of the set (NULL: none). */
static inline void aap_header(struct aap_stream *s, long version, const char *ns)
{
	if (version >= 0)
		aap_u32(s, "version", (uint32_t)version);
	if (ns)
		aap_str(s, "namespace", ns);
}

/* One profile. Zero-initialise and set what the test needs. */
struct aap_profile {
	const char *name;          /* hierarchical name, "a//b" for a hat b of a */
	const char *rename, *attach;
	uint32_t hat;              /* flags: bit 0 marks a hat */
	uint32_t mode;             /* flags: 0 enforce, 1 complain, 2 kill, 3 unconfined */
	uint32_t audit;            /* flags: non-zero audits everything */
	int has_path_flags;
	uint32_t path_flags;
	uint64_t caps_allow, caps_audit, caps_quiet;
	int has_rlimits;
	uint32_t rlimit_mask;
	unsigned rlimit_count;     /* elements of rlimit_max written */
	const uint64_t *rlimit_max;
	const void *file_dfa;      /* the file DFA blob, or NULL */
	size_t file_dfa_len;
	int has_dfa_start;
	uint32_t dfa_start;
	unsigned xtable_count;     /* entries of xtable written (0: no table) */
	const char *const *xtable; /* plain names, or ":ns\0profile" with xtable_len */
	const size_t *xtable_len;  /* bytes of each entry with its final NUL; NULL: strlen + 1 */
};

static inline void aap_profile_body(struct aap_stream *s, const struct aap_profile *p)
{
	aap_struct(s, "profile");
	aap_str(s, NULL, p->name);
	if (p->rename)
		aap_str(s, "rename", p->rename);
	if (p->attach)
		aap_str(s, "attach", p->attach);
	aap_struct(s, "flags");
	aap_u32(s, NULL, p->hat);
	aap_u32(s, NULL, p->mode);
	aap_u32(s, NULL, p->audit);
	aap_structend(s);
	if (p->has_path_flags)
		aap_u32(s, "path_flags", p->path_flags);
	aap_u32(s, NULL, (uint32_t)p->caps_allow);
	aap_u32(s, NULL, (uint32_t)p->caps_audit);
	aap_u32(s, NULL, (uint32_t)p->caps_quiet);
	aap_u32(s, NULL, 0);
	aap_struct(s, "caps64");
	aap_u32(s, NULL, (uint32_t)(p->caps_allow >> 32));
	aap_u32(s, NULL, (uint32_t)(p->caps_audit >> 32));
	aap_u32(s, NULL, (uint32_t)(p->caps_quiet >> 32));
	aap_u32(s, NULL, 0);
	aap_structend(s);
	if (p->has_rlimits) {
		aap_struct(s, "rlimits");
		aap_u32(s, NULL, p->rlimit_mask);
		aap_array(s, NULL, p->rlimit_count);
		for (unsigned i = 0; i < p->rlimit_count; i++)
			aap_u64(s, NULL, p->rlimit_max[i]);
		aap_arrayend(s);
		aap_structend(s);
	}
	if (p->file_dfa)
		aap_dfa_blob(s, p->file_dfa, p->file_dfa_len);
	if (p->has_dfa_start)
		aap_u32(s, "dfa_start", p->dfa_start);
	if (p->xtable_count) {
		aap_struct(s, "xtable");
		aap_array(s, NULL, p->xtable_count);
		for (unsigned i = 0; i < p->xtable_count; i++)
			aap_strn(s, NULL, p->xtable[i],
				 p->xtable_len ? p->xtable_len[i] : strlen(p->xtable[i]) + 1);
		aap_arrayend(s);
		aap_structend(s);
	}
	aap_structend(s);
}

/* A header of version 5 (naming ns unless NULL) and the profile. */
static inline void aap_write_profile(struct aap_stream *s, const char *ns, const struct aap_profile *p)
{
	aap_header(s, 5, ns);
	aap_profile_body(s, p);
}

/* ---- DFA blobs ---- */

/* One rule: the bytes of a name (len bytes, inner NULs allowed) and the
 * words its accepting state carries in the two accept tables. */
struct aap_dfa_rule {
	const char *str;
	size_t len;
	uint32_t accept, accept2;
};

#define AAP_DFA_MAX_STATES 1024

/* Builds into out (capacity cap) the DFA accepting each rule's string
 * exactly; returns its length (a multiple of 8), or 0 when it does not fit
 * or needs more than AAP_DFA_MAX_STATES states. Every byte some rule uses
 * gets its own equivalence class (1, 2, ... in byte order), every other
 * byte class 0, on which no state has a transition; state s owns the
 * transition slots s*classes .. s*classes+classes-1. */
static inline size_t aap_dfa(void *out, size_t cap, const struct aap_dfa_rule *rules, unsigned count)
{
	/* The trie over classes: next_state[s][class], 0 meaning none. */
	static uint16_t next_state[AAP_DFA_MAX_STATES][256];
	static uint32_t acc1[AAP_DFA_MAX_STATES], acc2[AAP_DFA_MAX_STATES];
	unsigned char equiv[256] = {0};
	unsigned classes = 1;
	for (unsigned r = 0; r < count; r++)
		for (size_t i = 0; i < rules[r].len; i++)
			equiv[(unsigned char)rules[r].str[i]] = 1;
	for (unsigned c = 0; c < 256; c++)
		equiv[c] = equiv[c] ? (unsigned char)classes++ : 0;
	memset(next_state, 0, sizeof(next_state));
	memset(acc1, 0, sizeof(acc1));
	memset(acc2, 0, sizeof(acc2));
	unsigned states = 2; /* 0 refuses, 1 starts */
	for (unsigned r = 0; r < count; r++) {
		unsigned s = 1;
		for (size_t i = 0; i < rules[r].len; i++) {
			unsigned c = equiv[(unsigned char)rules[r].str[i]];
			if (!next_state[s][c]) {
				if (states == AAP_DFA_MAX_STATES)
					return 0;
				next_state[s][c] = (uint16_t)states++;
			}
			s = next_state[s][c];
		}
		acc1[s] |= rules[r].accept;
		acc2[s] |= rules[r].accept2;
	}
	/* Room for the last state's window plus 255, as the kernel's state
	 * check asks of every state. */
	size_t slots = (size_t)states * classes + 256;
	struct aap_stream w;
	aap_init(&w, out, cap);
#define AAP_BE(v, n)                                                        \
	do {                                                                \
		unsigned char b_[4];                                        \
		for (int i_ = 0; i_ < (n); i_++)                            \
			b_[i_] = (unsigned char)((v) >> (8 * ((n) - 1 - i_))); \
		aap_bytes(&w, b_, (size_t)(n));                             \
	} while (0)
#define AAP_TABLE_HEAD(id, width, count)                                    \
	do {                                                                \
		AAP_BE((uint32_t)(id), 2);                                  \
		AAP_BE((uint32_t)(width), 2);                               \
		AAP_BE(0u, 4);                                              \
		AAP_BE((uint32_t)(count), 4);                               \
	} while (0)
#define AAP_TABLE_PAD(bytes)                                                \
	do {                                                                \
		static const unsigned char z_[8] = {0};                     \
		aap_bytes(&w, z_, (8 - (12 + (bytes)) % 8) % 8);             \
	} while (0)
	/* Header: magic, header size 16, a field not read, flags 0, 2 bytes. */
	AAP_BE(0x1B5E783Du, 4);
	AAP_BE(16u, 4);
	AAP_BE(0u, 4);
	AAP_BE(0u, 2);
	AAP_BE(0u, 2);
	/* accept (1), base (2), default (4), accept 2 (7): one per state. */
	AAP_TABLE_HEAD(1, 4, states);
	for (unsigned s = 0; s < states; s++)
		AAP_BE(acc1[s], 4);
	AAP_TABLE_PAD(states * 4);
	AAP_TABLE_HEAD(2, 4, states);
	for (unsigned s = 0; s < states; s++)
		AAP_BE((uint32_t)(s * classes), 4);
	AAP_TABLE_PAD(states * 4);
	AAP_TABLE_HEAD(4, 2, states);
	for (unsigned s = 0; s < states; s++)
		AAP_BE(0u, 2);
	AAP_TABLE_PAD(states * 2);
	AAP_TABLE_HEAD(7, 4, states);
	for (unsigned s = 0; s < states; s++)
		AAP_BE(acc2[s], 4);
	AAP_TABLE_PAD(states * 4);
	/* equivalence classes (5): 256 bytes. */
	AAP_TABLE_HEAD(5, 1, 256);
	aap_bytes(&w, equiv, 256);
	AAP_TABLE_PAD(256);
	/* next (8) and check (3): slot s*classes+c belongs to s when s has a
	 * transition on class c. */
	AAP_TABLE_HEAD(8, 2, slots);
	for (size_t i = 0; i < slots; i++) {
		size_t s = i / classes, c = i % classes;
		AAP_BE((uint32_t)(s < states ? next_state[s][c] : 0), 2);
	}
	AAP_TABLE_PAD(slots * 2);
	AAP_TABLE_HEAD(3, 2, slots);
	for (size_t i = 0; i < slots; i++) {
		size_t s = i / classes, c = i % classes;
		int owned = s < states && next_state[s][c];
		AAP_BE((uint32_t)(owned ? s : 0), 2);
	}
	AAP_TABLE_PAD(slots * 2);
#undef AAP_BE
#undef AAP_TABLE_HEAD
#undef AAP_TABLE_PAD
	return w.ok ? w.len : 0;
}

/* The accept word granting old-style permission bits (bits 0-6: exec 0x1,
 * write 0x2, read 0x4, append 0x8, link 0x10, lock 0x20, mmap 0x40) to the
 * owner and to others alike. */
static inline uint32_t aap_accept_both(uint32_t old_perms)
{
	return (old_perms & 0x3FFF) | (old_perms & 0x3FFF) << 14;
}

#endif
