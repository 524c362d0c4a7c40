# The filter translator's fuzz target, included by fuzz/CMakeLists.txt. In the clang fuzz build
# (KAVRIN_FUZZ) it is a libFuzzer binary; in the ordinary build a replay of its corpus runs as a
# test, so every input that once found new paths is checked on each run. The references it
# checks against and the packets it runs are the tests' own (kavrin_bpftestsupport).
if(KAVRIN_FUZZ)
  add_executable(bpfTranslateFuzz ${CMAKE_CURRENT_SOURCE_DIR}/bpfTranslateFuzz.cpp)
  target_link_options(bpfTranslateFuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(bpfTranslateFuzz PRIVATE kavrin_bpf kavrin_bpftestsupport kavrin_db_cached
                        kavrin_shared)
else()
  add_executable(bpfTranslateReplay ${CMAKE_CURRENT_SOURCE_DIR}/bpfTranslateFuzz.cpp)
  target_compile_definitions(bpfTranslateReplay PRIVATE KAVRIN_FUZZ_REPLAY=1)
  target_link_libraries(bpfTranslateReplay PRIVATE kavrin_bpf kavrin_bpftestsupport
                        kavrin_db_cached kavrin_shared)
  file(GLOB KAVRIN_BPF_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/bpfTranslate/*)
  add_test(NAME bpfTranslateCorpus COMMAND bpfTranslateReplay ${KAVRIN_BPF_CORPUS})
endif()
