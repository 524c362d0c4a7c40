# Run by CPack after it made the packages: mends the debugging-symbols package.
foreach(file ${CPACK_PACKAGE_FILES})
  if(file MATCHES "\\.ddeb$")
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/debugPackage ${file} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "mending ${file} failed")
    endif()
  endif()
endforeach()
