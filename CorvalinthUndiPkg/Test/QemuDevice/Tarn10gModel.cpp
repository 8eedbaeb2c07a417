/*
 * The C interface of Tarn10gModel.h over TarnModel::Controller.  QEMU
 * allocates the model (tarn10g_model_size bytes, zeroed); the model has no
 * constructor and needs no C++ runtime.
 */

#include "Tarn10gModel.h"

// Setup copies the model's sources into model/ beside this file in QEMU's tree.
#include "model/ControllerModel.h"

namespace {

// Ties a module name, as the device's module property spells it, to the kind the model is
// configured with.
struct ModuleName {
    const char              *Name;
    TarnModel::ModuleKind   Kind;
};

// The position of a row is its module index: tarn10g_module_index returns it and
// tarn10g_model_init uses it to pick the Kind, so "sr" is 3 in both. A new row also needs its name
// in the text of tarn10g_module_names, which is kept by hand.
constexpr ModuleName kModules[] = {
    { "absent",      TarnModel::ModuleKind::Absent                   },
    { "dac",         TarnModel::ModuleKind::PassiveDirectAttach      },
    { "active-dac",  TarnModel::ModuleKind::ActiveDirectAttach       },
    { "sr",          TarnModel::ModuleKind::Sr                       },
    { "lr",          TarnModel::ModuleKind::Lr                       },
    { "dual-rate",   TarnModel::ModuleKind::DualRateSr               },
    { "1000base-t",  TarnModel::ModuleKind::Base1000T                },
    { "sx",          TarnModel::ModuleKind::Sx                       },
    { "lx",          TarnModel::ModuleKind::Lx                       },
    { "unsupported", TarnModel::ModuleKind::UnsupportedSfp           },
    { "qsfp",        TarnModel::ModuleKind::Qsfp                     },
};

/* The branding row of the dual-port server adapter. */
constexpr uint16_t kSubsystemVendorId = 0x8088;
constexpr uint16_t kSubsystemId       = 0x1000;

// What an opaque Tarn10gModel pointer really points to. It keeps the host's callbacks and the
// chosen fault beside the model, because the callbacks below get only a context pointer and have
// to find both the function and its opaque value from it.
struct Binding {
    TarnModel::Controller   Model;
    Tarn10gHost             Host;
    Tarn10gFault            Fault;
};

// The cast holds only for memory of at least tarn10g_model_size bytes that tarn10g_model_init has
// filled in.
Binding *
Bound (Tarn10gModel *m)
{
    return reinterpret_cast<Binding *>(m);
}

// Stops at the first difference or at the end of a, so the last comparison is true only when both
// strings end together: "dac" against "dac-x" compares '\0' with '-' and fails.
bool
SameText (const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// This and the next three functions adapt the model's callbacks to the host's: Context is the
// Binding given to Init, and the host gets its own opaque pointer back.
uint64_t
NowUs (void *Context)
{
    Binding *b = static_cast<Binding *>(Context);
    return b->Host.now_us(b->Host.opaque);
}

bool
DmaRead (void *Context, uint64_t Address, void *Buffer, uint32_t Length)
{
    Binding *b = static_cast<Binding *>(Context);
    return b->Host.dma_read(b->Host.opaque, Address, Buffer, Length);
}

bool
DmaWrite (void *Context, uint64_t Address, const void *Buffer, uint32_t Length)
{
    Binding *b = static_cast<Binding *>(Context);
    return b->Host.dma_write(b->Host.opaque, Address, Buffer, Length);
}

void
WireTransmit (void *Context, const uint8_t *Frame, uint32_t Length)
{
    Binding *b = static_cast<Binding *>(Context);
    b->Host.wire_transmit(b->Host.opaque, Frame, Length);
}

}  // namespace

extern "C" {

size_t
tarn10g_model_size(void)
{
    return sizeof(Binding);
}

// The match is exact and case-sensitive. The -1 for an unknown name must be rejected before the
// settings reach tarn10g_model_init, which indexes kModules without a check.
int
tarn10g_module_index(const char *name)
{
    for (size_t i = 0; i < sizeof(kModules) / sizeof(kModules[0]); i++) {
        if (SameText(name, kModules[i].Name)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char *
tarn10g_module_names(void)
{
    return "absent, dac, active-dac, sr, lr, dual-rate, 1000base-t, sx, lx, unsupported, qsfp";
}

// Runs at realize and again at every device reset, on the same memory.
void
tarn10g_model_init(Tarn10gModel *m, const Tarn10gHost *host, const Tarn10gSettings *settings)
{
    Binding *b = Bound(m);
    // Copied by value, so the caller's struct may live on its stack; what opaque points to must
    // outlive the model.
    b->Host  = *host;
    b->Fault = settings->fault;

    TarnModel::ModelConfig Config;
    TarnModel::InitModelConfig(Config);
    Config.DeviceId          = settings->device_id;
    Config.SubsystemVendorId = kSubsystemVendorId;
    Config.SubsystemId       = kSubsystemId;
    Config.LanPort           = settings->lan_port;
    for (int i = 0; i < 6; i++) {
        Config.MacAddress[i] = settings->mac[i];
    }
    Config.Module = kModules[settings->module].Kind;
    Config.LinkUp = settings->link_up;
    /* QEMU itself enforces Memory Space and Bus Master Enable on the BAR and on DMA. */
    Config.EnforceCommandRegister = false;

    TarnModel::ModelHost Host = { b, NowUs, DmaRead, DmaWrite, WireTransmit };
    b->Model.Init(Host, Config);
    /* The model's access log is for host tests; in QEMU it only costs time. */
    b->Model.SetAccessLogEnabled(false);

    // TARN10G_FAULT_DEAD takes the default branch because it needs no switch in the model: the
    // register and receive functions below test b->Fault themselves.
    switch (settings->fault) {
    case TARN10G_FAULT_SEMAPHORE_STUCK:
        b->Model.SetSemaphoreStuck(true);
        break;
    case TARN10G_FAULT_COMMAND_HUNG:
        b->Model.SetCommandChannelHung(true);
        break;
    case TARN10G_FAULT_MODULE_SILENT:
        b->Model.SetModuleAnswers(false);
        break;
    default:
        break;
    }
}

// A dead port answers 0 without entering the model, so the read has no side effects there.
uint32_t
tarn10g_model_read32(Tarn10gModel *m, uint32_t offset)
{
    Binding *b = Bound(m);
    return (b->Fault == TARN10G_FAULT_DEAD) ? 0 : b->Model.MmioRead32(offset);
}

void
tarn10g_model_write32(Tarn10gModel *m, uint32_t offset, uint32_t value)
{
    Binding *b = Bound(m);
    if (b->Fault != TARN10G_FAULT_DEAD) {
        b->Model.MmioWrite32(offset, value);
    }
}

// Lets the device merge a one- or two-byte write into the register's present value before it calls
// tarn10g_model_write32.
uint32_t
tarn10g_model_peek32(Tarn10gModel *m, uint32_t offset)
{
    Binding *b = Bound(m);
    return (b->Fault == TARN10G_FAULT_DEAD) ? 0 : b->Model.PeekRegister(offset);
}

// Configuration space ignores the dead fault, so such a port still shows its identity on the bus.
void
tarn10g_model_config_read(Tarn10gModel *m, uint32_t offset, void *buf, uint32_t len)
{
    Bound(m)->Model.ConfigRead(offset, buf, len);
}

void
tarn10g_model_config_write(Tarn10gModel *m, uint32_t offset, const void *buf, uint32_t len)
{
    Bound(m)->Model.ConfigWrite(offset, buf, len);
}

bool
tarn10g_model_receive(Tarn10gModel *m, const uint8_t *frame, uint32_t len)
{
    Binding *b = Bound(m);
    return (b->Fault != TARN10G_FAULT_DEAD) && b->Model.ReceiveFromWire(frame, len);
}

void
tarn10g_model_set_link(Tarn10gModel *m, bool up)
{
    Bound(m)->Model.SetLinkUp(up);
}

void
tarn10g_model_frame_stats(Tarn10gModel *m, Tarn10gFrameStats *stats)
{
    const TarnModel::ModelStats &s = Bound(m)->Model.Stats();
    // Frames looped back inside the port count as sent, although they never reach the wire.
    stats->tx_sent      = s.WireFramesSent + s.LoopbackFrames;
    stats->tx_dropped   = s.TxDroppedNoLink + s.TxDroppedMalformed;
    stats->rx_delivered = s.RxDelivered;
    stats->rx_dropped   = s.RxDroppedNoDescriptor + s.RxDroppedTooLong +
                          s.RxIgnoredReceiverOff + s.RxDroppedOnRequest + s.RxDroppedPaused;
    stats->rx_filtered  = s.RxDroppedByFilter;
    stats->dma_faults   = s.DmaFaults;
}

}  // extern "C"
