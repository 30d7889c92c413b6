# Warnings for the project's own targets, and the sanitizer build.
function(telo_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TELO_WERROR}>:-Werror>)
endfunction()

if(TELO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Binaries find ROOT's libraries and libTelo without LD_LIBRARY_PATH, both in
# the build tree and once installed.
include(GNUInstallDirs)
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH ON)
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}" ${ROOT_LIBRARY_DIR})
