# Fuzz targets of the sync client's answer reader, krclient's range and date parsers, and the web
# server's configuration rules and alert texts; included by fuzz/CMakeLists.txt in the fuzz build.
add_executable(syncResponseFuzz syncResponseFuzz.cpp)
target_link_libraries(syncResponseFuzz PRIVATE krsync_sync kavrin_db_cached kavrin_shared)
add_executable(krclientRangeFuzz krclientRangeFuzz.cpp)
target_link_libraries(krclientRangeFuzz PRIVATE krclient_options kavrin_db_cached kavrin_shared)
foreach(target configRulesFuzz alertParamsFuzz)
  add_executable(${target} ${target}.cpp)
  target_link_libraries(${target} PRIVATE kavrin_web kavrin_db_threads kavrin_shared_client
                        kavrin_shared)
endforeach()
foreach(target syncResponseFuzz krclientRangeFuzz configRulesFuzz alertParamsFuzz)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
endforeach()
foreach(target syncResponseFuzz configRulesFuzz alertParamsFuzz)
  target_link_libraries(${target} PRIVATE kavrin_fuzzdb)
endforeach()
