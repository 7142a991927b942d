// The CFQ group policy: a group per block control group and disk, set up
// when the blkcg_gq is, its statistics kept past its removal in its
// parent's recursive counts, and the files of the block controller that set
// its weights and print its statistics.
#include "cfq-internal.h"

#include <varno/cgroup.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>

using namespace cfq;

namespace {

void cfqg_stats_reset(cfqg_stats *stats)
{
	// queued and sectors count on: they follow requests still around.
	stats->service_bytes = {};
	stats->serviced = {};
	stats->merged = {};
	stats->service_time = {};
	stats->wait_time = {};
	stats->time = {};
}

void blkg_rwstat_merge(blkg_rwstat *to, const blkg_rwstat *from)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		to->cnt[i] += from->cnt[i];
}

void cfqg_stats_merge(cfqg_stats *to, const cfqg_stats *from)
{
	blkg_rwstat_merge(&to->service_bytes, &from->service_bytes);
	blkg_rwstat_merge(&to->serviced, &from->serviced);
	blkg_rwstat_merge(&to->merged, &from->merged);
	blkg_rwstat_merge(&to->service_time, &from->service_time);
	blkg_rwstat_merge(&to->wait_time, &from->wait_time);
	to->time.cnt += from->time.cnt;
}

void cfq_pd_init(struct blkcg_gq *blkg)
{
	cfq_group *cfqg = blkg_to_cfqg(blkg);
	for (auto &row : cfqg->service_trees)
		for (auto &st : row)
			cfq_rb_root_init(&st);
	cfq_rb_root_init(&cfqg->service_tree_idle);
	RB_CLEAR_NODE(&cfqg->rb_node);
	cfqg->ttime.last_end_request = jiffies;
	cfqg->weight = blkg->blkcg->cfq_weight;
	cfqg->leaf_weight = blkg->blkcg->cfq_leaf_weight;
}

// The statistics of a group going away live on in its parent's
// recursive counts.
void cfq_pd_offline(struct blkcg_gq *blkg)
{
	cfq_group *cfqg = blkg_to_cfqg(blkg);
	cfq_group *parent = blkg->parent ? blkg_to_cfqg(blkg->parent) : nullptr;
	if (!parent)
		return;
	cfqg_stats_merge(&parent->dead_stats, &cfqg->stats);
	cfqg_stats_merge(&parent->dead_stats, &cfqg->dead_stats);
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

void cfq_pd_reset_stats(struct blkcg_gq *blkg)
{
	cfq_group *cfqg = blkg_to_cfqg(blkg);
	cfqg_stats_reset(&cfqg->stats);
	cfqg_stats_reset(&cfqg->dead_stats);
}

// What a weight file sets: the weight among siblings or the weight of
// the group's own queues.
enum class WeightKind : int { weight = 0, leaf = 1 };

WeightKind weight_kind(struct cftype *cft) { return static_cast<WeightKind>(cft->private_); }

struct kernfs_open_file *seq_of(struct seq_file *sf) { return static_cast<struct kernfs_open_file *>(sf->private_); }

u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int kind)
{
	cfq_group *cfqg = pd_to_cfqg(pd);
	const unsigned int v =
		static_cast<WeightKind>(kind) == WeightKind::leaf ? cfqg->dev_leaf_weight : cfqg->dev_weight;
	return v ? __blkg_prfill_u64(sf, pd, v) : 0;
}

int cfqg_print_weight_device(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = seq_of(sf);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), cfqg_prfill_weight_device, &blkcg_policy_cfq,
			  of_cft(of)->private_, false);
	return 0;
}

u64 cfq_read_weight(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	return weight_kind(cft) == WeightKind::leaf ? blkcg->cfq_leaf_weight : blkcg->cfq_weight;
}

int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	if (!cfq_rules::weight_valid(val))
		return -EINVAL;
	const bool leaf = weight_kind(cft) == WeightKind::leaf;
	const auto v = static_cast<unsigned int>(val);
	struct blkcg *blkcg = css_to_blkcg(css);
	SpinLockIrqGuard guard(blkcg->lock);
	if (leaf)
		blkcg->cfq_leaf_weight = v;
	else
		blkcg->cfq_weight = v;
	// Groups with no weight of their own for their disk take it when
	// they next become active.
	struct blkcg_gq *blkg;
	list_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		cfq_group *cfqg = blkg_to_cfqg(blkg);
		if (!cfqg)
			continue;
		if (leaf) {
			if (!cfqg->dev_leaf_weight)
				cfqg->new_leaf_weight = v;
		} else if (!cfqg->dev_weight) {
			cfqg->new_weight = v;
		}
	}
	return 0;
}

ssize_t cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	struct blkcg *blkcg = css_to_blkcg(of_css(of));
	const bool leaf = weight_kind(of_cft(of)) == WeightKind::leaf;
	struct blkg_conf_ctx ctx;
	int ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
	if (ret)
		return ret;
	cfq_group *cfqg = blkg_to_cfqg(ctx.blkg);
	if (!cfqg || !cfq_rules::device_weight_valid(ctx.v)) {
		ret = -EINVAL;
	} else {
		const auto v = static_cast<unsigned int>(ctx.v);
		if (leaf) {
			cfqg->dev_leaf_weight = v;
			cfqg->new_leaf_weight = v ? v : blkcg->cfq_leaf_weight;
		} else {
			cfqg->dev_weight = v;
			cfqg->new_weight = v ? v : blkcg->cfq_weight;
		}
	}
	blkg_conf_finish(&ctx);
	return ret ? ret : static_cast<ssize_t>(nbytes);
}

// Statistics files name the counter by its offset in the group.
constexpr int stat_off(size_t field) { return static_cast<int>(__builtin_offsetof(cfq_group, stats) + field); }
constexpr int dead_delta =
	static_cast<int>(__builtin_offsetof(cfq_group, dead_stats) - __builtin_offsetof(cfq_group, stats));

int cfqg_print_stat(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = seq_of(sf);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), blkg_prfill_stat, &blkcg_policy_cfq, of_cft(of)->private_,
			  false);
	return 0;
}

int cfqg_print_rwstat(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = seq_of(sf);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), blkg_prfill_rwstat, &blkcg_policy_cfq, of_cft(of)->private_,
			  true);
	return 0;
}

u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	const u64 sum = blkg_stat_recursive_sum(pd, off) + blkg_stat_recursive_sum(pd, off + dead_delta);
	return __blkg_prfill_u64(sf, pd, sum);
}

u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat sum = blkg_rwstat_recursive_sum(pd, off);
	const struct blkg_rwstat dead = blkg_rwstat_recursive_sum(pd, off + dead_delta);
	blkg_rwstat_merge(&sum, &dead);
	return __blkg_prfill_rwstat(sf, pd, &sum);
}

int cfqg_print_stat_recursive(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = seq_of(sf);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), cfqg_prfill_stat_recursive, &blkcg_policy_cfq,
			  of_cft(of)->private_, false);
	return 0;
}

int cfqg_print_rwstat_recursive(struct seq_file *sf, void *)
{
	struct kernfs_open_file *of = seq_of(sf);
	blkcg_print_blkgs(sf, css_to_blkcg(of_css(of)), cfqg_prfill_rwstat_recursive, &blkcg_policy_cfq,
			  of_cft(of)->private_, true);
	return 0;
}

constexpr int weight_private = static_cast<int>(WeightKind::weight);
constexpr int leaf_private = static_cast<int>(WeightKind::leaf);

// A statistics file: the counter's offset in the group and its printer.
constexpr struct cftype stat_file(const char *name, size_t field, int (*show)(struct seq_file *, void *))
{
	struct cftype cft{};
	for (size_t i = 0; name[i] && i + 1 < MAX_CFTYPE_NAME; i++)
		cft.name[i] = name[i];
	cft.private_ = stat_off(field);
	cft.seq_show = show;
	return cft;
}

constinit struct cftype cfq_blkcg_files[] = {
	// On the root, "weight" is the weight of its own queues against its
	// children: it has no siblings.
	{.name = "weight_device", .private_ = leaf_private, .flags = CFTYPE_ONLY_ON_ROOT,
	 .seq_show = cfqg_print_weight_device, .write = cfqg_set_weight_device},
	{.name = "weight", .private_ = leaf_private, .flags = CFTYPE_ONLY_ON_ROOT, .read_u64 = cfq_read_weight,
	 .write_u64 = cfq_set_weight},
	{.name = "weight_device", .private_ = weight_private, .flags = CFTYPE_NOT_ON_ROOT,
	 .seq_show = cfqg_print_weight_device, .write = cfqg_set_weight_device},
	{.name = "weight", .private_ = weight_private, .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = cfq_read_weight,
	 .write_u64 = cfq_set_weight},
	{.name = "leaf_weight_device", .private_ = leaf_private, .seq_show = cfqg_print_weight_device,
	 .write = cfqg_set_weight_device},
	{.name = "leaf_weight", .private_ = leaf_private, .read_u64 = cfq_read_weight, .write_u64 = cfq_set_weight},
	stat_file("time", offsetof(cfqg_stats, time), cfqg_print_stat),
	stat_file("sectors", offsetof(cfqg_stats, sectors), cfqg_print_stat),
	stat_file("io_service_bytes", offsetof(cfqg_stats, service_bytes), cfqg_print_rwstat),
	stat_file("io_serviced", offsetof(cfqg_stats, serviced), cfqg_print_rwstat),
	stat_file("io_service_time", offsetof(cfqg_stats, service_time), cfqg_print_rwstat),
	stat_file("io_wait_time", offsetof(cfqg_stats, wait_time), cfqg_print_rwstat),
	stat_file("io_merged", offsetof(cfqg_stats, merged), cfqg_print_rwstat),
	stat_file("io_queued", offsetof(cfqg_stats, queued), cfqg_print_rwstat),
	stat_file("time_recursive", offsetof(cfqg_stats, time), cfqg_print_stat_recursive),
	stat_file("sectors_recursive", offsetof(cfqg_stats, sectors), cfqg_print_stat_recursive),
	stat_file("io_service_bytes_recursive", offsetof(cfqg_stats, service_bytes), cfqg_print_rwstat_recursive),
	stat_file("io_serviced_recursive", offsetof(cfqg_stats, serviced), cfqg_print_rwstat_recursive),
	stat_file("io_service_time_recursive", offsetof(cfqg_stats, service_time), cfqg_print_rwstat_recursive),
	stat_file("io_wait_time_recursive", offsetof(cfqg_stats, wait_time), cfqg_print_rwstat_recursive),
	stat_file("io_merged_recursive", offsetof(cfqg_stats, merged), cfqg_print_rwstat_recursive),
	stat_file("io_queued_recursive", offsetof(cfqg_stats, queued), cfqg_print_rwstat_recursive),
	{},
};

} // namespace

extern "C" {

constinit struct blkcg_policy blkcg_policy_cfq = {
	.plid = -1,
	.pd_size = sizeof(cfq_group),
	.cftypes = cfq_blkcg_files,
	.pd_init_fn = cfq_pd_init,
	.pd_online_fn = nullptr,
	.pd_offline_fn = cfq_pd_offline,
	.pd_exit_fn = nullptr,
	.pd_reset_stats_fn = cfq_pd_reset_stats,
};

} // extern "C"
