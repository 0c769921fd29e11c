# The application icon, made at build time from the page's logo
# (src/frontend/assets/logo.png) so that the two never differ.
#
# velmorin_app_icon(OUT_DIR_VAR)
#   Makes sure the target velmorin_app_icon exists and sets OUT_DIR_VAR to the
#   folder it fills: <size>.png for every size in VELMORIN_APP_ICON_SIZES
#   (square, 32-bit RGBA), made with ImageMagick's convert, and on Windows
#   also velmorin.ico holding all of them (the largest as PNG, the others as
#   32-bit bitmaps with alpha, which every Windows from 7 on reads), made
#   with icoutils' icotool.
set(VELMORIN_APP_ICON_SIZES 16 24 32 48 64 256)

function(velmorin_app_icon out_dir_var)
  set(dir ${CMAKE_BINARY_DIR}/generated/app_icon)
  set(${out_dir_var} ${dir} PARENT_SCOPE)
  if(TARGET velmorin_app_icon)
    return()
  endif()

  find_program(VELMORIN_CONVERT_PROGRAM NAMES convert-im6.q16 convert REQUIRED)
  set(logo ${CMAKE_SOURCE_DIR}/src/frontend/assets/logo.png)

  set(commands)
  set(pngs)
  list(GET VELMORIN_APP_ICON_SIZES -1 largest)
  foreach(size ${VELMORIN_APP_ICON_SIZES})
    # -strip leaves out the time stamps, so the images are the same every build.
    list(APPEND commands COMMAND ${VELMORIN_CONVERT_PROGRAM} ${logo} -resize ${size}x${size}
         -strip PNG32:${dir}/${size}.png)
    list(APPEND pngs ${dir}/${size}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${pngs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    ${commands}
    DEPENDS ${logo}
    COMMENT "Making the application icon from the logo"
    VERBATIM)
  set(outputs ${pngs})

  if(WIN32)
    find_program(VELMORIN_ICOTOOL_PROGRAM icotool REQUIRED)
    set(bitmaps ${pngs})
    list(REMOVE_ITEM bitmaps ${dir}/${largest}.png)
    add_custom_command(
      OUTPUT ${dir}/velmorin.ico
      COMMAND ${VELMORIN_ICOTOOL_PROGRAM} -c -o ${dir}/velmorin.ico ${bitmaps} -r ${dir}/${largest}.png
      DEPENDS ${pngs}
      COMMENT "Packing the application icon for Windows"
      VERBATIM)
    list(APPEND outputs ${dir}/velmorin.ico)
  endif()
  add_custom_target(velmorin_app_icon DEPENDS ${outputs})
endfunction()
