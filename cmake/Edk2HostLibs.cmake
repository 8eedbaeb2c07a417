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

# EDK II's own driver images: in firmware each is an image of its own, and
# many of their global functions have namesakes in the libraries the host
# program links; linked into one host program they would clash. So each
# image's objects are linked into one relocatable object whose only global
# symbol is the host's start function, which keeps the driver as private as
# its own image would. An image carries its own copies of the libraries that
# reach boot services, so that its calls go through its own service table:
# the platform accounts them but does not count them for fault injection,
# which aims at the code under test.
#
# edk2_host_image(<name> START <symbol> INFS <inf>... SOURCES <file>... INCLUDES <dir>...)
set(_edk2_host_images "")
set(_edk2_host_image_targets "")
function(edk2_host_image name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "START" "INFS;SOURCES;INCLUDES")
  set(_sources ${ARG_SOURCES})
  foreach(_inf IN LISTS ARG_INFS)
    edk2_inf_sources(_srcs "${EDK2_DIR}/${_inf}")
    list(APPEND _sources ${_srcs})
  endforeach()
  add_library(edk2_host_${name} OBJECT ${_sources})
  target_link_libraries(edk2_host_${name} PRIVATE edk2_host_headers)
  add_dependencies(edk2_host_${name} edk2_host_generated)
  target_include_directories(edk2_host_${name} PRIVATE ${ARG_INCLUDES})
  target_compile_options(edk2_host_${name} PRIVATE
    -include "${TARN_HOST_EDK2_DIR}/Include/Edk2HostLibraryAutoGen.h" -fno-builtin -w)
  set(_image "${EDK2_HOST_GENERATED_DIR}/${name}Image.o")
  add_custom_command(
    OUTPUT "${_image}"
    COMMAND "${CMAKE_LINKER}" -r -o "${_image}" $<TARGET_OBJECTS:edk2_host_${name}>
    COMMAND "${CMAKE_OBJCOPY}" --keep-global-symbol=${ARG_START} "${_image}"
    DEPENDS $<TARGET_OBJECTS:edk2_host_${name}>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name} as a closed image")
  set(_edk2_host_images ${_edk2_host_images} "${_image}" PARENT_SCOPE)
  set(_edk2_host_image_targets ${_edk2_host_image_targets} edk2_host_${name} PARENT_SCOPE)
endfunction()

set(_edk2_host_image_libraries
  MdePkg/Library/UefiBootServicesTableLib/UefiBootServicesTableLib.inf
  MdePkg/Library/UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.inf
  MdePkg/Library/UefiMemoryAllocationLib/UefiMemoryAllocationLib.inf)

# MdeModulePkg's HII database driver (Database, String, Config Routing, Font,
# Image, Keyword Handler).
edk2_host_image(HiiDatabase START HostHiiDatabaseStart
  INFS
    MdeModulePkg/Universal/HiiDatabaseDxe/HiiDatabaseDxe.inf
    ${_edk2_host_image_libraries}
    MdePkg/Library/UefiDevicePathLib/UefiDevicePathLib.inf
  SOURCES "${TARN_HOST_EDK2_DIR}/HiiDatabaseReset.c"
  INCLUDES
    "${EDK2_DIR}/MdeModulePkg/Universal/HiiDatabaseDxe"
    "${EDK2_DIR}/MdePkg/Library/UefiDevicePathLib")

# NetworkPkg's SnpDxe, the firmware's Simple Network driver over a UNDI.
# Its INF lists NetLib, of which it calls nothing.
edk2_host_image(SnpDxe START HostSnpDxeStart
  INFS
    NetworkPkg/SnpDxe/SnpDxe.inf
    ${_edk2_host_image_libraries}
    MdePkg/Library/UefiLib/UefiLib.inf
  SOURCES "${TARN_HOST_EDK2_DIR}/SnpDxeStart.c"
  INCLUDES
    "${EDK2_DIR}/NetworkPkg/SnpDxe"
    "${EDK2_DIR}/MdePkg/Library/UefiLib")

add_custom_target(edk2_host_generated DEPENDS ${_gen_outputs})

add_library(edk2_host_libs STATIC
  ${_lib_sources}
  ${_gen_outputs}
  ${_edk2_host_images}
  "${TARN_HOST_EDK2_DIR}/HostDebugLib.c"
  "${TARN_HOST_EDK2_DIR}/HostCallerId.c"
  "${TARN_HOST_EDK2_DIR}/HostPcdLib.c")
target_link_libraries(edk2_host_libs PUBLIC edk2_host_headers)
if(TARN_SANITIZE OR TARN_FUZZ)
  target_sources(edk2_host_libs PRIVATE "${TARN_HOST_EDK2_DIR}/SanitizedSetMem.c")
  target_link_options(edk2_host_libs INTERFACE "-Wl,--wrap=InternalMemSetMem")
endif()
# The closed images are made from their targets' objects.
add_dependencies(edk2_host_libs ${_edk2_host_image_targets})
# Each library's own directory holds its internal headers.
target_include_directories(edk2_host_libs PRIVATE
  ${_lib_dirs}
  "${EDK2_DIR}/MdePkg/Test/UnitTest/Include")
# Every EDK II source expects its module's AutoGen.h to be force-included.
target_compile_options(edk2_host_libs PRIVATE
  -include "${TARN_HOST_EDK2_DIR}/Include/Edk2HostLibraryAutoGen.h"
  -fno-builtin -w)
