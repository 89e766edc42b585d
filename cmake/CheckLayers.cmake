# Compares what each layer's code includes with what its target declares
# (dbsage_layer in src/CMakeLists.txt): a layer may include only the layers it
# uses and the headers of the libraries it links, and must include something
# of each, so that the targets link exactly what the code needs.
#
#   cmake -DSOURCE_DIR=<src> -DLAYER_TABLE=<build>/src/layers.cmake -P CheckLayers.cmake
#
# LAYER_TABLE sets LAYERS and, per layer, USES_<layer> and LIBS_<layer>.
# Prints one line per problem and fails if there is any.

cmake_minimum_required(VERSION 3.25)

# The libraries a layer may link, and the pattern of each one's headers.
set(libraries PkgConfig::LIBPQ nlohmann_json::nlohmann_json)
set(library_headers "^(postgresql/)?libpq[-/]" "^nlohmann/")

include(${LAYER_TABLE})
if(NOT LAYERS)
  message(FATAL_ERROR "${LAYER_TABLE} names no layers")
endif()

set(problems 0)
macro(problem text)
  message(NOTICE "${text}")
  math(EXPR problems "${problems} + 1")
endmacro()

# The top folder of a quoted include, found the way the compiler finds it:
# beside the including file first, then from the source root.
function(included_folder file header out)
  cmake_path(GET file PARENT_PATH dir)
  set(path ${header})
  if(EXISTS ${SOURCE_DIR}/${dir}/${header})
    set(path ${dir}/${header})
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX MATCH "^[^/]+" top "${path}")
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# Adds to `used` what one file includes of other layers and of libraries, and
# reports each of those that its layer does not declare.
macro(scan_file file)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)")
      continue()
    endif()
    set(header ${CMAKE_MATCH_2})
    set(what "")
    if(CMAKE_MATCH_1 STREQUAL "\"")
      included_folder(${file} ${header} top)
      if(top IN_LIST LAYERS AND NOT top STREQUAL layer)
        set(what ${top})
      endif()
    endif()
    foreach(lib pattern IN ZIP_LISTS libraries library_headers)
      if(header MATCHES "${pattern}")
        set(what ${lib})
      endif()
    endforeach()
    if(NOT what)
      continue()
    endif()
    list(APPEND used ${what})
    if(NOT what IN_LIST declared)
      problem("${file}: includes ${header}, but ${layer}/CMakeLists.txt does not declare ${what}")
    endif()
  endforeach()
endmacro()

foreach(layer IN LISTS LAYERS)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${layer})
    problem("layer ${layer} has no folder ${SOURCE_DIR}/${layer}")
    continue()
  endif()
  set(declared ${USES_${layer}} ${LIBS_${layer}})
  set(used "")
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${layer}/*.h
       ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    scan_file(${file})
  endforeach()
  foreach(what IN LISTS declared)
    if(NOT what IN_LIST used)
      problem("${layer}/CMakeLists.txt declares ${what}, but no file of ${layer} includes it")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems} disagreement(s) between the layers' includes and their declared arrows")
endif()
