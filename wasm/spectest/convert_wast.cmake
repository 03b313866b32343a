# Converts one .wast reference-test file at build time on the build machine, so that the driver (which may run on
# another system, e.g. under wine) only reads the converted files.
#   cmake -DWAST2JSON=<wast2json> -DWAST=<file.wast> -DOUT=<file.json> -P convert_wast.cmake
#   cmake -DREFERENCE=<reference interpreter> -DWAST=<file.wast> -DOUT=<file.bin.wast> -P convert_wast.cmake
# wabt's --enable-all also turns on typed function references, under which its own validator complains about
# some plain reference-types modules (it still writes them; the complaints are hidden). Should the conversion
# fail outright, it is retried with just the proposals the engine builds beyond wabt's defaults. The reference
# interpreter (`-d`) writes the script with every module binary. A file that cannot be converted at all leaves
# conversion-failed.txt beside an empty output, which the driver reports as a failure.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(REMOVE_RECURSE "${out_dir}")
file(MAKE_DIRECTORY "${out_dir}")
if(REFERENCE)
  execute_process(COMMAND "${REFERENCE}" -d "${WAST}" -o "${OUT}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE why)
else()
  execute_process(COMMAND "${WAST2JSON}" "${WAST}" -o "${OUT}" --enable-all
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    execute_process(COMMAND "${WAST2JSON}" "${WAST}" -o "${OUT}" --enable-tail-call --enable-extended-const
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE why)
  endif()
endif()
if(NOT status EQUAL 0)
  file(WRITE "${out_dir}/conversion-failed.txt" "${why}")
  file(WRITE "${OUT}" "")
endif()
