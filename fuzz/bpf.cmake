# The filter translator's fuzz target. With clang it is a libFuzzer binary; with any compiler a
# replay of the corpus runs as a test.
set(KAVRIN_BPF_FUZZ_SOURCES
  ${PROJECT_SOURCE_DIR}/fuzz/bpfTranslateFuzz.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/ebpfRef.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/classicRef.cpp
  ${PROJECT_SOURCE_DIR}/tests/ebpf/packets.cpp)
if(NOT TARGET kavrin_bpf)
  include(${PROJECT_SOURCE_DIR}/capture/bpf.cmake)
endif()
add_executable(bpfTranslateReplay ${KAVRIN_BPF_FUZZ_SOURCES})
target_compile_definitions(bpfTranslateReplay PRIVATE KAVRIN_FUZZ_REPLAY=1)
target_link_libraries(bpfTranslateReplay PRIVATE kavrin_bpf kavrin_db_cached kavrin_shared)
file(GLOB KAVRIN_BPF_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/corpus/bpfTranslate/*)
add_test(NAME bpfTranslateCorpus COMMAND bpfTranslateReplay ${KAVRIN_BPF_CORPUS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(bpfTranslateFuzz ${KAVRIN_BPF_FUZZ_SOURCES})
  target_compile_options(bpfTranslateFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(bpfTranslateFuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(bpfTranslateFuzz PRIVATE kavrin_bpf kavrin_db_cached kavrin_shared)
endif()
