// The platform side of the persistent store: the one back end's
// registration, the dump of the log's tail into it on a panic or an oops
// (compressed with zlib when that makes it smaller), and the loading of
// its records into the file system.
//
// pstore_lock guards registration. The back end's buf_lock guards its
// buffer, the uncompressed buffer and the zlib work area; read_mutex
// serialises loading passes.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmsg_dump.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

#include <zlib.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pstore."

extern "C" {
struct pstore_info *psinfo;
unsigned long kmsg_bytes = 10240;
}

namespace {

// Only a back end of this name may register, when set.
char *backend;
module_param(backend, charp, 0444);
// Milliseconds between checks for new records; negative: no checks.
int pstore_update_ms = -1;
module_param_named(update_ms, pstore_update_ms, int, 0600);

constinit DEFINE_SPINLOCK(pstore_lock);
int oopscount;                   // dumps since start-up, under buf_lock
char *big_oops_buf;              // uncompressed log text
size_t big_oops_buf_sz;
int pstore_new_entry;

constexpr int COMPR_LEVEL = 6;
constexpr int WINDOW_BITS = 12;
constexpr int MEM_LEVEL = 4;

// zlib's state, window and tables for either direction come from one work
// area allocated at registration, handed out from its start on each use:
// a dump in a panic cannot allocate.
struct zlib_area {
	char *base;
	size_t size;
	size_t used;
};
zlib_area workspace;
// Room for deflate with 12 window bits and memory level 4 (state, window,
// hash chains, pending buffer) or for inflate (state and window), with
// some left over for alignment.
constexpr size_t WORKSPACE_SIZE = 64 * 1024;

voidpf zlib_area_alloc(voidpf opaque, uInt items, uInt size)
{
	auto *area = static_cast<zlib_area *>(opaque);
	const size_t bytes = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
	if (bytes > area->size - area->used)
		return Z_NULL;
	void *p = area->base + area->used;
	area->used += bytes;
	return p;
}

void zlib_area_free(voidpf, voidpf) {}

void zlib_stream_init(z_stream &stream)
{
	memset(&stream, 0, sizeof(stream));
	workspace.used = 0;
	stream.zalloc = zlib_area_alloc;
	stream.zfree = zlib_area_free;
	stream.opaque = &workspace;
}

// Compresses in into out; the output's length, or -EIO.
int pstore_compress(const void *in, void *out, size_t inlen, size_t outlen)
{
	z_stream stream;
	zlib_stream_init(stream);
	if (deflateInit2(&stream, COMPR_LEVEL, Z_DEFLATED, WINDOW_BITS, MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
		return -EIO;
	stream.next_in = static_cast<Bytef *>(const_cast<void *>(in));
	stream.avail_in = static_cast<uInt>(inlen);
	stream.next_out = static_cast<Bytef *>(out);
	stream.avail_out = static_cast<uInt>(outlen);
	const int err = deflate(&stream, Z_FINISH);
	deflateEnd(&stream);
	if (err != Z_STREAM_END)
		return -EIO;
	return static_cast<int>(stream.total_out);
}

// Inflates in into out; the output's length, or -EIO.
int pstore_decompress(void *in, void *out, size_t inlen, size_t outlen)
{
	z_stream stream;
	zlib_stream_init(stream);
	if (inflateInit2(&stream, WINDOW_BITS) != Z_OK)
		return -EIO;
	stream.next_in = static_cast<Bytef *>(in);
	stream.avail_in = static_cast<uInt>(inlen);
	stream.next_out = static_cast<Bytef *>(out);
	stream.avail_out = static_cast<uInt>(outlen);
	const int err = inflate(&stream, Z_FINISH);
	inflateEnd(&stream);
	if (err != Z_STREAM_END)
		return -EIO;
	return static_cast<int>(stream.total_out);
}

void allocate_buf_for_compression(size_t bufsize)
{
	big_oops_buf_sz = pstore_uncompressed_size(bufsize);
	big_oops_buf = static_cast<char *>(kmalloc(big_oops_buf_sz, GFP_KERNEL));
	if (!big_oops_buf) {
		pr_err("pstore: No memory for uncompressed data; skipping compression\n");
		big_oops_buf_sz = 0;
		return;
	}
	workspace.base = static_cast<char *>(vmalloc(WORKSPACE_SIZE));
	if (!workspace.base) {
		pr_err("pstore: No memory for compression workspace; skipping compression\n");
		kfree(big_oops_buf);
		big_oops_buf = nullptr;
		big_oops_buf_sz = 0;
		return;
	}
	workspace.size = WORKSPACE_SIZE;
}

const char *get_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_RESTART:
		return "Restart";
	case KMSG_DUMP_HALT:
		return "Halt";
	case KMSG_DUMP_POWEROFF:
		return "Poweroff";
	default:
		return "Unknown";
	}
}

// A part that did not compress smaller: all of it when it fits, else the
// header and the newest text that fills the buffer. Its size.
size_t copy_kmsg_to_buffer(size_t hsize, size_t len)
{
	if (hsize + len <= psinfo->bufsize) {
		memcpy(psinfo->buf, big_oops_buf, hsize + len);
		return hsize + len;
	}
	const size_t keep = psinfo->bufsize - hsize;
	memcpy(psinfo->buf, big_oops_buf, hsize);
	memcpy(psinfo->buf + hsize, big_oops_buf + hsize + len - keep, keep);
	return psinfo->bufsize;
}

// Writes the parts of one dump; buf_lock is held, or could not be taken
// in a path that must not wait.
void pstore_dump_parts(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason, const char *why)
{
	oopscount++;
	unsigned long total = 0;
	for (unsigned int part = 1; total < kmsg_bytes; part++) {
		size_t hsize, len, total_len;
		bool compressed = false;
		if (big_oops_buf) {
			char *dst = big_oops_buf;
			hsize = static_cast<size_t>(
				snprintf(dst, big_oops_buf_sz, "%s#%d Part%u\n", why, oopscount, part));
			if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, big_oops_buf_sz - hsize, &len))
				break;
			const int zipped = pstore_compress(dst, psinfo->buf, hsize + len, psinfo->bufsize);
			if (zipped > 0 && static_cast<size_t>(zipped) < hsize + len) {
				compressed = true;
				total_len = static_cast<size_t>(zipped);
			} else {
				total_len = copy_kmsg_to_buffer(hsize, len);
			}
		} else {
			char *dst = psinfo->buf;
			hsize = static_cast<size_t>(
				snprintf(dst, psinfo->bufsize, "%s#%d Part%u\n", why, oopscount, part));
			if (!kmsg_dump_get_buffer(dumper, true, dst + hsize, psinfo->bufsize - hsize, &len))
				break;
			total_len = hsize + len;
		}
		u64 id;
		const int ret = psinfo->write(PSTORE_TYPE_DMESG, reason, &id, part, oopscount, compressed, total_len,
					      psinfo);
		if (ret == 0 && reason == KMSG_DUMP_OOPS && pstore_is_mounted())
			pstore_new_entry = 1;
		total += total_len;
	}
}

void pstore_dump(struct kmsg_dumper *dumper, enum kmsg_dump_reason reason)
{
	const char *why = get_reason_str(reason);
	if (!pstore_cannot_block_path(reason)) {
		SpinLockIrqSaveGuard guard(psinfo->buf_lock);
		pstore_dump_parts(dumper, reason, why);
		return;
	}
	// The holder of the lock may never come back: try it, and write
	// anyway when it is busy.
	if (SpinLockIrqSaveGuard guard(psinfo->buf_lock, try_to_lock); guard.owns_lock()) {
		pstore_dump_parts(dumper, reason, why);
		return;
	}
	pr_err("pstore: pstore dump routine blocked in %s path, may corrupt error record\n", in_nmi() ? "NMI" : why);
	pstore_dump_parts(dumper, reason, why);
}

struct kmsg_dumper pstore_dumper = {
	.list = {},
	.dump = pstore_dump,
	.max_reason = KMSG_DUMP_UNDEF,
	.active = false,
	.registered = false,
	.cur_idx = 0,
	.next_idx = 0,
	.cur_seq = 0,
	.next_seq = 0,
};

// A back end without write gets this one, which writes its buffer.
int pstore_write_compat(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id, unsigned int part,
			int, bool compressed, size_t size, struct pstore_info *psi)
{
	return psi->write_buf(type, reason, id, part, psinfo->buf, compressed, size, psi);
}

void pstore_dowork(struct work_struct *) { pstore_get_records(1); }
DECLARE_WORK(pstore_work, pstore_dowork);

struct timer_list pstore_timer;

void pstore_timefunc(unsigned long)
{
	if (pstore_new_entry) {
		pstore_new_entry = 0;
		schedule_work(&pstore_work);
	}
	mod_timer(&pstore_timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(pstore_update_ms)));
}

} // namespace

extern "C" bool pstore_cannot_block_path(enum kmsg_dump_reason reason)
{
	// In NMI context nothing may wait; a panic or an emergency restart
	// must get its record out even when the lock's holder never returns.
	if (in_nmi())
		return true;
	return reason == KMSG_DUMP_PANIC || reason == KMSG_DUMP_EMERG;
}
EXPORT_SYMBOL_GPL(pstore_cannot_block_path);

extern "C" void pstore_set_kmsg_bytes(int bytes) { kmsg_bytes = static_cast<unsigned long>(bytes); }

extern "C" int pstore_register(struct pstore_info *psi)
{
	if (backend && strcmp(backend, psi->name))
		return -EPERM;
	{
		SpinLockGuard guard(pstore_lock);
		if (psinfo)
			return -EBUSY;
		if (!psi->write)
			psi->write = pstore_write_compat;
		psinfo = psi;
		mutex_init(&psi->read_mutex);
	}
	if (!try_module_get(psi->owner)) {
		SpinLockGuard guard(pstore_lock);
		psinfo = nullptr;
		return -EINVAL;
	}

	allocate_buf_for_compression(psi->bufsize);

	if (pstore_is_mounted())
		pstore_get_records(0);

	kmsg_dump_register(&pstore_dumper);

	if (pstore_update_ms >= 0) {
		setup_timer(&pstore_timer, pstore_timefunc, 0);
		mod_timer(&pstore_timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(pstore_update_ms)));
	}

	pr_info("pstore: Registered %s as persistent store backend\n", psi->name);
	return 0;
}
EXPORT_SYMBOL_GPL(pstore_register);

extern "C" void pstore_get_records(int quiet)
{
	struct pstore_info *psi = psinfo;
	if (!psi || !pstore_is_mounted())
		return;
	int failed = 0;
	{
		MutexGuard guard(psi->read_mutex);
		if (psi->open && psi->open(psi))
			return;
		u64 id;
		enum pstore_type_id type;
		int count;
		struct timespec time;
		char *buf = nullptr;
		bool compressed;
		ssize_t size;
		while ((size = psi->read(&id, &type, &count, &time, &buf, &compressed, psi)) > 0) {
			char *data = buf;
			size_t length = static_cast<size_t>(size);
			// Inflated into a buffer of this record's own: the shared
			// uncompressed buffer and the work area belong to a dump
			// that may come at any time, under buf_lock.
			char *unzipped = nullptr;
			if (compressed && type == PSTORE_TYPE_DMESG && big_oops_buf)
				unzipped = static_cast<char *>(kmalloc(big_oops_buf_sz, GFP_KERNEL));
			if (unzipped) {
				int rc;
				{
					SpinLockIrqSaveGuard buf_guard(psi->buf_lock);
					rc = pstore_decompress(buf, unzipped, length, big_oops_buf_sz);
				}
				if (rc >= 0) {
					data = unzipped;
					length = static_cast<size_t>(rc);
					compressed = false;
				} else {
					pr_err("pstore: decompression failed;returned %d\n", rc);
				}
			}
			int rc = pstore_mkfile(type, const_cast<char *>(psi->name), id, count, data, compressed, length,
					       time, psi);
			kfree(unzipped);
			kfree(buf);
			buf = nullptr;
			if (rc && (rc != -EEXIST || !quiet))
				failed++;
		}
		if (psi->close)
			psi->close(psi);
	}
	if (failed)
		pr_warn("pstore: failed to load %d record(s) from '%s'\n", failed, psi->name);
}
