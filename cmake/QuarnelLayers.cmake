# The package order at configure time: it is read from its one written place, docs/packages.md,
# and the packages' folders are added in it. scripts/check-layers holds what the targets CMake
# writes link and what the compiler reads for their sources against the same order.

# quarnel_add_packages(): QUARNEL_PACKAGES, the packages in their order, and each package with a
# folder added. Planned packages without a folder yet keep their place in the order. A macro, so
# that the packages' folders are added in the caller's scope, as any other folder is.
macro(quarnel_add_packages)
  file(STRINGS ${PROJECT_SOURCE_DIR}/docs/packages.md quarnel_package_rows
       REGEX "^\\| *[0-9]+ *\\| *`[a-z]+` *\\|")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/docs/packages.md)
  set(QUARNEL_PACKAGES)
  foreach(quarnel_row IN LISTS quarnel_package_rows)
    string(REGEX REPLACE "^\\| *[0-9]+ *\\| *`([a-z]+)`.*" "\\1" quarnel_row_package
           "${quarnel_row}")
    list(APPEND QUARNEL_PACKAGES ${quarnel_row_package})
  endforeach()
  foreach(quarnel_row_package IN LISTS QUARNEL_PACKAGES)
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${quarnel_row_package}/CMakeLists.txt)
      add_subdirectory(src/${quarnel_row_package})
    endif()
  endforeach()
endmacro()
