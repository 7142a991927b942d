// Stand-ins for the in-kernel tests of the register maps: a bus over a
// memory array that keeps every transfer it saw, a device bound to a
// driver, and reads of the debug files through a debugfs mount.
#pragma once

#include <varno/device.h>
#include <varno/errno.h>
#include <varno/regmap.h>
#include <varno/ring_buffer.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/types.h>

#include "../../../kernel/trace/trace.h"

namespace regmap_ktest {

// One transfer as the bus saw it: the bytes sent (request and data).
struct transfer {
	u8 bytes[64];
	size_t len;
	bool read;
};

// A chip of 256 registers behind a byte bus: the register address is the
// first reg_bytes bytes (big-endian, flag bits masked off, shifted right
// by reg_shift), values follow the padding, val_bytes each, for the
// registers that follow one another by stride.
struct memory_bus {
	size_t reg_bytes = 1;
	size_t pad_bytes = 0;
	size_t val_bytes = 1;
	unsigned int reg_shift = 0;
	unsigned int stride = 1;
	u8 flag_mask = 0; // bits of the first byte that are flags, not address
	u8 mem[256][4] = {};
	transfer log[48] = {};
	int nlog = 0;
	int fail_reg = -1; // transfers touching it fail with -EIO
	int gathers = 0;

	void clear_log() { nlog = 0; }
	void record(const void *a, size_t alen, const void *b, size_t blen, bool read)
	{
		if (nlog >= 48)
			return;
		transfer &t = log[nlog++];
		t.len = 0;
		t.read = read;
		for (size_t i = 0; i < alen && t.len < sizeof(t.bytes); i++)
			t.bytes[t.len++] = static_cast<const u8 *>(a)[i];
		for (size_t i = 0; i < blen && t.len < sizeof(t.bytes); i++)
			t.bytes[t.len++] = static_cast<const u8 *>(b)[i];
	}
	unsigned int decode_reg(const u8 *p) const
	{
		unsigned int r = 0;
		for (size_t i = 0; i < reg_bytes; i++)
			r = r << 8 | (i == 0 ? p[0] & static_cast<u8>(~flag_mask) : p[i]);
		return r >> reg_shift;
	}
	int store(unsigned int reg, const u8 *vals, size_t len)
	{
		for (size_t i = 0; i * val_bytes < len; i++) {
			const unsigned int r = reg + static_cast<unsigned int>(i) * stride;
			if (static_cast<int>(r) == fail_reg)
				return -EIO;
			if (r < 256)
				memcpy(mem[r], vals + i * val_bytes, val_bytes);
		}
		return 0;
	}
	// The value of a register as the chip holds it, read big-endian.
	unsigned int value(unsigned int reg) const
	{
		unsigned int v = 0;
		for (size_t i = 0; i < val_bytes; i++)
			v = v << 8 | mem[reg][i];
		return v;
	}
	void set_value(unsigned int reg, unsigned int v)
	{
		for (size_t i = 0; i < val_bytes; i++)
			mem[reg][val_bytes - 1 - i] = static_cast<u8>(v >> (8 * i));
	}
};

inline int memory_bus_write(void *context, const void *data, size_t count)
{
	auto *bus = static_cast<memory_bus *>(context);
	bus->record(data, count, nullptr, 0, false);
	const auto *p = static_cast<const u8 *>(data);
	const size_t header = bus->reg_bytes + bus->pad_bytes;
	if (count < header)
		return -EINVAL;
	return bus->store(bus->decode_reg(p), p + header, count - header);
}

inline int memory_bus_gather_write(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
	auto *bus = static_cast<memory_bus *>(context);
	bus->gathers++;
	bus->record(reg, reg_len, val, val_len, false);
	return bus->store(bus->decode_reg(static_cast<const u8 *>(reg)), static_cast<const u8 *>(val), val_len);
}

inline int memory_bus_read(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
	auto *bus = static_cast<memory_bus *>(context);
	bus->record(reg_buf, reg_size, nullptr, 0, true);
	const unsigned int reg = bus->decode_reg(static_cast<const u8 *>(reg_buf));
	auto *out = static_cast<u8 *>(val_buf);
	for (size_t i = 0; i * bus->val_bytes < val_size; i++) {
		const unsigned int r = reg + static_cast<unsigned int>(i) * bus->stride;
		if (static_cast<int>(r) == bus->fail_reg)
			return -EIO;
		memcpy(out + i * bus->val_bytes, bus->mem[r < 256 ? r : 0], bus->val_bytes);
	}
	return 0;
}

inline constexpr struct regmap_bus memory_regmap_bus = {
	.write = memory_bus_write,
	.gather_write = memory_bus_gather_write,
	.read = memory_bus_read,
};

// The same bus without a gather write.
inline constexpr struct regmap_bus memory_regmap_bus_linear = {
	.write = memory_bus_write,
	.read = memory_bus_read,
};

// A configuration of registers and values of the given widths, the rest
// left at zero for a test to fill in.
inline struct regmap_config bits_config(int reg_bits, int val_bits)
{
	struct regmap_config cfg = {};
	cfg.reg_bits = reg_bits;
	cfg.val_bits = val_bits;
	return cfg;
}

// A map over the memory bus, the bus set to decode it.
inline struct regmap *bus_map(memory_bus &bus, struct regmap_config cfg,
			      const struct regmap_bus *ops = &memory_regmap_bus, struct device *dev = nullptr)
{
	bus.reg_bytes = static_cast<size_t>((cfg.reg_bits + 7) / 8);
	bus.pad_bytes = static_cast<size_t>(cfg.pad_bits / 8);
	bus.val_bytes = static_cast<size_t>((cfg.val_bits + 7) / 8);
	bus.reg_shift = static_cast<unsigned int>(cfg.pad_bits % 8);
	return regmap_init(dev, ops, &bus, &cfg);
}

template <size_t N>
bool log_is(const transfer &t, const u8 (&bytes)[N])
{
	return t.len == N && memcmp(t.bytes, bytes, N) == 0;
}

// A device on a bus of its own, bound to a driver of the given name for
// the test's scope; its managed resources go when it is unregistered.
class bound_device {
public:
	bound_device(const char *bus_name, const char *driver_name, const char *device_name)
	{
		bus_.name = bus_name;
		ok_ = bus_register(&bus_) == 0;
		drv_.name = driver_name;
		drv_.bus = &bus_;
		drv_.probe = [](struct device *) { return 0; };
		ok_ = ok_ && driver_register(&drv_) == 0;
		device_initialize(&dev_);
		dev_.init_name = device_name;
		dev_.bus = &bus_;
		dev_.release = [](struct device *) {};
		ok_ = ok_ && device_add(&dev_) == 0;
	}
	~bound_device()
	{
		device_unregister(&dev_);
		driver_unregister(&drv_);
		bus_unregister(&bus_);
	}
	bound_device(const bound_device &) = delete;
	bound_device &operator=(const bound_device &) = delete;
	bool ok() const { return ok_ && dev_.driver == &drv_; }
	struct device *dev() { return &dev_; }

private:
	struct bus_type bus_ = {};
	struct device_driver drv_ = {};
	struct device dev_ = {};
	bool ok_ = false;
};

// Copies out the records of event `type` on this processor's trace
// buffer, oldest first, consuming them (the caller keeps preemption off
// from the event on). Each goes into a Wrapper whose `rec` member is the
// record, with room after it for the record's strings.
template <typename Wrapper>
int consume_records(int type, Wrapper *out, int room)
{
	struct ring_buffer *buffer = top_trace_array()->trace_buffer.buffer;
	int n = 0;
	while (struct ring_buffer_event *event = ring_buffer_consume(buffer, smp_processor_id(), nullptr, nullptr)) {
		auto *rec = static_cast<Wrapper *>(ring_buffer_event_data(event));
		if (rec->rec.ent.type != type || n >= room)
			continue;
		const unsigned length = ring_buffer_event_length(event);
		memcpy(&out[n++], rec, length < sizeof(Wrapper) ? length : sizeof(Wrapper));
	}
	return n;
}

// The text of a debug file below the "regmap" directory (path relative
// to it), read in one piece of at most size - 1 bytes; "" when it cannot
// be opened.
void read_debugfs(const char *path, char *out, size_t size);
// Whether the file exists.
bool debugfs_exists(const char *path);
// Two reads from one open file, the first of first bytes.
void read_debugfs_twice(const char *path, size_t first, char *out1, char *out2, size_t size);

} // namespace regmap_ktest
