// Device resources as the kit hands them out from a "_CRS" or "_PRS"
// list: one record per descriptor, tagged by its type, with the record's
// length (the size of struct acpi_resource when the kit made it).
#pragma once

#include <varno/types.h>

// Descriptor types.
constexpr u32 ACPI_RESOURCE_TYPE_IRQ = 0;
constexpr u32 ACPI_RESOURCE_TYPE_DMA = 1;
constexpr u32 ACPI_RESOURCE_TYPE_START_DEPENDENT = 2;
constexpr u32 ACPI_RESOURCE_TYPE_END_DEPENDENT = 3;
constexpr u32 ACPI_RESOURCE_TYPE_IO = 4;
constexpr u32 ACPI_RESOURCE_TYPE_FIXED_IO = 5;
constexpr u32 ACPI_RESOURCE_TYPE_VENDOR = 6;
constexpr u32 ACPI_RESOURCE_TYPE_END_TAG = 7;
constexpr u32 ACPI_RESOURCE_TYPE_MEMORY24 = 8;
constexpr u32 ACPI_RESOURCE_TYPE_MEMORY32 = 9;
constexpr u32 ACPI_RESOURCE_TYPE_FIXED_MEMORY32 = 10;
constexpr u32 ACPI_RESOURCE_TYPE_ADDRESS16 = 11;
constexpr u32 ACPI_RESOURCE_TYPE_ADDRESS32 = 12;
constexpr u32 ACPI_RESOURCE_TYPE_ADDRESS64 = 13;
constexpr u32 ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 = 14;
constexpr u32 ACPI_RESOURCE_TYPE_EXTENDED_IRQ = 15;
constexpr u32 ACPI_RESOURCE_TYPE_GENERIC_REGISTER = 16;
constexpr u32 ACPI_RESOURCE_TYPE_GPIO = 17;
constexpr u32 ACPI_RESOURCE_TYPE_FIXED_DMA = 18;
constexpr u32 ACPI_RESOURCE_TYPE_SERIAL_BUS = 19;
// Kinds of serial-bus connection.
constexpr u8 ACPI_RESOURCE_SERIAL_TYPE_I2C = 1;
constexpr u8 ACPI_RESOURCE_SERIAL_TYPE_SPI = 2;
constexpr u8 ACPI_RESOURCE_SERIAL_TYPE_UART = 3;

// Address decoding of an address-space descriptor.
constexpr u8 ACPI_POS_DECODE = 0;
constexpr u8 ACPI_SUB_DECODE = 1;

// Interrupt sharing; I/O decoding; DMA type, transfer width and bus
// mastering; dependent-set priorities.
constexpr u8 ACPI_EXCLUSIVE = 0;
constexpr u8 ACPI_SHARED = 1;
constexpr u8 ACPI_DECODE_10 = 0;
constexpr u8 ACPI_DECODE_16 = 1;
constexpr u8 ACPI_COMPATIBILITY = 0;
constexpr u8 ACPI_TYPE_A = 1;
constexpr u8 ACPI_TYPE_B = 2;
constexpr u8 ACPI_TYPE_F = 3;
constexpr u8 ACPI_TRANSFER_8 = 0;
constexpr u8 ACPI_TRANSFER_8_16 = 1;
constexpr u8 ACPI_TRANSFER_16 = 2;
constexpr u8 ACPI_NOT_BUS_MASTER = 0;
constexpr u8 ACPI_BUS_MASTER = 1;
constexpr u8 ACPI_GOOD_CONFIGURATION = 0;
constexpr u8 ACPI_ACCEPTABLE_CONFIGURATION = 1;
constexpr u8 ACPI_SUB_OPTIMAL_CONFIGURATION = 2;

// Address-space kinds (resource_type).
constexpr u8 ACPI_MEMORY_RANGE = 0;
constexpr u8 ACPI_IO_RANGE = 1;
constexpr u8 ACPI_BUS_NUMBER_RANGE = 2;
// producer_consumer.
constexpr u8 ACPI_PRODUCER = 0;
constexpr u8 ACPI_CONSUMER = 1;
// write_protect of a memory range.
constexpr u8 ACPI_READ_ONLY_MEMORY = 0;
constexpr u8 ACPI_READ_WRITE_MEMORY = 1;

struct acpi_memory_attribute {
	u8 write_protect; // ACPI_READ_ONLY_MEMORY or ACPI_READ_WRITE_MEMORY
	u8 caching;	  // the range's cache attribute
	u8 range_type;
	u8 translation;
};

struct acpi_io_attribute {
	u8 range_type; // 1 non-ISA only, 2 ISA only, 3 the entire range
	u8 translation;
	u8 translation_type;
	u8 reserved;
};

// The type-specific attributes of an address-space descriptor; for a bus
// range or a vendor's type the flags byte is type_specific[0].
union acpi_resource_attribute {
	struct acpi_memory_attribute mem;
	struct acpi_io_attribute io;
	u8 type_specific[4];
};

// The device a descriptor names as its provider: an ACPI path (null when
// the descriptor names none). The string lives in the same buffer as the
// records.
struct acpi_resource_source {
	u8 index;
	u16 string_length; // with the NUL
	char *string_ptr;
};

// One address-space descriptor in the width of Word: the 16-, 32- and
// 64-bit forms differ only in it.
template <typename Word>
struct acpi_resource_address_form {
	u8 resource_type; // ACPI_MEMORY_RANGE, ACPI_IO_RANGE, ACPI_BUS_NUMBER_RANGE
	u8 producer_consumer;
	u8 decode;
	u8 min_address_fixed;
	u8 max_address_fixed;
	union acpi_resource_attribute info;
	Word granularity;
	Word minimum;
	Word maximum;
	Word translation_offset;
	Word address_length;
	struct acpi_resource_source resource_source;
};
using acpi_resource_address16 = acpi_resource_address_form<u16>;
using acpi_resource_address32 = acpi_resource_address_form<u32>;
using acpi_resource_address64 = acpi_resource_address_form<u64>;

struct acpi_resource_extended_address64 {
	acpi_resource_address64 address;
	u64 type_specific;
};

// A legacy interrupt descriptor lists at most the 16 ISA IRQs.
inline constexpr unsigned int ACPI_IRQ_MAX_INTERRUPTS = 16;

struct acpi_resource_irq {
	u8 descriptor_length; // 2 or 3 bytes of the small descriptor
	u8 triggering;
	u8 polarity;
	u8 shareable;
	u8 interrupt_count;
	u8 interrupts[ACPI_IRQ_MAX_INTERRUPTS];
	u8 wake_capable;
};

struct acpi_resource_dma {
	u8 type;     // ACPI_COMPATIBILITY .. ACPI_TYPE_F
	u8 bus_master;
	u8 transfer; // ACPI_TRANSFER_*
	u8 channel_count;
	u8 channels[8];
};

// A FixedDMA descriptor: the request line and channel a peripheral uses
// on its DMA controller, and the transfer width.
struct acpi_resource_fixed_dma {
	u16 request_lines;
	u16 channels;
	u8 width;
};

struct acpi_resource_start_dependent {
	u8 descriptor_length;
	u8 compatibility_priority;
	u8 performance_robustness;
};

struct acpi_resource_io {
	u8 io_decode; // ACPI_DECODE_10 or ACPI_DECODE_16
	u8 alignment;
	u8 address_length;
	u16 minimum;
	u16 maximum;
};

struct acpi_resource_fixed_io {
	u16 address;
	u8 address_length;
};

// A vendor-defined descriptor with a type identity: the first 16 bytes of
// its data after the identity are kept.
inline constexpr unsigned int ACPI_VENDOR_DATA_KEPT = 16;
struct acpi_resource_vendor_typed {
	u16 byte_length; // sub-type, identity and data
	u8 uuid_subtype;
	u8 uuid[16];
	u8 byte_data[ACPI_VENDOR_DATA_KEPT];
};

struct acpi_resource_memory24 {
	u8 write_protect;
	u16 minimum;
	u16 maximum;
	u16 alignment;
	u16 address_length;
};

struct acpi_resource_memory32 {
	u8 write_protect;
	u32 minimum;
	u32 maximum;
	u32 alignment;
	u32 address_length;
};

struct acpi_resource_fixed_memory32 {
	u8 write_protect; // ACPI_READ_ONLY_MEMORY or ACPI_READ_WRITE_MEMORY
	u32 address;
	u32 address_length;
};

// Interrupts one extended-interrupt record holds: a descriptor may list
// more, and the conversion keeps the first ones. A record is copied onto
// the stack for each callback of a walk, so it stays small.
inline constexpr unsigned int ACPI_EXTENDED_IRQ_MAX_INTERRUPTS = 32;

// The trigger and polarity use the encoding acpi_register_gsi takes
// (triggering 0 level, 1 edge; polarity 0 active high, 1 active low).
struct acpi_resource_extended_irq {
	u8 producer_consumer; // ACPI_PRODUCER or ACPI_CONSUMER
	u8 triggering;
	u8 polarity;
	u8 shareable;
	u8 interrupt_count; // entries used in interrupts
	u32 interrupts[ACPI_EXTENDED_IRQ_MAX_INTERRUPTS];
	u8 wake_capable;
	struct acpi_resource_source resource_source;
};

// A Register descriptor: a generic address structure.
struct acpi_resource_generic_register {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_size;
	u64 address;
};

// GPIO connection kinds, pin configurations and I/O restrictions.
constexpr u8 ACPI_RESOURCE_GPIO_TYPE_INT = 0;
constexpr u8 ACPI_RESOURCE_GPIO_TYPE_IO = 1;
constexpr u8 ACPI_PIN_CONFIG_PULLUP = 1;
constexpr u8 ACPI_IO_RESTRICT_INPUT = 1;
constexpr u8 ACPI_IO_RESTRICT_OUTPUT = 2;
// Interrupt polarity of a GpioInt beyond ACPI_ACTIVE_HIGH and _LOW.
constexpr u8 ACPI_ACTIVE_BOTH = 2;

// A GpioIo or GpioInt descriptor: the lines `pin_table` of the GPIO
// controller at `resource_source`. The pin table stays the template's.
struct acpi_resource_gpio {
	u8 connection_type; // ACPI_RESOURCE_GPIO_TYPE_*
	u8 pin_config;	    // ACPI_PIN_CONFIG_PULLUP, or another configuration
	u8 io_restriction;  // 0 none, ACPI_IO_RESTRICT_*
	u8 triggering;	    // 0 level, 1 edge
	u8 polarity;	    // 0 active high, 1 active low, ACPI_ACTIVE_BOTH
	u16 pin_table_length;
	struct acpi_resource_source resource_source;
	const u16 *pin_table;
	u8 producer_consumer;
	u8 shareable;
	u8 wake_capable;
	u16 drive_strength;   // of an output, in hundredths of mA
	u16 debounce_timeout; // of an input, in hundredths of ms
	u16 vendor_length;
	const u8 *vendor_data;
};

// A serial-bus connection of the SPI kind: the fields SPI enumeration
// reads (clock phase 1: sample on the second edge; clock polarity 1: the
// clock idles high; device polarity 1: select active high).
struct acpi_resource_spi_serialbus {
	u8 type; // ACPI_RESOURCE_SERIAL_TYPE_*
	u8 clock_phase;
	u8 clock_polarity;
	u8 device_polarity;
	u16 device_selection;
	u32 connection_speed;
	u8 producer_consumer;
	u8 slave_mode;
	u8 wire_mode; // 0 four-wire, 1 three-wire
	u8 data_bit_length;
	struct acpi_resource_source resource_source;
};

// A serial-bus connection of the I2C kind.
struct acpi_resource_i2c_serialbus {
	u8 type;
	u8 producer_consumer;
	u8 slave_mode;
	u8 access_mode; // 0 seven-bit, 1 ten-bit addresses
	u16 slave_address;
	u32 connection_speed;
	struct acpi_resource_source resource_source;
};

// A serial-bus connection of the UART kind.
struct acpi_resource_uart_serialbus {
	u8 type;
	u8 producer_consumer;
	u8 slave_mode;
	u8 endian;	 // 0 little, 1 big
	u8 data_bits;	 // 0 five .. 4 nine
	u8 stop_bits;	 // 0 none, 1 one, 2 one and a half, 3 two
	u8 flow_control; // 0 none, 1 hardware, 2 XON/XOFF
	u8 parity;
	u8 lines_enabled;
	u16 rx_fifo_size;
	u16 tx_fifo_size;
	u32 default_baud_rate;
	struct acpi_resource_source resource_source;
};

// What every serial-bus record starts with.
struct acpi_resource_common_serialbus {
	u8 type;
};

struct acpi_resource {
	u32 type;   // ACPI_RESOURCE_TYPE_*
	u32 length; // of the record
	union {
		acpi_resource_irq irq;
		acpi_resource_dma dma;
		acpi_resource_fixed_dma fixed_dma;
		acpi_resource_start_dependent start_dpf;
		acpi_resource_io io;
		acpi_resource_fixed_io fixed_io;
		acpi_resource_vendor_typed vendor_typed;
		acpi_resource_memory24 memory24;
		acpi_resource_memory32 memory32;
		acpi_resource_fixed_memory32 fixed_memory32;
		acpi_resource_extended_irq extended_irq;
		acpi_resource_address16 address16;
		acpi_resource_address32 address32;
		acpi_resource_address64 address64;
		acpi_resource_extended_address64 ext_address64;
		acpi_resource_gpio gpio;
		acpi_resource_spi_serialbus spi_serial_bus;
		acpi_resource_i2c_serialbus i2c_serial_bus;
		acpi_resource_uart_serialbus uart_serial_bus;
		acpi_resource_common_serialbus common_serial_bus;
		acpi_resource_generic_register generic_reg;
	} data;
};

// Called for each descriptor of a walk; a failure status ends the walk
// and becomes its result.
typedef u32 (*acpi_walk_resource_callback)(struct acpi_resource *resource, void *context);
