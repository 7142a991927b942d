// Static keys: booleans that change rarely and are tested on hot paths.
// Each test site is a 5-byte instruction, a no-operation (fall through to
// the likely branch) or a jump to the other branch; flipping a key
// rewrites every site of it in the image and in the loaded modules
// instead of reading a variable at run time.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct module;
struct static_key_mod;

// One site, as the compiler leaves it in "__jump_table" (image and
// modules). `code` becomes 0 once the site's start-up code is freed.
struct jump_entry {
	u64 code;
	u64 target;
	u64 key;
};
static_assert(sizeof(struct jump_entry) == 24);
static_assert(__builtin_offsetof(struct jump_entry, target) == 8);
static_assert(__builtin_offsetof(struct jump_entry, key) == 16);

enum jump_label_type {
	JUMP_LABEL_DISABLE = 0,
	JUMP_LABEL_ENABLE = 1,
};

inline constexpr unsigned int JUMP_LABEL_NOP_SIZE = 5;

// `entries` is the address of the key's first site in the table that
// holds the key; its bit 0 is the default branch (1: the key was declared
// true, and its sites jump while it is false). It is kept as an integer so
// that a key declared true is still constant-initialised: no constructor
// runs for it in the image or in a module.
struct static_key {
	atomic_t enabled;
	unsigned long entries;
	struct static_key_mod *next;
};

inline constexpr unsigned long JUMP_TYPE_TRUE = 1;

#define STATIC_KEY_INIT_TRUE                                                               \
	{                                                                                  \
		ATOMIC_INIT(1), JUMP_TYPE_TRUE, nullptr                                    \
	}
#define STATIC_KEY_INIT_FALSE                                                              \
	{                                                                                  \
		ATOMIC_INIT(0), 0, nullptr                                                 \
	}
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE

struct static_key_deferred {
	struct static_key key;
	unsigned long timeout;
	struct delayed_work work;
};

// The site: the 5-byte no-operation the compiler is told to emit, and the
// record (site, target, key) in "__jump_table". True when the site jumps.
static __always_inline bool arch_static_branch(struct static_key *key)
{
	asm goto("1:\n\t.byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
		 ".pushsection __jump_table, \"aw\"\n\t"
		 ".balign 8\n\t"
		 ".quad 1b, %l[l_yes], %c0\n\t"
		 ".popsection"
		 :
		 : "i"(key)
		 :
		 : l_yes);
	return false;
l_yes:
	return true;
}

static inline int static_key_count(struct static_key *key)
{
	return atomic_read(&key->enabled);
}

// The likely-false test of a key declared false: the site falls through
// while the key is off.
static __always_inline bool static_key_false(struct static_key *key)
{
	return arch_static_branch(key);
}

// The likely-true test of a key declared true: the site jumps to the
// false branch only while the key is off.
static __always_inline bool static_key_true(struct static_key *key)
{
	return !arch_static_branch(key);
}

static inline bool static_key_enabled(struct static_key *key)
{
	return static_key_count(key) > 0;
}

extern "C" {
extern bool static_key_initialized;

void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_deferred(struct static_key_deferred *key);
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
int jump_label_text_reserved(void *start, void *end);
void jump_label_apply_nops(struct module *mod);

// The x86 patcher of one site.
void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
}

static inline void static_key_slow_inc_deferred(struct static_key_deferred *key)
{
	static_key_slow_inc(&key->key);
}
