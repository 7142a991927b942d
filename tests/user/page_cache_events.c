/* The page-cache and LRU trace events: their listing and formats; then,
 * with both systems enabled, pages of the RAM disk tblk0 read into its
 * cache, put on the inactive file list, activated by a second read and
 * dropped again, each read from trace_pipe. Waits for lines, never for
 * time. */
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

#define DEVDIR "/tmp/page-cache-events-dev"

enum { PAGES = 64, PAGE = 4096 };

static void read_all(int fd)
{
	static char page[PAGE];
	for (int i = 0; i < PAGES; i++)
		CHECK_EQ(pread(fd, page, sizeof(page), (off_t)i * PAGE), PAGE);
}

int main(void)
{
	mount_tracing();
	/* A devtmpfs of its own, so that /dev stays as the other tests see it. */
	mkdir(DEVDIR, 0755);
	CHECK(mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL) == 0);

	static char buf[65536];
	CHECK(read_file(T "available_events", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "\nfilemap:mm_filemap_add_to_page_cache\n") != NULL);
	CHECK(strstr(buf, "\nfilemap:mm_filemap_delete_from_page_cache\n") != NULL);
	CHECK(strstr(buf, "\npagemap:mm_lru_insertion\n") != NULL);
	CHECK(strstr(buf, "\npagemap:mm_lru_activate\n") != NULL);

	static const struct {
		const char *path, *text;
	} formats[] = {
		{T "events/filemap/mm_filemap_add_to_page_cache/format",
		 "\tfield:struct page * page;\toffset:8;\tsize:8;\tsigned:0;\n"
		 "\tfield:unsigned long i_ino;\toffset:16;\tsize:8;\tsigned:0;\n"
		 "\tfield:unsigned long index;\toffset:24;\tsize:8;\tsigned:0;\n"
		 "\tfield:dev_t s_dev;\toffset:32;\tsize:4;\tsigned:0;\n\n"
		 "print fmt: \"dev %d:%d ino %lx page=%p pfn=%lu ofs=%lu\""},
		{T "events/pagemap/mm_lru_insertion/format",
		 "\tfield:struct page * page;\toffset:8;\tsize:8;\tsigned:0;\n"
		 "\tfield:unsigned long pfn;\toffset:16;\tsize:8;\tsigned:0;\n"
		 "\tfield:int lru;\toffset:24;\tsize:4;\tsigned:1;\n"
		 "\tfield:unsigned long flags;\toffset:32;\tsize:8;\tsigned:0;\n"},
		{T "events/pagemap/mm_lru_activate/format",
		 "\tfield:unsigned long pfn;\toffset:16;\tsize:8;\tsigned:0;\n\n"
		 "print fmt: \"page=%p pfn=%lu\", REC->page, REC->pfn\n"},
	};
	for (size_t i = 0; i < sizeof(formats) / sizeof(formats[0]); i++) {
		CHECK(read_file(formats[i].path, buf, sizeof(buf)) > 0);
		if (!strstr(buf, formats[i].text))
			printf("%s:\n%s", formats[i].path, buf);
		CHECK(strstr(buf, formats[i].text) != NULL);
	}

	int disk = open(DEVDIR "/tblk0", O_RDONLY);
	CHECK(disk >= 0);
	/* Start from an empty cache for the range. */
	CHECK_EQ(posix_fadvise(disk, 0, PAGES * PAGE, POSIX_FADV_DONTNEED), 0);

	CHECK_EQ(write_file(T "events/filemap/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/pagemap/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	/* The first read brings the pages in and marks them referenced; the
	 * additions reach the lists in batches smaller than the range. */
	read_all(disk);
	CHECK(pipe_until(fd, "mm_filemap_add_to_page_cache: dev "));
	CHECK(pipe_until(fd, "mm_lru_insertion: page="));
	/* On the inactive file list, not mapped, a file page. */
	CHECK(pipe_until(fd, " lru=2 flags= f"));
	/* The second read activates them, again in batches. */
	read_all(disk);
	CHECK(pipe_until(fd, "mm_lru_activate: page="));
	CHECK_EQ(posix_fadvise(disk, 0, PAGES * PAGE, POSIX_FADV_DONTNEED), 0);
	CHECK(pipe_until(fd, "mm_filemap_delete_from_page_cache: dev "));
	close(fd);
	close(disk);
	CHECK_EQ(write_file(T "events/filemap/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/pagemap/enable", "0"), 0);
	CHECK(umount(DEVDIR) == 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
