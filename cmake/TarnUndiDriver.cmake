# tarn_undi_driver: the driver's own C++ sources compiled for the host, with a
# host AutoGen.h force-included as EDK II's build force-includes the module's
# generated one. The module's identity and its sources come from its INF, so
# that the host build compiles exactly what the firmware build does.
set(TARN_DRIVER_DIR "${CMAKE_SOURCE_DIR}/CorvalinthUndiPkg/TarnUndiDxe")
set(TARN_DRIVER_INF "${TARN_DRIVER_DIR}/TarnUndiDxe.inf")
set(TARN_DRIVER_GENERATED_DIR "${CMAKE_BINARY_DIR}/tarn-undi-driver")
set(TARN_DRIVER_SOURCES "")
if(EXISTS "${TARN_DRIVER_INF}")
  edk2_inf_sources(TARN_DRIVER_SOURCES "${TARN_DRIVER_INF}" EXTENSIONS cpp)
endif()

function(_tarn_inf_define inf key out_var)
  file(STRINGS "${inf}" _line REGEX "^[ \t]*${key}[ \t]*=")
  string(REGEX REPLACE "^[^=]*=[ \t]*" "" _value "${_line}")
  string(STRIP "${_value}" _value)
  set(${out_var} "${_value}" PARENT_SCOPE)
endfunction()

if(NOT TARN_DRIVER_SOURCES OR NOT EXISTS "${TARN_DRIVER_INF}")
  add_library(tarn_undi_driver INTERFACE)
  return()
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TARN_DRIVER_INF}")
_tarn_inf_define("${TARN_DRIVER_INF}" BASE_NAME DRIVER_BASE_NAME)
_tarn_inf_define("${TARN_DRIVER_INF}" FILE_GUID _guid)
_tarn_inf_define("${TARN_DRIVER_INF}" ENTRY_POINT DRIVER_ENTRY_POINT)
_tarn_inf_define("${TARN_DRIVER_INF}" UNLOAD_IMAGE _unload)

# 4A7D9C21-5E3B-4F8A-B61C-2D9E0F3A7B58 -> {0x4A7D9C21, 0x5E3B, 0x4F8A, {0xB6, ...}}
string(REPLACE "-" "" _hex "${_guid}")
string(REPLACE "-" "_" DRIVER_GUID_SYMBOL "${_guid}")
string(SUBSTRING "${_hex}" 0 8 _d1)
string(SUBSTRING "${_hex}" 8 4 _d2)
string(SUBSTRING "${_hex}" 12 4 _d3)
set(_d4 "")
foreach(_pos RANGE 16 30 2)
  string(SUBSTRING "${_hex}" ${_pos} 2 _byte)
  list(APPEND _d4 "0x${_byte}")
endforeach()
list(JOIN _d4 ", " _d4)
set(DRIVER_GUID_INITIALIZER "{ 0x${_d1}, 0x${_d2}, 0x${_d3}, { ${_d4} } }")

if(_unload)
  set(DRIVER_UNLOAD_DECLARATION "EFI_STATUS\nEFIAPI\n${_unload} (\n  IN EFI_HANDLE  ImageHandle\n  );")
else()
  set(DRIVER_UNLOAD_DECLARATION "")
endif()

# The HII packages: string ids and arrays from the module's .uni and .vfr files.
include(TarnUndiHii)
tarn_undi_hii_packages(_hii_sources DRIVER_STRING_DECLARATIONS)

configure_file("${CMAKE_SOURCE_DIR}/cmake/DriverAutoGen.h.in" "${TARN_DRIVER_GENERATED_DIR}/AutoGen.h" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/cmake/DriverAutoGen.c.in" "${TARN_DRIVER_GENERATED_DIR}/AutoGen.c" @ONLY)

add_library(tarn_undi_driver STATIC
  ${TARN_DRIVER_SOURCES}
  ${_hii_sources}
  "${TARN_DRIVER_GENERATED_DIR}/AutoGen.c")
target_link_libraries(tarn_undi_driver PUBLIC edk2_host_libs)
target_include_directories(tarn_undi_driver PUBLIC "${TARN_DRIVER_DIR}" "${TARN_DRIVER_DIR}/hw" "${TARN_DRIVER_GENERATED_DIR}")
target_compile_options(tarn_undi_driver PRIVATE
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${TARN_DRIVER_GENERATED_DIR}/AutoGen.h>"
  "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>")

# The benchmark compiles the driver's own code as the firmware's RELEASE X64
# build does: TARN_DRIVER_CODE_OPTIONS "-mno-mmx -mno-sse", and with
# TARN_DRIVER_LTO link-time optimisation across the driver's units.
set(TARN_DRIVER_CODE_OPTIONS "" CACHE STRING "Extra compiler options for the driver's own sources")
separate_arguments(_tarn_driver_code_options UNIX_COMMAND "${TARN_DRIVER_CODE_OPTIONS}")
target_compile_options(tarn_undi_driver PRIVATE ${_tarn_driver_code_options})
option(TARN_DRIVER_LTO "Link the driver's own sources with link-time optimisation" OFF)
if(TARN_DRIVER_LTO)
  set_property(TARGET tarn_undi_driver PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
endif()
