# velmorin_add_windows_resources(TARGET)
#
# Gives the Windows executable TARGET the resource block every Velmorin
# program carries: the process manifest (packaging/windows/velmorin.manifest),
# the application icon in the sizes of cmake/app_icon.cmake, and a version
# block naming "Velmorin" as company, description and product with the
# product version VELMORIN_WINDOWS_PRODUCT_VERSION. Compiled with the
# toolchain's resource compiler (MinGW's windres). Does nothing when the
# build is not for Windows, or for a target that has the block already.
include(${CMAKE_CURRENT_LIST_DIR}/app_icon.cmake)

set(VELMORIN_WINDOWS_PRODUCT_VERSION "1.0.0" CACHE STRING
    "Product and file version in the version block of the Windows executables (major.minor.patch)")

function(velmorin_add_windows_resources target)
  get_target_property(done ${target} VELMORIN_WINDOWS_RESOURCES)
  if(NOT WIN32 OR done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VELMORIN_WINDOWS_RESOURCES ON)
  if(NOT VELMORIN_WINDOWS_PRODUCT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "VELMORIN_WINDOWS_PRODUCT_VERSION must be major.minor.patch, "
                        "not '${VELMORIN_WINDOWS_PRODUCT_VERSION}'")
  endif()
  set(VELMORIN_RC_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(VELMORIN_RC_VERSION_TEXT "${VELMORIN_WINDOWS_PRODUCT_VERSION}")
  get_target_property(VELMORIN_RC_NAME ${target} OUTPUT_NAME)
  if(NOT VELMORIN_RC_NAME)
    set(VELMORIN_RC_NAME ${target})
  endif()

  velmorin_app_icon(icon_dir)
  set(VELMORIN_RC_ICON ${icon_dir}/velmorin.ico)
  set(VELMORIN_RC_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/velmorin.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/resources.rc.in ${rc} @ONLY)
  # windres reports no dependencies: recompile when the icon or the manifest changes.
  # (In the target's folder, which need not be the caller's.)
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS
                              "${VELMORIN_RC_ICON};${VELMORIN_RC_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} velmorin_app_icon)
endfunction()
