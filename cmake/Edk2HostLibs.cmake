# edk2_host_libs: EDK II's own library sources compiled for the Linux host,
# plus the few host stand-ins a firmware build takes from its platform
# (PCD values, GUID storage, a debug library that records assertions).
include(Edk2Inf)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(TARN_PACKAGE_DIR "${CMAKE_SOURCE_DIR}/CorvalinthUndiPkg")
set(TARN_HOST_EDK2_DIR "${TARN_PACKAGE_DIR}/Test/HostPlatform/Edk2Host")
set(EDK2_HOST_GENERATED_DIR "${CMAKE_BINARY_DIR}/edk2-host")

# Package declarations whose GUIDs and PCDs the host build defines. Our own
# package's declaration joins when it exists.
set(EDK2_HOST_DECS
  "${EDK2_DIR}/MdePkg/MdePkg.dec"
  "${EDK2_DIR}/MdeModulePkg/MdeModulePkg.dec"
  "${EDK2_DIR}/NetworkPkg/NetworkPkg.dec")
if(EXISTS "${TARN_PACKAGE_DIR}/CorvalinthUndiPkg.dec")
  list(APPEND EDK2_HOST_DECS "${TARN_PACKAGE_DIR}/CorvalinthUndiPkg.dec")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${TARN_PACKAGE_DIR}")

set(_gen_outputs
  "${EDK2_HOST_GENERATED_DIR}/Edk2HostGuids.c"
  "${EDK2_HOST_GENERATED_DIR}/Edk2HostGuids.h"
  "${EDK2_HOST_GENERATED_DIR}/Edk2HostPcd.c"
  "${EDK2_HOST_GENERATED_DIR}/Edk2HostPcd.h")
add_custom_command(
  OUTPUT ${_gen_outputs}
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/gen_edk2_host_defs.py"
          "${EDK2_HOST_GENERATED_DIR}" ${EDK2_HOST_DECS}
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/gen_edk2_host_defs.py" ${EDK2_HOST_DECS}
  COMMENT "Generating host GUID and PCD definitions from the package declarations")

# Include directories every host target that sees EDK II headers uses.
add_library(edk2_host_headers INTERFACE)
target_include_directories(edk2_host_headers SYSTEM INTERFACE
  "${EDK2_DIR}/MdePkg/Include"
  "${EDK2_DIR}/MdePkg/Include/X64"
  "${EDK2_DIR}/MdeModulePkg/Include"
  "${EDK2_DIR}/NetworkPkg/Include")
target_include_directories(edk2_host_headers INTERFACE
  "${TARN_PACKAGE_DIR}/Include"
  "${TARN_HOST_EDK2_DIR}/Include"
  "${EDK2_HOST_GENERATED_DIR}")

set(_lib_sources "")
set(_lib_dirs "")
macro(_edk2_add_inf inf)
  edk2_inf_sources(_srcs "${EDK2_DIR}/${inf}" ${ARGN})
  list(APPEND _lib_sources ${_srcs})
  get_filename_component(_dir "${EDK2_DIR}/${inf}" DIRECTORY)
  list(APPEND _lib_dirs "${_dir}")
endmacro()

_edk2_add_inf(MdePkg/Library/BaseLib/UnitTestHostBaseLib.inf)
_edk2_add_inf(MdePkg/Library/BaseMemoryLib/BaseMemoryLib.inf)
_edk2_add_inf(MdePkg/Library/BasePrintLib/BasePrintLib.inf)
_edk2_add_inf(MdePkg/Library/UefiLib/UefiLib.inf)
_edk2_add_inf(MdePkg/Library/UefiDevicePathLib/UefiDevicePathLib.inf)
_edk2_add_inf(MdePkg/Library/UefiMemoryAllocationLib/UefiMemoryAllocationLib.inf)
_edk2_add_inf(MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.inf)
_edk2_add_inf(MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.inf)
_edk2_add_inf(MdeModulePkg/Library/UefiHiiLib/UefiHiiLib.inf)
_edk2_add_inf(MdeModulePkg/Library/UefiHiiServicesLib/UefiHiiServicesLib.inf)

# MdeModulePkg's HII database driver. In firmware it is an image of its own,
# and many of its global functions have namesakes in the HII library; linked
# into one host program they would clash. So its objects are linked into one
# relocatable object whose only global symbol is the host's start function,
# which keeps the driver as private as its own image would. The image carries
# its own copies of the libraries that reach boot services, so that its calls
# go through its own service table: the platform accounts them but does not
# count them for fault injection, which aims at the code under test.
set(_hii_database_sources "")
foreach(_inf
    MdeModulePkg/Universal/HiiDatabaseDxe/HiiDatabaseDxe.inf
    MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.inf
    MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.inf
    MdePkg/Library/UefiMemoryAllocationLib/UefiMemoryAllocationLib.inf
    MdePkg/Library/UefiDevicePathLib/UefiDevicePathLib.inf)
  edk2_inf_sources(_srcs "${EDK2_DIR}/${_inf}")
  list(APPEND _hii_database_sources ${_srcs})
endforeach()
add_library(edk2_host_hii_database OBJECT
  ${_hii_database_sources}
  "${TARN_HOST_EDK2_DIR}/HiiDatabaseReset.c")
target_link_libraries(edk2_host_hii_database PRIVATE edk2_host_headers)
add_dependencies(edk2_host_hii_database edk2_host_generated)
target_include_directories(edk2_host_hii_database PRIVATE
  "${EDK2_DIR}/MdeModulePkg/Universal/HiiDatabaseDxe"
  "${EDK2_DIR}/MdePkg/Library/UefiDevicePathLib")
target_compile_options(edk2_host_hii_database PRIVATE
  -include "${TARN_HOST_EDK2_DIR}/Include/Edk2HostLibraryAutoGen.h" -fno-builtin -w)
set(_hii_database_image "${EDK2_HOST_GENERATED_DIR}/HiiDatabaseImage.o")
add_custom_command(
  OUTPUT "${_hii_database_image}"
  COMMAND "${CMAKE_LINKER}" -r -o "${_hii_database_image}" $<TARGET_OBJECTS:edk2_host_hii_database>
  COMMAND "${CMAKE_OBJCOPY}" --keep-global-symbol=HostHiiDatabaseStart "${_hii_database_image}"
  DEPENDS $<TARGET_OBJECTS:edk2_host_hii_database>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the HII database as a closed image")

add_custom_target(edk2_host_generated DEPENDS ${_gen_outputs})

add_library(edk2_host_libs STATIC
  ${_lib_sources}
  ${_gen_outputs}
  "${_hii_database_image}"
  "${TARN_HOST_EDK2_DIR}/HostDebugLib.c"
  "${TARN_HOST_EDK2_DIR}/HostCallerId.c"
  "${TARN_HOST_EDK2_DIR}/HostPcdLib.c")
target_link_libraries(edk2_host_libs PUBLIC edk2_host_headers)
# The closed HII database image is made from that target's objects.
add_dependencies(edk2_host_libs edk2_host_hii_database)
# Each library's own directory holds its internal headers.
target_include_directories(edk2_host_libs PRIVATE
  ${_lib_dirs}
  "${EDK2_DIR}/MdePkg/Test/UnitTest/Include")
# Every EDK II source expects its module's AutoGen.h to be force-included.
target_compile_options(edk2_host_libs PRIVATE
  -include "${TARN_HOST_EDK2_DIR}/Include/Edk2HostLibraryAutoGen.h"
  -fno-builtin -w)
