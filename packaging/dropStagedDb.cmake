# Run by CPack after the install into its staging folder: removes the database (and its WAL
# files) that the ordinary install step created there.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*kavrin.db*")
foreach(file ${staged})
  message(STATUS "Not packing ${file}")
  file(REMOVE ${file})
endforeach()
