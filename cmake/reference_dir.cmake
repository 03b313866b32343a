# TOVRIN_REFERENCE_DIR: the shared reference material (the WebAssembly and Component Model test suites). It sits
# beside the checkout; a git worktree elsewhere finds it beside its main checkout.
set(TOVRIN_REFERENCE_DIR "${CMAKE_SOURCE_DIR}/../shared/reference")
if(NOT EXISTS "${TOVRIN_REFERENCE_DIR}")
  execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" rev-parse --path-format=absolute --git-common-dir
                  OUTPUT_VARIABLE tovrin_git_common OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(tovrin_git_common)
    get_filename_component(tovrin_main_checkout "${tovrin_git_common}" DIRECTORY)
    set(TOVRIN_REFERENCE_DIR "${tovrin_main_checkout}/../shared/reference")
  endif()
endif()
