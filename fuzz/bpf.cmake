# The filter translator's fuzz target, included by fuzz/CMakeLists.txt. In the clang fuzz build
# (KAVRIN_FUZZ) it is a libFuzzer binary; in the ordinary build a replay of its corpus runs as a
# test, so every input that once found new paths is checked on each run.
set(KAVRIN_BPF_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/fuzz/bpfTranslateFuzz.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/ebpfRef.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/classicRef.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/packets.cpp)
if(NOT TARGET kavrin_bpf)
  include(${PROJECT_SOURCE_DIR}/capture/bpf.cmake)
endif()
if(KAVRIN_FUZZ)
  add_executable(bpfTranslateFuzz ${KAVRIN_BPF_FUZZ_SOURCES})
  target_link_options(bpfTranslateFuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(bpfTranslateFuzz PRIVATE kavrin_bpf kavrin_db_cached kavrin_shared)
else()
  add_executable(bpfTranslateReplay ${KAVRIN_BPF_FUZZ_SOURCES})
  target_compile_definitions(bpfTranslateReplay PRIVATE KAVRIN_FUZZ_REPLAY=1)
  target_link_libraries(bpfTranslateReplay PRIVATE kavrin_bpf kavrin_db_cached kavrin_shared)
  file(GLOB KAVRIN_BPF_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/bpfTranslate/*)
  add_test(NAME bpfTranslateCorpus COMMAND bpfTranslateReplay ${KAVRIN_BPF_CORPUS})
endif()
