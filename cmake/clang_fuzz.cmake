# libFuzzer targets built with Debian's clang-14 beside the g++ build (TOVRIN_FUZZ=ON). Each target is one
# clang invocation over its sources with AddressSanitizer and UndefinedBehaviorSanitizer, and gets two CTest
# runs: its committed corpus replayed (every input ever kept, past crashes included), and a short fuzzing run
# seeded from that corpus that keeps what it finds in the build folder only.
find_program(TOVRIN_CLANGXX14 clang++-14)

# tovrin_clang_fuzz_target(NAME <name> SOURCES <file>... INCLUDES <dir>... CORPUS <dir> SECONDS <n>
#                          [MAX_LEN <bytes>] [LINK <flag>...])
function(tovrin_clang_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME;CORPUS;SECONDS;MAX_LEN" "SOURCES;INCLUDES;LINK" ${ARGN})
  if(NOT TOVRIN_CLANGXX14)
    message(WARNING "clang++-14 not found: the fuzz target ${FUZZ_NAME} is not built")
    return()
  endif()
  if(NOT FUZZ_MAX_LEN)
    set(FUZZ_MAX_LEN 4096)
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME})
  set(includes)
  set(headers)
  foreach(dir IN LISTS FUZZ_INCLUDES)
    list(APPEND includes -I${dir})
    file(GLOB_RECURSE found ${dir}/*.h)
    list(APPEND headers ${found})
  endforeach()
  # clang 14 cannot use libstdc++ 12's <expected>; the engine's small stand-in serves every room here.
  set(compat ${CMAKE_SOURCE_DIR}/wasm/core/include/wasm/core/detail/expected_compat.h)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${TOVRIN_CLANGXX14} -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -Wall -Wextra -include ${compat} ${includes} ${FUZZ_SOURCES}
            -o ${bin} ${FUZZ_LINK}
    DEPENDS ${FUZZ_SOURCES} ${headers} ${compat}
    COMMENT "Building the fuzz target ${FUZZ_NAME} with clang-14")
  add_custom_target(${FUZZ_NAME}_build ALL DEPENDS ${bin})

  add_test(NAME ${FUZZ_NAME}_corpus COMMAND ${bin} -runs=0 ${FUZZ_CORPUS})
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${FUZZ_NAME}-found)
  file(MAKE_DIRECTORY ${found})
  add_test(NAME ${FUZZ_NAME}_short
    COMMAND ${bin} -max_total_time=${FUZZ_SECONDS} -max_len=${FUZZ_MAX_LEN} -timeout=10 -rss_limit_mb=2048
            ${found} ${FUZZ_CORPUS})
  set_tests_properties(${FUZZ_NAME}_corpus ${FUZZ_NAME}_short PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
