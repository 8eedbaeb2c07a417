# Entry points for developers and CI.  `make run` is the main job, `make test`
# the test command; the others are the steps they are made of.

.PHONY: run test setup build rom signed-rom sizes host-test qemu-test bench bench-tsc clean

run:
	bash scripts/run.sh

test:
	bash scripts/test.sh

setup:
	bash scripts/setup.sh

build:
	bash scripts/build-firmware.sh

# The option ROM (build/rom/TarnUndiDxe.rom; EDK2_RELEASE=2025.02 for the other
# tree), and the same signed with the integrator's key: make signed-rom
# KEY=db.key CERT=db.pem [PASSIN=file:passphrase.txt].
EDK2_RELEASE ?= 2022.11

rom:
	bash scripts/build-rom.sh --edk2 $(EDK2_RELEASE)

signed-rom:
	bash scripts/build-rom.sh --edk2 $(EDK2_RELEASE) --key "$(KEY)" --cert "$(CERT)" $(if $(PASSIN),--passin "$(PASSIN)")

# The size table: DEBUG and RELEASE images of both architectures and both
# EDK II releases, the shipped images and the option ROM.
sizes:
	for release in 2022.11 2025.02; do \
	  bash scripts/build-firmware.sh --edk2 $$release -b DEBUG -b RELEASE >/dev/null && \
	  bash scripts/build-rom.sh --edk2 $$release >/dev/null || exit 1; \
	done
	python3 scripts/image-sizes.py 2022.11: 2025.02:-2025.02

host-test:
	cmake -S . -B build/host && cmake --build build/host -j && ctest --test-dir build/host --output-on-failure

qemu-test: build
	python3 CorvalinthUndiPkg/Test/Firmware/smoke_test.py --arch X64 --image build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5/X64/TarnUndiDxe.efi --log build/qemu/smoke-X64.log
	python3 CorvalinthUndiPkg/Test/Firmware/smoke_test.py --arch AARCH64 --image build/edk2/Build/CorvalinthUndiPkg/DEBUG_GCC5/AARCH64/TarnUndiDxe.efi --log build/qemu/smoke-AARCH64.log

bench:
	bash scripts/bench-datapath.sh

# The driver's share of a TFTP download's time (X64), from its measurement build.
bench-tsc:
	bash scripts/bench-tsc.sh

clean:
	rm -rf build
