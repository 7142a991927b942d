// pelmar: the acqdev driver of the three-port, 24-line peripheral interface
// chip in mode 0.
//
// As a driver of its own it attaches a device with up to 32 I/O bases, one
// digital-I/O subdevice per chip. Board drivers reuse the exported set-up
// functions for a chip of theirs, with their own register access where the
// chip is not on plain I/O ports.
#include <asm/io.h>
#include <varno/acqdev.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/module.h>
#include <varno/pelmar.h>

namespace {

subdev_pelmar_private *private_of(struct acqdev_subdevice *s)
{
	return static_cast<subdev_pelmar_private *>(s->private_data);
}

int read_port(subdev_pelmar_private *spriv, int port)
{
	return spriv->io(0, port, 0, spriv->iobase);
}

void write_port(subdev_pelmar_private *spriv, int port, int data)
{
	spriv->io(1, port, data, spriv->iobase);
}

// Rewrites the control word from the subdevice's output channels.
void subdev_pelmar_do_config(struct acqdev_subdevice *s)
{
	write_port(private_of(s), PELMAR_CONTROL, pelmar_control_word(s->io_bits));
}

} // namespace

// The built-in register access: plain I/O ports at the base.
extern "C" int subdev_pelmar_io(int dir, int port, int data, unsigned long iobase)
{
	u16 address = static_cast<u16>(iobase + static_cast<unsigned long>(port));
	if (dir) {
		outb(static_cast<u8>(data), address);
		return 0;
	}
	return inb(address);
}

extern "C" int subdev_pelmar_insn(struct acqdev_device *, struct acqdev_subdevice *s, struct acqdev_insn *insn,
				  unsigned int *data)
{
	subdev_pelmar_private *spriv = private_of(s);
	unsigned int mask = acqdev_dio_update_state(s, data);
	if (mask) {
		if (mask & PELMAR_GROUP_A)
			write_port(spriv, PELMAR_PORT_A, s->state & 0xff);
		if (mask & PELMAR_GROUP_B)
			write_port(spriv, PELMAR_PORT_B, (s->state >> 8) & 0xff);
		if (mask & (PELMAR_GROUP_C_LOW | PELMAR_GROUP_C_HIGH))
			write_port(spriv, PELMAR_PORT_C, (s->state >> 16) & 0xff);
	}
	unsigned int a = static_cast<unsigned int>(read_port(spriv, PELMAR_PORT_A)) & 0xff;
	unsigned int b = static_cast<unsigned int>(read_port(spriv, PELMAR_PORT_B)) & 0xff;
	unsigned int c = static_cast<unsigned int>(read_port(spriv, PELMAR_PORT_C)) & 0xff;
	data[1] = a | b << 8 | c << 16;
	return static_cast<int>(insn->n);
}

extern "C" int subdev_pelmar_insn_config(struct acqdev_device *dev, struct acqdev_subdevice *s,
					 struct acqdev_insn *insn, unsigned int *data)
{
	unsigned int mask = pelmar_group_mask(acqdev_chan(insn->chanspec));
	int ret = acqdev_dio_insn_config(dev, s, insn, data, mask);
	if (ret)
		return ret;
	subdev_pelmar_do_config(s);
	return static_cast<int>(insn->n);
}

extern "C" int subdev_pelmar_cmdtest(struct acqdev_device *, struct acqdev_subdevice *, struct acqdev_cmd *cmd)
{
	return pelmar_cmdtest_rules(*cmd);
}

// Samples come from the board's interrupt; there is nothing to start.
extern "C" int subdev_pelmar_cmd(struct acqdev_device *, struct acqdev_subdevice *)
{
	return 0;
}

extern "C" int subdev_pelmar_cancel(struct acqdev_device *, struct acqdev_subdevice *)
{
	return 0;
}

extern "C" void subdev_pelmar_interrupt(struct acqdev_device *dev, struct acqdev_subdevice *s)
{
	subdev_pelmar_private *spriv = private_of(s);
	u8 a = static_cast<u8>(read_port(spriv, PELMAR_PORT_A));
	u8 b = static_cast<u8>(read_port(spriv, PELMAR_PORT_B));
	acqdev_buf_put(s, pelmar_sample(a, b));
	s->async->events |= ACQDEV_CB_EOS;
	acqdev_event(dev, s);
}
EXPORT_SYMBOL(subdev_pelmar_interrupt);

extern "C" int subdev_pelmar_init(struct acqdev_device *, struct acqdev_subdevice *s, pelmar_io_fn io,
				  unsigned long iobase)
{
	auto *spriv = static_cast<subdev_pelmar_private *>(acqdev_alloc_spriv(s, sizeof(subdev_pelmar_private)));
	if (!spriv)
		return -ENOMEM;
	spriv->iobase = iobase;
	spriv->io = io ? io : subdev_pelmar_io;

	s->type = ACQDEV_SUBD_DIO;
	s->subdev_flags = ACQDEV_SDF_READABLE | ACQDEV_SDF_WRITABLE;
	s->n_chan = PELMAR_CHANNELS;
	s->range_table = &range_unipolar5;
	s->maxdata = 1;
	s->insn_bits = subdev_pelmar_insn;
	s->insn_config = subdev_pelmar_insn_config;
	subdev_pelmar_do_config(s);
	return 0;
}
EXPORT_SYMBOL(subdev_pelmar_init);

extern "C" int subdev_pelmar_init_irq(struct acqdev_device *dev, struct acqdev_subdevice *s, pelmar_io_fn io,
				      unsigned long iobase)
{
	int ret = subdev_pelmar_init(dev, s, io, iobase);
	if (ret)
		return ret;
	s->len_chanlist = 1;
	s->do_cmdtest = subdev_pelmar_cmdtest;
	s->do_cmd = subdev_pelmar_cmd;
	s->cancel = subdev_pelmar_cancel;
	return 0;
}
EXPORT_SYMBOL(subdev_pelmar_init_irq);

namespace {

int dev_pelmar_attach(struct acqdev_device *dev, struct acqdev_devconfig *it)
{
	int nchips = 0;
	while (nchips < ACQDEV_NDEVCONFOPTS && it->options[nchips])
		nchips++;
	if (!nchips) {
		dev_warn(dev->class_dev, "no devices specified\n");
		return -EINVAL;
	}
	int ret = acqdev_alloc_subdevices(dev, nchips);
	if (ret)
		return ret;

	for (int i = 0; i < nchips; i++) {
		struct acqdev_subdevice *s = &dev->subdevices[i];
		// The option is the chip's port number, taken as an unsigned
		// address like any I/O base.
		unsigned long iobase = static_cast<unsigned int>(it->options[i]);
		if (__acqdev_request_region(dev, iobase, PELMAR_REGION_SIZE)) {
			s->type = ACQDEV_SUBD_UNUSED;
			continue;
		}
		ret = subdev_pelmar_init(dev, s, nullptr, iobase);
		if (ret) {
			// The subdevice stays unused, so detach would not
			// release this region: release it here.
			release_region(iobase, PELMAR_REGION_SIZE);
			return ret;
		}
	}
	return 0;
}

void dev_pelmar_detach(struct acqdev_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++) {
		struct acqdev_subdevice *s = &dev->subdevices[i];
		if (s->type == ACQDEV_SUBD_UNUSED)
			continue;
		release_region(private_of(s)->iobase, PELMAR_REGION_SIZE);
	}
}

struct acqdev_driver pelmar_driver = {
	.driver_name = "pelmar",
	.module = THIS_MODULE,
	.attach = dev_pelmar_attach,
	.detach = dev_pelmar_detach,
	.next = nullptr,
};

int __init pelmar_module_init(void)
{
	return acqdev_driver_register(&pelmar_driver);
}

void pelmar_module_exit(void)
{
	acqdev_driver_unregister(&pelmar_driver);
}

} // namespace

module_init(pelmar_module_init);
module_exit(pelmar_module_exit);
