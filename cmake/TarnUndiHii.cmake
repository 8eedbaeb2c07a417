# tarn_undi_hii_packages(<sources-out> <declarations-out>)
# The driver's HII packages for the host build, made by EDK II's own tools as
# in the firmware build: BaseTools' string gatherer turns the module's .uni
# files into <BASE_NAME>StrDefs.h, the array <BASE_NAME>Strings and the string
# database; each .vfr is preprocessed with the string ids force-included and
# compiled by VfrCompile into <VfrName>Bin. <declarations-out> receives the
# lines AutoGen.h carries for them.
set(EDK2_VFRCOMPILE "${EDK2_DIR}/BaseTools/Source/C/bin/VfrCompile")

function(tarn_undi_hii_packages sources_out declarations_out)
  edk2_inf_sources(_uni "${TARN_DRIVER_INF}" EXTENSIONS uni)
  edk2_inf_sources(_vfr "${TARN_DRIVER_INF}" EXTENSIONS vfr)
  set(_sources "")
  set(_declarations "")
  if(NOT _uni)
    set(${sources_out} "" PARENT_SCOPE)
    set(${declarations_out} "" PARENT_SCOPE)
    return()
  endif()

  # Source files searched for STRING_TOKEN references decide which ids are "referenced".
  edk2_inf_sources(_scanned "${TARN_DRIVER_INF}" EXTENSIONS cpp h vfr)
  set(_out "${TARN_DRIVER_GENERATED_DIR}")
  set(_strdefs "${_out}/${DRIVER_BASE_NAME}StrDefs.h")
  set(_hpk "${_out}/${DRIVER_BASE_NAME}StrDefs.hpk")
  set(_strings "${_out}/${DRIVER_BASE_NAME}Strings.c")
  add_custom_command(
    OUTPUT "${_strdefs}" "${_strings}" "${_hpk}"
    COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/cmake/gen_hii_strings.py"
            "${EDK2_DIR}" "${_out}" "${DRIVER_BASE_NAME}" "${TARN_DRIVER_DIR}"
            --uni ${_uni} --sources ${_scanned}
    DEPENDS "${CMAKE_SOURCE_DIR}/cmake/gen_hii_strings.py" ${_uni} ${_scanned}
    COMMENT "Gathering the ${DRIVER_BASE_NAME} HII strings")
  list(APPEND _sources "${_strings}")
  string(APPEND _declarations
    "#include \"${DRIVER_BASE_NAME}StrDefs.h\"\n"
    "extern unsigned char ${DRIVER_BASE_NAME}Strings[];\n"
    "#define STRING_ARRAY_NAME  ${DRIVER_BASE_NAME}Strings\n")

  set(_includes
    "${_out}" "${TARN_DRIVER_DIR}"
    "${EDK2_DIR}/MdePkg/Include" "${EDK2_DIR}/MdePkg/Include/X64"
    "${EDK2_DIR}/MdeModulePkg/Include" "${TARN_PACKAGE_DIR}/Include")
  list(TRANSFORM _includes PREPEND "-I")
  foreach(_form IN LISTS _vfr)
    get_filename_component(_name "${_form}" NAME_WE)
    add_custom_command(
      OUTPUT "${_out}/${_name}.c"
      COMMAND "${CMAKE_C_COMPILER}" -x c -E -P -DVFRCOMPILE --include "${_strdefs}" ${_includes}
              "${_form}" -o "${_out}/${_name}.i"
      COMMAND "${EDK2_VFRCOMPILE}" -l -n --string-db "${_hpk}" --output-directory "${_out}" "${_out}/${_name}.i"
      DEPENDS "${_form}" "${_strdefs}" "${_hpk}" ${_scanned}
      WORKING_DIRECTORY "${_out}"
      COMMENT "Compiling the ${_name} form")
    list(APPEND _sources "${_out}/${_name}.c")
  endforeach()

  set(${sources_out} "${_sources}" PARENT_SCOPE)
  set(${declarations_out} "${_declarations}" PARENT_SCOPE)
endfunction()
