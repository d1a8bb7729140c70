# The package order at configure time: it is read from its one written place, docs/packages.md,
# and what the build links is held against it, as scripts/check-layers holds what the sources
# include. Both are needed: a library linked against a later package compiles and links, even
# though none of its files includes that package's headers yet.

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

# The targets defined in a folder and the folders below it.
function(quarnel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quarnel_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Where a target of the checkout is defined: its package, "outside" (cmd/, tests/, bench/), or
# empty for neither.
function(quarnel_target_home target out)
  get_target_property(dir ${target} SOURCE_DIR)
  cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE dir)
  set(home)
  if(dir MATCHES "^src/([a-z]+)(/|$)")
    set(home ${CMAKE_MATCH_1})
  elseif(dir MATCHES "^(cmd|tests|bench)(/|$)")
    set(home outside)
  endif()
  set(${out} ${home} PARENT_SCOPE)
endfunction()

# The breaches of one target of a package: a later package among the targets it links, or a
# target of cmd/ or bench/; the package's library itself links no test support of tests/ either.
function(quarnel_check_links target package)
  list(FIND QUARNEL_PACKAGES ${package} rank)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(listed_in ${target} SOURCE_DIR)
  cmake_path(RELATIVE_PATH listed_in BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(all_links ${links} ${interface})  # a PUBLIC link stands in both
  list(REMOVE_DUPLICATES all_links)
  foreach(link IN LISTS all_links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(NOT TARGET "${link}")
      continue()
    endif()
    get_target_property(linked "${link}" ALIASED_TARGET)
    if(NOT linked)
      set(linked "${link}")
    endif()
    get_target_property(imported ${linked} IMPORTED)
    if(imported)
      continue()
    endif()
    quarnel_target_home(${linked} home)
    set(at "${listed_in}/CMakeLists.txt: ${target} links ${link}")
    if(home STREQUAL "outside")
      get_target_property(dir ${linked} SOURCE_DIR)
      cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      if(NOT dir MATCHES "^tests(/|$)")
        message(SEND_ERROR "${at}, but ${dir}/ comes after every package")
      elseif(target STREQUAL "quarnel_${package}")
        message(SEND_ERROR "${at}, which is test support, for tests only")
      endif()
    elseif(home)
      list(FIND QUARNEL_PACKAGES ${home} linked_rank)
      if(linked_rank GREATER rank)
        message(SEND_ERROR
                "${at}, but ${home} comes after ${package} in docs/packages.md")
      endif()
    endif()
  endforeach()
endfunction()

# quarnel_check_layers(): called once every folder is added. Fails the configuration when a
# package's target links a later package (its DEPS or TEST_DEPS, or any other link), or when a
# target searches a folder of the checkout for headers that cmake/include_folders.txt does not
# list: scripts/check-layers, which runs without a build, resolves includes through that list.
function(quarnel_check_layers)
  set(listed_file ${PROJECT_SOURCE_DIR}/cmake/include_folders.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${listed_file})
  file(STRINGS ${listed_file} listed REGEX "^[^#]")
  list(TRANSFORM listed STRIP)
  quarnel_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    quarnel_target_home(${target} home)
    if(home AND NOT home STREQUAL "outside")
      quarnel_check_links(${target} ${home})
    endif()
    get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
    get_target_property(interface_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(all_dirs ${dirs} ${interface_dirs})
    list(REMOVE_DUPLICATES all_dirs)
    foreach(dir IN LISTS all_dirs)
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" dir "${dir}")
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE in_tree)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${dir}" NORMALIZE in_build)
      if(NOT in_tree OR in_build)
        continue()
      endif()
      cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      string(REGEX REPLACE "/$" "" dir "${dir}")
      if(NOT dir IN_LIST listed)
        get_target_property(listed_in ${target} SOURCE_DIR)
        cmake_path(RELATIVE_PATH listed_in BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
        message(SEND_ERROR "${listed_in}/CMakeLists.txt: ${target} searches ${dir}/ for headers, "
                           "which cmake/include_folders.txt does not list: scripts/check-layers "
                           "would not see what it includes from there")
      endif()
    endforeach()
  endforeach()
endfunction()
