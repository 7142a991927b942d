// The SPI core: the bus "spi" between SPI controllers (masters, of the
// class "spi_master") and the chips on them (SPI devices). Masters either
// take messages themselves (`transfer`) or are queued: the core runs their
// messages one after another in a worker thread per master, sequencing
// chip select and transfers for controllers that only move one transfer at
// a time (`transfer_one`).
#pragma once

#include <varno/completion.h>
#include <varno/device.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/scatterlist.h>
#include <varno/spinlock_types.h>
#include <varno/types.h>

struct dma_chan;
struct spi_master;
struct spi_transfer;
struct spi_message;

inline constexpr int SPI_NAME_SIZE = 32;

// Bits of spi_device::mode and spi_master::mode_bits.
inline constexpr u16 SPI_CPHA = 0x01;	   // sample on the second clock edge
inline constexpr u16 SPI_CPOL = 0x02;	   // clock idles high
inline constexpr u16 SPI_MODE_0 = 0;
inline constexpr u16 SPI_MODE_3 = SPI_CPOL | SPI_CPHA;
inline constexpr u16 SPI_CS_HIGH = 0x04;   // chip select active high
inline constexpr u16 SPI_LSB_FIRST = 0x08;
inline constexpr u16 SPI_3WIRE = 0x10;	   // shared data line
inline constexpr u16 SPI_LOOP = 0x20;
inline constexpr u16 SPI_NO_CS = 0x40;
inline constexpr u16 SPI_READY = 0x80;
inline constexpr u16 SPI_TX_DUAL = 0x100;
inline constexpr u16 SPI_TX_QUAD = 0x200;
inline constexpr u16 SPI_RX_DUAL = 0x400;
inline constexpr u16 SPI_RX_QUAD = 0x800;

// Bits of spi_master::flags.
inline constexpr u16 SPI_MASTER_HALF_DUPLEX = 0x01;
inline constexpr u16 SPI_MASTER_NO_RX = 0x02;
inline constexpr u16 SPI_MASTER_NO_TX = 0x04;
inline constexpr u16 SPI_MASTER_MUST_RX = 0x08; // needs an rx buffer on every transfer
inline constexpr u16 SPI_MASTER_MUST_TX = 0x10;

// Data-line widths of a transfer.
inline constexpr unsigned SPI_NBITS_SINGLE = 1;
inline constexpr unsigned SPI_NBITS_DUAL = 2;
inline constexpr unsigned SPI_NBITS_QUAD = 4;

// Bit of bits_per_word_mask for words of n bits.
constexpr u32 SPI_BPW_MASK(unsigned n) { return 1u << (n - 1); }

// The chip-select GPIO number meaning "none".
inline constexpr int SPI_CS_GPIO_NONE = -2;

struct spi_device {
	struct device dev;
	struct spi_master *master;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	u16 mode;
	int irq;
	void *controller_state;
	void *controller_data;
	char modalias[SPI_NAME_SIZE];
	int cs_gpio; // SPI_CS_GPIO_NONE until taken from the master's cs_gpios
};

static inline struct spi_device *to_spi_device(struct device *dev) { return container_of(dev, struct spi_device, dev); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned len;
	dma_addr_t tx_dma;
	dma_addr_t rx_dma;
	struct sg_table tx_sg; // filled when the core maps the buffers
	struct sg_table rx_sg;
	unsigned cs_change : 1;
	unsigned tx_nbits : 3;
	unsigned rx_nbits : 3;
	u8 bits_per_word;
	u16 delay_usecs;
	u32 speed_hz;
	struct list_head transfer_list; // in the message's transfers
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	unsigned is_dma_mapped : 1;
	void (*complete)(void *context);
	void *context;
	unsigned frame_length;
	unsigned actual_length;
	int status;
	struct list_head queue; // in the master's queue, under its queue_lock
	void *state;
};

static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	INIT_LIST_HEAD(&m->transfers);
}

static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}

struct spi_master {
	struct device dev;    // the class device; parent: the controller's device
	struct list_head list; // in the master list, under the board mutex

	s16 bus_num; // negative asks for a dynamic number
	u16 num_chipselect;
	u16 dma_alignment;
	u16 mode_bits;
	u32 bits_per_word_mask; // 0: any width
	u32 min_speed_hz;
	u32 max_speed_hz;
	u16 flags;

	// While bus_lock_flag is set only the holder of bus_lock_mutex submits.
	spinlock_t bus_lock_spinlock; // guards bus_lock_flag; taken with interrupts off
	struct mutex bus_lock_mutex;
	bool bus_lock_flag;

	int (*setup)(struct spi_device *spi);
	int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
	void (*cleanup)(struct spi_device *spi);
	bool (*can_dma)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *xfer);

	// The queue of a queued master.
	bool queued;
	struct kthread_worker kworker;
	struct task_struct *kworker_task;
	struct kthread_work pump_messages;
	spinlock_t queue_lock; // guards queue, cur_msg, busy and running; interrupts off
	struct list_head queue;
	struct spi_message *cur_msg;
	bool busy;
	bool running;
	bool rt;
	bool auto_runtime_pm;
	bool cur_msg_prepared;
	bool cur_msg_mapped;
	struct completion xfer_completion;
	size_t max_dma_len;

	int (*prepare_transfer_hardware)(struct spi_master *master);
	int (*transfer_one_message)(struct spi_master *master, struct spi_message *mesg);
	int (*unprepare_transfer_hardware)(struct spi_master *master);
	int (*prepare_message)(struct spi_master *master, struct spi_message *message);
	int (*unprepare_message)(struct spi_master *master, struct spi_message *message);
	void (*set_cs)(struct spi_device *spi, bool enable);
	// 0 done, > 0 running in the background (ended by
	// spi_finalize_current_transfer), < 0 an error.
	int (*transfer_one)(struct spi_master *master, struct spi_device *spi, struct spi_transfer *transfer);

	int *cs_gpios;
	struct dma_chan *dma_tx;
	struct dma_chan *dma_rx;
	void *dummy_rx;
	void *dummy_tx;
};

static inline void *spi_master_get_devdata(struct spi_master *master) { return dev_get_drvdata(&master->dev); }

struct spi_device_id {
	char name[SPI_NAME_SIZE]; // an empty name ends a table
	unsigned long driver_data;
};

struct spi_driver {
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	int (*remove)(struct spi_device *spi);
	void (*shutdown)(struct spi_device *spi);
	int (*suspend)(struct spi_device *spi, pm_message_t mesg);
	int (*resume)(struct spi_device *spi);
	struct device_driver driver;
};

static inline struct spi_driver *to_spi_driver(struct device_driver *drv)
{
	return drv ? container_of(drv, struct spi_driver, driver) : nullptr;
}

struct spi_board_info {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	void *controller_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u16 mode;
};

extern "C" {
extern struct bus_type spi_bus_type;

struct spi_master *spi_alloc_master(struct device *host, unsigned size);
int spi_register_master(struct spi_master *master);
int devm_spi_register_master(struct device *dev, struct spi_master *master);
void spi_unregister_master(struct spi_master *master);
// With a reference, or null.
struct spi_master *spi_busnum_to_master(u16 busnum);
int spi_master_suspend(struct spi_master *master);
int spi_master_resume(struct spi_master *master);

struct spi_device *spi_alloc_device(struct spi_master *master);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_master *master, struct spi_board_info *chip);
int spi_register_board_info(struct spi_board_info const *info, unsigned n);

int spi_register_driver(struct spi_driver *sdrv);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

int spi_setup(struct spi_device *spi);
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_async_locked(struct spi_device *spi, struct spi_message *message);
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_master *master);
int spi_bus_unlock(struct spi_master *master);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);

// For controller drivers of queued masters.
void spi_finalize_current_message(struct spi_master *master);
void spi_finalize_current_transfer(struct spi_master *master);
struct spi_message *spi_get_next_queued_message(struct spi_master *master);
}

static inline struct spi_master *spi_master_get(struct spi_master *master)
{
	if (!master || !get_device(&master->dev))
		return nullptr;
	return master;
}

static inline void spi_master_put(struct spi_master *master)
{
	if (master)
		put_device(&master->dev);
}

static inline void spi_dev_put(struct spi_device *spi)
{
	if (spi)
		put_device(&spi->dev);
}

static inline void spi_unregister_driver(struct spi_driver *sdrv)
{
	if (sdrv)
		driver_unregister(&sdrv->driver);
}

// The bus kept for one caller for a scope: spi_bus_lock / spi_bus_unlock,
// the exported pair a driver may hold across several messages, as a guard.
class [[nodiscard]] SpiBusLockGuard {
public:
	explicit SpiBusLockGuard(struct spi_master *master) : master_(master) { spi_bus_lock(master_); }
	~SpiBusLockGuard() { spi_bus_unlock(master_); }
	SpiBusLockGuard(const SpiBusLockGuard &) = delete;
	SpiBusLockGuard &operator=(const SpiBusLockGuard &) = delete;

private:
	struct spi_master *master_;
};
