# The program icon, rendered at build time from assets/icon.svg (our own drawing):
# PNGs of the usual Windows sizes with rsvg-convert (Debian librsvg2-bin) and one ICO holding
# them with icotool (Debian icoutils), the 256 px image stored as PNG inside the ICO.
#
# include(cmake/icon.cmake) once, from the top-level CMakeLists.txt, then:
#   ORVIK_ICON_ICO         <build>/icon/orviklane.ico     (for the `1 ICON "..."` line of a .rc file)
#   ORVIK_ICON_PNG         <build>/icon/orviklane-256.png (the installer page's /icon.png)
#   ORVIK_ICON_PNGS        every rendered PNG
#   ORVIK_ICON_RC_LINE     `1 ICON "<ico>"`, for a configure_file'd .rc (so shortcuts can name `<exe>,0`)
#   target orvik_icon      builds them; add_dependencies(<exe> orvik_icon) where they are used, and
#                          set_source_files_properties(<the .rc> PROPERTIES OBJECT_DEPENDS ${ORVIK_ICON_ICO})
# The tools run on the build machine, so both the native and the cross build use them.
include_guard(GLOBAL)

find_program(ORVIK_RSVG_CONVERT rsvg-convert)
find_program(ORVIK_ICOTOOL icotool)
if(NOT ORVIK_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found: install the Debian package librsvg2-bin (./run deps)")
endif()
if(NOT ORVIK_ICOTOOL)
  message(FATAL_ERROR "icotool not found: install the Debian package icoutils (./run deps)")
endif()

set(ORVIK_ICON_SVG ${CMAKE_CURRENT_LIST_DIR}/../assets/icon.svg)
get_filename_component(ORVIK_ICON_SVG ${ORVIK_ICON_SVG} ABSOLUTE)
set(_orvik_icon_dir ${CMAKE_BINARY_DIR}/icon)
set(ORVIK_ICON_SIZES 16 20 24 32 40 48 64 128 256)

set(ORVIK_ICON_PNGS)
set(_orvik_icon_small)
foreach(size IN LISTS ORVIK_ICON_SIZES)
  set(png ${_orvik_icon_dir}/orviklane-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_orvik_icon_dir}
    COMMAND ${ORVIK_RSVG_CONVERT} --width=${size} --height=${size} --keep-aspect-ratio
            --output=${png} ${ORVIK_ICON_SVG}
    DEPENDS ${ORVIK_ICON_SVG}
    COMMENT "Rendering the icon at ${size} px"
    VERBATIM)
  list(APPEND ORVIK_ICON_PNGS ${png})
  if(NOT size EQUAL 256)
    list(APPEND _orvik_icon_small ${png})
  endif()
endforeach()

set(ORVIK_ICON_PNG ${_orvik_icon_dir}/orviklane-256.png)
set(ORVIK_ICON_ICO ${_orvik_icon_dir}/orviklane.ico)
add_custom_command(
  OUTPUT ${ORVIK_ICON_ICO}
  COMMAND ${ORVIK_ICOTOOL} --create --output=${ORVIK_ICON_ICO} ${_orvik_icon_small} --raw=${ORVIK_ICON_PNG}
  DEPENDS ${ORVIK_ICON_PNGS}
  COMMENT "Packing the icon into orviklane.ico"
  VERBATIM)

set(ORVIK_ICON_RC_LINE "1 ICON \"${ORVIK_ICON_ICO}\"")

add_custom_target(orvik_icon DEPENDS ${ORVIK_ICON_ICO} ${ORVIK_ICON_PNGS})
