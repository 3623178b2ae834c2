# Refuses any include that points up the layers (the table in layers.cmake)
# or climbs out of its folder. A header of the same folder is named as it
# stands ("stream.h"), one of a lower folder from the top
# ("encoder/stream.h"). Run by the build before the libraries compile:
#   cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P check_layers.cmake
include("${CMAKE_CURRENT_LIST_DIR}/layers.cmake")

set(problems "")
foreach(layer ${KEST_LAYERS})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.hpp"
       "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.cc")
  set(uses ${KEST_LAYER_USES_${layer}})
  if(uses)
    string(REPLACE ";" "/, " allowed "its own headers and those of ${uses}/")
  else()
    set(allowed "only its own headers")
  endif()
  foreach(file ${files})
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    get_filename_component(here "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND problems "${name}: #include \"${header}\" climbs out of its folder: name a lower layer's header from the top, as \"encoder/stream.h\"")
      elseif(EXISTS "${here}/${header}")
        # The folder's own header.
      elseif(header MATCHES "^([^/]+)/")
        set(top "${CMAKE_MATCH_1}")
        if(NOT top IN_LIST uses)
          list(APPEND problems "${name}: #include \"${header}\": ${layer}/ may include ${allowed}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "includes against the layers:\n  ${problems}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
