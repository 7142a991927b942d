// tblk: a RAM block device for testing and running the block layer.
//
// This is a test-and-run device of this system's own, not a model of any
// hardware. Each device keeps its data in kernel pages and can be set up
// as a bio-based, a request-based (with an I/O scheduler) or a multi-queue
// device (with a tag set of its own or shared with another), with a
// chosen geometry, limits and cache model, and with injected faults. It
// records every command it executes so that tests can check what reached
// the device and in which order.
#pragma once

#include <varno/blk-iopoll.h>
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/timer.h>
#include <varno/smp.h>

struct resource;
struct vm_struct;

enum class tblk_personality { bio_based, request_based, multi_queue };
// Where a request-based or multi-queue device ends its requests: inline
// in the dispatch, through the block softirq right away, from a timer a
// tick later, or from a work item on another processor (the block layer
// then brings the completion back to the submitter when the queue asks).
enum class tblk_completion { inline_, softirq, timer, remote };

struct tblk_config {
	tblk_personality personality;
	tblk_completion completion;
	u64 capacity_sectors;
	unsigned short logical_block_size;
	unsigned int physical_block_size;
	unsigned int max_hw_sectors; // 0: the default
	unsigned short max_segments; // 0: the default
	unsigned int flush_flags;    // REQ_FLUSH, REQ_FLUSH | REQ_FUA or 0
	const char *elevator;	     // null: the system's default
	// Multi-queue devices: the tag set's hardware queues, depth and
	// reserved tags, or another multi-queue device whose set this one
	// shares (that device must outlive this one).
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	struct tblk_device *share_tags_with;
	// Moves single pages without a bio too (the driver's rw_page).
	bool rw_page;
	// A volatile write cache (needs REQ_FLUSH in flush_flags): writes
	// land in it and reach the medium on a cache flush, or at once with
	// FUA; tblk_drop_cache throws away what was never flushed.
	bool volatile_cache;
	// Requests end in pieces of this many bytes (a multiple of 512; 0:
	// whole). Changed later with tblk_set_partial.
	unsigned int partial_bytes;
	// With completion from the timer: the device serves its requests one
	// at a time in the order it took them, each taking this many ticks
	// (1 to TBLK_MAX_SERVICE_TICKS; 0: all end together a tick after
	// dispatch). Changed later with tblk_set_service.
	unsigned int service_ticks;
	// The remaining queue limits; 0 leaves each at its default.
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
	unsigned int chunk_sectors;
	unsigned int max_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int dma_alignment; // a mask, as the queue keeps it
	// Device numbers of the disk and its first partitions (at most
	// TBLK_MAX_MINORS); 0 or 1: one, and the disk is never scanned for
	// partitions. With more, partitions numbered past them take extended
	// device numbers.
	unsigned int minors;
	// Registers the "tblk-tag" integrity profile: the device keeps a
	// tuple per interval beside the data (see tblk_integrity.cpp).
	bool integrity;
	// Pages above this frame number are beyond the device's reach (a
	// command carrying one fails), so the queue bounces them; 0: none.
	unsigned long bounce_pfn;
	// Discard (with max_discard_sectors): its granularity in bytes (0: the
	// logical block), secure discard, and discarded sectors reading as
	// zeroes. Secure discard always erases.
	unsigned int discard_granularity;
	bool secure_discard;
	bool discard_zeroes_data;
	// The disk starts read-only.
	bool read_only;
	// Request-based devices: a legacy tag map of this depth (0: none);
	// requests are started through it.
	unsigned int legacy_tags;
	// Multi-queue devices: completions arrive only when the device is
	// polled (block polling, TBLK_POLL_WEIGHT per poll call).
	bool poll;
	// A removable medium: ejected, inserted and changed by
	// tblk_media, reported through the disk's events.
	bool removable;
	// Nonzero: the sectors live in physical memory from this address on
	// (page-aligned, the capacity a whole number of pages), RAM the boot
	// options took out of the kernel's map, rather than in pages of the
	// allocator: what a swap device needs. No volatile cache, no
	// integrity profile.
	u64 phys_start;
};

// The device most tests start from and vary: capacity sectors of 512
// bytes, commands ended through the block softirq.
constexpr tblk_config tblk_basic_config(u64 capacity_sectors,
					tblk_personality personality = tblk_personality::request_based)
{
	tblk_config cfg = {};
	cfg.personality = personality;
	cfg.completion = tblk_completion::softirq;
	cfg.capacity_sectors = capacity_sectors;
	cfg.logical_block_size = 512;
	cfg.physical_block_size = 512;
	return cfg;
}

// The most minors a tblk disk has; each disk's first minor is its index
// times this.
inline constexpr unsigned int TBLK_MAX_MINORS = 256;

constexpr int TBLK_POLL_WEIGHT = 4;
// What happens to a removable device's medium.
enum class tblk_media_event { eject, insert, change };

// One executed command.
struct tblk_cmd {
	u64 flags; // REQ_WRITE, REQ_FLUSH, REQ_FUA as executed
	sector_t sector;
	unsigned int bytes;
	unsigned int hw_queue; // 0 on devices with one
};

constexpr unsigned int TBLK_LOG_SIZE = 256;
// The longest service time of a request: a second.
constexpr unsigned int TBLK_MAX_SERVICE_TICKS = 250;

struct tblk_device {
	int index;
	struct tblk_config config;
	struct gendisk *disk;
	struct request_queue *q;
	spinlock_t lock; // the queue lock of request-based devices; pages, log, faults
	struct page **pages;
	unsigned long nr_pages;
	struct tblk_cmd log[TBLK_LOG_SIZE]; // ring, under lock
	unsigned int log_count;		   // total commands ever logged
	sector_t fail_sector;		   // a command touching it fails with -EIO
	bool fail_armed;
	sector_t stall_sector;		   // a request touching it is left to time out
	bool stall_armed;
	enum blk_eh_timer_return timeout_answer; // what the next time-out answers
	unsigned int timeouts;			 // time-outs seen
	struct list_head stalled;		 // requests left to time out, under lock
	struct dentry *log_file;		 // the command log in debugfs, or null
	struct blk_mq_tag_set tag_set;		 // multi-queue devices that own their set
	struct blk_mq_tag_set *set;		 // the set in use, or null
	unsigned int busy_next;			 // queue_rq answers busy this many times
	unsigned int busy_answers;		 // busy answers given
	unsigned int requeue_next;		 // this many requests are requeued once
	unsigned int requeues;			 // requeues done
	unsigned int mq_segments_max;		 // most physical segments a request had at queue_rq, under lock
	// Requests waiting for the timer or the other processor. A lock of
	// its own: the other processor takes it while this one may wait for
	// that call with the queue lock held.
	spinlock_t deferred_lock;
	struct list_head deferred; // under deferred_lock
	struct timer_list complete_timer;     // tblk_completion::timer
	unsigned int service_ticks;	      // see tblk_config; read at each completion
	struct call_single_data complete_csd; // tblk_completion::remote
	int completed_remotely;			 // completions started on a processor other than the submitter's
	int done_off_submitter;			 // completions that ran on a processor other than the submitter's
	// Commands that ended with CHECK CONDITION, and those of them whose
	// request carried a buffer for the sense data; under lock.
	unsigned int check_conditions;
	unsigned int sense_given;
	// The volatile cache: a page per medium page holding writes not yet
	// flushed, or null; under lock. Null when the device has no cache.
	struct page **cache;
	unsigned long cached;	     // pages in the cache
	unsigned int partial_bytes;  // see tblk_config; read at each completion
	unsigned int partial_steps;  // pieces ended so far (atomic)
	unsigned int partial_left;   // pieces after which the request was still pending (atomic)
	// Requests holding the free tags of a multi-queue device, taken by
	// tblk_hold_tags; under tblk's index mutex.
	struct request **held;
	unsigned int nr_held;
	// The stored integrity tuples, one slot per sector (an interval's
	// tuple in the slot of its first sector), under lock; null without
	// the integrity profile.
	u8 *tags;
	// Polled completion: requests the device has done, waiting for a
	// poll (under deferred_lock), and what the polls did (atomic).
	struct blk_iopoll iopoll;
	struct list_head polled;
	unsigned int poll_calls;
	unsigned int polled_done;
	// Legacy tags: the highest tag started, and the most tags busy at
	// once; under lock.
	int top_tag;
	unsigned int most_tags_busy;
	// Removable devices: media events not yet cleared by the block
	// layer; under lock.
	unsigned int media_events;
	// The medium of a device in physical memory (tblk_phys.cpp), mapped
	// here, or null; the mapping and the claim on the range.
	char *phys;
	struct vm_struct *phys_area;
	struct resource *phys_res;
};

extern "C" {
struct tblk_device *tblk_create(const struct tblk_config *config);
void tblk_destroy(struct tblk_device *dev);
// Copies the logged commands from `from` on into out; the number copied.
unsigned int tblk_read_log(struct tblk_device *dev, unsigned int from, struct tblk_cmd *out, unsigned int max);
void tblk_fail_sector(struct tblk_device *dev, sector_t sector, bool armed);
// Requests touching `sector` are kept from completing until they time
// out; each time-out answers `answer` (a reset answers "handled" the next
// time, so that every request ends).
void tblk_stall_sector(struct tblk_device *dev, sector_t sector, bool armed, enum blk_eh_timer_return answer);
// Completes with -EIO the stalled requests whose time-out left them to
// the driver; the number completed.
unsigned int tblk_release_stalled(struct tblk_device *dev);
// Multi-queue devices: the next `n` calls of queue_rq answer busy (the
// hardware queue restarts itself shortly after), or requeue their request.
void tblk_answer_busy(struct tblk_device *dev, unsigned int n);
void tblk_requeue_next(struct tblk_device *dev, unsigned int n);
// Throws away the writes in the volatile cache that no flush or FUA
// carried to the medium; the number of pages dropped.
unsigned long tblk_drop_cache(struct tblk_device *dev);
// Requests end in pieces of `bytes` from now on (0: whole); -EINVAL
// unless a multiple of 512.
int tblk_set_partial(struct tblk_device *dev, unsigned int bytes);
// The service time of each request of a device completing from its timer;
// -EINVAL for another device or a time above TBLK_MAX_SERVICE_TICKS.
int tblk_set_service(struct tblk_device *dev, unsigned int ticks);
// Multi-queue devices: takes every free normal tag of the hardware queue
// of this processor (hold) or gives the held tags back; the number of
// tags held afterwards, or -EINVAL on other devices.
int tblk_hold_tags(struct tblk_device *dev, bool hold);
// Carries out one line of the control file (see tblk.cpp): "add" and
// settings for a new device, or a device's name and settings for it.
// 0, or -EINVAL on a word it does not know or a value out of range.
int tblk_control(const char *line);

// The integrity stand-in (tblk_integrity.cpp). Setting up makes the tuple
// store, each tuple that of zeroed data, and registers the profile on the
// disk; tearing down unregisters it (the store goes with the pages).
int tblk_integrity_setup(struct tblk_device *dev);
void tblk_integrity_teardown(struct tblk_device *dev);
// After a bio's data moved: a write stores the tuples its payload
// carries, or without one (discards, write-same and zero-outs included)
// those of the data now on the medium; a read with a payload fills it
// from the store. 0, or -EIO when the bio does not fit the store.
int tblk_integrity_transfer_locked(struct tblk_device *dev, struct bio *bio, bool write);
// A medium in physical memory (tblk_phys.cpp). Mapping checks that the
// range of config.phys_start and the capacity is RAM that the boot
// options left out of the kernel's map ("memmap=size$start" or "mem=")
// and that nobody else has claimed, claims and maps it, and zeroes it;
// 0, or -EINVAL (a range that is not such RAM) or -EBUSY (claimed),
// -ENOMEM, with a message. Unmapping gives the range back.
int tblk_phys_map(struct tblk_device *dev);
void tblk_phys_unmap(struct tblk_device *dev);
// Spoils the tuple stored for the interval holding `sector`: a read of it
// then fails verification. -EINVAL without a profile or past the end.
int tblk_corrupt_tag(struct tblk_device *dev, sector_t sector);
// Removable devices: ejects, inserts or changes the medium and has the
// block layer check the device's events at once; -EINVAL on others.
int tblk_media(struct tblk_device *dev, enum tblk_media_event what);
}
