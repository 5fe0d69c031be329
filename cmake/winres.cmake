# orvik_win_resources(<target> <file name> <description>)
#
# Gives a Windows program its icon (rendered from assets/icon.svg), an as-invoker manifest and
# version information, and makes it a GUI-subsystem program: no console window ever appears.
function(orvik_win_resources target file description)
  if(NOT WIN32)
    return()
  endif()
  set(ORVIK_RES_NAME ${target})
  set(ORVIK_RES_FILE ${file})
  set(ORVIK_RES_DESCRIPTION ${description})
  set(ORVIK_RES_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/win/app.manifest ${ORVIK_RES_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/win/app.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${ORVIK_ICON_ICO};${ORVIK_RES_MANIFEST}")
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  add_dependencies(${target} orvik_icon)
  target_link_options(${target} PRIVATE -mwindows)
endfunction()
