// The SPI core with a test master (a loopback controller in memory, queued
// or taking messages itself): bus numbers, devices from board tables,
// chip-select clashes, set-up of modes, message validation, synchronous
// and asynchronous transfers with their chip-select sequence, GPIO chip
// selects, the bus lock, background transfers that finish or time out,
// write-then-read with and without the bounce buffer, suspending the
// queue, drivers matched by their id tables, and managed registration.
#include "../gpio/ktest_gpio_chip.h"

#include <varno/device.h>
#include <varno/devres.h>
#include <varno/dma-mapping.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/spi.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

// What the test controller saw and does.
struct TestController {
	int cs_levels[16];
	int cs_events;
	int transfers;
	int setups;
	int prepares, unprepares;
	int hw_prepares, hw_unprepares;
	bool background;  // transfer_one runs "in the background"
	bool never_done;  // ... and never finishes
	int transfer_result;
	unsigned last_speed;
	u8 last_bpw;
};

TestController *ctl_of(struct spi_master *master) { return static_cast<TestController *>(spi_master_get_devdata(master)); }

void test_set_cs(struct spi_device *spi, bool level)
{
	TestController *t = ctl_of(spi->master);
	if (t->cs_events < 16)
		t->cs_levels[t->cs_events] = level;
	t->cs_events++;
}

// A loopback: what is sent comes back; a missing tx buffer reads as 0xA5.
int test_transfer_one(struct spi_master *master, struct spi_device *, struct spi_transfer *xfer)
{
	TestController *t = ctl_of(master);
	t->transfers++;
	t->last_speed = xfer->speed_hz;
	t->last_bpw = xfer->bits_per_word;
	if (t->transfer_result)
		return t->transfer_result;
	if (xfer->rx_buf) {
		if (xfer->tx_buf)
			memcpy(xfer->rx_buf, xfer->tx_buf, xfer->len);
		else
			memset(xfer->rx_buf, 0xa5, xfer->len);
	}
	if (t->background) {
		if (!t->never_done)
			spi_finalize_current_transfer(master);
		return 1;
	}
	return 0;
}

int test_setup(struct spi_device *spi)
{
	ctl_of(spi->master)->setups++;
	return 0;
}

int test_prepare_message(struct spi_master *master, struct spi_message *)
{
	ctl_of(master)->prepares++;
	return 0;
}
int test_unprepare_message(struct spi_master *master, struct spi_message *)
{
	ctl_of(master)->unprepares++;
	return 0;
}
int test_prepare_hw(struct spi_master *master)
{
	ctl_of(master)->hw_prepares++;
	return 0;
}
int test_unprepare_hw(struct spi_master *master)
{
	ctl_of(master)->hw_unprepares++;
	return 0;
}

// A parent device and a registered test master on it, for a test's scope.
struct TestMaster {
	struct device *parent = nullptr;
	struct spi_master *master = nullptr;
	int registered = -ENODEV;

	explicit TestMaster(const char *parent_name, s16 bus_num = -1, u16 num_cs = 4, int *cs_gpios = nullptr,
			    bool queued = true)
	{
		parent = root_device_register(parent_name);
		if (IS_ERR(parent))
			return;
		master = spi_alloc_master(parent, sizeof(TestController));
		if (!master)
			return;
		master->bus_num = bus_num;
		master->num_chipselect = num_cs;
		master->mode_bits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_TX_DUAL;
		master->cs_gpios = cs_gpios;
		master->setup = test_setup;
		master->set_cs = test_set_cs;
		master->prepare_message = test_prepare_message;
		master->unprepare_message = test_unprepare_message;
		master->prepare_transfer_hardware = test_prepare_hw;
		master->unprepare_transfer_hardware = test_unprepare_hw;
		if (queued)
			master->transfer_one = test_transfer_one;
		else
			master->transfer = [](struct spi_device *spi, struct spi_message *m) {
				// Done at once, without touching the hardware.
				m->actual_length = m->frame_length;
				m->status = 0;
				ctl_of(spi->master)->transfers++;
				m->complete(m->context);
				return 0;
			};
		registered = spi_register_master(master);
	}
	~TestMaster()
	{
		if (registered == 0)
			spi_unregister_master(master);
		else if (master)
			spi_master_put(master);
		if (!IS_ERR_OR_NULL(parent))
			root_device_unregister(parent);
	}
	TestController *ctl() { return ctl_of(master); }
	bool ok() const { return registered == 0; }

	struct spi_device *add(u8 cs, u16 mode = 0, u32 speed = 1000000)
	{
		struct spi_device *spi = spi_alloc_device(master);
		if (!spi)
			return nullptr;
		spi->chip_select = cs;
		spi->mode = mode;
		spi->max_speed_hz = speed;
		strlcpy(spi->modalias, "ktest-chip", sizeof(spi->modalias));
		if (spi_add_device(spi)) {
			spi_dev_put(spi);
			return nullptr;
		}
		return spi;
	}
};

// A transmit-only transfer of len bytes from buf.
struct spi_transfer tx_transfer(const void *buf, unsigned len)
{
	struct spi_transfer x = {};
	x.tx_buf = buf;
	x.len = len;
	return x;
}

int sync_one(struct spi_device *spi, struct spi_transfer *xfers, int n, struct spi_message *msg_out = nullptr)
{
	struct spi_message msg;
	spi_message_init(&msg);
	for (int i = 0; i < n; i++)
		spi_message_add_tail(&xfers[i], &msg);
	const int ret = spi_sync(spi, &msg);
	if (msg_out)
		*msg_out = msg;
	return ret;
}

// How many records logged since seq against dev say text.
int logged_since(unsigned long long seq, const struct device *dev, const char *text)
{
	char prefix[128];
	snprintf(prefix, sizeof(prefix), "%s %s: %s", dev_driver_string(dev), dev_name(dev), text);
	return ktest_log_records_since(seq, prefix);
}

} // namespace

KTEST(spi, a_master_holds_its_controller_device_until_it_goes)
{
	struct device *parent = root_device_register("ktest_spi_parent_ref");
	KT_ASSERT(!IS_ERR(parent));
	const int refs = atomic_read(&parent->kobj.kref.refcount);
	struct spi_master *master = spi_alloc_master(parent, 0);
	KT_ASSERT(master != nullptr);
	KT_EXPECT_EQ(atomic_read(&parent->kobj.kref.refcount), refs + 1);
	spi_master_put(master);
	KT_EXPECT_EQ(atomic_read(&parent->kobj.kref.refcount), refs);

	master = spi_alloc_master(parent, 0);
	KT_ASSERT(master != nullptr);
	master->bus_num = 716;
	master->transfer_one = test_transfer_one;
	KT_ASSERT_EQ(spi_register_master(master), 0);
	spi_unregister_master(master);
	KT_EXPECT_EQ(atomic_read(&parent->kobj.kref.refcount), refs);
	root_device_unregister(parent);
}

KTEST(spi, dynamic_bus_numbers_count_down_and_name_the_masters)
{
	TestMaster a("ktest_spi_dyn_a");
	KT_ASSERT(a.ok());
	TestMaster b("ktest_spi_dyn_b");
	KT_ASSERT(b.ok());
	KT_EXPECT(a.master->bus_num < 32767);
	KT_EXPECT_EQ(b.master->bus_num, a.master->bus_num - 1);
	char name[16];
	snprintf(name, sizeof(name), "spi%u", static_cast<unsigned>(b.master->bus_num));
	KT_EXPECT_STREQ(dev_name(&b.master->dev), name);
	struct spi_master *found = spi_busnum_to_master(static_cast<u16>(a.master->bus_num));
	KT_EXPECT(found == a.master);
	spi_master_put(found);

	// No parent, or no chip select at all, is refused.
	struct spi_master *bad = spi_alloc_master(a.parent, 0);
	KT_ASSERT(bad != nullptr);
	bad->num_chipselect = 0;
	KT_EXPECT_EQ(spi_register_master(bad), -EINVAL);
	spi_master_put(bad);
	KT_EXPECT(spi_alloc_master(nullptr, 0) == nullptr);
}

KTEST(spi, devices_are_named_checked_and_set_up)
{
	TestMaster m("ktest_spi_devs", 700, 2);
	KT_ASSERT(m.ok());
	struct spi_device *spi = m.add(1);
	KT_ASSERT(spi != nullptr);
	KT_EXPECT_STREQ(dev_name(&spi->dev), "spi700.1");
	KT_EXPECT_EQ(spi->bits_per_word, 8);
	KT_EXPECT_EQ(spi->cs_gpio, SPI_CS_GPIO_NONE);
	KT_EXPECT(m.ctl()->setups >= 1);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT(m.add(1) == nullptr);	// chip select in use
	KT_EXPECT(m.add(2) == nullptr);	// beyond num_chipselect
	KT_EXPECT_EQ(logged_since(seq, m.parent, "chipselect 1 already in use"), 1);
	KT_EXPECT_EQ(logged_since(seq, m.parent, "cs2 >= max 2"), 1);

	// Unsupported multi-line bits are dropped with a warning, even when
	// another unsupported bit then refuses the device.
	const struct {
		const char *what;
		u16 mode;
		int result;
		u16 mode_after;
		const char *warning;
		const char *error;
	} cases[] = {
		{"dual and quad transmit together", SPI_TX_DUAL | SPI_TX_QUAD, -EINVAL, SPI_TX_DUAL | SPI_TX_QUAD, nullptr,
		 "setup: can not select dual and quad at the same time"},
		{"three-wire with dual lines", SPI_3WIRE | SPI_TX_DUAL, -EINVAL, SPI_3WIRE | SPI_TX_DUAL, nullptr, nullptr},
		{"unsupported dual receive is dropped", SPI_RX_DUAL | SPI_CPHA, 0, SPI_CPHA,
		 "setup: ignoring unsupported mode bits 400", nullptr},
		{"unsupported loopback is refused", SPI_LOOP, -EINVAL, SPI_LOOP, nullptr, "setup: unsupported mode bits 20"},
		{"dropped and refused bits together", SPI_LOOP | SPI_RX_QUAD, -EINVAL, SPI_LOOP,
		 "setup: ignoring unsupported mode bits 800", "setup: unsupported mode bits 20"},
		{"supported bits stay", SPI_CS_HIGH | SPI_TX_DUAL, 0, SPI_CS_HIGH | SPI_TX_DUAL, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		spi->mode = c.mode;
		const unsigned long long case_seq = ktest_log_seq();
		KT_EXPECT_EQ(spi_setup(spi), c.result);
		KT_EXPECT_EQ(spi->mode, c.mode_after);
		KT_EXPECT_EQ(logged_since(case_seq, &spi->dev, "setup: "), (c.warning ? 1 : 0) + (c.error ? 1 : 0));
		if (c.warning)
			KT_EXPECT_EQ(logged_since(case_seq, &spi->dev, c.warning), 1);
		if (c.error)
			KT_EXPECT_EQ(logged_since(case_seq, &spi->dev, c.error), 1);
	}
}

KTEST(spi, board_information_makes_devices_before_and_after_the_master)
{
	struct spi_board_info early = {};
	strlcpy(early.modalias, "ktest-early", sizeof(early.modalias));
	early.bus_num = 701;
	early.chip_select = 0;
	early.max_speed_hz = 500000;
	early.irq = 7;
	KT_ASSERT_EQ(spi_register_board_info(&early, 1), 0);
	TestMaster m("ktest_spi_board", 701, 2);
	KT_ASSERT(m.ok());
	struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi701.0");
	KT_ASSERT(dev != nullptr);
	struct spi_device *spi = to_spi_device(dev);
	KT_EXPECT_STREQ(spi->modalias, "ktest-early");
	KT_EXPECT_EQ(spi->irq, 7);
	KT_EXPECT_EQ(spi->max_speed_hz, 500000U);
	put_device(dev);

	struct spi_board_info late = early;
	strlcpy(late.modalias, "ktest-late", sizeof(late.modalias));
	late.chip_select = 1;
	KT_ASSERT_EQ(spi_register_board_info(&late, 1), 0);
	dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi701.1");
	KT_ASSERT(dev != nullptr);
	KT_EXPECT_STREQ(to_spi_device(dev)->modalias, "ktest-late");
	put_device(dev);
}

KTEST(spi, bad_messages_are_refused_before_the_queue)
{
	TestMaster m("ktest_spi_validate", 702, 1);
	KT_ASSERT(m.ok());
	m.master->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
	m.master->min_speed_hz = 10000;
	m.master->max_speed_hz = 2000000;
	struct spi_device *spi = m.add(0, 0, 4000000);
	KT_ASSERT(spi != nullptr);
	u8 tx[8] = {}, rx[8] = {};

	struct spi_message empty;
	spi_message_init(&empty);
	KT_EXPECT_EQ(spi_sync(spi, &empty), -EINVAL);

	const struct {
		const char *what;
		unsigned len;
		u8 bits;
		u32 speed;
		unsigned tx_nbits;
		int result;
	} cases[] = {
		{"three bytes of 16-bit words", 3, 16, 0, 0, -EINVAL},
		{"an unsupported word width", 4, 12, 0, 0, -EINVAL},
		{"more than 32 bits", 4, 33, 0, 0, -EINVAL},
		{"below the minimum speed", 4, 8, 5000, 0, -EINVAL},
		{"an impossible line count", 4, 8, 0, 3, -EINVAL},
		{"dual transmit without the mode", 4, 8, 0, 2, -EINVAL},
		{"a good one", 4, 16, 0, 0, 0},
	};
	const int transfers = m.ctl()->transfers;
	for (const auto &c : cases) {
		struct spi_transfer x = {};
		x.tx_buf = tx;
		x.rx_buf = rx;
		x.len = c.len;
		x.bits_per_word = c.bits;
		x.speed_hz = c.speed;
		x.tx_nbits = c.tx_nbits & 7;
		KT_EXPECT_EQ(sync_one(spi, &x, 1), c.result);
	}
	KT_EXPECT_EQ(m.ctl()->transfers, transfers + 1);
	// The device's speed was clamped to the master's.
	KT_EXPECT_EQ(m.ctl()->last_speed, 2000000U);

	// Half duplex: never both directions in one transfer.
	m.master->flags = SPI_MASTER_HALF_DUPLEX;
	struct spi_transfer both = {};
	both.tx_buf = tx;
	both.rx_buf = rx;
	both.len = 2;
	KT_EXPECT_EQ(sync_one(spi, &both, 1), -EINVAL);
	m.master->flags = 0;
}

KTEST(spi, a_queued_message_runs_its_transfers_between_chip_selects)
{
	TestMaster m("ktest_spi_sync", 703, 2);
	KT_ASSERT(m.ok());
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	u8 out[6] = {1, 2, 3, 4, 5, 6}, in[6] = {};
	struct spi_transfer x[2] = {};
	x[0].tx_buf = out;
	x[0].rx_buf = in;
	x[0].len = 4;
	x[0].cs_change = 1; // between transfers: deselect and select again
	x[1].tx_buf = out + 4;
	x[1].rx_buf = in + 4;
	x[1].len = 2;
	m.ctl()->cs_events = 0;
	struct spi_message msg;
	KT_EXPECT_EQ(sync_one(spi, x, 2, &msg), 0);
	KT_EXPECT_EQ(memcmp(in, out, 6), 0);
	KT_EXPECT_EQ(msg.actual_length, 6U);
	KT_EXPECT_EQ(msg.frame_length, 6U);
	KT_EXPECT(msg.context == nullptr);
	// Active low: selected is level 0.
	KT_ASSERT_EQ(m.ctl()->cs_events, 4);
	const int expect[] = {0, 1, 0, 1};
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(m.ctl()->cs_levels[i], expect[i]);
	KT_EXPECT_EQ(m.ctl()->prepares, 1);
	KT_EXPECT_EQ(m.ctl()->unprepares, 1);
	KT_EXPECT(m.ctl()->hw_prepares >= 1);

	// A chip select active high is driven the other way; cs_change on the
	// last transfer keeps it selected after the message.
	struct spi_device *high = m.add(1, SPI_CS_HIGH);
	KT_ASSERT(high != nullptr);
	struct spi_transfer one = tx_transfer(out, 1);
	one.cs_change = 1;
	m.ctl()->cs_events = 0;
	KT_EXPECT_EQ(sync_one(high, &one, 1), 0);
	KT_EXPECT_EQ(m.ctl()->cs_events, 1);
	KT_EXPECT_EQ(m.ctl()->cs_levels[0], 1);

	// A failing transfer ends the message with its error, deselected.
	m.ctl()->transfer_result = -EIO;
	m.ctl()->cs_events = 0;
	KT_EXPECT_EQ(sync_one(spi, x, 2), -EIO);
	KT_EXPECT_EQ(m.ctl()->cs_events, 2);
	KT_EXPECT_EQ(m.ctl()->cs_levels[1], 1);
	m.ctl()->transfer_result = 0;
}

namespace {

struct AsyncDone {
	struct completion done;
	int calls;
};

void async_complete(void *context)
{
	auto *d = static_cast<AsyncDone *>(context);
	d->calls++;
	complete(&d->done);
}

} // namespace

KTEST(spi, the_bus_lock_keeps_other_submitters_out)
{
	TestMaster m("ktest_spi_buslock", 704, 1);
	KT_ASSERT(m.ok());
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	u8 byte = 0x42;
	struct spi_transfer x = tx_transfer(&byte, 1);
	struct spi_message msg;
	spi_message_init(&msg);
	spi_message_add_tail(&x, &msg);
	AsyncDone d = {};
	init_completion(&d.done);
	msg.complete = async_complete;
	msg.context = &d;

	{
		SpiBusLockGuard bus(m.master);
		KT_EXPECT(m.master->bus_lock_flag);
		KT_EXPECT_EQ(spi_async(spi, &msg), -EBUSY);
		KT_EXPECT_EQ(spi_async_locked(spi, &msg), 0);
		wait_for_completion(&d.done);
		KT_EXPECT_EQ(msg.status, 0);
		// The holder submits synchronously through the locked form.
		struct spi_transfer y = x;
		struct spi_message locked;
		spi_message_init(&locked);
		spi_message_add_tail(&y, &locked);
		KT_EXPECT_EQ(spi_sync_locked(spi, &locked), 0);
	}
	KT_EXPECT(!m.master->bus_lock_flag);
	KT_EXPECT_EQ(d.calls, 1);
}

KTEST(spi, background_transfers_are_waited_for_or_time_out)
{
	TestMaster m("ktest_spi_background", 705, 1);
	KT_ASSERT(m.ok());
	struct spi_device *spi = m.add(0, 0, 8000000);
	KT_ASSERT(spi != nullptr);
	u8 out[16] = {9, 8, 7}, in[16] = {};
	struct spi_transfer x = {};
	x.tx_buf = out;
	x.rx_buf = in;
	x.len = 16;
	m.ctl()->background = true;
	KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
	KT_EXPECT_EQ(in[2], 7);

	// Never finished: the core gives up after about 100 ms.
	m.ctl()->never_done = true;
	m.ctl()->cs_events = 0;
	struct spi_transfer y = x;
	struct spi_message msg;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(sync_one(spi, &y, 1, &msg), -ETIMEDOUT);
	KT_EXPECT_EQ(msg.actual_length, 0U);
	KT_EXPECT_EQ(m.ctl()->cs_events, 2);
	KT_EXPECT_EQ(m.ctl()->cs_levels[1], 1); // released
	KT_EXPECT_EQ(logged_since(seq, &spi->dev, "SPI transfer timed out"), 1);
	m.ctl()->background = false;
	m.ctl()->never_done = false;
}

KTEST(spi, write_then_read_uses_the_bounce_buffer_or_its_own)
{
	TestMaster m("ktest_spi_wtr", 706, 1);
	KT_ASSERT(m.ok());
	m.master->flags = SPI_MASTER_MUST_TX; // rx-only transfers get the zeroed dummy
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	const struct {
		unsigned n_tx, n_rx;
	} cases[] = {{2, 3}, {40, 30}, {0, 8}, {64, 0}};
	for (const auto &c : cases) {
		u8 tx[64], rx[64];
		for (unsigned i = 0; i < 64; i++)
			tx[i] = static_cast<u8>(i + 1);
		memset(rx, 0xee, sizeof(rx));
		KT_EXPECT_EQ(spi_write_then_read(spi, tx, c.n_tx, rx, c.n_rx), 0);
		// The rx transfer sends the zeroed dummy, which loops back as 0.
		for (unsigned i = 0; i < c.n_rx; i++)
			KT_EXPECT_EQ(rx[i], 0);
		KT_EXPECT_EQ(rx[c.n_rx], 0xee);
	}
}

KTEST(spi, chip_selects_on_gpio_lines_are_driven_raw)
{
	AddedChip chip("ktest-spi-cs", 200, 4);
	KT_ASSERT_EQ(chip.added, 0);
	int cs_gpios[2] = {chip.gpio(3), SPI_CS_GPIO_NONE};
	TestMaster m("ktest_spi_gpio_cs", 707, 2, cs_gpios);
	KT_ASSERT(m.ok());
	KT_ASSERT_EQ(gpio_request_one(static_cast<unsigned>(chip.gpio(3)), GPIO_REQUEST_INIT_HIGH, "ktest-cs"), 0);
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	KT_EXPECT_EQ(spi->cs_gpio, chip.gpio(3));
	m.ctl()->cs_events = 0;
	u8 byte = 1;
	struct spi_transfer x = tx_transfer(&byte, 1);
	chip.driven[3] = -1;
	// The line is low while selected: watch it from the transfer.
	static int seen_level;
	seen_level = -1;
	m.master->transfer_one = [](struct spi_master *master, struct spi_device *, struct spi_transfer *) {
		seen_level = gpiod_get_raw_value(gpio_to_desc(static_cast<unsigned>(master->cs_gpios[0])));
		return 0;
	};
	KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
	KT_EXPECT_EQ(seen_level, 0);
	KT_EXPECT_EQ(chip.driven[3], 1);
	KT_EXPECT_EQ(m.ctl()->cs_events, 0); // the master's set_cs is not used
	m.master->transfer_one = test_transfer_one;
	gpio_free(static_cast<unsigned>(chip.gpio(3)));
}

KTEST(spi, a_suspended_queue_refuses_messages_until_resumed)
{
	TestMaster m("ktest_spi_suspend", 708, 1);
	KT_ASSERT(m.ok());
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	u8 byte = 3;
	struct spi_transfer x = tx_transfer(&byte, 1);
	KT_EXPECT_EQ(spi_master_suspend(m.master), 0);
	KT_EXPECT_EQ(sync_one(spi, &x, 1), -ESHUTDOWN);
	KT_EXPECT_EQ(spi_master_resume(m.master), 0);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(spi_master_resume(m.master), -EBUSY);
	KT_EXPECT_EQ(logged_since(seq, &m.master->dev, "queue restart failed"), 1);
	KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
	KT_EXPECT(spi_get_next_queued_message(m.master) == nullptr);
	// The pump run queued by the finished message finds the queue empty
	// and releases the hardware.
	flush_kthread_worker(&m.master->kworker);
	KT_EXPECT(m.ctl()->hw_unprepares >= 1);
}

KTEST(spi, an_unqueued_master_takes_messages_itself)
{
	TestMaster m("ktest_spi_unqueued", 709, 1, nullptr, false);
	KT_ASSERT(m.ok());
	KT_EXPECT(!m.master->queued);
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	u8 byte = 3;
	struct spi_transfer x = tx_transfer(&byte, 1);
	KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
	KT_EXPECT_EQ(m.ctl()->transfers, 1);
	KT_EXPECT_EQ(spi_master_suspend(m.master), 0);
}

namespace {

const struct spi_device_id ktest_ids[] = {{"ktest-other", 1}, {"ktest-chip", 2}, {"", 0}};
int probes, removes;
const struct spi_device_id *probed_id;

struct spi_driver ktest_spi_driver = {
	.id_table = ktest_ids,
	.probe =
		[](struct spi_device *spi) {
			probes++;
			probed_id = spi_get_device_id(spi);
			return 0;
		},
	.remove =
		[](struct spi_device *) {
			removes++;
			return 0;
		},
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {},
};

} // namespace

KTEST(spi, drivers_bind_by_their_id_tables)
{
	ktest_spi_driver.driver.name = "ktest-spi-driver";
	probes = removes = 0;
	KT_ASSERT_EQ(spi_register_driver(&ktest_spi_driver), 0);
	{
		TestMaster m("ktest_spi_match", 710, 1);
		KT_ASSERT(m.ok());
		struct spi_device *spi = m.add(0);
		KT_ASSERT(spi != nullptr);
		KT_EXPECT_EQ(probes, 1);
		KT_ASSERT(probed_id != nullptr);
		KT_EXPECT_EQ(probed_id->driver_data, 2UL);
		KT_EXPECT(ktest_spi_driver.driver.shutdown == nullptr);
	}
	KT_EXPECT_EQ(removes, 1);
	spi_unregister_driver(&ktest_spi_driver);
}

KTEST(spi, a_managed_master_is_unregistered_with_its_device)
{
	struct device *parent = root_device_register("ktest_spi_devm");
	KT_ASSERT(!IS_ERR(parent));
	struct spi_master *master = spi_alloc_master(parent, sizeof(TestController));
	KT_ASSERT(master != nullptr);
	master->bus_num = 711;
	master->transfer_one = test_transfer_one;
	KT_ASSERT_EQ(devm_spi_register_master(parent, master), 0);
	struct spi_master *found = spi_busnum_to_master(711);
	KT_EXPECT(found == master);
	spi_master_put(found);
	KT_EXPECT_EQ(devres_release_all(parent), 1);
	KT_EXPECT(spi_busnum_to_master(711) == nullptr);
	root_device_unregister(parent);
}

namespace {

// What a DMA-capable test controller found mapped.
struct MappedSeen {
	unsigned tx_nents, rx_nents;
	bool tx_dummy;
} mapped_seen;

int record_mapping(struct spi_master *, struct spi_device *, struct spi_transfer *xfer)
{
	mapped_seen.tx_nents = xfer->tx_sg.nents;
	mapped_seen.rx_nents = xfer->rx_sg.nents;
	return 0;
}

} // namespace

KTEST(spi, buffers_are_mapped_for_controllers_that_can_dma)
{
	TestMaster m("ktest_spi_dma", 712, 1);
	KT_ASSERT(m.ok());
	m.master->can_dma = [](struct spi_master *, struct spi_device *, struct spi_transfer *xfer) {
		return xfer->len >= 8;
	};
	m.master->transfer_one = record_mapping;
	// The buffers are mapped for the controller's device.
	static u64 dma_mask = DMA_BIT_MASK(64);
	m.parent->dma_mask = &dma_mask;
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);

	// A vmalloc buffer crossing two page boundaries maps page by page.
	auto *vbuf = static_cast<u8 *>(vmalloc(4 * PAGE_SIZE));
	KT_ASSERT(vbuf != nullptr);
	static u8 rx[64];
	const struct {
		const char *what;
		u8 *tx;
		unsigned len;
		bool with_rx;
		unsigned tx_nents, rx_nents;
	} cases[] = {
		{"a vmalloc buffer over three pages", vbuf + PAGE_SIZE - 16, static_cast<unsigned>(PAGE_SIZE + 32), false, 3, 0},
		{"both directions of plain memory", rx, 32, true, 1, 1},
		{"a transfer the controller moves itself", rx, 4, true, 0, 0},
	};
	for (const auto &c : cases) {
		mapped_seen = {};
		struct spi_transfer x = {};
		x.tx_buf = c.tx;
		x.rx_buf = c.with_rx ? rx + 32 : nullptr;
		x.len = c.len > 32 && c.with_rx ? 32 : c.len;
		KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
		KT_EXPECT_EQ(mapped_seen.tx_nents, c.tx_nents);
		KT_EXPECT_EQ(mapped_seen.rx_nents, c.rx_nents);
	}
	vfree(vbuf);
	m.parent->dma_mask = nullptr;
}

namespace {

// A DMA back end that maps until told to fail, counting what is live.
struct FailingDma {
	int maps_left;
	int live;
} failing_dma;

int failing_map_sg(struct device *, struct scatterlist *, int nents, enum dma_data_direction, struct dma_attrs *)
{
	if (failing_dma.maps_left-- <= 0)
		return 0;
	failing_dma.live++;
	return nents;
}

void failing_unmap_sg(struct device *, struct scatterlist *, int, enum dma_data_direction, struct dma_attrs *)
{
	failing_dma.live--;
}

} // namespace

KTEST(spi, a_failed_mapping_undoes_the_mappings_made_before_it)
{
	TestMaster m("ktest_spi_dma_fail", 715, 1);
	KT_ASSERT(m.ok());
	m.master->can_dma = [](struct spi_master *, struct spi_device *, struct spi_transfer *) { return true; };
	static struct dma_map_ops ops = {};
	ops.map_sg = failing_map_sg;
	ops.unmap_sg = failing_unmap_sg;
	m.parent->archdata.dma_ops = &ops;
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);

	static u8 tx[3][8], rx[3][8];
	// The third transfer's receive buffer, or its transmit buffer, fails.
	const struct {
		const char *what;
		int maps_before_failure;
	} cases[] = {{"a receive buffer fails", 5}, {"a transmit buffer fails", 4}};
	for (const auto &c : cases) {
		struct spi_transfer x[3] = {};
		for (int i = 0; i < 3; i++) {
			x[i].tx_buf = tx[i];
			x[i].rx_buf = rx[i];
			x[i].len = 8;
		}
		failing_dma = {c.maps_before_failure, 0};
		KT_EXPECT_EQ(sync_one(spi, x, 3), -ENOMEM);
		KT_EXPECT_EQ(failing_dma.live, 0);
		KT_EXPECT_EQ(m.ctl()->transfers, 0);
	}
	// A message that maps is unmapped once done.
	failing_dma = {100, 0};
	struct spi_transfer ok = tx_transfer(tx[0], 8);
	KT_EXPECT_EQ(sync_one(spi, &ok, 1), 0);
	KT_EXPECT_EQ(failing_dma.live, 0);
	m.parent->archdata.dma_ops = nullptr;
}

KTEST(spi, a_controller_that_cannot_start_fails_the_message_instead_of_losing_it)
{
	TestMaster m("ktest_spi_nohw", 713, 1);
	KT_ASSERT(m.ok());
	m.master->prepare_transfer_hardware = [](struct spi_master *) { return -EIO; };
	struct spi_device *spi = m.add(0);
	KT_ASSERT(spi != nullptr);
	u8 byte = 1;
	struct spi_transfer x = tx_transfer(&byte, 1);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(sync_one(spi, &x, 1), -EIO);
	KT_EXPECT_EQ(logged_since(seq, &m.master->dev, "failed to prepare transfer hardware"), 1);
	// Once the hardware comes up, messages flow again.
	m.master->prepare_transfer_hardware = test_prepare_hw;
	KT_EXPECT_EQ(sync_one(spi, &x, 1), 0);
}

KTEST(spi, a_realtime_pump_is_announced)
{
	struct device *parent = root_device_register("ktest_spi_rt");
	KT_ASSERT(!IS_ERR(parent));
	struct spi_master *master = spi_alloc_master(parent, sizeof(TestController));
	KT_ASSERT(master != nullptr);
	master->bus_num = 714;
	master->rt = true;
	master->transfer_one = test_transfer_one;
	const unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(spi_register_master(master), 0);
	KT_EXPECT_EQ(logged_since(seq, &master->dev, "will run message pump with realtime priority"), 1);
	KT_EXPECT_EQ(static_cast<int>(master->kworker_task->policy), SCHED_FIFO);
	spi_unregister_master(master);
	root_device_unregister(parent);
}
