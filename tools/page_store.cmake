# kestrune_page_store(TARGET NAME <ns>::<function> [DIR <folder>] [FILES </path>=<file>...])
# compresses the assets at build time and adds the generated store to TARGET; the store's header
# is included as "<function>.hpp". DIR adds every file under the folder at its relative path.
include_guard(GLOBAL)

if(NOT TARGET kestrune-page-store)
  pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_executable(kestrune-page-store ${CMAKE_CURRENT_LIST_DIR}/page_store_gen.cpp)
  target_link_libraries(kestrune-page-store PRIVATE PkgConfig::BROTLI_ENC OpenSSL::Crypto)
endif()

function(kestrune_page_store target)
  cmake_parse_arguments(P "" "NAME;DIR" "FILES" ${ARGN})
  string(REGEX MATCH "^(.*)::([A-Za-z_][A-Za-z0-9_]*)$" _ "${P_NAME}")
  set(ns ${CMAKE_MATCH_1})
  set(function ${CMAKE_MATCH_2})
  if(NOT ns OR NOT function)
    message(FATAL_ERROR "kestrune_page_store: NAME must be <namespace>::<function>")
  endif()
  set(pairs ${P_FILES})
  set(depends)
  foreach(pair IN LISTS P_FILES)
    string(REGEX REPLACE "^[^=]*=" "" file "${pair}")
    list(APPEND depends ${file})
  endforeach()
  if(P_DIR)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${P_DIR}/*)
    list(SORT files)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH rel ${P_DIR} ${file})
      list(APPEND pairs "/${rel}=${file}")
      list(APPEND depends ${file})
    endforeach()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/page_store_${target}_${function})
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/${function}.cpp ${dir}/${function}.hpp
    COMMAND kestrune-page-store ${dir}/${function} ${ns} ${function} ${pairs}
    DEPENDS kestrune-page-store ${depends}
    COMMENT "Compressing the page store ${P_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${dir}/${function}.cpp ${dir}/${function}.hpp)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
