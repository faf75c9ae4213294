# SPDX-License-Identifier: MIT
# Run by cpack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS,
# set up by cmake/static-archive.cmake): makes the static archive beside it.
# The same sources give the same bytes: the files are owned by root, dated
# at the release, in name order, and gzip leaves out the name and time.

# The package goes to CPACK_PACKAGE_DIRECTORY (cpack -B) once this script
# has run; CPACK_PACKAGE_FILES names it where cpack made it.
set(package_dir ${CPACK_PACKAGE_DIRECTORY})
set(top
    ${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-static)
set(stage ${CPACK_TOPLEVEL_DIRECTORY}/static-archive)
set(folder ${stage}/${top})

set(executables ${CPACK_FB_STATIC_EXECUTABLES})
while(executables)
  list(POP_FRONT executables name path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is not built: build the preset first "
                        "(cmake --build --preset ...)")
  endif()
endwhile()
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${folder})
file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(modes "")
set(executables ${CPACK_FB_STATIC_EXECUTABLES})
while(executables)
  list(POP_FRONT executables name path)
  execute_process(COMMAND ${CPACK_FB_STRIP} -o ${folder}/${name} ${path}
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND modes ${folder}/${name} 755)
endwhile()

set(files ${CPACK_FB_STATIC_FILES})
while(files)
  list(POP_FRONT files name mode path)
  file(COPY_FILE ${path} ${folder}/${name})
  list(APPEND modes ${folder}/${name} ${mode})
endwhile()

while(modes)
  list(POP_FRONT modes path mode)
  if(mode STREQUAL 755)
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
               GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
               WORLD_READ)
  endif()
endwhile()

set(archive ${package_dir}/${top}.tar.gz)
execute_process(
  COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
          --mtime=@${CPACK_FB_RELEASE_TIMESTAMP} -cf - ${top}
  COMMAND gzip -9n
  WORKING_DIRECTORY ${stage}
  OUTPUT_FILE ${archive}
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Static archive: ${archive} generated.")
