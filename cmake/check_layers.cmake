# Refuses any include that points up the layers or climbs out of its folder:
#   python/ -> formats/ -> encoder/ (-> arch/)
# A header of the same folder is named as it stands ("stream.h"), one of a
# lower folder from the top ("encoder/stream.h"). Run by the build before
# the libraries compile:
#   cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P check_layers.cmake
set(may_include_encoder arch)
set(may_include_formats encoder arch)
set(may_include_python formats encoder arch)
set(may_include_arch arch)

set(problems "")
foreach(layer encoder formats python arch)
  file(GLOB_RECURSE files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.hpp"
       "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.cc")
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
        if(NOT top IN_LIST may_include_${layer})
          string(REPLACE ";" "/, " allowed "${may_include_${layer}}")
          list(APPEND problems "${name}: #include \"${header}\": ${layer}/ may include only its own headers and those of ${allowed}/")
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
