/*
 * The controller model as the QEMU device sees it: a C interface over the
 * project's C++ model (CorvalinthUndiPkg/Test/ControllerModel), so that no
 * QEMU header meets C++ and no model header meets QEMU.
 */

#ifndef TARN10G_MODEL_H
#define TARN10G_MODEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Tarn10gModel Tarn10gModel;

/* What the model needs from QEMU: its clock, DMA and the wire. */
typedef struct Tarn10gHost {
    void     *opaque;
    uint64_t (*now_us)(void *opaque);
    bool     (*dma_read)(void *opaque, uint64_t addr, void *buf, uint32_t len);
    bool     (*dma_write)(void *opaque, uint64_t addr, const void *buf, uint32_t len);
    void     (*wire_transmit)(void *opaque, const uint8_t *frame, uint32_t len);
} Tarn10gHost;

typedef enum Tarn10gFault {
    TARN10G_FAULT_NONE,
    TARN10G_FAULT_DEAD,             /* every register reads 0, writes are lost */
    TARN10G_FAULT_SEMAPHORE_STUCK,  /* the firmware never gives the semaphore back */
    TARN10G_FAULT_COMMAND_HUNG,     /* firmware commands never complete */
    TARN10G_FAULT_MODULE_SILENT,    /* the module is present but never answers on I2C */
} Tarn10gFault;

/* Power-on identity and knobs of one port. */
typedef struct Tarn10gSettings {
    uint16_t     device_id;
    uint8_t      lan_port;
    uint8_t      mac[6];
    int          module;          /* index into the module names, see tarn10g_module_index */
    bool         link_up;
    Tarn10gFault fault;
} Tarn10gSettings;

/* Counts of what the port did with frames, beyond its own counter registers. */
typedef struct Tarn10gFrameStats {
    uint32_t tx_sent;
    uint32_t tx_dropped;        /* no link or malformed */
    uint32_t rx_delivered;
    uint32_t rx_dropped;        /* no descriptor, too long, receiver off, paused or by request */
    uint32_t rx_filtered;
    uint32_t dma_faults;        /* DMA the platform refused */
} Tarn10gFrameStats;

size_t   tarn10g_model_size(void);
/* Index of a module name ("sr", "unsupported", ...), -1 when unknown. */
int      tarn10g_module_index(const char *name);
const char *tarn10g_module_names(void);

void     tarn10g_model_init(Tarn10gModel *m, const Tarn10gHost *host,
                            const Tarn10gSettings *settings);
uint32_t tarn10g_model_read32(Tarn10gModel *m, uint32_t offset);
void     tarn10g_model_write32(Tarn10gModel *m, uint32_t offset, uint32_t value);
uint32_t tarn10g_model_peek32(Tarn10gModel *m, uint32_t offset);
void     tarn10g_model_config_read(Tarn10gModel *m, uint32_t offset, void *buf, uint32_t len);
void     tarn10g_model_config_write(Tarn10gModel *m, uint32_t offset, const void *buf,
                                    uint32_t len);
bool     tarn10g_model_receive(Tarn10gModel *m, const uint8_t *frame, uint32_t len);
void     tarn10g_model_set_link(Tarn10gModel *m, bool up);
void     tarn10g_model_frame_stats(Tarn10gModel *m, Tarn10gFrameStats *stats);

#ifdef __cplusplus
}
#endif

#endif
