// The elevator framework: I/O scheduler types, their operations and the
// per-queue instance.
#pragma once

#include <varno/blkdev.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>

struct elevator_type;
struct io_cq;

enum elv_merge {
	ELV_NO_MERGE = 0,
	ELV_FRONT_MERGE = 1,
	ELV_BACK_MERGE = 2,
};

// Insertion positions.
enum : int {
	ELV_INSERT_FRONT = 1,
	ELV_INSERT_BACK = 2,
	ELV_INSERT_SORT = 3,
	ELV_INSERT_REQUEUE = 4,
	ELV_INSERT_FLUSH = 5,
	ELV_INSERT_SORT_MERGE = 6,
};

struct elevator_ops {
	int (*elevator_merge_fn)(struct request_queue *, struct request **, struct bio *);
	void (*elevator_merged_fn)(struct request_queue *, struct request *, int);
	void (*elevator_merge_req_fn)(struct request_queue *, struct request *, struct request *);
	int (*elevator_allow_merge_fn)(struct request_queue *, struct request *, struct bio *);
	void (*elevator_bio_merged_fn)(struct request_queue *, struct request *, struct bio *);
	int (*elevator_dispatch_fn)(struct request_queue *, int);
	void (*elevator_add_req_fn)(struct request_queue *, struct request *);
	void (*elevator_activate_req_fn)(struct request_queue *, struct request *);
	void (*elevator_deactivate_req_fn)(struct request_queue *, struct request *);
	void (*elevator_completed_req_fn)(struct request_queue *, struct request *);
	struct request *(*elevator_former_req_fn)(struct request_queue *, struct request *);
	struct request *(*elevator_latter_req_fn)(struct request_queue *, struct request *);
	void (*elevator_init_icq_fn)(struct io_cq *);
	void (*elevator_exit_icq_fn)(struct io_cq *);
	int (*elevator_set_req_fn)(struct request_queue *, struct request *, struct bio *, gfp_t);
	void (*elevator_put_req_fn)(struct request *);
	int (*elevator_may_queue_fn)(struct request_queue *, int);
	int (*elevator_init_fn)(struct request_queue *, struct elevator_type *);
	void (*elevator_exit_fn)(struct elevator_queue *);
};

constexpr unsigned int ELV_NAME_MAX = 16;

// A scheduler tunable in the queue's "iosched" directory.
struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

struct elevator_type {
	struct kmem_cache *icq_cache;
	struct elevator_ops ops;
	size_t icq_size;
	size_t icq_align;
	struct elv_fs_entry *elevator_attrs;
	char elevator_name[ELV_NAME_MAX];
	struct module *elevator_owner;
	char icq_cache_name[ELV_NAME_MAX + 5];
	struct list_head list; // on elv_list, under elv_list_lock
};

constexpr unsigned int ELV_HASH_BITS = 6;

struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct kobject kobj;
	struct mutex sysfs_lock; // tunables against exit
	bool registered;
	struct hlist_head hash[1 << ELV_HASH_BITS]; // back-merge hash by end sector
};

// Admission answers of elevator_may_queue_fn.
enum : int {
	ELV_MQUEUE_MAY = 0,
	ELV_MQUEUE_NO = 1,
	ELV_MQUEUE_MUST = 2,
};

static inline sector_t rq_end_sector(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static inline struct request *rb_entry_rq(struct rb_node *node) { return container_of(node, struct request, rb_node); }

extern "C" {
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
int elevator_init(struct request_queue *q, const char *name);
void elevator_exit(struct elevator_queue *e);
int elevator_change(struct request_queue *q, const char *name);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
bool elv_rq_merge_ok(struct request *rq, struct bio *bio);
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_requeue_request(struct request_queue *q, struct request *rq);
void elv_drain_elevator(struct request_queue *q);
void elv_completed_request(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask);
void elv_put_request(struct request_queue *q, struct request *rq);
int elv_may_queue(struct request_queue *q, int rw);
void elv_activate_rq(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);
void load_default_elevator_module(void);
}
