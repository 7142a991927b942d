// The read-only "mq" directory of a multi-queue disk: a directory per
// hardware queue with its counters and tags, and below it one per
// software queue mapped to it.
#include <varno/blk-mq.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/kobject.h>
#include <varno/mm.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

#include "blk.h"
#include "blk-mq-tag.h"
#include "blk-mq.h"

namespace {

template <typename T>
struct mq_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(T *, char *);
};
using ctx_entry = mq_sysfs_entry<struct blk_mq_ctx>;
using hctx_entry = mq_sysfs_entry<struct blk_mq_hw_ctx>;

// The objects live inside the queue's records, which free them.
void blk_mq_sysfs_release(struct kobject *) {}

// Reading: -EIO without a routine, -ENOENT on a dying queue, else the
// routine under the queue's sysfs_lock.
template <typename T>
ssize_t mq_show(T *obj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, mq_sysfs_entry<T>, attr);
	struct request_queue *q = obj->queue;
	if (!q)
		return -EIO;
	return blk_sysfs_call(entry->show, q->sysfs_lock, [q] { return !blk_queue_dying(q); }, obj, page);
}

// No attribute has a store routine: every write is -EIO, whatever state
// the queue is in.
ssize_t mq_attr_store(struct kobject *, struct attribute *, const char *, size_t) { return -EIO; }

ssize_t ctx_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	return mq_show(container_of(kobj, struct blk_mq_ctx, kobj), attr, page);
}
ssize_t hctx_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	return mq_show(container_of(kobj, struct blk_mq_hw_ctx, kobj), attr, page);
}

// The requests of a list as "\t%p\n" lines after a title, stopping at the
// last whole line that fits in the page.
ssize_t show_rq_list(char *page, struct list_head *list, const char *title)
{
	ssize_t ret = snprintf(page, PAGE_SIZE, "%s:\n", title);
	struct request *rq;
	list_for_each_entry(rq, list, queuelist) {
		char line[32];
		int n = snprintf(line, sizeof(line), "\t%p\n", static_cast<void *>(rq));
		if (ret + n >= static_cast<ssize_t>(PAGE_SIZE))
			break;
		memcpy(page + ret, line, static_cast<size_t>(n) + 1);
		ret += n;
	}
	return ret;
}

ssize_t ctx_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
	return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}
ssize_t ctx_merged_show(struct blk_mq_ctx *ctx, char *page) { return sprintf(page, "%lu\n", ctx->rq_merged); }
ssize_t ctx_completed_show(struct blk_mq_ctx *ctx, char *page)
{
	return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}
ssize_t ctx_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
	SpinLockGuard guard(ctx->lock);
	return show_rq_list(page, &ctx->rq_list, "CTX pending");
}

ssize_t hctx_queued_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->queued); }
ssize_t hctx_run_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->run); }
ssize_t hctx_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	char *start = page;
	page += sprintf(page, "%8u\t%lu\n", 0U, hctx->dispatched[0]);
	for (unsigned int i = 1; i < 10; i++)
		page += sprintf(page, "%8lu\t%lu\n", 1UL << (i - 1), hctx->dispatched[i]);
	return page - start;
}
ssize_t hctx_pending_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	SpinLockGuard guard(hctx->lock);
	return show_rq_list(page, &hctx->dispatch, "HCTX pending");
}
ssize_t hctx_tags_show(struct blk_mq_hw_ctx *hctx, char *page) { return blk_mq_tag_sysfs_show(hctx->tags, page); }
ssize_t hctx_active_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "%u\n", static_cast<unsigned int>(atomic_read(&hctx->nr_active)));
}
ssize_t hctx_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	// The map holds still while it is printed.
	blk_mq_disable_hotplug();
	char *start = page;
	bool first = true;
	int cpu;
	for_each_cpu(cpu, &hctx->cpumask) {
		page += sprintf(page, first ? "%u" : ", %u", static_cast<unsigned int>(cpu));
		first = false;
	}
	blk_mq_enable_hotplug();
	page += sprintf(page, "\n");
	return page - start;
}

constexpr u16 RO = 0444;

constinit ctx_entry ctx_entries[] = {
	{{"dispatched", RO}, ctx_dispatched_show},
	{{"merged", RO}, ctx_merged_show},
	{{"completed", RO}, ctx_completed_show},
	{{"rq_list", RO}, ctx_rq_list_show},
};
constinit hctx_entry hctx_entries[] = {
	{{"queued", RO}, hctx_queued_show},   {{"run", RO}, hctx_run_show},
	{{"dispatched", RO}, hctx_dispatched_show}, {{"pending", RO}, hctx_pending_show},
	{{"tags", RO}, hctx_tags_show},	      {{"cpu_list", RO}, hctx_cpus_show},
	{{"active", RO}, hctx_active_show},
};

constinit struct attribute *ctx_attrs[] = {
	&ctx_entries[0].attr, &ctx_entries[1].attr, &ctx_entries[2].attr, &ctx_entries[3].attr, nullptr,
};
constinit struct attribute *hctx_attrs[] = {
	&hctx_entries[0].attr, &hctx_entries[1].attr, &hctx_entries[2].attr, &hctx_entries[3].attr,
	&hctx_entries[4].attr, &hctx_entries[5].attr, &hctx_entries[6].attr, nullptr,
};
static_assert(sizeof(ctx_attrs) / sizeof(ctx_attrs[0]) == sizeof(ctx_entries) / sizeof(ctx_entries[0]) + 1);
static_assert(sizeof(hctx_attrs) / sizeof(hctx_attrs[0]) == sizeof(hctx_entries) / sizeof(hctx_entries[0]) + 1);

constinit const struct sysfs_ops ctx_sysfs_ops = {ctx_attr_show, mq_attr_store};
constinit const struct sysfs_ops hctx_sysfs_ops = {hctx_attr_show, mq_attr_store};

constinit const struct kobj_type blk_mq_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = nullptr,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};
constinit const struct kobj_type blk_mq_ctx_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &ctx_sysfs_ops,
	.default_attrs = ctx_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};
constinit const struct kobj_type blk_mq_hw_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &hctx_sysfs_ops,
	.default_attrs = hctx_attrs,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
		return;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++)
		kobject_del(&hctx->ctxs[i]->kobj);
	kobject_del(&hctx->kobj);
}

int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;
	if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
		return 0;
	int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++) {
		struct blk_mq_ctx *ctx = hctx->ctxs[i];
		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret)
			return ret;
	}
	return 0;
}

} // namespace

extern "C" {

void blk_mq_unregister_disk(struct gendisk *disk)
{
	struct request_queue *q = disk->queue;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		blk_mq_unregister_hctx(hctx);
		for (unsigned int j = 0; j < hctx->nr_ctx; j++)
			kobject_put(&hctx->ctxs[j]->kobj);
		kobject_put(&hctx->kobj);
		hctx->flags &= ~static_cast<unsigned long>(BLK_MQ_F_SYSFS_UP);
	}
	kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
	kobject_del(&q->mq_kobj);
	kobject_put(&q->mq_kobj);
	kobject_put(&disk_to_dev(disk)->kobj);
}

int blk_mq_register_disk(struct gendisk *disk)
{
	struct device *dev = disk_to_dev(disk);
	struct request_queue *q = disk->queue;
	kobject_init(&q->mq_kobj, &blk_mq_ktype);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		kobject_init(&q->queue_hw_ctx[i]->kobj, &blk_mq_hw_ktype);
	int cpu;
	for_each_possible_cpu(cpu) kobject_init(&__blk_mq_get_ctx(q, static_cast<unsigned int>(cpu))->kobj,
						&blk_mq_ctx_ktype);
	int ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
	if (ret < 0) {
		kobject_put(&dev->kobj);
		return ret;
	}
	kobject_uevent(&q->mq_kobj, KOBJ_ADD);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];
		hctx->flags |= BLK_MQ_F_SYSFS_UP;
		ret = blk_mq_register_hctx(hctx);
		if (ret) {
			blk_mq_unregister_disk(disk);
			return ret;
		}
	}
	return 0;
}

void blk_mq_sysfs_unregister(struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
}

int blk_mq_sysfs_register(struct request_queue *q)
{
	int ret = 0;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		int r = blk_mq_register_hctx(q->queue_hw_ctx[i]);
		if (r && !ret)
			ret = r;
	}
	return ret;
}

} // extern "C"
