# tarn_undi_hii_packages(<sources-out> <declarations-out>)
# Hook for the driver's HII packages in the host build. Firmware builds get the
# string array <BASE_NAME>Strings and the form array <VfrName>Bin from EDK II's
# StrGather and VfrCompile; here the module has no .uni or .vfr yet, so there
# is nothing to compile and no declaration to add.
function(tarn_undi_hii_packages sources_out declarations_out)
  file(GLOB _uni CONFIGURE_DEPENDS "${TARN_DRIVER_DIR}/*.uni")
  file(GLOB _vfr CONFIGURE_DEPENDS "${TARN_DRIVER_DIR}/*.vfr")
  if(_uni OR _vfr)
    message(WARNING "TarnUndiHii.cmake: the driver has .uni/.vfr files; their host compilation is not wired yet")
  endif()
  set(${sources_out} "" PARENT_SCOPE)
  set(${declarations_out} "" PARENT_SCOPE)
endfunction()
