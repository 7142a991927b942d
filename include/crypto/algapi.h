// The interface for algorithm implementers: type frontends, templates,
// instances and spawns, template parameters, the request queue and the
// walks over scatter lists.
#pragma once

#include <varno/crypto.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/notifier.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/string.h>

struct seq_file;
struct sk_buff;

// A type frontend: the operation table of one algorithm type.
struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	struct crypto_alg *(*lookup)(const char *name, u32 type, u32 mask);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	// Room of the frontend's handle in front of the embedded transform.
	unsigned int tfmsize;
};

// Template parameters: routing attributes (header, then payload).
struct rtattr {
	unsigned short rta_len;   // header plus payload
	unsigned short rta_type;
};
static_assert(sizeof(struct rtattr) == 4);

constexpr unsigned int RTA_ALIGNTO = 4;
static inline void *RTA_DATA(struct rtattr *rta) { return reinterpret_cast<char *>(rta) + 4; }
static inline int RTA_PAYLOAD(const struct rtattr *rta) { return static_cast<int>(rta->rta_len) - 4; }

enum {
	CRYPTOA_UNSPEC = 0,
	CRYPTOA_ALG = 1,
	CRYPTOA_TYPE = 2,
	CRYPTOA_U32 = 3,
};

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32 {
	u32 num;
};
static_assert(sizeof(struct crypto_attr_alg) == 64);
static_assert(sizeof(struct crypto_attr_type) == 8);
static_assert(sizeof(struct crypto_attr_u32) == 4);

struct crypto_instance;

// A factory of instances from a parameterised name such as "cbc(aes)".
struct crypto_template {
	struct list_head list;       // in crypto_template_list; crypto_alg_sem
	struct list_head instances;  // instances it built; crypto_alg_sem
	struct module *module;
	struct crypto_instance *(*alloc)(struct rtattr **tb);
	void (*free)(struct crypto_instance *inst);
	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

// An algorithm built by a template; the template's context follows.
struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	// In the template's instances; empty (self-linked) once removed.
	struct list_head list;
	void *__ctx[];
};

// A dependency of an instance on an algorithm.
struct crypto_spawn {
	struct list_head list;     // in alg->cra_users; crypto_alg_sem
	struct crypto_alg *alg;    // NULL once the instance is condemned
	struct crypto_instance *inst;
	const struct crypto_type *frontend;
	u32 mask;
};

// A bounded queue of asynchronous requests with a backlog. Its users
// serialise access.
struct crypto_queue {
	struct list_head list;
	struct list_head *backlog;   // first backlogged request, or &list
	unsigned int qlen;
	unsigned int max_qlen;
};

// A cursor over a scatter list.
struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;   // within the entry's pages, from its first page
};

// The block walk of the synchronous block cipher type.
struct blkcipher_walk {
	union {
		struct {
			struct page *page;
			unsigned long offset;
		} phys;
		struct {
			u8 *page;
			u8 *addr;
		} virt;
	} src, dst;
	struct scatter_walk in;
	struct scatter_walk out;
	unsigned int nbytes;
	unsigned int total;
	void *page;
	u8 *buffer;
	u8 *iv;
	unsigned int ivsize;
	int flags;
	unsigned int walk_blocksize;
	unsigned int cipher_blocksize;
	unsigned int alignmask;
};

// The request-based block walk, for drivers that work on pages.
struct ablkcipher_walk {
	struct {
		struct page *page;
		unsigned int offset;
	} src, dst;
	struct scatter_walk in;
	unsigned int nbytes;
	struct scatter_walk out;
	unsigned int total;
	struct list_head buffers;
	u8 *iv_buffer;
	u8 *iv;
	int flags;
	unsigned int blocksize;
};

// Notifier events of crypto_chain.
enum {
	CRYPTO_MSG_ALG_REQUEST = 0,
	CRYPTO_MSG_ALG_REGISTER = 1,
	CRYPTO_MSG_ALG_UNREGISTER = 2,
	CRYPTO_MSG_TMPL_REGISTER = 3,
	CRYPTO_MSG_TMPL_UNREGISTER = 4,
};

extern "C" {
extern const struct crypto_type crypto_blkcipher_type;
extern const struct crypto_type crypto_ablkcipher_type;
extern const struct crypto_type crypto_givcipher_type;
extern const struct crypto_type crypto_aead_type;
extern const struct crypto_type crypto_nivaead_type;
extern const struct crypto_type crypto_rng_type;

int crypto_register_template(struct crypto_template *tmpl);
void crypto_unregister_template(struct crypto_template *tmpl);
struct crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
int crypto_unregister_instance(struct crypto_alg *alg);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
		      struct crypto_instance *inst, u32 mask);
int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
		       struct crypto_instance *inst, const struct crypto_type *frontend);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);

int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type);
const char *crypto_attr_alg_name(struct rtattr *rta);
struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
				    u32 type, u32 mask);
int crypto_attr_u32(struct rtattr *rta, u32 *num);
void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head);
struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

void crypto_alg_tested(const char *name, int err);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
			  struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);
int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
			      unsigned int blocksize);
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
				   struct crypto_aead *tfm, unsigned int blocksize);

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);

// The test manager's entry point.
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
// The row of the test table for a name, or -1.
int alg_find_test(const char *alg);
}

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }

static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}


static inline struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	return crypto_attr_alg2(rta, nullptr, type, mask);
}

static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
	unsigned long addr = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
	return reinterpret_cast<void *>(ALIGN(addr, align));
}

static inline struct crypto_async_request *crypto_get_backlog(struct crypto_queue *queue)
{
	return queue->backlog == &queue->list ? nullptr
					      : container_of(queue->backlog, struct crypto_async_request, list);
}

// What every asynchronous request type sets: who is told of the outcome
// when it finishes later, and the request flags.
static inline void crypto_request_set_callback(struct crypto_async_request *base, u32 flags,
					       crypto_completion_t complete, void *data)
{
	base->complete = complete;
	base->data = data;
	base->flags = flags;
}

// Frees a request of any type, cleared first: its context may hold keys
// or the state of a computation.
static inline void crypto_request_free(void *req)
{
	if (req) {
		memzero_explicit(req, ksize(req));
		kfree(req);
	}
}

static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
				       struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	walk->flags = 0;
}

static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
					struct scatterlist *src, unsigned int nbytes)
{
	walk->in.sg = src;
	walk->out.sg = dst;
	walk->total = nbytes;
	walk->flags = 0;
	INIT_LIST_HEAD(&walk->buffers);
}

static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
	if (unlikely(!list_empty(&walk->buffers)))
		__ablkcipher_walk_complete(walk);
}
