/*
 * tarn10g: the project's 10 Gigabit Ethernet controller model as a QEMU PCI
 * device, so that the firmware's own PCI bus driver enumerates it, dispatches
 * the option ROM from its ROM BAR and the driver reaches real MMIO and DMA.
 *
 * One device is one port (one PCI function).  A second tarn10g at function 1
 * of the same slot without a netdev of its own joins function 0's wire: every
 * frame from the backend goes to both ports, whose filters decide, and both
 * transmit through function 0's backend.  See docs/qemu-device.md.
 */

#include "qemu/osdep.h"
#include "qapi/error.h"
#include "qapi/visitor.h"
#include "qemu/module.h"
#include "qemu/timer.h"
#include "qemu/units.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bus.h"
#include "hw/qdev-properties.h"
#include "migration/vmstate.h"
#include "net/net.h"

#include "Tarn10gModel.h"

#define TYPE_TARN10G "tarn10g"
OBJECT_DECLARE_SIMPLE_TYPE(Tarn10gState, TARN10G)

#define TARN10G_VENDOR_ID   0x8088
#define TARN10G_BAR0_BYTES  (128 * KiB)
/* Configuration bytes QEMU's PCI core owns: command and status, header type,
 * the BARs, the ROM BAR and the interrupt line and pin.  The rest comes from
 * the model; from the capability list on, reads and writes go to it. */
#define TARN10G_MODEL_CONFIG_START 0x40

struct Tarn10gState {
    PCIDevice parent_obj;

    MemoryRegion mmio;
    NICState *nic;
    NICConf conf;
    Tarn10gModel *model;
    Tarn10gSettings settings;

    /* Properties. */
    uint16_t device_id;
    char *module;
    bool link;
    char *fault;

    /* Inside the model: a frame from the backend must wait (see receive). */
    bool in_model;
    bool rx_deferred;
};

/* The port whose backend carries this port's frames: itself, or function 0. */
static Tarn10gState *tarn10g_wire_owner(Tarn10gState *s)
{
    if (s->nic) {
        return s;
    }
    PCIDevice *f0 = pci_get_function_0(PCI_DEVICE(s));
    if (f0 && f0 != PCI_DEVICE(s) && object_dynamic_cast(OBJECT(f0), TYPE_TARN10G)) {
        Tarn10gState *owner = TARN10G(f0);
        return owner->nic ? owner : NULL;
    }
    return NULL;
}

/* Function 1 of the owner's slot when it is a port that joined the owner's wire. */
static Tarn10gState *tarn10g_joined_port(Tarn10gState *owner)
{
    PCIDevice *pdev = PCI_DEVICE(owner);
    PCIDevice *f1;

    if (PCI_FUNC(pdev->devfn) != 0) {
        return NULL;
    }
    f1 = pci_get_bus(pdev)->devices[PCI_DEVFN(PCI_SLOT(pdev->devfn), 1)];
    if (f1 && object_dynamic_cast(OBJECT(f1), TYPE_TARN10G) && !TARN10G(f1)->nic) {
        return TARN10G(f1);
    }
    return NULL;
}

/* Leaves the model; frames that arrived meanwhile are delivered now. */
static void tarn10g_leave_model(Tarn10gState *s)
{
    Tarn10gState *owner = tarn10g_wire_owner(s);

    s->in_model = false;
    if (owner && owner->rx_deferred) {
        owner->rx_deferred = false;
        qemu_flush_queued_packets(qemu_get_queue(owner->nic));
    }
}

/*
 * BAR 0.  The model decodes 32-bit registers.  A narrower access gets the
 * bytes of the register it falls in: a read is a read of that register (with
 * its side effects, as a read with byte enables is on the bus), a write
 * changes only its bytes of the register's stored value.
 */
static uint64_t tarn10g_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    Tarn10gState *s = opaque;
    uint32_t shift = (addr & 3) * 8;
    uint32_t value;

    s->in_model = true;
    value = tarn10g_model_read32(s->model, addr & ~3ULL);
    tarn10g_leave_model(s);
    return size == 4 ? value : (value >> shift) & ((1u << (size * 8)) - 1);
}

static void tarn10g_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    Tarn10gState *s = opaque;
    uint32_t offset = addr & ~3ULL;
    uint32_t value = val;

    s->in_model = true;
    if (size != 4) {
        uint32_t shift = (addr & 3) * 8;
        uint32_t mask = ((1u << (size * 8)) - 1) << shift;
        value = (tarn10g_model_peek32(s->model, offset) & ~mask) | ((value << shift) & mask);
    }
    tarn10g_model_write32(s->model, offset, value);
    tarn10g_leave_model(s);
}

static const MemoryRegionOps tarn10g_mmio_ops = {
    .read = tarn10g_mmio_read,
    .write = tarn10g_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .min_access_size = 1, .max_access_size = 4, .unaligned = false },
    .impl = { .min_access_size = 1, .max_access_size = 4 },
};

static uint32_t tarn10g_config_read(PCIDevice *pdev, uint32_t addr, int len)
{
    Tarn10gState *s = TARN10G(pdev);
    uint8_t bytes[4] = { 0 };

    if (addr < TARN10G_MODEL_CONFIG_START) {
        return pci_default_read_config(pdev, addr, len);
    }
    tarn10g_model_config_read(s->model, addr, bytes, len);
    return ldl_le_p(bytes);
}

static void tarn10g_config_write(PCIDevice *pdev, uint32_t addr, uint32_t val, int len)
{
    Tarn10gState *s = TARN10G(pdev);
    uint8_t bytes[4];

    pci_default_write_config(pdev, addr, val, len);
    stl_le_p(bytes, val);
    if (addr >= TARN10G_MODEL_CONFIG_START || ranges_overlap(addr, len, PCI_COMMAND, 2)) {
        tarn10g_model_config_write(s->model, addr, bytes, len);
    }
}

/* Copies the model's identity into the configuration header QEMU answers from. */
static void tarn10g_load_config_header(Tarn10gState *s)
{
    static const struct { uint8_t start, end; } from_model[] = {
        { PCI_VENDOR_ID, PCI_COMMAND },
        { PCI_STATUS, PCI_HEADER_TYPE },
        { PCI_BIST, PCI_BASE_ADDRESS_0 },
        { PCI_CARDBUS_CIS, PCI_ROM_ADDRESS },
        { PCI_CAPABILITY_LIST, PCI_INTERRUPT_LINE },
        { PCI_MIN_GNT, TARN10G_MODEL_CONFIG_START },
    };
    uint8_t *config = PCI_DEVICE(s)->config;

    for (size_t i = 0; i < ARRAY_SIZE(from_model); i++) {
        tarn10g_model_config_read(s->model, from_model[i].start,
                                  config + from_model[i].start,
                                  from_model[i].end - from_model[i].start);
    }
    config[PCI_INTERRUPT_PIN] = 1;
}

static uint64_t tarn10g_now_us(void *opaque)
{
    return qemu_clock_get_us(QEMU_CLOCK_VIRTUAL);
}

static bool tarn10g_dma_read(void *opaque, uint64_t addr, void *buf, uint32_t len)
{
    return pci_dma_read(PCI_DEVICE(opaque), addr, buf, len) == MEMTX_OK;
}

static bool tarn10g_dma_write(void *opaque, uint64_t addr, const void *buf, uint32_t len)
{
    return pci_dma_write(PCI_DEVICE(opaque), addr, buf, len) == MEMTX_OK;
}

static void tarn10g_wire_transmit(void *opaque, const uint8_t *frame, uint32_t len)
{
    Tarn10gState *owner = tarn10g_wire_owner(opaque);

    if (owner) {
        qemu_send_packet(qemu_get_queue(owner->nic), frame, len);
    }
}

/*
 * A frame from the backend.  The backend may answer inside the port's own
 * transmit (the user network replies to ARP and ping at once), when the model
 * is in the middle of a register write: then the frame is left queued in
 * QEMU's net layer and delivered when the model is left.  Otherwise every
 * port on the wire gets it, and a frame a port cannot take (receiver off, no
 * free descriptor, too long) is dropped there and counted by its model, as
 * the hardware drops it.
 */
static ssize_t tarn10g_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    Tarn10gState *s = qemu_get_nic_opaque(nc);
    Tarn10gState *joined = tarn10g_joined_port(s);

    if (s->in_model || (joined && joined->in_model)) {
        s->rx_deferred = true;
        return 0;
    }
    tarn10g_model_receive(s->model, buf, size);
    if (joined) {
        tarn10g_model_receive(joined->model, buf, size);
    }
    return size;
}

/* The monitor's set_link: the wire's link goes up or down on every port on it. */
static void tarn10g_link_status_changed(NetClientState *nc)
{
    Tarn10gState *s = qemu_get_nic_opaque(nc);
    Tarn10gState *joined = tarn10g_joined_port(s);

    tarn10g_model_set_link(s->model, !nc->link_down);
    if (joined) {
        tarn10g_model_set_link(joined->model, !nc->link_down);
    }
}

static NetClientInfo tarn10g_net_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = tarn10g_receive,
    .link_status_changed = tarn10g_link_status_changed,
};

static bool tarn10g_wire_link(Tarn10gState *s)
{
    Tarn10gState *owner = tarn10g_wire_owner(s);

    return s->link && !(owner && qemu_get_queue(owner->nic)->link_down);
}

static void tarn10g_power_on(Tarn10gState *s)
{
    Tarn10gHost host = {
        .opaque = s,
        .now_us = tarn10g_now_us,
        .dma_read = tarn10g_dma_read,
        .dma_write = tarn10g_dma_write,
        .wire_transmit = tarn10g_wire_transmit,
    };

    s->settings.link_up = tarn10g_wire_link(s);
    tarn10g_model_init(s->model, &host, &s->settings);
    s->in_model = false;
}

/* A guest or system reset powers the port on again, as a slot reset does. */
static void tarn10g_reset(DeviceState *dev)
{
    tarn10g_power_on(TARN10G(dev));
}

static const struct { const char *name; Tarn10gFault fault; } tarn10g_faults[] = {
    { "none", TARN10G_FAULT_NONE },
    { "dead", TARN10G_FAULT_DEAD },
    { "semaphore-stuck", TARN10G_FAULT_SEMAPHORE_STUCK },
    { "command-hung", TARN10G_FAULT_COMMAND_HUNG },
    { "module-silent", TARN10G_FAULT_MODULE_SILENT },
};

static bool tarn10g_parse_settings(Tarn10gState *s, Error **errp)
{
    static const uint8_t default_mac[6] = { 0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C };
    static const uint8_t unset_mac[6] = { 0 };
    PCIDevice *pdev = PCI_DEVICE(s);
    Tarn10gSettings *t = &s->settings;
    size_t i;

    if (s->device_id != 0x1001 && s->device_id != 0x2001) {
        error_setg(errp, "tarn10g: device-id must be 0x1001 or 0x2001");
        return false;
    }
    if (PCI_FUNC(pdev->devfn) > 1) {
        error_setg(errp, "tarn10g: a port is function 0 or 1 of its slot");
        return false;
    }
    t->module = tarn10g_module_index(s->module ? s->module : "sr");
    if (t->module < 0) {
        error_setg(errp, "tarn10g: module must be one of %s", tarn10g_module_names());
        return false;
    }
    for (i = 0; i < ARRAY_SIZE(tarn10g_faults); i++) {
        if (!strcmp(s->fault ? s->fault : "none", tarn10g_faults[i].name)) {
            break;
        }
    }
    if (i == ARRAY_SIZE(tarn10g_faults)) {
        error_setg(errp, "tarn10g: fault must be none, dead, semaphore-stuck, "
                   "command-hung or module-silent");
        return false;
    }
    t->fault = tarn10g_faults[i].fault;
    t->device_id = s->device_id;
    t->lan_port = PCI_FUNC(pdev->devfn);
    /* The adapter's own address unless mac= gives one; port 1 is port 0 plus one. */
    if (!memcmp(s->conf.macaddr.a, unset_mac, 6)) {
        memcpy(s->conf.macaddr.a, default_mac, 6);
        s->conf.macaddr.a[5] += t->lan_port;
    }
    memcpy(t->mac, s->conf.macaddr.a, 6);
    return true;
}

static void tarn10g_realize(PCIDevice *pdev, Error **errp)
{
    Tarn10gState *s = TARN10G(pdev);
    DeviceState *dev = DEVICE(pdev);

    if (!tarn10g_parse_settings(s, errp)) {
        return;
    }
    s->model = g_malloc0(tarn10g_model_size());
    tarn10g_power_on(s);
    tarn10g_load_config_header(s);

    memory_region_init_io(&s->mmio, OBJECT(s), &tarn10g_mmio_ops, s,
                          "tarn10g-mmio", TARN10G_BAR0_BYTES);
    pci_register_bar(pdev, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mmio);

    if (s->conf.peers.ncs[0]) {
        s->nic = qemu_new_nic(&tarn10g_net_info, &s->conf,
                              object_get_typename(OBJECT(s)), dev->id,
                              &dev->mem_reentrancy_guard, s);
        qemu_format_nic_info_str(qemu_get_queue(s->nic), s->conf.macaddr.a);
    }
}

static void tarn10g_exit(PCIDevice *pdev)
{
    Tarn10gState *s = TARN10G(pdev);

    if (s->nic) {
        qemu_del_nic(s->nic);
    }
    g_free(s->model);
}

/* Read-only counts of what the port did with frames, for `qom-get`. */
static void tarn10g_get_frame_count(Object *obj, Visitor *v, const char *name,
                                    void *opaque, Error **errp)
{
    Tarn10gState *s = TARN10G(obj);
    Tarn10gFrameStats stats;
    uint32_t value;

    tarn10g_model_frame_stats(s->model, &stats);
    value = *(uint32_t *)((uint8_t *)&stats + (uintptr_t)opaque);
    visit_type_uint32(v, name, &value, errp);
}

static void tarn10g_instance_init(Object *obj)
{
    static const struct { const char *name; size_t offset; } counts[] = {
        { "tx-sent", offsetof(Tarn10gFrameStats, tx_sent) },
        { "tx-dropped", offsetof(Tarn10gFrameStats, tx_dropped) },
        { "rx-delivered", offsetof(Tarn10gFrameStats, rx_delivered) },
        { "rx-dropped", offsetof(Tarn10gFrameStats, rx_dropped) },
        { "rx-filtered", offsetof(Tarn10gFrameStats, rx_filtered) },
        { "dma-faults", offsetof(Tarn10gFrameStats, dma_faults) },
    };

    for (size_t i = 0; i < ARRAY_SIZE(counts); i++) {
        object_property_add(obj, counts[i].name, "uint32", tarn10g_get_frame_count,
                            NULL, NULL, (void *)(uintptr_t)counts[i].offset);
    }
}

static Property tarn10g_properties[] = {
    DEFINE_NIC_PROPERTIES(Tarn10gState, conf),
    DEFINE_PROP_UINT16("device-id", Tarn10gState, device_id, 0x1001),
    DEFINE_PROP_STRING("module", Tarn10gState, module),
    DEFINE_PROP_BOOL("link", Tarn10gState, link, true),
    DEFINE_PROP_STRING("fault", Tarn10gState, fault),
    DEFINE_PROP_END_OF_LIST(),
};

/* The model's state is not described for migration: a port cannot move. */
static const VMStateDescription tarn10g_vmstate = {
    .name = TYPE_TARN10G,
    .unmigratable = 1,
};

static void tarn10g_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);

    k->realize = tarn10g_realize;
    k->exit = tarn10g_exit;
    k->config_read = tarn10g_config_read;
    k->config_write = tarn10g_config_write;
    k->vendor_id = TARN10G_VENDOR_ID;
    k->device_id = 0x1001;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    dc->reset = tarn10g_reset;
    dc->vmsd = &tarn10g_vmstate;
    dc->desc = "Vantrel 10 Gigabit Ethernet port (the project's controller model)";
    device_class_set_props(dc, tarn10g_properties);
    set_bit(DEVICE_CATEGORY_NETWORK, dc->categories);
}

static const TypeInfo tarn10g_info = {
    .name = TYPE_TARN10G,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(Tarn10gState),
    .instance_init = tarn10g_instance_init,
    .class_init = tarn10g_class_init,
    .interfaces = (InterfaceInfo[]) {
        { INTERFACE_CONVENTIONAL_PCI_DEVICE },
        { },
    },
};

static void tarn10g_register_types(void)
{
    type_register_static(&tarn10g_info);
}

type_init(tarn10g_register_types)
