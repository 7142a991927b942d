// The text search framework: a registry of pattern-search algorithms and
// one interface for searching data that may come as non-contiguous blocks.
#pragma once

#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/types.h>

struct module;
struct ts_config;

// Flags of textsearch_prepare.
#define TS_AUTOLOAD 1  // load the algorithm's module on demand
#define TS_IGNORECASE 2

struct ts_state {
	u32 offset;		// where the next search starts
	char cb[40] __aligned(8); // the block supplier's own
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	// The match offset, or UINT_MAX for none.
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

struct ts_config {
	struct ts_ops *ops;
	int flags;
	// The next block from `consumed` on: its length and start, 0 at the end.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

// What the linear-buffer supplier keeps in ts_state.cb.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

extern "C" {
int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);
}

// Searches on from where the last search stopped.
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

// An algorithm's configuration with its private data of payload bytes behind it.
static inline void *ts_config_priv(struct ts_config *conf)
{
	return reinterpret_cast<u8 *>(conf) + sizeof(struct ts_config);
}
