/* Registers of 8250/16450/16550-compatible UARTs and their bits.
 *
 * Offsets are register numbers before the port's register shift. Several
 * numbers name two registers: one read and one written, or one reached only
 * with a special value in the line-control register (the divisor latch with
 * bit 7 set, the enhanced-feature bank with 0xBF, the National Semiconductor
 * bank with 0xE0).
 */
#ifndef _UAPI_VARNO_SERIAL_REG_H
#define _UAPI_VARNO_SERIAL_REG_H

#define UART_RX 0  /* in: receive buffer */
#define UART_TX 0  /* out: transmit holding */
#define UART_DLL 0 /* divisor latch low byte (LCR bit 7) */
#define UART_TRG 0 /* XR16850 trigger level (LCR 0xBF) */

#define UART_IER 1 /* interrupt enable */
#define UART_DLM 1 /* divisor latch high byte (LCR bit 7) */
#define UART_FCTR 1 /* XR16850 feature control (LCR 0xBF) */
#define UART_IER_RDI 0x01  /* received data available */
#define UART_IER_THRI 0x02 /* transmit holding register empty */
#define UART_IER_RLSI 0x04 /* receiver line status */
#define UART_IER_MSI 0x08  /* modem status */
#define UART_IER_RTOIE 0x10 /* receiver timeout (XScale, Tegra) */
#define UART_IERX_SLEEP 0x10 /* sleep mode (chips that have one) */
#define UART_IER_UUE 0x40  /* UART unit enable (XScale) */

#define UART_IIR 2 /* in: interrupt identification */
#define UART_IIR_NO_INT 0x01 /* no interrupt pending */
#define UART_IIR_ID 0x0e
#define UART_IIR_64BYTE_FIFO 0x20 /* TI16750, after FCR 0x21 */
#define UART_IIR_FIFO_MASK 0xc0

#define UART_FCR 2 /* out: FIFO control */
#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR7_64BYTE 0x20 /* TI16750 64-byte FIFO */
#define UART_FCR_R_TRIG_MASK 0xc0
#define UART_FCR_R_TRIG_00 0x00
#define UART_FCR_R_TRIG_10 0x80

#define UART_EFR 2 /* enhanced features (LCR 0xBF) */
#define UART_EFR_ECB 0x10 /* enhanced control bit */
#define UART_EFR_RTS 0x40
#define UART_EFR_CTS 0x80
#define UART_EFR_PROBE 0xa8 /* value written by the ST16650 test */
#define UART_EXAR_EFR 9 /* where chips with the Exar EFR keep it */

#define UART_LCR 3 /* line control */
#define UART_LCR_DLAB 0x80 /* divisor latch access */
#define UART_LCR_SBC 0x40  /* set break */
#define UART_LCR_SPAR 0x20 /* stick parity */
#define UART_LCR_EPAR 0x10 /* even parity */
#define UART_LCR_PARITY 0x08 /* parity enable */
#define UART_LCR_STOP 0x04 /* two stop bits */
#define UART_LCR_WLEN5 0x00
#define UART_LCR_WLEN6 0x01
#define UART_LCR_WLEN7 0x02
#define UART_LCR_WLEN8 0x03
#define UART_LCR_CONF_MODE_A UART_LCR_DLAB
#define UART_LCR_CONF_MODE_B 0xbf /* enhanced-feature bank */
#define UART_LCR_NSC_BANK 0xe0    /* National Semiconductor bank */

#define UART_MCR 4 /* modem control */
#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08 /* the interrupt gate on PCs */
#define UART_MCR_LOOP 0x10
#define UART_MCR_AFE 0x20 /* automatic flow control */

#define UART_LSR 5 /* line status */
#define UART_LSR_DR 0x01   /* data ready */
#define UART_LSR_OE 0x02   /* overrun */
#define UART_LSR_PE 0x04   /* parity error */
#define UART_LSR_FE 0x08   /* framing error */
#define UART_LSR_BI 0x10   /* break */
#define UART_LSR_THRE 0x20 /* transmit holding register empty */
#define UART_LSR_TEMT 0x40 /* transmitter empty */
#define UART_LSR_BRK_ERROR_BITS 0x1e
#define UART_ICR 5 /* out: 16C950 indexed control data */

#define UART_MSR 6 /* modem status */
#define UART_MSR_DCTS 0x01
#define UART_MSR_DDSR 0x02
#define UART_MSR_TERI 0x04
#define UART_MSR_DDCD 0x08
#define UART_MSR_CTS 0x10
#define UART_MSR_DSR 0x20
#define UART_MSR_RI 0x40
#define UART_MSR_DCD 0x80
#define UART_MSR_ANY_DELTA 0x0f

#define UART_SCR 7 /* scratch; 16C950 index of the indexed registers */

/* Indexed control registers of the 16C950. */
#define UART_ACR 0x00 /* additional control */
#define UART_ACR_TXDIS 0x02 /* transmitter disabled */
#define UART_ACR_ICRRD 0x40 /* indexed registers readable */
#define UART_CSR 0x0c /* channel software reset */
#define UART_ID1 0x08
#define UART_ID2 0x09
#define UART_ID3 0x0a
#define UART_REV 0x0b

/* Exar XR17 registers. */
#define UART_EXAR_INT0 0x80 /* 0x80 to 0x83: read to clear */
#define UART_EXAR_SLEEP 0x8b
#define UART_EXAR_DVID 0x8d

/* RSA boards: registers below the UART (before shifting). */
#define UART_RSA_BASE (-8)
#define UART_RSA_MSR ((UART_RSA_BASE) + 0) /* mode */
#define UART_RSA_FRR ((UART_RSA_BASE) + 2) /* FIFO reset */
#define UART_RSA_MSR_FIFO 0x04

#endif
