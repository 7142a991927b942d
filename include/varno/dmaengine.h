// The DMA engine: controllers that move memory (copy, XOR and parity
// engines, and slave controllers that move data to and from peripherals)
// register as devices with channels; general clients find a channel per
// operation type through a per-CPU table, private clients ask for one
// channel of their own.
#pragma once

#include <varno/bitmap.h>
#include <varno/compiler.h>
#include <varno/device.h>
#include <varno/dma-direction.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kref.h>
#include <varno/list.h>
#include <varno/types.h>

struct page;
struct scatterlist;

// A transaction's ticket: positive once submitted; -EBUSY before.
typedef s32 dma_cookie_t;
constexpr dma_cookie_t DMA_MIN_COOKIE = 1;

static inline int dma_submit_error(dma_cookie_t cookie) { return cookie < 0 ? cookie : 0; }

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};

// Operation types: the bit numbers of a capability mask.
enum dma_transaction_type {
	DMA_MEMCPY = 0,
	DMA_XOR = 1,
	DMA_PQ = 2,
	DMA_XOR_VAL = 3,
	DMA_PQ_VAL = 4,
	DMA_INTERRUPT = 5,
	DMA_SG = 6,
	DMA_PRIVATE = 7, // the device's channels are reserved for private clients
	DMA_ASYNC_TX = 8,
	DMA_SLAVE = 9,
	DMA_CYCLIC = 10,
	DMA_INTERLEAVE = 11,
	DMA_TX_TYPE_END = 12,
};

enum dma_transfer_direction {
	DMA_MEM_TO_MEM,
	DMA_MEM_TO_DEV,
	DMA_DEV_TO_MEM,
	DMA_DEV_TO_DEV,
	DMA_TRANS_NONE,
};

// Flags of a prepared descriptor.
enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0, // call back on completion
	DMA_CTRL_ACK = 1 << 1,	     // the client will not chain anything to it
	DMA_PREP_PQ_DISABLE_P = 1 << 2,
	DMA_PREP_PQ_DISABLE_Q = 1 << 3,
	DMA_PREP_CONTINUE = 1 << 4,
	DMA_PREP_FENCE = 1 << 5,
};

// Results of the validate operations.
enum sum_check_flags {
	SUM_CHECK_P_RESULT = 1 << 0,
	SUM_CHECK_Q_RESULT = 1 << 1,
};

// Commands of device_control.
enum dma_ctrl_cmd {
	DMA_TERMINATE_ALL,
	DMA_PAUSE,
	DMA_RESUME,
	DMA_SLAVE_CONFIG,
	FSLDMA_EXTERNAL_START,
};

// The 12-bit capability mask.
typedef struct {
	DECLARE_BITMAP(bits, DMA_TX_TYPE_END);
} dma_cap_mask_t;

static inline void dma_cap_set(enum dma_transaction_type tx, dma_cap_mask_t *mask)
{
	__atomic_fetch_or(&mask->bits[0], 1UL << tx, __ATOMIC_RELAXED);
}
static inline void dma_cap_clear(enum dma_transaction_type tx, dma_cap_mask_t *mask)
{
	__atomic_fetch_and(&mask->bits[0], ~(1UL << tx), __ATOMIC_RELAXED);
}
static inline void dma_cap_zero(dma_cap_mask_t *mask) { mask->bits[0] = 0; }
static inline bool dma_has_cap(enum dma_transaction_type tx, const dma_cap_mask_t *mask)
{
	return (__atomic_load_n(&mask->bits[0], __ATOMIC_RELAXED) >> tx) & 1;
}
// Every bit of want is in have.
static inline bool dma_caps_subset(const dma_cap_mask_t *want, const dma_cap_mask_t *have)
{
	return (want->bits[0] & ~have->bits[0]) == 0;
}

// Per-CPU statistics of a channel.
struct dma_chan_percpu {
	unsigned long memcpy_count;
	unsigned long bytes_transferred;
};

struct dma_chan;

// The sysfs device of a channel, "dma%dchan%d" of class "dma".
struct dma_chan_dev {
	struct dma_chan *chan; // cleared under dma_list_mutex when the channel goes away
	struct device device;
	int dev_id;
	atomic_t *idr_ref; // shared by every channel device of one controller
};

struct dma_chan {
	struct dma_device *device;
	dma_cookie_t cookie;	       // last cookie handed out
	dma_cookie_t completed_cookie; // last cookie completed
	int chan_id;		       // position in the device, from 0
	struct dma_chan_dev *dev;
	struct list_head device_node; // in the device's channels
	struct dma_chan_percpu *local;
	int client_count; // references, under dma_list_mutex
	int table_count;  // per-CPU table slots that point here
	void *private_;   // `private`: the controller's or the private client's
};

static inline const char *dma_chan_name(struct dma_chan *chan) { return dev_name(&chan->dev->device); }

// A filter of private requests: true to take the channel.
typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);
typedef void (*dma_async_tx_callback)(void *dma_async_param);

// The mapped addresses of one transaction, unmapped when its last user
// drops it: addr holds to_cnt to-device, then from_cnt from-device, then
// bidi_cnt bidirectional addresses. map_cnt (1..256, which names the pool
// the record returns to) takes 16 bits: 256 does not fit in 8.
struct dmaengine_unmap_data {
	u16 map_cnt;
	u8 to_cnt;
	u8 from_cnt;
	u8 bidi_cnt;
	struct device *dev;
	struct kref kref;
	size_t len;
	dma_addr_t addr[0];
};
static_assert(__builtin_offsetof(struct dmaengine_unmap_data, dev) == 8);
static_assert(__builtin_offsetof(struct dmaengine_unmap_data, kref) == 16);
static_assert(__builtin_offsetof(struct dmaengine_unmap_data, addr) == 32);

// A prepared transaction.
struct dma_async_tx_descriptor {
	dma_cookie_t cookie; // -EBUSY until submitted
	enum dma_ctrl_flags flags;
	dma_addr_t phys;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
	struct dmaengine_unmap_data *unmap;
};

// A transaction's state, as device_tx_status reports it.
struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
	DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

// A slave channel's set-up, passed with DMA_SLAVE_CONFIG.
struct dma_slave_config {
	enum dma_transfer_direction direction;
	dma_addr_t src_addr;
	dma_addr_t dst_addr;
	enum dma_slave_buswidth src_addr_width;
	enum dma_slave_buswidth dst_addr_width;
	u32 src_maxburst;
	u32 dst_maxburst;
	bool device_fc;
	unsigned int slave_id;
};

// What a slave channel can do.
struct dma_slave_caps {
	u32 src_addr_widths;
	u32 dstn_addr_widths;
	u32 directions;
	bool cmd_pause;
	bool cmd_terminate;
};

// One chunk of an interleaved transfer and the template of one.
struct data_chunk {
	size_t size;
	size_t icg; // gap after the chunk
};

struct dma_interleaved_template {
	dma_addr_t src_start;
	dma_addr_t dst_start;
	enum dma_transfer_direction dir;
	bool src_inc;
	bool dst_inc;
	bool src_sgl;
	bool dst_sgl;
	size_t numf;
	size_t frame_size;
	struct data_chunk sgl[0];
};

// A DMA controller, filled by its driver before registration.
struct dma_device {
	unsigned int chancnt;	 // set by registration
	unsigned int privatecnt; // channels handed to private clients
	struct list_head channels;
	struct list_head global_node; // in dma_device_list
	dma_cap_mask_t cap_mask;
	unsigned short max_xor;
	unsigned short max_pq;
	u8 copy_align; // log2 alignments
	u8 xor_align;
	u8 pq_align;
	u8 fill_align;
	int dev_id; // set by registration
	struct device *dev;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan, dma_addr_t dest,
								  dma_addr_t src, size_t len,
								  unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor)(struct dma_chan *chan, dma_addr_t dest,
							       dma_addr_t *src, unsigned int src_cnt,
							       size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor_val)(struct dma_chan *chan, dma_addr_t *src,
								   unsigned int src_cnt, size_t len,
								   enum sum_check_flags *result,
								   unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq)(struct dma_chan *chan, dma_addr_t *dst,
							      dma_addr_t *src, unsigned int src_cnt,
							      const unsigned char *scf, size_t len,
							      unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq_val)(struct dma_chan *chan, dma_addr_t *pq,
								  dma_addr_t *src, unsigned int src_cnt,
								  const unsigned char *scf, size_t len,
								  enum sum_check_flags *pqres,
								  unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(struct dma_chan *chan,
								     unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_sg)(struct dma_chan *chan,
							      struct scatterlist *dst_sg,
							      unsigned int dst_nents,
							      struct scatterlist *src_sg,
							      unsigned int src_nents, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_slave_sg)(struct dma_chan *chan,
								struct scatterlist *sgl,
								unsigned int sg_len,
								enum dma_transfer_direction direction,
								unsigned long flags, void *context);
	struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(struct dma_chan *chan,
								  dma_addr_t buf_addr, size_t buf_len,
								  size_t period_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags, void *context);
	struct dma_async_tx_descriptor *(*device_prep_interleaved_dma)(
		struct dma_chan *chan, struct dma_interleaved_template *xt, unsigned long flags);
	int (*device_control)(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
					    struct dma_tx_state *txstate);
	void (*device_issue_pending)(struct dma_chan *chan);
	int (*device_slave_caps)(struct dma_chan *chan, struct dma_slave_caps *caps);
};

extern "C" {
// Controller side.
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);
// Unmap data for nr addresses (1..256) from the pool of its size; null
// when the pool is empty and flags do not allow waiting.
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);

// General clients.
void dmaengine_get(void);
void dmaengine_put(void);
// This CPU's channel for the operation type; callers keep preemption
// disabled while they use it.
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
struct dma_chan *net_dma_find_channel(void);
void dma_issue_pending_all(void);

// Private clients.
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);
struct dma_chan *dma_get_any_slave_channel(struct dma_device *device);
// A channel named by the device's firmware description: an error pointer,
// or none for the plain form.
struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name);
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);

// Waiting and copying.
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);
dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
				       struct page *src_pg, unsigned int src_off, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len);
dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset,
					void *kdata, size_t len);
}

static inline struct dma_chan *dma_request_channel(const dma_cap_mask_t &mask, dma_filter_fn fn, void *fn_param)
{
	return __dma_request_channel(&mask, fn, fn_param);
}

// The transaction's unmap data, with one more reference for it.
static inline void dma_set_unmap(struct dma_async_tx_descriptor *tx, struct dmaengine_unmap_data *unmap)
{
	kref_get(&unmap->kref);
	tx->unmap = unmap;
}

static inline void dma_descriptor_unmap(struct dma_async_tx_descriptor *tx)
{
	if (tx->unmap) {
		dmaengine_unmap_put(tx->unmap);
		tx->unmap = nullptr;
	}
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc) { return desc->tx_submit(desc); }

static inline void dma_async_issue_pending(struct dma_chan *chan) { chan->device->device_issue_pending(chan); }

// The channel's view of a cookie: its status, with the last cookie
// completed and the last handed out.
static inline enum dma_status dma_async_is_tx_complete(struct dma_chan *chan, dma_cookie_t cookie,
						       dma_cookie_t *last, dma_cookie_t *used)
{
	struct dma_tx_state state = {};
	const enum dma_status status = chan->device->device_tx_status(chan, cookie, &state);
	if (last)
		*last = state.last;
	if (used)
		*used = state.used;
	return status;
}

static inline int dmaengine_device_control(struct dma_chan *chan, enum dma_ctrl_cmd cmd, unsigned long arg)
{
	return chan->device->device_control ? chan->device->device_control(chan, cmd, arg) : -ENXIO;
}

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	return dmaengine_device_control(chan, DMA_SLAVE_CONFIG, reinterpret_cast<unsigned long>(config));
}

static inline int dmaengine_terminate_all(struct dma_chan *chan)
{
	return dmaengine_device_control(chan, DMA_TERMINATE_ALL, 0);
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
								      unsigned int sg_len,
								      enum dma_transfer_direction dir,
								      unsigned long flags)
{
	return chan->device->device_prep_slave_sg(chan, sgl, sg_len, dir, flags, nullptr);
}

static inline int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	if (!chan || !caps)
		return -EINVAL;
	if (!dma_has_cap(DMA_SLAVE, &chan->device->cap_mask))
		return -ENXIO;
	if (!chan->device->device_slave_caps)
		return -ENXIO;
	return chan->device->device_slave_caps(chan, caps);
}
