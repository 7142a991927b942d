/* The allocators' trace events (system "kmem"): the format files of the
 * record classes, and the lines of allocations this program causes (a
 * pipe's buffer page and its objects), with the allocation flags by name;
 * then a compaction run's events, reclaim's formats and shrinker passes,
 * and an out-of-memory score written. Waits for lines, never for time. */
#include <fcntl.h>
#include <sys/mount.h>
#include <stdio.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

/* Reads the pipe until each of the n texts has been in some line, in any
 * order: 1, or 0 at its end. */
static int pipe_until_each(int fd, const char *const *texts, int n)
{
	unsigned int seen = 0;
	for (const char *line; seen != (1u << n) - 1 && (line = pipe_line(fd)) != NULL;)
		for (int i = 0; i < n; i++)
			if (strstr(line, texts[i]))
				seen |= 1u << i;
	return seen == (1u << n) - 1;
}

int main(void)
{
	mount_tracing();

	static const struct event_format page_formats[] = {
		{"kmem/kmalloc_node", "\tfield:size_t bytes_alloc;\toffset:32;\tsize:8;\tsigned:0;\n"
				      "\tfield:gfp_t gfp_flags;\toffset:40;\tsize:4;\tsigned:0;\n"
				      "\tfield:int node;\toffset:44;\tsize:4;\tsigned:1;\n"},
		{"kmem/kmalloc_node", "{(unsigned long)0xD0, \"GFP_KERNEL\"}"},
		{"kmem/kmalloc_node", ": \"GFP_NOWAIT\", REC->node\n"},
		{"kmem/mm_page_alloc_extfrag", "\tfield:int change_ownership;\toffset:32;\tsize:4;\tsigned:1;\n"},
		{"kmem/mm_page_pcpu_drain", "print fmt: \"page=%p pfn=%lu order=%d migratetype=%d\""},
	};
	expect_formats(NULL, page_formats, sizeof(page_formats) / sizeof(page_formats[0]));

	CHECK_EQ(write_file(T "events/kmem/mm_page_alloc/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/kmem/kmalloc/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/kmem/kfree/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);

	int p[2];
	CHECK_OK(pipe(p));
	CHECK_EQ(write(p[1], "x", 1), 1);
	close(p[0]);
	close(p[1]);
	/* The pipe's record is allocated before its page and freed after it:
	 * the lines come in their own order, and once read a line is gone, so
	 * each text is looked for in every line. */
	static const char *const allocations[] = {"mm_page_alloc: page=", "kmalloc: call_site=",
						  "gfp_flags=GFP_KERNEL", "kfree: call_site="};
	CHECK(pipe_until_each(fd, allocations, 4));
	CHECK_EQ(write_file(T "events/kmem/enable", "0"), 0);

	/* A compaction run asked through the setting: its begin and end. */
	static const struct event_format migrate_formats[] = {
		{"migrate/mm_migrate_pages", "\tfield:enum migrate_mode mode;\toffset:24;\tsize:4;\tsigned:0;\n"},
		{"migrate/mm_migrate_pages", "{ 3, \"syscall_or_cpuset\" }"},
		{"migrate/mm_numa_migrate_ratelimit", "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:1;\n"
						      "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
						      "\tfield:int dst_nid;\toffset:28;\tsize:4;\tsigned:1;\n"
						      "\tfield:unsigned long nr_pages;\toffset:32;\tsize:8;\tsigned:0;\n"},
		{"migrate/mm_numa_migrate_ratelimit", "print fmt: \"comm=%s pid=%d dst_nid=%d nr_pages=%lu\", REC->comm"},
	};
	expect_formats(NULL, migrate_formats, sizeof(migrate_formats) / sizeof(migrate_formats[0]));
	CHECK_EQ(write_file(T "events/compaction/enable", "1"), 0);
	CHECK_EQ(write_file("/proc/sys/vm/compact_memory", "1"), 0);
	CHECK(pipe_until(fd, "mm_compaction_begin: zone_start="));
	CHECK(pipe_until(fd, "mm_compaction_end: status="));
	CHECK_EQ(write_file(T "events/compaction/enable", "0"), 0);

	/* Reclaim: the record formats, then the shrinkers' passes of a cache
	 * drop. */
	static const struct event_format vmscan_formats[] = {
		{"vmscan/mm_vmscan_writepage", "\tfield:int reclaim_flags;\toffset:16;\tsize:4;\tsigned:1;\n"},
		{"vmscan/mm_vmscan_writepage", "{0x0010u, \"RECLAIM_WB_MIXED\"}"},
		{"vmscan/mm_vmscan_lru_isolate", "\tfield:isolate_mode_t isolate_mode;\toffset:40;\tsize:4;\tsigned:0;\n"},
		{"vmscan/mm_shrink_slab_start", "\tfield:unsigned long long delta;\toffset:72;\tsize:8;\tsigned:0;\n"},
		{"vmscan/mm_vmscan_memcg_softlimit_reclaim_end", "print fmt: \"nr_reclaimed=%lu\", REC->nr_reclaimed\n"},
	};
	expect_formats(NULL, vmscan_formats, sizeof(vmscan_formats) / sizeof(vmscan_formats[0]));
	CHECK_EQ(write_file(T "events/vmscan/mm_shrink_slab_start/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/vmscan/mm_shrink_slab_end/enable", "1"), 0);
	CHECK_EQ(write_file("/proc/sys/vm/drop_caches", "2"), 0);
	CHECK(pipe_until(fd, "mm_shrink_slab_start: "));
	CHECK(pipe_until(fd, "mm_shrink_slab_end: "));
	CHECK_EQ(write_file(T "events/vmscan/enable", "0"), 0);

	/* The killer's score written through /proc. */
	char self_adj[64], want[96];
	snprintf(self_adj, sizeof(self_adj), "/proc/%d/oom_score_adj", getpid());
	CHECK_EQ(write_file(T "events/oom/oom_score_adj_update/enable", "1"), 0);
	CHECK_EQ(write_file(self_adj, "250"), 0);
	snprintf(want, sizeof(want), "oom_score_adj_update: pid=%d comm=kmem_events oom_score_adj=250", getpid());
	CHECK(pipe_until(fd, want));
	CHECK_EQ(write_file(T "events/oom/enable", "0"), 0);
	close(fd);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
