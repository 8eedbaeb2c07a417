# What the scenarios put on a q35 machine: the port, virtio disk, network and
# random-number source, and the displays of the setup-page screenshots.
CONFIG_Q35=y
CONFIG_TARN10G=y
CONFIG_VIRTIO_PCI=y
CONFIG_VIRTIO_BLK=y
CONFIG_VIRTIO_NET=y
CONFIG_VIRTIO_RNG=y
CONFIG_VIRTIO_GPU=y
CONFIG_VGA_PCI=y
